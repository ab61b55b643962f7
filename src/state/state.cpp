#include "state/state.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "dateirechte/dateirechte.h"
#include "model/felder.h"
#include "state/json.h"
#include "state/speicher.h"

namespace vtro::state {

namespace {

using basis::Error;
using basis::Ok;
using basis::Status;
using intern::Txn;

constexpr std::string_view kZaehlerSchluessel = "aktuell";
constexpr std::string_view kDBVersion = "letzte_db_version";
constexpr std::string_view kSchnitt = "zusammengefasst_bis";
constexpr std::string_view kFassung = "zustellfassung";

std::string schluessel(std::uint64_t id) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i, id >>= 8) k[i] = static_cast<char>(id & 0xff);
  return k;
}

std::optional<std::uint64_t> idAus(std::string_view k) {
  if (k.size() != 8) return std::nullopt;
  std::uint64_t n = 0;
  for (unsigned char c : k) n = (n << 8) | c;
  return n;
}

}  // namespace

// Uploads known to be readable in this process, by entry id: their header and the length of
// their JSON text. The upload bytes of an entry never change while it exists: Einreihen writes
// every upload under a fresh id (ids are never reused), FehlversuchMitGrund writes them back
// unchanged, and while this State is open no other process writes the file (the lock). So the
// check of an upload, once made, holds for the rest of the entry's life in this process, and
// a retry or a scan beside a large waiting entry costs no pass over its upload. The memo is
// used only while the stored value keeps the layout EintragKopf(id) + upload + rest with the
// remembered length; the members after the upload are read anew every time.
struct State::Gedaechtnis {
  struct Upload {
    UploadKopf kopf;
    std::size_t laenge = 0;
  };
  std::mutex mu;
  std::unordered_map<std::uint64_t, Upload> uploads;
};

// A readable entry: UploadJson empty, `upload` viewing the stored text of its upload.
struct State::Gelesen {
  OutboxEintrag eintrag;
  std::string_view upload;
};

State::State() : gedaechtnis_(std::make_unique<Gedaechtnis>()) {}

// An outbox entry is usable only when its JSON reads and its id is the one it is filed under:
// delivering it and then deleting it by id must hit exactly this key.
basis::Ergebnis<State::Gelesen> State::lies(std::string_view key, std::string_view wert) {
  const auto id = idAus(key);
  if (id) {
    std::optional<Gedaechtnis::Upload> bekannt;
    {
      std::lock_guard lk(gedaechtnis_->mu);
      if (auto it = gedaechtnis_->uploads.find(*id); it != gedaechtnis_->uploads.end()) bekannt = it->second;
    }
    if (bekannt) {
      const std::string kopf = intern::EintragKopf(*id);
      const std::size_t ende = kopf.size() + bekannt->laenge;
      if (wert.size() > ende && wert.starts_with(kopf)) {
        if (auto e = intern::EintragRestLesen(*id, wert.substr(ende))) {
          e->Upload = std::move(bekannt->kopf);
          return Gelesen{std::move(*e), wert.substr(kopf.size(), bekannt->laenge)};
        }
      }
    }
  }
  auto g = intern::EintragZerlegen(wert);
  if (!g) return g.error();
  if (!id || *id != g->eintrag.ID)
    return Error(fmt::format("Outbox-Eintrag mit id {} liegt unter einem fremden Schlüssel", g->eintrag.ID));
  // Remembered only in the layout Einreihen writes, where the upload's place follows from its
  // length.
  const std::string kopf = intern::EintragKopf(*id);
  if (wert.starts_with(kopf) && g->upload.data() == wert.data() + kopf.size()) {
    std::lock_guard lk(gedaechtnis_->mu);
    gedaechtnis_->uploads[*id] = Gedaechtnis::Upload{g->eintrag.Upload, g->upload.size()};
  }
  return Gelesen{std::move(g->eintrag), g->upload};
}

void State::vergiss(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lk(gedaechtnis_->mu);
  for (auto id : ids) gedaechtnis_->uploads.erase(id);
}

basis::Ergebnis<model::SaldenUpload> UploadAus(const OutboxEintrag& e) {
  if (e.UploadJson.empty()) return Error("Outbox-Eintrag ohne Upload-Bytes");
  return model::AusJson<model::SaldenUpload>(e.UploadJson);
}

// ---- opening and closing ----

