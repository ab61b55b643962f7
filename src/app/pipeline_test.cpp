// The upload pipeline against the real database and the test cloud over mutual TLS, with an
// injected clock: build decisions, delivery bookkeeping and every kind of rejection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "app/dienst.h"
#include "app/testhilfe.h"
#include "certs/testcerts.h"
#include "cloudclient/client.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

namespace vtro::app {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;
using timeutil::Datum;

// 2024-07-15 10:00 UTC: the period is 2024-06, the proposed carry-over date 2024-05-31.
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::July / 15 / 2024} + 10h;
// Last day of period 2024-06. It is the expected Stichtag for as long as the clock still shows
// July in Berlin.
constexpr Datum kJuni30{std::chrono::year(2024), std::chrono::June, std::chrono::day(30)};

config::Config konfiguration() { return test::TestKonfiguration(); }

// One self-contained environment per test: filled database, store, state file, TLS cloud, client,
// clock and engine. The members are initialised in declaration order, whatever the order of the
// initialiser list. So `k` must stay above `store`, which needs its DSN, and `ordner` above `tls`,
// which puts its certificates there.
struct Welt {
  Welt() : store(test::OeffneStore(k.ConnectorDsn())), tls(test::StarteTlsCloud(ordner / "certs")) {
    // Borrowed pointer into `tls`, which keeps ownership; it is valid exactly as long as `tls`
    // lives.
    cloud = tls.cloud.get();
    client = tls.NeuerClient();
    // The gtest ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed open is thrown. In that case ~Welt does not run and only the members already built
    // are destroyed.
    auto st = state::State::Open(ordner / "state.db");
    if (!st) throw std::runtime_error(st.error().Text());
    zustand = std::move(*st);
    neu();
  }
  // The members are destroyed after this body, so without the reset the engine would still exist
  // while the state and store it was built on are being closed.
  ~Welt() {
    dienst.reset();
    (void)zustand->Close();
    store.Close();
  }
  // A fresh engine on the same state (as after a restart), at the clock's current time.
  void neu() {
    // The new engine is built first, and the assignment then destroys the previous one. What an
    // engine kept in memory is lost here, while the state file, the log and the cloud carry on.
    // The clock is handed over at this point, so a test that replaces `uhr` has to call this
    // again.
    dienst = Dienst::Neu(protokoll.Logger(), store, *zustand, *client, *timeutil::Zeitzone(), konfiguration(), uhr);
  }
  basis::Status zyklus() { return dienst->Zyklus(basis::Kontext::Hintergrund()); }
  // Holds what the cloud accepted. Refused sends are missing here but do count in `Anfragen()`,
  // which is why tests compare both numbers. The result is a snapshot and has to be fetched again
  // after a further cycle.
  std::vector<nlohmann::json> uploads() const {
    std::vector<nlohmann::json> r;
    for (const auto& u : cloud->Uploads()) r.push_back(nlohmann::json::parse(u));
    return r;
  }
  // Unwraps the outer result without checking it. The inner optional is passed on, so tests assert
  // it before reading the entry.
  std::optional<state::OutboxEintrag> kopf() { return *zustand->Kopf(); }
  // Lines at INFO and above.
  std::vector<std::string> laut() const {
    std::vector<std::string> r;
    // `rfind` with start position 0 is a prefix test: a DEBUG line yields 0 and is left out. This
    // relies on `level` being the first key of a log line.
    for (const auto& z : protokoll.Zeilen())
      if (z.rfind(R"({"level":"DEBUG")", 0) != 0) r.push_back(z);
    return r;
  }
  // Queues `anzahl` replies for the upload path. One request uses up one reply, and after that the
  // cloud accepts again: with 2 replies, the first and second sends are refused and the third goes
  // through.
  void antworte(int status, std::string body, int anzahl = 1) {
    for (int i = 0; i < anzahl; ++i) cloud->Reagiere({.Pfad = "/v1/salden", .Status = status, .Body = body});
  }

