// The connector as a service: the service host that runs the work function under the
// system's service manager, and the control operations (register, remove, start, stop, query)
// that setup, the maintenance commands and the command `dienst` use.
//
// The host (Laufen) reports START_PENDING, runs the work on a thread of its own, reports
// RUNNING at once, and turns a stop or shutdown request into a cancellation of the work with a
// budget of 15 seconds; every other request re-sends the current status. Manager and clock are
// injectable so that tests drive both.
//
// The control operations that change something need the rights of an administrator (Linux:
// effective uid 0); they check that first and touch nothing without it. Zustand is for anyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "plattform/dienstverwaltung.h"

namespace vtro::dienstwirt {

inline constexpr std::string_view Anzeigename = "Veltrano Orvena — Connector";
inline constexpr std::string_view Beschreibung =
    "Lädt Palettensalden zur Orvena-Cloud und legt die Entscheidungen der Tauschpartner im Staging der "
    "Veltrano-Datenbank ab. Nur ausgehende Verbindungen.";

// The word for a state number: "angehalten", "startet", "hält an", "läuft", "setzt fort",
// "pausiert gerade", "pausiert", else "unbekannt (n)".
std::string zustandText(int n);

// Monotonic time and waiting, for the host's ticks and deadline and for Anhalten's polling. Not
// the engine's clock (app::Uhr, wall time and cancellable waits): the host waits on its own
// condition variable, which the manager's requests notify.
class Zeitgeber {
 public:
  virtual ~Zeitgeber() = default;
  virtual std::chrono::steady_clock::time_point Jetzt() = 0;
  // Waits on `cv` (its lock held in `l`) until notified or until Jetzt() reaches `bis`; may
  // return early, the caller checks again.
  virtual void WarteBis(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                        std::chrono::steady_clock::time_point bis) = 0;
  virtual void Schlafen(std::chrono::steady_clock::duration d) = 0;
};
Zeitgeber& SystemZeitgeber();

// The work function: the runtime of `run`, ended by cancelling its token.
using Arbeit = std::function<basis::Status(const basis::Kontext&)>;

// Identity of the error "Abschaltung nach 15s nicht abgeschlossen — der Dienst endet trotzdem".
inline const basis::Sentinel ErrAbschaltungUnvollstaendig{"Abschaltung nicht abgeschlossen"};

struct Fristen {
  std::chrono::milliseconds budget{15000};      // for the work after a stop request
  std::chrono::milliseconds takt{2000};         // between stop-pending reports
  std::chrono::milliseconds startHinweis{10000};
  std::chrono::milliseconds stoppHinweis{19000};
};

// Runs the service host under the system's manager until it releases the process. Returns the
// work's own error, the stop-timeout error (ErrAbschaltungUnvollstaendig), or "Dienst %s: %w"
// when the process cannot register with the manager.
basis::Status Laufen(std::string_view name, Arbeit arbeit);
basis::Status Laufen(std::string_view name, Arbeit arbeit, plattform::Dienstverwalter& verwalter, Zeitgeber& uhr,
                     const Fristen& fristen = {});

// True once a host gave up waiting for its work: the work thread may still run and use what
// the process's exit handlers would destroy, so the process must end with SofortBeenden.
bool ArbeitAufgegeben();

// Control of the service `name` (callers pass "vtro-connector").
basis::Status Installieren(std::string_view name, std::string_view anzeigename, std::string_view beschreibung,
                           const std::string& programm, const std::vector<std::string>& args,
                           plattform::Dienststeuerung& s = plattform::SystemDienststeuerung());
basis::Status Entfernen(std::string_view name, plattform::Dienststeuerung& s = plattform::SystemDienststeuerung());
basis::Status Starten(std::string_view name, plattform::Dienststeuerung& s = plattform::SystemDienststeuerung());
// Sends the stop request and waits (polling every 300 ms, at most 19 s) until it stopped.
basis::Status Anhalten(std::string_view name, plattform::Dienststeuerung& s = plattform::SystemDienststeuerung(),
                       Zeitgeber& uhr = SystemZeitgeber());
// The state word, or "nicht eingerichtet" when the service does not exist.
basis::Ergebnis<std::string> Zustand(std::string_view name,
                                     plattform::Dienststeuerung& s = plattform::SystemDienststeuerung());
bool Erhoeht(plattform::Dienststeuerung& s = plattform::SystemDienststeuerung());

// What to tell the operator when no service is registered, from the result of Zustand: the
// manager says "nicht eingerichtet", or it cannot be asked at all (then with its reason).
// Empty when a service is registered or its state is unreadable for another reason.
std::string KeinDienstHinweis(const basis::Ergebnis<std::string>& zustand);

// The error of a changing operation without administrator rights (nothing was touched).
basis::Error RechteFehler();

}  // namespace vtro::dienstwirt
