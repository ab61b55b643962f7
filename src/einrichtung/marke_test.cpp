// The setup mark on disk, the situation derived from it, the plug-in check and the fingerprint
// display. Runs on both systems; the exact time bytes under a chosen zone are in
// marke_zone_test.cpp.
#include "einrichtung/marke.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "dateirechte/dateirechte.h"
#include "einrichtung/befund.h"
#include "einrichtung/plugin.h"
#include "plattform/datei.h"
#include "plattform/stoerung.h"
#include "testhilfe/dateien.h"

namespace vtro::einrichtung {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out instead of taken from Schritte, so a renamed, moved or dropped step in the header's
// list fails the tests that compare with it.
const std::vector<Schritt> AlleAcht = {"schema", "haertung", "kennwort", "eigenfirma",
                                       "programm", "dienst", "plugin", "csr"};

using ::vtro::testhilfe::Lies;

// Binary mode keeps the bytes as given, without translated line ends; trunc replaces whatever an
// earlier call left at the path.
void Lege(const std::string& p, std::string_view inhalt) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << inhalt;
}

// A private folder per test; the configuration folder of the connector lies inside it.
class MarkeDatei : public ::testing::Test {
 protected:
  // The mark's path comes from MarkePfad, so the file that the tests write is the one Ermitteln
  // finds beside konf. If the folder cannot be made, the fatal assertion keeps the test body from
  // running.
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-marke.");
    ASSERT_TRUE(o) << o.error().Text();
    dir = *o;
    konf = (fs::path(dir) / "connector.conf").string();
    marke = MarkePfad(konf);
  }
  // Takes the fault hook out before anything else: a test that stops at a failed ASSERT does not
  // reach its own reset, and its hook may hold references to locals that are gone by now.
  void TearDown() override {
    plattform::StoerungSetzen({});
    // The error_code overload does not throw on a file system error, so trouble while cleaning up
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Directory iteration has no fixed order, hence the set. Comparing it whole also catches a
  // temporary file left behind, whatever its random ending.
  std::set<std::string> Namen(const std::string& ordner) const {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(ordner)) n.insert(e.path().filename().string());
    return n;
  }
  std::string dir, konf, marke;
};

TEST(MarkePfad, LiegtImOrdnerDerKonfiguration) {
  const char t = plattform::Trenner().front();
  const std::string ordner = std::string("a") + t + "b";
  EXPECT_EQ(MarkePfad(ordner + t + "connector.conf"), ordner + t + "einrichtung.json");
  // A bare file name has no folder part; the result then starts with "." and the separator rather
  // than being the plain mark name.
  EXPECT_EQ(MarkePfad("connector.conf"), std::string(".") + t + "einrichtung.json");
}

TEST(Fehlend, ListenfolgeUnbekannteNamenZaehlenNicht) {
  Marke m;
  // A list that was never set counts like an empty one: all eight steps are missing.
  EXPECT_EQ(m.Fehlend(), AlleAcht);
  // Two of the four entries count: "csr" and "schema" leave the eight, six remain. They come out
  // in list order although "csr" was recorded first, and "Kennwort" does not stand in for
  // "kennwort".
  m.Erledigt = std::vector<Schritt>{"csr", "alt", "schema", "Kennwort"};
  EXPECT_TRUE(m.Hat("alt"));
  EXPECT_FALSE(m.Hat("kennwort"));  // exact comparison
  EXPECT_EQ(m.Fehlend(), (std::vector<Schritt>{"haertung", "kennwort", "eigenfirma", "programm", "dienst", "plugin"}));
}

TEST_F(MarkeDatei, FehlendeMarkeIstLeerUndKeinFehler) {
  auto m = MarkeLaden(marke);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, Marke{});
  EXPECT_FALSE(m->Erledigt.has_value());
}

