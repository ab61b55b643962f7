/*
 * Converts between instants, wall-clock seconds, calendar days and their texts using integer
 * arithmetic. An instant becomes a reading by adding its offset; floor division then splits the
 * reading into a day number and a second of the day, and the day number becomes a date. Parsing
 * runs the other way: the text is checked field by field, counted as if it were UTC, and the
 * offset is subtracted at the end. A zone contributes nothing but the offset, and the only shared
 * state is the zone result cached in Zeitzone.
 */
#include "timeutil/timeutil.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "basis/text.h"

namespace vtro::timeutil {

namespace {

constexpr int64_t kTag = 86400;

// A civil date with a year beyond the range of std::chrono::year (for absurd wall-clock values).
struct Tag {
  int64_t jahr;
  int monat, tag;
};

Tag tagAusTagen(int64_t tage);

// Rounds towards minus infinity where the / operator rounds towards zero: -1 / 86400 is 0, but the
// day before the epoch must be -1. The divisor must not be zero.
int64_t bodenDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Counterpart of bodenDiv: the result takes the sign of the divisor, so bodenMod(-1, 86400) is
// 86399, the last second of the previous day.
int64_t bodenMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// a + b, held at the int64 limits instead of overflowing.
int64_t plusGesaettigt(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

void jahrAnhaengen(std::string& out, int64_t jahr) {
  // The sign is written separately because the width of four would otherwise count it: -5 becomes
  // "-0005", not "-005".
  if (jahr < 0) {
    out += '-';
    // Two's complement safe: years that far out only arise from absurd wall-clock seconds.
    jahr = jahr == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -jahr;
  }
  fmt::format_to(std::back_inserter(out), "{:04d}", jahr);
}

// Expects 0 to 99; a larger value would produce a character that is not a digit.
void zweiStellen(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void offsetAnhaengen(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the divisions work on the magnitude: -19800 gives 5 and 30,
  // hence "-05:30".
  const int32_t a = offset < 0 ? -offset : offset;
  // RFC 3339 has no room for seconds in the offset; they are dropped, as the zone data of
  // Europe/Berlin never has any after 1893.
  zweiStellen(out, a / 3600);
  out += ':';
  zweiStellen(out, (a / 60) % 60);
}

void wanduhrAnhaengen(std::string& out, const Wanduhr& w) {
  jahrAnhaengen(out, w.jahr);
  out += '-';
  zweiStellen(out, w.monat);
  out += '-';
  zweiStellen(out, w.tag);
  out += 'T';
  zweiStellen(out, w.stunde);
  out += ':';
  zweiStellen(out, w.minute);
  out += ':';
  zweiStellen(out, w.sekunde);
}

// Reads exactly n decimal digits at s[pos].
bool ziffern(std::string_view s, std::size_t pos, std::size_t n, int64_t& wert) {
  // The length is checked before the loop, so a short text fails without a read past its end. On a
  // non-digit, wert holds a partial number that the caller must not use.
  if (pos + n > s.size()) return false;
  wert = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    wert = wert * 10 + (s[i] - '0');
  }
  return true;
}

// YYYY-MM-DD at the start of s; on failure the cause text.
bool liesDatum(std::string_view s, Tag& d, std::string& grund) {
  int64_t j, m, t;
  // The order of the tests matters: the length is known to be at least 10 before s[4] and s[7] are
  // read. Characters after the tenth are ignored here and are left to the callers.
  if (!ziffern(s, 0, 4, j) || s.size() < 10 || s[4] != '-' || !ziffern(s, 5, 2, m) || s[7] != '-' ||
      !ziffern(s, 8, 2, t)) {
    grund = "erwartet wird die Form JJJJ-MM-TT";
    return false;
  }
  // The month comes before the day because TageImMonat returns 0 for an invalid month, which would
  // report month 13 as a wrong day.
  if (m < 1 || m > 12) {
    grund = "Monat außerhalb des gültigen Bereichs";
    return false;
  }
  if (t < 1 || t > TageImMonat(j, static_cast<int>(m))) {
    grund = "Tag außerhalb des gültigen Bereichs";
    return false;
  }
  d = Tag{j, static_cast<int>(m), static_cast<int>(t)};
  return true;
}

Datum alsDatum(const Tag& t) {
  return Datum{std::chrono::year(static_cast<int>(t.jahr)), std::chrono::month(static_cast<unsigned>(t.monat)),
               std::chrono::day(static_cast<unsigned>(t.tag))};
}

int64_t tageVon(const Datum& d) { return std::chrono::sys_days(d).time_since_epoch().count(); }

}  // namespace

// ---- days ------------------------------------------------------------------------------

int64_t TageSeitEpoche(int64_t jahr, int monat, int tag) {
  // Counts years from 1 March, so that the leap day is the last day of its year and January and
  // February belong to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  const int64_t y = jahr - (monat <= 2 ? 1 : 0);
  // Floor division keeps yoe within 0 to 399 for negative years too.
  const int64_t era = bodenDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = monat > 2 ? monat - 3 : monat + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March = 0: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * mp + 2) / 5 + tag - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the length of 400 Gregorian years in days, and 719468 the distance from 0000-03-01
  // to 1970-01-01.
  return era * 146097 + doe - 719468;
}

namespace {
// Inverse of TageSeitEpoche, with the same March-based years and the same constants; a change to
// one must be matched in the other.
Tag tagAusTagen(int64_t tage) {
  const int64_t z = tage + 719468;
  const int64_t era = bodenDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe = 146096, this
  // is (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int tag = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 to 9 are March to December; 10 and 11 are January and February, which belong to the next
  // civil year, hence the + 1 below.
  const int monat = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Tag{yoe + era * 400 + (monat <= 2 ? 1 : 0), monat, tag};
}
}  // namespace

int TageImMonat(int64_t jahr, int monat) {
  static constexpr int kTage[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also keeps the table index below within bounds.
  if (monat < 1 || monat > 12) return 0;
  if (monat == 2) {
    const bool schalt = (jahr % 4 == 0 && jahr % 100 != 0) || jahr % 400 == 0;
    return schalt ? 29 : 28;
  }
  return kTage[monat - 1];
}

std::string DatumText(const Datum& d) {
  std::string s;
  jahrAnhaengen(s, static_cast<int>(d.year()));
  s += '-';
  zweiStellen(s, static_cast<int>(static_cast<unsigned>(d.month())));
  s += '-';
  zweiStellen(s, static_cast<int>(static_cast<unsigned>(d.day())));
  return s;
}

std::string MonatText(const Datum& d) {
  std::string s = DatumText(d);
  // Cuts off "-DD" from the end, which stays correct when the year takes more than four
  // characters.
  s.resize(s.size() - 3);
  return s;
}

Datum PlusTage(const Datum& d, int64_t tage) {
  // Goes through a day count, so month and year carry over by themselves: 2024-12-31 plus 60 days
  // is 2025-03-01.
  return Datum{std::chrono::sys_days(d) + std::chrono::days(tage)};
}

Datum LetzterTagDesMonats(const Datum& d) { return Datum{d.year() / d.month() / std::chrono::last}; }

Datum TagVon(const Zeitpunkt& t) {
  // The offset is applied before the division, so 23:30 at -01:00 stays on its own day although
  // UTC is already on the next one.
  return Datum{std::chrono::sys_days(std::chrono::days(bodenDiv(EncodeWanduhr(t), kTag)))};
}

Zeitpunkt MitternachtUTC(const Datum& d) { return Zeitpunkt{tageVon(d) * kTag, 0, 0}; }

// ---- zone ------------------------------------------------------------------------------

basis::Ergebnis<Zone> Zeitzone() {
  // A function-local static is initialised exactly once, also under concurrent first calls.
  static const basis::Ergebnis<Zone> geladen = []() -> basis::Ergebnis<Zone> {
    auto z = LadeZone(kBerlin);
    if (!z) return basis::Error::Kette("Zeitzone " + std::string(kBerlin) + " nicht ladbar: " + z.error().Text(), z.error());
    return z;
  }();
  return geladen;
}

// ---- instants and wall-clock seconds -----------------------------------------------------

Zeitpunkt InZone(Zeitpunkt t, const Zone& z) {
  t.offset = z.OffsetBei(t.sekunden);
  return t;
}

Zeitpunkt AusSystemzeit(std::chrono::system_clock::time_point t, const Zone& z) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps nanos non-negative before 1970: -1 ns becomes second -1 with 999999999
  // ns.
  Zeitpunkt p{bodenDiv(ns, 1'000'000'000), static_cast<int32_t>(bodenMod(ns, 1'000'000'000)), 0};
  return InZone(p, z);
}

