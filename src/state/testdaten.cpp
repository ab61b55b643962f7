/*
 * Builds sample uploads for tests and reads or plants raw records in an LMDB state file. The
 * numbers in an upload's rows and bookings come largely from one pseudo-random stream seeded by
 * the marker text, so the order of the draws is part of the result. A RohDatei holds one LMDB
 * environment from construction to destruction. Its reads and writes run in short transactions of
 * their own, and results are copied out before the transaction ends.
 */
#include "state/testdaten.h"

#include <lmdb.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

namespace vtro::state::testdaten {

namespace {

[[noreturn]] void abbruch(const char* was, int rc) {
  std::fprintf(stderr, "RohDatei: %s: %s\n", was, mdb_strerror(rc));
  std::abort();
}

void pruefe(const char* was, int rc) {
  if (rc != 0) abbruch(was, rc);
}

}  // namespace

std::string IdSchluessel(std::uint64_t id) {
  std::string k(8, '\0');
  // Fills from the last byte backwards, so id 258 ends in the bytes 01 02 after six zero bytes.
  // With the high byte first, LMDB's default bytewise key order is also the numeric order of the
  // ids.
  for (int i = 7; i >= 0; --i, id >>= 8) k[i] = static_cast<char>(id & 0xff);
  return k;
}

model::SaldenUpload Beispielupload(const std::string& periode, const std::string& stichtag,
                                   const std::string& markierung, std::size_t zielBytes) {
  model::SaldenUpload u;
  u.SchemaVersion = "1.2.0";
  u.UploadID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  u.ContentHash = markierung;
  u.ErzeugtUm = "2025-03-01T08:15:00+01:00";
  u.Quelle = {.DBVersion = "3.14.2",
              .ExtSchemaVersion = "7",
              .ConnectorVersion = "1.0.0",
              .Saldocalc = "1",
              .SaldoRichtung = 1,
              .OwnerTPKey = 1,
              .SourceChangeCounters = {.Bewegungen = 412, .BewegungenKopf = 97, .Tauschpartner = 3, .Ladungstraeger = 1},
              .GelesenUm = "2025-03-01T08:14:59+01:00"};
  u.Periode = periode;
  u.Stichtag = stichtag;
  u.ZusammengefasstBis = "2025-01-31";
  // The lowest bit is forced on because a xorshift generator started at zero yields zero forever.
  // std::hash may differ between standard libraries, so the drawn numbers are not fixed across
  // platforms.
  std::uint64_t zufall = std::hash<std::string>{}(markierung) | 1;
  // Yields values from 0 to 99999. Adding, removing or reordering a call shifts the values drawn
  // after it.
  auto naechste = [&zufall]() {
    zufall ^= zufall << 13;
    zufall ^= zufall >> 7;
    zufall ^= zufall << 17;
    return static_cast<std::int64_t>(zufall % 100000);
  };
  // About 330 bytes per booking, 40 bookings per row.
  const std::size_t buchungen = std::max<std::size_t>(1, zielBytes / 330);
  std::int64_t key = 1000;
  for (std::size_t b = 0; b < buchungen; ++b) {
    // Booking 0 opens the first row, so Salden.back() below always has a row to refer to. With the
    // default 2000 bytes there are 2000 / 330 = 6 bookings, hence a single row.
    if (b % 40 == 0) {
      model::SaldoZeile z;
      z.PartnerTPKey = 10 + static_cast<std::int64_t>(b / 40);
      z.LtKey = 1 + naechste() % 7;
      z.Eingang = naechste();
      z.Ausgang = naechste();
      z.Saldo = z.Eingang - z.Ausgang;
      z.Veingang = z.Eingang;
      z.Vausgang = z.Ausgang;
      z.Vsaldo = z.Saldo;
      // Rows start at multiples of 40, so this sets the price balance on every second row and the
      // next line sets a carry-over on every third.
      if (b % 80 == 0) z.LtPriceSaldo = static_cast<double>(z.Saldo) * 12.5;
      if (b % 120 == 0) z.Uebertrag = model::Uebertrag{3, 40, 12, 40, 12};
      u.Salden.push_back(std::move(z));
    }
    model::Buchung bu;
    bu.BewegungKey = ++key;
    // The key is already incremented here: bookings 1002, 1003 and 1004 share header key 334.
    bu.KopfKey = key / 3;
    bu.Zeit = 1738368000 + naechste();
    bu.ZeitISO = "2025-02-01T07:30:00";
    bu.Belegnr = fmt::format("LS-2025-{:06}", naechste());
    if (b % 3 == 0) bu.KopfText = "Rückgabe Lager Süd — Tor 3";
    if (b % 5 == 0) bu.Bemerkung = "Palette beschädigt";
    bu.OwnerSeite = 1 + naechste() % 2;
    bu.Tp1Lt = naechste() % 50;
    bu.Tp1LtMulti = 1;
    bu.Tp2Lt = naechste() % 50;
    bu.Tp2LtMulti = 1;
    // Booking quantities are drawn separately from the row totals above, so the bookings of a row
    // do not add up to its balance.
    bu.Eingang = bu.Tp1Lt;
    bu.EingangMultifaktor = 1;
    bu.Ausgang = bu.Tp2Lt;
    bu.AusgangMultifaktor = 1;
    bu.ValidKey = b % 4 == 0 ? naechste() : 0;
    u.Salden.back().Buchungen.push_back(std::move(bu));
  }
  u.Stammdaten.Tauschpartner.push_back({.Key = 10, .Kurzbez = "MÜLLER", .Refno = "4711", .Bez1 = "Müller Logistik GmbH",
                                        .Bez2 = "", .Land = "DE", .Email = "dispo@example.org", .Inaktiv = false,
                                        .EditTime = 1738368000});
  u.Stammdaten.Ladungstraeger.push_back({.Key = 1, .Kurzbez = "EUR", .Refno = "1", .Bez1 = "Europalette",
                                         .Bez2 = "", .Weight = 25.0, .Inaktiv = false, .EditTime = std::nullopt});
  return u;
}

struct RohDatei::Impl {
  MDB_env* env = nullptr;

