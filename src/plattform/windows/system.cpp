// Windows realisation of the platform interface: environment, known folders, console, the
// single-instance mutex and the stop requests of the console.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <thread>

#include "plattform/plattform.h"
#include "plattform/windows/intern.h"

namespace vtro::plattform {
namespace {

using windows::Breit;
using windows::Schmal;

// The process's parent, by the system's process list.
std::wstring elternName() {
  const DWORD ich = GetCurrentProcessId();
  HANDLE liste = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (liste == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD eltern = 0;
  for (BOOL ok = Process32FirstW(liste, &e); ok; ok = Process32NextW(liste, &e))
    if (e.th32ProcessID == ich) eltern = e.th32ParentProcessID;
  std::wstring name;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(liste, &e); ok && eltern != 0; ok = Process32NextW(liste, &e))
    if (e.th32ProcessID == eltern) name = e.szExeFile;
  CloseHandle(liste);
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name;
}

// A standard handle that leads nowhere: none was handed over (a windowed program started
// without redirection) or it is not usable.
bool fuehrtNirgendwohin(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  SetLastError(NO_ERROR);
  return GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

// Opens the console device `geraet` as the standard handle `welcher` and the C runtime's file
// descriptor `fd`, when that handle leads nowhere. Standard input is opened for reading and
// writing (the console mode of hidden input needs both), else for reading alone.
void aufKonsole(DWORD welcher, int fd, const wchar_t* geraet) {
  if (!fuehrtNirgendwohin(GetStdHandle(welcher))) return;
  const DWORD teilen = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = CreateFileW(geraet, GENERIC_READ | GENERIC_WRITE, teilen, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && fd == 0)
    h = CreateFileW(geraet, GENERIC_READ, teilen, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const int neu = _open_osfhandle(reinterpret_cast<intptr_t>(h), fd == 0 ? _O_RDONLY : _O_WRONLY);
  if (neu < 0) {
    CloseHandle(h);
    return;
  }
  // The descriptor of the C runtime's stream becomes a copy; the system's standard handle is
  // that copy's handle, so both stay valid when the temporary descriptor is closed.
  if (_dup2(neu, fd) == 0) SetStdHandle(welcher, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  _close(neu);
  std::clearerr(fd == 0 ? stdin : fd == 1 ? stdout : stderr);
}

// Stop requests of the console arrive on a thread the system creates for the handler. The
// handler only sets an event; the hook's own thread makes the call.
std::mutex hakenMu;
HANDLE hakenEreignis = nullptr;
HANDLE hakenFertig = nullptr;

BOOL WINAPI konsolenHandler(DWORD art) {
  switch (art) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (hakenEreignis != nullptr) SetEvent(hakenEreignis);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the work a few seconds to close down.
      if (hakenEreignis != nullptr) {
        SetEvent(hakenEreignis);
        if (hakenFertig != nullptr) WaitForSingleObject(hakenFertig, 4500);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

class Windows final : public Plattform {
 public:
  std::string Umgebung(std::string_view name) const override {
    const std::wstring n = Breit(name);
    const DWORD laenge = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (laenge == 0) return "";
    std::wstring w(laenge, L'\0');
    const DWORD geschrieben = GetEnvironmentVariableW(n.c_str(), w.data(), laenge);
    w.resize(geschrieben);
    return Schmal(w);
  }

  std::string ProgramData() const override {
    PWSTR pfad = nullptr;
    std::string ergebnis;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &pfad) == S_OK) ergebnis = Schmal(pfad);
    if (pfad != nullptr) CoTaskMemFree(pfad);
    return ergebnis;
  }

  std::string Schreibtisch() const override {
    PWSTR pfad = nullptr;
    std::string ergebnis;
    if (SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &pfad) == S_OK) ergebnis = Schmal(pfad);
    if (pfad != nullptr) CoTaskMemFree(pfad);
    return ergebnis;
  }

  // The service control manager (services.exe) starts the processes of services.
  basis::Ergebnis<bool> AlsDienstGestartet() const override { return elternName() == L"services.exe"; }

  // The program is windowed (it opens no console of its own): a command started from a console
  // prints there and reads its answers there.
  std::function<void()> KonsoleAnhaengen() override {
    // ERROR_ACCESS_DENIED: the process has a console already (started with one of its own).
    const bool angehaengt = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (!angehaengt && GetLastError() != ERROR_ACCESS_DENIED) return [] {};
    aufKonsole(STD_INPUT_HANDLE, 0, L"CONIN$");
    aufKonsole(STD_OUTPUT_HANDLE, 1, L"CONOUT$");
    aufKonsole(STD_ERROR_HANDLE, 2, L"CONOUT$");
    // The texts are UTF-8; the console shows them and reads the answers as such.
    const UINT aus = GetConsoleOutputCP();
    const UINT ein = GetConsoleCP();
    const bool ausGewechselt = aus != 0 && aus != CP_UTF8 && SetConsoleOutputCP(CP_UTF8);
    const bool einGewechselt = ein != 0 && ein != CP_UTF8 && SetConsoleCP(CP_UTF8);
    return [angehaengt, aus, ein, ausGewechselt, einGewechselt] {
      std::fflush(stdout);
      std::fflush(stderr);
      if (ausGewechselt) SetConsoleOutputCP(aus);
      if (einGewechselt) SetConsoleCP(ein);
      if (angehaengt) FreeConsole();
    };
  }

  bool OhneKonsole() const override {
    return GetConsoleWindow() == nullptr && fuehrtNirgendwohin(GetStdHandle(STD_INPUT_HANDLE)) &&
           fuehrtNirgendwohin(GetStdHandle(STD_OUTPUT_HANDLE));
  }

  void Hinweisfenster(std::string_view titel, std::string_view text) override {
    MessageBoxW(nullptr, Breit(text).c_str(), Breit(titel).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }

  Einmaligkeit EinmaligSichern(std::string_view name) override {
    HANDLE m = CreateMutexW(nullptr, FALSE, Breit(name).c_str());
    const DWORD fehler = GetLastError();
    if (m == nullptr) {
      if (fehler == ERROR_ACCESS_DENIED) return {Einmalig::Verweigert, [] {}};
      return {Einmalig::Unmoeglich, [] {}};
    }
    if (fehler == ERROR_ALREADY_EXISTS) {
      CloseHandle(m);
      return {Einmalig::Besetzt, [] {}};
    }
    return {Einmalig::Erhalten, [m] { CloseHandle(m); }};
  }

  std::function<void()> StopSignaleHaken(std::function<void()> beiSignal) override {
    std::lock_guard lock(hakenMu);
    hakenEreignis = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hakenFertig = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ende = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(konsolenHandler, TRUE);
    auto faden = std::make_shared<std::thread>([ereignis = hakenEreignis, ende, beiSignal = std::move(beiSignal)] {
      HANDLE warte[2] = {ende, ereignis};
      while (WaitForMultipleObjects(2, warte, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) beiSignal();
    });
    return [faden, ende] {
      std::lock_guard zurueck(hakenMu);
      SetConsoleCtrlHandler(konsolenHandler, FALSE);
      SetEvent(ende);
      if (faden->joinable()) faden->join();
      if (hakenFertig != nullptr) SetEvent(hakenFertig);
      CloseHandle(ende);
      CloseHandle(hakenEreignis);
      hakenEreignis = nullptr;
      // hakenFertig stays: a close handler may still be waiting on it.
    };
  }
};

}  // namespace

Plattform& System() {
  static Windows p;
  return p;
}

}  // namespace vtro::plattform
