// Build on a real snapshot: fixture data → LiesSnapshot → Build, checked against balances
// computed independently from the raw rows of the core tables.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "db/testhilfe.h"
#include "salden/salden.h"

using namespace vtro;

namespace {

// The members stand in the column order of the query below because the test fills the struct by
// position; a new column means a new member, index and field count.
struct Bewegung {
  int64_t key, kopf, tp1, tp2, lt, zeit, tp1Lt, tp1Multi, tp2Lt, tp2Multi, valid;
  std::string belegnr, text, bemerkung;
};

// The first four sums cover a pair's bookings before the cutoff of the key date. The u-members
// hold the part of them before the cut and einzeln the keys of the rest, so the sums contain both
// parts.
struct Erwartet {
  int64_t ein = 0, aus = 0, vein = 0, vaus = 0;
  int64_t uAnzahl = 0, uEin = 0, uAus = 0, uVein = 0, uVaus = 0;
  std::vector<int64_t> einzeln;  // keys of single bookings
};

// getline does not deliver the empty field after a closing separator, hence the extra element:
// "7\x1f" gives {"7", ""} instead of just {"7"}. An empty line gives no field at all.
std::vector<std::string> teile(const std::string& zeile) {
  std::vector<std::string> t;
  std::string feld;
  std::istringstream in(zeile);
  while (std::getline(in, feld, '\x1f')) t.push_back(feld);
  if (!zeile.empty() && zeile.back() == '\x1f') t.emplace_back();
  return t;
}

int64_t cutoff(timeutil::Datum d) { return timeutil::StichtagCutoff(d); }

}  // namespace

