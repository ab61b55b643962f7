// Text conversion and error mapping of the Windows realisation.
#include <cerrno>
#include <fmt/format.h>

#include "plattform/datei.h"
#include "plattform/windows/intern.h"

namespace vtro::plattform {
namespace windows {

// The first call only asks for the length, the second fills a string of that size. Since the byte
// count is passed, no terminator is counted: the two bytes of "ü" give n = 1. Empty input returns
// early because the API rejects a length of 0.
std::wstring Breit(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// The reverse of Breit, with the same two calls: "€", one UTF-16 unit, gives n = 3. For CP_UTF8
// the last two arguments must be null.
std::string Schmal(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Several Windows codes share one errno value. A code without a case, such as WSAENOTSOCK, becomes
// EIO.
int Errno(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EIO;
  }
}

basis::Error Fehler(DWORD code) {
  wchar_t* text = nullptr;
  // The call allocates the buffer and stores its address in text, hence the cast; LocalFree must
  // release it, after Schmal has copied the words. IGNORE_INSERTS leaves placeholders such as %1
  // alone, as no arguments are passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n > 0 && text != nullptr ? Schmal(std::wstring_view(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  // Reached when the system has no text for the code or trimming left nothing.
  if (s.empty()) s = fmt::format("Windows-Fehler {}", code);
  return basis::Error::Mit(Systemfehler{Errno(code)}, std::move(s));
}

// Must directly follow the failed call, since another API call in between can overwrite the
// thread's last error.
basis::Error LetzterFehler() { return Fehler(GetLastError()); }

}  // namespace windows

// An errno value on its own (from the C runtime): its text from the C runtime.
basis::Error SystemFehler(int nummer) {
  char puffer[256] = {};
  // A non-empty text from SystemfehlerText wins over the C runtime's.
  if (const std::string_view deutsch = SystemfehlerText(nummer); !deutsch.empty())
    return basis::Error::Mit(Systemfehler{nummer}, std::string(deutsch));
  strerror_s(puffer, sizeof puffer, nummer);
  return basis::Error::Mit(Systemfehler{nummer}, puffer);
}

}  // namespace vtro::plattform