  MDB_dbi oeffne(MDB_txn* t, const std::string& name, bool anlegen) {
    MDB_dbi d = 0;
    // Without MDB_CREATE a missing bucket is an error and ends the program, so Hole and Schluessel
    // need a bucket that exists.
    pruefe("mdb_dbi_open", mdb_dbi_open(t, name.c_str(), anlegen ? MDB_CREATE : 0, &d));
    return d;
  }
};

RohDatei::RohDatei(const std::string& pfad) : impl_(new Impl) {
  pruefe("mdb_env_create", mdb_env_create(&impl_->env));
  // Named databases need this limit, and LMDB accepts it only before the environment is opened.
  pruefe("mdb_env_set_maxdbs", mdb_env_set_maxdbs(impl_->env, 32));
  pruefe("mdb_env_set_mapsize", mdb_env_set_mapsize(impl_->env, std::size_t{1} << 32));
  // MDB_NOSUBDIR makes the path the data file itself instead of a directory. MDB_NOLOCK turns off
  // LMDB's own locking, so the caller must keep other users of the file away.
  pruefe("mdb_env_open", mdb_env_open(impl_->env, pfad.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600));
}

RohDatei::~RohDatei() {
  mdb_env_close(impl_->env);
  delete impl_;
}

void RohDatei::Lege(const std::string& bucket, const std::string& key, const std::string& wert) {
  MDB_txn* t = nullptr;
  pruefe("mdb_txn_begin", mdb_txn_begin(impl_->env, nullptr, 0, &t));
  MDB_dbi d = impl_->oeffne(t, bucket, true);
  MDB_val k{key.size(), const_cast<char*>(key.data())}, v{wert.size(), const_cast<char*>(wert.data())};
  // With no flags set, an existing value under the same key is replaced.
  pruefe("mdb_put", mdb_put(t, d, &k, &v, 0));
  pruefe("mdb_txn_commit", mdb_txn_commit(t));
}

std::optional<std::string> RohDatei::Hole(const std::string& bucket, const std::string& key) {
  MDB_txn* t = nullptr;
  pruefe("mdb_txn_begin", mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &t));
  MDB_dbi d = impl_->oeffne(t, bucket, false);
  MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
  int rc = mdb_get(t, d, &k, &v);
  std::optional<std::string> r;
  // The value points into the memory map and is valid only during the transaction, so it is copied
  // before the abort below.
  if (rc == 0) r.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
  mdb_txn_abort(t);
  if (rc != 0 && rc != MDB_NOTFOUND) abbruch("mdb_get", rc);
  return r;
}

std::vector<std::string> RohDatei::Schluessel(const std::string& bucket) {
  MDB_txn* t = nullptr;
  pruefe("mdb_txn_begin", mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &t));
  MDB_dbi d = 0;
  if (bucket.empty())
    pruefe("mdb_dbi_open", mdb_dbi_open(t, nullptr, 0, &d));  // the main database: one key per bucket
  else
    d = impl_->oeffne(t, bucket, false);
  MDB_cursor* c = nullptr;
  pruefe("mdb_cursor_open", mdb_cursor_open(t, d, &c));
  std::vector<std::string> keys;
  MDB_val k{}, v{};
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
    keys.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
  // LMDB does not free a cursor along with a read-only transaction, so it is closed explicitly.
  mdb_cursor_close(c);
  mdb_txn_abort(t);
  return keys;
}

std::vector<std::string> RohDatei::Buckets() { return Schluessel(""); }

bool RohDatei::HatBucket(const std::string& name) {
  // Searches the list of names because opening a missing bucket through oeffne would end the
  // program.
  for (const auto& b : Buckets())
    if (b == name) return true;
  return false;
}

}  // namespace vtro::state::testdaten