  // Filling happens in the constructor, so the data are in place before `store` is opened as the
  // next member.
  struct GefuellteDb : KundenDb {
    GefuellteDb() { Fuellen({.Partner = 6, .Ladungstraeger = 2, .Buchungen = 300, .Start = 1704067200, .SpanneTage = 200}); }
  } k;
  db::Store store;
  // Declared before `tls` and `zustand`, so the directory outlives both users of its files.
  test::Ordner ordner;
  test::Protokoll protokoll;
  test::TlsCloud tls;
  testcloud::TestCloud* cloud = nullptr;
  std::unique_ptr<cloudclient::Client> client;
  std::unique_ptr<state::State> zustand;
  // Shared with the engine, so moving this clock forward takes effect in the running engine
  // without a rebuild.
  std::shared_ptr<TestUhr> uhr = std::make_shared<TestUhr>(kStart);
  std::unique_ptr<Dienst> dienst;
};

// Returns the value as JSON text, so strings keep their quotes (`"\"erster Lauf\""`) while numbers
// and booleans appear bare (`43200`, `false`). The marker for a missing key is not valid JSON and
// so cannot be confused with a real value.
std::string attr(const std::string& zeile, const std::string& name) {
  auto j = nlohmann::json::parse(zeile);
  return j.contains(name) ? j[name].dump() : "<fehlt>";
}

// Walks one engine through three cycles at 0 h, 11 h 59 min and 12 h: first build, silence,
// resupply.
TEST(Pipeline, ErsterLaufDannRuheDannNachschub) {
  VTRO_BRAUCHT_PG();
  Welt w;
  // The date comes back with the answer to the upload. The first build therefore still uses the
  // engine's own proposal, which is why its log line says `schnitt_von_cloud` false although both
  // dates are equal.
  w.cloud->NenneSchnitt("2024-05-31");
  ASSERT_TRUE(w.zyklus());
  const auto neu = w.protokoll.Mit("Salden werden neu gerechnet");
  ASSERT_EQ(neu.size(), 1u);
  // Comparing the whole line pins the order of the keys as well as their values.
  EXPECT_EQ(neu[0], R"({"level":"INFO","msg":"Salden werden neu gerechnet","periode":"2024-06","stichtag":"2024-06-30",)"
                    R"("zusammengefasst_bis":"2024-05-31","schnitt_von_cloud":false,"grund":"erster Lauf"})");
  auto ups = w.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["periode"], "2024-06");
  EXPECT_EQ(ups[0]["zusammengefasst_bis"], "2024-05-31");
  const std::string hash = ups[0]["content_hash"];
  const auto eingereiht = w.protokoll.Mit("Upload eingereiht");
  ASSERT_EQ(eingereiht.size(), 1u);
  EXPECT_EQ(attr(eingereiht[0], "nachschub"), "false");
  EXPECT_EQ(attr(eingereiht[0], "saldo_zeilen"), std::to_string(ups[0]["salden"].size()));
  // `at(0)` throws when no such line was logged, so the test fails cleanly instead of reading past
  // the end of an empty vector.
  EXPECT_EQ(w.protokoll.Mit("Upload zugestellt").at(0),
            R"({"level":"INFO","msg":"Upload zugestellt","periode":"2024-06","status":"accepted","versuche":1,)"
            R"("zusammengefasst_bis":"2024-05-31"})");
  EXPECT_EQ(w.protokoll.Mit("Schnitt der Cloud übernommen").at(0),
            R"({"level":"INFO","msg":"Schnitt der Cloud übernommen","zusammengefasst_bis":"2024-05-31",)"
            R"("vorher_gespeichert":"","gesendet":"2024-05-31"})");

  // What the state holds now.
  EXPECT_EQ(**w.zustand->LetzterHash("2024-06"), hash);
  const auto zustellung = **w.zustand->LetzteZustellung("2024-06");
  // The stored time is that of the injected clock, which stood still during the cycle. The
  // resupply interval below is measured from it.
  EXPECT_EQ(timeutil::Systemzeit(zustellung), kStart);
  EXPECT_TRUE(w.zustand->LadeZaehler()->has_value());
  EXPECT_TRUE((*w.zustand->LetzteFassung())->Gilt("1.2.0", "2024-06", hash));
  EXPECT_EQ(timeutil::DatumText(**w.zustand->Schnitt()), "2024-05-31");
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  EXPECT_TRUE(w.dienst->Hindernis().empty());

  // Within 12 hours nothing is built and nothing above DEBUG is written.
  w.protokoll.Leeren();
  w.uhr->Vorstellen(11h + 59min);
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.laut(), std::vector<std::string>{});
  EXPECT_EQ(w.uploads().size(), 1u);

  // 12 hours after the delivered data were read: resupply with the same content.
  w.uhr->Vorstellen(1min);
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(attr(w.protokoll.Mit("Salden werden neu gerechnet").at(0), "grund"), "\"Nachschub-Takt abgelaufen\"");
  // The read time is logged in Berlin time: 10:00 UTC is 12:00+02:00 in July. The clock now stands
  // at 22:00 UTC, hence an age of 12 h, and reaching the interval exactly is enough.
  EXPECT_EQ(w.protokoll.Mit("Nachschub fällig — der Monat wird neu gelesen und erneut hochgeladen").at(0),
            R"({"level":"INFO","msg":"Nachschub fällig — der Monat wird neu gelesen und erneut hochgeladen",)"
            R"("periode":"2024-06","letzter_upload_gelesen_um":"2024-07-15T12:00:00+02:00","alter_h":12,"takt_h":12})");
  EXPECT_EQ(attr(w.protokoll.Mit("Upload eingereiht").at(0), "nachschub"), "true");
  ups = w.uploads();
  ASSERT_EQ(ups.size(), 2u);
  // Same hash but a new upload ID: the ID must stay out of the hash, or unchanged content could
  // not be recognised.
  EXPECT_EQ(ups[1]["content_hash"], hash);
  EXPECT_NE(ups[1]["upload_id"], ups[0]["upload_id"]);
}

