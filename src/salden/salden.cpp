/*
 * Turns a database snapshot into the balance upload along two routes that share their checks, sums
 * and header filling. Build makes the complete record tree and fingerprints it. Entwerfen leaves
 * the bookings packed in a Buchungsband and counts the JSON length in advance; Entwurf::Schreibe
 * later writes the text and the hash input together. Both routes check the provenance first, since
 * its sign enters each row's sum check, then match rows with bookings and carry-overs by pair,
 * sort the master data and fill the header. Row rules stand in both baueZeilen and Entwerfen, so a
 * change to one must be made in the other.
 */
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

// Multiplying tp alone before the xor keeps swapped pairs such as (1, 2) and (2, 1) apart. The
// shifts and the second multiplication then carry high bits down into the low ones, so that small
// consecutive keys spread over the buckets.
struct PaarHash {
  std::size_t operator()(const Paar& p) const {
    uint64_t x = static_cast<uint64_t>(p.tp) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(p.lt);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    return static_cast<std::size_t>(x);
  }
};

// A group exists for each pair that has a booking or a carry-over. Balance rows look groups up but
// do not create them, so a group whose gedeckt stays false has no row and is counted for the
// warning.
struct Gruppe {
  std::size_t anfang = 0, anzahl = 0;  // range in the flat list of booking indices
  // Position in snap.Uebertraege; empty if the pair has no carry-over.
  std::optional<std::size_t> uebertrag;
  bool gedeckt = false;                 // a balance row names this pair
  std::optional<std::size_t> zeile;     // the row that took over its bookings
};

