// The operating-system facilities the connector needs, behind one interface.
//
// The core never asks which OS it runs on: it calls these operations. Posix() is the Linux
// realisation; FakePlattform serves tests. Later facilities (service manager, mutex, program
// path, timed child processes, hidden input) join this interface. Implementations are safe for
// concurrent use unless an operation says otherwise.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::plattform {

class Plattform {
 public:
  virtual ~Plattform() = default;

  // Value of an environment variable; empty when unset.
  virtual std::string Umgebung(std::string_view name) const = 0;

  // %ProgramData%: the environment variable ProgramData (empty when unset).
  std::string ProgramData() const { return Umgebung("ProgramData"); }

  // True when the service manager started this process for the connector's service.
  virtual basis::Ergebnis<bool> AlsDienstGestartet() const = 0;

  // Attaches to the caller's console; returns the action that restores what was changed.
  // Nothing to do on Linux; a Windows build attaches and switches the code page here.
  virtual std::function<void()> KonsoleAnhaengen() = 0;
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
};

}  // namespace vtro::plattform
