// The end of the log as the diagnosis shows it, on files of every shape; the report's console
// and file forms and what its collection makes of the machine's answers.
#include "wartung/diagnose.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "einrichtung/testordner.h"
#include "plattform/dienstverwaltung.h"
#include "plattform/plattform.h"

namespace vtro::wartung {
namespace {

class Protokollende : public ::testing::Test {
 protected:
  void schreibe(const std::string& inhalt) { std::ofstream(datei, std::ios::binary) << inhalt; }

  // Removed with everything in it when the test ends, also after a failure.
  einrichtung::test::PrivaterOrdner privat{"vtro-diagnose-"};
  std::string ordner = privat.Pfad();
  std::string datei = ordner + "/connector.log";
};

TEST_F(Protokollende, ZeigtDieLetztenNZeilenInDateireihenfolge) {
  std::string zehn;
  for (int i = 1; i <= 10; ++i) zehn += "z" + std::to_string(i) + "\n";
  struct Fall {
    std::string inhalt;
    std::int64_t n;
    std::vector<std::string> erwartet;
  };
  const std::string ohneSchluss = "a\nb";
  const Fall faelle[] = {
      {zehn, 3, {"z8", "z9", "z10"}},
      {"a\nb\n", 3, {"a", "b"}},
      {zehn, 0, {}},
      {zehn, -1, {}},
      // A huge n allocates nothing ahead; the result is the whole file.
      {"a\nb\n", 1000000000, {"a", "b"}},
      {ohneSchluss, 5, {"a", "b"}},
      {"a\r\nb\r\n\r\n", 5, {"a", "b", ""}},
      // Only the CR before the newline goes; one inside the line stays.
      {"a\rb\n", 5, {"a\rb"}},
      {"", 5, {}},
      // Damaged bytes are passed on as they are (the report's writer makes them valid).
      {"ok\n\xff\xfe kaputt\n", 5, {"ok", "\xff\xfe kaputt"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(::testing::PrintToString(f.inhalt) + " n=" + std::to_string(f.n));
    schreibe(f.inhalt);
    EXPECT_EQ(LetzteZeilen(datei, f.n), f.erwartet);
  }
}

TEST_F(Protokollende, UeberlangeZeileWirdUebersprungenUndDasEchteEndeGezeigt) {
  const std::string lang(2 * 1024 * 1024, 'x');
  const std::string grenze(1024 * 1024, 'g');  // exactly 1 MiB still counts
  schreibe("vorher\n" + lang + "\nmitte\n" + grenze + "\r\n" + grenze + "g\nende1\nende2\n");
  const auto z = LetzteZeilen(datei, 4);
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(z[0], "mitte");
  EXPECT_EQ(z[1], grenze);
  EXPECT_EQ(z[2], "ende1");
  EXPECT_EQ(z[3], "ende2");
  // A too long last line without newline is skipped as well.
  schreibe("a\nb\n" + lang);
  EXPECT_EQ(LetzteZeilen(datei, 5), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Protokollende, NichtLesbarIstEineZeileMitDemGrund) {
  const auto fehlt = LetzteZeilen(ordner + "/fehlt.log", 5);
  ASSERT_EQ(fehlt.size(), 1u);
  EXPECT_EQ(fehlt[0].rfind("Protokoll nicht lesbar: open " + ordner + "/fehlt.log: ", 0), 0u) << fehlt[0];
  const auto ordnerStatt = LetzteZeilen(ordner, 5);
  ASSERT_EQ(ordnerStatt.size(), 1u);
  EXPECT_EQ(ordnerStatt[0].rfind("Protokoll nicht lesbar: ", 0), 0u) << ordnerStatt[0];
}

// The console form: labels in 22 columns, the deviation of the placement, the marks of the
// access rules, configuration entries without value left out, continuation lines indented, the
// database's optional lines and the log heading with the number of lines shown.
TEST(Bericht, KonsoleUndDatei) {
  Bericht b;
  b.Erstellt = "2026-12-18T10:00:00+01:00";
  b.Programm = {"1.1.0+abc", "/home/u/vtro-connector", "0123456789abcdef" + std::string(48, '0'),
                "/pd/VtroConnector/bin/vtro-connector", false, "1.4.0"};
  b.Konfiguration = {{"VTRO_DB_DSN", "postgres://u:***@db/x", "Umgebung"},
                     {"VTRO_CLOUD_URL", "", "Vorgabe"},
                     {"(nicht ausgewertet)", "a <b> & c", "Datei"}};
  b.Dateirechte = {{"/pd/a", "Zweck A", "in Ordnung"},
                   {"/pd/b", "Zweck B", "OFFEN: zu weit\nzweite Zeile"},
                   {"/pd/c", "Zweck C", "existiert nicht"},
                   {"/pd/d", "Zweck D", "nicht prüfbar: keine Berechtigung"}};
  b.Dienst = "läuft";
  b.Datenbank = {true, "", "3.2", "1.4.0", false, 7, "0", "Nord"};
  b.Cloud = {"weicht 600 s ab", "https://c:8443", false, "Port 443 ist die Weboberfläche"};
  b.Protokoll = std::vector<std::string>{"z1", "z2"};
  EXPECT_EQ(BerichtText(b),
            "Diagnose — 2026-12-18T10:00:00+01:00\n"
            "\nPROGRAMM\n"
            "  Fassung:             1.1.0+abc\n"
            "  läuft aus:           /home/u/vtro-connector\n"
            "  installiert unter:   /pd/VtroConnector/bin/vtro-connector  ← ABWEICHUNG\n"
            "  SHA-256:             0123456789abcdef…\n"
            "  mitgeliefertes Schema: 1.4.0\n"
            "\nDIENST\n   läuft\n"
            "\nKONFIGURATION\n"
            "  VTRO_DB_DSN            postgres://u:***@db/x\n"
            "                           (Umgebung)\n"
            "  (nicht ausgewertet)    a <b> & c\n"
            "                           (Datei)\n"
            "\nDATEIRECHTE\n"
            "  + /pd/a\n      Zweck A — in Ordnung\n"
            "  x /pd/b\n      Zweck B — OFFEN: zu weit\n    zweite Zeile\n"
            "  - /pd/c\n      Zweck C — existiert nicht\n"
            "  ? /pd/d\n      Zweck D — nicht prüfbar: keine Berechtigung\n"
            "\nKUNDEN-DATENBANK\n"
            "  Veltrano:            3.2\n"
            "  vtro_ext:            1.4.0\n"
            "  Härtung hält:        NEIN — der Upload pausiert\n"
            "  Eigenfirma (tp_key): 7\n"
            "  Gruppen-Einschränkung: Nord\n"
            "\nCLOUD\n   https://c:8443\n   x Port 443 ist die Weboberfläche\n   Uhr: weicht 600 s ab\n"
            "\nPROTOKOLL (letzte 2 Zeilen)\n   z1\n   z2\n");

  const std::string json = BerichtJson(b);
  EXPECT_NE(json.find("\"wert\": \"a \\u003cb\\u003e \\u0026 c\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"datenbank\": {\n    \"erreichbar\": true,\n    \"app_fassung\": \"3.2\""), std::string::npos)
      << json;  // an empty message is left out
  EXPECT_TRUE(json.ends_with("\"protokoll\": [\n    \"z1\",\n    \"z2\"\n  ]\n}")) << json;

  // Unreachable database, no log file: the short forms.
  b.Programm.AmPlatz = true;
  b.Datenbank = {};
  b.Datenbank.Meldung = "VTRO_DB_DSN ist nicht gesetzt";
  b.Protokoll.reset();
  const std::string text = BerichtText(b);
  EXPECT_EQ(text.find("ABWEICHUNG"), std::string::npos) << text;
  EXPECT_NE(text.find("\nKUNDEN-DATENBANK\n  x nicht erreichbar: VTRO_DB_DSN ist nicht gesetzt\n\nCLOUD\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("PROTOKOLL"), std::string::npos) << text;
  EXPECT_TRUE(BerichtJson(b).ends_with("\"protokoll\": null\n}")) << BerichtJson(b);
}

// What the collection makes of the machine's answers: the service manager's errors, the
// placement compared by cleaned paths, a configuration that did not load, and the redaction of
// every text taken over.
TEST(Bericht, SammelnAusDerWelt) {
  plattform::FakePlattform p;
  config::Quelle q;
  q.plattform = &p;
  Diagnosewelt w;
  w.fassung = "1.1.0";
  w.schemaVersion = "1.4.0";
  w.installierterPfad = "/pd/./VtroConnector/bin/vtro-connector";
  w.eigenerPfad = []() -> basis::Ergebnis<std::string> { return std::string("/pd/VtroConnector//bin/vtro-connector"); };
  w.eigeneDatei = []() -> basis::Ergebnis<plattform::Datei> { return basis::Error("weg"); };
  w.quelle = &q;
  w.ladefehler = basis::Error("connector.conf: Zeile 3 kaputt");
  w.dienstZustand = []() -> basis::Ergebnis<std::string> { return std::string("angehalten"); };
  w.netz = [](const std::string&, const std::string&) -> basis::Ergebnis<einrichtung::NetzErgebnis> {
    ADD_FAILURE() << "ohne Konfiguration wird die Cloud nicht gefragt";
    return basis::Error("nicht erwartet");
  };
  const auto ktx = basis::Kontext::Hintergrund();

  Bericht b = BerichtSammeln(w, 50, ktx);
  EXPECT_TRUE(b.Programm.AmPlatz);
  EXPECT_EQ(b.Programm.SHA256, "");
  EXPECT_EQ(b.Dienst, "angehalten");
  EXPECT_FALSE(b.Protokoll.has_value());
  EXPECT_FALSE(b.Datenbank.Erreichbar);
  EXPECT_EQ(b.Datenbank.Meldung, "connector.conf: Zeile 3 kaputt");
  EXPECT_EQ(b.Cloud.URL, "");
  EXPECT_EQ(b.Cloud.Meldung, "Konfiguration unvollständig");
  ASSERT_FALSE(b.Konfiguration.empty());
  EXPECT_EQ(b.Konfiguration.back().Name, "(Ladefehler)");
  EXPECT_EQ(b.Konfiguration.back().Herkunft, "-");

  w.eigenerPfad = []() -> basis::Ergebnis<std::string> { return basis::Error("kein /proc"); };
  w.dienstZustand = []() -> basis::Ergebnis<std::string> {
    return basis::Error::Kette("Dienstverwalter nicht erreichbar: postgres://u:geheim1@db/x",
                               basis::Error(plattform::ErrVerwalterNichtErreichbar));
  };
  b = BerichtSammeln(w, 50, ktx);
  EXPECT_FALSE(b.Programm.AmPlatz);
  EXPECT_EQ(b.Programm.Pfad, "");
  EXPECT_EQ(b.Dienst,
            "nicht eingerichtet (Dienstverwalter nicht erreichbar: postgres://u:***@db/x) — nachholen, sobald der "
            "Dienstverwalter erreichbar ist: vtro-connector dienst einrichten");

  w.dienstZustand = []() -> basis::Ergebnis<std::string> { return basis::Error("Zugriff verweigert"); };
  EXPECT_EQ(BerichtSammeln(w, 50, ktx).Dienst, "nicht abfragbar: Zugriff verweigert");
}

}  // namespace
}  // namespace vtro::wartung
