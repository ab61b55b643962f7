// The diagnosis report: everything a support person needs about this installation in one
// report — program and placement, configuration with the origin of each value, access rules,
// service, customer database, cloud and the end of the log.
//
// Collecting changes nothing and sends nothing anywhere. Every text that enters the report
// passes the redaction (geheim::Redigiert: connection URLs, the configured database password in
// any spelling, the bytes of the private key), so the report may be e-mailed. Every collector
// turns its failures into report content; only formatting and the file can fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "config/config.h"
#include "einrichtung/netz.h"
#include "plattform/datei.h"
#include "wartung/schutzziel.h"

namespace vtro::wartung {

struct BerichtProgramm {
  std::string Fassung, Pfad, SHA256, InstallierterPfad;
  bool AmPlatz = false;
  std::string SchemaVersion;
};
struct BerichtWert {
  std::string Name, Wert, Herkunft;
};
struct BerichtPfad {
  std::string Pfad, Zweck, Stand;
};
struct BerichtDB {
  bool Erreichbar = false;
  std::string Meldung, AppFassung, ExtSchemaVersion;
  bool HaertungHaelt = false;
  std::int64_t OwnerTPKey = 0;
  std::string Saldocalc, OwnerTPGruppe;
};
struct BerichtCloud {
  std::string Uhr;  // the clock skew from the service's status file, empty when unknown
  std::string URL;
  bool Erreichbar = false;
  std::string Meldung;
};
struct Bericht {
  std::string Erstellt;
  BerichtProgramm Programm;
  std::vector<BerichtWert> Konfiguration;
  std::vector<BerichtPfad> Dateirechte;
  std::string Dienst;
  BerichtDB Datenbank;
  BerichtCloud Cloud;
  std::optional<std::vector<std::string>> Protokoll;  // nullopt: no log file configured
};

// What the report reads of this machine besides files and the customer database.
struct Diagnosewelt {
  std::string fassung;            // the program's version text
  std::string schemaVersion;      // the extension schema it carries
  std::string installierterPfad;  // where the program belongs; empty without ProgramData
  std::function<basis::Ergebnis<std::string>()> eigenerPfad;
  std::function<basis::Ergebnis<plattform::Datei>()> eigeneDatei;  // the running program, to hash
  const config::Quelle* quelle = nullptr;
  std::optional<basis::Error> ladefehler;  // of the source's file
  std::string keyDatei;                    // configured or default
  std::string logDatei;                    // configured or default; empty: no log file
  std::vector<Schutzziel> ziele;           // the protected paths in their order
  std::function<basis::Ergebnis<std::string>()> dienstZustand;
  std::function<basis::Ergebnis<einrichtung::NetzErgebnis>(const std::string& url, const std::string& caDatei)>
      netz;
  // The service's last clock reading in words for the state file; "" when none.
  std::function<std::string(const std::string& stateFile)> uhr;
  std::function<std::chrono::system_clock::time_point()> jetzt = std::chrono::system_clock::now;
};

// Collects the report; the database work is bounded by `ktx`.
Bericht BerichtSammeln(const Diagnosewelt& w, std::int64_t zeilen, const basis::Kontext& ktx);

// The console form of the report.
std::string BerichtText(const Bericht& b);
// The JSON form: fixed key order, two-space indentation, no trailing newline.
std::string BerichtJson(const Bericht& b);

// Writes the report file with the protected write (a link at the target is replaced, never
// written through): "Bericht nicht schreibbar: %w" or "Rechte auf dem Bericht: %w".
basis::Status BerichtSchreiben(const std::string& pfad, std::string_view inhalt);
// The two lines that follow a written report file.
std::string BerichtGeschrieben(const std::string& pfad);

// The last `n` lines of the log file at `pfad`, in file order, unredacted. A line ends at a
// newline; a carriage return before it is removed. A line longer than 1 MiB is skipped and
// reading goes on, so the result always ends with the file's real last lines; nothing is
// allocated ahead for a large n. n < 1 yields no lines (the file is not opened). A file that
// cannot be opened or is no ordinary file yields the single line
// "Protokoll nicht lesbar: " and the cause.
std::vector<std::string> LetzteZeilen(const std::string& pfad, std::int64_t n);

}  // namespace vtro::wartung