// Three situations in which a build is considered: a counter jump with the engine's memory intact,
// the same jump after a restart, and a state file without a version record.
TEST(Pipeline, ZaehlerSprungUndFassungswechsel) {
  VTRO_BRAUCHT_PG();
  Welt w;
  ASSERT_TRUE(w.zyklus());
  ASSERT_EQ(w.uploads().size(), 1u);
  const std::string hash = w.uploads()[0]["content_hash"];

  // A counter changes, the inputs do not: the engine that built last proves it without a build.
  ASSERT_EQ(w.k.AlsApp("UPDATE tablechanges SET value = value + 5 WHERE tablename = 'tauschpartner'"), "");
  // Has to be read before the cycle, because the cycle overwrites the stored counters.
  auto vorher = **w.zustand->LadeZaehler();
  w.protokoll.Leeren();
  ASSERT_TRUE(w.zyklus());
  EXPECT_TRUE(w.protokoll.Mit("Salden werden neu gerechnet").empty());
  EXPECT_EQ(w.protokoll.Mit("Eingaben der Periode unverändert — kein Neubau nötig").size(), 1u);
  EXPECT_EQ(w.uploads().size(), 1u);
  // The counters are stored even though nothing was built; otherwise the same jump would be found
  // again in the next cycle.
  EXPECT_EQ((**w.zustand->LadeZaehler()).Tauschpartner, vorher.Tauschpartner + 5);

  // After a restart there is no fingerprint yet: the jump builds, the content is unchanged,
  // nothing is queued, the counters are stored.
  w.neu();
  // A second change is needed because the previous cycle already stored the first one; without it
  // the new engine would see no jump at all.
  ASSERT_EQ(w.k.AlsApp("UPDATE tablechanges SET value = value + 5 WHERE tablename = 'tauschpartner'"), "");
  vorher = **w.zustand->LadeZaehler();
  w.protokoll.Leeren();
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(attr(w.protokoll.Mit("Salden werden neu gerechnet").at(0), "grund"), "\"tablechanges-Sprung\"");
  EXPECT_EQ(w.protokoll.Mit("Inhalt unveraendert — kein Upload noetig").size(), 1u);
  EXPECT_EQ(w.uploads().size(), 1u);
  EXPECT_EQ((**w.zustand->LadeZaehler()).Tauschpartner, vorher.Tauschpartner + 5);
  // The next cycle sees no jump any more.
  w.protokoll.Leeren();
  ASSERT_TRUE(w.zyklus());
  // Both messages must be missing: one would mean a build, the other that a jump was still noticed
  // and checked.
  EXPECT_TRUE(w.protokoll.Mit("Salden werden neu gerechnet").empty());
  EXPECT_TRUE(w.protokoll.Mit("Eingaben der Periode unverändert — kein Neubau nötig").empty());

  // A state file from before the delivery version record: counters and hash, no record.
  test::Ordner anderer;
  auto alt = state::State::Open(anderer / "state.db");
  ASSERT_TRUE(alt);
  // Everything except the version record is made current. Equal counters rule out a jump, and a
  // delivery time equal to the clock's present rules out a resupply, so the missing record is the
  // one reason left to build.
  ASSERT_TRUE((*alt)->SpeichereZaehler(**w.zustand->LadeZaehler()));
  ASSERT_TRUE((*alt)->SpeichereHash("2024-06", hash));
  ASSERT_TRUE((*alt)->SpeichereZustellung("2024-06", timeutil::AusSystemzeit(kStart, *timeutil::Zeitzone())));
  // Runs on the other state but shares the log, client and cloud of `w`, so its upload is counted
  // as the second one there.
  auto d = Dienst::Neu(w.protokoll.Logger(), w.store, **alt, *w.client, *timeutil::Zeitzone(), konfiguration(), w.uhr);
  w.protokoll.Leeren();
  ASSERT_TRUE(d->Zyklus(basis::Kontext::Hintergrund()));
  EXPECT_EQ(attr(w.protokoll.Mit("Salden werden neu gerechnet").at(0), "grund"), "\"Fassungswechsel\"");
  EXPECT_EQ(w.protokoll.Mit("Fassungswechsel — der Monat wird in der neuen Fassung gebaut und hochgeladen").at(0),
            R"({"level":"INFO","msg":"Fassungswechsel — der Monat wird in der neuen Fassung gebaut und hochgeladen",)"
            R"("periode":"2024-06","fassung":"1.2.0","letzte_fassung":"","letzte_fassung_periode":"",)"
            R"("letzte_fassung_passt_zum_hash":false})");
  ASSERT_EQ(w.uploads().size(), 2u);
  // The content is the same as before, yet it is sent. A version change overrides the comparison
  // of hashes that suppressed the upload after the restart above.
  EXPECT_EQ(w.uploads()[1]["content_hash"], hash);
  EXPECT_TRUE((*(*alt)->LetzteFassung())->Gilt("1.2.0", "2024-06", hash));
  (void)(*alt)->Close();
}

