/*
 * Checks how a snapshot becomes an upload in two ways: Build returns it as a struct, while
 * Entwerfen and Schreibe write its JSON text in one pass. Tests start from a Bauplan whose balance
 * rows are summed from its carry-overs and bookings, then extend or spoil it and look at payload,
 * warnings or error text. fehlerVon and erwarteGleicheBytes run both ways and compare the
 * outcomes. A row reflects what the snapshot holds at the moment zeile is called, so direction,
 * carry-overs and bookings have to be in place before it. No database is needed.
 */
#include "salden/salden.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "canonical/canonical.h"

using namespace vtro;
using namespace vtro::salden;

namespace {

timeutil::Datum datum(int j, unsigned m, unsigned t) { return std::chrono::year(j) / m / t; }

timeutil::Zeitpunkt zeitpunkt(std::string_view s) { return timeutil::ParseInstant(s).value(); }

const timeutil::Datum kStichtag = datum(2026, 6, 30);
const timeutil::Datum kSchnitt = datum(2026, 5, 31);

// Puts the company on side 1, so the side 1 amounts equal the incoming ones and the side 2 amounts
// the outgoing ones. The other values follow from the key: 17 gives head 170, time 1782983577 and
// "LS-17", which makes a mixed-up booking show in the output.
db::BuchungZeile buchung(int64_t tp, int64_t lt, int64_t key, int64_t ein, int64_t aus, int64_t einMulti = 1,
                         int64_t ausMulti = 1) {
  db::BuchungZeile b;
  b.GegenTPKey = tp;
  b.LtKey = lt;
  b.BewegungKey = key;
  b.KopfKey = key * 10;
  // These times fall on 2 July 2026, after both dates used here, and Build still accepts the
  // bookings. What is a single booking and what belongs to a carry-over is settled by the
  // snapshot, not by Build.
  b.Zeit = 1782983560 + key;
  b.Belegnr = "LS-" + std::to_string(key);
  b.Seite = 1;
  b.Tp1Lt = ein;
  b.Tp1LtMulti = einMulti;
  b.Tp2Lt = aus;
  b.Tp2LtMulti = ausMulti;
  b.Eingang = ein;
  b.EingangMultifaktor = einMulti;
  b.Ausgang = aus;
  b.AusgangMultifaktor = ausMulti;
  return b;
}

// A snapshot of company 1 whose balance rows are made to agree with their carry-overs and bookings.
struct Bauplan {
  db::Snapshot snap;

  Bauplan() {
    snap.Info.DBVersion = "3.14";
    snap.Info.Saldocalc = "1";
    // Build takes the direction from here and does not derive it from saldocalc: the tests below
    // pass "1" together with 1 as well as with -1. Set it before calling zeile, which multiplies
    // by it.
    snap.Info.SaldoRichtung = 1;
    snap.Info.ExtSchemaVersion = "1.2";
    snap.Info.OwnerTPKey = 1;
    // Four different values, so that swapped counters would show in the expected JSON.
    snap.Zaehler = {11, 12, 13, 14};
    snap.Importstand.Offen = 2;
    // Given in UTC, this instant appears in the payload as local time, 2026-07-03T09:12:39+02:00.
    snap.GelesenUm = timeutil::Systemzeit(zeitpunkt("2026-07-03T07:12:39Z"));
  }