// 64-bit arithmetic that wraps instead of overflowing (no undefined behaviour; a wrapped sum
// cannot match a row's value that the database computed without overflow).
int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// The way back to int64_t is modular since C++20: minus(3, 5) runs through 2^64 - 2 and comes out
// as -2, just as signed subtraction would.
int64_t minus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t mal(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// Runs before any row is built, because both routes take the sign from snap.Info and use it as a
// bare factor of 1 or -1.
basis::Status pruefeHerkunft(const db::Snapshot& snap) {
  const auto& info = snap.Info;
  if (info.OwnerTPKey <= 0)
    return basis::Error("owner_tp_key ist nicht gesetzt — ohne Eigenfirma ist die Saldo-Perspektive undefiniert");
  if (auto st = PruefeSaldocalc(info.Saldocalc); !st) return st;
  if (info.SaldoRichtung != 1 && info.SaldoRichtung != -1)
    return basis::Error(fmt::format("saldo_richtung = {}, erlaubt sind nur 1 und -1", info.SaldoRichtung));
  // Each row carries the sign it was computed with. One that differs from the system's would make
  // the later sum check report a wrong balance instead of the real cause.
  for (const auto& s : snap.Salden)
    if (s.SaldoRichtung != info.SaldoRichtung)
      return basis::Error(fmt::format("saldo_richtung uneinheitlich: v_systeminfo sagt {}, die Zeile ({}/{}) sagt {}",
                                      info.SaldoRichtung, s.GegenTPKey, s.LtKey, s.SaldoRichtung));
  return basis::Ok();
}

// The sums of a row's bookings, in wrapping arithmetic.
struct Buchungssummen {
  // vein and vaus weight each booking with its own factor, so they cannot be derived from ein and
  // aus afterwards: 10 pieces at factor 3 and 5 at factor 1 give ein 15 and vein 35.
  int64_t ein = 0, aus = 0, vein = 0, vaus = 0;
  void Dazu(const model::Buchung& b) {
    ein = plus(ein, b.Eingang);
    aus = plus(aus, b.Ausgang);
    vein = plus(vein, mal(b.Eingang, b.EingangMultifaktor));
    vaus = plus(vaus, mal(b.Ausgang, b.AusgangMultifaktor));
  }
};

// Does the row equal its carry-over plus its bookings (whose sums are `b`)?
basis::Status pruefeSumme(const model::SaldoZeile& z, const Buchungssummen& b, int64_t r) {
  // Without a carry-over the sums start at zero, so the bookings alone must explain the row.
  int64_t ein = 0, aus = 0, vein = 0, vaus = 0;
  if (z.Uebertrag) {
    ein = z.Uebertrag->Eingang;
    aus = z.Uebertrag->Ausgang;
    vein = z.Uebertrag->Veingang;
    vaus = z.Uebertrag->Vausgang;
  }
  ein = plus(ein, b.ein);
  aus = plus(aus, b.aus);
  vein = plus(vein, b.vein);
  vaus = plus(vaus, b.vaus);
  // The six figures are compared in this order and the first difference ends the check. Example: a
  // carry-over of 100 in and 40 out plus bookings of 5 in and 20 out gives 105 and 60; with r = -1
  // the row must show saldo = -45.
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

// Moves the three texts out of the database row, so it may be called once per row; a second call
// would find texts that have already been given away.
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
  // Returns a number, not a reference, because a later new pair can make `gruppen` reallocate.
  // Groups are numbered in the order in which their pairs first appear.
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
  // The counts become start positions, each group beginning where the one before it ends. Bookings
  // of the groups 0, 1, 0 give the counts 2 and 1 and the starts 0 and 2.
  std::size_t pos = 0;
  for (auto& g : gruppen) {
    g.anfang = pos;
    pos += g.anzahl;
  }
  std::vector<std::size_t> reihe(snap.Buchungen.size());
  {
    // A separate write position per group leaves `anfang` untouched for the row loop. Going
    // through the bookings in snapshot order keeps that order inside each group: for the groups 0,
    // 1, 0 the list becomes 0, 2, 1.
    std::vector<std::size_t> naechste(gruppen.size());
    for (std::size_t g = 0; g < gruppen.size(); ++g) naechste[g] = gruppen[g].anfang;
    for (std::size_t i = 0; i < snap.Buchungen.size(); ++i) reihe[naechste[gruppeDerBuchung[i]]++] = i;
  }
  gruppeDerBuchung = {};
  // Carry-overs join after the ranges are laid out. A pair seen here for the first time gets a
  // group with anzahl 0, whose range is empty. If a pair has several carry-overs, the last one
  // counts.
  for (std::size_t j = 0; j < snap.Uebertraege.size(); ++j)
    gruppen[gruppeVon({snap.Uebertraege[j].GegenTPKey, snap.Uebertraege[j].LtKey})].uebertrag = j;

  zeilen.reserve(snap.Salden.size());
  for (const auto& s : snap.Salden) {
    auto it = index.find({s.GegenTPKey, s.LtKey});
    // The pointer stays valid through the loop body, since rows are looked up with find and no
    // group is added any more.
    Gruppe* g = it == index.end() ? nullptr : &gruppen[it->second];
    // Set before the company's own row is skipped, so that the bookings of such a row are not
    // reported a second time as a group without a row.
    if (g != nullptr) g->gedeckt = true;
    if (s.GegenTPKey == owner) {
      warnungen.push_back(fmt::format("Saldo-Zeile mit sich selbst übersprungen (tp_key {}, lt_key {})", s.GegenTPKey, s.LtKey));
      continue;
    }
    // A carry-over with Anzahl 0 is enough to pass here, although it is not attached to the row
    // further down; the row's figures must then equal its bookings alone.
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
    // Copies instead of converting again, because alsBuchung has already emptied the texts of
    // these bookings. The copy is in key order, as the first row was sorted before it was stored.
    if (g->zeile) {
      // A second row for the same pair: its bookings already moved into the first one.
      z.Buchungen = zeilen[*g->zeile].Buchungen;
    } else {
      z.Buchungen.reserve(g->anzahl);
      for (std::size_t k = g->anfang; k < g->anfang + g->anzahl; ++k) z.Buchungen.push_back(alsBuchung(snap.Buchungen[reihe[k]]));
      // Bookings with the same key keep their snapshot order, which makes the text and its hash
      // repeatable.
      std::stable_sort(z.Buchungen.begin(), z.Buchungen.end(),
                       [](const model::Buchung& a, const model::Buchung& b) { return a.BewegungKey < b.BewegungKey; });
      // The position this row takes at the push_back below. A failed sum check in between ends the
      // whole build, so the number cannot point to a row that was not stored.
      g->zeile = zeilen.size();
    }
    if (g->uebertrag) {
      const auto& u = snap.Uebertraege[*g->uebertrag];
      // An empty carry-over is left out of the record, and pruefeSumme then starts from zero.
      if (u.Anzahl > 0) z.Uebertrag = model::Uebertrag{u.Anzahl, u.Eingang, u.Ausgang, u.Veingang, u.Vausgang};
    }
    Buchungssummen summen;
    for (const auto& b : z.Buchungen) summen.Dazu(b);
    if (auto st = pruefeSumme(z, summen, r); !st) return st;
    zeilen.push_back(std::move(z));
  }

  const auto verwaist = std::count_if(gruppen.begin(), gruppen.end(), [](const Gruppe& g) { return !g.gedeckt; });
  if (verwaist > 0) warnungen.push_back(fmt::format("{} Buchungsgruppe(n) ohne zugehörige Saldo-Zeile", verwaist));

  // Must follow the loop, because Gruppe::zeile holds positions in the unsorted list. Rows for the
  // same pair stay in snapshot order.
  std::stable_sort(zeilen.begin(), zeilen.end(), [](const model::SaldoZeile& a, const model::SaldoZeile& b) {
    return a.PartnerTPKey != b.PartnerTPKey ? a.PartnerTPKey < b.PartnerTPKey : a.LtKey < b.LtKey;
  });
  return basis::Ok();
}

// Moves the texts out of the snapshot's master data and must therefore run once per snapshot. The
// key order it sets up is what hatSchluessel relies on.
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
  // lower_bound gives the first entry whose key is not smaller, which may be a larger key or the
  // end; hence both tests on the next line.
  auto it = std::lower_bound(liste.begin(), liste.end(), key, [](const auto& e, int64_t k) { return e.Key < k; });
  return it != liste.end() && it->Key == key;
}