TEST(Pipeline, UngueltigVerwirftOhneWiederholung) {
  VTRO_BRAUCHT_PG();
  Welt w;
  w.antworte(400, R"({"code":"payload_ungueltig","message":"salden[0] fehlt"})");
  // A refusal by the cloud does not make the cycle fail. It shows up in the obstacle text and the
  // log instead.
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  EXPECT_EQ(w.dienst->Hindernis(), "Cloud lehnt den Upload als ungültig ab (HTTP 400) — verworfen, Details im Protokoll");
  const auto z = w.protokoll.Mit("Payload von der Cloud dauerhaft abgelehnt — verworfen");
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(attr(z[0], "hinweis"), "\"Vertragsverletzung im Connector — bitte pruefen\"");
  // No hash may be stored for refused content, because the state would then claim a delivery that
  // did not happen.
  EXPECT_FALSE(w.zustand->LetzterHash("2024-06")->has_value());
}

// Unlike an invalid payload, an unknown version keeps the entry in the outbox, so the same entry
// can be delivered later.
TEST(Pipeline, VersionsabweisungPausiertBisZumOffenenTor) {
  VTRO_BRAUCHT_PG();
  Welt w;
  w.antworte(409, R"({"code":"version_unbekannt","message":"3.3.6.3 unbekannt"})");
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.dienst->Pausiert(), std::make_pair(true, std::string("Cloud lehnt die Veltrano-Version ab (409)")));
  EXPECT_EQ(w.protokoll.Mit("Cloud kennt diese DB-/Schemaversion nicht — Upload pausiert").size(), 1u);
  auto e = w.kopf();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Versuche, 1);
  // The first wait lies below 1 s, so moving the clock by a full second makes the entry due
  // whatever wait was drawn.
  EXPECT_LT(timeutil::Systemzeit(e->NaechsterVersuch) - kStart, 1s);

  // The next cycle's open gate lifts the pause, and the entry goes out once its wait is over.
  w.uhr->Vorstellen(1s);
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.protokoll.Mit("Versions-Gate wieder offen — Upload laeuft weiter").size(), 1u);
  EXPECT_FALSE(w.dienst->Pausiert().first);
  EXPECT_EQ(w.uploads().size(), 1u);
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  // The refused send counts as the first attempt, so the delivery is the second.
  EXPECT_EQ(attr(w.protokoll.Mit("Upload zugestellt").at(0), "versuche"), "2");
}