  // Entries keep the order of the calls, so an index such as Tauschpartner[0] means the first one
  // added, not the one with the lowest key.
  void partner(int64_t key) {
    db::StammdatenTP t;
    t.Key = key;
    t.Kurzbez = "TP" + std::to_string(key);
    snap.Tauschpartner.push_back(t);
  }
  void traeger(int64_t key) {
    db::StammdatenLT l;
    l.Key = key;
    l.Kurzbez = "LT" + std::to_string(key);
    snap.Ladungstraeger.push_back(l);
  }
  // A row for (tp, lt) equal to the sum of the carry-over (if given) and the pair's bookings.
  db::SaldoZeile& zeile(int64_t tp, int64_t lt) {
    // For the pair in standard() the carry-over 10/4/20/8 and the bookings 5 × 2 in and 3 × 2 out
    // give 15 in, 7 out, 30 and 14 with factors. Entries added after the call are not counted, and
    // Build then refuses the row.
    int64_t ein = 0, aus = 0, vein = 0, vaus = 0;
    for (const auto& u : snap.Uebertraege)
      if (u.GegenTPKey == tp && u.LtKey == lt) ein += u.Eingang, aus += u.Ausgang, vein += u.Veingang, vaus += u.Vausgang;
    for (const auto& b : snap.Buchungen)
      if (b.GegenTPKey == tp && b.LtKey == lt)
        ein += b.Eingang, aus += b.Ausgang, vein += b.Eingang * b.EingangMultifaktor, vaus += b.Ausgang * b.AusgangMultifaktor;
    const int64_t r = snap.Info.SaldoRichtung;
    db::SaldoZeile z;
    z.GegenTPKey = tp;
    z.LtKey = lt;
    z.Eingang = ein;
    z.Ausgang = aus;
    z.Saldo = (ein - aus) * r;
    z.Veingang = vein;
    z.Vausgang = vaus;
    z.Vsaldo = (vein - vaus) * r;
    z.SaldoRichtung = static_cast<int>(r);
    snap.Salden.push_back(z);
    // The reference points into the vector and is invalid once another row makes it grow, so
    // callers change the row in the same statement.
    return snap.Salden.back();
  }
  void uebertrag(int64_t tp, int64_t lt, int64_t anzahl, int64_t ein, int64_t aus, int64_t vein, int64_t vaus) {
    snap.Uebertraege.push_back(db::UebertragZeile{tp, lt, anzahl, ein, aus, vein, vaus});
  }
};

basis::Status festerZufall(std::span<unsigned char> p) {
  // Yields F0 to FF. In the upload id byte 6 turns from f6 into 46 and byte 8 from f8 into b8,
  // because version and variant overwrite their upper bits; the other bytes stay visible.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(0xF0 + i);
  return basis::Ok();
}

// Dates, version and build time are fixed, so with festerZufall two calls for the same snapshot
// give the same upload. With the default source the upload id differs from call to call.
basis::Ergebnis<Bau> baue(const db::Snapshot& s, const Zufallsquelle& z = SystemZufall) {
  return Build(kStichtag, kSchnitt, "1.0.0", s, zeitpunkt("2026-07-03T09:12:40+02:00"), z);
}

// The upload written in one pass (Entwerfen, then Schreibe into a place of its computed length):
// its text, hash and warnings.
struct Einmal {
  std::string json, hash;
  std::vector<std::string> warnungen;
};
basis::Ergebnis<Einmal> einmal(const db::Snapshot& s, const Zufallsquelle& z = SystemZufall) {
  // Half of the bookings arrive through the band, the rest in the snapshot.
  db::Snapshot rest = s;
  Buchungsband band;
  // Rounds down: of 5 bookings 2 go through the band and 3 stay, and a single booking stays in the
  // snapshot. The front part is erased after it has been appended, since otherwise those bookings
  // would count twice.
  const std::size_t haelfte = rest.Buchungen.size() / 2;
  for (std::size_t i = 0; i < haelfte; ++i) band.Anhaengen(rest.Buchungen[i]);
  rest.Buchungen.erase(rest.Buchungen.begin(), rest.Buchungen.begin() + static_cast<std::ptrdiff_t>(haelfte));
  auto e = Entwerfen(kStichtag, kSchnitt, "1.0.0", std::move(rest), std::move(band), zeitpunkt("2026-07-03T09:12:40+02:00"), z);
  if (!e) return e.error();
  Einmal aus;
  // Valid JSON has no raw 0x01 byte, as control characters are escaped there. A place that
  // Schreibe left unwritten would therefore show up in the comparison with Build's text.
  aus.json.assign(e->Laenge(), '\x01');
  auto hash = e->Schreibe(aus.json);
  // An error may come from Entwerfen or only from Schreibe. Both leave this function the same way,
  // so callers compare the text and not the step that failed.
  if (!hash) return hash.error();
  aus.hash = *hash;
  aus.warnungen = e->Warnungen();
  return aus;
}

// The error of a build, or "(kein Fehler)"; the one-pass writing must end the same way.
std::string fehlerVon(const db::Snapshot& s) {
  auto r = baue(s);
  const std::string text = r ? std::string("(kein Fehler)") : r.error().Text();
  auto e = einmal(s);
  const std::string einmalText = e ? std::string("(kein Fehler)") : e.error().Text();
  // If the two ways disagree, the result holds both texts joined by " | in einem Durchgang: ". A
  // test that expects one exact message thus checks both ways at once.
  return text == einmalText ? text : text + " | in einem Durchgang: " + einmalText;
}

// The one-pass text equals Build's upload written as JSON, byte for byte, with the same hash
// and warnings.
void erwarteGleicheBytes(const db::Snapshot& s) {
  // The fixed random source is needed here: with SystemZufall the two upload ids would differ, and
  // so would the bytes.
  auto r = baue(s, festerZufall);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto e = einmal(s, festerZufall);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  const std::string json = model::ZuJson(r->Upload).value();
  // Equal sizes are asserted first because the three-iterator form of std::mismatch reads as many
  // bytes from the second text as the first one has.
  ASSERT_EQ(e->json.size(), json.size());
  EXPECT_TRUE(e->json == json) << "erste Abweichung bei Byte "
                               << std::mismatch(json.begin(), json.end(), e->json.begin()).first - json.begin();
  EXPECT_EQ(e->hash, r->Upload.ContentHash);
  EXPECT_EQ(e->warnungen, r->Warnungen);
}

// The smallest plan with both a carry-over and single bookings. Key 17 is added before key 5 so
// that the order in the payload shows the sorting; the row comes last because it sums what is
// there.
Bauplan standard() {
  Bauplan p;
  p.partner(7);
  p.traeger(3);
  p.uebertrag(7, 3, 2, 10, 4, 20, 8);
  p.snap.Buchungen.push_back(buchung(7, 3, 17, 5, 0, 2, 1));
  p.snap.Buchungen.push_back(buchung(7, 3, 5, 0, 3, 1, 2));
  p.zeile(7, 3);
  return p;
}

}  // namespace