basis::Ergebnis<std::unique_ptr<State>> State::Open(const std::string& pfad) {
  const std::string ordner = dateirechte::OrdnerVon(pfad);
  // The root folder is never taken over: its rights belong to the system.
  if (ordner != "." && ordner != "/") {
    if (auto s = dateirechte::AnlegenUndAbsichern(ordner, 0700); !s)
      return Error::Umhuellen("Zustandsverzeichnis: ", s.error());
  }

  const auto rechtsfehler = [](const Error& e) {
    return Error::Kette(e.Text() +
                            " — die Zustandsdatei haelt die Outbox mit Partnerdaten und darf "
                            "nicht fuer jeden lesbar sein",
                        e);
  };

  // A new (empty) file gets the rule before the store writes its first pages into it. An
  // existing file gets it only once it has proved to be a state file, so that a wrong path
  // never changes the rights of some other program's file.
  std::optional<Error> rechteFehler;
  auto sp = intern::Speicher::Oeffnen(pfad, kSperrWartezeit, [&](bool leer) -> Status {
    if (!leer) return Ok();
    auto s = dateirechte::Absichern(pfad, 0600);
    if (!s) rechteFehler = s.error();
    return s;
  });
  if (!sp) {
    if (rechteFehler) return rechtsfehler(*rechteFehler);
    if (sp.error().Ist(intern::ErrGesperrt))
      return Error::Kette(fmt::format("{}: {}", ErrDateiGehalten.text, pfad), Error(ErrDateiGehalten));
    return Error::Kette(fmt::format("Zustandsdatei {} nicht oeffenbar: {}", pfad, sp.error().Text()),
                        sp.error());
  }
  if (auto s = dateirechte::Absichern(pfad, 0600); !s) {
    (void)(*sp)->Schliessen();
    return rechtsfehler(s.error());
  }

  std::unique_ptr<State> st(new State());
  st->s_ = std::move(*sp);
  auto dbs = st->s_->Datenbanken({"zaehler", "outbox", "hashes", "meta", "zustellungen"});
  if (!dbs) {
    (void)st->s_->Schliessen();
    return Error::Umhuellen("Zustandsdatei nicht initialisierbar: ", dbs.error());
  }
  st->zaehler_ = (*dbs)[0];
  st->outbox_ = (*dbs)[1];
  st->hashes_ = (*dbs)[2];
  st->meta_ = (*dbs)[3];
  st->zustellungen_ = (*dbs)[4];
  return st;
}

State::~State() { (void)Close(); }

Status State::Close() {
  if (!s_) return Ok();
  return s_->Schliessen();
}

// ---- markers ----

basis::Ergebnis<std::optional<model::SourceChangeCounters>> State::LadeZaehler() {
  std::optional<model::SourceChangeCounters> z;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto v = tx.Hole(zaehler_, kZaehlerSchluessel);
    if (!v) return v.error();
    if (!*v) return Ok();
    auto gelesen = intern::ZaehlerAusJSON(**v);
    if (!gelesen) return Error::Umhuellen("gespeicherte Änderungszähler unlesbar: ", gelesen.error());
    z = *gelesen;
    return Ok();
  });
  if (!s) return s.error();
  return z;
}

Status State::SpeichereZaehler(const model::SourceChangeCounters& z) {
  auto json = intern::ZaehlerJSON(z);
  if (!json) return json.error();
  return s_->Schreibe(json->size(), [&](Txn& tx) { return tx.Lege(zaehler_, kZaehlerSchluessel, *json); });
}

basis::Ergebnis<std::optional<std::string>> State::LetzterHash(std::string_view periode) {
  std::optional<std::string> h;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto v = tx.Hole(hashes_, periode);
    if (!v) return v.error();
    if (*v) h = std::string(**v);
    return Ok();
  });
  if (!s) return s.error();
  return h;
}

Status State::SpeichereHash(std::string_view periode, std::string_view hash) {
  return s_->Schreibe(hash.size(), [&](Txn& tx) { return tx.Lege(hashes_, periode, hash); });
}

basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> State::LetzteZustellung(std::string_view periode) {
  std::optional<timeutil::Zeitpunkt> t;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto v = tx.Hole(zustellungen_, periode);
    if (!v) return v.error();
    if (!*v) return Ok();
    if (auto z = timeutil::ParseInstant(**v)) t = *z;
    return Ok();
  });
  if (!s) return s.error();
  return t;
}

Status State::SpeichereZustellung(std::string_view periode, const timeutil::Zeitpunkt& t) {
  const std::string text = timeutil::RFC3339NanoUTC(t);
  return s_->Schreibe(text.size(), [&](Txn& tx) { return tx.Lege(zustellungen_, periode, text); });
}

