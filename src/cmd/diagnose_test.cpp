// The network check of the maintenance commands: the trust anchor of the service.
#include "cmd/netzpruefung.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "deployment/betreiber.h"
#include "einrichtung/testordner.h"

namespace vtro::cmd {
namespace {

class Protokollende : public ::testing::Test {
 protected:
  // Removed with everything in it when the test ends, also after a failure.
  einrichtung::test::PrivaterOrdner privat{"vtro-diagnose-"};
  std::string ordner = privat.Pfad();
};

// The trust anchor the service would use: a CA file that cannot serve fails with the service's
// own words; a usable one (or none, the embedded CA) leads to the check itself.
TEST_F(Protokollende, NetzpruefungNimmtDieCaDateiDesDienstes) {
  const std::string ca = ordner + "/ca.crt";
  const auto fehlt = NetzPruefenWieDienst("https://127.0.0.1:8443", ordner + "/fehlt.crt");
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().Text().rfind("CA-Datei nicht lesbar: " + ordner + "/fehlt.crt: ", 0), 0u)
      << fehlt.error().Text();
  for (const std::string& inhalt : {std::string("kein PEM"),
                                   std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    std::ofstream(ca, std::ios::binary) << inhalt;
    const auto leer = NetzPruefenWieDienst("https://127.0.0.1:8443", ca);
    ASSERT_FALSE(leer);
    EXPECT_EQ(leer.error().Text(), "CA-Kette (" + ca + ") enthält kein verwertbares Zertifikat");
  }
  std::ofstream(ca, std::ios::binary) << "Kommentar vorweg\n" << deployment::BetreiberCA();
  for (const std::string& caDatei : {ca, std::string()}) {
    const auto e = NetzPruefenWieDienst("https://127.0.0.1:443", caDatei);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_TRUE(e->FalscherPort);
    EXPECT_FALSE(e->Erreichbar);
  }
}

}  // namespace
}  // namespace vtro::cmd
