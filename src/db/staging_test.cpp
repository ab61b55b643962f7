// Staging-Schreibzugriffe und Fehlerklassen gegen den echten Server, als vtro_connector.
#include "db/staging.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/pq.h"
#include "db/store.h"
#include "db/testhilfe.h"

namespace vtro::db {
namespace {

using basis::Kontext;
using test::KundenDb;
using test::Stand;

// Leaves all optional fields unset. Two calls that differ only in commandId describe the same
// case, because conf-1, load carrier 1 and booking 4711 stay the same.
StagingZeile zeile(std::string commandId, std::string confId = "conf-1", int64_t bewegung = 4711) {
  StagingZeile z;
  z.CommandID = std::move(commandId);
  z.CloudConfirmationID = std::move(confId);
  z.SnapshotID = "snap-1";
  z.Periode = "2024-06";
  z.Stichtag = "2024-06-30";
  z.TPKey = 2;
  z.LtKey = 1;
  z.BewegungKey = bewegung;
  z.Decision = "confirmed";
  return z;
}

// LtKey keeps its 0 and ErkanntUmZeit stays unset; tests that need them fill them in afterwards.
HinweisZeile hinweis(std::string commandId, std::string hinweisId) {
  HinweisZeile h;
  h.CommandID = std::move(commandId);
  h.CloudHinweisID = std::move(hinweisId);
  h.Art = "mail_bounce";
  h.TPKey = 2;
  h.BetrifftEmail = "dispo@partner.example";
  h.Text = "Die E-Mail an dispo@partner.example kam nicht an.";
  return h;
}

// The ASSERT macros return void and cannot be used in a function with a result, so a failed open
// is thrown and fails the test that way.
Store oeffne(const KundenDb& k) {
  auto s = Store::Open(Kontext::Hintergrund(), k.ConnectorDsn());
  if (!s) throw std::runtime_error(s.error().Text());
  return *s;
}

TEST(Staging, IdempotentJeKommandoUndJeSachverhalt) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();

