#include "state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dateirechte/dateirechte.h"
#include "state/json.h"
#include "state/testdaten.h"
#include "state/state_testhilfe.h"

namespace vtro::state {
namespace {

using testdaten::VollerEintrag;

namespace fs = std::filesystem;
using testdaten::Beispielupload;
using testdaten::IdSchluessel;
using testdaten::RohDatei;
using testhilfe::inhalt;
using testhilfe::StateTest;
using testhilfe::Zp;

TEST_F(StateTest, MarkerWerdenGespeichertUndUnlesbareWerteGeltenAlsAbwesend) {
  {
    auto st = oeffne();
    ASSERT_TRUE(st);
    // Absent at first.
    EXPECT_EQ(st->LadeZaehler().value(), std::nullopt);
    EXPECT_EQ(st->LetzterHash("2025-02").value(), std::nullopt);
    EXPECT_EQ(st->LetzteZustellung("2025-02").value(), std::nullopt);
    EXPECT_EQ(st->LetzteDBVersion().value(), "");
    EXPECT_EQ(st->Schnitt().value(), std::nullopt);
    EXPECT_EQ(st->LetzteFassung().value(), std::nullopt);

    const model::SourceChangeCounters z{1, 2, 3, 4};
    ASSERT_TRUE(st->SpeichereZaehler(z));
    EXPECT_EQ(st->LadeZaehler().value(), z);
    ASSERT_TRUE(st->SpeichereHash("2025-02", "abc123"));
    EXPECT_EQ(st->LetzterHash("2025-02").value(), "abc123");
    EXPECT_EQ(st->LetzterHash("2025-03").value(), std::nullopt);
    ASSERT_TRUE(st->SpeichereZustellung("2025-02", Zp("2025-03-01T00:30:00+01:00")));
    ASSERT_TRUE(st->SpeichereZustellung("2025-03", Zp("2025-04-01T00:30:00.120+02:00")));
    EXPECT_EQ(st->LetzteZustellung("2025-02").value(), Zp("2025-02-28T23:30:00Z"));
    ASSERT_TRUE(st->SpeichereDBVersion("3.14.2"));
    EXPECT_EQ(st->LetzteDBVersion().value(), "3.14.2");
    ASSERT_TRUE(st->SpeichereSchnitt(std::chrono::year{2026} / 4 / 30));
    EXPECT_EQ(st->Schnitt().value(), (std::chrono::year{2026} / 4 / 30));
    ASSERT_TRUE(st->SpeichereFassung("1.2.0", "2025-02", "abc123"));
    auto f = st->LetzteFassung().value();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->Gilt("1.2.0", "2025-02", "abc123"));
    EXPECT_FALSE(f->Gilt("1.1.0", "2025-02", "abc123"));
    EXPECT_FALSE(f->Gilt("1.2.0", "2025-03", "abc123"));
    EXPECT_FALSE(f->Gilt("1.2.0", "2025-02", "abc124"));
  }
  {
    RohDatei roh(pfad_);
    // The stored forms are interfaces: UTC with "Z", plain day, fixed member order.
    EXPECT_EQ(roh.Hole("zustellungen", "2025-02"), "2025-02-28T23:30:00Z");
    EXPECT_EQ(roh.Hole("zustellungen", "2025-03"), "2025-03-31T22:30:00.12Z");
    EXPECT_EQ(roh.Hole("meta", "zusammengefasst_bis"), "2026-04-30");
    EXPECT_EQ(roh.Hole("meta", "zustellfassung"), R"({"fassung":"1.2.0","periode":"2025-02","content_hash":"abc123"})");
    EXPECT_EQ(roh.Hole("zaehler", "aktuell"),
              R"({"bewegungen":1,"bewegungen_kopf":2,"tauschpartner":3,"ladungstraeger":4})");
    EXPECT_EQ(roh.Hole("meta", "letzte_db_version"), "3.14.2");
    EXPECT_EQ(roh.Hole("hashes", "2025-02"), "abc123");
    // Values in other forms.
    roh.Lege("zustellungen", "2025-02", "2025-02-28 23:30:00");
    roh.Lege("meta", "zusammengefasst_bis", "30.04.2026");
    roh.Lege("meta", "zustellfassung", R"({"fassung":1,"periode":"2025-02"})");
    roh.Lege("zaehler", "aktuell", R"({"bewegungen":"viele"})");
  }
  auto st = oeffne();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LetzteZustellung("2025-02").value(), std::nullopt);
  EXPECT_EQ(st->Schnitt().value(), std::nullopt);
  EXPECT_EQ(st->LetzteFassung().value(), std::nullopt);
  auto z = st->LadeZaehler();
  ASSERT_FALSE(z.has_value());  // counters that cannot be read are an error, not a first run
  EXPECT_NE(z.error().Text().find("bewegungen"), std::string::npos) << z.error().Text();
}

