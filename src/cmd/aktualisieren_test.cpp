// The command's flags and the machine's world of the self-update (its steps and texts are
// tested in wartung/aktualisierung_test.cpp).
#include "cmd/aktualisieren.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "plattform/datei.h"
#include "plattform/plattform.h"

namespace vtro::cmd {
namespace {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

const char T = plattform::Trenner().front();

// An unknown argument ends the command before the world is asked anything.
TEST(Aktualisierung, UnbekannteAngabeAendertNichts) {
  int schritte = 0;
  Aktualisierungswelt w;
  w.programmVerzeichnis = "/nirgends";
  w.eigeneFassung = "1.2.0";
  w.eigenerPfad = [&]() -> Ergebnis<std::string> {
    ++schritte;
    return std::string("/neu/vtro-connector");
  };
  w.fassung = [&](const std::string&) -> Ergebnis<std::string> {
    ++schritte;
    return std::string("1.1.0");
  };
  w.ortPruefen = [&](const std::string&) -> Status {
    ++schritte;
    return Ok();
  };
  w.aufschieben = [&]() -> std::function<bool()> {
    ++schritte;
    return [] { return false; };
  };
  std::ostringstream aus, err;
  const Status s = Aktualisieren({"jetzt"}, aus, err, w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unerwartete Angabe \"jetzt\"");
  EXPECT_EQ(schritte, 0);
  EXPECT_EQ(aus.str(), "");
}

// The program's start proof waits a minute for the start line of the configured log (the
// end-to-end update tests use a test build with a wait of seconds), counted here on a clock
// that each pause advances.
TEST(SystemAktualisierungswelt, StartBeweisWartetEineMinute) {
  auto o = plattform::TempOrdnerAnlegen("vtro-akt-frist-");
  ASSERT_TRUE(o) << o.error().Text();
  const std::string log = *o + T + "dienst.log";
  std::ofstream(log) << "";
  plattform::FakePlattform p;
  p.umgebung["ProgramData"] = *o;
  p.umgebung["VTRO_LOG_DATEI"] = log;
  const auto beginn = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto jetzt = beginn;
  einrichtung::Warteuhr uhr;
  uhr.jetzt = [&] { return jetzt; };
  uhr.schlafen = [&](std::chrono::nanoseconds d) { jetzt += d; };
  const Aktualisierungswelt w = SystemAktualisierungswelt(p, uhr);
  const Status r = w.startBeweisen("9.9.9", std::chrono::system_clock::now());
  std::filesystem::remove_all(*o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("binnen 1m0s keine Startzeile in ")) << r.error().Text();
  EXPECT_GE(jetzt - beginn, std::chrono::seconds(60));
  EXPECT_LT(jetzt - beginn, std::chrono::seconds(61));
}

}  // namespace
}  // namespace vtro::cmd