std::chrono::system_clock::time_point Systemzeit(const Zeitpunkt& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.sekunden) + std::chrono::nanoseconds(t.nanos)));
}

Zeitpunkt InUTC(Zeitpunkt t) {
  t.offset = 0;
  return t;
}

Zeitpunkt Jetzt(const Zone& z) { return AusSystemzeit(std::chrono::system_clock::now(), z); }

// Because nanos always counts forward from sekunden, leaving it out rounds down, before 1970 as
// well. The sum stops at the int64 limits.
int64_t EncodeWanduhr(const Zeitpunkt& t) { return plusGesaettigt(t.sekunden, t.offset); }

Wanduhr DecodeWanduhr(int64_t wanduhr) {
  const int64_t tage = bodenDiv(wanduhr, kTag);
  const int64_t rest = bodenMod(wanduhr, kTag);
  const Tag d = tagAusTagen(tage);
  return Wanduhr{d.jahr, d.monat, d.tag, static_cast<int>(rest / 3600), static_cast<int>((rest / 60) % 60),
                 static_cast<int>(rest % 60)};
}

int64_t InstantNachWanduhr(const Zeitpunkt& t, const Zone& z) { return EncodeWanduhr(InZone(t, z)); }

Zeitpunkt WanduhrNachZeitpunkt(int64_t wanduhr, const Zone& z) {
  const int32_t off = z.OffsetFuerWanduhr(wanduhr);
  // The offset is widened before it is negated, and the result saturates for extreme readings.
  // Reading 0 at offset 3600 gives second -3600.
  return Zeitpunkt{plusGesaettigt(wanduhr, -static_cast<int64_t>(off)), 0, off};
}