// Only presence counts: a partner or load carrier marked inactive still satisfies the check.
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
  // A missing time and one outside the range both come out empty; neither stops the build.
  if (!wand) return std::nullopt;
  const timeutil::Zeitpunkt t = timeutil::WanduhrNachZeitpunkt(*wand, zone);
  // The year is read from the converted instant, by way of its wall-clock form, rather than from
  // the raw input.
  const int64_t jahr = timeutil::DecodeWanduhr(timeutil::EncodeWanduhr(t)).jahr;
  // RFC 3339 has room for exactly four digits of year, so a later year could not be written
  // validly.
  if (jahr < 1970 || jahr > 9999) return std::nullopt;
  return timeutil::RFC3339(t);
}

}  // namespace

basis::Status PruefeSaldocalc(std::string_view saldocalc) {
  // An exact text comparison without trimming or number parsing: "01" or "1 " is refused just like
  // an empty value.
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
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xAB turns
  // into 0x4B.
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  // The two top bits of byte 8 become 10, so 0xFF turns into 0xBF and the fourth group starts with
  // 8, 9, a or b.
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // The hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 hex digits; with
    // the 32 digits this makes the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[u[i] >> 4];
    s += kHex[u[i] & 0xF];
  }
  return s;
}

namespace {

// The header members of the upload: id, times, provenance, period, import progress.
basis::Status kopfFuellen(model::SaldenUpload& u, timeutil::Datum stichtag, timeutil::Datum schnitt,
                          std::string_view connectorVersion, const db::Snapshot& snap, const timeutil::Zeitpunkt& jetzt,
                          const Zufallsquelle& zufall) {
  // The random bytes and the zone are fetched before the first member is set, so a failure of
  // either leaves `u` as it was. ContentHash is not set here: it depends on all the other members
  // and is the callers' task.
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
  // The read time arrives as system time and needs the zone, whereas `jetzt` is passed in as a
  // finished Zeitpunkt and is formatted directly.
  u.Quelle.GelesenUm = timeutil::RFC3339(timeutil::AusSystemzeit(snap.GelesenUm, *zone));
  u.Periode = timeutil::MonatText(stichtag);
  u.Stichtag = timeutil::DatumText(stichtag);
  u.Importstand = model::Importstand{snap.Importstand.Offen, importZeit(snap.Importstand.AeltesteOffen, *zone),
                                     importZeit(snap.Importstand.LetzterImport, *zone)};
  u.ZusammengefasstBis = timeutil::DatumText(schnitt);
  return basis::Ok();
}

}  // namespace

