// What a secret is and how it is masked: connection strings, free text, registered secrets.
#include "geheim/geheim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace vtro::geheim {
namespace {

TEST(Redaktion, DSNFormen) {
  const std::pair<std::string, std::string> faelle[] = {
      {"", ""},
      {"   ", ""},
      {"host=db  user=u  password=geheim  sslmode=require", "host=db user=u password=*** sslmode=require"},
      {"host=db PassWord=x passfile=/p sslpassword=y", "host=db PassWord=*** passfile=*** sslpassword=***"},
      // Forms the client accepts that a plain split at blanks would leak.
      {"host=db password = geheim user=u", "host=db password=*** user=u"},
      {"host=db password='mein geheimes wort' user=u", "host=db password=*** user=u"},
      {"host=db password='it\\'s geheim' user=u", "host=db password=*** user=u"},
      {"application_name='a b' user=u", "application_name='a b' user=u"},
      {"postgres://u:geheim@db:5432/kunde?sslmode=require&password=auch",
       "postgres://u:***@db:5432/kunde?password=***&sslmode=require"},
      {"postgresql://u@db/kunde", "postgresql://u@db/kunde"},
      {"postgres://u:@db/k", "postgres://u:***@db/k"},
      {"postgres://db/k?passfile=%2Fx&b=1+2&a=%C3%A4", "postgres://db/k?a=%C3%A4&b=1+2&passfile=***"},
      {"postgres://h1:5432,h2:5433/k", "postgres://h1:5432,h2:5433/k"},
      {"postgres://u%40x:p%3Aw@db/k", "postgres://u%40x:***@db/k"},
      {"postgres://u:pw@db:port/k", "***"},
      {"postgres://u:p w@db/k", "***"},
      {"postgres://u:pw@db/k%zz", "***"},
      {"://u:pw@db", "***"},
      {"host=x password=a://b", "***"},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(DSNRedigiert(ein), aus) << ein;
}

TEST(Redaktion, WertUndZeile) {
  EXPECT_EQ(WertRedigiert("VTRO_KEY_DATEI", "/x/client.key"), "***");
  EXPECT_EQ(WertRedigiert("VTRO_KEY_DATEI", ""), "");
  EXPECT_EQ(WertRedigiert("mein_token", "t"), "***");
  EXPECT_EQ(WertRedigiert("VTRO_DB_DSN", "user=u password=p"), "user=u password=***");
  EXPECT_EQ(WertRedigiert("VTRO_CLOUD_URL", "https://c"), "https://c");
  EXPECT_EQ(ZeileRedigiert("verbinde \"postgres://u:pw@h/db\" und (postgresql://v:pw2@h/db), host=h password=p"),
            "verbinde \"postgres://u:***@h/db\" und (postgresql://v:***@h/db), host=h password=p");
  EXPECT_EQ(ZeileRedigiert("ende postgres://u:pw@h"), "ende postgres://u:***@h");
  EXPECT_EQ(ZeileRedigiert("kaputt postgres://u:p%zz@h x"), "kaputt *** x");
}

bool enthaelt(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(DSNKennwoerter, JedeSchreibweiseAuchWennLibpqDenTextNichtLiest) {
  struct Fall {
    std::string dsn;
    std::vector<std::string> erwartet;  // each must be among the spellings
  };
  const Fall faelle[] = {
      {"host=db user=u password=Geh3im dbname=k", {"Geh3im"}},
      {"host=db password = 'a b\\'c' dbname=k", {"'a b\\'c'", "a b'c"}},
      {"postgresql://u:p%40ss%20w@db:5432/k?sslmode=disable", {"p%40ss%20w", "p@ss w"}},
      {"postgres://u@db/k?password=qu%2Bery+x&sslmode=disable", {"qu%2Bery+x", "qu+ery x"}},
      // Not readable for libpq: an unterminated quote, a broken port, a missing "=".
      {"host=db password='offen-geheim dbname=k", {"offen-geheim dbname=k"}},
      {"postgresql://u:kaputt-geheim@db:port/k", {"kaputt-geheim"}},
      {"host=db password=ohne-gleich-geheim dbname", {"ohne-gleich-geheim"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.dsn);
    const auto v = DSNKennwoerter(f.dsn);
    for (const auto& e : f.erwartet) EXPECT_TRUE(enthaelt(v, e)) << e;
  }
  EXPECT_TRUE(DSNKennwoerter("host=db user=u dbname=k").empty());
  EXPECT_TRUE(DSNKennwoerter("postgresql://u@db/k").empty());
  EXPECT_TRUE(DSNKennwoerter("").empty());
}

TEST(ZitateRedigiert, NurErlaubteNamenBleiben) {
  const std::set<std::string, std::less<>> namen = {"host", "password"};
  const std::pair<std::string, std::string> faelle[] = {
      {"invalid connection option \"geheim=x\"\n", "invalid connection option \"***\""},
      {"missing \"=\" after \"host\" in connection info string", "missing \"***\" after \"host\" in connection info string"},
      {"unterminated quoted string \"abc def", "unterminated quoted string \"***"},
      {"nichts zitiert  \n", "nichts zitiert"},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(ZitateRedigiert(ein, namen), aus) << ein;
}

// A test that registers secrets leaves the process's registry as it found it.
class Bestand : public ::testing::Test {
 protected:
  void SetUp() override { AllesVergessen(); }
  void TearDown() override { AllesVergessen(); }
};

TEST_F(Bestand, FormenOhneWissen) {
  // Without anything registered: URLs and password fields in free text, the rest untouched.
  const std::pair<std::string, std::string> faelle[] = {
      {"host=h password = 'a b\\' c' dbname=k", "host=h password = *** dbname=k"},
      {R"({"dsn":"host=h PASSWORD=x1 sslpassword=x2"})", R"({"dsn":"host=h PASSWORD=*** sslpassword=***"})"},
      {"password authentication failed for user \"u\"", "password authentication failed for user \"u\""},
      {"mypassword=bleibt", "mypassword=bleibt"},
      {"password=", "password=***"},
      {"password=ab\\ cd host=h", "password=*** host=h"},
      {"Zeile 3: verbinde postgres://u:pw@h/db?sslmode=require, fertig",
       "Zeile 3: verbinde postgres://u:***@h/db?sslmode=require, fertig"},
      {"nichts Geheimes", "nichts Geheimes"},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(Redigiert(ein), aus) << ein;
}

TEST_F(Bestand, GemerkteGeheimnisseInJederSchreibweise) {
  DSNMerken("postgresql://u:Sehr%24Geheim%21%20x@db/k");
  Merken("Adm1n-Kennwort");
  Merken("abc");  // too short to be replaced as a literal
  const std::pair<std::string, std::string> faelle[] = {
      {"Anmeldung mit \"Sehr$Geheim! x\" abgelehnt", "Anmeldung mit \"***\" abgelehnt"},
      {"roh Sehr%24Geheim%21%20x klein Sehr%24Geheim%21%20x form Sehr%24Geheim%21+x", "roh *** klein *** form ***"},
      {"Basis64 U2VociRHZWhlaW0hIHg= ohne Auffüllung U2VociRHZWhlaW0hIHg", "Basis64 *** ohne Auffüllung ***"},
      {"Administrator Adm1n-Kennwort, base64 QWRtMW4tS2VubndvcnQ=", "Administrator ***, base64 ***"},
      {"abc bleibt lesbar", "abc bleibt lesbar"},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(Redigiert(ein), aus) << ein;
  // Lower-case escapes count as well.
  EXPECT_EQ(Redigiert("Sehr%24Geheim%21%20x"), "***");
  EXPECT_EQ(Redigiert("sehr%24geheim"), "sehr%24geheim");
  AllesVergessen();
  EXPECT_EQ(Redigiert("Adm1n-Kennwort"), "Adm1n-Kennwort");
}

TEST_F(Bestand, SchluesselStueckeWoImmerSieStehen) {
  const std::string zeile1 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  const std::string zeile2 = "MZkL1x9Bq7Ab";  // the short last line of a body
  SchluesselMerken("-----BEGIN PRIVATE KEY-----\n" + zeile1 + "\n" + zeile2 + "==\n-----END PRIVATE KEY-----\n");
  // A whole line, a piece of 16 characters, a piece inside a longer run; short runs stay.
  EXPECT_EQ(Redigiert("Zeile 4: " + zeile1 + "=x wird nicht ausgewertet"), "Zeile 4: ***=x wird nicht ausgewertet");
  EXPECT_EQ(Redigiert("Stück " + zeile1.substr(20, 16) + " Ende"), "Stück *** Ende");
  EXPECT_EQ(Redigiert("AAAA" + zeile1 + "BBBB"), "***");
  EXPECT_EQ(Redigiert("MIIEvQIBADANBgkq"), "***");
  EXPECT_EQ(Redigiert("MIIEvQIBADANBgk und " + zeile2), "MIIEvQIBADANBgk und " + zeile2);
  EXPECT_EQ(Redigiert("BEGIN PRIVATE KEY"), "BEGIN PRIVATE KEY");
}

// Standard output and error pass the redaction a line at a time: a secret written in pieces is
// still caught, and a prompt without line end appears when the stream is flushed.
TEST_F(Bestand, PufferRedigiertZeilenweise) {
  Merken("Puffer-Geheim");
  std::ostringstream ziel;
  {
    RedigierPuffer puffer(ziel.rdbuf());
    std::ostream aus(&puffer);
    aus << "host=h password=" << "Puffer-" << "Geheim" << " user=u\n";
    aus << "Kennwort: ";
    EXPECT_EQ(ziel.str(), "host=h password=*** user=u\n");
    aus.flush();
    EXPECT_EQ(ziel.str(), "host=h password=*** user=u\nKennwort: ");
    aus << "Puffer-";
    aus << 'G' << "eheim";  // ends with the buffer
  }
  EXPECT_EQ(ziel.str(), "host=h password=*** user=u\nKennwort: ***");
}

}  // namespace
}  // namespace vtro::geheim
