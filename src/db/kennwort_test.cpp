// The configured database password in every spelling, and its removal from texts.
#include "db/kennwort.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vtro::db {
namespace {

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

TEST(Schwaerzer, ErsetztDasKennwortUeberallUndDieUrlSowieso) {
  const Schwaerzer s("host=db user=u password=Sehr$Geheim! dbname=k");
  EXPECT_EQ(s("Anmeldung mit \"Sehr$Geheim!\" abgelehnt; nochmal Sehr$Geheim!"),
            "Anmeldung mit \"***\" abgelehnt; nochmal ***");
  EXPECT_EQ(s("alt: postgres://x:anderes@h/d"), "alt: postgres://x:***@h/d");
  EXPECT_EQ(s("nichts Geheimes"), "nichts Geheimes");

  // The longer spelling goes first, so no rest of it is left behind.
  Schwaerzer t("postgresql://u:ab%2Fcd@db/k");
  t.Geheimnis("");
  EXPECT_EQ(t("roh ab%2Fcd und gelesen ab/cd"), "roh *** und gelesen ***");
  // A key=value connection string in free text loses its password values whoever wrote it.
  const Schwaerzer leer;
  const std::pair<std::string, std::string> faelle[] = {
      {"host=h password = 'a b\\' c' dbname=k", "host=h password = *** dbname=k"},
      {R"({"dsn":"host=h PASSWORD=x1 sslpassword=x2"})", R"({"dsn":"host=h PASSWORD=*** sslpassword=***"})"},
      {"password authentication failed for user \"u\"", "password authentication failed for user \"u\""},
      {"mypassword=bleibt", "mypassword=bleibt"},
      {"password=", "password=***"},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(leer(ein), aus) << ein;
}

}  // namespace
}  // namespace vtro::db
