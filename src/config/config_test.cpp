/*
 * These tests drive the configuration reader end to end with real files and a faked environment.
 * An Umfeld gives each test its own folder and a FakePlattform whose umgebung map stands in for
 * the environment. Test text goes through datei into connector.conf, is parsed by Laden or
 * QuelleAus, and LadeAus turns the resulting source into a checked Config. Expected messages and
 * notes are compared in full wherever the system does not supply part of the text, so a change of
 * wording or order in the reader shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

using namespace vtro;
using namespace vtro::config;
namespace fs = std::filesystem;

namespace {

// The folder name is built from the process id and the running test's name, so parallel test
// processes do not share files. It must be created inside a running test, because
// current_test_info() is null elsewhere. Two instances alive in one test would share the same
// folder, and the second would delete the first one's files.
struct Umfeld {
  plattform::FakePlattform p;
  fs::path dir;
  Umfeld() {
    dir = fs::temp_directory_path() / ("vtro-config-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an aborted run that had the same process id; a folder that does not
    // exist is no error for remove_all.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Umfeld() { fs::remove_all(dir); }
  // Each call overwrites the same connector.conf. Binary mode keeps "\n" and "\r\n" exactly as
  // given on every system, and the temporary stream closes at the end of the statement, so the
  // content is on disk before the path is returned.
  std::string datei(const std::string& inhalt) {
    const auto f = dir / "connector.conf";
    std::ofstream(f, std::ios::binary) << inhalt;
    return f.string();
  }
  // The source reads its environment through a pointer to p, so it must not outlive this Umfeld.
  // EXPECT is used because the ASSERT macros only work in functions returning void.
  Quelle quelle(const std::string& inhalt) {
    auto q = QuelleAus(datei(inhalt), p);
    EXPECT_FALSE(q.fehler.has_value()) << (q.fehler ? q.fehler->Text() : "");
    return q.quelle;
  }
};

// The smallest file that passes validation: the two settings that have no default. Cases append
// further lines to it.
const std::string Gueltig = "VTRO_DB_DSN=host=db user=vtro_connector\nVTRO_CLOUD_URL=https://cloud:8443\n";

}  // namespace

TEST(Config, HerkunftUmgebungDateiVorgabe) {
  Umfeld u;
  u.p.umgebung["VTRO_DB_DSN"] = "host=env";
  u.p.umgebung["VTRO_CLOUD_URL"] = "";  // empty counts as unset
  u.p.umgebung["VTRO_LOG_LEVEL"] = "debug";
  Quelle q = u.quelle("VTRO_DB_DSN=host=file\nVTRO_CLOUD_URL=https://x///\nVTRO_DEV_MODE=JA\n");
  auto c = LadeAus(q, "1.1.0+test");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->DBDSN, "host=env");
  EXPECT_EQ(c->CloudURL, "https://x");
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_TRUE(c->DevMode);
  EXPECT_EQ(c->PollInterval, std::chrono::seconds(45));
  EXPECT_EQ(c->CommandWait, 25);
  EXPECT_EQ(c->ConnectorVersion, "1.1.0+test");
  // Provenance is recorded for every listed name, including those that fell back to a default.
  EXPECT_EQ(c->Herkunft.size(), 13u);
  const std::pair<const char*, const char*> erwartet[] = {
      {"VTRO_DB_DSN", "Umgebung"}, {"VTRO_CLOUD_URL", "Datei"}, {"VTRO_LOG_LEVEL", "Umgebung"},
      {"VTRO_DEV_MODE", "Datei"},  {"VTRO_STATE_FILE", "Vorgabe"}, {"VTRO_POLL_INTERVAL_S", "Vorgabe"}};
  for (auto [n, h] : erwartet) EXPECT_EQ(c->Herkunft.at(n), h) << n;
  // Without ProgramData the defaults are relative.
  EXPECT_EQ(c->StateFile, "state/connector.db");
  // Unlike the state file, the log file has no relative fallback: without ProgramData it stays
  // empty.
  EXPECT_EQ(c->LogDatei, "");
  EXPECT_EQ(c->KonfigDatei, q.Pfad());
}

TEST(Config, VorgabepfadeUnterProgramData) {
  Umfeld u;
  u.p.umgebung["ProgramData"] = u.dir.string();
  // Joined with the system's separator ("/" here, "\\" on Windows).
  const std::string t(1, static_cast<char>(fs::path::preferred_separator));
  const std::string base = u.dir.string() + t + "VtroConnector";
  EXPECT_EQ(DateiPfad(u.p), base + t + "connector.conf");
  EXPECT_EQ(DefaultStateFile(u.p), base + t + "state.db");
  EXPECT_EQ(DefaultLogDatei(u.p), base + t + "logs" + t + "connector.log");
  // Certificate paths take their default only when the file exists.
  fs::create_directories(base + "/certs");
  std::ofstream(base + "/certs/client.crt") << "x";
  auto c = LadeAus(u.quelle(Gueltig), "v");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->CertDatei, base + t + "certs" + t + "client.crt");
  EXPECT_EQ(c->KeyDatei, "");
  EXPECT_EQ(c->CADatei, "");
  // The provenance is still the default even though the path was only taken because the file was
  // found.
  EXPECT_EQ(c->Herkunft.at("VTRO_CERT_DATEI"), "Vorgabe");
}

TEST(Config, Validierung) {
  struct Fall {
    std::string datei;
    std::string fehler;  // empty: valid
  };
  const Fall faelle[] = {
      {"", "VTRO_DB_DSN fehlt (DSN der Kunden-Postgres, Rolle vtro_connector)\nVTRO_CLOUD_URL fehlt"},
      {Gueltig + "VTRO_POLL_INTERVAL_S=29\n", "VTRO_POLL_INTERVAL_S muss zwischen 30 und 60 liegen (ist 29)"},
      {Gueltig + "VTRO_POLL_INTERVAL_S=30\n", ""},
      {Gueltig + "VTRO_POLL_INTERVAL_S=60\n", ""},
      {Gueltig + "VTRO_POLL_INTERVAL_S=61\n", "VTRO_POLL_INTERVAL_S muss zwischen 30 und 60 liegen (ist 61)"},
      {Gueltig + "VTRO_COMMAND_WAIT_S=-1\n", "VTRO_COMMAND_WAIT_S muss zwischen 0 und 25 liegen (ist -1)"},
      {Gueltig + "VTRO_COMMAND_WAIT_S=0\n", ""},
      {Gueltig + "VTRO_COMMAND_WAIT_S=+7\n", ""},
      {"VTRO_DB_DSN=x\nVTRO_CLOUD_URL=http://c\n",
       "VTRO_CLOUD_URL=\"http://c\" ist kein https — Plain-HTTP nur mit VTRO_DEV_MODE=1"},
      {"VTRO_DB_DSN=x\nVTRO_CLOUD_URL=HTTPS://c\n",
       "VTRO_CLOUD_URL=\"HTTPS://c\" ist kein https — Plain-HTTP nur mit VTRO_DEV_MODE=1"},
      {"VTRO_DB_DSN=x\nVTRO_CLOUD_URL=http://c\nVTRO_DEV_MODE=1\n", ""},
      {"VTRO_DB_DSN=x\nVTRO_CLOUD_URL=http://c\nVTRO_DEV_MODE=2\n",
       "VTRO_CLOUD_URL=\"http://c\" ist kein https — Plain-HTTP nur mit VTRO_DEV_MODE=1"},
      {"VTRO_CLOUD_URL=ftp://c\nVTRO_POLL_INTERVAL_S=5\nVTRO_COMMAND_WAIT_S=26\n",
       "VTRO_DB_DSN fehlt (DSN der Kunden-Postgres, Rolle vtro_connector)\n"
       "VTRO_CLOUD_URL=\"ftp://c\" ist kein https — Plain-HTTP nur mit VTRO_DEV_MODE=1\n"
       "VTRO_POLL_INTERVAL_S muss zwischen 30 und 60 liegen (ist 5)\n"
       "VTRO_COMMAND_WAIT_S muss zwischen 0 und 25 liegen (ist 26)"},
      {Gueltig + "VTRO_POLL_INTERVAL_S=4x\n", "VTRO_POLL_INTERVAL_S=\"4x\" ist keine Zahl: keine ganze Dezimalzahl"},
      {Gueltig + "VTRO_COMMAND_WAIT_S= \n", ""},
      {Gueltig + "VTRO_LOG_MAX_MB=99999999999999999999\n",
       "VTRO_LOG_MAX_MB=\"99999999999999999999\" ist keine Zahl: außerhalb des Wertebereichs"},
      {Gueltig + "VTRO_LOG_DATEIEN=--1\n", "VTRO_LOG_DATEIEN=\"--1\" ist keine Zahl: keine ganze Dezimalzahl"},
  };
  for (const auto& f : faelle) {
    Umfeld u;
    auto c = LadeAus(u.quelle(f.datei), "v");
    SCOPED_TRACE(f.datei);
    if (f.fehler.empty()) {
      EXPECT_TRUE(c.has_value()) << c.error().Text();
    } else {
      // ASSERT ends the whole test here, since calling error() on a successful result would be
      // undefined.
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Text(), f.fehler);
    }
  }
}

TEST(Config, DateiformatUndNotizen) {
  Umfeld u;
  // The numbers at the right are the line numbers the notes must report. The control character is
  // split from the following "b" because "\x01b" would be read as the single byte 0x1b.
  const std::string inhalt =
      "\xEF\xBB\xBF"
      "VTRO_LOG_LEVEL=warn\r\n"       // 1: BOM and CRLF
      "# Kommentar\n"                  // 2
      "\n"                             // 3
      "  VTRO_DB_DSN  =  a=b c  \n"    // 4: value keeps further "="
      "vtro_db_dsn=klein\n"            // 5: wrong case
      "VTRO_LOG_LEVEL\n"               // 6: no "="
      " = ohne\n"                      // 7: no name
      "ret sslmode=require\n"          // 8: tail of a wrapped connection string
      "VTRO_STATE_FILE=\xff\xfe\n"     // 9: not UTF-8
      "VTRO_CA_DATEI=a\x01" "b\n"      // 10: control character
      "VTRO_COMMAND_WAIT_S=3\n"        // 11
      "VTRO_COMMAND_WAIT_S=4";         // 12: later line wins, no final LF
  auto g = Laden(u.datei(inhalt));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->werte, (Werte{{"VTRO_LOG_LEVEL", "warn"}, {"VTRO_DB_DSN", "a=b c"}, {"VTRO_COMMAND_WAIT_S", "4"}}));
  const std::vector<std::string> notizen = {
      "Zeile 5: vtro_db_dsn wird nicht ausgewertet",
      "Zeile 6: kein `=` gefunden (14 Zeichen) — wurde eine lange Zeile umgebrochen?",
      "Zeile 7 ohne Namen — wird nicht ausgewertet",
      "Zeile 8: vor dem `=` steht kein Name — wurde eine lange Zeile umgebrochen?",
      "Zeile 9: enthält Steuerzeichen oder ungültiges UTF-8 — wird nicht ausgewertet",
      "Zeile 10: enthält Steuerzeichen oder ungültiges UTF-8 — wird nicht ausgewertet",
  };
  // Comments and blank lines leave no note. For a line without "=" only its length is reported
  // (VTRO_LOG_LEVEL has 14 characters), not its text.
  EXPECT_EQ(g->notizen, notizen);
  // Characters, not bytes, are counted.
  auto g2 = Laden(u.datei("GRÖSSE\n"));
  ASSERT_TRUE(g2.has_value());
  EXPECT_EQ(g2->notizen, std::vector<std::string>{"Zeile 1: kein `=` gefunden (6 Zeichen) — wurde eine lange Zeile umgebrochen?"});
}

TEST(Config, UnlesbareDatei) {
  Umfeld u;
  // Missing: no values, no error.
  auto fehlt = Laden((u.dir / "gibt-es-nicht").string());
  ASSERT_TRUE(fehlt.has_value());
  EXPECT_TRUE(fehlt->werte.empty());
  // A line of exactly 64 KiB is fine, one byte more is not.
  auto ok = Laden(u.datei("VTRO_LOG_LEVEL=" + std::string(65536 - 15, 'x') + "\n"));
  // The name and "=" take 15 bytes, so 65521 more make exactly 65536; the line feed does not
  // count.
  ASSERT_TRUE(ok.has_value());
  const std::string pfad = u.datei("VTRO_LOG_LEVEL=x\n" + std::string(65537, 'y') + "\nVTRO_DB_DSN=z\n");
  auto lang = QuelleAus(pfad, u.p);
  ASSERT_TRUE(lang.fehler.has_value());
  EXPECT_EQ(lang.fehler->Text(), "Konfigurationsdatei " + pfad + " nicht lesbar: Zeile 2 ist länger als 64 KiB");
  // The valid first line is discarded too: a read error leaves no partial values, but the path is
  // kept.
  EXPECT_TRUE(lang.quelle.datei.empty());
  EXPECT_EQ(lang.quelle.Pfad(), pfad);
  // A folder where the file is expected.
  auto ordner = Laden(u.dir.string());
  ASSERT_FALSE(ordner.has_value());
  EXPECT_TRUE(ordner.error().Text().starts_with("Konfigurationsdatei " + u.dir.string() + " nicht lesbar: "));
  // Binary garbage yields notes, never values or a crash.
  std::string muell;
  // 7919 is odd, so any 256 consecutive steps produce each byte value once, including NUL, line
  // feed and "=". The pattern is the same on every run.
  for (int i = 0; i < 5000; ++i) muell += static_cast<char>((i * 7919) % 256);
  auto m = Laden(u.datei(muell));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->werte.empty());
}

TEST(Config, WahrUndWertOderStandard) {
  Umfeld u;
  // " ja" is false because environment values are not trimmed before the comparison.
  for (auto [w, erwartet] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {"ja", true}, {"JA", true}, {"Yes", true}, {"TRUE", true},
           {"2", false}, {"nein", false}, {" ja", false}, {"", false}}) {
    u.p.umgebung["VTRO_DEV_MODE"] = w;
    Quelle q = u.quelle("");
    EXPECT_EQ(q.Wahr("VTRO_DEV_MODE").wahr, erwartet) << w;
    // An empty environment value counts as unset, and the file is empty as well, so the provenance
    // falls through to the default.
    EXPECT_EQ(q.Wahr("VTRO_DEV_MODE").herkunft, std::string_view(*w ? "Umgebung" : "Vorgabe"));
  }
  Quelle q = u.quelle("VTRO_KEY_DATEI=\n");
  EXPECT_EQ(q.WertOderStandard("VTRO_KEY_DATEI", [] { return std::string("std"); }), "std");
}

