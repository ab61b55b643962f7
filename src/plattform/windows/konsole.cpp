#include "plattform/konsole.h"

#include <windows.h>

#include <optional>

#include "plattform/windows/intern.h"

namespace vtro::plattform {

namespace {

constexpr std::size_t kHoechstens = 64 * 1024;

// Console mode for the life of this object; the earlier mode comes back in every case.
class Modus {
 public:
  Modus(HANDLE h, DWORD alt, DWORD neu) : h_(h), alt_(alt) { aktiv_ = SetConsoleMode(h_, neu) != 0; }
  ~Modus() {
    if (aktiv_) SetConsoleMode(h_, alt_);
  }
  bool aktiv() const { return aktiv_; }
  Modus(const Modus&) = delete;
  Modus& operator=(const Modus&) = delete;

 private:
  HANDLE h_;
  DWORD alt_;
  bool aktiv_ = false;
};

basis::Ergebnis<std::string> ausKonsole(const basis::Kontext& ctx, HANDLE h, DWORD modus, bool verdeckt) {
  DWORD neu = modus | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (verdeckt) neu &= ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
  Modus m(h, modus, neu);
  if (verdeckt && !m.aktiv())
    return basis::Error::KetteMit(ErrEchoBleibt, std::string(ErrEchoBleibt.text), windows::LetzterFehler());
  std::wstring zeile;
  for (;;) {
    if (auto ursache = ctx.Ursache()) return *ursache;
    // The handle is signalled as soon as any input waits; the read then returns with the line.
    const DWORD w = WaitForSingleObject(h, 100);
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0) return windows::LetzterFehler();
    wchar_t puffer[512];
    DWORD n = 0;
    if (!ReadConsoleW(h, puffer, static_cast<DWORD>(std::size(puffer)), &n, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) continue;  // Ctrl+C: the hook cancels ctx
      return windows::LetzterFehler();
    }
    zeile.append(puffer, n);
    if (zeile.find(L'\n') != std::wstring::npos) break;
    if (zeile.size() >= kHoechstens) return basis::Error("Eingabezeile länger als 64 KiB");
  }
  if (verdeckt) {
    // The Enter was not echoed either.
    DWORD geschrieben = 0;
    HANDLE aus = GetStdHandle(STD_OUTPUT_HANDLE);
    if (aus != nullptr && aus != INVALID_HANDLE_VALUE) WriteConsoleW(aus, L"\r\n", 2, &geschrieben, nullptr);
  }
  zeile.resize(zeile.find(L'\n'));
  if (!zeile.empty() && zeile.back() == L'\r') zeile.pop_back();
  return windows::Schmal(zeile);
}

// A pipe or file: byte by byte, never past the line's end; a pipe is only read when a byte
// waits, so that a cancellation is seen promptly.
basis::Ergebnis<std::string> ausDatei(const basis::Kontext& ctx, HANDLE h, bool ganzeZeile) {
  const bool rohr = GetFileType(h) == FILE_TYPE_PIPE;
  std::string zeile;
  bool gelesen = false;
  for (;;) {
    if (auto ursache = ctx.Ursache()) return *ursache;
    if (rohr) {
      DWORD wartet = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &wartet, nullptr)) {
        if (GetLastError() != ERROR_BROKEN_PIPE) return windows::LetzterFehler();
        wartet = 1;  // the writer is gone: the read below reports the end
      }
      if (wartet == 0) {
        Sleep(50);
        continue;
      }
    }
    char c = 0;
    DWORD n = 0;
    if (!ReadFile(h, &c, 1, &n, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) return windows::LetzterFehler();
      n = 0;
    }
    if (n == 0) {
      if (!gelesen || ganzeZeile) return ErrEingabeZuEnde;
      break;
    }
    gelesen = true;
    if (c == '\n') break;
    if (zeile.size() >= kHoechstens) return basis::Error("Eingabezeile länger als 64 KiB");
    zeile.push_back(c);
  }
  if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
  return zeile;
}

}  // namespace

bool EingabeIstTerminal() {
  DWORD modus = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &modus) != 0;
}

basis::Ergebnis<std::string> ZeileLesen(const basis::Kontext& ctx, bool verdeckt, bool ganzeZeile) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return ErrEingabeZuEnde;
  DWORD modus = 0;
  if (GetConsoleMode(h, &modus)) return ausKonsole(ctx, h, modus, verdeckt);
  return ausDatei(ctx, h, ganzeZeile);
}

}  // namespace vtro::plattform
