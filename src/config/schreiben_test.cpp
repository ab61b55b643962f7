#include <gtest/gtest.h>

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