TEST_F(StateTest, EinreihenErsetztGleichePeriodeUndStichtagUndBehaeltDieReihenfolge) {
  const auto jetzt = Zp("2025-03-01T08:00:00.5+01:00");
  const auto februar = Beispielupload("2025-02", "2025-02-28", "feb-1");
  const auto maerz = Beispielupload("2025-03", "2025-03-31", "mär-1");
  const auto februarNeu = Beispielupload("2025-02", "2025-02-28", "feb-2");
  const auto februarAndererStichtag = Beispielupload("2025-02", "2025-02-27", "feb-27");
  {
    auto st = oeffne();
    ASSERT_TRUE(st);
    for (const auto* u : {&februar, &maerz, &februarNeu, &februarAndererStichtag}) {
      auto r = st->Einreihen(*u, jetzt);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{2, 3, 4}));
    auto k = st->Kopf().value();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->ID, 2u);
    // The header is picked from the stored upload, the upload itself is its JSON as sent.
    EXPECT_EQ(k->Upload, KopfVon(maerz));
    EXPECT_EQ(k->Upload.SaldoZeilen, maerz.Salden.size());
    EXPECT_TRUE(k->UploadJson == model::ZuJson(maerz).value());
    EXPECT_EQ(k->Versuche, 0);
    EXPECT_EQ(k->NaechsterVersuch, jetzt);
    EXPECT_EQ(k->EingereihtUm, jetzt);
    EXPECT_EQ(k->EingereihtUm.offset, 3600);
    EXPECT_EQ(k->Hindernis, "");
    EXPECT_EQ(st->WartetInOutbox("2025-02").value(), jetzt);
    EXPECT_EQ(st->WartetInOutbox("2025-04").value(), std::nullopt);

    // Ids keep rising after every entry was delivered, also across a restart.
    for (std::uint64_t id : {2, 3, 4}) ASSERT_TRUE(st->Erledigt(id));
    ASSERT_TRUE(st->Erledigt(4));  // absent: no error
    EXPECT_EQ(st->OutboxAnzahl().value(), 0u);
  }
  {
    auto st = oeffne();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Einreihen(februar, jetzt));
    EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{5}));
  }
  RohDatei roh(pfad_);
  const auto wert = roh.Hole("outbox", IdSchluessel(5));
  ASSERT_TRUE(wert.has_value());
  const std::string anfang = R"({"id":5,"upload":{"schema_version":"1.2.0","upload_id":)";
  const std::string ende =
      R"(,"versuche":0,"naechster_versuch":"2025-03-01T08:00:00.5+01:00","eingereiht_um":"2025-03-01T08:00:00.5+01:00"})";
  EXPECT_EQ(wert->substr(0, anfang.size()), anfang);
  ASSERT_GT(wert->size(), ende.size());
  EXPECT_EQ(wert->substr(wert->size() - ende.size()), ende);
}

TEST_F(StateTest, WartenderKopfSperrtSpaetereUndFehlversucheWerdenGezaehlt) {
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  auto st = oeffne();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Einreihen(Beispielupload("2025-01", "2025-01-31", "jan"), t0));
  ASSERT_TRUE(st->Einreihen(Beispielupload("2025-02", "2025-02-28", "feb"), t0));
  ASSERT_TRUE(st->Einreihen(Beispielupload("2025-03", "2025-03-31", "mär"), t0));
  ASSERT_TRUE(st->Erledigt(1));
  // Entry 2 waits ten minutes, entry 3 is due: nothing is due.
  ASSERT_TRUE(st->FehlversuchMitGrund(2, Zp("2025-03-01T08:10:00+01:00"), "Upload ist zu groß — Test"));
  EXPECT_EQ(st->Faellig(t0).value(), std::nullopt);
  auto kopf = st->Kopf().value();
  ASSERT_TRUE(kopf.has_value());
  EXPECT_EQ(kopf->ID, 2u);
  EXPECT_EQ(kopf->Versuche, 1);
  EXPECT_EQ(kopf->Hindernis, "Upload ist zu groß — Test");
  EXPECT_EQ(kopf->Upload.ContentHash, "feb");
  EXPECT_EQ(kopf->EingereihtUm, t0);

  // Due exactly at its time, compared by instant whatever the offset.
  auto f = st->Faellig(Zp("2025-03-01T07:10:00Z")).value();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->ID, 2u);
  EXPECT_EQ(st->Faellig(Zp("2025-03-01T07:09:59.999999999Z")).value(), std::nullopt);

  // A second failure without obstacle clears it; the upload stays byte for byte.
  std::string vorher;
  ASSERT_TRUE(st->Close());
  { vorher = RohDatei(pfad_).Hole("outbox", IdSchluessel(2)).value(); }
  st = oeffne();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->FehlversuchMitGrund(2, Zp("2025-03-01T09:00:00+01:00"), ""));
  ASSERT_TRUE(st->FehlversuchMitGrund(77, Zp("2025-03-01T09:00:00+01:00"), "weg"));  // absent: nothing
  kopf = st->Kopf().value();
  ASSERT_TRUE(kopf.has_value());
  EXPECT_EQ(kopf->Versuche, 2);
  EXPECT_EQ(kopf->Hindernis, "");
  EXPECT_EQ(st->OutboxAnzahl().value(), 2u);
  ASSERT_TRUE(st->Close());
  {
    const auto nachher = RohDatei(pfad_).Hole("outbox", IdSchluessel(2)).value();
    const auto uploadVon = [](const std::string& s) {
      auto a = s.find("\"upload\":"), b = s.find(",\"versuche\":");
      return s.substr(a, b - a);
    };
    EXPECT_TRUE(uploadVon(nachher) == uploadVon(vorher));
    EXPECT_EQ(nachher.find("hindernis"), std::string::npos);
    EXPECT_NE(nachher.find(R"("versuche":2,"naechster_versuch":"2025-03-01T09:00:00+01:00")"), std::string::npos);
  }
  st = oeffne();
  ASSERT_TRUE(st);

  // Once the head is gone, the next one is due.
  ASSERT_TRUE(st->Erledigt(2));
  f = st->Faellig(t0).value();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->ID, 3u);
}

