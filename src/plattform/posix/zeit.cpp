// The machine's local time on Linux: localtime_r with the zone's offset (TZ, /etc/localtime).
#include "plattform/zeit.h"

#include <ctime>

namespace vtro::plattform {

Ortszeit LokaleZeit(std::int64_t s) {
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}

}  // namespace vtro::plattform
