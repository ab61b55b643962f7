#include "config/schreiben.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "dateirechte/dateirechte.h"

using namespace vtro;
using config::Ergaenzen;
using config::Schreiben;
using config::Werte;
namespace fs = std::filesystem;

namespace {

const std::string Kopf =
    "# vtro-connector — Konfiguration\n"
    "# Von `vtro-connector einrichten` geschrieben.\n"
    "# Gesetzte Umgebungsvariablen haben Vorrang vor dieser Datei.\n"
    "# Diese Datei enthaelt das Datenbank-Kennwort — sie gehoert\n"
    "# niemandem ausser SYSTEM, den Administratoren und ihrem Eigentuemer.\n"
    "\n";

std::string Lies(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class KonfigSchreiben : public ::testing::Test {
 protected:
  void SetUp() override {
    char muster[] = "/tmp/vtro-conf-XXXXXX";
    ASSERT_NE(mkdtemp(muster), nullptr);
    dir = muster;
    ordner = dir + "/VtroConnector";
    pfad = ordner + "/connector.conf";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Nothing but the expected entries may be left in the folder (no temporary file).
  void NurDa(std::initializer_list<std::string> namen) {
    std::set<std::string> ist, soll(namen);
    if (fs::exists(ordner))
      for (const auto& e : fs::directory_iterator(ordner)) ist.insert(e.path().filename().string());
    EXPECT_EQ(ist, soll);
  }
  std::string dir, ordner, pfad;
};

TEST_F(KonfigSchreiben, InhaltInListenfolgeMitRegelAufDateiUndOrdner) {
  // The folder existed before with rights open to others: it is protected again.
  fs::create_directories(ordner);
  chmod(ordner.c_str(), 0755);
  acl_t acl = acl_from_text("u::rwx,u:postgres:rwx,g::r-x,m::rwx,o::r-x");
  ASSERT_EQ(acl_set_file(ordner.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);

  Werte w{{"VTRO_LOG_LEVEL", "debug"},
          {"VTRO_CLOUD_URL", "https://cloud.example/api"},
          {"VTRO_DB_DSN", "postgres://vtro_connector:geh=eim@localhost/veltrano?sslmode=disable"},
          {"VTRO_CA_DATEI", ""},
          {"VTRO_POLL_INTERVAL_S", "45"}};
  ASSERT_TRUE(Schreiben(pfad, w));
  EXPECT_EQ(Lies(pfad), Kopf +
                            "VTRO_DB_DSN=postgres://vtro_connector:geh=eim@localhost/veltrano?sslmode=disable\n"
                            "VTRO_CLOUD_URL=https://cloud.example/api\n"
                            "VTRO_POLL_INTERVAL_S=45\n"
                            "VTRO_LOG_LEVEL=debug\n");
  EXPECT_TRUE(dateirechte::Pruefen(ordner));
  EXPECT_TRUE(dateirechte::Pruefen(pfad));
  NurDa({"connector.conf"});

  // What was written reads back unchanged.
  auto g = config::Laden(pfad);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->notizen.empty());
  EXPECT_EQ(g->werte.at("VTRO_DB_DSN"), w.at("VTRO_DB_DSN"));
  EXPECT_EQ(g->werte.count("VTRO_CA_DATEI"), 0u);

  // Rewriting replaces the whole file; the old file's extra rights do not survive.
  chmod(pfad.c_str(), 0644);
  ASSERT_TRUE(Schreiben(pfad, {{"VTRO_CLOUD_URL", "https://b"}}));
  EXPECT_EQ(Lies(pfad), Kopf + "VTRO_CLOUD_URL=https://b\n");
  EXPECT_TRUE(dateirechte::Pruefen(pfad));
}

TEST_F(KonfigSchreiben, AbgelehnteWerteSchreibenNichts) {
  // Without folder: nothing is created.
  auto s = Schreiben(pfad, {{"VTRO_DB_DSN", "x"}, {"vtro_db_dsn", "y"}, {"ANDERES", "z"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unbekannte Namen sollen nicht geschrieben werden: ANDERES, vtro_db_dsn");
  EXPECT_FALSE(fs::exists(ordner));

  ASSERT_TRUE(Schreiben(pfad, {{"VTRO_DB_DSN", "alt"}}));
  const std::string vorher = Lies(pfad);
  s = Schreiben(pfad, {{"VTRO_DB_DSN", "neu"}, {"VTRO_GEHEIM", "1"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(Lies(pfad), vorher);

  // A value that would not read back as given: a line break would even inject a setting.
  for (const char* wert : {"https://x\nVTRO_DEV_MODE=1", "a\rb", " kennwort", "kennwort\t", "\xff", "a\x01"}) {
    s = Schreiben(pfad, {{"VTRO_CLOUD_URL", wert}});
    ASSERT_FALSE(s) << wert;
    EXPECT_EQ(s.error().Text(),
              "Wert von VTRO_CLOUD_URL nicht speicherbar: enthält Zeilenumbruch, Steuerzeichen, ungültiges UTF-8 oder "
              "Leerraum am Rand");
    EXPECT_EQ(s.error().Text().find(wert), std::string::npos);
  }
  EXPECT_EQ(Lies(pfad), vorher);
  NurDa({"connector.conf"});
}

TEST_F(KonfigSchreiben, FehlerLassenKeineTemporaereDateiZurueck) {
  // The target is a folder: the rename fails, the temporary file is removed.
  fs::create_directories(pfad);
  auto s = Schreiben(pfad, {{"VTRO_DB_DSN", "x"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Umbenennen nach " + pfad + " fehlgeschlagen: Is a directory");
  NurDa({"connector.conf"});

  // The folder cannot be created.
  std::ofstream(dir + "/datei") << "x";
  s = Schreiben(dir + "/datei/connector.conf", {{"VTRO_DB_DSN", "x"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Verzeichnis der Konfigurationsdatei: Verzeichnis " + dir + "/datei nicht anlegbar: Not a directory");

  // The folder is a link: refused, nothing written through it.
  const std::string link = dir + "/link";
  fs::create_directories(dir + "/woanders");
  fs::create_symlink(dir + "/woanders", link);
  s = Schreiben(link + "/connector.conf", {{"VTRO_DB_DSN", "x"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Ist(dateirechte::ErrVerweis));
  EXPECT_TRUE(fs::is_empty(dir + "/woanders"));
}

TEST_F(KonfigSchreiben, LinkAnStelleDerDateiWirdErsetztNichtBeschrieben) {
  fs::create_directories(ordner);
  const std::string fremd = dir + "/fremd";
  std::ofstream(fremd) << "fremd";
  fs::create_symlink(fremd, pfad);
  ASSERT_TRUE(Schreiben(pfad, {{"VTRO_DB_DSN", "x"}}));
  EXPECT_EQ(Lies(fremd), "fremd");
  EXPECT_FALSE(fs::is_symlink(pfad));
  EXPECT_EQ(Lies(pfad), Kopf + "VTRO_DB_DSN=x\n");
}

TEST_F(KonfigSchreiben, ErgaenzenMischtUndMeldetVerworfeneZeilen) {
  fs::create_directories(ordner);
  std::ofstream(pfad) << "# eigener Kommentar\n"
                         "VTRO_DB_DSN=host=a password=alt\n"
                         "VTRO_LOG_LEVEL=warn\n"
                         "VTRO_ALT=1\n";
  auto notizen = Ergaenzen(pfad, {{"VTRO_DB_DSN", "host=a password=neu"}, {"VTRO_CLOUD_URL", "https://c"}});
  ASSERT_TRUE(notizen) << notizen.error().Text();
  EXPECT_EQ(*notizen, std::vector<std::string>{"Zeile 4: VTRO_ALT wird nicht ausgewertet"});
  EXPECT_EQ(Lies(pfad), Kopf +
                            "VTRO_DB_DSN=host=a password=neu\n"
                            "VTRO_CLOUD_URL=https://c\n"
                            "VTRO_LOG_LEVEL=warn\n");
  EXPECT_TRUE(dateirechte::Pruefen(pfad));

  // A missing file counts as empty.
  const std::string neu = dir + "/neu/connector.conf";
  notizen = Ergaenzen(neu, {{"VTRO_CLOUD_URL", "https://d"}});
  ASSERT_TRUE(notizen);
  EXPECT_TRUE(notizen->empty());
  EXPECT_EQ(Lies(neu), Kopf + "VTRO_CLOUD_URL=https://d\n");

  // An unreadable file stops the merge and stays as it was.
  std::ofstream(pfad, std::ios::trunc) << "VTRO_DB_DSN=" << std::string(70000, 'x') << "\n";
  const std::string vorher = Lies(pfad);
  notizen = Ergaenzen(pfad, {{"VTRO_CLOUD_URL", "https://e"}});
  ASSERT_FALSE(notizen);
  EXPECT_TRUE(notizen.error().Text().starts_with("Konfigurationsdatei " + pfad + " nicht lesbar: "));
  EXPECT_EQ(Lies(pfad), vorher);
}

}  // namespace