std::string ISO(int64_t wanduhr) {
  std::string s;
  s.reserve(19);
  wanduhrAnhaengen(s, DecodeWanduhr(wanduhr));
  return s;
}

std::string RFC3339(const Zeitpunkt& t) {
  std::string s;
  s.reserve(25);
  wanduhrAnhaengen(s, DecodeWanduhr(EncodeWanduhr(t)));
  offsetAnhaengen(s, t.offset);
  return s;
}

std::string RFC3339Nano(const Zeitpunkt& t) {
  std::string s;
  s.reserve(35);
  wanduhrAnhaengen(s, DecodeWanduhr(EncodeWanduhr(t)));
  if (t.nanos != 0) {
    char buf[10];
    int32_t n = t.nanos;
    // Filled from the back so that leading zeros survive: 1 ns becomes "000000001". Trailing zeros
    // are then dropped, so 120000000 is written as ".12".
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && buf[len - 1] == '0') --len;
    s += '.';
    s.append(buf, static_cast<std::size_t>(len));
  }
  offsetAnhaengen(s, t.offset);
  return s;
}

std::string RFC3339NanoUTC(const Zeitpunkt& t) { return RFC3339Nano(InUTC(t)); }

basis::Ergebnis<Zeitpunkt> ParseInstant(std::string_view text) {
  // Puts the quoted input in front of the cause and passes the bare cause along as an error of its
  // own.
  auto fehler = [&](std::string grund) {
    return basis::Error::Kette("kein RFC-3339-Zeitpunkt " + basis::Quote(text) + ": " + grund,
                               basis::Error(grund));
  };
  Tag d;
  std::string grund;
  if (!liesDatum(text, d, grund)) return fehler(grund);
  int64_t h, mi, se;
  const std::string_view form = "erwartet wird die Form JJJJ-MM-TTTHH:MM:SS mit Zonenangabe (Z oder ±hh:mm)";
  // The shortest valid text has 20 characters, 19 for date and time plus "Z". Testing that first
  // makes the fixed positions below readable.
  if (text.size() < 20 || text[10] != 'T' || !ziffern(text, 11, 2, h) || text[13] != ':' ||
      !ziffern(text, 14, 2, mi) || text[16] != ':' || !ziffern(text, 17, 2, se))
    return fehler(std::string(form));
  if (h > 23) return fehler("Stunde außerhalb des gültigen Bereichs");
  if (mi > 59) return fehler("Minute außerhalb des gültigen Bereichs");
  if (se > 59) return fehler("Sekunde außerhalb des gültigen Bereichs");
  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Tested before the digit is added, so nanos stays below 10^9 and fits into 32 bits.
      if (n == 9) return fehler("mehr als neun Nachkommastellen der Sekunde");
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos, ++n;
    }
    if (n == 0) return fehler("Nachkommastellen der Sekunde fehlen");
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh, om;
    if (!ziffern(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ziffern(text, pos + 4, 2, om))
      return fehler(std::string(form));
    if (oh > 23 || om > 59) return fehler("Zonenversatz außerhalb des gültigen Bereichs");
    // "-05:30" becomes -(18000 + 1800) = -19800. "+00:00" and "-00:00" both give 0 and are
    // therefore written back as "Z".
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fehler(std::string(form));
  }
  if (pos != text.size()) return fehler("unerwartete Zeichen nach dem Zeitpunkt");
  // Counts the reading as if it were UTC; subtracting the offset gives the instant.
  // 1970-01-01T00:00:00+01:00 yields 0 - 3600 = -3600.
  const int64_t wand = TageSeitEpoche(d.jahr, d.monat, d.tag) * kTag + h * 3600 + mi * 60 + se;
  return Zeitpunkt{wand - offset, nanos, offset};
}

basis::Ergebnis<Datum> ParseStichtag(std::string_view text) {
  Tag d;
  std::string grund;
  // liesDatum accepts trailing characters, so the exact length is enforced here.
  if (text.size() != 10) grund = "erwartet wird die Form JJJJ-MM-TT";
  if (!grund.empty() || !liesDatum(text, d, grund))
    return basis::Error::Kette("kein Datum YYYY-MM-DD " + basis::Quote(text) + ": " + grund, basis::Error(grund));
  return alsDatum(d);
}

// Adding one to the day count needs no special case at the end of a month or year. Readings of the
// day itself are strictly less than the result.
int64_t StichtagCutoff(const Datum& tag) { return (tageVon(tag) + 1) * kTag; }

}  // namespace vtro::timeutil
