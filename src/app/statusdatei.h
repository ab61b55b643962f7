// The status file: what the running service is doing, for `status` and for people who look
// beside the state file while the service holds it.
//
// The document is written by basis::JsonDokument with its members in a fixed order (see
// Dienst::StatusJson). The file is replaced as a whole: a temporary file in the same folder gets
// the access rule, then the content, then takes the place of the file in one step, so a reader
// (or a crash in the middle) only ever sees the previous or the new document, and a link or
// folder in its place is replaced, never written through.
#pragma once

#include <string>
#include <string_view>

#include <cstdint>
#include <utility>
#include <vector>

#include "basis/fehler.h"
#include "basis/json.h"
#include "state/state.h"

namespace vtro::app {

inline constexpr std::string_view kStatusName = "status.json";

// status.json in the folder of the state file.
std::string StatusPfad(const std::string& stateFile);

// The protected, atomic replacement described above.
basis::Status StatusDateiSchreiben(const std::string& pfad, std::string_view inhalt);

// Writes the members "outbox", "outbox_unlesbar" and "zustellungen" of the status document;
// the cloud's status is named for the delivery of `cloudPeriode` only (the one this run made).
basis::Status OutboxUndZustellungen(basis::JsonDokument& j,
                                   const std::pair<std::vector<state::OutboxZeile>, std::uint64_t>& outbox,
                                   const std::vector<state::Zustellmarke>& marken, const std::string& cloudPeriode,
                                   const std::string& cloudStatus);

}  // namespace vtro::app