TEST(Pipeline, ZuGrossWartetGenauDenNachschubTakt) {
  VTRO_BRAUCHT_PG();
  Welt w;
  w.antworte(413, R"({"code":"zu_gross"})");
  ASSERT_TRUE(w.zyklus());
  auto e = w.kopf();
  ASSERT_TRUE(e);
  // A fixed wait, not a drawn one: 12 h, which the log shows as 12 * 3600 = 43200 s.
  EXPECT_EQ(timeutil::Systemzeit(e->NaechsterVersuch), kStart + 12h);
  // The size depends on the generated data, so the expected text takes it from the request the
  // cloud received.
  const auto bytes = w.cloud->Anfragen().back().Body.size();
  const std::string hindernis = "Upload ist zu groß für die Cloud (" + std::to_string(bytes) + " Bytes, Periode 2024-06)";
  EXPECT_EQ(w.dienst->Hindernis(), hindernis);
  EXPECT_EQ(e->Hindernis, hindernis);
  EXPECT_EQ(attr(w.protokoll.Mit("Outbox").at(0), "naechster_versuch_in_s"), "43200");
  // The waiting entry keeps the obstacle visible in later cycles, and nothing is rebuilt.
  w.uhr->Vorstellen(12h - 1s);
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.dienst->Hindernis(), hindernis);
  // One second before the end of the wait there is still just the first, refused request.
  EXPECT_EQ(w.cloud->Anfragen().size(), 1u);
  // Now exactly 12 h have passed, and the entry is due at equality.
  w.uhr->Vorstellen(1s);
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.uploads().size(), 1u);
}

TEST(Pipeline, AbweichenderSchnittEinmalWirdUebernommenUndNeuGesendet) {
  VTRO_BRAUCHT_PG();
  Welt w;
  // This date lies before the Stichtag 2024-06-30, so it can be adopted and built with. A date on
  // the Stichtag itself is covered by a separate test below.
  w.antworte(409, R"({"code":"schnitt_abweichend","zusammengefasst_bis":"2024-04-30"})");
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.protokoll.Mit("Cloud nennt einen anderen Schnitt — übernommen, der Upload wird neu gebaut").at(0),
            R"({"level":"INFO","msg":"Cloud nennt einen anderen Schnitt — übernommen, der Upload wird neu gebaut",)"
            R"("periode":"2024-06","gesendet":"2024-05-31","zusammengefasst_bis":"2024-04-30"})");
  const auto ups = w.uploads();
  ASSERT_EQ(ups.size(), 1u);  // the first send was refused, the rebuild went out in the same cycle
  EXPECT_EQ(ups[0]["zusammengefasst_bis"], "2024-04-30");
  EXPECT_EQ(timeutil::DatumText(**w.zustand->Schnitt()), "2024-04-30");
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  EXPECT_EQ(w.cloud->Anfragen().size(), 2u);
}