// Covers what must survive a write and a read unchanged: recording order, a name outside the list,
// characters that need escaping, and the difference between no list and an empty one.
TEST_F(MarkeDatei, HinUndZurueck) {
  Marke m;
  m.Fassung = "1.4.0";
  m.Geaendert = timeutil::Zeitpunkt{1'740'823'207, 120'000'000, 0};
  // Neither in list order nor limited to known names: the file has to give back exactly this
  // sequence, not a sorted or filtered one.
  m.Erledigt = std::vector<Schritt>{"haertung", "schema", "alt"};
  m.Host = "db.firma.local";
  m.Port = "5433";
  // Holds a non-ASCII letter, quotes and a backslash. The quotes and the backslash must be escaped
  // in JSON, while the letter is expected further down as plain UTF-8.
  m.Datenbank = "Palette \"Süd\"\\x";
  ASSERT_TRUE(m.Schreiben(marke));
  auto gelesen = MarkeLaden(marke);
  ASSERT_TRUE(gelesen) << gelesen.error().Text();
  EXPECT_EQ(*gelesen, m);

  // The verifier fingerprint comes last and only when set.
  m.PruefwertAbdruck = std::string(64, 'a');
  ASSERT_TRUE(m.Schreiben(marke));
  auto text = MarkeKodieren(m);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("  \"datenbank\": \"Palette \\\"Süd\\\"\\\\x\",\n  \"pruefwert_abdruck\": \"" +
                              std::string(64, 'a') + "\"\n}\n"))
      << *text;
  // A failed read turns into an empty mark, which differs from m, so it shows up as a failed
  // comparison instead of an access to a missing value.
  EXPECT_EQ(MarkeLaden(marke).value_or(Marke{}), m);
  m.PruefwertAbdruck.clear();
  EXPECT_EQ(MarkeKodieren(m).value_or("").find("pruefwert_abdruck"), std::string::npos);

  // An empty list stays an empty list, a list never set stays null.
  for (std::optional<std::vector<Schritt>> liste : {std::optional<std::vector<Schritt>>{},
                                                    std::optional<std::vector<Schritt>>{std::vector<Schritt>{}}}) {
    Marke n;
    n.Erledigt = liste;
    ASSERT_TRUE(n.Schreiben(marke));
    auto zurueck = MarkeLaden(marke);
    ASSERT_TRUE(zurueck);
    // Compares the optionals themselves: nullopt and an empty vector are unequal, so null read
    // back as [] or the reverse would fail here.
    EXPECT_EQ(zurueck->Erledigt, liste);
    // Schreiben sets no time; that is done by Vermerken. The zero instant therefore comes back as
    // it was.
    EXPECT_EQ(zurueck->Geaendert, NullZeitpunkt());
  }
}

TEST_F(MarkeDatei, GeschriebeneMarkeTraegtDieRegelAuchInNeuemOrdner) {
  // Neither "a" nor "b" exists yet, so the write has to create two levels of folders before it can
  // place the file.
  const std::string tief = (fs::path(dir) / "a" / "b" / "einrichtung.json").string();
  Marke m;
  ASSERT_TRUE(m.Vermerken(tief, "1.0", "schema"));
  EXPECT_TRUE(dateirechte::Pruefen(tief)) << "Datei";
  EXPECT_TRUE(dateirechte::Pruefen(dateirechte::OrdnerVon(tief))) << "Ordner";
  EXPECT_EQ(Namen(dateirechte::OrdnerVon(tief)), std::set<std::string>{"einrichtung.json"});
}

TEST_F(MarkeDatei, RegelVorDemErstenByte) {
  Marke alt;
  ASSERT_TRUE(alt.Vermerken(marke, "1.0", "schema"));
  // One entry for each time rights are set: the first twelve characters of the file name and the
  // file's size at that moment. Twelve is the length of ".vtro-marke-", so the random ending is
  // cut off.
  std::vector<std::pair<std::string, std::uintmax_t>> aufrufe;
  // The hook is told the operation and its path before the operation takes effect. Returning 0
  // lets it go ahead; an errno value makes it fail.
  plattform::StoerungSetzen([&](std::string_view vorgang, const std::string& p) {
    if (vorgang == "rechte") aufrufe.emplace_back(fs::path(p).filename().string().substr(0, 12), fs::file_size(p));
    return 0;
  });
  Marke m = alt;
  ASSERT_TRUE(m.Vermerken(marke, "1.0", "haertung"));
  plattform::StoerungSetzen({});
  // Exactly one call, on the temporary file while it was still empty: the content is never on disk
  // under wider rights, and the target gets its rights through the rename. Setting them after
  // writing would show a size above 0.
  EXPECT_EQ(aufrufe, (std::vector<std::pair<std::string, std::uintmax_t>>{{".vtro-marke-", 0}}));
}