TEST(PruefeSaldocalc, NurNullOderEins) {
  EXPECT_TRUE(PruefeSaldocalc("0").has_value());
  EXPECT_TRUE(PruefeSaldocalc("1").has_value());
  // The text itself is compared, not its numeric value: " 1" and "01" would both read as 1 and are
  // refused all the same.
  for (const char* falsch : {"", " 1", "01", "1 ", "2", "-1", "eins"}) {
    auto st = PruefeSaldocalc(falsch);
    ASSERT_FALSE(st.has_value()) << falsch;
    EXPECT_EQ(st.error().Text(), "system.saldocalc hat den unerwarteten Wert \"" + std::string(falsch) +
                                     "\" (erlaubt: \"0\" oder \"1\") — die Saldo-Richtung wäre geraten");
  }
}

TEST(Build, VollstaendigerPayload) {
  Bauplan p = standard();
  p.partner(2);  // master data arrive unsorted and are sorted by key
  p.traeger(1);
  // Index 0 is partner 7, which was added first; in the sorted payload it comes second, after
  // partner 2.
  p.snap.Tauschpartner[0].Email = "dispo@müller.de";
  p.snap.Ladungstraeger[0].Weight = 12.5;
  // Key 40 gives the time 1782983600, in the payload 2026-07-02T09:13:20. The pair (2/1) is added
  // last but comes first there, because rows are ordered by partner and then by load carrier.
  p.snap.Buchungen.push_back(buchung(2, 1, 40, 4, 1));
  p.zeile(2, 1).LtPriceSaldo = 30.0;
  // Zero is a real time here and not a missing value: it appears as 1970-01-01T00:00:00+01:00.
  p.snap.Importstand.AeltesteOffen = 0;
  p.snap.Importstand.LetzterImport = 1782983560;  // 2026-07-02 09:12:40 on the wall clock
  auto r = baue(p.snap, festerZufall);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Warnungen.empty());
  auto json = model::ZuJson(r->Upload);
  ASSERT_TRUE(json.has_value());
  const std::string hash = r->Upload.ContentHash;
  // The whole text is compared, so member order and number format count too. Empty head texts and
  // remarks leave no member behind, a missing price is written as null, and a missing carry-over
  // has no member at all.
  EXPECT_EQ(*json,
            R"({"schema_version":"1.2.0","upload_id":"f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff","content_hash":")" + hash +
                R"(","erzeugt_um":"2026-07-03T09:12:40+02:00","quelle":{"db_version":"3.14","ext_schema_version":"1.2",)"
                R"("connector_version":"1.0.0","saldocalc":"1","saldo_richtung":1,"owner_tp_key":1,"source_change_counters":)"
                R"({"bewegungen":11,"bewegungen_kopf":12,"tauschpartner":13,"ladungstraeger":14},)"
                R"("gelesen_um":"2026-07-03T09:12:39+02:00"},"periode":"2026-06","stichtag":"2026-06-30","salden":[)"
                R"({"partner_tp_key":2,"lt_key":1,"eingang":4,"ausgang":1,"saldo":3,"veingang":4,"vausgang":1,"vsaldo":3,)"
                R"("lt_price_saldo":30,"buchungen":[{"bewegung_key":40,"kopf_key":400,"zeit":1782983600,)"
                R"("zeit_iso":"2026-07-02T09:13:20","belegnr":"LS-40","owner_seite":1,"tp1_lt":4,"tp1_lt_multi":1,)"
                R"("tp2_lt":1,"tp2_lt_multi":1,"eingang":4,"eingang_multifaktor":1,"ausgang":1,"ausgang_multifaktor":1,)"
                R"("valid_key":0}]},{"partner_tp_key":7,"lt_key":3,"eingang":15,"ausgang":7,"saldo":8,"veingang":30,)"
                R"("vausgang":14,"vsaldo":16,"lt_price_saldo":null,"uebertrag":{"anzahl":2,"eingang":10,"ausgang":4,)"
                R"("veingang":20,"vausgang":8},"buchungen":[{"bewegung_key":5,"kopf_key":50,"zeit":1782983565,)"
                R"("zeit_iso":"2026-07-02T09:12:45","belegnr":"LS-5","owner_seite":1,"tp1_lt":0,"tp1_lt_multi":1,)"
                R"("tp2_lt":3,"tp2_lt_multi":2,"eingang":0,"eingang_multifaktor":1,"ausgang":3,"ausgang_multifaktor":2,)"
                R"("valid_key":0},{"bewegung_key":17,"kopf_key":170,"zeit":1782983577,"zeit_iso":"2026-07-02T09:12:57",)"
                R"("belegnr":"LS-17","owner_seite":1,"tp1_lt":5,"tp1_lt_multi":2,"tp2_lt":0,"tp2_lt_multi":1,"eingang":5,)"
                R"("eingang_multifaktor":2,"ausgang":0,"ausgang_multifaktor":1,"valid_key":0}]}],)"
                R"("stammdaten":{"tauschpartner":[{"key":2,"kurzbez":"TP2","refno":"","bez1":"","bez2":"","land":"",)"
                R"("email":"","inaktiv":false,"edit_time":null},{"key":7,"kurzbez":"TP7","refno":"","bez1":"","bez2":"",)"
                R"("land":"","email":"dispo@müller.de","inaktiv":false,"edit_time":null}],"ladungstraeger":[{"key":1,)"
                R"("kurzbez":"LT1","refno":"","bez1":"","bez2":"","weight":null,"inaktiv":false,"edit_time":null},)"
                R"({"key":3,"kurzbez":"LT3","refno":"","bez1":"","bez2":"","weight":12.5,"inaktiv":false,"edit_time":null}]},)"
                R"("importstand":{"offen":2,"aelteste_offen_seit":"1970-01-01T00:00:00+01:00",)"
                R"("letzter_import_um":"2026-07-02T09:12:40+02:00"},"zusammengefasst_bis":"2026-05-31"})");
  // The hash is that of the canonical form of the four content members of this very JSON.
  auto kanon = canonical::Kanonisiere(
      R"({"periode":"2026-06","stichtag":"2026-06-30","salden":)" +
      json->substr(json->find("\"salden\":") + 9, json->find(",\"stammdaten\"") - json->find("\"salden\":") - 9) +
      ",\"stammdaten\":" +
      json->substr(json->find("\"stammdaten\":") + 13, json->find(",\"importstand\"") - json->find("\"stammdaten\":") - 13) +
      "}");
  // The two values are cut out of the text after their names, 9 and 13 characters with quotes and
  // colon, up to the member that follows. If the payload's member order changes, these cuts must
  // change as well.
  ASSERT_TRUE(kanon.has_value()) << kanon.error().Text();
  EXPECT_EQ(hash, canonical::Sha256Hex(*kanon));
}

