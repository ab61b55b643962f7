// The connector's configuration: thirteen named settings, each taken from the environment,
// else from the file connector.conf, else from its default, with the provenance of every value
// recorded. The file's passwords are registered with the redaction (geheim) as it is read.
//
// Nothing here holds global state; a Quelle is read-only after construction and may be shared
// between threads (the environment is read at each Wert call).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "plattform/plattform.h"

namespace vtro::config {

// The setting names in their fixed order (file writing and lookups use this order).
inline constexpr std::array<std::string_view, 13> Namen = {
    "VTRO_DB_DSN",        "VTRO_CLOUD_URL",  "VTRO_POLL_INTERVAL_S", "VTRO_COMMAND_WAIT_S",
    "VTRO_STATE_FILE",    "VTRO_LOG_LEVEL",  "VTRO_DEV_MODE",        "VTRO_CERT_DATEI",
    "VTRO_KEY_DATEI",     "VTRO_CA_DATEI",   "VTRO_LOG_DATEI",       "VTRO_LOG_MAX_MB",
    "VTRO_LOG_DATEIEN"};

// True if `name` is one of Namen (exact, case-sensitive).
bool IstName(std::string_view name);

// Provenance words.
inline constexpr std::string_view Umgebung = "Umgebung";
inline constexpr std::string_view Datei = "Datei";
inline constexpr std::string_view Vorgabe = "Vorgabe";

using Werte = std::map<std::string, std::string, std::less<>>;

// Default paths. They follow %ProgramData% of the platform; without it they are relative.
std::string DateiPfad(const plattform::Plattform& p = plattform::System());
std::string DefaultZertVerzeichnis(const plattform::Plattform& p = plattform::System());
std::string DefaultCertDatei(const plattform::Plattform& p = plattform::System());
std::string DefaultKeyDatei(const plattform::Plattform& p = plattform::System());
std::string DefaultCADatei(const plattform::Plattform& p = plattform::System());
std::string DefaultStateFile(const plattform::Plattform& p = plattform::System());
std::string DefaultLogDatei(const plattform::Plattform& p = plattform::System());

// Values and line notes of a configuration file.
struct Gelesen {
  Werte werte;
  std::vector<std::string> notizen;
};

// Reads and parses the file. A missing file yields nothing and no error; a file that cannot
// be read, or has a line longer than 64 KiB, yields
// "Konfigurationsdatei %s nicht lesbar: %w".
basis::Ergebnis<Gelesen> Laden(const std::string& pfad);

class Quelle {
 public:
  Werte datei;                         // values read from the file (only listed names)
  std::string pfad;                    // the file they came from
  std::vector<std::string> Unbekannt;  // notes on lines that are not evaluated

  const std::string& Pfad() const { return pfad; }

  struct Wertangabe {
    std::string wert;
    std::string_view herkunft;
  };
  // Environment if non-empty ("Umgebung"), else file value if non-empty ("Datei"), else
  // empty and "Vorgabe".
  Wertangabe Wert(std::string_view name) const;
  // Wert, or vorgabe() when the value is empty.
  std::string WertOderStandard(std::string_view name, const std::function<std::string()>& vorgabe) const;
  struct Wahrheit {
    bool wahr;
    std::string_view herkunft;
  };
  // Wert read as a boolean word ("1", "ja", "yes", "true", any case).
  Wahrheit Wahr(std::string_view name) const;

  const plattform::Plattform* plattform = &plattform::System();
};

// A source for the file; on a read error the source (without file values or notes) is still
// returned, together with the error.
struct QuelleUndFehler {
  Quelle quelle;
  std::optional<basis::Error> fehler;
};
QuelleUndFehler QuelleAus(const std::string& pfad, const plattform::Plattform& p = plattform::System());
QuelleUndFehler NeueQuelle(const plattform::Plattform& p = plattform::System());

// True for the boolean words "1", "ja", "yes", "true" (any letter case).
bool IstWahr(std::string_view wert);

struct Config {
  std::string DBDSN;
  std::string CloudURL;
  std::chrono::seconds PollInterval{45};
  std::int64_t CommandWait = 25;
  std::string StateFile;
  std::string ConnectorVersion;
  std::string LogLevel;
  bool DevMode = false;
  std::string CertDatei;
  std::string KeyDatei;
  std::string CADatei;
  std::map<std::string, std::string, std::less<>> Herkunft;
  std::string KonfigDatei;
  std::vector<std::string> UnbekannteZeilen;
  std::string LogDatei;
  std::int64_t LogMaxMB = 0;
  std::int64_t LogDateien = 0;

  // Every failing rule, one message per line, in the fixed rule order.
  basis::Status validate() const;
};

// Reads all settings from the source, applies defaults, converts and validates.
basis::Ergebnis<Config> LadeAus(const Quelle& q, std::string connectorVersion);

}  // namespace vtro::config