TEST_F(MarkeDatei, VermerkenEinesVorhandenenSchrittsFrischtNurAuf) {
  Marke m;
  m.Erledigt = std::vector<Schritt>{"schema", "haertung"};
  m.Fassung = "0.9";
  // An instant in 2020, far from now, so a time that was not refreshed falls below the lower bound
  // checked further down.
  m.Geaendert = timeutil::Zeitpunkt{1'600'000'000, 0, 0};
  const auto vorher = std::chrono::system_clock::now();
  // "schema" is already the first entry. Appending it again or moving it to the end would break
  // the comparison of the list below.
  ASSERT_TRUE(m.Vermerken(marke, "1.0", "schema"));
  const auto nachher = std::chrono::system_clock::now();

  auto gelesen = MarkeLaden(marke);
  ASSERT_TRUE(gelesen) << gelesen.error().Text();
  EXPECT_EQ(gelesen->Erledigt, (std::vector<Schritt>{"schema", "haertung"}));
  EXPECT_EQ(gelesen->Fassung, "1.0");
  // The lower bound is cut to whole microseconds because the stored time may have lost finer
  // digits: with a start at .123456789 s, a recorded .123456 s still passes.
  EXPECT_GE(timeutil::Systemzeit(gelesen->Geaendert), std::chrono::floor<std::chrono::microseconds>(vorher));
  EXPECT_LE(timeutil::Systemzeit(gelesen->Geaendert), nachher);

  // Works on the same object, not on the mark read back, so the new step joins the record that the
  // first call left in memory.
  ASSERT_TRUE(m.Vermerken(marke, "1.1", "kennwort"));
  gelesen = MarkeLaden(marke);
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(gelesen->Erledigt, (std::vector<Schritt>{"schema", "haertung", "kennwort"}));
  EXPECT_EQ(gelesen->Fassung, "1.1");
}

TEST_F(MarkeDatei, FehlschlagLaesstAlteMarkeUndKeineNeuDatei) {
  Marke alt;
  ASSERT_TRUE(alt.Vermerken(marke, "1.0", "schema"));
  const std::string vorher = Lies(marke);

  // Rights that cannot be set: the record already holds the step, the file is unchanged.
  plattform::StoerungSetzen(
      [](std::string_view vorgang, const std::string&) { return vorgang == "rechte" ? EACCES : 0; });
  Marke m = alt;
  auto s = m.Vermerken(marke, "1.1", "haertung");
  // The hook must be gone before the later Schreiben, which is expected to succeed with the same
  // record.
  plattform::StoerungSetzen({});
  ASSERT_FALSE(s);
  // The message names the temporary file, since that is where the rights are set; the mark itself
  // has not been touched at this point.
  EXPECT_THAT(s.error().Text(), StartsWith("Rechte auf " + dir + "/.vtro-marke-"));
  EXPECT_EQ(Lies(marke), vorher);
  EXPECT_EQ(Namen(dir), std::set<std::string>{"einrichtung.json"});
  EXPECT_TRUE(m.Hat("haertung"));

  // The next write that succeeds stores it.
  ASSERT_TRUE(m.Schreiben(marke));
  auto gelesen = MarkeLaden(marke);
  ASSERT_TRUE(gelesen);
  EXPECT_TRUE(gelesen->Hat("haertung"));
}

TEST_F(MarkeDatei, UmbenennenScheitertAnEinemOrdnerAmZiel) {
  // A folder in the mark's place lets every step up to the rename succeed and makes the rename
  // itself fail, because a file cannot replace a folder.
  fs::create_directory(marke);
  // Shows afterwards that the failed write did not clear the folder to make room for the mark.
  Lege((fs::path(marke) / "inhalt").string(), "x");
  Marke m;
  auto s = m.Vermerken(marke, "1.0", "schema");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("Umbenennen nach " + marke + " fehlgeschlagen: "));
  // The one name left is the folder itself; the temporary file, already complete when the rename
  // failed, has been removed.
  EXPECT_EQ(Namen(dir), std::set<std::string>{"einrichtung.json"});
  EXPECT_EQ(Lies((fs::path(marke) / "inhalt").string()), "x");
}