TEST(Build, Verweigerungen) {
  struct Fall {
    const char* was;
    // A plain function pointer takes only lambdas without captures, so each change works on
    // nothing but the plan passed to it.
    void (*aendere)(Bauplan&);
    std::string fehler;
  };
  const std::string widerspruch = " — Payload in sich widersprüchlich";
  for (const Fall& f : std::vector<Fall>{
           {"owner 0", [](Bauplan& p) { p.snap.Info.OwnerTPKey = 0; },
            "owner_tp_key ist nicht gesetzt — ohne Eigenfirma ist die Saldo-Perspektive undefiniert"},
           {"owner negativ", [](Bauplan& p) { p.snap.Info.OwnerTPKey = -4; },
            "owner_tp_key ist nicht gesetzt — ohne Eigenfirma ist die Saldo-Perspektive undefiniert"},
           {"saldocalc leer", [](Bauplan& p) { p.snap.Info.Saldocalc = ""; },
            "system.saldocalc hat den unerwarteten Wert \"\" (erlaubt: \"0\" oder \"1\") — die Saldo-Richtung wäre geraten"},
           {"saldocalc blank", [](Bauplan& p) { p.snap.Info.Saldocalc = " 1"; },
            "system.saldocalc hat den unerwarteten Wert \" 1\" (erlaubt: \"0\" oder \"1\") — die Saldo-Richtung wäre geraten"},
           {"saldocalc 01", [](Bauplan& p) { p.snap.Info.Saldocalc = "01"; },
            "system.saldocalc hat den unerwarteten Wert \"01\" (erlaubt: \"0\" oder \"1\") — die Saldo-Richtung wäre geraten"},
           {"richtung 0", [](Bauplan& p) { p.snap.Info.SaldoRichtung = 0; }, "saldo_richtung = 0, erlaubt sind nur 1 und -1"},
           {"richtung 2", [](Bauplan& p) { p.snap.Info.SaldoRichtung = 2; }, "saldo_richtung = 2, erlaubt sind nur 1 und -1"},
           {"richtung gemischt",
            [](Bauplan& p) {
              // Partner 8 gets master data, a booking and a matching row, so the direction of that
              // row is the one thing left to object to.
              p.partner(8);
              p.snap.Buchungen.push_back(buchung(8, 3, 30, 1, 0));
              p.zeile(8, 3).SaldoRichtung = -1;
            },
            "saldo_richtung uneinheitlich: v_systeminfo sagt 1, die Zeile (8/3) sagt -1"},
           {"leere Zeile",
            [](Bauplan& p) {
              // With neither carry-over nor bookings the sums are 0 and agree with each other. The
              // row is refused because nothing stands behind it, not because of its figures.
              p.partner(8);
              p.zeile(8, 3);
            },
            "Saldo-Zeile (8/3) hat weder eine Summe vor dem Schnitt noch Einzelbuchungen — Snapshot inkonsistent"},
           {"eingang", [](Bauplan& p) { p.snap.Salden[0].Eingang = 16; },
            "Zeile (7/3): eingang = 16, aus Summe vor dem Schnitt und Buchungen berechnet 15" + widerspruch},
           {"ausgang", [](Bauplan& p) { p.snap.Salden[0].Ausgang = 6; },
            "Zeile (7/3): ausgang = 6, aus Summe vor dem Schnitt und Buchungen berechnet 7" + widerspruch},
           {"veingang", [](Bauplan& p) { p.snap.Salden[0].Veingang = 0; },
            "Zeile (7/3): veingang = 0, aus Summe vor dem Schnitt und Buchungen berechnet 30" + widerspruch},
           {"vausgang", [](Bauplan& p) { p.snap.Salden[0].Vausgang = -14; },
            "Zeile (7/3): vausgang = -14, aus Summe vor dem Schnitt und Buchungen berechnet 14" + widerspruch},
           {"saldo", [](Bauplan& p) { p.snap.Salden[0].Saldo = 9; },
            "Zeile (7/3): saldo = 9, aus Summe vor dem Schnitt und Buchungen berechnet 8" + widerspruch},
           {"vsaldo", [](Bauplan& p) { p.snap.Salden[0].Vsaldo = -16; },
            "Zeile (7/3): vsaldo = -16, aus Summe vor dem Schnitt und Buchungen berechnet 16" + widerspruch},
           {"partner fehlt", [](Bauplan& p) { p.snap.Tauschpartner.clear(); },
            "Tauschpartner 7 kommt im Saldo vor, fehlt aber in den Stammdaten"},
           {"traeger fehlt", [](Bauplan& p) { p.snap.Ladungstraeger[0].Key = 4; },
            "Ladungsträger 3 kommt im Saldo vor, fehlt aber in den Stammdaten"},
           {"zahl zu gross",
            [](Bauplan& p) {
              // The value is 2^53+1, which double cannot hold; it rounds to 2^53, and so the
              // message ends in 992 instead of 993. Index 1 appears although Buchungen[0] was
              // changed, because the big key now sorts behind key 5.
              p.snap.Buchungen[0].BewegungKey = 9007199254740993;
            },
            "Wert bei .salden[0].buchungen[1].bewegung_key überschreitet die exakte float64-Auflösung (9007199254740992 > "
            "2^53−1). Die Cloud könnte den Upload deshalb ablehnen"},
       }) {
    // A fresh plan for each case, so that a change cannot carry over into the next one.
    Bauplan p = standard();
    f.aendere(p);
    EXPECT_EQ(fehlerVon(p.snap), f.fehler) << f.was;
  }
  // A failing random source ends the build with its own message as the tail of the error; no
  // upload with a makeshift id comes out.
  auto kaputt = baue(standard().snap, [](std::span<unsigned char>) -> basis::Status { return basis::Error("getrandom: EIO"); });
  ASSERT_FALSE(kaputt.has_value());
  EXPECT_EQ(kaputt.error().Text(), "Zufallsquelle nicht verfügbar: getrandom: EIO");
}

