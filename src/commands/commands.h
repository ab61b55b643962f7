// Processing of one command from the cloud: checks, conversion into a staging row, insert,
// and the acknowledgement that reports the outcome.
//
// Every command ends in one of three ways: written ("processed"), already there ("duplicate"),
// or never writable ("failed" with a reason from ackgrund). A cause that may pass (database
// unreachable, time limit, cancellation) is returned as an error instead, and the command is
// not acknowledged, so that the cloud delivers it again.
//
// A value the connector cannot read is never sent back: reasons name the field and the form
// expected, never the value.
//
// Beyond the rule checks of each command kind, the conversions refuse what the staging tables
// would turn into a database error that repeats on every delivery: an empty or overlong
// command id, texts with control characters (NUL cannot be transmitted at all), indexed texts
// too long for an index entry, and frozen quantities beyond the columns' 32-bit range.
//
// Pure functions apart from the Speicher they are given; safe to call from several threads
// with separate Speicher (or one that is itself thread-safe).
#pragma once

#include <string_view>

#include "ackgrund/ackgrund.h"
#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/staging.h"
#include "model/model.h"
#include "timeutil/timeutil.h"

namespace vtro::commands {

inline constexpr std::string_view kTypBestaetigung = "stage_confirmation";
inline constexpr std::string_view kTypHinweis = "stage_hinweis";

inline constexpr std::string_view kProcessed = "processed";
inline constexpr std::string_view kDuplicate = "duplicate";
inline constexpr std::string_view kFailed = "failed";

// Longest command id and longest indexed text (cloud ids, periode, art), in characters. The
// staging tables index these columns, and an index entry holds at most about 2700 bytes;
// 255 characters are at most 1020 bytes.
inline constexpr std::size_t kKennungMaxZeichen = 255;

// The identity of "this command can never be processed". Find it anywhere in a chain with
// err.Als<DauerhaftFehler>().
struct DauerhaftFehler {
  ackgrund::Grund Grund;
};

// The error carrying DauerhaftFehler{g}; its text is the reason (g.Zeiger()).
basis::Error Dauerhaft(ackgrund::Grund g);

// The confirmation row of a "stage_confirmation" command, its bestaetigt_um as wall-clock
// seconds in `ort`. A failed check is an error carrying DauerhaftFehler.
basis::Ergebnis<db::StagingZeile> ZuStagingZeile(const model::Command& k, const timeutil::Zone& ort);
// The hint row of a "stage_hinweis" command, its erkannt_um as wall-clock seconds in `ort`.
basis::Ergebnis<db::HinweisZeile> ZuHinweisZeile(const model::Command& k, const timeutil::Zone& ort);

// Processes one command: converts it by its type, inserts the row through `speicher` and
// returns its acknowledgement (verarbeitet_um = `jetzt` in `ort`, whole seconds). A permanent
// failure (failed check, unknown type, insert error that db::IstDauerhaft classes as
// permanent) is a "failed" Ack, not an error. An error result is transient: nothing may be
// acknowledged for this command. For a "failed" Ack, `protokollgrund` (when given) receives
// the reason as the log may show it (ackgrund::Grund::Protokolltext).
basis::Ergebnis<model::Ack> Verarbeite(const basis::Kontext& ktx, db::Speicher& speicher, const timeutil::Zone& ort,
                                       const timeutil::Zeitpunkt& jetzt, const model::Command& k,
                                       std::string* protokollgrund = nullptr);

}  // namespace vtro::commands
