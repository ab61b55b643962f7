// The key-value store under the state file: one LMDB file with named databases.
//
// Speicher owns the LMDB environment of one file (no sub-folder, no LMDB lock file) and the
// exclusive flock on that file that keeps every other process out while it is open.
// Transactions run through Lies (read) and Schreibe (write); within the process write
// transactions exclude every other transaction, read transactions run beside each other.
// Schreibe grows the memory map when a change needs more room and repeats the change, so a
// callback passed to Schreibe may run more than once and must keep its results local until it
// succeeds. All members are safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "plattform/datei.h"
#include "plattform/sperre.h"

struct MDB_env;
struct MDB_txn;

namespace vtro::state::intern {

// An error of LMDB (or of the operating system, for errno values) as a German text.
basis::Error LmdbFehler(int rc);
// An operating-system error (errno) as a German text.
basis::Error SystemFehler(int err);

// A growing byte buffer for large values, kept in memory that may use huge pages; growing it
// never copies the bytes written so far. Throws std::bad_alloc when memory runs out, like the
// standard containers. Not thread-safe.
class Puffer {
 public:
  Puffer() = default;
  ~Puffer();
  Puffer(const Puffer&) = delete;
  Puffer& operator=(const Puffer&) = delete;

  void Anhaengen(std::string_view s);
  std::string_view Sicht() const { return {p_, laenge_}; }
  std::size_t Laenge() const { return laenge_; }

 private:
  void wachse(std::size_t mindestens);
  char* p_ = nullptr;
  std::size_t laenge_ = 0, kapazitaet_ = 0;
};

// Asks the system to back [anfang, anfang + laenge) with huge pages (large ranges only).
void grosseSeitenErbitten(void* anfang, std::size_t laenge);

// The flock on the file is held by another process for longer than the wait.
inline const basis::Sentinel ErrGesperrt{"Dateisperre nicht rechtzeitig erhalten"};

class Speicher;

// A read-write lock in which a waiting writer goes before readers that arrive after it.
using RwSperre = plattform::RwSperre;

// One transaction. Views returned by Hole and handed to Durchlaufe stay valid until the
// transaction ends or the next change within it.
class Txn {
 public:
  using Db = unsigned int;

  // The value under key, or nullopt when absent.
  basis::Ergebnis<std::optional<std::string_view>> Hole(Db db, std::string_view key);
  // Writes value under key (write transactions only).
  basis::Status Lege(Db db, std::string_view key, std::string_view value);
  // Writes the concatenation of `teile` under key, copying each piece once. A piece may be a
  // view of a value read in this transaction before its first change: the store never maps the
  // file writable, so nothing in the map changes before the commit, and pages freed by this
  // transaction are not reused within it.
  basis::Status LegeTeile(Db db, std::string_view key, const std::vector<std::string_view>& teile);
  // Reserves `laenge` bytes under key and lets `fuellen` write the value in place, so that a
  // large value is written once, straight into the store. An error of `fuellen` is returned
  // (the transaction must then not be committed).
  basis::Status LegeReserviert(Db db, std::string_view key, std::size_t laenge,
                               const std::function<basis::Status(std::span<char>)>& fuellen);
  // Deletes key; an absent key is no error.
  basis::Status Loesche(Db db, std::string_view key);
  // Calls f for every entry in byte order of the keys until f returns false.
  basis::Status Durchlaufe(Db db,
                           const std::function<bool(std::string_view key, std::string_view value)>& f);
  // Number of entries in db.
  basis::Ergebnis<std::uint64_t> Anzahl(Db db);
  // The next value of db's sequence (first 1; never handed out twice, also not after the
  // entries were deleted). The sequence is stored in the store's own sequence database and
  // never falls below the largest 8-byte big-endian key present in db.
  basis::Ergebnis<std::uint64_t> NaechsteSequenz(Db db);

 private:
  friend class Speicher;
  Txn(Speicher& s, MDB_txn* t) : s_(s), t_(t) {}
  basis::Error merke(int rc);

  Speicher& s_;
  MDB_txn* t_;
  bool voll_ = false;  // the map ran full: the caller grows it and repeats
};

class Speicher {
 public:
  // Opens or creates the file at pfad (mode 0600), waiting at most `warte` for the exclusive
  // lock; when it stays held, the error carries ErrGesperrt. `vorDemInhalt` runs once the lock
  // is held and before LMDB reads or writes the file, told whether the file is empty (new);
  // its error ends the open. A file that is not an LMDB file or is shorter than its own data
  // fails and is left unchanged.
  static basis::Ergebnis<std::unique_ptr<Speicher>> Oeffnen(
      const std::string& pfad, std::chrono::milliseconds warte,
      const std::function<basis::Status(bool leer)>& vorDemInhalt);

  ~Speicher();
  Speicher(const Speicher&) = delete;
  Speicher& operator=(const Speicher&) = delete;

  // Opens the named databases (creating missing ones) in one write transaction and returns
  // their handles in the same order.
  basis::Ergebnis<std::vector<Txn::Db>> Datenbanken(const std::vector<std::string>& namen);

  // Runs f in a read transaction.
  basis::Status Lies(const std::function<basis::Status(Txn&)>& f);
  // Runs f in a write transaction and commits when f succeeds; an error of f or of the commit
  // leaves the store unchanged. `neueBytes` estimates how much the change adds, so that the
  // map can grow before the first try.
  basis::Status Schreibe(std::size_t neueBytes, const std::function<basis::Status(Txn&)>& f);

  // Closes the environment and releases the lock. Idempotent.
  basis::Status Schliessen();

  // Current size of the memory map (for tests and benchmarks).
  std::size_t Kartengroesse() const;

 private:
  friend class Txn;
  Speicher() = default;
  basis::Status vorbereiten(std::size_t neueBytes);
  basis::Status wachse();

  mutable RwSperre mu_;
  MDB_env* env_ = nullptr;
  plattform::Datei sperre_;  // the store file itself, holding its exclusive lock
  std::map<Txn::Db, std::string> namen_;  // handle -> name, the key of its sequence
  Txn::Db sequenzen_ = 0;
  bool sequenzenOffen_ = false;
};

}  // namespace vtro::state::intern
