// The running connector: the upload loop and the command loop on two worker threads, the
// version gate at the start of every upload cycle, and the state both loops share.
//
// Laufen returns only after the context is cancelled and both loops have ended; errors never
// end the engine, the next tick or poll tries again. Zyklus, Pruefzyklus and HoleUndVerarbeite
// are also called directly (self-test). Every time the engine reads goes through its Uhr.
//
// Thread safety: pausiert/grund/torGeprueft/hindernis are guarded by a read-write lock and
// read from both workers; the rebuild controls belong to the upload worker alone; the random
// source for back-off times has a lock of its own. The state file is used only by the upload
// worker. The store, the cloud client and the logger are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/uhr.h"
#include "app/waechter.h"
#include "backoff/backoff.h"
#include "basis/fehler.h"
#include "basis/kontext.h"
#include "cloudclient/cloudapi.h"
#include "config/config.h"
#include "db/store.h"
#include "logging/logging.h"
#include "state/state.h"
#include "timeutil/timeutil.h"

namespace vtro::app {

// The payload version the pipeline builds and accepts in the outbox.
inline constexpr std::string_view kFassung = "1.2.0";
// Resupply period: a delivered month is read and sent again after this.
inline constexpr std::chrono::hours kNachschubTakt{12};
// The start-up phase: failures in it are logged mildly (the machine may still be booting).
inline constexpr std::chrono::seconds kAnlauf{90};

// The cut-off date of the month before the month of t (t read in its own offset).
timeutil::Datum LetzterAbgeschlossenerMonat(const timeutil::Zeitpunkt& t);

class Dienst {
 public:
  // `zustand` and `cloud` must outlive the engine.
  static std::unique_ptr<Dienst> Neu(logging::Logger log, db::Store store, state::State& zustand,
                                     cloudclient::CloudAPI& cloud, timeutil::Zone ort, config::Config cfg,
                                     std::shared_ptr<Uhr> uhr = Systemuhr());

  // Runs both loops until `ktx` is cancelled; always succeeds.
  basis::Status Laufen(const basis::Kontext& ktx);
  // One upload cycle: gate, clean-up, build decision, delivery.
  basis::Status Zyklus(const basis::Kontext& ktx);
  // The version gate alone.
  basis::Status Pruefzyklus(const basis::Kontext& ktx) { return pruefeTor(ktx); }

  std::pair<bool, std::string> Pausiert() const;
  std::string Hindernis() const;
  // The cut-off date of the last completed month, now.
  timeutil::Datum Stichtag();
  // When the data of the last delivered upload of Stichtag's period were read.
  basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> LetzteZustellung();

  // The command worker: polls, processes and acknowledges until `ktx` is cancelled.
  void KommandoSchleife(const basis::Kontext& ktx);
  // One poll with its processing; the number of acknowledgements delivered.
  basis::Ergebnis<std::int64_t> HoleUndVerarbeite(const basis::Kontext& ktx);

  const config::Config& Konfiguration() const { return cfg_; }

  // Certificate and clock findings.
  Waechter& Wache() { return waechter_; }
  // Takes the skew the cloud client found last, if any.
  void UhrVergleichen();
  // The status document as written to the status file (statusdatei.cpp).
  basis::Ergebnis<std::string> StatusJson();
  // Writes the status file beside the state file; never twice within a second (the second
  // write waits for the rest of that second, so the file is never older than the last
  // change). Failures are logged, not returned: the status file is an aid, not the work.
  void StatusSchreiben(const basis::Kontext& ktx);

  // What the command loop has done since the start.
  struct Kommandobilanz {
    std::optional<std::chrono::system_clock::time_point> letzterErfolg;
    std::int64_t fehlschlaegeInFolge = 0;
    std::int64_t verarbeitet = 0, doppelt = 0, gescheitert = 0;
  };
  Kommandobilanz Kommandos() const;

 private:
  Dienst(logging::Logger log, db::Store store, state::State& zustand, cloudclient::CloudAPI& cloud,
         timeutil::Zone ort, config::Config cfg, std::shared_ptr<Uhr> uhr);