TEST(Build, RichtungMinusEins) {
  // saldocalc 1, direction -1: eingang 10 and ausgang 4 pass only with saldo -6.
  Bauplan p;
  // Must precede zeile, which works out (10 - 4) × -1 = -6 from this value; set later, the row
  // would keep the wrong sign.
  p.snap.Info.SaldoRichtung = -1;
  p.partner(7);
  p.traeger(3);
  p.uebertrag(7, 3, 1, 6, 4, 6, 4);
  p.snap.Buchungen.push_back(buchung(7, 3, 1, 4, 0));
  p.zeile(7, 3);
  ASSERT_EQ(p.snap.Salden[0].Saldo, -6);
  auto r = baue(p.snap);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Upload.Salden[0].Saldo, -6);
  // The right amount with the wrong sign is refused, so the check covers the direction and not
  // just the size.
  p.snap.Salden[0].Saldo = 6;
  EXPECT_EQ(fehlerVon(p.snap),
            "Zeile (7/3): saldo = 6, aus Summe vor dem Schnitt und Buchungen berechnet -6 — Payload in sich widersprüchlich");
}

TEST(Build, Randfaelle) {
  // No balance row at all: salden [], a valid hash, no warning, empty master data as null.
  Bauplan leer;
  auto r = baue(leer.snap);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Warnungen.empty());
  // SHA-256 written in hex has 64 digits; an upload without rows still gets a full hash.
  EXPECT_EQ(r->Upload.ContentHash.size(), 64u);
  auto json = model::ZuJson(r->Upload).value();
  // An upload without rows has an empty list for salden, whereas empty master data lists become
  // null. Readers of the JSON have to cope with both forms.
  EXPECT_NE(json.find(R"("salden":[],"stammdaten":{"tauschpartner":null,"ladungstraeger":null})"), std::string::npos);

  // Only a carry-over: buchungen [] and an uebertrag; only bookings: no uebertrag key.
  Bauplan p;
  p.partner(7);
  p.partner(8);
  p.traeger(3);
  p.uebertrag(7, 3, 4, 9, 2, 9, 2);
  p.zeile(7, 3);
  // Key 17 goes in before key 5, so the checks below can see that Build sorts the bookings of a
  // row by key.
  p.snap.Buchungen.push_back(buchung(8, 3, 17, 1, 0));
  p.snap.Buchungen.push_back(buchung(8, 3, 5, 2, 0));
  p.zeile(8, 3);
  r = baue(p.snap);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  json = model::ZuJson(r->Upload).value();
  EXPECT_NE(json.find(R"("lt_price_saldo":null,"uebertrag":{"anzahl":4,"eingang":9,"ausgang":2,"veingang":9,"vausgang":2},"buchungen":[]})"),
            std::string::npos);
  // The price is followed directly by buchungen, which shows that no carry-over member stands
  // between them; vsaldo is 1 + 2 = 3.
  EXPECT_NE(json.find(R"("vsaldo":3,"lt_price_saldo":null,"buchungen":[{"bewegung_key":5,)"), std::string::npos);
  ASSERT_EQ(r->Upload.Salden[1].Buchungen.size(), 2u);
  EXPECT_EQ(r->Upload.Salden[1].Buchungen[0].BewegungKey, 5);
  EXPECT_EQ(r->Upload.Salden[1].Buchungen[1].BewegungKey, 17);
  EXPECT_EQ(json.find("\"ladungstraeger\":null"), std::string::npos);
  // Without load carriers the list is null (here the rows need none: no rows).
  leer.partner(9);
  json = model::ZuJson(baue(leer.snap).value().Upload).value();
  EXPECT_NE(json.find(R"("tauschpartner":[{"key":9,)"), std::string::npos);
  EXPECT_NE(json.find(R"("ladungstraeger":null})"), std::string::npos);
}

