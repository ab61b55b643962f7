// Fixture of the configuration-writing tests: a private folder with the connector's folder
// inside, the fixed file head and a check that nothing but the expected entries is left.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config/schreiben.h"
#include "plattform/datei.h"
#include "plattform/woerter.h"
#include "testhilfe/dateien.h"

namespace vtro::config::testhilfe {

inline const std::string Kopf =
    "# vtro-connector — Konfiguration\n"
    "# Von `vtro-connector einrichten` geschrieben.\n"
    "# Gesetzte Umgebungsvariablen haben Vorrang vor dieser Datei.\n"
    "# Diese Datei enthaelt das Datenbank-Kennwort — sie gehoert\n"
    "# niemandem ausser " +
    std::string(plattform::Woerter().RegelDativ) + ".\n\n";

using ::vtro::testhilfe::Lies;

class KonfigSchreiben : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-conf-");
    ASSERT_TRUE(o) << o.error().Text();
    dir = *o;
    ordner = dir + "/VtroConnector";
    pfad = ordner + "/connector.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Nothing but the expected entries may be left in the folder (no temporary file).
  void NurDa(std::initializer_list<std::string> namen) {
    std::set<std::string> ist, soll(namen);
    if (std::filesystem::exists(ordner))
      for (const auto& e : std::filesystem::directory_iterator(ordner)) ist.insert(e.path().filename().string());
    EXPECT_EQ(ist, soll);
  }
  std::string dir, ordner, pfad;
};

}  // namespace vtro::config::testhilfe
