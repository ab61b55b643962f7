// The program's fixed place and the proof that a (re)started service runs the expected version.
//
// The service runs as root/LocalSystem from <ProgramData>/VtroConnector/bin, never from wherever
// the operator unpacked the download. ProgrammAblegen puts the running executable there: it
// refuses a folder chain that someone else could change (foreign owner, writable by group or
// others without the sticky bit, links), writes the copy with the protected rights before any
// byte of content, verifies it by SHA-256, keeps the previous program as a hard-linked backup
// and replaces the program path in one rename, so the path always holds a whole program.
// KopieAufraeumen prunes the backups. AufStartWarten finds the service's start line in its log.
//
// Everything runs on the caller's thread and blocks. Only one placement may run at a time;
// the functions do not lock the folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "basis/fehler.h"

namespace vtro::plattform {
class Plattform;
}

namespace vtro::einrichtung {

// The result of a placement.
struct Selbstablage {
  std::string Pfad;           // where the program is to run from: the program path, or the own path without one
  bool Kopiert = false;       // this call wrote a new copy to the program path
  bool SchonAmPlatz = false;  // the running program is the program path (or there is none): nothing to copy
  std::string Herkunft;       // the running program's path, links resolved where possible
  std::string Sicherung;      // the backup this call made of the previous program; empty if none
};

// <ProgramData>/VtroConnector/bin; empty when the platform knows no ProgramData.
std::string ProgrammVerzeichnis();
// The program folder joined with the program's file name; empty when the folder is empty.
std::string ProgrammPfad();

// The same for a given platform (tests pass a FakePlattform).
std::string ProgrammVerzeichnis(const plattform::Plattform& p);
std::string ProgrammPfad(const plattform::Plattform& p);

// What a placement works with; tests replace single parts to inject failures.
struct AblageUmgebung {
  // The program folder; empty: there is no fixed place.
  std::string programmVerzeichnis;
  // The running program's own path as the system reports it.
  std::function<basis::Ergebnis<std::string>()> eigenerPfad;
  // The bytes of the running program (read from the running file itself, not by its name).
  std::function<basis::Ergebnis<std::string>()> eigenerInhalt;
  // The clock of the backup's time stamp (written in UTC, so names sort in time order).
  std::function<std::chrono::system_clock::time_point()> jetzt = std::chrono::system_clock::now;
  // The final step: moves the verified temporary copy onto the program path in one step.
  std::function<basis::Status(const std::string& von, const std::string& nach)> ersetzen;
};
// The surroundings of the running system (System(), its own path, the real clock and rename).
AblageUmgebung SystemUmgebung();

// Refuses a program folder (and the folders on its way) or a program file that someone other
// than the admitted accounts could change. Run before the installed program is executed or
// replaced: whoever could swap it would run code with the highest rights.
basis::Status ProgrammOrtPruefen(const std::string& programmVerzeichnis);

// Places the running program at ProgrammPfad(). Errors are German texts ready for the entry;
// on every failure the program path still holds the program it held before.
basis::Ergebnis<Selbstablage> ProgrammAblegen();
basis::Ergebnis<Selbstablage> ProgrammAblegen(const AblageUmgebung& u);

// Keeps the `behalten` newest backups in the program folder and deletes older ones; folders
// and anything not named like a backup stay, and so does the backup named `verschont` (a file
// name; the backup of the current run, whatever the clock wrote into its name). Reports
// nothing (errors are ignored).
void KopieAufraeumen(int behalten);
void KopieAufraeumen(const std::string& programmVerzeichnis, int behalten, const std::string& verschont = "");

// Waits until the log at `log` holds a start line ("vtro-connector gestartet") of `version`
// whose time is not before `fruehestens`; gives up after `grenze`. Errors:
// "binnen 1m0s keine Startzeile in …", "der Dienst ist gestartet, meldet aber Fassung …",
// or the message for an empty log path.
basis::Status AufStartWarten(const std::string& log, const std::string& version,
                             std::chrono::system_clock::time_point fruehestens,
                             std::chrono::nanoseconds grenze);

}  // namespace vtro::einrichtung
