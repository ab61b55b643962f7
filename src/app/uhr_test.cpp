#include "app/uhr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vtro::app {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point start() { return std::chrono::system_clock::time_point{} + 24h * 20000; }

// Runs `n` ticks of a 45 s grid; the work after tick i takes dauern[i] (simulated). Returns
// the seconds since the grid's start at which each tick was taken.
std::vector<std::int64_t> ticks(const std::vector<std::chrono::seconds>& dauern) {
  TestUhr uhr(start(), /*selbstVorruecken=*/true);
  const auto t0 = uhr.Monoton();
  Takt takt(uhr, 45s);
  std::vector<std::int64_t> zeiten;
  for (auto d : dauern) {
    EXPECT_TRUE(takt.Naechster(basis::Kontext::Hintergrund()));
    zeiten.push_back(std::chrono::duration_cast<std::chrono::seconds>(uhr.Monoton() - t0).count());
    uhr.Vorstellen(d);
  }
  return zeiten;
}

TEST(Takt, LangeArbeitBekommtGenauEinenNachholtakt) {
  // The work at the 45 s tick takes 100 s: the tick of 90 s is taken at once when it ends
  // (145 s), the tick of 135 s is dropped, and the grid goes on at 180 s.
  EXPECT_EQ(ticks({100s, 0s, 0s, 0s}), (std::vector<std::int64_t>{45, 145, 180, 225}));
  // Work of exactly one interval meets its next tick just when it ends.
  EXPECT_EQ(ticks({45s, 1s, 0s}), (std::vector<std::int64_t>{45, 90, 135}));
  // Very long work: still one catch-up tick, then the grid.
  EXPECT_EQ(ticks({1000s, 10s, 0s}), (std::vector<std::int64_t>{45, 1045, 1080}));
  // Work shorter than the interval keeps the grid exactly.
  EXPECT_EQ(ticks({44s, 44s, 44s}), (std::vector<std::int64_t>{45, 90, 135}));
}

TEST(Takt, AbbruchBeendetDasWarten) {
  TestUhr uhr(start());
  Takt takt(uhr, 45s);
  auto [ktx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  basis::Status ergebnis;
  std::thread t([&] { ergebnis = takt.Naechster(ktx); });
  ASSERT_TRUE(uhr.WarteAufSchlaefer(1));
  uhr.Vorstellen(44s);  // not yet due
  abbrechen();
  t.join();
  ASSERT_FALSE(ergebnis);
  EXPECT_TRUE(ergebnis.error().Ist(basis::ErrAbgebrochen));
}

TEST(TestUhr, VorstellenWecktNurFaelligeSchlaefer) {
  TestUhr uhr(start());
  const auto t0 = uhr.Monoton();
  bool wach = false;
  std::thread t([&] {
    EXPECT_TRUE(uhr.WarteBis(basis::Kontext::Hintergrund(), t0 + 10s));
    wach = true;
  });
  ASSERT_TRUE(uhr.WarteAufSchlaefer(1));
  uhr.Vorstellen(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(uhr.WarteAufSchlaefer(1, 0ms));
  uhr.Vorstellen(1s);
  t.join();
  EXPECT_TRUE(wach);
  EXPECT_EQ(uhr.Jetzt(), start() + 10s);
}

}  // namespace
}  // namespace vtro::app
