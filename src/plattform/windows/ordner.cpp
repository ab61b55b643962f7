#include "plattform/ordner.h"

#include <windows.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "basis/text.h"
#include "plattform/datei.h"
#include "plattform/windows/intern.h"

namespace vtro::plattform {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using windows::Breit;
using windows::Schmal;

namespace {

bool fehlt(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error nichtLoeschbar(const std::string& pfad, DWORD code) {
  Error ursache = windows::Fehler(code);
  return Error::Kette(fmt::format("„{}“ lässt sich nicht löschen: {}", pfad, ursache.Text()), ursache);
}

void merken(std::optional<Error>& erster, Error e) {
  if (!erster) erster = std::move(e);
}

// Removes one entry: a reparse point (link, junction) itself, never what it points to; a plain
// folder after emptying it.
void eintragLoeschen(const std::string& pfad, DWORD attribute, std::optional<Error>& erster);

void leeren(const std::string& ordner, std::string_view zuletzt, std::optional<Error>& erster) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(Breit(ordner + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (!fehlt(code)) merken(erster, Error::Kette(fmt::format("„{}“ lässt sich nicht lesen", ordner), windows::Fehler(code)));
    return;
  }
  do {
    const std::string n = Schmal(fd.cFileName);
    if (n == "." || n == "..") continue;
    if (!zuletzt.empty() && basis::Klein(n) == basis::Klein(zuletzt)) continue;
    eintragLoeschen(ordner + "\\" + n, fd.dwFileAttributes, erster);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

void eintragLoeschen(const std::string& pfad, DWORD attribute, std::optional<Error>& erster) {
  const std::wstring w = Breit(pfad);
  const bool verweis = attribute & FILE_ATTRIBUTE_REPARSE_POINT;
  // A link's attributes are left alone: nothing here may act on what it points to.
  if (!verweis && (attribute & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(w.c_str(), attribute & ~FILE_ATTRIBUTE_READONLY);
  const bool ordner = attribute & FILE_ATTRIBUTE_DIRECTORY;
  if (ordner && !verweis) {
    std::optional<Error> drinnen;
    leeren(pfad, {}, drinnen);
    if (drinnen) {
      merken(erster, *drinnen);
      return;
    }
  }
  const BOOL ok = ordner ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (!ok && !fehlt(GetLastError())) merken(erster, nichtLoeschbar(pfad, GetLastError()));
}

}  // namespace

bool KeinGewoehnlicherOrdner(const std::string& pfad) {
  if (pfad.empty()) return false;
  const DWORD a = GetFileAttributesW(Breit(pfad).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  return !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool Vorhanden(const std::string& pfad) {
  if (GetFileAttributesW(Breit(pfad).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return !fehlt(GetLastError());
}

Ergebnis<std::string> ArbeitsOrdner() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return windows::LetzterFehler();
  std::wstring puffer(n, L'\0');
  const DWORD m = GetCurrentDirectoryW(n, puffer.data());
  if (m == 0 || m >= n) return windows::LetzterFehler();
  puffer.resize(m);
  return Schmal(puffer);
}

Status ArbeitsOrdnerWechseln(const std::string& pfad) {
  if (!SetCurrentDirectoryW(Breit(pfad).c_str())) return windows::LetzterFehler();
  return Ok();
}

Status OrdnerEntfernen(const std::string& ordner, std::string_view zuletzt) {
  const DWORD a = GetFileAttributesW(Breit(ordner).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (fehlt(code)) return Ok();
    return nichtLoeschbar(ordner, code);
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return Error(ErrKeinOrdner);
  std::optional<Error> erster;
  leeren(ordner, zuletzt, erster);
  if (erster) return *erster;
  leeren(ordner, {}, erster);
  if (erster) return *erster;
  if (!RemoveDirectoryW(Breit(ordner).c_str()) && !fehlt(GetLastError())) return nichtLoeschbar(ordner, GetLastError());
  return Ok();
}

}  // namespace vtro::plattform
