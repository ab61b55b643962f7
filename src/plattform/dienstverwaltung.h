// The system's service manager: running as its service, and registering, removing, starting,
// stopping and querying a service.
//
// Linux: systemd. The process registers through $NOTIFY_SOCKET (our own sd_notify sender);
// SIGTERM and SIGINT arrive as a stop request, SIGHUP as a status query. The service is a unit
// file in the unit folder (normally /etc/systemd/system), controlled with systemctl found in
// PATH, run without a shell, with --no-ask-password and a time limit.
// Windows: the service control manager (dispatcher, control handler, SetServiceStatus, and
// the service functions of advapi32).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"

namespace vtro::plattform {

// Service states by the Windows numbers; systemd's states are mapped onto them.
enum DienstZustand : int {
  ZustandUnbekannt = 0,
  ZustandAngehalten = 1,
  ZustandStartet = 2,
  ZustandHaeltAn = 3,
  ZustandLaeuft = 4,
};

// Control requests by the Windows numbers. Others may arrive as well (any number).
inline constexpr int SteuerStopp = 1;
inline constexpr int SteuerAbfrage = 4;
inline constexpr int SteuerHerunterfahren = 5;

// One status report of the running service.
struct DienstMeldung {
  int zustand = ZustandStartet;
  bool nimmtStoppAn = false;  // accepts stop and shutdown
  std::uint32_t checkpoint = 0;
  std::chrono::milliseconds warteHinweis{0};
  bool operator==(const DienstMeldung&) const = default;
};

// The service host's link to the manager.
class Dienstverwalter {
 public:
  virtual ~Dienstverwalter() = default;
  using Melden = std::function<void(const DienstMeldung&)>;
  // Registers the process as the service `name` and calls `hauptteil` (on a thread of the
  // manager); returns after it returned. `hauptteil` reports through the function it gets and
  // returns the exit code for the manager. Control requests go to `beiSteuerung`, from a thread
  // of the manager, until `hauptteil` has returned; it must be short. Fails when the process
  // cannot register (not started by the manager, registration refused); `hauptteil` is not
  // called then.
  virtual basis::Status Ausfuehren(std::string_view name, const std::function<int(const Melden&)>& hauptteil,
                                   std::function<void(int)> beiSteuerung) = 0;
};

// The running system's manager.
Dienstverwalter& SystemDienstverwalter();

// What a service is registered with.
struct DienstEintrag {
  std::string name;
  std::string anzeigename;
  std::string beschreibung;
  std::string programm;           // absolute path
  std::vector<std::string> args;  // after the program
};

// The manager's view of a service: state number and checkpoint (0 where there is none).
struct DienstStand {
  int zustand = ZustandUnbekannt;
  std::uint32_t checkpoint = 0;
};

// Entfernen found the service already marked for deletion (Windows: ERROR_SERVICE_MARKED_FOR_DELETE,
// 1072): it goes once no program holds it open any more. systemd never reports this.
inline const basis::Sentinel ErrDienstVorgemerkt{"der Dienst ist zum Entfernen vorgemerkt"};

// The service manager itself could not be asked (Linux: systemctl missing, no answer, no
// systemd on the bus; Windows: the service control manager does not open). Carried by every
// "Dienstverwalter nicht erreichbar" error of Zustand, Installieren and Entfernen; callers treat
// it as "no service registered here" where that is safe.
inline const basis::Sentinel ErrVerwalterNichtErreichbar{"der Dienstverwalter ist nicht erreichbar"};

// Control of the services of this machine. Every error text is the product's message, with
// the system's reason as its cause.
class Dienststeuerung {
 public:
  virtual ~Dienststeuerung() = default;
  // Creates the service (not started). "der Dienst %s existiert bereits — erst `dienst
  // entfernen`" when it exists; nothing is changed then. When a part of the identity cannot be
  // set after the creation (description, delayed start, recovery actions), the service is
  // deleted again before the error returns: no half-registered service stays behind.
  virtual basis::Status Installieren(const DienstEintrag& e) = 0;
  // Deletes the registration (does not stop the service).
  virtual basis::Status Entfernen(std::string_view name) = 0;
  // Starts the service.
  virtual basis::Status Starten(std::string_view name) = 0;
  // Sends the stop request; the state right after it.
  virtual basis::Ergebnis<DienstStand> StoppSenden(std::string_view name) = 0;
  // The current state, for waiting after a stop request.
  virtual basis::Ergebnis<DienstStand> Abfragen(std::string_view name) = 0;
  // The current state; nullopt when the service does not exist.
  virtual basis::Ergebnis<std::optional<DienstStand>> Zustand(std::string_view name) = 0;
  // True when this process has the rights to register and control services.
  virtual bool Erhoeht() = 0;
};

// The running system's service control.
Dienststeuerung& SystemDienststeuerung();
// Linux: the same with another unit folder (tests); Windows: the system's one.
std::unique_ptr<Dienststeuerung> DienststeuerungMitOrdner(const std::string& unitOrdner);

// Ends the process at once with `status` after flushing standard output and error, without
// running destructors or exit handlers: for a work thread that was given up and may still use
// what they would destroy.
[[noreturn]] void SofortBeenden(int status);

}  // namespace vtro::plattform
