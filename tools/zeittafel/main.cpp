// Prints Europe/Berlin conversions for a fixed table of instants and wall-clock readings from
// 2000 to 2037, dense around every change of daylight-saving time. The Linux build (ICU) and
// the Windows build (the system's time-zone API) must print the same bytes; scripts/test-windows
// compares them.
//
//   vtro-zeittafel        one line per probe: "i <unix> <offset> <wall-clock ISO>" for an
//                         instant, "w <wall-clock ISO> <offset> <unix>" for a reading
#include <chrono>
#include <cstdio>
#include <vector>

#include "timeutil/timeutil.h"

namespace {

using namespace std::chrono;

// Last Sunday of the month at 01:00 UTC: the moment of every change in the EU since 1996.
int64_t wechsel(int jahr, unsigned monat) {
  const sys_days tag{year(jahr) / month(monat) / Sunday[last]};
  return tag.time_since_epoch().count() * int64_t{86400} + 3600;
}

}  // namespace

int main() {
  auto zone = vtro::timeutil::Zeitzone();
  if (!zone) {
    std::fprintf(stderr, "Fehler: %s\n", zone.error().Text().c_str());
    return 1;
  }
  std::vector<int64_t> instanten;
  std::vector<int64_t> wanduhren;
  const int64_t abstaende[] = {-86400, -3601, -3600, -1, 0, 1, 1799, 3599, 3600, 86400};
  for (int jahr = 2000; jahr <= 2037; ++jahr) {
    const int64_t neujahr = sys_days(year(jahr) / January / 1).time_since_epoch().count() * int64_t{86400};
    const int64_t sommer = sys_days(year(jahr) / July / 15).time_since_epoch().count() * int64_t{86400} + 43200;
    instanten.push_back(neujahr);
    instanten.push_back(neujahr - 1);
    instanten.push_back(sommer);
    for (unsigned monat : {3u, 10u}) {
      const int64_t w = wechsel(jahr, monat);
      for (int64_t d : abstaende) instanten.push_back(w + d);
      // The same moments as the clock in Berlin reads them, standard time (+1 h), and the hour
      // that is skipped (March) or shown twice (October).
      const int64_t wand = w + 3600;
      for (int64_t d : {-1, 0, 1, 1800, 3599, 3600, 3601, 7200}) wanduhren.push_back(wand + d);
    }
  }
  for (int64_t t : instanten) {
    const int32_t off = zone->OffsetBei(t);
    std::printf("i %lld %d %s\n", static_cast<long long>(t), off, vtro::timeutil::ISO(t + off).c_str());
  }
  for (int64_t w : wanduhren) {
    const auto p = vtro::timeutil::WanduhrNachZeitpunkt(w, *zone);
    std::printf("w %s %d %lld\n", vtro::timeutil::ISO(w).c_str(), p.offset, static_cast<long long>(p.sekunden));
  }
  return 0;
}
