// The service control manager: running as a service (dispatcher, control handler, status
// reports) and creating, deleting, starting, stopping and querying the service.
#include "plattform/dienstverwaltung.h"

#include <windows.h>

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "plattform/datei.h"
#include "plattform/stoerung.h"
#include "plattform/windows/intern.h"

namespace vtro::plattform {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using windows::Breit;

namespace {

// ---------------------------------------------------------------- host side

// The one service this process runs; the dispatcher's callbacks find it here.
struct Lauf {
  std::wstring name;
  const std::function<int(const Dienstverwalter::Melden&)>* hauptteil;
  std::function<void(int)> steuern;
  SERVICE_STATUS_HANDLE griff = nullptr;
  std::optional<Error> fehler;
  bool betreten = false;
};
Lauf* laufend = nullptr;

DWORD WINAPI steuerHandler(DWORD code, DWORD, LPVOID, LPVOID kontext) {
  static_cast<Lauf*>(kontext)->steuern(static_cast<int>(code));
  return NO_ERROR;
}

void melden(SERVICE_STATUS_HANDLE griff, DWORD zustand, DWORD steuerung, DWORD checkpoint, DWORD hinweis,
            DWORD exitCode) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = zustand;
  s.dwControlsAccepted = steuerung;
  s.dwCheckPoint = checkpoint;
  s.dwWaitHint = hinweis;
  s.dwWin32ExitCode = exitCode;
  SetServiceStatus(griff, &s);
}

void WINAPI dienstMain(DWORD, LPWSTR*) {
  Lauf* l = laufend;
  l->betreten = true;
  l->griff = RegisterServiceCtrlHandlerExW(l->name.c_str(), steuerHandler, l);
  if (l->griff == nullptr) {
    l->fehler = windows::LetzterFehler();
    return;
  }
  const int code = (*l->hauptteil)([l](const DienstMeldung& m) {
    melden(l->griff, static_cast<DWORD>(m.zustand), m.nimmtStoppAn ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0,
           m.checkpoint, static_cast<DWORD>(m.warteHinweis.count()), NO_ERROR);
  });
  // The final report: the manager sees the exit code.
  melden(l->griff, SERVICE_STOPPED, 0, 0, 0, static_cast<DWORD>(code));
}

class Scm final : public Dienstverwalter {
 public:
  Status Ausfuehren(std::string_view name, const std::function<int(const Melden&)>& hauptteil,
                    std::function<void(int)> beiSteuerung) override {
    Lauf l{Breit(name), &hauptteil, std::move(beiSteuerung)};
    laufend = &l;
    SERVICE_TABLE_ENTRYW tabelle[] = {{l.name.data(), dienstMain}, {nullptr, nullptr}};
    const BOOL ok = StartServiceCtrlDispatcherW(tabelle);
    const DWORD fehler = GetLastError();
    laufend = nullptr;
    if (!ok) return windows::Fehler(fehler);
    if (l.fehler) return *l.fehler;
    // A dispatcher that returns without having run the service has not run it: no success.
    if (!l.betreten) return Error("der Dienstverwalter hat den Dienst nicht gestartet");
    return Ok();
  }
};

// ---------------------------------------------------------------- control side

struct Griff {
  SC_HANDLE h = nullptr;
  ~Griff() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

Error mit(std::string text, const Error& ursache) {
  text += ursache.Text();
  return Error::Kette(std::move(text), ursache);
}

// The command line of the service: the program quoted where it needs it, then the arguments.
std::wstring befehlszeile(const DienstEintrag& e) {
  std::wstring p = Breit(e.programm);
  std::wstring z = p.find_first_of(L" \t") == std::wstring::npos ? p : L"\"" + p + L"\"";
  for (const auto& a : e.args) z += L" " + Breit(a);
  return z;
}

class Steuerung final : public Dienststeuerung {
 public:
  Status Installieren(const DienstEintrag& e) override {
    // The manager's own rules; the quote would end the quoted program path.
    if (e.programm.find('"') != std::string::npos)
      return Error(fmt::format("Dienst {} nicht anlegbar: der Programmpfad enthält ein Anführungszeichen", e.name));
    Griff scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (scm.h == nullptr) return mit("Dienstverwalter nicht erreichbar (Administratorrechte nötig): ", windows::LetzterFehler());
    const std::wstring name = Breit(e.name);
    {
      Griff vorhanden{OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS)};
      if (vorhanden.h != nullptr)
        return Error(fmt::format("der Dienst {} existiert bereits — erst `dienst entfernen`", e.name));
    }
    const std::wstring anzeige = Breit(e.anzeigename);
    const std::wstring befehl = befehlszeile(e);
    Griff d{CreateServiceW(scm.h, name.c_str(), anzeige.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, befehl.c_str(), nullptr, nullptr, nullptr,
                           L"LocalSystem", nullptr)};
    if (d.h == nullptr) return mit(fmt::format("Dienst {} nicht anlegbar: ", e.name), windows::LetzterFehler());

    std::wstring beschreibung = Breit(e.beschreibung);
    SERVICE_DESCRIPTIONW text{beschreibung.data()};
    SERVICE_DELAYED_AUTO_START_INFO verzoegert{TRUE};
    if (!ChangeServiceConfig2W(d.h, SERVICE_CONFIG_DESCRIPTION, &text) ||
        !ChangeServiceConfig2W(d.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &verzoegert)) {
      const Error f = windows::LetzterFehler();
      // A service without its identity is not what was asked for: it goes again.
      DeleteService(d.h);
      return mit(fmt::format("Dienst {} nicht anlegbar: ", e.name), f);
    }

