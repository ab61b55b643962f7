#include "salden/salden.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "basis/text.h"
#include "canonical/canonical.h"
#include "plattform/datei.h"

namespace vtro::salden {

namespace {

// (counter-partner, load carrier): bookings, carry-overs and balance rows meet on this key.
struct Paar {
  int64_t tp, lt;
  bool operator==(const Paar&) const = default;
};

struct PaarHash {
  std::size_t operator()(const Paar& p) const {
    uint64_t x = static_cast<uint64_t>(p.tp) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(p.lt);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    return static_cast<std::size_t>(x);
  }
};

struct Gruppe {
  std::size_t anfang = 0, anzahl = 0;  // range in the flat list of booking indices
  std::optional<std::size_t> uebertrag;
  bool gedeckt = false;                 // a balance row names this pair
  std::optional<std::size_t> zeile;     // the row that took over its bookings
};

// 64-bit arithmetic that wraps instead of overflowing (no undefined behaviour; a wrapped sum
// cannot match a row's value that the database computed without overflow).
int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t minus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t mal(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

basis::Status pruefeHerkunft(const db::Snapshot& snap) {
  const auto& info = snap.Info;
  if (info.OwnerTPKey <= 0)
    return basis::Error("owner_tp_key ist nicht gesetzt — ohne Eigenfirma ist die Saldo-Perspektive undefiniert");
  if (auto st = PruefeSaldocalc(info.Saldocalc); !st) return st;
  if (info.SaldoRichtung != 1 && info.SaldoRichtung != -1)
    return basis::Error(fmt::format("saldo_richtung = {}, erlaubt sind nur 1 und -1", info.SaldoRichtung));
  for (const auto& s : snap.Salden)
    if (s.SaldoRichtung != info.SaldoRichtung)
      return basis::Error(fmt::format("saldo_richtung uneinheitlich: v_systeminfo sagt {}, die Zeile ({}/{}) sagt {}",
                                      info.SaldoRichtung, s.GegenTPKey, s.LtKey, s.SaldoRichtung));
  return basis::Ok();
}

// Does the row equal its carry-over plus its bookings?
basis::Status pruefeSumme(const model::SaldoZeile& z, int64_t r) {
  int64_t ein = 0, aus = 0, vein = 0, vaus = 0;
  if (z.Uebertrag) {
    ein = z.Uebertrag->Eingang;
    aus = z.Uebertrag->Ausgang;
    vein = z.Uebertrag->Veingang;
    vaus = z.Uebertrag->Vausgang;
  }
  for (const auto& b : z.Buchungen) {
    ein = plus(ein, b.Eingang);
    aus = plus(aus, b.Ausgang);
    vein = plus(vein, mal(b.Eingang, b.EingangMultifaktor));
    vaus = plus(vaus, mal(b.Ausgang, b.AusgangMultifaktor));
  }
  const struct {
    const char* name;
    int64_t zeile, berechnet;
  } vergleiche[] = {
      {"eingang", z.Eingang, ein},
      {"ausgang", z.Ausgang, aus},
      {"veingang", z.Veingang, vein},
      {"vausgang", z.Vausgang, vaus},
      {"saldo", z.Saldo, mal(r, minus(ein, aus))},
      {"vsaldo", z.Vsaldo, mal(minus(vein, vaus), r)},
  };
  for (const auto& v : vergleiche)
    if (v.zeile != v.berechnet)
      return basis::Error(fmt::format(
          "Zeile ({}/{}): {} = {}, aus Summe vor dem Schnitt und Buchungen berechnet {} — Payload in sich widersprüchlich",
          z.PartnerTPKey, z.LtKey, v.name, v.zeile, v.berechnet));
  return basis::Ok();
}

model::Buchung alsBuchung(db::BuchungZeile& b) {
  model::Buchung m;
  m.BewegungKey = b.BewegungKey;
  m.KopfKey = b.KopfKey;
  m.Zeit = b.Zeit;
  m.ZeitISO = timeutil::ISO(b.Zeit);
  m.Belegnr = std::move(b.Belegnr);
  m.KopfText = std::move(b.KopfText);
  m.Bemerkung = std::move(b.Bemerkung);
  m.OwnerSeite = b.Seite;
  m.Tp1Lt = b.Tp1Lt;
  m.Tp1LtMulti = b.Tp1LtMulti;
  m.Tp2Lt = b.Tp2Lt;
  m.Tp2LtMulti = b.Tp2LtMulti;
  m.Eingang = b.Eingang;
  m.EingangMultifaktor = b.EingangMultifaktor;
  m.Ausgang = b.Ausgang;
  m.AusgangMultifaktor = b.AusgangMultifaktor;
  m.ValidKey = b.ValidKey;
  return m;
}

// Step 2: balance rows with their carry-over and bookings, and the warnings.
basis::Status baueZeilen(db::Snapshot& snap, std::vector<model::SaldoZeile>& zeilen, std::vector<std::string>& warnungen) {
  const int64_t owner = snap.Info.OwnerTPKey;
  const int64_t r = snap.Info.SaldoRichtung;

  // Group the bookings by pair, keeping their order: count, then place indices in one list.
  std::unordered_map<Paar, std::size_t, PaarHash> index;
  std::vector<Gruppe> gruppen;
  auto gruppeVon = [&](Paar p) {
    auto [it, neu] = index.try_emplace(p, gruppen.size());
    if (neu) gruppen.emplace_back();
    return it->second;
  };
  std::vector<std::size_t> gruppeDerBuchung(snap.Buchungen.size());
  for (std::size_t i = 0; i < snap.Buchungen.size(); ++i) {
    const std::size_t g = gruppeVon({snap.Buchungen[i].GegenTPKey, snap.Buchungen[i].LtKey});
    ++gruppen[g].anzahl;
    gruppeDerBuchung[i] = g;
  }
  std::size_t pos = 0;
  for (auto& g : gruppen) {
    g.anfang = pos;
    pos += g.anzahl;
  }
  std::vector<std::size_t> reihe(snap.Buchungen.size());
  {
    std::vector<std::size_t> naechste(gruppen.size());
    for (std::size_t g = 0; g < gruppen.size(); ++g) naechste[g] = gruppen[g].anfang;
    for (std::size_t i = 0; i < snap.Buchungen.size(); ++i) reihe[naechste[gruppeDerBuchung[i]]++] = i;
  }
  gruppeDerBuchung = {};
  for (std::size_t j = 0; j < snap.Uebertraege.size(); ++j)
    gruppen[gruppeVon({snap.Uebertraege[j].GegenTPKey, snap.Uebertraege[j].LtKey})].uebertrag = j;

  zeilen.reserve(snap.Salden.size());
  for (const auto& s : snap.Salden) {
    auto it = index.find({s.GegenTPKey, s.LtKey});
    Gruppe* g = it == index.end() ? nullptr : &gruppen[it->second];
    if (g != nullptr) g->gedeckt = true;
    if (s.GegenTPKey == owner) {
      warnungen.push_back(fmt::format("Saldo-Zeile mit sich selbst übersprungen (tp_key {}, lt_key {})", s.GegenTPKey, s.LtKey));
      continue;
    }
    if (g == nullptr || (g->anzahl == 0 && !g->uebertrag))
      return basis::Error(fmt::format(
          "Saldo-Zeile ({}/{}) hat weder eine Summe vor dem Schnitt noch Einzelbuchungen — Snapshot inkonsistent", s.GegenTPKey,
          s.LtKey));

    model::SaldoZeile z;
    z.PartnerTPKey = s.GegenTPKey;
    z.LtKey = s.LtKey;
    z.Eingang = s.Eingang;
    z.Ausgang = s.Ausgang;
    z.Saldo = s.Saldo;
    z.Veingang = s.Veingang;
    z.Vausgang = s.Vausgang;
    z.Vsaldo = s.Vsaldo;
    z.LtPriceSaldo = s.LtPriceSaldo;
    if (g->zeile) {
      // A second row for the same pair: its bookings already moved into the first one.
      z.Buchungen = zeilen[*g->zeile].Buchungen;
    } else {
      z.Buchungen.reserve(g->anzahl);
      for (std::size_t k = g->anfang; k < g->anfang + g->anzahl; ++k) z.Buchungen.push_back(alsBuchung(snap.Buchungen[reihe[k]]));
      std::stable_sort(z.Buchungen.begin(), z.Buchungen.end(),
                       [](const model::Buchung& a, const model::Buchung& b) { return a.BewegungKey < b.BewegungKey; });
      g->zeile = zeilen.size();
    }
    if (g->uebertrag) {
      const auto& u = snap.Uebertraege[*g->uebertrag];
      if (u.Anzahl > 0) z.Uebertrag = model::Uebertrag{u.Anzahl, u.Eingang, u.Ausgang, u.Veingang, u.Vausgang};
    }
    if (auto st = pruefeSumme(z, r); !st) return st;
    zeilen.push_back(std::move(z));
  }

  const auto verwaist = std::count_if(gruppen.begin(), gruppen.end(), [](const Gruppe& g) { return !g.gedeckt; });
  if (verwaist > 0) warnungen.push_back(fmt::format("{} Buchungsgruppe(n) ohne zugehörige Saldo-Zeile", verwaist));

  std::stable_sort(zeilen.begin(), zeilen.end(), [](const model::SaldoZeile& a, const model::SaldoZeile& b) {
    return a.PartnerTPKey != b.PartnerTPKey ? a.PartnerTPKey < b.PartnerTPKey : a.LtKey < b.LtKey;
  });
  return basis::Ok();
}

model::Stammdaten stammdaten(db::Snapshot& snap) {
  model::Stammdaten m;
  m.Tauschpartner.reserve(snap.Tauschpartner.size());
  for (auto& t : snap.Tauschpartner)
    m.Tauschpartner.push_back(model::StammdatenTP{t.Key, std::move(t.Kurzbez), std::move(t.Refno), std::move(t.Bez1),
                                                  std::move(t.Bez2), std::move(t.Land), std::move(t.Email), t.Inaktiv,
                                                  t.EditTime});
  m.Ladungstraeger.reserve(snap.Ladungstraeger.size());
  for (auto& l : snap.Ladungstraeger)
    m.Ladungstraeger.push_back(model::StammdatenLT{l.Key, std::move(l.Kurzbez), std::move(l.Refno), std::move(l.Bez1),
                                                   std::move(l.Bez2), l.Weight, l.Inaktiv, l.EditTime});
  std::stable_sort(m.Tauschpartner.begin(), m.Tauschpartner.end(), [](auto& a, auto& b) { return a.Key < b.Key; });
  std::stable_sort(m.Ladungstraeger.begin(), m.Ladungstraeger.end(), [](auto& a, auto& b) { return a.Key < b.Key; });
  return m;
}

// Is `key` among the keys of a list sorted by key?
template <class V>
bool hatSchluessel(const V& liste, int64_t key) {
  auto it = std::lower_bound(liste.begin(), liste.end(), key, [](const auto& e, int64_t k) { return e.Key < k; });
  return it != liste.end() && it->Key == key;
}

basis::Status pruefeVollstaendig(const std::vector<model::SaldoZeile>& zeilen, const model::Stammdaten& m) {
  for (const auto& z : zeilen) {
    if (!hatSchluessel(m.Tauschpartner, z.PartnerTPKey))
      return basis::Error(fmt::format("Tauschpartner {} kommt im Saldo vor, fehlt aber in den Stammdaten", z.PartnerTPKey));
    if (!hatSchluessel(m.Ladungstraeger, z.LtKey))
      return basis::Error(fmt::format("Ladungsträger {} kommt im Saldo vor, fehlt aber in den Stammdaten", z.LtKey));
  }
  return basis::Ok();
}

// An import time in wall-clock seconds as an instant in the zone, if its year lies in 1970..9999.
std::optional<std::string> importZeit(const std::optional<int64_t>& wand, const timeutil::Zone& zone) {
  if (!wand) return std::nullopt;
  const timeutil::Zeitpunkt t = timeutil::WanduhrNachZeitpunkt(*wand, zone);
  const int64_t jahr = timeutil::DecodeWanduhr(timeutil::EncodeWanduhr(t)).jahr;
  if (jahr < 1970 || jahr > 9999) return std::nullopt;
  return timeutil::RFC3339(t);
}

}  // namespace

basis::Status PruefeSaldocalc(std::string_view saldocalc) {
  if (saldocalc == "0" || saldocalc == "1") return basis::Ok();
  return basis::Error("system.saldocalc hat den unerwarteten Wert " + basis::Quote(saldocalc) +
                      " (erlaubt: \"0\" oder \"1\") — die Saldo-Richtung wäre geraten");
}

basis::Status SystemZufall(std::span<unsigned char> puffer) {
  return plattform::Zufall(puffer.data(), puffer.size());
}

std::string UuidV4(std::span<const unsigned char, 16> b) {
  unsigned char u[16];
  std::copy(b.begin(), b.end(), u);
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[u[i] >> 4];
    s += kHex[u[i] & 0xF];
  }
  return s;
}

basis::Ergebnis<Bau> Build(timeutil::Datum stichtag, timeutil::Datum schnitt, std::string_view connectorVersion,
                           db::Snapshot snap, const timeutil::Zeitpunkt& jetzt, const Zufallsquelle& zufall) {
  if (auto st = pruefeHerkunft(snap); !st) return st.error();

  Bau bau;
  auto& u = bau.Upload;
  if (auto st = baueZeilen(snap, u.Salden, bau.Warnungen); !st) return st.error();
  snap.Buchungen = {};  // their texts live on in the upload; free the rest early

  u.Stammdaten = stammdaten(snap);
  if (auto st = pruefeVollstaendig(u.Salden, u.Stammdaten); !st) return st.error();

  unsigned char roh[16];
  if (auto st = zufall(roh); !st) return basis::Error::Umhuellen("Zufallsquelle nicht verfügbar: ", st.error());

  auto zone = timeutil::Zeitzone();
  if (!zone) return zone.error();

  u.SchemaVersion = std::string(model::kSchemaVersion);
  u.UploadID = UuidV4(std::span<const unsigned char, 16>(roh));
  u.ErzeugtUm = timeutil::RFC3339(jetzt);
  const auto& info = snap.Info;
  u.Quelle.DBVersion = info.DBVersion;
  u.Quelle.ExtSchemaVersion = info.ExtSchemaVersion;
  u.Quelle.ConnectorVersion = std::string(connectorVersion);
  u.Quelle.Saldocalc = info.Saldocalc;
  u.Quelle.SaldoRichtung = info.SaldoRichtung;
  u.Quelle.OwnerTPKey = info.OwnerTPKey;
  u.Quelle.SourceChangeCounters = model::SourceChangeCounters{snap.Zaehler.Bewegungen, snap.Zaehler.BewegungenKopf,
                                                              snap.Zaehler.Tauschpartner, snap.Zaehler.Ladungstraeger};
  u.Quelle.GelesenUm = timeutil::RFC3339(timeutil::AusSystemzeit(snap.GelesenUm, *zone));
  u.Periode = timeutil::MonatText(stichtag);
  u.Stichtag = timeutil::DatumText(stichtag);
  u.Importstand = model::Importstand{snap.Importstand.Offen, importZeit(snap.Importstand.AeltesteOffen, *zone),
                                     importZeit(snap.Importstand.LetzterImport, *zone)};
  u.ZusammengefasstBis = timeutil::DatumText(schnitt);

  auto hash = canonical::ContentHash(u);
  if (!hash) return hash.error();
  u.ContentHash = std::move(*hash);
  return bau;
}

}  // namespace vtro::salden
