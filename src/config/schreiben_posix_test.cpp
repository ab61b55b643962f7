// Writing the configuration file: the Linux side (ACLs, system error texts, links).
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/schreiben.h"
#include "config/schreiben_testhilfe.h"
#include "dateirechte/dateirechte.h"

using namespace vtro;
using config::Ergaenzen;
using config::Schreiben;
using config::Werte;
using config::testhilfe::KonfigSchreiben;
using config::testhilfe::Kopf;
using config::testhilfe::Lies;
namespace fs = std::filesystem;

namespace {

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


TEST_F(KonfigSchreiben, FehlerLassenKeineTemporaereDateiZurueck) {
  // The target is a folder: the rename fails, the temporary file is removed.
  fs::create_directories(pfad);
  auto s = Schreiben(pfad, {{"VTRO_DB_DSN", "x"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Umbenennen nach " + pfad + " fehlgeschlagen: ist ein Ordner, keine Datei");
  NurDa({"connector.conf"});

  // The folder cannot be created.
  std::ofstream(dir + "/datei") << "x";
  s = Schreiben(dir + "/datei/connector.conf", {{"VTRO_DB_DSN", "x"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Verzeichnis der Konfigurationsdatei: Verzeichnis " + dir + "/datei nicht anlegbar: ein Teil des Pfades ist kein Ordner");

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


}  // namespace
