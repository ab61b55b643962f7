// Windows realisation of the platform interface: environment, known folders, console, the
// single-instance mutex and the stop requests of the console.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <atomic>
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

  std::function<void()> KonsoleAnhaengen() override {
    const bool angehaengt = GetConsoleWindow() == nullptr && AttachConsole(ATTACH_PARENT_PROCESS);
    const UINT aus = GetConsoleOutputCP();
    const UINT ein = GetConsoleCP();
    // The texts are UTF-8; the console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    return [angehaengt, aus, ein] {
      if (aus != 0) SetConsoleOutputCP(aus);
      if (ein != 0) SetConsoleCP(ein);
      if (angehaengt) FreeConsole();
    };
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