// The second refusal names the very date the rebuild had used, so another rebuild would change
// nothing. The cycle ends with an error and building is held back for a short time.
TEST(Pipeline, AbweichenderSchnittZweimalSperrtDenNaechstenBau) {
  VTRO_BRAUCHT_PG();
  Welt w;
  w.antworte(409, R"({"code":"schnitt_abweichend","zusammengefasst_bis":"2024-04-30"})", 2);
  auto s = w.zyklus();
  ASSERT_FALSE(s);
  // The wait is drawn below the ceiling of 2 s and shown rounded up.
  EXPECT_TRUE(std::regex_match(
      s.error().Text(),
      std::regex("Cloud weist den Schnitt auch nach dem Neubau ab \\(gesendet 2024-04-30, die Cloud nennt 2024-04-30, "
                 "Periode 2024-06\\) — Eintrag verworfen, der nächste Zyklus baut nicht, danach frühestens in [012] s: "
                 "Cloud-Aufruf fehlgeschlagen \\(HTTP 409, schnitt_abweichend\\).*")))
      << s.error().Text();
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  // Within the start-up phase the rejection is also logged.
  EXPECT_EQ(w.protokoll.Mit("Cloud weist den Schnitt auch nach dem Neubau ab — Eintrag verworfen").size(), 1u);

  w.protokoll.Leeren();
  // The clock has not moved, so this cycle falls within the lock-out. It succeeds without
  // building, and the request count stays at 2.
  ASSERT_TRUE(w.zyklus());
  const auto z = w.protokoll.Mit("Bau zurückgestellt — die Cloud hat den Schnitt zuletzt zweimal hintereinander abgewiesen");
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].rfind(R"({"level":"DEBUG",)", 0), 0u);
  EXPECT_EQ(w.cloud->Anfragen().size(), 2u);
  // After the lock-out the forced build happens.
  w.uhr->Vorstellen(2s);
  w.protokoll.Leeren();
  ASSERT_TRUE(w.zyklus());
  // The reason is still the first run, since neither refused upload left a delivery in the state.
  EXPECT_EQ(attr(w.protokoll.Mit("Salden werden neu gerechnet").at(0), "grund"), "\"erster Lauf\"");
  EXPECT_EQ(w.uploads().size(), 1u);
}

// The cloud's date equals the Stichtag. The Stichtag has to lie after it, so equality already
// blocks the build until a later period begins.
TEST(Pipeline, SchnittNichtVorDemStichtagBautNichtBisZumNaechstenMonat) {
  VTRO_BRAUCHT_PG();
  Welt w;
  w.antworte(409, R"({"code":"schnitt_abweichend","zusammengefasst_bis":"2024-06-30"})");
  ASSERT_TRUE(w.zyklus());
  const std::string hindernis =
      "Cloud nimmt den Schnitt nicht an — Datum und Uhr des Rechners prüfen (Schnitt 2024-06-30, Stichtag der Periode "
      "2024-06-30)";
  EXPECT_EQ(w.dienst->Hindernis(), hindernis);
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  EXPECT_EQ(w.protokoll.Mit("Cloud nimmt den Schnitt nicht an — Datum und Uhr des Rechners prüfen").at(0),
            R"({"level":"ERROR","msg":"Cloud nimmt den Schnitt nicht an — Datum und Uhr des Rechners prüfen",)"
            R"("periode":"2024-06","stichtag":"2024-06-30","zusammengefasst_bis":"2024-06-30","hinweis":"der )"
            R"(Stichtag liegt nicht nach dem Schnitt, den die Cloud genannt hat — es wird nicht gebaut"})");
  // The obstacle has to survive cycles that do nothing; the request count below shows that none of
  // them sent anything.
  for (int i = 0; i < 2; ++i) {
    w.uhr->Vorstellen(1h);
    ASSERT_TRUE(w.zyklus());
    EXPECT_EQ(w.dienst->Hindernis(), hindernis);
  }
  EXPECT_EQ(w.cloud->Anfragen().size(), 1u);
  // August: the period 2024-07 lies after the stored date.
  w.uhr->Vorstellen(std::chrono::sys_days{std::chrono::August / 2 / 2024} - std::chrono::sys_days{std::chrono::July / 15 / 2024});
  // 18 days on from 15 July 12:00 UTC is 2 August. The Stichtag is now 2024-07-31, after the
  // stored 2024-06-30, so building is possible again.
  ASSERT_TRUE(w.zyklus());
  EXPECT_TRUE(w.dienst->Hindernis().empty());
  ASSERT_EQ(w.uploads().size(), 1u);
  EXPECT_EQ(w.uploads()[0]["periode"], "2024-07");
  EXPECT_EQ(w.uploads()[0]["zusammengefasst_bis"], "2024-06-30");
}