  auto r = s.InsertBestaetigung(ktx, zeile("cmd-1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, InsertEingefuegt);
  r = s.InsertBestaetigung(ktx, zeile("cmd-1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, InsertDublette);
  // Derselbe Sachverhalt (Bestätigung, Ladungsträger, Buchung) unter neuer Kommando-ID.
  r = s.InsertBestaetigung(ktx, zeile("cmd-2"));
  // Here command_id does not clash, so the duplicate comes from the 23505 branch of einfuegen and
  // not from the row count.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, InsertDublette);
  // Andere Buchung derselben Bestätigung: neue Zeile.
  r = s.InsertBestaetigung(ktx, zeile("cmd-3", "conf-1", 4712));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, InsertEingefuegt);
  // cmd-2 must have left no row; the return value alone would not prove that.
  EXPECT_EQ(k.Spalte("SELECT command_id FROM vtro_ext.saldo_bestaetigung ORDER BY key"),
            (std::vector<std::string>{"cmd-1", "cmd-3"}));

  auto h = s.InsertHinweis(ktx, hinweis("h-1", "ev-1"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, InsertEingefuegt);
  h = s.InsertHinweis(ktx, hinweis("h-1", "ev-1"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, InsertDublette);
  // The notice table follows the same pattern: h-2 is a new command, but ev-1 is already stored.
  h = s.InsertHinweis(ktx, hinweis("h-2", "ev-1"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, InsertDublette);
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.hinweis"), "1");
}

TEST(Staging, FelderLandenInIhrenSpaltenOderAlsNull) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();
  ASSERT_TRUE(s.InsertBestaetigung(ktx, zeile("leer")));
  // concat_ws leaves out NULL arguments, so a missing field written as 0 would show up in the
  // result.
  EXPECT_EQ(k.Wert("SELECT concat_ws(',', korrektur_menge, bestaetigt_um_zeit, saldo_richtung, "
                   "source_counter_bewegungen, source_counter_bewegungen_kopf, soll_tp1_lt, soll_tp1_lt_multi, "
                   "soll_tp2_lt, soll_tp2_lt_multi, soll_zeit, soll_saldo, soll_kopf_key, soll_tp1_key, "
                   "soll_tp2_key, uebertrag_bis) FROM vtro_ext.saldo_bestaetigung WHERE command_id = 'leer'"),
            "");
  // None of these three columns is in the insert statement, so the database fills them. concat_ws
  // keeps empty text but drops NULL, hence the two commas: import_user is empty text here, not
  // NULL.
  EXPECT_EQ(k.Wert("SELECT concat_ws(',', status, import_user, created_zeit > 0) "
                   "FROM vtro_ext.saldo_bestaetigung WHERE command_id = 'leer'"),
            "pending,,t");

  // The values are chosen so that two swapped neighbours change the expected line, for example 10
  // and 11 for the counters and 1 to 4 for the quantities.
  StagingZeile z = zeile("voll", "conf-2", 0);
  z.Decision = "corrected";
  z.KorrekturMenge = -12.5;
  z.Kommentar = "Zählung: „12,5“ — nicht 13";
  z.BestaetigtVon = "WEB:R-2";
  z.BestaetigtUmZeit = 1719000000;
  z.SaldoRichtung = -1;
  z.SourceCounterBewegungen = 10;
  z.SourceCounterBewegungenKopf = 11;
  z.SollTp1Lt = 1, z.SollTp1LtMulti = 2, z.SollTp2Lt = 3, z.SollTp2LtMulti = 4;
  z.SollZeit = 1718000000;
  // 0.1 has no exact binary form. It must arrive as 0.1 and not as a long decimal expansion, which
  // checks the shortest form written by wert.
  z.SollSaldo = 0.1;
  z.SollKopfKey = 5, z.SollTp1Key = 6, z.SollTp2Key = 7;
  z.UebertragBis = "2024-03-31";
  auto r = s.InsertBestaetigung(ktx, z);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(k.Wert("SELECT concat_ws('|', command_id, cloud_confirmation_id, snapshot_id, periode, stichtag, tp_key, "
                   "lt_key, bewegung_key, decision, korrektur_menge, kommentar, bestaetigt_von, bestaetigt_um_zeit, "
                   "saldo_richtung, source_counter_bewegungen, source_counter_bewegungen_kopf, soll_tp1_lt, "
                   "soll_tp1_lt_multi, soll_tp2_lt, soll_tp2_lt_multi, soll_zeit, soll_saldo, soll_kopf_key, "
                   "soll_tp1_key, soll_tp2_key, uebertrag_bis) FROM vtro_ext.saldo_bestaetigung "
                   "WHERE command_id = 'voll'"),
            "voll|conf-2|snap-1|2024-06|2024-06-30|2|1|0|corrected|-12.5|Zählung: „12,5“ — nicht 13|WEB:R-2|"
            "1719000000|-1|10|11|1|2|3|4|1718000000|0.1|5|6|7|2024-03-31");

  HinweisZeile h = hinweis("h-voll", "ev-9");
  // LtKey 3 differs from TPKey 2, so an exchange of the two keys would be noticed.
  h.LtKey = 3, h.SnapshotID = "snap-1", h.Periode = "2024-06", h.Stichtag = "2024-06-30";
  h.Detail = "550 5.1.1 user unknown";
  h.ErkanntUmZeit = 1719000001;
  ASSERT_TRUE(s.InsertHinweis(ktx, h));
  // No WHERE is needed, since this is the only notice the test writes.
  EXPECT_EQ(k.Wert("SELECT concat_ws('|', command_id, cloud_hinweis_id, art, tp_key, lt_key, snapshot_id, periode, "
                   "stichtag, betrifft_email, text, detail, erkannt_um_zeit, status) FROM vtro_ext.hinweis"),
            "h-voll|ev-9|mail_bounce|2|3|snap-1|2024-06|2024-06-30|dispo@partner.example|"
            "Die E-Mail an dispo@partner.example kam nicht an.|550 5.1.1 user unknown|1719000001|pending");
}

TEST(Staging, VerletzteRegelnSindDauerhaft) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();

  struct Fall {
    StagingZeile z;
    Fehlerkennung kennung;
  };
  // A confirmed row with booking key 0 breaks the confirm_row check. The same key 0 is accepted
  // above with the decision corrected.
  StagingZeile bestaetigtOhneBuchung = zeile("c1", "conf-1", 0);
  StagingZeile unbekannteEntscheidung = zeile("c2");
  unbekannteEntscheidung.Decision = "vielleicht";
  const Fall faelle[] = {
      {bestaetigtOhneBuchung, {"23514", "saldo_bestaetigung_confirm_row_chk", "", "saldo_bestaetigung"}},
      {unbekannteEntscheidung, {"23514", "saldo_bestaetigung_decision_chk", "", "saldo_bestaetigung"}},
  };
  // Both rows must fail with a check violation whose constraint name survives the wrapping, so
  // that FehlerKennung can tell the two rules apart.
  for (const auto& f : faelle) {
    auto r = s.InsertBestaetigung(ktx, f.z);
    ASSERT_FALSE(r) << f.z.CommandID;
    EXPECT_EQ(r.error().Text().rfind("Staging-Insert fehlgeschlagen: ERROR: ", 0), 0u) << r.error().Text();
    EXPECT_TRUE(IstDauerhaft(r.error()));
    EXPECT_EQ(FehlerKennung(r.error()), f.kennung);
  }
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung"), "0");

  // Staging-Tabelle fehlt (42P01) bzw. Spalte fehlt (42703).
  ASSERT_EQ(k.Super("DROP TABLE vtro_ext.hinweis"), "");
  // With the table gone the statement already fails at name lookup, so the content of the row
  // plays no part.
  auto h = s.InsertHinweis(ktx, hinweis("h", "e"));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text().rfind("Hinweis-Insert fehlgeschlagen: ", 0), 0u) << h.error().Text();
  EXPECT_TRUE(IstDauerhaft(h.error()));
  EXPECT_EQ(FehlerKennung(h.error()).SQLState, "42P01");
}

TEST(Staging, SchemaVor140ScheitertDauerhaftMit42703) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  ASSERT_EQ(k.Super(std::string(testdaten::VtroExt130Sql())), "");
  // Store::Open below logs in as vtro_connector, so the role's password has to be set before it.
  ASSERT_EQ(k.Super(std::string("ALTER ROLE vtro_connector PASSWORD '") + test::kConnectorKennwort + "'"), "");
  auto s = Store::Open(Kontext::Hintergrund(), k.ConnectorDsn());
  // Open only runs SELECT 1 and therefore succeeds on the older schema too; the difference shows
  // at the first insert.
  ASSERT_TRUE(s) << s.error().Text();
  StagingZeile bestritten = zeile("b", "conf-9", 0);
  bestritten.Decision = "disputed";
  bestritten.UebertragBis = "2024-03-31";
  // The statement names all 26 columns whatever the row holds, so the row without UebertragBis
  // fails with the same code as the one that sets it.
  for (const StagingZeile& z : {zeile("a"), bestritten}) {
    auto r = s->InsertBestaetigung(Kontext::Hintergrund(), z);
    ASSERT_FALSE(r) << z.CommandID;
    EXPECT_TRUE(IstDauerhaft(r.error()));
    EXPECT_EQ(FehlerKennung(r.error()).SQLState, "42703") << r.error().Text();
  }
  // Hinweise gibt es seit 1.3.0.
  auto h = s->InsertHinweis(Kontext::Hintergrund(), hinweis("h", "e"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, InsertEingefuegt);
}

TEST(Staging, AbbruchUndGetrennteVerbindungSindVoruebergehend) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k);

  // Eine Sperre hält die Einfügung an; dann wird die Verbindung des Connectors getrennt.
  PGconn* sperre = PQconnectdb(k.SuperDsn().c_str());
  ASSERT_EQ(PQstatus(sperre), CONNECTION_OK);
  // ACCESS EXCLUSIVE conflicts with every other table lock, so the insert waits until this
  // transaction ends.
  PQclear(PQexec(sperre, "BEGIN; LOCK TABLE vtro_ext.saldo_bestaetigung IN ACCESS EXCLUSIVE MODE"));
  // Starts as an error without the insert prefix, so the text check after the join would notice if
  // the thread had never assigned a result.
  basis::Ergebnis<InsertErgebnis> r = basis::Error("nicht gelaufen");
  std::thread t([&] { r = s.InsertBestaetigung(Kontext::Hintergrund(), zeile("getrennt")); });
  // Finds the connector's session while it waits for the lock; the database filter leaves out
  // sessions of the same role in other databases.
  const std::string warten = "SELECT count(*) FROM pg_stat_activity WHERE usename = 'vtro_connector' "
                             "AND datname = current_database() AND wait_event_type = 'Lock'";
  // Polls at most 100 times with 50 ms between, about 5 seconds, until the insert really waits.
  // Ending the session earlier would not hit a running statement.
  for (int i = 0; i < 100 && k.Wert(warten) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // count counts the rows found, so 1 means that exactly one waiting session was addressed.
  ASSERT_EQ(k.Wert("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'vtro_connector' "
                   "AND datname = current_database() AND wait_event_type = 'Lock'"),
            "1");
  // r is written by the thread and may only be read after the join.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Staging-Insert fehlgeschlagen: ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(IstDauerhaft(r.error())) << r.error().Text();

  // Abgebrochen durch den Kontext.
  auto [ktx, abbrechen] = Kontext::Hintergrund().MitAbbruch();
  // ktx is a structured binding, so the lambda gets a variable of its own through the init
  // capture.
  std::thread t2([&, kx = ktx] { r = s.InsertBestaetigung(kx, zeile("abgebrochen")); });
  for (int i = 0; i < 100 && k.Wert(warten) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  abbrechen();
  t2.join();
  ASSERT_FALSE(r);
  // The cancellation must stay recognisable through the wrapping, and without being taken for a
  // lasting fault, so that the command can be tried again.
  EXPECT_TRUE(r.error().Ist(basis::ErrAbgebrochen));
  EXPECT_FALSE(IstDauerhaft(r.error()));
  EXPECT_EQ(FehlerKennung(r.error()), Fehlerkennung{});

  // The lock has to go first: the count below would otherwise wait for it as well.
  PQclear(PQexec(sperre, "COMMIT"));
  PQfinish(sperre);
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung"), "0");
  // Danach geht es weiter.
  auto ok = s.InsertBestaetigung(Kontext::Hintergrund(), zeile("danach"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, InsertEingefuegt);
}

TEST(Fehlerklassen, NachSqlstate) {
  struct Fall {
    const char* sqlstate;
    bool dauerhaft;
  };
  // 23505 is lasting for IstDauerhaft although einfuegen reports it as a duplicate before it gets
  // that far. 42501 shows that the digits 42 alone are not enough.
  const Fall faelle[] = {{"23505", true}, {"23502", true}, {"23503", true}, {"23514", true},
                         {"42P01", true}, {"42703", true}, {"42501", false}, {"57014", false},
                         {"57P01", false}, {"08006", false}, {"22021", false}, {"40001", false}};
  for (const auto& f : faelle) {
    // The letters k, s and t mark constraint, column and table, so a mix-up in FehlerKennung would
    // show.
    const basis::Error e = basis::Error::Mit(PgFehler{f.sqlstate, "k", "s", "t", "m"}, "m");
    EXPECT_EQ(IstDauerhaft(e), f.dauerhaft) << f.sqlstate;
    // Two layers of wrapping check that the whole chain is searched and not just the outermost
    // error.
    EXPECT_EQ(IstDauerhaft(basis::Error::Umhuellen("außen: ", basis::Error::Umhuellen("innen: ", e))), f.dauerhaft);
    EXPECT_EQ(FehlerKennung(basis::Error::Umhuellen("x: ", e)), (Fehlerkennung{f.sqlstate, "k", "s", "t"}));
  }
  EXPECT_FALSE(IstDauerhaft(basis::Error("Netz weg")));
  EXPECT_EQ(FehlerKennung(basis::Error("Netz weg")), Fehlerkennung{});
}

}  // namespace
}  // namespace vtro::db