TEST_F(MarkeDatei, RestEinesAbgebrochenenLaufsVerschwindet) {
  // Matches the temporary pattern, the prefix plus six characters, so the next write has to clear
  // it away. If its bytes were overwritten without truncation, the tail of this longer text would
  // end up in the mark and make it unreadable.
  Lege(dir + "/.vtro-marke-a1B2c3", "Rest eines abgebrochenen Laufs, viel länger als die neue Marke ...........");
  Marke m;
  ASSERT_TRUE(m.Vermerken(marke, "1.0", "schema"));
  EXPECT_EQ(Namen(dir), std::set<std::string>{"einrichtung.json"});
  auto gelesen = MarkeLaden(marke);
  ASSERT_TRUE(gelesen) << gelesen.error().Text();
  EXPECT_TRUE(gelesen->Hat("schema"));
}

TEST_F(MarkeDatei, NichtDarstellbareMarkeSchreibtNichts) {
  Marke alt;
  ASSERT_TRUE(alt.Vermerken(marke, "1.0", "schema"));
  const std::string vorher = Lies(marke);
  Marke m;
  m.Host = "db\xff";  // not UTF-8: it would come back as another host
  // Encoding fails before the disk is touched, which is why the old mark keeps its bytes and no
  // temporary file appears.
  auto s = m.Schreiben(marke);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Marke nicht darstellbar: \"host\" ist kein gültiges UTF-8");
  EXPECT_EQ(Lies(marke), vorher);
  EXPECT_EQ(Namen(dir), std::set<std::string>{"einrichtung.json"});
}

// What the reader makes of file contents that the writer would not produce.
TEST_F(MarkeDatei, LesenDuldetOderLehntAbNieHalb) {
  // A case either names the expected cause or, with an empty cause, the values expected from a
  // successful read.
  struct Fall {
    std::string inhalt;
    std::string ursache;  // empty: read, with erledigt as given
    std::optional<std::vector<Schritt>> erledigt = std::nullopt;
    std::string port = "";
  };
  // Byte positions count from 1: in "{} {}" the second object starts at byte 4. The causes are
  // compared as prefixes, so the case with the invalid byte can leave its position open. In the
  // last case a UTF-8 byte order mark precedes the object and is skipped.
  const std::vector<Fall> faelle = {
      {"", "die Datei ist leer"},
      {"kein json", "kein gültiges JSON (Byte 1)"},
      {"{\"erledigt\":[\"schema\"]", "kein gültiges JSON (vorzeitiges Ende)"},
      {"{} {}", "kein gültiges JSON (Byte 4)"},
      {"[\"schema\"]", "kein JSON-Objekt"},
      {"null", "kein JSON-Objekt"},
      {"{\"port\": 5432}", "\"port\" ist kein Text"},
      {"{\"erledigt\": \"schema\"}", "\"erledigt\" ist keine Liste"},
      {"{\"erledigt\": [\"schema\", 1]}", "\"erledigt\" enthält einen Eintrag, der kein Text ist"},
      {"{\"fassung\": \"1\", \"geaendert\": \"gestern\"}", "\"geaendert\": kein RFC-3339-Zeitpunkt \"gestern\""},
      {"{\"host\": \"a\xff\"}", "kein gültiges JSON"},
      // Tolerated: null and missing keys, unknown keys, unknown and repeated steps.
      {"{}", ""},
      {"{\"erledigt\": null, \"port\": null}", ""},
      {"{\"erledigt\": [], \"neu\": {\"x\": [1, 2]}}", "", std::vector<Schritt>{}},
      {"{\"erledigt\": [\"schema\", \"alt\", \"schema\", \"haertung\"], \"port\": \"5433\"}", "",
       std::vector<Schritt>{"schema", "alt", "haertung"}, "5433"},
      {"\xEF\xBB\xBF{\"erledigt\": [\"csr\"]}", "", std::vector<Schritt>{"csr"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.inhalt);
    Lege(marke, f.inhalt);
    auto m = MarkeLaden(marke);
    if (f.ursache.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->Erledigt, f.erledigt);
      EXPECT_EQ(m->Port, f.port);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), StartsWith(marke + " ist nicht lesbar (beschädigt?): " + f.ursache));
    // The advice stands on a line of its own after the cause, indented by four blanks, and repeats
    // the full path for the user to remove.
    EXPECT_THAT(m.error().Text(),
                HasSubstr("\n    Abhilfe: die Datei " + marke +
                          " entfernen und danach `vtro-connector einrichten` erneut starten."));
  }
}

