// The machine's local time on Windows: the system's conversion with the zone set in Windows
// (the active zone); the offset is the difference of the two readings.
#include "plattform/zeit.h"

#include <windows.h>

namespace vtro::plattform {

namespace {

constexpr std::int64_t kFiletimeJe1970 = 116444736000000000LL;  // 100 ns steps from 1601 to 1970

std::int64_t sekundenVon(const SYSTEMTIME& st) {
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  const std::int64_t n = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (n - kFiletimeJe1970) / 10000000;
}

}  // namespace

Ortszeit LokaleZeit(std::int64_t s) {
  const std::int64_t n = s * 10000000 + kFiletimeJe1970;
  FILETIME ft{static_cast<DWORD>(n & 0xFFFFFFFF), static_cast<DWORD>(n >> 32)};
  SYSTEMTIME utc{}, lokal{};
  FileTimeToSystemTime(&ft, &utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &lokal)) lokal = utc;
  return {lokal.wYear, lokal.wMonth, lokal.wDay, lokal.wHour, lokal.wMinute, lokal.wSecond,
          static_cast<long>(sekundenVon(lokal) - s)};
}

}  // namespace vtro::plattform