TEST(Build, Warnungen) {
  Bauplan p = standard();
  // The company with itself: skipped with a warning; its bookings are no orphan group.
  p.partner(1);
  p.snap.Buchungen.push_back(buchung(1, 3, 90, 1, 1));
  // This row is skipped and not refused, so the payload keeps the row for partner 7 alone. The
  // exact comparison of the warnings shows that booking 90 is not reported a second time as a
  // group without a row.
  p.zeile(1, 3);
  auto r = baue(p.snap);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Warnungen, std::vector<std::string>{"Saldo-Zeile mit sich selbst übersprungen (tp_key 1, lt_key 3)"});
  ASSERT_EQ(r->Upload.Salden.size(), 1u);
  EXPECT_EQ(r->Upload.Salden[0].PartnerTPKey, 7);

  // Bookings of a pair without a balance row: one orphan group, however many bookings; a
  // carry-over without a row is one more.
  for (int k = 0; k < 5; ++k) p.snap.Buchungen.push_back(buchung(9, 3, 100 + k, 1, 0));
  // Pair (9/3) with five bookings and pair (9/4) with one carry-over make two groups. Partner 9
  // has no master data, and the build still succeeds: what has no balance row leads to a warning,
  // not to an error.
  p.uebertrag(9, 4, 1, 1, 0, 1, 0);
  r = baue(p.snap);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Warnungen, (std::vector<std::string>{"Saldo-Zeile mit sich selbst übersprungen (tp_key 1, lt_key 3)",
                                                    "2 Buchungsgruppe(n) ohne zugehörige Saldo-Zeile"}));
}

TEST(Build, Importstand) {
  struct Fall {
    std::optional<int64_t> wand;
    std::optional<std::string> text;
  };
  // The numbers are seconds on the local wall clock. From 0 up to 253402300799, the last second of
  // the year 9999, they become a text; one second more, a negative value or INT64_MAX gives no
  // text, yet the build goes through.
  for (const Fall& f : {Fall{0, "1970-01-01T00:00:00+01:00"}, Fall{-3600, std::nullopt},  // 1969 on the wall clock
                        Fall{std::nullopt, std::nullopt}, Fall{253402300799, "9999-12-31T23:59:59+01:00"},
                        Fall{253402300800, std::nullopt}, Fall{INT64_MAX, std::nullopt},
                        Fall{1782983560, "2026-07-02T09:12:40+02:00"}}) {
    Bauplan p;
    // Both members get the same input because the same range rule is expected of both.
    p.snap.Importstand.AeltesteOffen = f.wand;
    p.snap.Importstand.LetzterImport = f.wand;
    auto r = baue(p.snap);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->Upload.Importstand.has_value());
    EXPECT_EQ(r->Upload.Importstand->Offen, 2);
    EXPECT_EQ(r->Upload.Importstand->AeltesteOffenSeit, f.text) << f.wand.value_or(-1);
    EXPECT_EQ(r->Upload.Importstand->LetzterImportUm, f.text);
  }
}