TEST_F(StateTest, UnlesbareEintraegeWerdenUebersprungenGezaehltUndGemeldetEntfernt) {
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  std::string gueltigeZeile;
  {
    auto st = oeffne();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Einreihen(Beispielupload("2025-03", "2025-03-31", "mär"), t0));  // 1
    ASSERT_TRUE(st->Einreihen(Beispielupload("2025-04", "2025-04-30", "apr"), t0));  // 2
    ASSERT_TRUE(st->Einreihen(Beispielupload("2025-05", "2025-05-31", "mai"), t0));  // 3
  }
  {
    RohDatei roh(pfad_);
    gueltigeZeile = roh.Hole("outbox", IdSchluessel(3)).value();
    roh.Lege("outbox", IdSchluessel(1), "kein JSON");
    // A readable JSON text under a key of another length or another id cannot be delivered and
    // then removed by its id.
    roh.Lege("outbox", "abc", gueltigeZeile);
    roh.Lege("outbox", IdSchluessel(9), gueltigeZeile);
    // A member of the wrong type.
    std::string bruch = gueltigeZeile;
    bruch.replace(bruch.find("\"versuche\":0"), 12, "\"versuche\":0.5");
    roh.Lege("outbox", IdSchluessel(3), bruch);
  }
  auto st = oeffne();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->OutboxAnzahl().value(), 5u);
  auto k = st->Kopf().value();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->ID, 2u);
  auto f = st->Faellig(t0).value();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->ID, 2u);
  EXPECT_EQ(st->WartetInOutbox("2025-03").value(), std::nullopt);
  EXPECT_EQ(st->WartetInOutbox("2025-05").value(), std::nullopt);
  EXPECT_EQ(st->WartetInOutbox("2025-04").value(), t0);
  auto fehl = st->FehlversuchMitGrund(1, t0, "x");
  ASSERT_FALSE(fehl.has_value());
  EXPECT_FALSE(fehl.error().Text().empty());

  // Aufraeumen reports the unreadable ones with the id from their key (0 for a key of another
  // length) and leaves the readable one.
  auto bericht = st->Aufraeumen([](const OutboxEintrag&) { return std::string(); });
  ASSERT_TRUE(bericht.has_value()) << bericht.error().Text();
  std::vector<std::uint64_t> gemeldet;
  for (const auto& v : *bericht) {
    EXPECT_TRUE(v.Unlesbar);
    EXPECT_EQ(v.Periode, "");
    EXPECT_EQ(v.Grund, "");
    gemeldet.push_back(v.ID);
  }
  EXPECT_EQ(gemeldet, (std::vector<std::uint64_t>{1, 3, 9, 0}));
  EXPECT_EQ(st->OutboxAnzahl().value(), 1u);
  ASSERT_TRUE(st->Close());

  // Einreihen does the same, and the new id lies above every id ever present.
  {
    RohDatei roh(pfad_);
    roh.Lege("outbox", IdSchluessel(10), "{\"id\":10,");
  }
  st = oeffne();
  ASSERT_TRUE(st);
  auto r = st->Einreihen(Beispielupload("2025-06", "2025-06-30", "jun"), t0);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].Unlesbar);
  EXPECT_EQ((*r)[0].ID, 10u);
  EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{2, 11}));
}

