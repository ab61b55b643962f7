// Pieces shared by the Windows realisation of the platform layer.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::plattform::windows {

// UTF-8 ⇄ UTF-16 for the wide-character API; invalid sequences become U+FFFD.
std::wstring Breit(std::string_view utf8);
std::string Schmal(std::wstring_view utf16);

// The <cerrno> number that stands for a Windows error code in Systemfehler.
int Errno(DWORD code);
// A Systemfehler for the Windows error code, its text the system's message (in UTF-8).
basis::Error Fehler(DWORD code);
// The same for GetLastError().
basis::Error LetzterFehler();

// Starts Winsock once for the process (it stays up); false when it cannot be started.
bool WinsockBereit();

}  // namespace vtro::plattform::windows
