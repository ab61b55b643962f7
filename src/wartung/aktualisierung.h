// The self-update: the running (new) program takes the place of the installed one.
//
// Checks first (nothing changed), then stop, replace, start and the proof of the new
// version's start line; a failure after the replacement restores the backup this run made and
// proves that the previous version starts again. From the stop on, stop requests are held back
// to the end so that the program file and the service are never left halfway.
//
// Every step reaches the service manager, the placement and the log through an
// `Aktualisierungswelt`; only the comparisons of the program file with itself (path, file
// identity, checksum) read the file system directly.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "einrichtung/ablage.h"

namespace vtro::wartung {

// Runs `programm` with `args` (no shell), at most 10 s (then killed), and returns its standard
// output (capped). Start failure, non-zero exit or the time limit: "<file name> <args>: <cause>".
basis::Ergebnis<std::string> programmFragen(const std::string& programm, const std::vector<std::string>& args);

// The first line of what `programm version` prints, trimmed. A line that is empty, longer than
// 200 bytes or holds anything but printable ASCII is an error: the text is printed later.
basis::Ergebnis<std::string> fassungLesen(const std::string& programm);

// The comparable form of a version text: build metadata and pre-release suffix dropped, every
// dot-separated component cut to 9 bytes and padded with leading zeros to 9.
std::string kernFassung(std::string_view fassung);
// True when `neu` is older than `installiert`; never when the installed one is unknown (empty or
// a placeholder in parentheses).
bool istAelter(std::string_view neu, std::string_view installiert);

// Everything the update touches, replaceable by tests.
struct Aktualisierungswelt {
  std::string programmVerzeichnis;  // empty: no fixed place on this system
  std::string eigeneFassung;
  std::function<basis::Ergebnis<std::string>()> eigenerPfad;
  std::function<basis::Ergebnis<std::string>(const std::string&)> fassung;  // fassungLesen
  std::function<basis::Status(const std::string&)> ortPruefen;              // ProgrammOrtPruefen
  std::function<basis::Ergebnis<einrichtung::Selbstablage>()> ablegen;
  std::function<basis::Ergebnis<std::string>()> zustand;
  std::function<basis::Status()> anhalten;
  std::function<basis::Status()> starten;
  // Waits for a start line of `version` not older than `ab`.
  std::function<basis::Status(const std::string& version, std::chrono::system_clock::time_point ab)> startBeweisen;
  // Moves a backup back onto the program path in one step (the folder made durable).
  std::function<basis::Status(const std::string& von, const std::string& nach)> zurueckbenennen;
  std::function<void(const std::string& verschont)> aufraeumen;  // prune to three, sparing one
  std::function<std::function<bool()>()> aufschieben;            // holds back stop requests
  std::function<std::chrono::steady_clock::time_point()> uhr = std::chrono::steady_clock::now;
};

// What the caller chose.
struct Aktualisierungswahl {
  bool auchAelter = false;  // also go back to an older version
  bool ohneDienst = false;  // replace the file only, leave the service alone
};

// The whole update; prints its progress to `aus`. Fails with the refusal of a check, the error
// of a step, or "Aktualisierung fehlgeschlagen und zurückgerollt: " and the cause once the
// previous version runs again.
basis::Status Aktualisieren(const Aktualisierungswahl& wahl, std::ostream& aus, const Aktualisierungswelt& w);

}  // namespace vtro::wartung
