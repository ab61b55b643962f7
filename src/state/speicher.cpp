#include "state/speicher.h"

#include <lmdb.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace vtro::state::intern {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// How large a fresh map starts, how much room stays free beyond an announced change (branch
// pages, the free list, small keys) and the step of growth: the system decides, because on
// some systems the map's size is also the file's.
const plattform::KartenRegel kKarte = plattform::SpeicherKarte();
// A change that keeps running the map full after this many doublings is given up. Enough to
// take an unannounced change of some hundred MiB from the smallest start (128 KiB on
// Windows: 16 doublings reach 8 GiB).
constexpr int kMaxWachstum = 16;

std::size_t aufrunden(std::size_t n, std::size_t auf) { return (n + auf - 1) / auf * auf; }

MDB_val wert(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view sicht(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::string schluesselBE(std::uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return k;
}

std::optional<std::uint64_t> zahlBE(std::string_view k) {
  if (k.size() != 8) return std::nullopt;
  std::uint64_t n = 0;
  for (unsigned char c : k) n = (n << 8) | c;
  return n;
}

}  // namespace

void grosseSeitenErbitten(void* anfang, std::size_t laenge) {
  // Filling a large value touches every page once; with 4 KiB pages the page faults cost more
  // than the copy and the write together. A hint only: without huge pages nothing changes.
  if (laenge < 4 * kMiB) return;
  plattform::GrosseSeitenErbitten(anfang, laenge);
}

Puffer::~Puffer() {
  plattform::GrossFreigeben(p_, kapazitaet_);
}

void Puffer::Anhaengen(std::string_view s) {
  if (s.empty()) return;
  if (laenge_ + s.size() > kapazitaet_) wachse(laenge_ + s.size());
  std::memcpy(p_ + laenge_, s.data(), s.size());
  laenge_ += s.size();
}

void Puffer::wachse(std::size_t mindestens) {
  constexpr std::size_t kRaster = 2 * kMiB;
  const std::size_t neu = aufrunden(std::max({mindestens, 2 * kapazitaet_, 4 * kMiB}), kRaster);
  void* p = p_ == nullptr ? plattform::GrossReservieren(neu) : plattform::GrossVergroessern(p_, kapazitaet_, neu);
  if (p == nullptr) throw std::bad_alloc();
  p_ = static_cast<char*>(p);
  kapazitaet_ = neu;
  grosseSeitenErbitten(p_, kapazitaet_);
}

basis::Error SystemFehler(int err) {
  const char* text = nullptr;
  switch (err) {
    case ENOENT: text = "Datei oder Verzeichnis nicht vorhanden"; break;
    case EACCES: text = "Zugriff verweigert"; break;
    case EPERM: text = "Vorgang nicht erlaubt"; break;
    case EISDIR: text = "ist ein Verzeichnis"; break;
    case ENOTDIR: text = "ein Teil des Pfads ist kein Verzeichnis"; break;
    case ENOSPC: text = "kein Platz mehr auf dem Datenträger"; break;
    case EROFS: text = "Dateisystem ist schreibgeschützt"; break;
    case EIO: text = "Ein-/Ausgabefehler"; break;
    case ENOMEM: text = "nicht genügend Arbeitsspeicher"; break;
    case ENOLCK: text = "keine Dateisperre verfügbar"; break;
    case EINVAL: text = "ungültiges Argument"; break;
    case EFBIG: text = "Datei zu groß"; break;
    case ENAMETOOLONG: text = "Pfad zu lang"; break;
    case ELOOP: text = "zu viele symbolische Verweise im Pfad"; break;
    default: break;
  }
  if (text != nullptr) return basis::Error(fmt::format("{} (errno {})", text, err));
  return basis::Error(fmt::format("Systemfehler {}: {}", err, plattform::SystemFehler(err).Text()));
}

basis::Error LmdbFehler(int rc) {
  const char* text = nullptr;
  switch (rc) {
    case MDB_INVALID: text = "die Datei ist keine LMDB-Datenbank"; break;
    case MDB_VERSION_MISMATCH: text = "die LMDB-Fassung der Datei passt nicht zu diesem Programm"; break;
    case MDB_CORRUPTED: text = "die Datei ist beschädigt (LMDB meldet eine ungültige Seite)"; break;
    case MDB_PAGE_NOTFOUND: text = "die Datei ist beschädigt (LMDB findet eine Seite nicht)"; break;
    case MDB_PANIC: text = "schwerer LMDB-Fehler, die Datei muss neu geöffnet werden"; break;
    case MDB_MAP_FULL: text = "der Speicherbereich der Datei ist voll"; break;
    case MDB_TXN_FULL: text = "zu viele Änderungen in einer Transaktion"; break;
    case MDB_INCOMPATIBLE: text = "eine Datenbank in der Datei hat ein unerwartetes Format"; break;
    case MDB_BAD_VALSIZE: text = "Schlüssel oder Wert mit ungültiger Länge"; break;
    case MDB_DBS_FULL: text = "zu viele benannte Datenbanken"; break;
    case MDB_BAD_TXN: text = "Transaktion nach einem Fehler nicht mehr nutzbar"; break;
    default: break;
  }
  if (text != nullptr) return basis::Error(fmt::format("{} ({})", text, mdb_strerror(rc)));
  if (rc > 0) return SystemFehler(rc);
  return basis::Error(fmt::format("LMDB-Fehler {}: {}", rc, mdb_strerror(rc)));
}

// ---- Txn ----

basis::Error Txn::merke(int rc) {
  if (rc == MDB_MAP_FULL) voll_ = true;
  return LmdbFehler(rc);
}

basis::Ergebnis<std::optional<std::string_view>> Txn::Hole(Db db, std::string_view key) {
  MDB_val k = wert(key), v{};
  int rc = mdb_get(t_, db, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>{};
  if (rc != 0) return merke(rc);
  return std::optional<std::string_view>{sicht(v)};
}

basis::Status Txn::Lege(Db db, std::string_view key, std::string_view value) {
  MDB_val k = wert(key), v = wert(value);
  int rc = mdb_put(t_, db, &k, &v, 0);
  if (rc != 0) return merke(rc);
  return basis::Ok();
}

basis::Status Txn::LegeTeile(Db db, std::string_view key, const std::vector<std::string_view>& teile) {
  std::size_t laenge = 0;
  for (auto t : teile) laenge += t.size();
  MDB_val k = wert(key), v{laenge, nullptr};
  int rc = mdb_put(t_, db, &k, &v, MDB_RESERVE);
  if (rc != 0) return merke(rc);
  auto* ziel = static_cast<char*>(v.mv_data);
  grosseSeitenErbitten(ziel, laenge);
  for (auto t : teile) {
    if (!t.empty()) std::memcpy(ziel, t.data(), t.size());
    ziel += t.size();
  }
  return basis::Ok();
}

basis::Status Txn::LegeReserviert(Db db, std::string_view key, std::size_t laenge,
                                  const std::function<basis::Status(std::span<char>)>& fuellen) {
  MDB_val k = wert(key), v{laenge, nullptr};
  int rc = mdb_put(t_, db, &k, &v, MDB_RESERVE);
  if (rc != 0) return merke(rc);
  auto* ziel = static_cast<char*>(v.mv_data);
  grosseSeitenErbitten(ziel, laenge);
  return fuellen(std::span<char>(ziel, laenge));
}

basis::Status Txn::Loesche(Db db, std::string_view key) {
  MDB_val k = wert(key);
  int rc = mdb_del(t_, db, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return merke(rc);
  return basis::Ok();
}

basis::Status Txn::Durchlaufe(Db db,
                              const std::function<bool(std::string_view, std::string_view)>& f) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(t_, db, &c);
  if (rc != 0) return merke(rc);
  MDB_val k{}, v{};
  rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
  while (rc == 0) {
    if (!f(sicht(k), sicht(v))) break;
    rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(c);
  if (rc != 0 && rc != MDB_NOTFOUND) return merke(rc);
  return basis::Ok();
}

basis::Ergebnis<std::uint64_t> Txn::Anzahl(Db db) {
  MDB_stat st{};
  int rc = mdb_stat(t_, db, &st);
  if (rc != 0) return merke(rc);
  return static_cast<std::uint64_t>(st.ms_entries);
}

basis::Ergebnis<std::uint64_t> Txn::NaechsteSequenz(Db db) {
  auto name = s_.namen_.find(db);
  if (!s_.sequenzenOffen_ || name == s_.namen_.end())
    return basis::Error("Sequenz für eine unbekannte Datenbank angefordert");
  // The stored value is the last id handed out. It never falls behind the largest key in the
  // database, so that a lost or damaged counter cannot hand out an id twice.
  std::uint64_t zuletzt = 0;
  auto gespeichert = Hole(s_.sequenzen_, name->second);
  if (!gespeichert) return gespeichert.error();
  if (*gespeichert) zuletzt = zahlBE(**gespeichert).value_or(0);
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(t_, db, &c);
  if (rc != 0) return merke(rc);
  MDB_val k{}, v{};
  rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
  mdb_cursor_close(c);
  if (rc != 0 && rc != MDB_NOTFOUND) return merke(rc);
  if (rc == 0) {
    // Keys of another length sort by bytes too; the largest id is the last 8-byte key, which
    // is only guaranteed to be the last key when all keys have 8 bytes. Scan otherwise.
    if (auto n = zahlBE(sicht(k))) {
      zuletzt = std::max(zuletzt, *n);
    } else {
      auto s = Durchlaufe(db, [&](std::string_view key, std::string_view) {
        if (auto m = zahlBE(key)) zuletzt = std::max(zuletzt, *m);
        return true;
      });
      if (!s) return s.error();
    }
  }
  if (zuletzt == UINT64_MAX) return basis::Error("die Sequenz ist erschöpft");
  const std::uint64_t naechste = zuletzt + 1;
  if (auto s = Lege(s_.sequenzen_, name->second, schluesselBE(naechste)); !s) return s.error();
  return naechste;
}

// ---- Speicher ----

basis::Ergebnis<std::unique_ptr<Speicher>> Speicher::Oeffnen(
    const std::string& pfad, std::chrono::milliseconds warte,
    const std::function<basis::Status(bool leer)>& vorDemInhalt) {
  std::unique_ptr<Speicher> s(new Speicher());

  // The lock sits on the store file itself, so any process that opens the store the same way
  // meets it, whatever folder it reaches the file through.
  // A link in place of the file is refused: the store must never write through it into some
  // other file.
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen | plattform::Schreiben | plattform::Anlegen |
                                            plattform::NieVerweis);
  if (!datei) {
    const auto* f = datei.error().Als<plattform::Systemfehler>();
    if (f != nullptr && f->nummer == ELOOP) return basis::Error("der Pfad ist ein symbolischer Link");
    return SystemFehler(f != nullptr ? f->nummer : EIO);
  }
  s->sperre_ = std::move(*datei);
  const auto frist = std::chrono::steady_clock::now() + warte;
  for (;;) {
    auto erhalten = s->sperre_.SperreVersuchen();
    if (!erhalten) return SystemFehler(erhalten.error().Als<plattform::Systemfehler>()->nummer);
    if (*erhalten) break;
    if (std::chrono::steady_clock::now() >= frist) return basis::Error(ErrGesperrt);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto vorher = s->sperre_.Abfragen();
  if (!vorher) return SystemFehler(vorher.error().Als<plattform::Systemfehler>()->nummer);
  if (vorher->art != plattform::Art::Datei) return basis::Error("keine gewöhnliche Datei");
  if (vorDemInhalt) {
    if (auto st = vorDemInhalt(vorher->groesse == 0); !st) return st.error();
  }

  int rc = mdb_env_create(&s->env_);
  if (rc != 0) {
    s->env_ = nullptr;
    return LmdbFehler(rc);
  }
  if ((rc = mdb_env_set_maxdbs(s->env_, 16)) != 0) return LmdbFehler(rc);
  // Enough address space for the data already in the file plus room to grow.
  std::size_t karte =
      std::max(kKarte.start, aufrunden(static_cast<std::size_t>(vorher->groesse), kKarte.rundung) + kKarte.zuschlag);
  if ((rc = mdb_env_set_mapsize(s->env_, karte)) != 0) return LmdbFehler(rc);
  // Never MDB_WRITEMAP: Txn::LegeTeile relies on the map staying unchanged until the commit.
  rc = mdb_env_open(s->env_, pfad.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) return LmdbFehler(rc);

  // LMDB opened the path by itself; it must be the very file we hold the lock on.
  mdb_filehandle_t lmdbGriff{};
  if ((rc = mdb_env_get_fd(s->env_, &lmdbGriff)) != 0) return LmdbFehler(rc);
  auto gesperrt = s->sperre_.Abfragen();
  if (!gesperrt) return SystemFehler(gesperrt.error().Als<plattform::Systemfehler>()->nummer);
  // A cast that fits both kinds of handle: a descriptor number and a Windows HANDLE.
  auto geoeffnet = plattform::GriffAbfragen((std::intptr_t)lmdbGriff);
  if (!geoeffnet) return SystemFehler(geoeffnet.error().Als<plattform::Systemfehler>()->nummer);
  if (gesperrt->geraet != geoeffnet->geraet || gesperrt->knoten != geoeffnet->knoten)
    return basis::Error("die Datei wurde während des Öffnens ersetzt");

  // Every page the newest meta page refers to must lie inside the file; a shortened file would
  // otherwise fault when a page beyond its end is touched.
  MDB_envinfo info{};
  MDB_stat st{};
  if ((rc = mdb_env_info(s->env_, &info)) != 0) return LmdbFehler(rc);
  if ((rc = mdb_env_stat(s->env_, &st)) != 0) return LmdbFehler(rc);
  const auto noetig = static_cast<std::uint64_t>(info.me_last_pgno + 1) * st.ms_psize;
  if (geoeffnet->groesse < noetig)
    return basis::Error(fmt::format("die Datei ist unvollständig ({} Bytes statt mindestens {})",
                                    geoeffnet->groesse, noetig));
  return s;
}

Speicher::~Speicher() { (void)Schliessen(); }

basis::Status Speicher::Schliessen() {
  std::unique_lock lock(mu_);
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (sperre_.Offen()) {
    if (auto st = sperre_.Schliessen(); !st) return SystemFehler(st.error().Als<plattform::Systemfehler>()->nummer);
  }
  return basis::Ok();
}

std::size_t Speicher::Kartengroesse() const {
  std::shared_lock lock(mu_);
  MDB_envinfo info{};
  if (env_ == nullptr || mdb_env_info(env_, &info) != 0) return 0;
  return info.me_mapsize;
}

basis::Status Speicher::vorbereiten(std::size_t neueBytes) {
  MDB_envinfo info{};
  MDB_stat st{};
  int rc = mdb_env_info(env_, &info);
  if (rc == 0) rc = mdb_env_stat(env_, &st);
  if (rc != 0) return LmdbFehler(rc);
  // Pages freed by the change itself only become reusable after it, so the new data must fit
  // behind the last page in use.
  const std::size_t belegt = (info.me_last_pgno + 1) * static_cast<std::size_t>(st.ms_psize);
  const std::size_t noetig = belegt + neueBytes + neueBytes / 16 + kKarte.reserve;
  if (noetig <= info.me_mapsize) return basis::Ok();
  const std::size_t neu = aufrunden(std::max(noetig, info.me_mapsize + info.me_mapsize / 2), kKarte.raster);
  rc = mdb_env_set_mapsize(env_, neu);
  if (rc != 0) return LmdbFehler(rc);
  return basis::Ok();
}

basis::Status Speicher::wachse() {
  MDB_envinfo info{};
  int rc = mdb_env_info(env_, &info);
  if (rc != 0) return LmdbFehler(rc);
  rc = mdb_env_set_mapsize(env_, aufrunden(info.me_mapsize * 2, kKarte.raster));
  if (rc != 0) return LmdbFehler(rc);
  return basis::Ok();
}

basis::Status Speicher::Lies(const std::function<basis::Status(Txn&)>& f) {
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return basis::Error("Zustandsdatei ist geschlossen");
  MDB_txn* t = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
  if (rc != 0) return LmdbFehler(rc);
  Txn tx(*this, t);
  basis::Status s = f(tx);
  mdb_txn_abort(t);
  return s;
}

basis::Status Speicher::Schreibe(std::size_t neueBytes, const std::function<basis::Status(Txn&)>& f) {
  std::unique_lock lock(mu_);
  if (env_ == nullptr) return basis::Error("Zustandsdatei ist geschlossen");
  if (auto s = vorbereiten(neueBytes); !s) return s;
  for (int versuch = 0;; ++versuch) {
    MDB_txn* t = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &t);
    if (rc != 0) return LmdbFehler(rc);
    Txn tx(*this, t);
    basis::Status s = f(tx);
    if (s) {
      rc = mdb_txn_commit(t);  // frees t also on failure
      if (rc == 0) return basis::Ok();
      if (rc == MDB_MAP_FULL) tx.voll_ = true;
      s = LmdbFehler(rc);
    } else {
      mdb_txn_abort(t);
    }
    if (!tx.voll_ || versuch >= kMaxWachstum) return s;
    if (auto w = wachse(); !w) return w;
  }
}

basis::Ergebnis<std::vector<Txn::Db>> Speicher::Datenbanken(const std::vector<std::string>& namen) {
  std::vector<Txn::Db> dbs;
  MDB_dbi seq = 0;
  auto s = Schreibe(0, [&](Txn& tx) -> basis::Status {
    dbs.clear();
    for (const auto& n : namen) {
      MDB_dbi d = 0;
      int rc = mdb_dbi_open(tx.t_, n.c_str(), MDB_CREATE, &d);
      if (rc != 0) return tx.merke(rc);
      dbs.push_back(d);
      namen_[d] = n;
    }
    int rc = mdb_dbi_open(tx.t_, "sequenzen", MDB_CREATE, &seq);
    if (rc != 0) return tx.merke(rc);
    return basis::Ok();
  });
  if (!s) return s.error();
  std::unique_lock lock(mu_);
  sequenzen_ = seq;
  sequenzenOffen_ = true;
  return dbs;
}

}  // namespace vtro::state::intern