// An entry as the state file stored it before the outbox kept uploads as bytes (written by that
// version's Einreihen and FehlversuchMitGrund): texts with escapes, optional members present
// and absent, an obstacle.
const std::string kAlterEintrag =
    R"j({"id":1,"upload":{"schema_version":"1.2.0","upload_id":"0f8fad5b-d9cb-469f-a165-70867728950e")j"
    R"j(,"content_hash":"alt\"hash","erzeugt_um":"2025-03-01T08:15:00+01:00")j"
    R"j(,"quelle":{"db_version":"3.14.2","ext_schema_version":"7","connector_version":"1.0.0")j"
    R"j(,"saldocalc":"Tab\tZeile\nUmbruch \\ \u0001 ä—","saldo_richtung":1,"owner_tp_key":1)j"
    R"j(,"source_change_counters":{"bewegungen":412,"bewegungen_kopf":97,"tauschpartner":3)j"
    R"j(,"ladungstraeger":1},"gelesen_um":"2025-03-01T08:14:59+01:00"},"periode":"2025-02")j"
    R"j(,"stichtag":"2025-02-28","salden":[{"partner_tp_key":10,"lt_key":3,"eingang":93471)j"
    R"j(,"ausgang":29379,"saldo":64092,"veingang":93471,"vausgang":29379,"vsaldo":64092)j"
    R"j(,"lt_price_saldo":801150,"uebertrag":{"anzahl":3,"eingang":40,"ausgang":12,"veingang":40)j"
    R"j(,"vausgang":12},"buchungen":[{"bewegung_key":1001,"kopf_key":333,"zeit":1738380341)j"
    R"j(,"zeit_iso":"2025-02-01T07:30:00","belegnr":"LS-2025-074104")j"
    R"j(,"kopf_text":"Rückgabe Lager Süd — Tor 3","bemerkung":"\"Zitat\" 😀 </tag>","owner_seite":2)j"
    R"j(,"tp1_lt":40,"tp1_lt_multi":1,"tp2_lt":39,"tp2_lt_multi":1,"eingang":40,"eingang_multifaktor":1)j"
    R"j(,"ausgang":39,"ausgang_multifaktor":1,"valid_key":54202},{"bewegung_key":1002,"kopf_key":334)j"
    R"j(,"zeit":1738436656,"zeit_iso":"2025-02-01T07:30:00","belegnr":"LS-2025-092026","owner_seite":2)j"
    R"j(,"tp1_lt":35,"tp1_lt_multi":1,"tp2_lt":32,"tp2_lt_multi":1,"eingang":35,"eingang_multifaktor":1)j"
    R"j(,"ausgang":32,"ausgang_multifaktor":1,"valid_key":0}]}])j"
    R"j(,"stammdaten":{"tauschpartner":[{"key":10,"kurzbez":"MÜLLER","refno":"4711")j"
    R"j(,"bez1":"Müller Logistik GmbH","bez2":"","land":"DE","email":"dispo@example.org")j"
    R"j(,"inaktiv":false,"edit_time":1738368000},{"key":10,"kurzbez":"Kühne & Söhne","refno":"")j"
    R"j(,"bez1":"","bez2":"","land":"","email":"","inaktiv":false,"edit_time":1738368000}])j"
    R"j(,"ladungstraeger":[{"key":1,"kurzbez":"EUR","refno":"1","bez1":"Europalette","bez2":"")j"
    R"j(,"weight":25,"inaktiv":false,"edit_time":null}]},"importstand":{"offen":2)j"
    R"j(,"aelteste_offen_seit":"2025-02-27T10:00:00+01:00","letzter_import_um":null})j"
    R"j(,"zusammengefasst_bis":"2025-01-31"},"versuche":1)j"
    R"j(,"naechster_versuch":"2025-03-01T08:10:00+01:00","eingereiht_um":"2025-03-01T08:00:00.25+01:00")j"
    R"j(,"hindernis":"Upload ist zu groß \"x\""})j";

