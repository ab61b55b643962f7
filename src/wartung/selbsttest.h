// The self-test: proves an installation end to end.
//
// It first checks the access rules of every protected path; the caller then assembles the
// runtime of `run`. When the state file is free (own mode) it checks the version gate, fetches
// and processes commands once and, with the upload, runs one full upload cycle, all exactly as
// the service would. When the running service holds the state file (locked mode) it touches
// neither the cloud's command queue nor the outbox: it checks database, certificate file and
// network path itself and judges the cloud's acceptance of the client certificate from the
// service's own log. The pieces below are the parts of that second mode, each usable alone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/dienst.h"
#include "app/protokoll.h"
#include "basis/fehler.h"
#include "basis/kontext.h"
#include "cloudclient/cloudapi.h"
#include "config/config.h"
#include "db/store.h"
#include "einrichtung/netz.h"
#include "logging/logging.h"
#include "state/state.h"
#include "wartung/schutzziel.h"

namespace vtro::wartung {

// The lines of the checks: a two-blank indent and a 14-character marker column before the
// text. Findings are counted; hints and passed checks are not.
class Befundliste {
 public:
  explicit Befundliste(std::ostream& aus) : aus_(aus) {}
  // A heading; every heading but the first is preceded by an empty line.
  void Ueberschrift(std::string_view text);
  void InOrdnung(std::string_view text);
  void Befund(std::string_view text);
  void Hinweis(std::string_view text);
  int Befunde() const { return befunde_; }

 private:
  std::ostream& aus_;
  int befunde_ = 0;
  bool ersteUeberschrift_ = true;
};

// The access rules of the protected paths in their order; the number of open paths. A path
// this process may not examine (no permission) is skipped, never called open.
int rechteBlock(const std::vector<Schutzziel>& ziele, std::ostream& aus);

// The text of PruefeSaldocalc's error with the remedy that follows it.
std::string saldocalcAbhilfe(const basis::Error& fehler);

// The hint on a group restriction of the own company (only meaningful when there is one).
std::string gruppenHinweis(const db::SystemInfo& si);

// Evaluates what was read from the database: versions, own company, saldocalc, group hint,
// hardening.
void datenbankBefunde(Befundliste& l, const basis::Ergebnis<db::SystemInfo>& si,
                      const basis::Ergebnis<bool>& haertung);

// Evaluates the client certificate file against the time `jetzt`.
void zertifikatBefund(Befundliste& l, const std::string& pfad, std::chrono::system_clock::time_point jetzt);

// The newest rotated predecessor of the log file beside it, if there is one.
std::optional<std::string> vorigeProtokolldatei(const std::string& logDatei);
// Feeds every line of the file to the reader. An over-long line (more than 1 MiB) or a read
// error ends the reading with an error; the lines before it have been fed.
basis::Status protokollDateiLesen(const std::string& pfad, app::ProtokollLeser& leser);
// Reads predecessor (errors there ignored) and current log file.
basis::Ergebnis<app::Protokollbefund> protokollLesen(const std::string& logDatei);
// The lines of the log's verdict.
void anerkennungBefunde(Befundliste& l, const basis::Ergebnis<app::Protokollbefund>& befund);
// The log section: a hint when the log level hides the relevant lines, else read and judge.
void anerkennungPruefen(Befundliste& l, const config::Config& cfg);

// The network check as the service would connect: trusts what the service trusts. Fails only
// when the configured CA file cannot be used.
using NetzPruefer = std::function<basis::Ergebnis<einrichtung::NetzErgebnis>(const config::Config& cfg)>;

// What the state-free checks take from outside (tests replace clock and network).
struct Pruefmittel {
  NetzPruefer netz;
  std::function<std::chrono::system_clock::time_point()> jetzt = std::chrono::system_clock::now;
  // The service's last clock reading in words for the state file `stateFile` ("" when none),
  // `kritisch` set when it is too far off. Unset: no reading.
  std::function<std::string(const std::string& stateFile, bool* kritisch)> uhr;
};

// Database, certificate, network path and log, under a 30-second limit; the number of
// findings.
int zustandsfreieBefunde(const basis::Kontext& ktx, const config::Config& cfg, const Pruefmittel& m,
                         std::ostream& aus);

// The block on what the locked mode leaves out.
void gesperrtAbschluss(std::ostream& aus, bool mitUpload);
// The locked mode's verdict: "Kein Befund." or the failure with the collected parts.
basis::Status gesperrtUrteil(std::ostream& aus, int befunde, int offen, bool mitUpload);

// The locked mode: its introduction, then (with the configuration, else its load error) the
// state-free checks, the skipped block and the verdict. `offen` counts the open paths.
basis::Status GesperrtPruefen(std::ostream& aus, const basis::Ergebnis<config::Config>& cfg, bool mitUpload,
                              int offen, const Pruefmittel& m);

// What the own mode uses of the assembled runtime.
struct Laufteile {
  app::Dienst& dienst;
  db::Store& store;
  state::State& zustand;
  const cloudclient::CloudAPI& cloud;
  logging::Logger& log;
  const basis::Kontext& ktx;
  std::string cloudURL;
};

// The own mode: gate check, one command fetch, with `mitUpload` one upload cycle; the summary
// on `aus` and the line "Selbsttest bestanden" in the log when everything held.
basis::Status EigenPruefen(std::ostream& aus, Laufteile& l, bool mitUpload, int offen);

}  // namespace vtro::wartung
