// The machine's own clock reading (its local time zone), for log lines and rotation by day.
#pragma once

#include <cstdint>

namespace vtro::plattform {

struct Ortszeit {
  int jahr = 1970, monat = 1, tag = 1, stunde = 0, minute = 0, sekunde = 0;
  long versatz = 0;  // seconds east of UTC at that moment
};

// The local reading of Unix second `s` in the machine's time zone.
Ortszeit LokaleZeit(std::int64_t s);

}  // namespace vtro::plattform
