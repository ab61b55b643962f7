// For the Windows tests: whether they run under wine. Wine's ntdll exports wine_get_version; a
// Windows host's does not. Cases that need what wine only imitates run on a Windows host and are
// skipped under wine with their reason.
#pragma once

#include <windows.h>

namespace vtro::plattform::windows {

inline bool UnterWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vtro::plattform::windows