TEST_F(StateTest, EintragAusFruehererFassungWirdGelesenUndUnveraendertGeschrieben) {
  const std::string kopfText = R"({"id":1,"upload":)";
  const std::size_t uploadEnde = kAlterEintrag.find(R"(,"versuche":1,)");
  ASSERT_NE(uploadEnde, std::string::npos);
  const std::string uploadAlt = kAlterEintrag.substr(kopfText.size(), uploadEnde - kopfText.size());
  fs::create_directories(ordner_);
  {
    auto st = oeffne();  // creates the file with its buckets
    ASSERT_TRUE(st);
  }
  { RohDatei(pfad_).Lege("outbox", IdSchluessel(1), kAlterEintrag); }

  auto st = oeffne();
  ASSERT_TRUE(st);
  const auto t0 = Zp("2025-03-01T08:00:00.25+01:00"), t1 = Zp("2025-03-01T08:10:00+01:00");
  EXPECT_EQ(st->Faellig(t0).value(), std::nullopt);  // waits until t1
  auto e = st->Faellig(t1).value();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ID, 1u);
  EXPECT_EQ(e->Upload, (UploadKopf{.SchemaVersion = "1.2.0",
                                   .UploadID = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                   .ContentHash = "alt\"hash",
                                   .Periode = "2025-02",
                                   .Stichtag = "2025-02-28",
                                   .ZusammengefasstBis = "2025-01-31",
                                   .SourceChangeCounters = {412, 97, 3, 1},
                                   .SaldoZeilen = 1}));
  EXPECT_EQ(e->Versuche, 1);
  EXPECT_EQ(e->NaechsterVersuch, t1);
  EXPECT_EQ(e->EingereihtUm, t0);
  EXPECT_EQ(e->Hindernis, "Upload ist zu groß \"x\"");
  // The bytes to send are the stored ones, and they are what serialising the decoded upload
  // gives.
  EXPECT_TRUE(e->UploadJson == uploadAlt);
  auto u = UploadAus(*e);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_TRUE(model::ZuJson(*u).value() == uploadAlt);
  EXPECT_EQ(u->Quelle.Saldocalc, "Tab\tZeile\nUmbruch \\ \x01 ä—");
  EXPECT_EQ(st->WartetInOutbox("2025-02").value(), t0);

  // A failed attempt rewrites the scalars and keeps the upload.
  ASSERT_TRUE(st->FehlversuchMitGrund(1, t1, "Upload ist zu groß \"x\""));
  // Queuing the decoded upload again replaces the entry (same period and cut-off date) and
  // writes it exactly as the earlier version did.
  auto ein = st->Einreihen(*u, t0);
  ASSERT_TRUE(ein.has_value()) << ein.error().Text();
  EXPECT_TRUE(ein->empty());
  ASSERT_TRUE(st->FehlversuchMitGrund(2, t1, "Upload ist zu groß \"x\""));
  EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{2}));
  ASSERT_TRUE(st->Close());
  std::string erwartet = kAlterEintrag;
  erwartet.replace(0, kopfText.size(), R"({"id":2,"upload":)");
  EXPECT_TRUE(RohDatei(pfad_).Hole("outbox", IdSchluessel(2)) == erwartet);
}

// The in-place writer fills exactly the counted length, with the bytes of the buffered writer;
// a place of any other size is refused instead of holding a cut or padded text.
TEST(UploadImPlatz, SchreibtGenauDieGezaehltenBytesUndWeistAndereLaengenAb) {
  for (std::size_t groesse : {std::size_t{0}, std::size_t{3} << 20}) {
    const auto u = Beispielupload("2025-02", "2025-02-28", "platz", groesse);
    intern::Puffer gepuffert;
    ASSERT_TRUE(intern::UploadJSON(u, gepuffert));
    auto n = intern::UploadJSONLaenge(u);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    ASSERT_EQ(*n, gepuffert.Laenge());
    std::string platz(*n + 1, '#');
    ASSERT_TRUE(intern::UploadJSONIn(u, std::span<char>(platz.data(), *n)));
    EXPECT_TRUE(std::string_view(platz).substr(0, *n) == gepuffert.Sicht());
    EXPECT_EQ(platz.back(), '#');
    for (std::size_t falsch : {*n - 1, *n + 1}) {
      auto s = intern::UploadJSONIn(u, std::span<char>(platz.data(), falsch));
      ASSERT_FALSE(s.has_value()) << falsch;
      EXPECT_NE(s.error().Text().find("vorab gezählte Länge"), std::string::npos) << s.error().Text();
    }
  }
}

