// The worker's hand-over to the window: results arrive on the window's thread, in the order
// the actions ended, and none for a window that is gone.
#include "fenster/arbeiter.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vtro::fenster {
namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "fenster_arbeiter_test";
  static char* argv[] = {name, nullptr};
  // Tests run without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(FensterArbeiter, ErgebnisseKommenAufDemFensterfadenInIhrerReihenfolge) {
  App();
  QObject fenster;
  Arbeiter a(AufFenster(&fenster), nullptr);
  std::vector<int> erhalten;
  std::vector<std::thread::id> faeden;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(a.Starten<int>([i](const basis::Kontext&) { return i; },
                               [&](int r) {
                                 erhalten.push_back(r);
                                 faeden.push_back(std::this_thread::get_id());
                               }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Laeuft(); }, 5000));
  }
  EXPECT_EQ(erhalten, (std::vector<int>{1, 2, 3}));
  for (const auto& f : faeden) EXPECT_EQ(f, std::this_thread::get_id());
}

TEST(FensterArbeiter, OhneFensterKommtNichtsAn) {
  App();
  auto fenster = std::make_unique<QObject>();
  bool geliefert = false;
  Arbeiter a(AufFenster(fenster.get()), nullptr);
  ASSERT_TRUE(a.Starten<int>([](const basis::Kontext&) { return 1; }, [&](int) { geliefert = true; }));
  a.Warten();  // the action has ended; its result is queued to the window
  fenster.reset();
  QTest::qWait(100);
  EXPECT_FALSE(geliefert);
}

}  // namespace
}  // namespace vtro::fenster
