// Pieces of the start proof that tests examine on their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "basis/fehler.h"
#include "basis/text.h"

namespace vtro::einrichtung {

using basis::DauerText;

// The outcome of one pass over the log.
struct Suche {
  bool gefunden = false;
  std::string zuletzt;                // version of the last start line seen (not before the earliest time)
  std::optional<basis::Error> fehler;  // the log could not be opened or read to its end
};

// One pass over the log from its start: a start line of `version` whose time is not before
// `fruehestens`. A path that is no regular file fails at once; a line over 1 MiB is skipped.
Suche StartZeileSuchen(const std::string& log, const std::string& version,
                       std::chrono::system_clock::time_point fruehestens);

// The clock and the pause of AufStartWarten (tests pass a clock that a pause advances).
struct Warteuhr {
  std::function<std::chrono::steady_clock::time_point()> jetzt = std::chrono::steady_clock::now;
  std::function<void(std::chrono::nanoseconds)> schlafen;
};
basis::Status AufStartWartenMit(const std::string& log, const std::string& version,
                                std::chrono::system_clock::time_point fruehestens, std::chrono::nanoseconds grenze,
                                const Warteuhr& uhr);

}  // namespace vtro::einrichtung