// An upload written in place by the caller reads like any other; a due entry, old or new, is
// handed out as a view of its stored bytes; the writer's error leaves the outbox as it was.
TEST_F(StateTest, UploadImPlatzGeschriebenUndAusDerDateiGesendet) {
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  const auto jan = Beispielupload("2025-01", "2025-01-31", "jan", std::size_t{1} << 20);
  auto feb = Beispielupload("2025-02", "2025-02-28", "feb", std::size_t{2} << 20);
  const std::string febJson = model::ZuJson(feb).value();
  UploadKopf febKopf = KopfVon(feb);
  febKopf.ContentHash.clear();  // the writer completes it
  const auto schreiber = [&](std::span<char> ziel, UploadKopf& k) -> basis::Status {
    if (ziel.size() != febJson.size()) return basis::Error("falsche Länge");
    std::copy(febJson.begin(), febJson.end(), ziel.begin());
    k.ContentHash = feb.ContentHash;
    return basis::Ok();
  };
  std::vector<std::pair<std::uint64_t, std::string>> gesendet;
  const auto senden = [&](const OutboxEintrag& e, std::string_view upload) {
    EXPECT_TRUE(e.UploadJson.empty());
    gesendet.emplace_back(e.ID, std::string(upload));
  };
  {
    auto st = oeffne();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Einreihen(jan, t0));  // the record path
    auto r = st->Einreihen(febKopf, febJson.size(), schreiber, t0);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{1, 2}));

    // A failing writer: nothing changes, not even the same-place entry it would replace.
    auto fehler = st->Einreihen(febKopf, febJson.size() + 1, schreiber, t0);
    ASSERT_FALSE(fehler.has_value());
    EXPECT_EQ(fehler.error().Text(), "falsche Länge");
    EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{1, 2}));

    EXPECT_EQ(st->MitFaelligem(Zp("2025-03-01T07:59:59+01:00"), senden).value(), false);
    EXPECT_TRUE(gesendet.empty());
    EXPECT_EQ(st->MitFaelligem(t0, senden).value(), true);
    ASSERT_EQ(gesendet.size(), 1u);
    EXPECT_EQ(gesendet[0].first, 1u);
    EXPECT_TRUE(gesendet[0].second == st->Faellig(t0).value()->UploadJson);
    EXPECT_TRUE(gesendet[0].second == model::ZuJson(jan).value());
    ASSERT_TRUE(st->Erledigt(1));
  }
  // After reopening (nothing remembered), the entry written in place reads with the header
  // its writer completed and sends its bytes.
  auto st = oeffne();
  ASSERT_TRUE(st);
  auto k = st->Kopf().value();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->Upload, KopfVon(feb));
  EXPECT_EQ(st->MitFaelligem(t0, senden).value(), true);
  ASSERT_EQ(gesendet.size(), 2u);
  EXPECT_EQ(gesendet[1].first, 2u);
  EXPECT_TRUE(gesendet[1].second == febJson);
}

// An upload whose JSON cannot be written (text that is not UTF-8, a number that is not finite)
// is refused with the writer's error, whichever member holds it, and the outbox stays as it was.
TEST_F(StateTest, NichtSchreibbarerUploadWirdAbgewiesenUndLaesstDieOutboxStehen) {
  auto st = oeffne();
  ASSERT_TRUE(st);
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  ASSERT_TRUE(st->Einreihen(Beispielupload("2025-01", "2025-01-31", "jan"), t0));
  auto kaputtImText = Beispielupload("2025-02", "2025-02-28", "feb", std::size_t{1} << 20);
  kaputtImText.Salden.back().Buchungen.back().Bemerkung = "Gr\xf6\xdf" "e";
  auto kaputteZahl = Beispielupload("2025-02", "2025-02-28", "feb");
  kaputteZahl.Salden.front().LtPriceSaldo = std::numeric_limits<double>::infinity();
  for (const auto* u : {&kaputtImText, &kaputteZahl}) {
    auto r = st->Einreihen(*u, t0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("Upload nicht speicherbar: ")) << r.error().Text();
  }
  EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{1}));
}

