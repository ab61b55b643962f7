#include "fenster/arbeiter.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtro::fenster {
namespace {

using namespace std::chrono_literals;

QApplication& App() {
  static int argc = 1;
  static char name[] = "fenster_arbeiter_test";
  static char* argv[] = {name, nullptr};
  // Tests run without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

class ArbeiterTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
};

TEST_F(ArbeiterTest, ErgebnisKommtAufDemFensterfadenUndDerArbeiterIstDannFrei) {
  QObject empfaenger;
  Arbeiter a(&empfaenger, nullptr);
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
  EXPECT_TRUE(a.Laeuft());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Laeuft(); }, 5000));
  EXPECT_EQ(erhalten, std::vector<int>{7});
  EXPECT_NE(arbeitsfaden, std::this_thread::get_id());
  EXPECT_EQ(lieferfaden, std::this_thread::get_id());
  // Free again: the next action runs.
  ASSERT_TRUE(a.Starten<int>([](const basis::Kontext&) { return 9; }, [&](int r) { erhalten.push_back(r); }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Laeuft(); }, 5000));
  EXPECT_EQ(erhalten, (std::vector<int>{7, 9}));
}

TEST_F(ArbeiterTest, AbgebrochenesErgebnisWirdVerworfenUndNachEndeLaeuft) {
  QObject empfaenger;
  Arbeiter a(&empfaenger, nullptr);
  bool geliefert = false, ende = false;
  std::atomic<bool> sahAbbruch{false};
  ASSERT_TRUE(a.Starten<int>(
      [&](const basis::Kontext& ktx) {
        (void)ktx.Warte(10s);
        sahAbbruch = ktx.Beendet();
        return 1;
      },
      [&](int) { geliefert = true; }));
  a.NachEnde([&] { ende = true; });
  a.Abbrechen();
  // Still busy until the thread has ended: no new action may overlap the cancelled one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ende; }, 5000));
  EXPECT_TRUE(sahAbbruch);
  EXPECT_FALSE(geliefert);
  EXPECT_FALSE(a.Laeuft());
}

TEST_F(ArbeiterTest, FristBeendetDenKontext) {
  QObject empfaenger;
  Arbeiter a(&empfaenger, nullptr);
  std::optional<bool> frist;
  ASSERT_TRUE(a.Starten<bool>(
      [](const basis::Kontext& ktx) {
        (void)ktx.Warte(10s);
        return ktx.Ursache().has_value() && ktx.Ursache()->Ist(basis::ErrFristAbgelaufen);
      },
      [&](bool r) { frist = r; }, 100ms));
  ASSERT_TRUE(QTest::qWaitFor([&] { return frist.has_value(); }, 5000));
  EXPECT_TRUE(*frist);
}

TEST_F(ArbeiterTest, AusnahmeDerArbeitErreichtDiePanik) {
  QObject empfaenger;
  std::string panik;
  Arbeiter a(&empfaenger, [&](const std::string& t) { panik = t; });
  ASSERT_TRUE(a.Starten<int>([](const basis::Kontext&) -> int { throw std::runtime_error("kaputt"); },
                             [](int) { FAIL() << "kein Ergebnis erwartet"; }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Laeuft(); }, 5000));
  EXPECT_EQ(panik, "kaputt");
}

TEST_F(ArbeiterTest, ZerstoerenWartetAufDieLaufendeArbeit) {
  std::atomic<bool> fertig{false};
  {
    QObject empfaenger;
    Arbeiter a(&empfaenger, nullptr);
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
}  // namespace vtro::fenster