basis::Ergebnis<std::string> State::LetzteDBVersion() {
  std::string version;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto v = tx.Hole(meta_, kDBVersion);
    if (!v) return v.error();
    if (*v) version = std::string(**v);
    return Ok();
  });
  if (!s) return s.error();
  return version;
}

Status State::SpeichereDBVersion(std::string_view version) {
  return s_->Schreibe(version.size(), [&](Txn& tx) { return tx.Lege(meta_, kDBVersion, version); });
}

basis::Ergebnis<std::optional<timeutil::Datum>> State::Schnitt() {
  std::optional<timeutil::Datum> d;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto v = tx.Hole(meta_, kSchnitt);
    if (!v) return v.error();
    if (!*v) return Ok();
    if (auto tag = timeutil::ParseStichtag(**v)) d = *tag;
    return Ok();
  });
  if (!s) return s.error();
  return d;
}

Status State::SpeichereSchnitt(const timeutil::Datum& tag) {
  const std::string text = timeutil::DatumText(tag);
  return s_->Schreibe(text.size(), [&](Txn& tx) { return tx.Lege(meta_, kSchnitt, text); });
}

basis::Ergebnis<std::optional<Zustellfassung>> State::LetzteFassung() {
  std::optional<Zustellfassung> f;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto v = tx.Hole(meta_, kFassung);
    if (!v) return v.error();
    if (!*v) return Ok();
    if (auto gelesen = intern::FassungAusJSON(**v)) f = std::move(*gelesen);
    return Ok();
  });
  if (!s) return s.error();
  return f;
}

Status State::SpeichereFassung(std::string_view fassung, std::string_view periode, std::string_view hash) {
  auto json = intern::FassungJSON(
      Zustellfassung{std::string(fassung), std::string(periode), std::string(hash)});
  if (!json) return json.error();
  return s_->Schreibe(json->size(), [&](Txn& tx) { return tx.Lege(meta_, kFassung, *json); });
}

// ---- outbox ----

namespace {

// The first part of every Einreihen, in its transaction: every unreadable entry and every entry
// of the same periode and stichtag deleted, the new entry's id drawn (before the deletions, so
// that it also lies above the ids being removed).
template <class Lies>
Status raeumeVorEinreihen(Txn& tx, unsigned outbox, std::string_view periode, std::string_view stichtag, Lies&& lies,
                          std::vector<Verworfen>& unlesbar, std::vector<std::uint64_t>& wegIds, std::uint64_t& neueId) {
  unlesbar.clear();
  wegIds.clear();
  std::vector<std::string> weg;
  auto d = tx.Durchlaufe(outbox, [&](std::string_view k, std::string_view v) {
    auto e = lies(k, v);
    const bool gleicheStelle = e && e->eintrag.Upload.Periode == periode && e->eintrag.Upload.Stichtag == stichtag;
    if (!e) unlesbar.push_back(Verworfen{.ID = idAus(k).value_or(0), .Unlesbar = true});
    if (!e || gleicheStelle) {
      weg.emplace_back(k);
      if (auto id = idAus(k)) wegIds.push_back(*id);
    }
    return true;
  });
  if (!d) return d;
  auto id = tx.NaechsteSequenz(outbox);
  if (!id) return id.error();
  for (const auto& k : weg)
    if (auto l = tx.Loesche(outbox, k); !l) return l;
  neueId = *id;
  return Ok();
}

}  // namespace

basis::Ergebnis<std::vector<Verworfen>> State::Einreihen(UploadKopf kopf, std::size_t laenge,
                                                          const UploadSchreiber& schreibe,
                                                          const timeutil::Zeitpunkt& jetzt) {
  OutboxEintrag neu;
  neu.Versuche = 0;
  neu.NaechsterVersuch = jetzt;
  neu.EingereihtUm = jetzt;
  auto rest = intern::EintragRest(neu);
  if (!rest) return rest.error();

  std::vector<Verworfen> unlesbar;
  std::vector<std::uint64_t> wegIds;
  std::uint64_t neueId = 0;
  UploadKopf fertig;
  auto s = s_->Schreibe(laenge + rest->size() + 64, [&](Txn& tx) -> Status {
    auto lesen = [this](std::string_view k, std::string_view v) { return lies(k, v); };
    if (auto r = raeumeVorEinreihen(tx, outbox_, kopf.Periode, kopf.Stichtag, lesen, unlesbar, wegIds, neueId); !r)
      return r;
    const std::string k = intern::EintragKopf(neueId);
    return tx.LegeReserviert(outbox_, schluessel(neueId), k.size() + laenge + rest->size(), [&](std::span<char> ziel) -> Status {
      std::memcpy(ziel.data(), k.data(), k.size());
      std::memcpy(ziel.data() + k.size() + laenge, rest->data(), rest->size());
      fertig = kopf;
      return schreibe(ziel.subspan(k.size(), laenge), fertig);
    });
  });
  if (!s) return s.error();
  vergiss(wegIds);
  {
    std::lock_guard lk(gedaechtnis_->mu);
    gedaechtnis_->uploads[neueId] = Gedaechtnis::Upload{std::move(fertig), laenge};
  }
  return unlesbar;
}