// The order matters: baueZeilen and stammdaten move texts out of `snap`, the completeness check
// needs the sorted master data, and kopfFuellen still reads the provenance, counters and import
// progress.
basis::Ergebnis<Bau> Build(timeutil::Datum stichtag, timeutil::Datum schnitt, std::string_view connectorVersion,
                           db::Snapshot snap, const timeutil::Zeitpunkt& jetzt, const Zufallsquelle& zufall) {
  if (auto st = pruefeHerkunft(snap); !st) return st.error();

  Bau bau;
  auto& u = bau.Upload;
  if (auto st = baueZeilen(snap, u.Salden, bau.Warnungen); !st) return st.error();
  snap.Buchungen = {};  // their texts live on in the upload; free the rest early

  u.Stammdaten = stammdaten(snap);
  if (auto st = pruefeVollstaendig(u.Salden, u.Stammdaten); !st) return st.error();
  if (auto st = kopfFuellen(u, stichtag, schnitt, connectorVersion, snap, jetzt, zufall); !st) return st.error();

  // Comes last because the hash covers the filled upload; a member changed after this point would
  // no longer match it.
  auto hash = canonical::ContentHash(u);
  if (!hash) return hash.error();
  u.ContentHash = std::move(*hash);
  return bau;
}

// ---- the upload written in one pass ----

// Each booking is one record in a block of the band: its integers as zigzag variable-length
// numbers, its texts as length and bytes. The index keeps pair, key and place of every booking;
// sorted (stably) by pair and key, the bookings of one balance row form one range in the order
// Build gives them.
struct Buchungsband::Daten {
  // Usual size of a block; a record that needs more gets a block of its own size.
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  struct Eintrag {
    int64_t tp, lt, key;
    // Number of the block and offset of the record within it. Both stay right while the band
    // grows, because blocks are appended and their bytes do not move.
    uint32_t block, pos;
  };
  std::vector<std::unique_ptr<char[]>> bloecke;
  std::vector<std::size_t> groessen;
  std::size_t frei = 0;  // used bytes of the last block
  std::size_t letzteGroesse = 0;
  std::vector<Eintrag> index;
  // Holds as long as each appended entry is not before its predecessor; lets Entwerfen skip the
  // sort.
  bool sortiert = true;

  // Hands out n contiguous bytes. If they do not fit into the rest of the last block, that rest
  // stays unused and a new block begins, so a record never spans two blocks and can be read
  // through one pointer.
  char* platz(std::size_t n) {
    if (bloecke.empty() || frei + n > letzteGroesse) {
      letzteGroesse = std::max(n, kBlock);
      bloecke.push_back(std::make_unique_for_overwrite<char[]>(letzteGroesse));
      groessen.push_back(letzteGroesse);
      frei = 0;
    }
    char* p = bloecke.back().get() + frei;
    frei += n;
    return p;
  }
};