TEST(Build, UploadIdIstZufaelligeUuidV4) {
  // Ones at byte 6 and zeros at byte 8 test both directions: ff becomes 4f, so bits are cleared,
  // and 00 becomes 80, so a bit is set.
  const unsigned char bytes[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(UuidV4(std::span<const unsigned char, 16>(bytes)), "ffffffff-ffff-4fff-8000-000000000000");
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const Bauplan p = standard();
  auto a = Build(kStichtag, kSchnitt, "1.0.0", p.snap, zeitpunkt("2026-07-03T09:12:40+02:00"));
  // Same content, other build time and fresh random bytes: id and time must differ while the hash
  // stays, since the hash covers the content alone.
  auto b = Build(kStichtag, kSchnitt, "1.0.0", p.snap, zeitpunkt("2026-12-03T09:12:41+01:00"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(a->Upload.UploadID, form)) << a->Upload.UploadID;
  EXPECT_NE(a->Upload.UploadID, b->Upload.UploadID);
  EXPECT_NE(a->Upload.ErzeugtUm, b->Upload.ErzeugtUm);
  EXPECT_EQ(b->Upload.ErzeugtUm, "2026-12-03T09:12:41+01:00");
  EXPECT_EQ(a->Upload.ContentHash, b->Upload.ContentHash);
}

namespace {

// A random snapshot whose rows agree with their carry-overs and bookings.
Bauplan zufallsSnapshot(std::mt19937_64& rng) {
  Bauplan p;
  p.snap.Info.SaldoRichtung = rng() % 2 ? 1 : -1;
  // Pairs the values as the database test expects them, "0" with 1 and "1" with -1. Both are fixed
  // before zeile runs at the end.
  p.snap.Info.Saldocalc = p.snap.Info.SaldoRichtung == 1 ? "0" : "1";
  // Gives values from -max to max: for 50 the remainder lies in 0 to 100, and subtracting 50
  // leaves -50 to 50. The division is unsigned so that the remainder cannot be negative.
  auto zahl = [&](int64_t max) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * max + 1)) - max; };
  const int partner = 1 + static_cast<int>(rng() % 6), traeger = 1 + static_cast<int>(rng() % 4);
  for (int t = 2; t < 2 + partner; ++t) p.partner(t);
  for (int l = 1; l <= traeger; ++l) p.traeger(l);
  int64_t key = 1;
  std::vector<std::pair<int64_t, int64_t>> paare;
  for (int t = 2; t < 2 + partner; ++t)
    for (int l = 1; l <= traeger; ++l) {
      const int art = static_cast<int>(rng() % 4);  // 0: nothing, 1: carry-over, 2: bookings, 3: both
      // A pair with nothing behind it gets no row, because Build refuses an empty one.
      if (art == 0) continue;
      // The count is 1 + (-50 to 50) + 50, so it lies between 1 and 101 and is never zero, while
      // the amounts may be negative.
      if (art & 1) p.uebertrag(t, l, 1 + zahl(50) + 50, zahl(1000), zahl(1000), zahl(5000), zahl(5000));
      if (art & 2) {
        // At most 6 × 4 × 8 = 192 bookings arise. Multiplying by 7 modulo the prime 1009 keeps
        // their keys distinct but not ascending: number 144 gets 1008 and number 145 gets 6.
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i)
          p.snap.Buchungen.push_back(buchung(t, l, key++ * 7 % 1009, zahl(100), zahl(100), zahl(4), zahl(4)));
      }
      paare.emplace_back(t, l);
    }
  // Bookings and pairs are mixed, so the order in the payload has to come from Build's sorting.
  // The sums in zeile do not depend on the order.
  std::shuffle(p.snap.Buchungen.begin(), p.snap.Buchungen.end(), rng);
  std::shuffle(paare.begin(), paare.end(), rng);
  for (auto [t, l] : paare) p.zeile(t, l);
  return p;
}

}  // namespace

TEST(Build, EigenschaftStimmigeSnapshotsBauenJedeAenderungFaellt) {
  std::mt19937_64 rng(5202);
  const char* felder[] = {"eingang", "ausgang", "veingang", "vausgang", "saldo", "vsaldo"};
  for (int runde = 0; runde < 200; ++runde) {
    Bauplan p = zufallsSnapshot(rng);
    auto r = baue(p.snap);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->Warnungen.empty());
    ASSERT_EQ(r->Upload.Salden.size(), p.snap.Salden.size());
    for (std::size_t i = 1; i < r->Upload.Salden.size(); ++i) {
      const auto& a = r->Upload.Salden[i - 1];
      const auto& b = r->Upload.Salden[i];
      // The strict comparison also rules out two rows for the same pair.
      ASSERT_TRUE(a.PartnerTPKey < b.PartnerTPKey || (a.PartnerTPKey == b.PartnerTPKey && a.LtKey < b.LtKey));
    }
    std::size_t buchungen = 0;
    for (const auto& z : r->Upload.Salden) {
      buchungen += z.Buchungen.size();
      for (std::size_t k = 1; k < z.Buchungen.size(); ++k) ASSERT_LE(z.Buchungen[k - 1].BewegungKey, z.Buchungen[k].BewegungKey);
    }
    // The plan has no group without a row, so a smaller or larger number would mean that bookings
    // were lost or doubled.
    EXPECT_EQ(buchungen, p.snap.Buchungen.size());
    // Without rows there is nothing to change, and rng() % 0 below would be undefined.
    if (p.snap.Salden.empty()) continue;

    // One figure of one row changed: the build fails naming that field with both values.
    const std::size_t zeile = rng() % p.snap.Salden.size();
    const int feld = static_cast<int>(rng() % 6);
    // At least 1, so the figure really changes.
    const int64_t delta = 1 + static_cast<int64_t>(rng() % 1000);
    db::SaldoZeile& s = p.snap.Salden[zeile];
    // The pointers follow the order of felder, as one index picks both the figure and its name in
    // the message; keep the two lists in step.
    int64_t* ziel[] = {&s.Eingang, &s.Ausgang, &s.Veingang, &s.Vausgang, &s.Saldo, &s.Vsaldo};
    // The row was consistent, so its old value is also the one Build computes. It is needed for
    // the expected message and later to restore the row for the two builds below.
    const int64_t vorher = *ziel[feld];
    *ziel[feld] += delta;
    EXPECT_EQ(fehlerVon(p.snap), "Zeile (" + std::to_string(s.GegenTPKey) + "/" + std::to_string(s.LtKey) + "): " +
                                     felder[feld] + " = " + std::to_string(vorher + delta) +
                                     ", aus Summe vor dem Schnitt und Buchungen berechnet " + std::to_string(vorher) +
                                     " — Payload in sich widersprüchlich");

    // Two builds of one snapshot share the hash but not id and build time.
    *ziel[feld] = vorher;
    auto a = Build(kStichtag, kSchnitt, "1.0.0", p.snap, zeitpunkt("2026-07-03T09:12:40+02:00"));
    // The connector version differs as well, so it must not enter the hash either.
    auto b = Build(kStichtag, kSchnitt, "1.0.1", p.snap, zeitpunkt("2026-07-03T09:13:40+02:00"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Upload.ContentHash, b->Upload.ContentHash);
    EXPECT_NE(a->Upload.UploadID, b->Upload.UploadID);
    EXPECT_NE(a->Upload.ErzeugtUm, b->Upload.ErzeugtUm);
  }
}

