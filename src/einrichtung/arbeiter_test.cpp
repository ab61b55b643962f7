// The setup worker with the test's thread as the view's thread: hand-overs queue up and run
// when the test waits.
#include "einrichtung/arbeiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "einrichtung/testsicht.h"

namespace vtro::einrichtung {
namespace {

using namespace std::chrono_literals;

using test::Sichtfaden;

// The queue lives in the fixture, so it outlives the worker each test creates as a local; that
// worker's thread can still hand over its end while the destructor joins it.
class ArbeiterTest : public ::testing::Test {
 protected:
  Sichtfaden sicht_;
};

TEST_F(ArbeiterTest, ErgebnisKommtAufDemFensterfadenUndDerArbeiterIstDannFrei) {
  Arbeiter a(sicht_.Zustellen(), nullptr);
  std::thread::id arbeitsfaden, lieferfaden;
  std::vector<int> erhalten;
  ASSERT_TRUE(a.Starten<int>(
      [&](const basis::Kontext&) {
        arbeitsfaden = std::this_thread::get_id();
        std::this_thread::sleep_for(50ms);
        return 7;
      },
      [&](int r) {
        lieferfaden = std::this_thread::get_id();
        erhalten.push_back(r);
      }));
  // A second action while the first runs (a double click) is refused.
  EXPECT_FALSE(a.Starten<int>([](const basis::Kontext&) { return 8; }, [&](int r) { erhalten.push_back(r); }));
  // Certain even if the thread has already returned: the busy flag falls inside the hand-over, and
  // that runs only once the test waits below.
  EXPECT_TRUE(a.Laeuft());
  ASSERT_TRUE(sicht_.Warten([&] { return !a.Laeuft(); }));
  EXPECT_EQ(erhalten, std::vector<int>{7});
  EXPECT_NE(arbeitsfaden, std::this_thread::get_id());
  EXPECT_EQ(lieferfaden, std::this_thread::get_id());
  // Free again: the next action runs.
  ASSERT_TRUE(a.Starten<int>([](const basis::Kontext&) { return 9; }, [&](int r) { erhalten.push_back(r); }));
  ASSERT_TRUE(sicht_.Warten([&] { return !a.Laeuft(); }));
  EXPECT_EQ(erhalten, (std::vector<int>{7, 9}));
}

TEST_F(ArbeiterTest, AbgebrochenesErgebnisWirdVerworfenUndNachEndeLaeuft) {
  Arbeiter a(sicht_.Zustellen(), nullptr);
  bool geliefert = false, ende = false;
  std::atomic<bool> sahAbbruch{false};
  ASSERT_TRUE(a.Starten<int>(
      [&](const basis::Kontext& ktx) {
        (void)ktx.Warte(10s);
        sahAbbruch = ktx.Beendet();
        return 1;
      },
      [&](int) { geliefert = true; }));
  // Registered while the action counts as running, so it is queued. The hand-over runs it after
  // the point where a result would be delivered, so once `ende` is true, `geliefert` is final.
  a.NachEnde([&] { ende = true; });
  a.Abbrechen();
  // Still busy until the thread has ended: no new action may overlap the cancelled one.
  ASSERT_TRUE(sicht_.Warten([&] { return ende; }));
  EXPECT_TRUE(sahAbbruch);
  EXPECT_FALSE(geliefert);
  EXPECT_FALSE(a.Laeuft());
}

TEST_F(ArbeiterTest, FristBeendetDenKontext) {
  Arbeiter a(sicht_.Zustellen(), nullptr);
  std::optional<bool> frist;
  ASSERT_TRUE(a.Starten<bool>(
      [](const basis::Kontext& ktx) {
        (void)ktx.Warte(10s);
        // The cause tells the expired limit from a cancel; 100 ms against a wait of 10 s leaves
        // the limit as what ends it.
        return ktx.Ursache().has_value() && ktx.Ursache()->Ist(basis::ErrFristAbgelaufen);
      },
      [&](bool r) { frist = r; }, 100ms));
  // Waiting for the result itself shows that an expired limit, unlike Abbrechen(), does not drop
  // it.
  ASSERT_TRUE(sicht_.Warten([&] { return frist.has_value(); }));
  EXPECT_TRUE(*frist);
}

TEST_F(ArbeiterTest, AusnahmeDerArbeitErreichtDiePanik) {
  std::string panik;
  Arbeiter a(sicht_.Zustellen(), [&](const std::string& t) { panik = t; });
  ASSERT_TRUE(a.Starten<int>([](const basis::Kontext&) -> int { throw std::runtime_error("kaputt"); },
                             [](int) { FAIL() << "kein Ergebnis erwartet"; }));
  // The flag falls just before the panic handler is called, but both happen in one hand-over on
  // this thread, so the text is set when the wait returns.
  ASSERT_TRUE(sicht_.Warten([&] { return !a.Laeuft(); }));
  EXPECT_EQ(panik, "kaputt");
}

// The destructor cancels, which cuts the 10 s wait short, and then joins, so `fertig` must be set
// when the block ends. The result is not waited for; its hand-over shares ownership of the
// worker's state and does not need the worker object.
TEST_F(ArbeiterTest, ZerstoerenWartetAufDieLaufendeArbeit) {
  std::atomic<bool> fertig{false};
  {
      Arbeiter a(sicht_.Zustellen(), nullptr);
    ASSERT_TRUE(a.Starten<int>(
        [&](const basis::Kontext& ktx) {
          (void)ktx.Warte(10s);
          fertig = true;
          return 0;
        },
        [](int) {}));
  }
  EXPECT_TRUE(fertig);
}

}  // namespace
}  // namespace vtro::einrichtung