namespace {

// Seven payload bits per byte: 64 bits need nine full bytes and one more.
constexpr std::size_t kVarintMax = 10;

char* varint(char* p, int64_t v) {
  // Zigzag puts the sign into the lowest bit, so that small negative numbers stay short too: 0,
  // -1, 1, -2 become 0, 1, 2, 3. The shift by 63 gives all ones for a negative v and zero
  // otherwise.
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (z >= 0x80) {
    *p++ = static_cast<char>(z | 0x80);
    // Lowest seven bits first, with the top bit set on each byte but the last. 300 becomes 600 by
    // zigzag and is written as 0xD8 0x04.
    z >>= 7;
  }
  *p++ = static_cast<char>(z);
  return p;
}

// Counterpart of varint. It gets no end of the data and stops at the first byte below 0x80, so `p`
// must stand at the start of a number that varint wrote.
const char* varintLesen(const char* p, int64_t& v) {
  uint64_t z = 0;
  int shift = 0;
  for (;;) {
    const auto c = static_cast<unsigned char>(*p++);
    z |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (c < 0x80) break;
    shift += 7;
  }
  // Undoes the zigzag: the right-hand term is 0 for even z and all ones for odd z, so 600 gives
  // 300 and 3 gives -2.
  v = static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  return p;
}

// Returns the position behind the text, where the next length begins. The assign lets a reused
// string keep its memory.
const char* textLesen(const char* p, std::string& t) {
  int64_t n = 0;
  p = varintLesen(p, n);
  t.assign(p, static_cast<std::size_t>(n));
  return p + n;
}

// The booking at `e` as the record Build makes of it.
void lesen(const Buchungsband::Daten& d, const Buchungsband::Daten::Eintrag& e, model::Buchung& b) {
  // The reads must follow the order in which Anhaengen writes, as the record holds no field names
  // or markers. Callers reuse one `b` for many bookings, so each field has to be overwritten here,
  // including empty texts.
  const char* p = d.bloecke[e.block].get() + e.pos;
  int64_t seite = 0;
  p = varintLesen(p, b.KopfKey);
  p = varintLesen(p, b.Zeit);
  p = varintLesen(p, seite);
  p = varintLesen(p, b.Tp1Lt);
  p = varintLesen(p, b.Tp1LtMulti);
  p = varintLesen(p, b.Tp2Lt);
  p = varintLesen(p, b.Tp2LtMulti);
  p = varintLesen(p, b.Eingang);
  p = varintLesen(p, b.EingangMultifaktor);
  p = varintLesen(p, b.Ausgang);
  p = varintLesen(p, b.AusgangMultifaktor);
  p = varintLesen(p, b.ValidKey);
  p = textLesen(p, b.Belegnr);
  p = textLesen(p, b.KopfText);
  textLesen(p, b.Bemerkung);
  // The booking key is kept in the index entry, where sorting needs it, and not in the packed
  // bytes.
  b.BewegungKey = e.key;
  b.OwnerSeite = static_cast<int>(seite);
  b.ZeitISO = timeutil::ISO(b.Zeit);
}

// Entries equal in pair and key are before each other in neither direction, so the stable sort
// leaves them in the order they were appended.
bool vorPaar(const Buchungsband::Daten::Eintrag& a, const Buchungsband::Daten::Eintrag& b) {
  if (a.tp != b.tp) return a.tp < b.tp;
  if (a.lt != b.lt) return a.lt < b.lt;
  return a.key < b.key;
}

}  // namespace

Buchungsband::Buchungsband() : d_(std::make_unique<Daten>()) {}
// Defined here and not in the header, because unique_ptr needs the complete type Daten to delete
// it. A band that was moved from holds no Daten and must be assigned a new one before further use.
Buchungsband::~Buchungsband() = default;
Buchungsband::Buchungsband(Buchungsband&&) noexcept = default;
Buchungsband& Buchungsband::operator=(Buchungsband&&) noexcept = default;

void Buchungsband::Anhaengen(const db::BuchungZeile& b) {
  // The most a record can take: 12 numbers and 3 text lengths at 10 bytes each, plus the text
  // bytes. Texts of 5, 0 and 20 bytes reserve 175.
  const std::size_t n = 12 * kVarintMax + 3 * kVarintMax + b.Belegnr.size() + b.KopfText.size() + b.Bemerkung.size();
  char* p = d_->platz(n);
  char* const anfang = p;
  // This order is the record format; lesen has to be changed along with it.
  for (int64_t v : {b.KopfKey, b.Zeit, static_cast<int64_t>(b.Seite), b.Tp1Lt, b.Tp1LtMulti, b.Tp2Lt, b.Tp2LtMulti,
                    b.Eingang, b.EingangMultifaktor, b.Ausgang, b.AusgangMultifaktor, b.ValidKey})
    p = varint(p, v);
  for (const std::string* t : {&b.Belegnr, &b.KopfText, &b.Bemerkung}) {
    p = varint(p, static_cast<int64_t>(t->size()));
    std::memcpy(p, t->data(), t->size());
    p += t->size();
  }
  // If the 15 numbers of that 175-byte reservation took 30 bytes, the record is 55 long and 120 go
  // back. This works because the record is still the last one in its block.
  d_->frei -= n - static_cast<std::size_t>(p - anfang);  // give back what the record did not take
  Daten::Eintrag e{b.GegenTPKey, b.LtKey, b.BewegungKey, static_cast<uint32_t>(d_->bloecke.size() - 1),
                   static_cast<uint32_t>(anfang - d_->bloecke.back().get())};
  // Comparing with the direct predecessor is enough: if no neighbours are out of order, the whole
  // index is sorted.
  if (!d_->index.empty() && vorPaar(e, d_->index.back())) d_->sortiert = false;
  d_->index.push_back(e);
}

