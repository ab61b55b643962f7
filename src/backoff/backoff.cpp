#include "backoff/backoff.h"

namespace vtro::backoff {

std::chrono::nanoseconds Decke(std::int64_t n) {
  if (n < 0) n = 0;
  std::chrono::nanoseconds decke = kObergrenze;
  // 2^n s stays below the limit only up to n = 8; the guard keeps the shift defined.
  if (n < 62) {
    const std::chrono::nanoseconds zweiHochN = std::chrono::seconds(std::int64_t{1} << std::min<std::int64_t>(n, 9));
    if (zweiHochN < decke) decke = zweiHochN;
  }
  return decke;
}

std::chrono::nanoseconds Dauer(std::int64_t n, Zufall& zufall) {
  const std::int64_t decke = Decke(n).count();
  std::uniform_int_distribution<std::int64_t> verteilung(0, decke - 1);
  return std::chrono::nanoseconds(verteilung(zufall));
}

}  // namespace vtro::backoff
