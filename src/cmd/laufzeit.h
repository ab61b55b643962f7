// The assembled runtime of `run` (and of the self-test): configuration, logger, stop token,
// database access, state file, cloud client and engine, with their close order.
//
// aufbauen opens the parts in a fixed order and, on a failure, closes what it had opened
// before and returns that part's error. Schliessen closes state file, pool, signal hook and
// log writer, in this order; it runs once (also from the destructor).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/dienst.h"
#include "basis/fehler.h"
#include "basis/kontext.h"
#include "cloudclient/cloudapi.h"
#include "config/config.h"
#include "db/store.h"
#include "logging/logging.h"
#include "plattform/plattform.h"
#include "state/state.h"

namespace vtro::cmd {

struct Laufzeit {
  config::Config cfg;
  logging::Logger log;
  basis::Kontext ctx = basis::Kontext::Hintergrund();  // the stop token
  std::unique_ptr<app::Dienst> dienst;
  std::optional<db::Store> store;
  std::unique_ptr<state::State> zustand;
  std::unique_ptr<cloudclient::CloudAPI> cloud;

  void Schliessen();
  ~Laufzeit() { Schliessen(); }

  // Filled by aufbauen: the pieces Schliessen releases besides state and pool.
  std::function<void()> signalLoesen;
  std::shared_ptr<logging::Schliesser> logSchliesser;
  bool geschlossen = false;
};

// What aufbauen takes from outside; the command passes the process's own.
struct Herkunft {
  const config::Quelle& quelle;
  const std::optional<basis::Error>& ladefehler;
  plattform::Plattform& plattform;
  std::string connectorVersion;
};

// Purpose "run" logs into the configured log file; "selftest" logs to standard error only.
basis::Ergebnis<std::unique_ptr<Laufzeit>> aufbauen(std::string_view zweck, const basis::Kontext& ktx,
                                                    const Herkunft& h);
// aufbauen with the process's shared configuration source and platform.
basis::Ergebnis<std::unique_ptr<Laufzeit>> aufbauen(std::string_view zweck, const basis::Kontext& ktx);

// The work function of `run`: assemble, run the engine until the stop token ends, close.
basis::Status laufenMit(const basis::Kontext& ktx);
// The same on the given platform (under the service host: one without signal hook).
basis::Status laufenMit(const basis::Kontext& ktx, plattform::Plattform& p);

}  // namespace vtro::cmd