std::size_t Buchungsband::Anzahl() const { return d_->index.size(); }

std::size_t Buchungsband::Bytes() const {
  // Counts reserved space, not used space: the index by its capacity, and the blocks at full size
  // including their unused ends.
  std::size_t n = d_->index.capacity() * sizeof(Daten::Eintrag);
  for (auto g : d_->groessen) n += g;
  return n;
}

Entwurf::Entwurf() = default;
Entwurf::Entwurf(Entwurf&&) noexcept = default;
Entwurf& Entwurf::operator=(Entwurf&&) noexcept = default;
Entwurf::~Entwurf() = default;

namespace {

// A stand-in of the content hash's length while the text is written; the hash replaces it.
constexpr std::string_view kHashPlatzhalter = "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

basis::Ergebnis<Entwurf> Entwerfen(timeutil::Datum stichtag, timeutil::Datum schnitt, std::string_view connectorVersion,
                                   db::Snapshot snap, Buchungsband band, const timeutil::Zeitpunkt& jetzt,
                                   const Zufallsquelle& zufall) {
  if (auto st = pruefeHerkunft(snap); !st) return st.error();
  // The band takes copies of the texts, and these bookings come after those already in it, which
  // decides the order among equal keys.
  for (const auto& b : snap.Buchungen) band.Anhaengen(b);
  snap.Buchungen = {};

  Entwurf e;
  // Stays usable until the end: moving the band into the result hands over the pointer and leaves
  // Daten where it is.
  auto& d = *band.d_;
  // Grouped by pair in Build's order: a stable sort by pair and key (the snapshot read already
  // delivers them so).
  if (!d.sortiert) std::stable_sort(d.index.begin(), d.index.end(), vorPaar);
  // Gives the half-open range of a pair's entries by binary search for its start and a walk to its
  // end. It requires the sorted index; for a pair without bookings both ends are equal.
  auto bereich = [&](int64_t tp, int64_t lt) {
    const Buchungsband::Daten::Eintrag probe{tp, lt, 0, 0, 0};
    auto a = std::lower_bound(d.index.begin(), d.index.end(), probe, [](const auto& x, const auto& y) {
      return x.tp != y.tp ? x.tp < y.tp : x.lt < y.lt;
    });
    auto b = a;
    while (b != d.index.end() && b->tp == tp && b->lt == lt) ++b;
    return std::pair<std::size_t, std::size_t>(static_cast<std::size_t>(a - d.index.begin()),
                                               static_cast<std::size_t>(b - d.index.begin()));
  };

  const int64_t owner = snap.Info.OwnerTPKey;
  const int64_t r = snap.Info.SaldoRichtung;
  std::unordered_map<Paar, std::optional<std::size_t>, PaarHash> uebertraege;  // pair -> carry-over
  // As in baueZeilen, the last carry-over of a pair wins.
  for (std::size_t j = 0; j < snap.Uebertraege.size(); ++j)
    uebertraege[{snap.Uebertraege[j].GegenTPKey, snap.Uebertraege[j].LtKey}] = j;
  std::unordered_map<Paar, bool, PaarHash> gedeckt;
  struct Zeile {
    model::SaldoZeile z;
    Entwurf::Zeilenbereich b;
    std::size_t laenge = 0;  // bytes the bookings add to the row's "[]"
  };
  std::vector<Zeile> zeilen;
  zeilen.reserve(snap.Salden.size());
  model::Buchung buchung;
  for (const auto& s : snap.Salden) {
    const auto [anfang, ende] = bereich(s.GegenTPKey, s.LtKey);
    auto u = uebertraege.find({s.GegenTPKey, s.LtKey});
    const bool gruppe = anfang < ende || u != uebertraege.end();
    // Marked before the own-company test, for the same reason as in baueZeilen.
    if (gruppe) gedeckt[{s.GegenTPKey, s.LtKey}] = true;
    if (s.GegenTPKey == owner) {
      e.warnungen_.push_back(
          fmt::format("Saldo-Zeile mit sich selbst übersprungen (tp_key {}, lt_key {})", s.GegenTPKey, s.LtKey));
      continue;
    }
    if (!gruppe)
      return basis::Error(fmt::format(
          "Saldo-Zeile ({}/{}) hat weder eine Summe vor dem Schnitt noch Einzelbuchungen — Snapshot inkonsistent", s.GegenTPKey,
          s.LtKey));
    Zeile zeile;
    model::SaldoZeile& z = zeile.z;
    z.PartnerTPKey = s.GegenTPKey;
    z.LtKey = s.LtKey;
    z.Eingang = s.Eingang;
    z.Ausgang = s.Ausgang;
    z.Saldo = s.Saldo;
    z.Veingang = s.Veingang;
    z.Vausgang = s.Vausgang;
    z.Vsaldo = s.Vsaldo;
    z.LtPriceSaldo = s.LtPriceSaldo;
    // Two rows for the same pair simply share the range, since reading from the band does not
    // consume the bookings.
    zeile.b = {anfang, ende};
    if (u != uebertraege.end()) {
      const auto& ue = snap.Uebertraege[*u->second];
      if (ue.Anzahl > 0) z.Uebertrag = model::Uebertrag{ue.Anzahl, ue.Eingang, ue.Ausgang, ue.Veingang, ue.Vausgang};
    }
    Buchungssummen summen;
    // One pass over the packed bookings yields both the sums for the check and the length of their
    // JSON; no record is kept.
    for (std::size_t k = anfang; k < ende; ++k) {
      lesen(d, d.index[k], buchung);
      summen.Dazu(buchung);
      zeile.laenge += model::Laenge(buchung);
    }
    // Three bookings of 300, 310 and 290 bytes need two commas and add 902 bytes. The test keeps
    // the unsigned subtraction from wrapping for a row without bookings.
    if (ende > anfang) zeile.laenge += ende - anfang - 1;  // the commas; "[]" is counted with the row
    if (auto st = pruefeSumme(z, summen, r); !st) return st.error();
    zeilen.push_back(std::move(zeile));
  }
  {
    // Pairs with bookings or a carry-over that no balance row names.
    std::size_t verwaist = 0;
    // Counts each pair once, at its first entry in the sorted index.
    for (std::size_t k = 0; k < d.index.size(); ++k)
      if ((k == 0 || d.index[k].tp != d.index[k - 1].tp || d.index[k].lt != d.index[k - 1].lt) &&
          !gedeckt.contains({d.index[k].tp, d.index[k].lt}))
        ++verwaist;
    // Pairs with bookings were counted in the loop above, so here only those with nothing but a
    // carry-over are added.
    for (const auto& [p, j] : uebertraege)
      if (!gedeckt.contains(p) && bereich(p.tp, p.lt).first == bereich(p.tp, p.lt).second) ++verwaist;
    if (verwaist > 0) e.warnungen_.push_back(fmt::format("{} Buchungsgruppe(n) ohne zugehörige Saldo-Zeile", verwaist));
  }
  std::stable_sort(zeilen.begin(), zeilen.end(), [](const Zeile& a, const Zeile& b) {
    return a.z.PartnerTPKey != b.z.PartnerTPKey ? a.z.PartnerTPKey < b.z.PartnerTPKey : a.z.LtKey < b.z.LtKey;
  });

  auto& u = e.kopf_;
  std::size_t buchungsLaenge = 0;
  u.Salden.reserve(zeilen.size());
  e.bereiche_.reserve(zeilen.size());
  // Rows and ranges are split into two lists only after sorting, so that bereiche_[i] belongs to
  // u.Salden[i]; Schreibe depends on this.
  for (auto& z : zeilen) {
    u.Salden.push_back(std::move(z.z));
    e.bereiche_.push_back(z.b);
    buchungsLaenge += z.laenge;
  }
  zeilen = {};
  u.Stammdaten = stammdaten(snap);
  if (auto st = pruefeVollstaendig(u.Salden, u.Stammdaten); !st) return st.error();
  if (auto st = kopfFuellen(u, stichtag, schnitt, connectorVersion, snap, jetzt, zufall); !st) return st.error();
  // The length must include a hash of full size, so the placeholder is set for the count and
  // removed again afterwards. The rows are counted with empty booking lists, and buchungsLaenge
  // adds what goes between the brackets.
  u.ContentHash = std::string(kHashPlatzhalter);
  e.laenge_ = model::Laenge(u) + buchungsLaenge;
  u.ContentHash.clear();
  e.band_ = std::move(band);
  return e;
}

basis::Ergebnis<std::string> Entwurf::Schreibe(std::span<char> ziel) const {
  // The text goes to `ziel` through a small buffer, about every 256 KiB.
  constexpr std::size_t kTeil = std::size_t{256} << 10;
  std::string puffer;
  puffer.reserve(2 * kTeil);
  // Bytes already handed to `ziel`; what is still in `puffer` comes on top.
  std::size_t n = 0;
  bool zuLang = false;
  model::JsonSchreiber s(puffer);
  s.SetzeSenke(
      [&](std::string_view teil) {
        // The sink cannot return an error, so it sets a flag and drops further pieces until the
        // length check below. `n` never exceeds ziel.size(), so the subtraction cannot wrap.
        if (zuLang || teil.size() > ziel.size() - n) {
          zuLang = true;
          return;
        }
        std::memcpy(ziel.data() + n, teil.data(), teil.size());
        n += teil.size();
      },
      kTeil);

  const model::SaldenUpload& u = kopf_;
  model::SchreibeAbschnitt(s, u, "", "content_hash");
  // Bytes written out plus bytes still buffered give the position in the whole text, wherever the
  // last flush fell. With 0 and 120 of them the quote is at 120 and the hash starts at 121.
  const std::size_t hashStelle = n + puffer.size() + 1;  // behind the opening quote
  s.Text(kHashPlatzhalter);
  model::SchreibeAbschnitt(s, u, "content_hash", "salden");

  const auto& d = *band_.d_;
  model::Buchung b;
  auto hash = canonical::ContentHashMit(
      u,
      [&](model::JsonSchreiber& k) {
        // Both texts in step: each booking is read from the band once and written twice.
        s.ArrayAuf();
        k.ArrayAuf();
        for (std::size_t i = 0; i < u.Salden.size(); ++i) {
          const auto& z = u.Salden[i];
          model::SchreibeAbschnitt(s, z, "", "buchungen");
          model::SchreibeAbschnitt(k, z, "", "buchungen");
          s.ArrayAuf();
          k.ArrayAuf();
          // Stops as soon as either writer has failed, to spare the rest of a possibly long
          // booking list.
          for (std::size_t j = bereiche_[i].anfang; j < bereiche_[i].ende && s.Ok() && k.Ok(); ++j) {
            lesen(d, d.index[j], b);
            model::SchreibeWert(s, b);
            model::SchreibeWert(k, b);
          }
          s.ArrayZu();
          k.ArrayZu();
          model::SchreibeAbschnitt(s, z, "buchungen", "");
          model::SchreibeAbschnitt(k, z, "buchungen", "");
          if (!s.Ok() || !k.Ok()) return;
        }
        s.ArrayZu();
        k.ArrayZu();
      },
      ziel.size() > (std::size_t{4} << 20));
  if (!hash) return hash.error();
  model::SchreibeAbschnitt(s, u, "salden", "");
  // Must come before the length check, because `n` has its final value only once the writer has
  // passed on its last piece.
  if (auto st = s.Ende(); !st) return st.error();
  // A text that is too short is refused as well, since the end of `ziel` would then hold bytes
  // that are not part of the JSON.
  if (zuLang || n != ziel.size())
    return basis::Error(fmt::format("Upload-JSON hat nicht die vorab gezählte Länge von {} Bytes", ziel.size()));
  // The text behind the hash is already in place, so only a hash of exactly the placeholder's
  // length can be put in without shifting it.
  if (hash->size() != kHashPlatzhalter.size() || hashStelle + hash->size() > ziel.size())
    return basis::Error("Inhalts-Hash passt nicht an seine Stelle");
  // Overwrites the placeholder in `ziel` and leaves kopf_ unchanged, which is why a further call
  // starts from the same state. After an error, `ziel` may hold part of a text and must not be
  // used.
  std::memcpy(ziel.data() + hashStelle, hash->data(), hash->size());
  return hash;
}

}  // namespace vtro::salden