TEST_F(MarkeDatei, UnlesbareDateiNenntPfadUndAbhilfe) {
  // A folder at the path is not a missing file, so it must not pass for an empty mark; reading it
  // fails in the system, not in the JSON parser.
  fs::create_directory(marke);
  auto m = MarkeLaden(marke);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), StartsWith(marke + " nicht lesbar: "));
  EXPECT_THAT(m.error().Text(), HasSubstr("Abhilfe: die Datei " + marke + " entfernen"));
  // The system error stays reachable through the wrapping message, so a caller can examine the
  // cause without parsing text.
  EXPECT_NE(m.error().Als<plattform::Systemfehler>(), nullptr);
}

TEST_F(MarkeDatei, Ermitteln) {
  const std::string alle = "{\"erledigt\": [\"schema\", \"haertung\", \"kennwort\", \"eigenfirma\", \"programm\", "
                           "\"dienst\", \"plugin\", \"csr\"]}";
  const std::string kaputt = "{\"erledigt\": [\"schema\"";
  // ZertPfadLeer passes an empty path to Ermitteln, as opposed to a path where no file exists.
  enum Zert { KeinZert, ZertDa, ZertPfadLeer };
  // The expected hint: none, the constant HinweisOhneMarke, or the read error of a damaged mark.
  enum Hinweisart { Leer, Fest, Beschaedigt };
  struct Fall {
    std::string name;
    // Without a value no mark file is written at all, which is a different case from an empty
    // file.
    std::optional<std::string> markeInhalt;
    std::optional<std::string> konfInhalt;  // connector.conf; "/" makes it a folder (unreadable)
    std::string dsnUmgebung;
    Zert zert;
    Stufe stufe;
    std::size_t fehlend;
    Hinweisart hinweis;
  };
  // The rows show what outranks what. A certificate wins over everything: with one step recorded
  // the level is still StufeEingerichtet and nothing is missing. A configured connection replaces
  // the read error of a damaged mark with the fixed hint. The step "alt" counts as a start
  // although all eight are missing. An unreadable configuration hides even the DSN from the
  // environment.
  const std::vector<Fall> faelle = {
      {"nichts", std::nullopt, std::nullopt, "", KeinZert, StufeNeu, 8, Leer},
      {"teilweise", "{\"erledigt\":[\"schema\",\"haertung\"]}", std::nullopt, "", KeinZert, StufeBegonnen, 6, Leer},
      {"alle acht", alle, std::nullopt, "", KeinZert, StufeOhneZertifikat, 0, Leer},
      {"alle acht, Pfad leer", alle, std::nullopt, "", ZertPfadLeer, StufeOhneZertifikat, 0, Leer},
      {"alle acht mit Zertifikat", alle, std::nullopt, "", ZertDa, StufeEingerichtet, 0, Leer},
      {"teilweise mit Zertifikat", "{\"erledigt\":[\"schema\"]}", std::nullopt, "", ZertDa, StufeEingerichtet, 0,
       Leer},
      {"nur ein unbekannter Schritt", "{\"erledigt\":[\"alt\"]}", std::nullopt, "", KeinZert, StufeBegonnen, 8, Leer},
      {"kaputt ohne DSN", kaputt, "VTRO_CLOUD_URL=https://x\n", "", KeinZert, StufeNeu, 8, Beschaedigt},
      {"kaputt, DSN in Datei", kaputt, "VTRO_DB_DSN=host=db\n", "", KeinZert, StufeBegonnen, 8, Fest},
      {"kaputt, DSN nur in Umgebung", kaputt, std::nullopt, "host=db", KeinZert, StufeBegonnen, 8, Fest},
      {"kaputt mit Zertifikat", kaputt, "VTRO_DB_DSN=host=db\n", "", ZertDa, StufeEingerichtet, 0, Beschaedigt},
      {"keine Marke, DSN in Datei", std::nullopt, "VTRO_DB_DSN=host=db\n", "", KeinZert, StufeBegonnen, 8, Fest},
      {"leere Liste, DSN", "{\"erledigt\":[]}", std::nullopt, "host=db", KeinZert, StufeBegonnen, 8, Fest},
      {"DSN leer in Datei", std::nullopt, "VTRO_DB_DSN=\n", "", KeinZert, StufeNeu, 8, Leer},
      {"Konfiguration unlesbar", std::nullopt, "/", "host=db", KeinZert, StufeNeu, 8, Leer},
  };
  const std::string zert = (fs::path(dir) / "client.crt").string();
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::error_code ec;
    // All cases share one folder, so each starts by removing the files of the one before;
    // remove_all also takes the folder that the "/" case puts in place of the configuration.
    for (const auto& p : {marke, konf, zert}) fs::remove_all(p, ec);
    if (f.markeInhalt) Lege(marke, *f.markeInhalt);
    // An optional without a value is unequal to "/", so a case without configuration skips both
    // branches and creates nothing.
    if (f.konfInhalt == "/")
      fs::create_directory(konf);
    else if (f.konfInhalt)
      Lege(konf, *f.konfInhalt);
    // One header line, not a valid certificate: the file's existence is enough, its content is not
    // checked.
    if (f.zert == ZertDa) Lege(zert, "-----BEGIN CERTIFICATE-----\n");
    // A fresh environment for each case, so neither the previous case nor a VTRO_DB_DSN set on the
    // test machine changes the outcome.
    plattform::FakePlattform p;
    if (!f.dsnUmgebung.empty()) p.umgebung["VTRO_DB_DSN"] = f.dsnUmgebung;

    const Lage l = Ermitteln(konf, f.zert == ZertPfadLeer ? "" : zert, p);
    EXPECT_EQ(l.Stufe, f.stufe);
    EXPECT_EQ(l.Fehlend.size(), f.fehlend);
    if (f.fehlend == 8) {
      EXPECT_EQ(l.Fehlend, AlleAcht);
    }
    switch (f.hinweis) {
      case Leer:
        EXPECT_EQ(l.Hinweis, "");
        break;
      case Fest:
        EXPECT_EQ(l.Hinweis, HinweisOhneMarke);
        // Covers three origins of the fixed hint at once: no mark, an empty list and a damaged
        // mark all leave no recorded step.
        EXPECT_EQ(l.Marke.Erledigt.value_or(std::vector<Schritt>{}), std::vector<Schritt>{});
        break;
      case Beschaedigt:
        EXPECT_THAT(l.Hinweis, StartsWith(marke + " ist nicht lesbar (beschädigt?): "));
        // The damaged text does contain "schema" before it breaks off; that step must not show up
        // in the result.
        EXPECT_EQ(l.Marke, Marke{});
        break;
    }
  }
}