// Refusals that keep the entry for another attempt. The cases differ in log level, message and
// obstacle text but share the same short wait and the same successful second send.
TEST(Pipeline, WiederholbareAbweisungen) {
  VTRO_BRAUCHT_PG();
  const struct {
    const char* name;
    testcloud::Reaktion reaktion;
    const char* level;
    const char* msg;
    std::string hindernis;
  } faelle[] = {
      {"unplausibel", {.Pfad = "/v1/salden", .Status = 409, .Body = R"({"code":"schnitt_unplausibel"})"}, "ERROR",
       "Cloud nimmt den Schnitt nicht an — Datum und Uhr des Rechners prüfen",
       "Cloud nimmt den Schnitt nicht an — Datum und Uhr des Rechners prüfen (gesendeter Schnitt 2024-05-31, Periode "
       "2024-06)"},
      {"Zertifikat", {.Pfad = "/v1/salden", .Status = 401, .Body = R"({"code":"unbekannt"})"}, "ERROR",
       "Cloud weist das Client-Zertifikat zurueck", ""},
      {"Schnitt ohne Datum", {.Pfad = "/v1/salden", .Status = 409, .Body = R"({"code":"schnitt_abweichend"})"},
       "ERROR", "Cloud meldet einen abweichenden Schnitt, nennt aber keinen lesbaren Wert — späterer Versuch", ""},
      {"Verbindung abgebrochen", {.Pfad = "/v1/salden", .Abbrechen = true}, "WARN",
       "Upload nicht zugestellt — spaeterer Versuch", ""},
      {"Serverfehler", {.Pfad = "/v1/salden", .Status = 503, .Body = "wartung"}, "WARN",
       "Upload nicht zugestellt — spaeterer Versuch", ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A new environment per case, so attempts, log lines and clock start afresh and one case
    // cannot affect the next.
    Welt w;
    w.cloud->Reagiere(f.reaktion);
    ASSERT_TRUE(w.zyklus());
    const auto z = w.protokoll.Mit(f.msg);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(attr(z[0], "level"), std::string("\"") + f.level + "\"");
    // Wrapped in `std::string` to compare the text; two `const char*` would be compared by
    // address. The certificate message is exempt from the check of the attempt count.
    if (std::string(f.msg) != "Cloud weist das Client-Zertifikat zurueck") {
      EXPECT_EQ(attr(z[0], "versuche"), "1");
    }
    auto e = w.kopf();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Versuche, 1);
    EXPECT_EQ(e->Hindernis, f.hindernis);
    EXPECT_EQ(w.dienst->Hindernis(), f.hindernis);
    EXPECT_LT(timeutil::Systemzeit(e->NaechsterVersuch) - kStart, 1s);  // first failure: below 1 s
    EXPECT_EQ(attr(w.protokoll.Mit("Outbox").at(0), "wartend"), "1");
    // The next cycle sends it again and it is delivered.
    w.uhr->Vorstellen(1s);
    ASSERT_TRUE(w.zyklus());
    EXPECT_EQ(w.uploads().size(), 1u);
    EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
    EXPECT_TRUE(w.dienst->Hindernis().empty());
  }
}

