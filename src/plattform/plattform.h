// The operating-system facilities the connector needs. The core never asks which OS it runs
// on: it calls the operations of this layer, each realised once per system (posix/, windows/),
// chosen by the build.
//
// Three kinds of access, by what a test must be able to replace:
//  - This virtual interface holds the facilities whose answer is the process's situation
//    rather than a resource: the environment (and the folders derived from it, ProgramData and
//    the desktop), whether the service manager started the process, the console attach, the
//    machine-wide single-instance lock and the hook for stop signals. A test cannot change
//    these for the process it runs in without disturbing every other test in it (the
//    environment is shared and not thread-safe to change, the lock and the signals are
//    machine- or process-wide), so the code takes a Plattform& and tests pass a
//    FakePlattform. System() is the running system's.
//  - Free functions in the headers beside this one (datei.h files and folders, ordner.h
//    deleting a folder, prozess.h timed child processes, konsole.h console input, netz.h and
//    wecker.h sockets, zeit.h the local clock, woerter.h the system's words) reach resources
//    that a test can set up for real and privately: files in its own temporary folder, a
//    program of its own, a socket on loopback. They hold no situation of the process, so there
//    is nothing to hand around; where a test must see a failure that a real resource will not
//    produce on demand, the fault hook of stoerung.h makes a single file operation fail.
//  - The service manager has small interfaces of its own (dienstverwaltung.h): the host's link
//    to the manager, faked for the host's state machine, and the control of services, which
//    tests point at a unit folder of their own and a stub systemctl on PATH.
//
// Implementations are safe for concurrent use unless an operation says otherwise.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/fehler.h"

namespace vtro::plattform {

class Plattform {
 public:
  virtual ~Plattform() = default;

  // Value of an environment variable; empty when unset.
  virtual std::string Umgebung(std::string_view name) const = 0;

  // %ProgramData%: on Linux the environment variable ProgramData, /var/lib when it is unset
  // or empty; on Windows the known folder of that name, as the system reports it (empty when
  // the system knows none). FakePlattform: the variable alone, empty when unset.
  virtual std::string ProgramData() const { return Umgebung("ProgramData"); }

  // The current user's desktop folder: on Linux XDG_DESKTOP_DIR when it is an absolute path,
  // else $HOME/Desktop; on Windows the known folder Desktop. Empty when none is known; whether
  // it exists is for the caller to check. FakePlattform: the variable XDG_DESKTOP_DIR alone.
  virtual std::string Schreibtisch() const { return Umgebung("XDG_DESKTOP_DIR"); }

  // True when the service manager started this process for the connector's service.
  virtual basis::Ergebnis<bool> AlsDienstGestartet() const = 0;

  // Attaches to the caller's console; returns the action that restores what was changed.
  // Nothing to do on Linux. Windows (a windowed program, which gets no console of its own):
  // attaches to the console of the process that started it; standard streams that lead
  // nowhere are opened on that console (streams the caller redirected stay as they are), and
  // an output code page other than UTF-8 is switched to UTF-8 until the restore action runs.
  // Without a console to attach to nothing changes and nothing is reported.
  virtual std::function<void()> KonsoleAnhaengen() = 0;

  // True when the process has no console and its standard input and output lead nowhere, so
  // that nothing it prints is seen and no answer can be typed: a Windows program started from
  // the desktop. Never on Linux, where a process always has its standard streams.
  virtual bool OhneKonsole() const { return false; }

  // Shows a text to the person at the desktop in a message box of its own (Windows: a
  // MessageBoxW without an owner window, information icon) and returns when it is closed.
  // Linux: the title and the text on standard error.
  virtual void Hinweisfenster(std::string_view titel, std::string_view text) = 0;

  // The machine-wide single-instance lock of the given name (Windows: a named global mutex;
  // Linux: an exclusive flock on a lock file in /run/lock, the name's "Global\" prefix
  // dropped). The lock disappears with the process, also when it is killed.
  enum class Einmalig {
    Erhalten,    // this process holds it until `freigeben` runs
    Besetzt,     // another process holds it
    Verweigert,  // it exists but this process may not open it (the service's lock)
    Unmoeglich,  // it cannot be created for another reason: go on without it
  };
  struct Einmaligkeit {
    Einmalig ergebnis = Einmalig::Unmoeglich;
    std::function<void()> freigeben = [] {};
  };
  virtual Einmaligkeit EinmaligSichern(std::string_view name) = 0;

  // Calls `beiSignal` once per interrupt or termination request (Linux: SIGINT, SIGTERM;
  // Windows: Ctrl+C, Ctrl+Break, console close, logoff, shutdown). The call comes from a thread
  // of the hook, never from a signal handler. The returned action ends the hook and restores
  // the previous handling; it waits for a call in progress. One hook at a time.
  virtual std::function<void()> StopSignaleHaken(std::function<void()> beiSignal) = 0;

  // Holds back interrupt, termination and hang-up requests (Linux: SIGINT, SIGTERM, SIGHUP;
  // Windows: the requests of StopSignaleHaken) until the returned action runs; that action
  // restores the previous handling and tells whether a request came meanwhile. For work that
  // must not be cut off halfway (replacing the installed program). Uses the stop hook: one
  // at a time with it.
  virtual std::function<bool()> SignaleAufschieben() { return aufschiebenMit(*this, {}); }

 protected:
  // The deferral built on StopSignaleHaken (or on `haken` when given).
  static std::function<bool()> aufschiebenMit(Plattform& p,
                                              std::function<std::function<void()>(std::function<void()>)> haken);
};

// The process-wide platform of the running system.
Plattform& System();

// Name of the connector's service (systemd unit vtro-connector.service).
inline constexpr std::string_view DienstName = "vtro-connector";

// For tests: environment and answers are set by the test.
class FakePlattform : public Plattform {
 public:
  std::map<std::string, std::string, std::less<>> umgebung;
  basis::Ergebnis<bool> alsDienst = false;
  int konsoleAngehaengt = 0;
  int konsoleWiederhergestellt = 0;

  std::string Umgebung(std::string_view name) const override {
    auto it = umgebung.find(name);
    return it == umgebung.end() ? "" : it->second;
  }
  basis::Ergebnis<bool> AlsDienstGestartet() const override { return alsDienst; }
  std::function<void()> KonsoleAnhaengen() override {
    ++konsoleAngehaengt;
    return [this] { ++konsoleWiederhergestellt; };
  }

  bool ohneKonsole = false;
  std::vector<std::pair<std::string, std::string>> hinweise;  // title and text of each box
  bool OhneKonsole() const override { return ohneKonsole; }
  void Hinweisfenster(std::string_view titel, std::string_view text) override {
    hinweise.emplace_back(titel, text);
  }

  Einmalig einmalig = Einmalig::Erhalten;
  int einmaligFreigegeben = 0;
  Einmaligkeit EinmaligSichern(std::string_view) override {
    Einmaligkeit e{einmalig, [] {}};
    if (einmalig == Einmalig::Erhalten) e.freigeben = [this] { ++einmaligFreigegeben; };
    return e;
  }

  // The test raises a stop request with signalGeben().
  std::function<void()> signalGeben = [] {};
  int haekenGeloest = 0;
  std::function<void()> StopSignaleHaken(std::function<void()> beiSignal) override {
    signalGeben = std::move(beiSignal);
    return [this] {
      signalGeben = [] {};
      ++haekenGeloest;
    };
  }
};

}  // namespace vtro::plattform
