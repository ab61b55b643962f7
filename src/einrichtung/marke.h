// The setup mark einrichtung.json beside the configuration file: which of the eight setup steps
// are done, by which connector version and when, and which database server, port and database
// the setup was for. Together with the configuration and the client certificate file it decides
// the installation's situation (Ermitteln), from which the wizard picks its first page.
//
// File format (UTF-8): one JSON object, keys in the order fassung, geaendert, erledigt, host,
// port, datenbank, pruefwert_abdruck; two blanks of indentation per level, one key per line,
// one array element per line, a single line feed at the end. "geaendert" is RFC 3339 with the
// fraction of the second trimmed (none when zero) and the offset of the machine's local time at
// that instant ("Z" for UTC). "erledigt" is null when the step list was never set; host, port,
// datenbank and pruefwert_abdruck are left out when empty. On reading, null or a missing
// "erledigt" means no step; other keys are ignored.
//
// A Marke is a plain value: Hat, Fehlend and Schreiben leave it unchanged and may be called on a
// copy. One setup run at a time owns a mark: the run holds a lock file beside it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "plattform/plattform.h"
#include "timeutil/timeutil.h"

namespace vtro::einrichtung {

// The name of one setup step.
using Schritt = std::string;

inline constexpr std::string_view SchrittSchema = "schema";
inline constexpr std::string_view SchrittHaertung = "haertung";
inline constexpr std::string_view SchrittKennwort = "kennwort";
inline constexpr std::string_view SchrittEigenfirma = "eigenfirma";
inline constexpr std::string_view SchrittProgramm = "programm";
inline constexpr std::string_view SchrittDienst = "dienst";
inline constexpr std::string_view SchrittPlugin = "plugin";
inline constexpr std::string_view SchrittCSR = "csr";

// The step list in its order of execution; step n of 8 is Schritte[n-1].
inline constexpr std::array<std::string_view, 8> Schritte = {
    SchrittSchema,   SchrittHaertung, SchrittKennwort, SchrittEigenfirma,
    SchrittProgramm, SchrittDienst,   SchrittPlugin,   SchrittCSR};

// Situation level of the installation.
enum Stufe : int {
  StufeNeu = 0,             // nothing recorded and no database connection configured
  StufeBegonnen = 1,        // some steps missing, or a connection configured but no step recorded
  StufeOhneZertifikat = 2,  // all eight steps recorded, no client certificate file
  StufeEingerichtet = 3,    // the client certificate file exists
};

// The zero instant 0001-01-01T00:00:00Z: "geaendert" of a mark that never recorded a step.
timeutil::Zeitpunkt NullZeitpunkt();

struct Marke {
  std::string Fassung;                            // connector version of the last recording run
  timeutil::Zeitpunkt Geaendert = NullZeitpunkt();  // when the last step was recorded
  std::optional<std::vector<Schritt>> Erledigt;   // recorded steps, each once, in recording order
  std::string Host;                               // database server, as entered
  std::string Port;                               // database port, as entered
  std::string Datenbank;                          // database name, as chosen
  // SHA-256 (hex) of the password verifier the password step is about to set on the
  // connector's role, stored before it is set: a run stopped between setting the password and
  // recording the step still recognises that password as its own.
  std::string PruefwertAbdruck;

  // Whether the step is recorded (exact, case-sensitive).
  bool Hat(std::string_view schritt) const;
  // The steps of the list that are not recorded, in list order; names outside the list that the
  // mark carries are ignored.
  std::vector<Schritt> Fehlend() const;

  // Records a completed step (appended unless already there; an existing entry keeps its
  // place), sets Fassung to `fassung` and Geaendert to now, then writes the mark. The record is
  // changed before the write, so after a failed write a later successful write stores the step.
  basis::Status Vermerken(const std::string& pfad, std::string_view fassung, std::string_view schritt);

  // Writes the mark to `pfad` as a whole with the protected write (temporaries
  // ".vtro-marke-XXXXXX" beside it; leftovers of a broken run, files or links, are removed,
  // never followed); a missing folder is created with the access rule. On failure the old mark
  // is left as it was and no temporary file remains.
  // Errors: "Marke nicht darstellbar: %w", "Verzeichnis für %s nicht anlegbar: %w", else those
  // of dateirechte::SchreibFehlerText.
  basis::Status Schreiben(const std::string& pfad) const;

  friend bool operator==(const Marke&, const Marke&) = default;
};

// The file einrichtung.json in the folder of the configuration file `konfigPfad`.
std::string MarkePfad(const std::string& konfigPfad);

// The mark's bytes as written by Schreiben.
basis::Ergebnis<std::string> MarkeKodieren(const Marke& marke);

// Reads the mark. A missing file is an empty mark and no error. Otherwise a read error gives
// "%s nicht lesbar: %w", content that is not a mark gives "%s ist nicht lesbar (beschädigt?): %w";
// both go on with a line that says which file to remove before running the setup again.
// A partly read mark is never returned. Tolerated: unknown keys, null or missing values, step
// names outside the list (kept), a repeated step (kept once, at its first place).
basis::Ergebnis<Marke> MarkeLaden(const std::string& pfad);

// The situation of an installation.
struct Lage {
  einrichtung::Stufe Stufe = StufeNeu;
  einrichtung::Marke Marke;     // as read; empty when missing or unreadable
  std::vector<Schritt> Fehlend;  // steps the mark lacks, in list order; empty when set up
  std::string Hinweis;          // why the mark could not be read, or HinweisOhneMarke
};

// The hint for a configured database connection without any recorded step.
inline constexpr std::string_view HinweisOhneMarke =
    "Es gibt eine Konfiguration, aber keinen festgehaltenen Stand. Vermutlich stammt sie aus "
    "einer früheren Fassung. Der Assistent geht den Weg noch einmal — das ist gefahrlos.";

// Determines the situation from the mark beside `konfigPfad`, the configured VTRO_DB_DSN
// (environment first, then that file) and the existence of the client certificate file
// `zertPfad` (an empty path never exists). Never fails: problems become part of the result.
Lage Ermitteln(const std::string& konfigPfad, const std::string& zertPfad,
               const plattform::Plattform& p = plattform::System());

}  // namespace vtro::einrichtung