TEST(Pipeline, NeuerMonatSendetErstDieAltenEintraege) {
  VTRO_BRAUCHT_PG();
  Welt w;
  const auto berlin = *timeutil::Zeitzone();
  // Gives both months the same carry-over date. An outbox entry with a different date is
  // discarded, as the last test shows, and the June entry has to survive the change of month.
  ASSERT_TRUE(w.zustand->SpeichereSchnitt(Datum{std::chrono::year(2024), std::chrono::April, std::chrono::day(30)}));
  // One second before midnight of 1 August in Berlin.
  w.uhr = std::make_shared<TestUhr>(std::chrono::sys_days{std::chrono::July / 31 / 2024} + 21h + 59min + 59s);
  // The existing engine still holds the old clock, so replacing `w.uhr` takes effect only with a
  // new engine.
  w.neu();
  // One failure is enough to leave the June entry waiting in the outbox across midnight.
  w.cloud->Reagiere({.Pfad = "/v1/salden", .Status = 503, .Body = "wartung"});
  ASSERT_TRUE(w.zyklus());
  EXPECT_EQ(w.dienst->Stichtag(), kJuni30);
  ASSERT_EQ(*w.zustand->OutboxAnzahl(), 1u);

  // Two seconds do two things: they pass midnight in Berlin (23:59:59 becomes 00:00:01) and exceed
  // the wait of under 1 s after the first failure.
  w.uhr->Vorstellen(2s);
  // The Stichtag follows the clock at once, before any further cycle has run.
  EXPECT_EQ(timeutil::DatumText(w.dienst->Stichtag()), "2024-07-31");
  ASSERT_TRUE(w.zyklus());
  const auto ups = w.uploads();
  ASSERT_EQ(ups.size(), 2u);
  // The order matters here: the waiting June entry leaves before the newly built July upload, both
  // in the same cycle.
  EXPECT_EQ(ups[0]["periode"], "2024-06");
  EXPECT_EQ(ups[1]["periode"], "2024-07");
  EXPECT_EQ(*w.zustand->OutboxAnzahl(), 0u);
  EXPECT_TRUE(w.zustand->LetzterHash("2024-06")->has_value());
  EXPECT_TRUE(w.zustand->LetzterHash("2024-07")->has_value());
  (void)berlin;
}

// Each planted entry breaks one rule: the first has the right date but an old version, the second
// the current version but another date. That way each logged reason can be traced to its own
// check.
TEST(Pipeline, FremdeOutboxEintraegeWerdenAufgeraeumt) {
  VTRO_BRAUCHT_PG();
  Welt w;
  model::SaldenUpload alt;
  alt.SchemaVersion = "1.1.0";
  alt.UploadID = "alt";
  alt.Periode = "2024-06";
  alt.Stichtag = "2024-06-30";
  alt.ZusammengefasstBis = "2024-05-31";
  // Copied from `alt`, so every field that could matter to the checks is set again below, above
  // all the version; otherwise the version check would reject this entry too.
  model::SaldenUpload andererSchnitt = alt;
  andererSchnitt.SchemaVersion = "1.2.0";
  andererSchnitt.Periode = "2024-05";
  andererSchnitt.Stichtag = "2024-05-31";
  andererSchnitt.ZusammengefasstBis = "2024-03-31";
  const auto jetzt = timeutil::AusSystemzeit(kStart, *timeutil::Zeitzone());
  ASSERT_TRUE(w.zustand->Einreihen(alt, jetzt));
  ASSERT_TRUE(w.zustand->Einreihen(andererSchnitt, jetzt));
  ASSERT_TRUE(w.zyklus());
  const auto z = w.protokoll.Mit("Outbox-Eintrag verworfen — die Cloud nähme ihn nie an");
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0], R"({"level":"WARN","msg":"Outbox-Eintrag verworfen — die Cloud nähme ihn nie an","id":1,)"
                  R"("periode":"2024-06","stichtag":"2024-06-30","fassung":"1.1.0","zusammengefasst_bis":"2024-05-31",)"
                  R"("grund":"andere Fassung als 1.2.0"})");
  EXPECT_EQ(attr(z[1], "grund"), "\"anderer Schnitt als 2024-05-31\"");
  // Neither planted entry reached the cloud; the one upload is the cycle's own build.
  ASSERT_EQ(w.uploads().size(), 1u);
  EXPECT_EQ(w.uploads()[0]["schema_version"], "1.2.0");
}

}  // namespace
}  // namespace vtro::app
