// Pieces of the placement that tests examine on their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::einrichtung {

// The backup stamp of an instant: its UTC time as YYYY-MM-DDTHH-MM-SS.
std::string ZeitStempel(std::chrono::system_clock::time_point t);

// Writes `inhalt` into a new file ".vtro-exe-…" in `ordner` with the first half of the
// protected write (dateirechte::GeschuetztVorbereiten, program rights), its errors in the
// placement's words. On failure the file is gone. Returns its path.
basis::Ergebnis<std::string> TemporaerSchreiben(const std::string& ordner, std::string_view inhalt);

}  // namespace vtro::einrichtung
