// Time encodings shared by the whole connector.
//
// The customer database codes times as wall-clock seconds: whole seconds since
// 1970-01-01 00:00:00 of the naive local clock, counted as if both readings were UTC. They are
// not Unix time. Points in time carry the UTC offset they are read in (Zeitpunkt); calendar days
// are plain dates (Datum). The zone Europe/Berlin comes from ICU's own time-zone data, so results
// do not depend on the machine's zone files or its TZ setting.
//
// Thread safety: Zeitzone() may be called from any thread; the zone is loaded once per process.
// Zone is immutable and may be shared. All other functions are pure.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::timeutil {

inline constexpr std::string_view kBerlin = "Europe/Berlin";

// An instant (Unix seconds plus nanoseconds) together with the UTC offset it is read in.
// Comparison looks at the instant only.
struct Zeitpunkt {
  int64_t sekunden = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;     // 0 .. 999'999'999
  int32_t offset = 0;    // seconds east of UTC

  friend bool operator==(const Zeitpunkt& a, const Zeitpunkt& b) {
    return a.sekunden == b.sekunden && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Zeitpunkt& a, const Zeitpunkt& b) {
    if (auto c = a.sekunden <=> b.sekunden; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// A calendar day without zone.
using Datum = std::chrono::year_month_day;

// A naive reading of a clock: date and time of day, no zone.
struct Wanduhr {
  int64_t jahr = 1970;
  int monat = 1, tag = 1, stunde = 0, minute = 0, sekunde = 0;

  friend auto operator<=>(const Wanduhr&, const Wanduhr&) = default;
};

// A loaded time zone. Cheap to copy; immutable.
class Zone {
 public:
  const std::string& Name() const { return name_; }
  // UTC offset in seconds at the given instant.
  int32_t OffsetBei(int64_t unixSekunden) const;
  // UTC offset in seconds at which the zone's clock shows the given wall-clock reading. For a
  // reading the clock skips or shows twice, the offset in force before the change.
  int32_t OffsetFuerWanduhr(int64_t wanduhr) const;

  struct Impl;

 private:
  friend basis::Ergebnis<Zone> LadeZone(std::string_view id);
  std::string name_;
  std::shared_ptr<const Impl> impl_;
};

// Europe/Berlin, loaded on first use; every later call returns the same zone or the same error
// "Zeitzone Europe/Berlin nicht ladbar: <cause>".
basis::Ergebnis<Zone> Zeitzone();
// Loads any zone by its IANA id; an id that the zone data does not know is an error (it never
// silently becomes Etc/Unknown).
basis::Ergebnis<Zone> LadeZone(std::string_view id);

// The same instant, read in the given zone.
Zeitpunkt InZone(Zeitpunkt t, const Zone& z);
// The same instant with offset 0.
Zeitpunkt InUTC(Zeitpunkt t);
// The current time, read in the given zone.
Zeitpunkt Jetzt(const Zone& z);
// Conversions from and to the system clock (the result of AusSystemzeit carries the zone's offset).
Zeitpunkt AusSystemzeit(std::chrono::system_clock::time_point t, const Zone& z);
std::chrono::system_clock::time_point Systemzeit(const Zeitpunkt& t);

// Wall-clock seconds of the reading of t in its own offset; any fraction is cut off.
int64_t EncodeWanduhr(const Zeitpunkt& t);
// The naive reading `wanduhr` seconds after 1970-01-01 00:00:00.
Wanduhr DecodeWanduhr(int64_t wanduhr);
// Wall-clock seconds of the reading of `t` in zone `z`.
int64_t InstantNachWanduhr(const Zeitpunkt& t, const Zone& z);
// The instant at which zone `z` shows the reading `wanduhr`, carrying that zone's offset.
// Readings the clock skips or shows twice use the offset in force before the change.
Zeitpunkt WanduhrNachZeitpunkt(int64_t wanduhr, const Zone& z);
// Wall-clock text YYYY-MM-DDTHH:MM:SS.
std::string ISO(int64_t wanduhr);

// RFC 3339 with whole seconds (fraction cut off) and the offset of t ("Z" for offset 0).
std::string RFC3339(const Zeitpunkt& t);
// RFC 3339 with as many fractional digits as needed (up to nine, trailing zeros dropped, none
// when zero) and the offset of t ("Z" for offset 0).
std::string RFC3339Nano(const Zeitpunkt& t);
// RFC3339Nano of the same instant in UTC, ending in "Z".
std::string RFC3339NanoUTC(const Zeitpunkt& t);
// Reads RFC 3339 (date, letter T, time, optional fraction of up to nine digits, "Z" or ±hh:mm);
// the result keeps the text's offset. Error: "kein RFC-3339-Zeitpunkt %q: <cause>".
basis::Ergebnis<Zeitpunkt> ParseInstant(std::string_view text);

// Reads exactly YYYY-MM-DD naming a real calendar day. Error: "kein Datum YYYY-MM-DD %q: <cause>".
basis::Ergebnis<Datum> ParseStichtag(std::string_view text);
// Wall-clock seconds of 00:00:00 of the day after `tag` (an exclusive upper bound).
int64_t StichtagCutoff(const Datum& tag);

// Days (valid dates of the years 0 to 9999 are assumed where a Datum goes in).
std::string DatumText(const Datum& d);  // YYYY-MM-DD
std::string MonatText(const Datum& d);  // YYYY-MM
Datum PlusTage(const Datum& d, int64_t tage);
Datum LetzterTagDesMonats(const Datum& d);
// The day of t's reading in its own offset.
Datum TagVon(const Zeitpunkt& t);
// The day held as midnight UTC.
Zeitpunkt MitternachtUTC(const Datum& d);

// Days since 1970-01-01 of a date and back (proleptic Gregorian calendar, any int64 year).
int64_t TageSeitEpoche(int64_t jahr, int monat, int tag);
int TageImMonat(int64_t jahr, int monat);

}  // namespace vtro::timeutil