TEST(Entwurf, GleicheBytesWieBuild) {
  {
    SCOPED_TRACE("Standard");
    erwarteGleicheBytes(standard().snap);
  }
  {
    SCOPED_TRACE("leer");
    erwarteGleicheBytes(Bauplan().snap);
  }
  {
    // The company with itself, orphan groups, a second row for the same pair, bookings out of
    // order, texts with escapes and umlauts, empty texts (members left out), a price.
    SCOPED_TRACE("Randfälle");
    Bauplan p = standard();
    p.partner(1);
    p.partner(9);
    p.traeger(4);
    p.snap.Buchungen.push_back(buchung(1, 3, 90, 1, 1));
    p.zeile(1, 3);
    // Keys fall from 100 to 96, so the one-pass way has to sort them just as Build does.
    for (int k = 0; k < 5; ++k) p.snap.Buchungen.push_back(buchung(9, 3, 100 - k, 1, 0));
    p.uebertrag(9, 4, 1, 1, 0, 1, 0);
    auto b = buchung(9, 4, 7, 2, 1, 3, 4);
    // The length is worked out before writing, so it must count what escaping adds and the bytes
    // of characters that take two, three and four bytes in UTF-8.
    b.Belegnr = "A\"B\\C\n\x01 Müller ☃ 𝄞";
    b.KopfText = "Kopf\ttext";
    b.Bemerkung = "\x7f";
    p.snap.Buchungen.push_back(b);
    p.snap.Buchungen.push_back(buchung(9, 4, 7, 1, 0));  // the same key twice keeps its order
    p.zeile(9, 4).LtPriceSaldo = -0.1;
    p.zeile(9, 3);
    // Build takes two rows for one pair without an error, as erwarteGleicheBytes asserts success
    // first. What matters here is that both ways write the same for them.
    p.snap.Salden.push_back(p.snap.Salden.back());  // a second row for (9/3)
    p.snap.Tauschpartner[0].Bez1 = "Spedition \"Nord\"";
    p.snap.Ladungstraeger[0].Weight = 1.5e-7;
    erwarteGleicheBytes(p.snap);
  }
  {
    SCOPED_TRACE("Zufall");
    std::mt19937_64 rng(77);
    // Seed 77 gives the same sequence of random numbers on each run, so a mismatch can be
    // reproduced.
    for (int runde = 0; runde < 100; ++runde) erwarteGleicheBytes(zufallsSnapshot(rng).snap);
  }
  {
    // A generated month of 40 000 bookings: several blocks of the band, the hash on its thread.
    SCOPED_TRACE("Monat");
    Bauplan p;
    std::mt19937_64 rng(3);
    for (int tp = 2; tp < 40; ++tp) p.partner(tp);
    for (int lt = 1; lt < 6; ++lt) p.traeger(lt);
    for (int k = 0; k < 40000; ++k) {
      // Keys are drawn below 1000000 and may repeat among 40 000 bookings, so the order of equal
      // keys has to match here too.
      auto b = buchung(2 + static_cast<int64_t>(rng() % 38), 1 + static_cast<int64_t>(rng() % 5),
                       static_cast<int64_t>(rng() % 1000000), static_cast<int64_t>(rng() % 50),
                       static_cast<int64_t>(rng() % 50), 1 + static_cast<int64_t>(rng() % 3), 1);
      if (k % 7 == 0) b.Bemerkung = "Bemerkung " + std::to_string(k) + " – „geprüft“";
      p.snap.Buchungen.push_back(b);
    }
    // The 38 × 5 = 190 pairs share the bookings, about 210 each, so no row is left empty and
    // refused. zeile goes through the whole list for each pair.
    for (int tp = 2; tp < 40; ++tp)
      for (int lt = 1; lt < 6; ++lt) p.zeile(tp, lt);
    erwarteGleicheBytes(p.snap);
  }
}

TEST(Entwurf, FehlerDesHashesKommenBeimSchreiben) {
  // A number beyond 2^53−1 and a text that is not UTF-8: the same errors as Build's.
  Bauplan p = standard();
  p.snap.Buchungen[0].ValidKey = int64_t{1} << 60;
  EXPECT_NE(fehlerVon(p.snap).find("überschreitet die exakte float64-Auflösung"), std::string::npos) << fehlerVon(p.snap);
  p = standard();
  p.snap.Buchungen[1].Belegnr = "\xff";
  // The wording is left open: a "|" would mean that the two ways reported different errors.
  EXPECT_EQ(fehlerVon(p.snap).find("|"), std::string::npos) << fehlerVon(p.snap);
  EXPECT_NE(fehlerVon(p.snap), "(kein Fehler)");
  p = standard();
  // The price is not checked against the bookings, so this value passes the row checks and fails
  // when the hash input is written, as JSON has no NaN.
  p.snap.Salden[0].LtPriceSaldo = std::nan("");
  EXPECT_NE(fehlerVon(p.snap).find("Hash-Eingabe nicht serialisierbar"), std::string::npos) << fehlerVon(p.snap);
}