TEST(Ermitteln, FesterHinweisWoertlich) {
  EXPECT_EQ(HinweisOhneMarke,
            "Es gibt eine Konfiguration, aber keinen festgehaltenen Stand. Vermutlich stammt sie aus einer früheren "
            "Fassung. Der Assistent geht den Weg noch einmal — das ist gefahrlos.");
}

TEST_F(MarkeDatei, AltesPlugin) {
  const std::string plugin = (fs::path(dir) / "PlugIn").string();
  // ASSERT macros return without a value and cannot stand in a lambda that returns bool, so an
  // error is reported by EXPECT and then counts as "not found".
  auto gefunden = [&] {
    auto g = AltesPluginGefunden(plugin);
    EXPECT_TRUE(g) << g.error().Text();
    return g.value_or(false);
  };
  EXPECT_FALSE(gefunden()) << "fehlender Ordner";
  auto leer = AltesPluginGefunden("");
  ASSERT_TRUE(leer);
  EXPECT_FALSE(*leer);

  fs::create_directory(plugin);
  // Three near misses together: a folder with the right name, a file with an added ending and a
  // plug-in of another name.
  fs::create_directory(fs::path(plugin) / "VtroImport.vtroplug.dll");
  Lege((fs::path(plugin) / "VtroImport.vtroplug.dll.alt").string(), "x");
  Lege((fs::path(plugin) / "Anderes.vtroplug.dll").string(), "x");
  EXPECT_FALSE(gefunden()) << "ein Ordner dieses Namens ist kein Plug-in";

  // The folder has to go first: where file names ignore case, the next file could not be created
  // beside it.
  fs::remove(fs::path(plugin) / "VtroImport.vtroplug.dll");
  Lege((fs::path(plugin) / "VTROIMPORT.VTROPLUG.DLL").string(), "MZ");
  EXPECT_TRUE(gefunden()) << "Name in Großbuchstaben";

  // A file in place of the folder is a listing error, not "no plug-in".
  const std::string datei = (fs::path(dir) / "keinOrdner").string();
  Lege(datei, "x");
  auto g = AltesPluginGefunden(datei);
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Text(), StartsWith("Plug-in-Verzeichnis " + datei + " nicht lesbar: "));
}