basis::Ergebnis<std::vector<Verworfen>> State::Einreihen(const model::SaldenUpload& upload,
                                                          const timeutil::Zeitpunkt& jetzt) {
  OutboxEintrag neu;
  neu.Versuche = 0;
  neu.NaechsterVersuch = jetzt;
  neu.EingereihtUm = jetzt;
  // The upload's JSON is written once, straight into the value reserved in the store; the
  // reservation takes its exact length, computed from the record without writing the text.
  std::size_t n = model::Laenge(upload);
  auto rest = intern::EintragRest(neu);
  if (!rest) return rest.error();

  std::vector<Verworfen> unlesbar;
  std::vector<std::uint64_t> wegIds;
  std::uint64_t neueId = 0;
  const auto legen = [&](Txn& tx, std::uint64_t id) -> Status {
    const std::string kopf = intern::EintragKopf(id);
    return tx.LegeReserviert(outbox_, schluessel(id), kopf.size() + n + rest->size(), [&](std::span<char> ziel) -> Status {
      std::memcpy(ziel.data(), kopf.data(), kopf.size());
      std::memcpy(ziel.data() + kopf.size() + n, rest->data(), rest->size());
      return intern::UploadJSONIn(upload, ziel.subspan(kopf.size(), n));
    });
  };
  auto s = s_->Schreibe(n + rest->size() + 64, [&](Txn& tx) -> Status {
    auto lesen = [this](std::string_view k, std::string_view v) { return lies(k, v); };
    if (auto r = raeumeVorEinreihen(tx, outbox_, upload.Periode, upload.Stichtag, lesen, unlesbar, wegIds, neueId); !r)
      return r;
    if (auto gelegt = legen(tx, neueId); gelegt) return gelegt;
    // The text did not fit the computed length (or cannot be written at all): its length is
    // counted by writing it, and the value is laid again. A text JSON cannot carry fails here.
    auto gezaehlt = intern::UploadJSONLaenge(upload);
    if (!gezaehlt) return Error::Umhuellen("Upload nicht speicherbar: ", gezaehlt.error());
    n = *gezaehlt;
    return legen(tx, neueId);
  });
  if (!s) return s.error();
  vergiss(wegIds);
  {
    // Written from the record just now: known to be readable.
    std::lock_guard lk(gedaechtnis_->mu);
    gedaechtnis_->uploads[neueId] = Gedaechtnis::Upload{KopfVon(upload), n};
  }
  return unlesbar;
}

basis::Ergebnis<std::optional<OutboxEintrag>> State::Faellig(const timeutil::Zeitpunkt& jetzt) {
  return erstes(&jetzt);
}

basis::Ergebnis<std::optional<OutboxEintrag>> State::Kopf() { return erstes(nullptr); }

basis::Ergebnis<bool> State::MitFaelligem(const timeutil::Zeitpunkt& jetzt, const Sender& senden) {
  bool gesendet = false;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    return tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto e = lies(k, v);
      if (!e) return true;
      if (e->eintrag.NaechsterVersuch <= jetzt) {
        gesendet = true;
        senden(e->eintrag, e->upload);
      }
      return false;
    });
  });
  if (!s) return s.error();
  return gesendet;
}

basis::Ergebnis<std::optional<OutboxEintrag>> State::erstes(const timeutil::Zeitpunkt* faelligBis) {
  std::optional<OutboxEintrag> kopf;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    kopf.reset();
    return tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto e = lies(k, v);
      if (!e) return true;
      // Only the first readable entry counts: a waiting head holds back every later entry.
      if (faelligBis == nullptr || e->eintrag.NaechsterVersuch <= *faelligBis) {
        kopf = std::move(e->eintrag);
        kopf->UploadJson = intern::GrosseKopie(e->upload);
      }
      return false;
    });
  });
  if (!s) return s.error();
  return kopf;
}

basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> State::WartetInOutbox(std::string_view periode) {
  std::optional<timeutil::Zeitpunkt> t;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    t.reset();
    return tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto e = lies(k, v);
      if (!e || e->eintrag.Upload.Periode != periode) return true;
      t = e->eintrag.EingereihtUm;
      return false;
    });
  });
  if (!s) return s.error();
  return t;
}