    SC_ACTION aktionen[3] = {{SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 300000}};
    SERVICE_FAILURE_ACTIONSW wiederherstellung{};
    wiederherstellung.dwResetPeriod = 86400;
    wiederherstellung.cActions = 3;
    wiederherstellung.lpsaActions = aktionen;
    const int gestoert = StoerungFragen("wiederherstellung", e.name);
    if (gestoert != 0 || !ChangeServiceConfig2W(d.h, SERVICE_CONFIG_FAILURE_ACTIONS, &wiederherstellung)) {
      const Error f = gestoert != 0 ? SystemFehler(gestoert) : windows::LetzterFehler();
      // A service that would not come back after a crash is not what was asked for either.
      DeleteService(d.h);
      return mit("Wiederherstellungsaktionen nicht setzbar: ", f);
    }
    return Ok();
  }

  Status Entfernen(std::string_view name) override {
    Griff scm, d;
    if (auto s = oeffnen(name, scm, d); !s) return s;
    if (!DeleteService(d.h)) {
      const DWORD code = GetLastError();
      Error e = mit(fmt::format("Dienst {} nicht entfernbar: ", name), windows::Fehler(code));
      if (code == ERROR_SERVICE_MARKED_FOR_DELETE) return Error::KetteMit(ErrDienstVorgemerkt, e.Text(), e);
      return e;
    }
    return Ok();
  }

  Status Starten(std::string_view name) override {
    Griff scm, d;
    if (auto s = oeffnen(name, scm, d); !s) return s;
    if (!StartServiceW(d.h, 0, nullptr))
      return mit(fmt::format("Dienst {} nicht startbar: ", name), windows::LetzterFehler());
    return Ok();
  }

  Ergebnis<DienstStand> StoppSenden(std::string_view name) override {
    Griff scm, d;
    if (auto s = oeffnen(name, scm, d); !s) return s.error();
    SERVICE_STATUS st{};
    if (!ControlService(d.h, SERVICE_CONTROL_STOP, &st))
      return mit(fmt::format("Dienst {} nicht anhaltbar: ", name), windows::LetzterFehler());
    return DienstStand{static_cast<int>(st.dwCurrentState), st.dwCheckPoint};
  }

  Ergebnis<DienstStand> Abfragen(std::string_view name) override {
    Griff scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (scm.h == nullptr) return mit(fmt::format("Zustand von {} nicht abfragbar: ", name), windows::LetzterFehler());
    Griff d{OpenServiceW(scm.h, Breit(name).c_str(), SERVICE_ALL_ACCESS)};
    if (d.h == nullptr) return mit(fmt::format("Zustand von {} nicht abfragbar: ", name), windows::LetzterFehler());
    return abfragen(name, d.h);
  }

  Ergebnis<std::optional<DienstStand>> Zustand(std::string_view name) override {
    Griff scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (scm.h == nullptr) {
      const Error grund = windows::LetzterFehler();
      return Error::KetteMit(ErrVerwalterNichtErreichbar, "Dienstverwalter nicht erreichbar: " + grund.Text(), grund);
    }
    Griff d{OpenServiceW(scm.h, Breit(name).c_str(), SERVICE_ALL_ACCESS)};
    if (d.h == nullptr) return std::optional<DienstStand>();
    auto st = abfragen(name, d.h);
    if (!st) return st.error();
    return std::optional<DienstStand>(*st);
  }

  bool Erhoeht() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION e{};
    DWORD laenge = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &laenge);
    CloseHandle(token);
    return ok && e.TokenIsElevated != 0;
  }

 private:
  // Manager and service, the service handle closed before the manager's (members' order of
  // destruction at the caller: d before scm).
  static Status oeffnen(std::string_view name, Griff& scm, Griff& d) {
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm.h == nullptr) return mit("Dienstverwalter nicht erreichbar (Administratorrechte nötig): ", windows::LetzterFehler());
    d.h = OpenServiceW(scm.h, Breit(name).c_str(), SERVICE_ALL_ACCESS);
    if (d.h == nullptr) return Error(fmt::format("der Dienst {} ist nicht eingerichtet", name));
    return Ok();
  }

  static Ergebnis<DienstStand> abfragen(std::string_view name, SC_HANDLE d) {
    SERVICE_STATUS_PROCESS st{};
    DWORD noetig = 0;
    if (!QueryServiceStatusEx(d, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &noetig))
      return mit(fmt::format("Zustand von {} nicht abfragbar: ", name), windows::LetzterFehler());
    return DienstStand{static_cast<int>(st.dwCurrentState), st.dwCheckPoint};
  }
};

}  // namespace

Dienstverwalter& SystemDienstverwalter() {
  static Scm v;
  return v;
}

Dienststeuerung& SystemDienststeuerung() {
  static Steuerung s;
  return s;
}

std::unique_ptr<Dienststeuerung> DienststeuerungMitOrdner(const std::string&) { return std::make_unique<Steuerung>(); }

void SofortBeenden(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vtro::plattform