  // Engine (dienst.cpp).
  void uploadSchleife(const basis::Kontext& ktx);
  basis::Status pruefeTor(const basis::Kontext& ktx);
  timeutil::Zeitpunkt jetzt();
  bool istTorGeprueft() const;
  void setzePause(bool pausiert, std::string grund);
  void torEntschieden(bool pausiert, std::string grund, std::string code = {});
  void setzeHindernis(std::string text);
  bool imAnlauf();
  std::chrono::nanoseconds backoffDauer(std::int64_t versuch);

  // Upload pipeline (pipeline.cpp).
  basis::Status raeumeOutboxAuf();
  basis::Status baueWennNoetig(const basis::Kontext& ktx);
  struct Schnittwahl {
    timeutil::Datum tag;
    bool vonCloud = false;
  };
  basis::Ergebnis<Schnittwahl> schnittFuer(const timeutil::Datum& stichtag);
  bool schnittPasst(const timeutil::Datum& stichtag, const timeutil::Datum& schnitt);
  basis::Status baueUndReiheEin(const basis::Kontext& ktx, const timeutil::Datum& stichtag,
                                const timeutil::Datum& schnitt, const model::SourceChangeCounters& zaehler,
                                bool nachschub, bool erzwungen);
  basis::Status stelleZu(const basis::Kontext& ktx);
  basis::Status zugestellt(const model::UploadResponse& antwort, const state::OutboxEintrag& e);
  basis::Status uebernehmeSchnitt(const std::optional<std::string>& antwort, const std::string& gesendet);
  basis::Status behandleSchnittAbweisung(const basis::Kontext& ktx, const basis::Error& fehler,
                                         bool schonAbgewiesen, const state::OutboxEintrag& e);
  basis::Status behandleZustellfehler(const basis::Error& fehler, const state::OutboxEintrag& e);
  void hindernisDesWartendenKopfs();

  // Command loop (kommandoschleife.cpp).
  struct Durchgang {
    std::int64_t quittiert = 0;     // acknowledgements delivered
    bool leer = false;              // the poll brought no command
    bool zurueckgestellt = false;   // commands were held back (gate undecided or closed)
    std::int64_t verarbeitet = 0, doppelt = 0, gescheitert = 0;  // acknowledged, by status
  };
  basis::Ergebnis<Durchgang> holeUndVerarbeite(const basis::Kontext& ktx);

  config::Config cfg_;
  logging::Logger log_;
  db::Store store_;
  state::State& zustand_;
  cloudclient::CloudAPI& cloud_;
  timeutil::Zone ort_;
  std::shared_ptr<Uhr> uhr_;
  timeutil::Zeitpunkt gestartetUm_;

  std::mutex rndMu_;
  backoff::Zufall rnd_;

  mutable std::shared_mutex mu_;
  bool pausiert_ = false;
  std::string grund_;
  bool torGeprueft_ = false;
  std::string hindernis_;
  std::string torCode_;
  std::string letzterCloudStatus_;  // the cloud's status of the last delivery
  std::string letztePeriode_;       // and its period
  Kommandobilanz kommandos_;

  Waechter waechter_;
  std::mutex statusMu_;  // one writer of the status file at a time
  std::optional<std::chrono::steady_clock::time_point> statusGeschriebenUm_;

  // Rebuild controls of the upload worker.
  bool neubauErzwingen_ = false;
  std::int64_t neubauAuslassen_ = 0;
  timeutil::Zeitpunkt neubauGesperrtBis_;
  std::int64_t schnittAbweisungen_ = 0;

  // What the last build of this process read: the fingerprint of its inputs, taken before the
  // snapshot, and the content hash it gave. While the stored hash is that hash and the
  // fingerprint is unchanged, a counter jump cannot change the upload (bookings of the running
  // month are no input), and the build is spared. Kept in memory only: after a start the first
  // jump builds in full.
  struct Eingabebeleg {
    std::string periode;
    timeutil::Datum stichtag, schnitt;
    std::string stand, hash;
  };
  std::optional<Eingabebeleg> eingabebeleg_;
  bool eingabenUnveraendert(const basis::Kontext& ktx, const std::string& periode, const timeutil::Datum& stichtag,
                            const timeutil::Datum& schnitt, const std::string& gespeicherterHash);
};

}  // namespace vtro::app
