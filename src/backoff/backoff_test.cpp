#include "backoff/backoff.h"

#include <gtest/gtest.h>

namespace vtro::backoff {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DeckeJeFehlerzahl) {
  const struct {
    std::int64_t n;
    std::chrono::nanoseconds decke;
  } faelle[] = {{-1, 1s}, {0, 1s}, {3, 8s}, {8, 256s}, {9, 300s}, {20, 300s}, {61, 300s}, {62, 300s}, {INT64_MAX, 300s}};
  for (const auto& f : faelle) EXPECT_EQ(Decke(f.n), f.decke) << "n=" << f.n;
}

// Full jitter: every draw lies in [0, ceiling), and the draws cover the range instead of
// clustering at one end.
TEST(Backoff, DauerGleichverteiltUnterDerDecke) {
  Zufall z(12345);
  for (std::int64_t n : {-1, 0, 3, 8, 9, 20}) {
    const auto decke = Decke(n);
    std::chrono::nanoseconds kleinste = decke, groesste{0};
    for (int i = 0; i < 20000; ++i) {
      const auto d = Dauer(n, z);
      ASSERT_GE(d.count(), 0);
      ASSERT_LT(d, decke) << "n=" << n;
      kleinste = std::min(kleinste, d);
      groesste = std::max(groesste, d);
    }
    EXPECT_LT(kleinste, decke / 100) << "n=" << n;
    EXPECT_GT(groesste, decke * 99 / 100) << "n=" << n;
  }
}

}  // namespace
}  // namespace vtro::backoff