TEST(BuildMitDatenbank, SaldenWieAusDenRohdatenBerechnet) {
  VTRO_BRAUCHT_PG();
  db::test::KundenDb kunde;
  testdaten::Umfang umfang;
  umfang.Partner = 120;  // includes inactive (49, 99) and deleted (96) partners
  umfang.Ladungstraeger = 12;  // includes an inactive load carrier (10)
  umfang.Buchungen = 6000;
  umfang.Start = 1704067200;  // 2024-01-01
  umfang.SpanneTage = 300;
  umfang.Saat = 11;
  kunde.Fuellen(umfang);

  // With data starting on 1 January and spanning 300 days, bookings can fall before the cut,
  // between the cut and the key date, and after the key date, so both limits are put to use.
  const timeutil::Datum stichtag = std::chrono::year(2024) / 6 / 30;
  const timeutil::Datum schnitt = std::chrono::year(2024) / 3 / 31;
  const auto ktx = basis::Kontext::Hintergrund();
  auto store = db::Store::Open(ktx, kunde.ConnectorDsn());
  ASSERT_TRUE(store.has_value()) << store.error().Text();

  // Raw movements with their heads, partners and load carrier, read as superuser.
  const auto roh = kunde.Spalte(
      "SELECT concat_ws(chr(31), m.key, k.key, k.tp1_key, k.tp2_key, m.lt_key, floor(k.zeit)::bigint, m.tp1_lt, "
      "m.tp1_lt_multi, m.tp2_lt, m.tp2_lt_multi, coalesce(m.valid_key, 0), coalesce(k.belegnr, ''), "
      "coalesce(k.text, ''), coalesce(m.bemerkung, '')) "
      "FROM bewegungen m JOIN bewegungen_kopf k ON k.key = m.bewegungen_kopf_key "
      "JOIN tauschpartner a ON a.key = k.tp1_key JOIN tauschpartner b ON b.key = k.tp2_key "
      "JOIN ladungstraeger l ON l.key = m.lt_key "
      "WHERE a.killed = 0 AND b.killed = 0 AND l.killed = 0 AND l.inaktiv = 0 "
      "AND ((k.tp1_key = 1 AND b.inaktiv = 0) OR (k.tp2_key = 1 AND a.inaktiv = 0))");
  // The lower bound keeps the comparisons below from passing on a nearly empty result.
  ASSERT_GT(roh.size(), 1000u);
  ASSERT_NE(roh[0].rfind("FEHLER", 0), 0u) << roh[0];
  // The map is ordered by booking key, so the loop that fills einzeln meets the keys in ascending
  // order and needs no sort.
  std::map<int64_t, Bewegung> bewegungen;
  for (const auto& z : roh) {
    auto t = teile(z);
    // concat_ws leaves out NULL arguments, so a NULL in a column without coalesce would shift the
    // later fields. The count catches this before the fields are read by index.
    ASSERT_EQ(t.size(), 14u) << z;
    Bewegung b{std::stoll(t[0]), std::stoll(t[1]), std::stoll(t[2]), std::stoll(t[3]), std::stoll(t[4]), std::stoll(t[5]),
               std::stoll(t[6]), std::stoll(t[7]), std::stoll(t[8]), std::stoll(t[9]), std::stoll(t[10]),
               t[11], t[12], t[13]};
    bewegungen[b.key] = b;
  }
  std::map<int64_t, double> preis;
  for (const auto& z : kunde.Spalte("SELECT key || chr(31) || coalesce(price::text, '') FROM ladungstraeger")) {
    auto t = teile(z);
    // A load carrier without a price has an empty second field and gets no entry; preis.at below
    // would throw if an expected balance used it.
    if (!t[1].empty()) preis[std::stoll(t[0])] = std::stod(t[1]);
  }
  const std::string partnerZahl = kunde.Wert("SELECT count(*) FROM tauschpartner WHERE killed = 0");

  for (const char* saldocalc : {"0", "1"}) {
    SCOPED_TRACE(std::string("saldocalc ") + saldocalc);
    ASSERT_EQ(kunde.AlsApp(std::string("UPDATE system SET value = '") + saldocalc + "' WHERE key = 'saldocalc'"), "");
    const int64_t r = std::string(saldocalc) == "1" ? -1 : 1;

    std::map<std::pair<int64_t, int64_t>, Erwartet> erwartet;
    for (const auto& [key, b] : bewegungen) {
      if (b.zeit >= cutoff(stichtag)) continue;
      const bool seite1 = b.tp1 == 1;
      const int64_t gegen = seite1 ? b.tp2 : b.tp1;
      // The company has key 1, and what stands on its own side counts as incoming. If it is on
      // side 2 with tp1Lt 5 and tp2Lt 3, ein is 3 and aus is 5.
      const int64_t ein = seite1 ? b.tp1Lt : b.tp2Lt, einM = seite1 ? b.tp1Multi : b.tp2Multi;
      const int64_t aus = seite1 ? b.tp2Lt : b.tp1Lt, ausM = seite1 ? b.tp2Multi : b.tp1Multi;
      Erwartet& e = erwartet[{gegen, b.lt}];
      // The factor belongs to the single booking, so it is applied before summing: 2 with factor 3
      // and 4 with factor 1 give 10, which the plain sum of 6 could not yield.
      e.ein += ein, e.aus += aus, e.vein += ein * einM, e.vaus += aus * ausM;
      if (b.zeit < cutoff(schnitt)) {
        ++e.uAnzahl, e.uEin += ein, e.uAus += aus, e.uVein += ein * einM, e.uVaus += aus * ausM;
      } else {
        e.einzeln.push_back(key);
      }
    }

    const auto jetzt = timeutil::Jetzt(timeutil::Zeitzone().value());
    auto snap = store->LiesSnapshot(ktx, stichtag, cutoff(stichtag), cutoff(schnitt), timeutil::Systemzeit(jetzt));
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    // Fixed bytes give both ways of writing the same upload id. With real random bytes the texts
    // compared below would differ; jetzt is shared for the same reason.
    const auto festerZufall = [](std::span<unsigned char> p) {
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7);
      return basis::Ok();
    };
    auto bau = salden::Build(stichtag, schnitt, "test", std::move(*snap), jetzt, festerZufall);
    ASSERT_TRUE(bau.has_value()) << bau.error().Text();

    // The same snapshot with its bookings streamed into the band and written in one pass:
    // the same bytes and hash as Build's upload.
    salden::Buchungsband band;
    // The first snapshot was moved into Build, so the data are read a second time with the same
    // limits. Here the callback takes the bookings, and the snapshot's own list has to stay empty.
    auto gestromt = store->LiesSnapshot(ktx, stichtag, cutoff(stichtag), cutoff(schnitt), timeutil::Systemzeit(jetzt),
                                        [&band](db::BuchungZeile& b) {
                                          band.Anhaengen(b);
                                          return basis::Ok();
                                        });
    ASSERT_TRUE(gestromt.has_value()) << gestromt.error().Text();
    EXPECT_TRUE(gestromt->Buchungen.empty());
    EXPECT_GT(band.Anzahl(), 100u);
    auto entwurf = salden::Entwerfen(stichtag, schnitt, "test", std::move(*gestromt), std::move(band), jetzt, festerZufall);
    ASSERT_TRUE(entwurf.has_value()) << entwurf.error().Text();
    std::string text(entwurf->Laenge(), '\0');
    auto hash = entwurf->Schreibe(text);
    ASSERT_TRUE(hash.has_value()) << hash.error().Text();
    EXPECT_EQ(*hash, bau->Upload.ContentHash);
    // Compared as a bool so that a failure does not print two very long texts.
    EXPECT_TRUE(text == model::ZuJson(bau->Upload).value());
    EXPECT_TRUE(bau->Warnungen.empty());
    const auto& u = bau->Upload;
    EXPECT_EQ(u.Quelle.Saldocalc, saldocalc);
    EXPECT_EQ(u.Quelle.SaldoRichtung, r);
    EXPECT_EQ(std::to_string(u.Stammdaten.Tauschpartner.size()), partnerZahl);

    ASSERT_EQ(u.Salden.size(), erwartet.size());
    std::size_t i = 0;
    for (const auto& [paar, e] : erwartet) {  // std::map iterates in the payload's order
      const model::SaldoZeile& z = u.Salden[i++];
      SCOPED_TRACE("Zeile " + std::to_string(paar.first) + "/" + std::to_string(paar.second));
      ASSERT_EQ(z.PartnerTPKey, paar.first);
      ASSERT_EQ(z.LtKey, paar.second);
      EXPECT_EQ(z.Eingang, e.ein);
      EXPECT_EQ(z.Ausgang, e.aus);
      EXPECT_EQ(z.Veingang, e.vein);
      EXPECT_EQ(z.Vausgang, e.vaus);
      // The direction turns the two net figures but not the gross ones: 10 in and 4 out stay as
      // they are, while the balance is 6 for r = 1 and -6 for r = -1.
      EXPECT_EQ(z.Saldo, (e.ein - e.aus) * r);
      EXPECT_EQ(z.Vsaldo, (e.vein - e.vaus) * r);
      ASSERT_TRUE(z.LtPriceSaldo.has_value());
      // The priced balance does not take the direction: 10 in, 4 out and a price of 2.5 give 15
      // for both values of saldocalc.
      EXPECT_NEAR(*z.LtPriceSaldo, static_cast<double>(e.ein - e.aus) * preis.at(paar.second), 1e-6);
      // The count decides, not the sums, because bookings before the cut may add up to zero and
      // still need a carry-over.
      if (e.uAnzahl > 0) {
        ASSERT_TRUE(z.Uebertrag.has_value());
        EXPECT_EQ(*z.Uebertrag, (model::Uebertrag{e.uAnzahl, e.uEin, e.uAus, e.uVein, e.uVaus}));
      } else {
        EXPECT_FALSE(z.Uebertrag.has_value());
      }
      ASSERT_EQ(z.Buchungen.size(), e.einzeln.size());
      for (std::size_t k = 0; k < z.Buchungen.size(); ++k) {
        const model::Buchung& m = z.Buchungen[k];
        const Bewegung& b = bewegungen.at(e.einzeln[k]);  // keys ascending on both sides
        ASSERT_EQ(m.BewegungKey, b.key);
        const bool seite1 = b.tp1 == 1;
        EXPECT_EQ(m.KopfKey, b.kopf);
        EXPECT_EQ(m.Zeit, b.zeit);
        EXPECT_EQ(m.ZeitISO, timeutil::ISO(b.zeit));
        EXPECT_EQ(m.OwnerSeite, seite1 ? 1 : 2);
        EXPECT_EQ((std::array{m.Tp1Lt, m.Tp1LtMulti, m.Tp2Lt, m.Tp2LtMulti}),
                  (std::array{b.tp1Lt, b.tp1Multi, b.tp2Lt, b.tp2Multi}));
        EXPECT_EQ(m.Eingang, seite1 ? b.tp1Lt : b.tp2Lt);
        EXPECT_EQ(m.AusgangMultifaktor, seite1 ? b.tp2Multi : b.tp1Multi);
        EXPECT_EQ(m.Belegnr, b.belegnr);
        EXPECT_EQ(m.KopfText, b.text);
        EXPECT_EQ(m.Bemerkung, b.bemerkung);
        EXPECT_EQ(m.ValidKey, b.valid);
      }
    }
  }
  store->Close();
}
