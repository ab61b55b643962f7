// Child processes on Windows: CreateProcessW with pipes (only those handles inherited), reader
// threads for both outputs, a wait with the time limit, TerminateProcess after it.
#include "plattform/prozess.h"

#include <windows.h>

#include <string>
#include <vector>

#include "plattform/windows/intern.h"

namespace vtro::plattform {

namespace {

// One argument by the rules the C runtime uses to split a command line: quoted when it is
// empty or holds a blank, tab or quote; backslashes before a quote doubled.
std::wstring argument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t schraeg = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++schraeg;
    }
    if (i == a.size()) {
      r.append(schraeg * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      r.append(schraeg * 2 + 1, L'\\');
    } else {
      r.append(schraeg, L'\\');
    }
    r.push_back(a[i]);
  }
  r.push_back(L'"');
  return r;
}

struct Leser {
  HANDLE rohr;
  std::size_t obergrenze;
  std::string text;
};

DWORD WINAPI lesen(LPVOID p) {
  auto* l = static_cast<Leser*>(p);
  char puffer[4096];
  DWORD n = 0;
  while (ReadFile(l->rohr, puffer, sizeof puffer, &n, nullptr) && n > 0) {
    const std::size_t platz = l->obergrenze > l->text.size() ? l->obergrenze - l->text.size() : 0;
    l->text.append(puffer, std::min<std::size_t>(platz, n));
  }
  return 0;
}

struct Griffe {
  std::vector<HANDLE> h;
  ~Griffe() {
    for (HANDLE x : h)
      if (x != nullptr && x != INVALID_HANDLE_VALUE) CloseHandle(x);
  }
};

}  // namespace

basis::Ergebnis<ProgrammLauf> ProgrammLaufen(const ProgrammAufruf& a) {
  std::wstring befehl = argument(windows::Breit(a.programm));
  for (const auto& s : a.args) befehl += L" " + argument(windows::Breit(s));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ausL = nullptr, ausS = nullptr, errL = nullptr, errS = nullptr;
  if (!CreatePipe(&ausL, &ausS, &sa, 0)) return windows::LetzterFehler();
  Griffe g;
  g.h = {ausL, ausS};
  if (!CreatePipe(&errL, &errS, &sa, 0)) return windows::LetzterFehler();
  g.h.push_back(errL);
  g.h.push_back(errS);
  SetHandleInformation(ausL, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errL, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return windows::LetzterFehler();
  g.h.push_back(nul);

  // Only these three handles reach the child.
  HANDLE erben[3] = {nul, ausS, errS};
  SIZE_T groesse = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &groesse);
  std::vector<char> liste(groesse);
  auto* attr = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(liste.data());
  if (!InitializeProcThreadAttributeList(attr, 1, 0, &groesse)) return windows::LetzterFehler();
  UpdateProcThreadAttribute(attr, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, erben, sizeof erben, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = ausS;
  si.StartupInfo.hStdError = errS;
  si.lpAttributeList = attr;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, befehl.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
  const DWORD fehler = GetLastError();
  DeleteProcThreadAttributeList(attr);
  if (!ok) return windows::Fehler(fehler);
  CloseHandle(pi.hThread);
  // Our copies of the child's ends go, so the readers see the end of the output.
  CloseHandle(ausS);
  CloseHandle(errS);
  CloseHandle(nul);
  g.h = {ausL, errL, pi.hProcess};

  Leser aus{ausL, a.obergrenze, {}}, err{errL, a.obergrenze, {}};
  HANDLE faeden[2] = {CreateThread(nullptr, 0, lesen, &aus, 0, nullptr),
                      CreateThread(nullptr, 0, lesen, &err, 0, nullptr)};

  ProgrammLauf lauf;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(a.zeitlimit.count())) == WAIT_TIMEOUT) {
    lauf.abgelaufen = true;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  lauf.status = static_cast<int>(code);
  // A grandchild that kept the pipes open must not hold us: the readers get a moment, then
  // their reads are cancelled.
  for (HANDLE f : faeden) {
    if (f == nullptr) continue;
    if (WaitForSingleObject(f, 2000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(f);
      WaitForSingleObject(f, INFINITE);
    }
    CloseHandle(f);
  }
  lauf.aus = std::move(aus.text);
  lauf.err = std::move(err.text);
  return lauf;
}

}  // namespace vtro::plattform
