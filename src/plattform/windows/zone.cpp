// Europe/Berlin on Windows: the rules come from the system's time-zone API (the zone
// "W. Europe Standard Time", with its rules for each year). The conversion itself follows the
// same conventions as on Linux: a reading the clock skips or shows twice takes the offset in
// force before the change.
#include <windows.h>

#include <chrono>
#include <cstring>

#include "basis/text.h"
#include "timeutil/timeutil.h"

namespace vtro::timeutil {

namespace {

constexpr int64_t kTagSek = 86400;

// The Windows zones the connector can name, by their IANA id.
struct Zuordnung {
  std::string_view iana;
  const wchar_t* windows;
};
constexpr Zuordnung kZonen[] = {
    {"Europe/Berlin", L"W. Europe Standard Time"},
    {"UTC", L"UTC"},
    {"Etc/UTC", L"UTC"},
};

// The day of a rule "the n-th (5 = last) weekday w of month m" in year `jahr`, as days since 1970.
int64_t regelTag(int64_t jahr, const SYSTEMTIME& r) {
  using namespace std::chrono;
  const auto j = year(static_cast<int>(jahr));
  const auto m = month(r.wMonth);
  const weekday wt(r.wDayOfWeek);
  sys_days tag;
  if (r.wDay >= 5)
    tag = sys_days(j / m / wt[last]);
  else
    tag = sys_days(j / m / wt[r.wDay]);
  return tag.time_since_epoch().count();
}

// Wall-clock seconds of the rule's moment in `jahr` (as the clock shows it before the change).
int64_t regelWanduhr(int64_t jahr, const SYSTEMTIME& r) {
  return regelTag(jahr, r) * kTagSek + r.wHour * 3600 + r.wMinute * 60 + r.wSecond;
}

int64_t jahrVon(int64_t sekunden) {
  using namespace std::chrono;
  const sys_days tag{days(sekunden >= 0 ? sekunden / kTagSek : -((-sekunden + kTagSek - 1) / kTagSek))};
  return static_cast<int>(year_month_day(tag).year());
}

}  // namespace

struct Zone::Impl {
  DYNAMIC_TIME_ZONE_INFORMATION dtzi{};

  // The year's rules: standard and daylight offsets (seconds east of UTC) and, when the year
  // has daylight-saving time, the wall-clock readings at which it starts and ends.
  struct Jahr {
    int32_t normal = 0, sommer = 0;
    bool mitSommerzeit = false;
    int64_t beginnWand = 0;  // standard-time reading at which clocks go forward
    int64_t endeWand = 0;    // daylight-time reading at which clocks go back
  };
  Jahr regeln(int64_t jahr) const {
    TIME_ZONE_INFORMATION tzi{};
    Jahr j;
    const USHORT y = static_cast<USHORT>(jahr < 1601 ? 1601 : (jahr > 30827 ? 30827 : jahr));
    auto kopie = dtzi;
    if (!GetTimeZoneInformationForYear(y, &kopie, &tzi)) {
      j.normal = j.sommer = -static_cast<int32_t>(dtzi.Bias + dtzi.StandardBias) * 60;
      return j;
    }
    j.normal = -static_cast<int32_t>(tzi.Bias + tzi.StandardBias) * 60;
    j.sommer = -static_cast<int32_t>(tzi.Bias + tzi.DaylightBias) * 60;
    j.mitSommerzeit = tzi.StandardDate.wMonth != 0 && tzi.DaylightDate.wMonth != 0 && j.normal != j.sommer;
    if (j.mitSommerzeit) {
      j.beginnWand = regelWanduhr(jahr, tzi.DaylightDate);
      j.endeWand = regelWanduhr(jahr, tzi.StandardDate);
    }
    return j;
  }
};

basis::Ergebnis<Zone> LadeZone(std::string_view id) {
  const wchar_t* schluessel = nullptr;
  for (const auto& z : kZonen)
    if (z.iana == id) schluessel = z.windows;
  if (schluessel == nullptr) return basis::Error("die Zeitzonendaten kennen " + basis::Quote(id) + " nicht");
  auto impl = std::make_shared<Zone::Impl>();
  bool gefunden = false;
  for (DWORD i = 0;; ++i) {
    DYNAMIC_TIME_ZONE_INFORMATION d{};
    if (EnumDynamicTimeZoneInformation(i, &d) != ERROR_SUCCESS) break;
    if (std::wcscmp(d.TimeZoneKeyName, schluessel) == 0) {
      impl->dtzi = d;
      gefunden = true;
      break;
    }
  }
  if (!gefunden) return basis::Error("die Zeitzonendaten des Systems kennen " + basis::Quote(id) + " nicht");
  Zone z;
  z.name_ = std::string(id);
  z.impl_ = std::move(impl);
  return z;
}

int32_t Zone::OffsetBei(int64_t unixSekunden) const {
  // The year of the local reading decides which year's rules apply; around New Year the
  // standard offset holds on both sides in every zone the connector names.
  const auto j = impl_->regeln(jahrVon(unixSekunden + impl_->regeln(jahrVon(unixSekunden)).normal));
  if (!j.mitSommerzeit) return j.normal;
  const int64_t beginn = j.beginnWand - j.normal;  // instants in UTC
  const int64_t ende = j.endeWand - j.sommer;
  const bool sommer = beginn < ende ? (unixSekunden >= beginn && unixSekunden < ende)
                                    : !(unixSekunden >= ende && unixSekunden < beginn);
  return sommer ? j.sommer : j.normal;
}

int32_t Zone::OffsetFuerWanduhr(int64_t wanduhr) const {
  const auto j = impl_->regeln(jahrVon(wanduhr));
  if (!j.mitSommerzeit) return j.normal;
  const int64_t sprung = j.sommer - j.normal;  // how far the clock goes forward
  // Daylight time is shown from the first reading after the gap up to the reading at which
  // the clock goes back; readings in the gap and the doubled hour keep the offset before.
  const int64_t ab = j.beginnWand + sprung;
  const int64_t bis = j.endeWand;
  const bool sommer = ab < bis ? (wanduhr >= ab && wanduhr < bis) : !(wanduhr >= bis && wanduhr < ab);
  return sommer ? j.sommer : j.normal;
}

}  // namespace vtro::timeutil
