#include "state/state.h"

#include <fmt/format.h>

#include "dateirechte/dateirechte.h"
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

// An outbox entry is usable only when its JSON reads and its id is the one it is filed under:
// delivering it and then deleting it by id must hit exactly this key.
basis::Ergebnis<OutboxEintrag> lies(std::string_view key, std::string_view wert) {
  auto e = intern::EintragAusJSON(wert);
  if (!e) return e.error();
  auto id = idAus(key);
  if (!id || *id != e->ID)
    return Error(fmt::format("Outbox-Eintrag mit id {} liegt unter einem fremden Schlüssel", e->ID));
  return e;
}

// The first readable entry for which `passt` holds.
basis::Ergebnis<std::optional<OutboxEintrag>> erstesLesbares(
    Txn& tx, unsigned outbox, const std::function<bool(const OutboxEintrag&)>& passt) {
  std::optional<OutboxEintrag> gefunden;
  auto s = tx.Durchlaufe(outbox, [&](std::string_view k, std::string_view v) {
    auto e = lies(k, v);
    if (!e || !passt(*e)) return true;
    gefunden = std::move(*e);
    return false;
  });
  if (!s) return s.error();
  return gefunden;
}

}  // namespace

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

basis::Ergebnis<std::vector<Verworfen>> State::Einreihen(const model::SaldenUpload& upload,
                                                          const timeutil::Zeitpunkt& jetzt) {
  OutboxEintrag neu;
  neu.Versuche = 0;
  neu.NaechsterVersuch = jetzt;
  neu.EingereihtUm = jetzt;
  intern::Puffer uploadJSON;
  if (auto u = intern::UploadJSON(upload, uploadJSON); !u)
    return Error::Umhuellen("Upload nicht speicherbar: ", u.error());
  auto rest = intern::EintragRest(neu);
  if (!rest) return rest.error();

  std::vector<Verworfen> unlesbar;
  auto s = s_->Schreibe(uploadJSON.Laenge() + rest->size() + 64, [&](Txn& tx) -> Status {
    unlesbar.clear();
    std::vector<std::string> weg;
    auto d = tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto e = lies(k, v);
      if (!e) {
        weg.emplace_back(k);
        unlesbar.push_back(Verworfen{.ID = idAus(k).value_or(0), .Unlesbar = true});
      } else if (e->Upload.Periode == upload.Periode && e->Upload.Stichtag == upload.Stichtag) {
        weg.emplace_back(k);
      }
      return true;
    });
    if (!d) return d;
    // The id is taken before the deletions, so it also lies above the ids being removed.
    auto id = tx.NaechsteSequenz(outbox_);
    if (!id) return id.error();
    for (const auto& k : weg)
      if (auto l = tx.Loesche(outbox_, k); !l) return l;
    const std::string kopf = intern::EintragKopf(*id);
    return tx.LegeTeile(outbox_, schluessel(*id), {kopf, uploadJSON.Sicht(), *rest});
  });
  if (!s) return s.error();
  return unlesbar;
}

basis::Ergebnis<std::optional<OutboxEintrag>> State::Faellig(const timeutil::Zeitpunkt& jetzt) {
  // Only the head counts: a waiting head holds back every later entry.
  auto kopf = Kopf();
  if (kopf && *kopf && (*kopf)->NaechsterVersuch > jetzt) kopf->reset();
  return kopf;
}

basis::Ergebnis<std::optional<OutboxEintrag>> State::Kopf() {
  std::optional<OutboxEintrag> kopf;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto k = erstesLesbares(tx, outbox_, [](const OutboxEintrag&) { return true; });
    if (!k) return k.error();
    kopf = std::move(*k);
    return Ok();
  });
  if (!s) return s.error();
  return kopf;
}

basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> State::WartetInOutbox(std::string_view periode) {
  std::optional<timeutil::Zeitpunkt> t;
  auto s = s_->Lies([&](Txn& tx) -> Status {
    auto k = erstesLesbares(tx, outbox_,
                            [&](const OutboxEintrag& e) { return e.Upload.Periode == periode; });
    if (!k) return k.error();
    if (*k) t = (*k)->EingereihtUm;
    return Ok();
  });
  if (!s) return s.error();
  return t;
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
  return s_->Schreibe(0, [&](Txn& tx) { return tx.Loesche(outbox_, schluessel(id)); });
}

Status State::FehlversuchMitGrund(std::uint64_t id, const timeutil::Zeitpunkt& naechster,
                                  std::string_view hindernis) {
  const std::string key = schluessel(id);
  return s_->Schreibe(0, [&](Txn& tx) -> Status {
    auto v = tx.Hole(outbox_, key);
    if (!v) return v.error();
    if (!*v) return Ok();
    auto teile = intern::EintragZerlegen(**v);
    if (!teile) return teile.error();
    OutboxEintrag& e = teile->eintrag;
    if (e.ID != id)
      return Error(fmt::format("Outbox-Eintrag mit id {} liegt unter einem fremden Schlüssel", e.ID));
    e.Versuche += 1;
    e.NaechsterVersuch = naechster;
    e.Hindernis = std::string(hindernis);
    // The upload is written back byte for byte as it was stored.
    const std::string kopf = intern::EintragKopf(id);
    auto rest = intern::EintragRest(e);
    if (!rest) return rest.error();
    return tx.LegeTeile(outbox_, key, {kopf, teile->upload, *rest});
  });
}

basis::Ergebnis<std::vector<Verworfen>> State::Aufraeumen(const Pruefung& pruefung) {
  std::vector<Verworfen> bericht;
  auto s = s_->Schreibe(0, [&](Txn& tx) -> Status {
    bericht.clear();
    std::vector<std::string> weg;
    auto d = tx.Durchlaufe(outbox_, [&](std::string_view k, std::string_view v) {
      auto e = lies(k, v);
      if (!e) {
        weg.emplace_back(k);
        bericht.push_back(Verworfen{.ID = idAus(k).value_or(0), .Unlesbar = true});
        return true;
      }
      std::string grund = pruefung ? pruefung(*e) : std::string();
      if (!grund.empty()) {
        weg.emplace_back(k);
        bericht.push_back(Verworfen{.ID = e->ID,
                                    .Periode = e->Upload.Periode,
                                    .Stichtag = e->Upload.Stichtag,
                                    .Fassung = e->Upload.SchemaVersion,
                                    .Schnitt = e->Upload.ZusammengefasstBis,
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
  return bericht;
}

}  // namespace vtro::state
