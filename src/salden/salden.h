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
#include <memory>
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

// The bookings of a snapshot in a packed form (integers as variable-length numbers, texts with
// their length), filled as the snapshot read delivers them: a fraction of the space their
// records or their JSON take. Not thread-safe.
class Entwurf;
class Buchungsband;
// (described below)
basis::Ergebnis<Entwurf> Entwerfen(timeutil::Datum stichtag, timeutil::Datum schnitt, std::string_view connectorVersion,
                                   db::Snapshot snap, Buchungsband band, const timeutil::Zeitpunkt& jetzt,
                                   const Zufallsquelle& zufall = SystemZufall);

class Buchungsband {
 public:
  struct Daten;
  Buchungsband();
  ~Buchungsband();
  Buchungsband(Buchungsband&&) noexcept;
  Buchungsband& operator=(Buchungsband&&) noexcept;

  void Anhaengen(const db::BuchungZeile& b);
  std::size_t Anzahl() const;
  // Bytes held (packed data and index), for benchmarks.
  std::size_t Bytes() const;

 private:
  friend class Entwurf;
  friend basis::Ergebnis<Entwurf> Entwerfen(timeutil::Datum, timeutil::Datum, std::string_view, db::Snapshot,
                                            Buchungsband, const timeutil::Zeitpunkt&, const Zufallsquelle&);
  std::unique_ptr<Daten> d_;
};

// An upload ready to be written: its header members and balance rows as records (the rows'
// booking lists empty, the content hash not yet known) and the bookings in a Buchungsband. Its
// JSON is written once, straight into its destination, and the content hash is computed in
// the same pass; no record tree of the bookings and no second copy of the text exist.
class Entwurf {
 public:
  Entwurf(Entwurf&&) noexcept;
  Entwurf& operator=(Entwurf&&) noexcept;
  ~Entwurf();

  // The upload without bookings; ContentHash is empty.
  const model::SaldenUpload& Kopf() const { return kopf_; }
  const std::vector<std::string>& Warnungen() const { return warnungen_; }
  // The exact length of the upload's JSON.
  std::size_t Laenge() const { return laenge_; }
  // Writes the upload's JSON into `ziel`, which must hold exactly Laenge() bytes, and returns
  // the content hash, which also stands in its place in the text. The bytes are those that
  // Build's upload gives (state's UploadJSON) for the same snapshot, random bytes and time.
  // May be called again (each call writes the same text). Errors: those of
  // canonical::ContentHash; a text that is not UTF-8; a text of another length than Laenge().
  basis::Ergebnis<std::string> Schreibe(std::span<char> ziel) const;

 private:
  friend basis::Ergebnis<Entwurf> Entwerfen(timeutil::Datum, timeutil::Datum, std::string_view, db::Snapshot,
                                            Buchungsband, const timeutil::Zeitpunkt&, const Zufallsquelle&);
  Entwurf();
  struct Zeilenbereich {
    std::size_t anfang = 0, ende = 0;  // range in the band's sorted index
  };
  model::SaldenUpload kopf_;
  std::vector<Zeilenbereich> bereiche_;  // per balance row of kopf_
  std::vector<std::string> warnungen_;
  Buchungsband band_;
  std::size_t laenge_ = 0;
};

// Like Build, but the bookings come from `band` (followed by those left in snap.Buchungen) and
// the result is an Entwurf: the same checks, errors and warnings in the same order, except the
// errors of the content hash, which come from Entwurf::Schreibe.
basis::Ergebnis<Entwurf> Entwerfen(timeutil::Datum stichtag, timeutil::Datum schnitt, std::string_view connectorVersion,
                                   db::Snapshot snap, Buchungsband band, const timeutil::Zeitpunkt& jetzt,
                                   const Zufallsquelle& zufall);

// Accepts exactly "0" or "1"; anything else fails with "system.saldocalc hat den unerwarteten
// Wert %q (erlaubt: "0" oder "1") — die Saldo-Richtung wäre geraten".
basis::Status PruefeSaldocalc(std::string_view saldocalc);

// Version-4 UUID text (lower-case hex, 8-4-4-4-12) from 16 random bytes; the version and
// variant bits are set here.
std::string UuidV4(std::span<const unsigned char, 16> bytes);

}  // namespace vtro::salden