TEST_F(StateTest, BeschaedigterUploadMachtDenEintragUnlesbarWieDasVolleDekodieren) {
  // Damages anywhere in an entry, most deep inside a balance row far behind the header
  // members. Reading the entry no longer builds the rows, yet it must refuse exactly what the
  // full decode refuses, with the same error text.
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  auto basis = Beispielupload("2025-02", "2025-02-28", "basis", 60000);
  basis.Importstand = model::Importstand{.Offen = 2};
  ASSERT_GE(basis.Salden.size(), 4u);
  const std::string gueltig = intern::EintragKopf(1) + model::ZuJson(basis).value() +
                              R"(,"versuche":0,"naechster_versuch":"2025-03-01T08:00:00+01:00","eingereiht_um":"2025-03-01T08:00:00+01:00"})";
  ASSERT_TRUE(model::AusJson<VollerEintrag>(gueltig).has_value());

  struct Fall {
    const char* name;
    std::string suche, ersatz;
    bool inZeile;  // first found from the second balance row on
  };
  const std::vector<Fall> faelle = {
      {"Syntax in einer Buchung", R"("belegnr":")", R"("belegnr":)", true},
      {"Text statt Zahl", R"("tp1_lt":)", R"("tp1_lt":"1","x":)", true},
      {"Bruch statt ganzer Zahl", R"("zeit":)", R"("zeit":1.5,"x":)", true},
      {"ganze Zahl über 64 Bit", R"("kopf_key":)", R"("kopf_key":99999999999999999999,"x":)", true},
      {"Zahl außerhalb float64", R"("lt_price_saldo":)", R"("lt_price_saldo":1e400,"x":)", true},
      {"ungültiges UTF-8", R"("zeit_iso":")", "\"zeit_iso\":\"\xff", true},
      {"einzelnes Surrogat", R"("zeit_iso":")", R"("zeit_iso":"\ud800)", true},
      {"Steuerzeichen im Text", R"("zeit_iso":")", "\"zeit_iso\":\"\x01", true},
      {"doppelter Schlüssel in einer Buchung", R"("belegnr":)", R"("belegnr":"x","belegnr":)", true},
      {"Übertrag kein Objekt", R"("uebertrag":)", R"("uebertrag":[],"x":)", true},
      {"zu tief verschachtelt", R"("buchungen":[)",
       R"("tiefe":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"buchungen":[)", true},
      {"doppelter Schlüssel im Upload", R"("stichtag":)", R"("stichtag":"2025-02-28","stichtag":)", false},
      {"Salden keine Liste", R"("salden":[)", R"("salden":{"a":[)", false},
      {"Zähler als Text", R"("bewegungen":412)", R"("bewegungen":"412")", false},
      {"Wahrheitswert als Zahl in den Stammdaten", R"("inaktiv":false)", R"("inaktiv":0)", false},
      {"Text statt Zahl im Importstand", R"("offen":2)", R"("offen":"2")", false},
      {"Text statt Objekt als Upload", R"("upload":{)", R"("upload":"x","weg":{)", false},
      {"doppelter Schlüssel im Eintrag", R"("versuche":)", R"("id":1,"versuche":)", false},
      {"Zeichen nach dem Eintrag", R"("eingereiht_um":"2025-03-01T08:00:00+01:00"})",
       R"("eingereiht_um":"2025-03-01T08:00:00+01:00"}x)", false},
  };
  const std::size_t zweiteZeile = gueltig.find(R"({"partner_tp_key")", gueltig.find(R"({"partner_tp_key")") + 1);
  ASSERT_NE(zweiteZeile, std::string::npos);
  std::vector<std::string> werte, referenz;
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    const auto& f = faelle[i];
    const std::size_t stelle = gueltig.find(f.suche, f.inZeile ? zweiteZeile : 0);
    ASSERT_NE(stelle, std::string::npos) << f.name;
    std::string w = gueltig;
    w.replace(stelle, f.suche.size(), f.ersatz);
    w.replace(0, intern::EintragKopf(1).size(), intern::EintragKopf(i + 1));
    // What the full decode says about it.
    auto voll = model::AusJson<VollerEintrag>(w);
    ASSERT_FALSE(voll.has_value()) << f.name << ": der Schaden wird gar nicht abgewiesen";
    referenz.push_back(voll.error().Text());
    werte.push_back(std::move(w));
  }
  fs::create_directories(ordner_);
  { ASSERT_TRUE(oeffne()); }
  {
    RohDatei roh(pfad_);
    for (std::size_t i = 0; i < werte.size(); ++i) roh.Lege("outbox", IdSchluessel(i + 1), werte[i]);
  }
  auto st = oeffne();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->OutboxAnzahl().value(), faelle.size());
  EXPECT_EQ(st->Kopf().value(), std::nullopt);
  EXPECT_EQ(st->Faellig(t0).value(), std::nullopt);
  EXPECT_EQ(st->WartetInOutbox("2025-02").value(), std::nullopt);
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    auto f = st->FehlversuchMitGrund(i + 1, t0, "x");
    ASSERT_FALSE(f.has_value()) << faelle[i].name;
    EXPECT_EQ(f.error().Text(), referenz[i]) << faelle[i].name;
  }
  // Einreihen deletes and reports them all (same period and cut-off date as the new upload,
  // but that is not what counts for an unreadable entry).
  auto r = st->Einreihen(Beispielupload("2025-03", "2025-03-31", "neu"), t0);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), faelle.size());
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    EXPECT_TRUE((*r)[i].Unlesbar) << faelle[i].name;
    EXPECT_EQ((*r)[i].ID, i + 1) << faelle[i].name;
  }
  EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{faelle.size() + 1}));
}