TEST(PluginVerzeichnis, UnterProgramData) {
  plattform::FakePlattform p;
  // Without ProgramData in the environment the result is empty, a value that AltesPluginGefunden
  // answers with false rather than an error.
  EXPECT_EQ(PluginVerzeichnis(p), "");
  const char t = plattform::Trenner().front();
  p.umgebung["ProgramData"] = std::string("C:") + t + "ProgramData";
  EXPECT_EQ(PluginVerzeichnis(p), std::string("C:") + t + "ProgramData" + t + "Veltrano_v3" + t + "PlugIn");
}

TEST(AbdruckGruppieren, Bloecke) {
  const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // Up to 16 characters are split into blocks of four, the last one possibly shorter: "abcdef"
  // gives "abcd ef". Beyond that the first 16 are grouped and the rest follows the ellipsis in one
  // piece, so a 64-digit SHA-256 ends in 48 ungrouped digits.
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"", ""},
      {"abc", "abc"},
      {"abcdef", "abcd ef"},
      {"0123456789abcdef", "0123 4567 89ab cdef"},
      {"0123456789abcdef0", "0123 4567 89ab cdef … 0"},
      {"0123456789abcdef0123", "0123 4567 89ab cdef … 0123"},
      {sha, "9f86 d081 884c 7d65 … " + sha.substr(16)},
  };
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(AbdruckGruppieren(ein), aus) << ein;
}

TEST(Befund, ZeichenUndBlockiert) {
  EXPECT_EQ(Zeichen(GewichtOK), "+");
  EXPECT_EQ(Zeichen(GewichtHinweis), "!");
  EXPECT_EQ(Zeichen(GewichtFehler), "x");
  // A hint alone does not block; one finding of weight GewichtFehler does, whatever stands beside
  // it. An empty list does not block either.
  Befunde b = {{"A", GewichtOK, "gut", ""}, {"B", GewichtHinweis, "naja", "tun"}};
  EXPECT_FALSE(Blockiert(b));
  b.push_back({"C", GewichtFehler, "schlecht", "tun"});
  EXPECT_TRUE(Blockiert(b));
  EXPECT_FALSE(Blockiert({}));
}

}  // namespace
}  // namespace vtro::einrichtung
