// The balance payload builder.
//
// Build turns one snapshot of the customer database into one upload: the balances of the
// company against every exchange partner and load carrier at the cut-off date, each with its
// carry-over up to the carry-over date and the single bookings after it, the master data, the
// import progress and the provenance, fingerprinted with the content hash.
//
// It refuses rather than guesses: an unclear provenance, a balance row that its carry-over and
// bookings do not add up to, or a partner or load carrier missing from the master data ends the
// build with a German error, and nothing is returned. Oddities that do not falsify a figure
// come back as warnings.
//
// Build reads no database and writes nothing; it draws 16 random bytes for the upload id.
// Thread-safe (no shared state apart from the time zone of timeutil).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "model/model.h"
#include "db/store.h"
#include "timeutil/timeutil.h"

namespace vtro::salden {

struct Bau {
  model::SaldenUpload Upload;
  std::vector<std::string> Warnungen;
};

// Fills the buffer with cryptographically random bytes, or fails.
using Zufallsquelle = std::function<basis::Status(std::span<unsigned char>)>;

// The operating system's secure random source.
basis::Status SystemZufall(std::span<unsigned char> puffer);

// Builds the upload of the period ending on `stichtag` (its last day) with the bookings up to
// and including `schnitt` summed into carry-overs. `jetzt` is the build time in Europe/Berlin.
// The snapshot is taken by value: pass it with std::move when it is no longer needed, so that
// its texts move into the upload instead of being copied. Each error is returned unchanged
// (the caller adds "Payload-Bau: ").
basis::Ergebnis<Bau> Build(timeutil::Datum stichtag, timeutil::Datum schnitt, std::string_view connectorVersion,
                           db::Snapshot snap, const timeutil::Zeitpunkt& jetzt,
                           const Zufallsquelle& zufall = SystemZufall);

// Accepts exactly "0" or "1"; anything else fails with "system.saldocalc hat den unerwarteten
// Wert %q (erlaubt: "0" oder "1") — die Saldo-Richtung wäre geraten".
basis::Status PruefeSaldocalc(std::string_view saldocalc);

// Version-4 UUID text (lower-case hex, 8-4-4-4-12) from 16 random bytes; the version and
// variant bits are set here.
std::string UuidV4(std::span<const unsigned char, 16> bytes);

}  // namespace vtro::salden
