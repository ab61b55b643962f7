// Europe/Berlin and other zones on Linux: ICU with its own time-zone data, independent of the
// machine's zone files and its TZ setting.
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include "basis/text.h"
#include "timeutil/timeutil.h"

namespace vtro::timeutil {

struct Zone::Impl {
  std::unique_ptr<icu::BasicTimeZone> tz;
};

basis::Ergebnis<Zone> LadeZone(std::string_view id) {
  std::unique_ptr<icu::TimeZone> tz(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), id.size()))));
  if (!tz) return basis::Error("ICU liefert keine Zeitzone");
  // ICU hands out a copy of Etc/Unknown (offset 0) for ids it does not know, without an error.
  icu::UnicodeString gelesen;
  tz->getID(gelesen);
  std::string gelesenUtf8;
  gelesen.toUTF8String(gelesenUtf8);
  if (*tz == icu::TimeZone::getUnknown() || gelesenUtf8 == "Etc/Unknown")
    return basis::Error("die Zeitzonendaten kennen " + basis::Quote(id) + " nicht");
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
  if (basic == nullptr) return basis::Error("Zeitzone ohne Übergangsregeln");
  auto impl = std::make_shared<Zone::Impl>();
  tz.release();
  impl->tz.reset(basic);
  Zone z;
  z.name_ = std::string(id);
  z.impl_ = std::move(impl);
  return z;
}

int32_t Zone::OffsetBei(int64_t unixSekunden) const {
  UErrorCode st = U_ZERO_ERROR;
  int32_t roh = 0, sommer = 0;
  impl_->tz->getOffset(static_cast<double>(unixSekunden) * 1000.0, false, roh, sommer, st);
  if (U_FAILURE(st)) return impl_->tz->getRawOffset() / 1000;
  return (roh + sommer) / 1000;
}

int32_t Zone::OffsetFuerWanduhr(int64_t wanduhr) const {
  UErrorCode st = U_ZERO_ERROR;
  int32_t roh = 0, sommer = 0;
  impl_->tz->getOffsetFromLocal(static_cast<double>(wanduhr) * 1000.0, UCAL_TZ_LOCAL_FORMER,
                                UCAL_TZ_LOCAL_FORMER, roh, sommer, st);
  if (U_FAILURE(st)) return impl_->tz->getRawOffset() / 1000;
  return (roh + sommer) / 1000;
}

}  // namespace vtro::timeutil