TEST_F(StateTest, LesbareAbweichungenGebenDieGespeichertenBytes) {
  // Forms the full decode accepts stay readable: unknown members, another member order, null
  // lists, white space. UploadJson is always the stored text of the member.
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  const std::string rest = R"(,"versuche":0,"naechster_versuch":"2025-03-01T08:00:00+01:00","eingereiht_um":"2025-03-01T08:00:00+01:00"})";
  struct Fall {
    std::string upload;
    UploadKopf kopf;
  };
  const std::vector<Fall> faelle = {
      {R"({"zukunft":{"x":[1,{"y":null}]},"stichtag":"2025-02-28","periode":"2025-02","salden":null,"schema_version":"1.2.0"})",
       {.SchemaVersion = "1.2.0", .Periode = "2025-02", .Stichtag = "2025-02-28"}},
      {R"( { "periode" : "2025-03" , "salden" : [ {"buchungen":null,"neu":7} , {} , null ] ,
           "quelle":{"source_change_counters":{"ladungstraeger":9}},"zusammengefasst_bis":"2025-01-31" } )",
       {.Periode = "2025-03", .ZusammengefasstBis = "2025-01-31", .SourceChangeCounters = {.Ladungstraeger = 9},
        .SaldoZeilen = 3}},
      {"null", {}},
  };
  fs::create_directories(ordner_);
  { ASSERT_TRUE(oeffne()); }
  {
    RohDatei roh(pfad_);
    for (std::size_t i = 0; i < faelle.size(); ++i)
      roh.Lege("outbox", IdSchluessel(i + 1), intern::EintragKopf(i + 1) + faelle[i].upload + rest);
  }
  auto st = oeffne();
  ASSERT_TRUE(st);
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    SCOPED_TRACE(i);
    auto k = st->Kopf().value();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->ID, i + 1);
    EXPECT_EQ(k->Upload, faelle[i].kopf);
    const std::string stored = faelle[i].upload;
    const auto a = stored.find_first_not_of(" \n"), b = stored.find_last_not_of(" \n");
    EXPECT_EQ(k->UploadJson, stored.substr(a, b - a + 1));
    // The same again: the second read may rest on what the first one checked.
    ASSERT_TRUE(st->FehlversuchMitGrund(i + 1, t0, "h"));
    auto k2 = st->Kopf().value();
    ASSERT_TRUE(k2.has_value());
    EXPECT_EQ(k2->Upload, faelle[i].kopf);
    EXPECT_EQ(k2->UploadJson, k->UploadJson);
    EXPECT_EQ(k2->Versuche, 1);
    EXPECT_EQ(k2->Hindernis, "h");
    ASSERT_TRUE(st->Erledigt(i + 1));
  }
}

TEST_F(StateTest, AufraeumenEntferntGepruefteEintraegeUndMeldetIhreDaten) {
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  auto st = oeffne();
  ASSERT_TRUE(st);
  auto alt = Beispielupload("2025-01", "2025-01-31", "alt");
  alt.SchemaVersion = "1.1.0";
  alt.ZusammengefasstBis = "2024-12-31";
  ASSERT_TRUE(st->Einreihen(alt, t0));
  ASSERT_TRUE(st->Einreihen(Beispielupload("2025-02", "2025-02-28", "feb"), t0));
  std::vector<std::uint64_t> gesehen;
  auto bericht = st->Aufraeumen([&](const OutboxEintrag& e) {
    gesehen.push_back(e.ID);
    return e.Upload.SchemaVersion != "1.2.0" ? std::string("andere Fassung als 1.2.0") : std::string();
  });
  ASSERT_TRUE(bericht.has_value());
  ASSERT_EQ(bericht->size(), 1u);
  const auto& v = (*bericht)[0];
  EXPECT_EQ(v.ID, 1u);
  EXPECT_EQ(v.Periode, "2025-01");
  EXPECT_EQ(v.Stichtag, "2025-01-31");
  EXPECT_EQ(v.Fassung, "1.1.0");
  EXPECT_EQ(v.Schnitt, "2024-12-31");
  EXPECT_EQ(v.Grund, "andere Fassung als 1.2.0");
  EXPECT_FALSE(v.Unlesbar);
  EXPECT_EQ(gesehen, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(ids(*st), (std::vector<std::uint64_t>{2}));
}

TEST_F(StateTest, LeserNebenSchreibernSehenNurGanzeEintraege) {
  // Writers grow the file (and with it the memory map) while readers decode the head.
  auto st = oeffne();
  ASSERT_TRUE(st);
  const auto t0 = Zp("2025-03-01T08:00:00+01:00");
  std::atomic<bool> ende{false};
  std::atomic<int> fehler{0}, gelesen{0};
  std::vector<std::thread> leser;
  for (int i = 0; i < 2; ++i)
    leser.emplace_back([&] {
      while (!ende) {
        auto k = st->Kopf();
        auto n = st->OutboxAnzahl();
        if (!k || !n) ++fehler;
        // A head is always a whole upload of 9 MB.
        if (k && *k && ((*k)->Upload.SaldoZeilen == 0 || (*k)->UploadJson.size() < (8u << 20) ||
                        (*k)->UploadJson.back() != '}'))
          ++fehler;
        ++gelesen;
      }
    });
  for (int i = 1; i <= 9; ++i) {
    const auto periode = fmt::format("2024-{:02}", i);
    auto r = st->Einreihen(Beispielupload(periode, periode + "-28", fmt::format("u{}", i), 9u << 20), t0);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (i % 3 == 0) {
      EXPECT_TRUE(st->Erledigt(static_cast<std::uint64_t>(i)));
    }
  }
  ende = true;
  for (auto& t : leser) t.join();
  EXPECT_EQ(fehler.load(), 0);
  EXPECT_GT(gelesen.load(), 0);
  EXPECT_EQ(st->OutboxAnzahl().value(), 6u);
}
}  // namespace
}  // namespace vtro::state