basis::Ergebnis<std::pair<std::vector<OutboxZeile>, std::uint64_t>> State::Uebersicht() {
  std::vector<OutboxZeile> zeilen;
  std::uint64_t unlesbar = 0;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    zeilen.clear();
    unlesbar = 0;
    return tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto e = lies(k, v);
      if (!e) {
        ++unlesbar;
      } else {
        zeilen.push_back(OutboxZeile{std::move(e->eintrag), e->upload.size()});
      }
      return true;
    });
  });
  if (!s) return s.error();
  return std::pair{std::move(zeilen), unlesbar};
}

basis::Ergebnis<std::vector<Zustellmarke>> State::Zustellmarken() {
  std::vector<Zustellmarke> marken;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    marken.clear();
    auto finde = [&](std::string_view periode) -> Zustellmarke& {
      for (auto& m : marken)
        if (m.Periode == periode) return m;
      marken.push_back(Zustellmarke{std::string(periode), {}, std::nullopt});
      return marken.back();
    };
    if (auto st = tx.Durchlaufe(hashes_, [&](std::string_view k, std::string_view v) {
          finde(k).ContentHash = std::string(v);
          return true;
        });
        !st)
      return st;
    return tx.Durchlaufe(zustellungen_, [&](std::string_view k, std::string_view v) {
      if (auto z = timeutil::ParseInstant(v)) finde(k).Daten = *z;
      return true;
    });
  });
  if (!s) return s.error();
  std::sort(marken.begin(), marken.end(), [](const auto& a, const auto& b) { return a.Periode < b.Periode; });
  return marken;
}

basis::Ergebnis<std::uint64_t> State::OutboxAnzahl() {
  std::uint64_t n = 0;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto a = tx.Anzahl(outbox_);
    if (!a) return a.error();
    n = *a;
    return Ok();
  });
  if (!s) return s.error();
  return n;
}

Status State::Erledigt(std::uint64_t id) {
  auto s = s_->Schreibe(0, [&](Txn& tx) { return tx.Loesche(outbox_, schluessel(id)); });
  if (s) vergiss({id});
  return s;
}

Status State::FehlversuchMitGrund(std::uint64_t id, const timeutil::Zeitpunkt& naechster,
                                  std::string_view hindernis) {
  const std::string key = schluessel(id);
  return s_->Schreibe(0, [&](Txn& tx) -> Status {
    auto v = tx.Hole(outbox_, key);
    if (!v) return v.error();
    if (!*v) return Ok();
    auto g = lies(key, **v);
    if (!g) return g.error();
    OutboxEintrag& e = g->eintrag;
    e.Versuche += 1;
    e.NaechsterVersuch = naechster;
    e.Hindernis = std::string(hindernis);
    // The upload is written back byte for byte as it was stored.
    const std::string kopf = intern::EintragKopf(id);
    auto rest = intern::EintragRest(e);
    if (!rest) return rest.error();
    return tx.LegeTeile(outbox_, key, {kopf, g->upload, *rest});
  });
}

basis::Ergebnis<std::vector<Verworfen>> State::Aufraeumen(const Pruefung& pruefung) {
  std::vector<Verworfen> bericht;
  std::vector<std::uint64_t> wegIds;
  auto s = s_->Schreibe(0, [&](Txn& tx) -> Status {
    bericht.clear();
    wegIds.clear();
    std::vector<std::string> weg;
    auto d = tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto g = lies(k, v);
      if (!g) {
        weg.emplace_back(k);
        if (auto id = idAus(k)) wegIds.push_back(*id);
        bericht.push_back(Verworfen{.ID = idAus(k).value_or(0), .Unlesbar = true});
        return true;
      }
      const OutboxEintrag& e = g->eintrag;
      std::string grund = pruefung ? pruefung(e) : std::string();
      if (!grund.empty()) {
        weg.emplace_back(k);
        wegIds.push_back(e.ID);
        bericht.push_back(Verworfen{.ID = e.ID,
                                    .Periode = e.Upload.Periode,
                                    .Stichtag = e.Upload.Stichtag,
                                    .Fassung = e.Upload.SchemaVersion,
                                    .Schnitt = e.Upload.ZusammengefasstBis,
                                    .Grund = std::move(grund)});
      }
      return true;
    });
    if (!d) return d;
    for (const auto& k : weg)
      if (auto l = tx.Loesche(outbox_, k); !l) return l;
    return Ok();
  });
  if (!s) return s.error();
  vergiss(wegIds);
  return bericht;
}

}  // namespace vtro::state
