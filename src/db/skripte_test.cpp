// Die beiden SQL-Skripte gegen den echten Server: Wiederholbarkeit, Aktualisierung älterer
// Fassungen, Alles-oder-nichts, die Härtung mit ihrem Wächter, Rechte und die Views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/db/skripte.h"
#include "db/store.h"
#include "db/testhilfe.h"

namespace vtro::db {
namespace {

using test::KundenDb;
using test::Stand;

// As a std::string the script can be extended by a failing statement (kExt + "...") to test the
// rollback.
const std::string kExt(contracts::db::VtroExtSql());
const std::string kHaertung(contracts::db::VtroHardeningSql());

// Core-Relationen (Tabellen und Sequenzen in public), die einen Eintrag für PUBLIC haben.
const char* kPublicEintraege =
    "SELECT DISTINCT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "CROSS JOIN LATERAL aclexplode(c.relacl) a "
    "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'S') AND a.grantee = 0 ORDER BY 1";

// Kleiner Bestand für die Views: Partner 1 ist die eigene Firma.
const char* kKleinerBestand = R"sql(
INSERT INTO tauschpartner (key, kurzbez, inaktiv, killed) VALUES
  (1, 'EIGEN', 0, 0), (2, 'P2', 0, 0), (3, 'P3', 1, 0), (4, 'P4', 0, 1), (5, 'P5', 0, 0);
INSERT INTO ladungstraeger (key, kurzbez, refno, price, inaktiv, killed) VALUES
  (1, 'EUR', 'E1', 10.50, 0, 0), (2, 'GIT', 'G1', 80, 0, 0), (3, 'ALT', NULL, 1, 1, 0);
-- Zeiten: 2024-06-30 23:59:59 und 2024-07-01 00:00:00 (Wanduhrsekunden)
INSERT INTO bewegungen_kopf (key, tp1_key, tp2_key, zeit, belegnr, text) VALUES
  (10, 1, 2, 1719791999, 'B10', 'Kopf 10'),
  (11, 2, 1, 1719792000, 'B11', NULL),
  (12, 1, 3, 1719700000, 'B12', 'inaktiver Gegenpartner'),
  (13, 1, 4, 1719700000, 'B13', 'gelöschter Gegenpartner'),
  (14, 5, 5, 1719700000, 'B14', 'selber Partner'),
  (15, 1, 5, 1719700000, 'B15', NULL);
INSERT INTO bewegungen (key, bewegungen_kopf_key, lt_key, tp1_lt, tp1_lt_multi, tp2_lt, tp2_lt_multi, valid_key) VALUES
  (100, 10, 1, 5, 2, 3, 1, 0),
  (101, 11, 1, 7, 1, 0, 1, 9),
  (102, 12, 1, 1, 1, 1, 1, 0),
  (103, 13, 1, 1, 1, 1, 1, 0),
  (104, 14, 2, 4, 1, 1, 1, 0),
  (105, 15, 3, 1, 1, 1, 1, 0),
  (106, 15, 2, 2, NULL, 6, 3, 0);
)sql";

TEST(Skripte, LaufenZweimalOhneFehlerUndBehaltenStagingZeilen) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  // Super returns the error text, so an empty string means success. That these inserts work shows
  // that vtro_ext already exists, which makes even the first pass of the loop below a repeat run.
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.saldo_bestaetigung (command_id, cloud_confirmation_id, tp_key, lt_key, "
                    "bewegung_key, decision) VALUES ('c1', 'k1', 2, 1, 100, 'confirmed');"
                    "INSERT INTO vtro_ext.hinweis (command_id, cloud_hinweis_id, art, tp_key) "
                    "VALUES ('c2', 'h1', 'mail_bounce', 2)"),
            "");
  for (int lauf = 0; lauf < 2; ++lauf) {
    ASSERT_EQ(k.Super(kExt), "") << "Lauf " << lauf;
    ASSERT_EQ(k.Super(kHaertung), "") << "Lauf " << lauf;
  }
  // A script that dropped and recreated the staging tables would give 0 here, one that copied rows
  // would give 2.
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung"), "1");
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.hinweis"), "1");
  EXPECT_EQ(k.Wert("SELECT value FROM vtro_ext.config WHERE key = 'schema_version'"), "1.4.0");
  EXPECT_EQ(k.Wert("SELECT count(*) FROM pg_event_trigger WHERE evtname = 'vtro_ext_haertung_halten'"), "1");
  EXPECT_EQ(k.Spalte(kPublicEintraege), std::vector<std::string>{});
}

// Älteres Schema: Fassung 1.3.0, und 1.2.0 (dieselbe ohne hinweis).
class Aktualisierung : public ::testing::TestWithParam<std::string> {};

// Builds the old schema on the bare core, fills it, then runs the current scripts over it. The
// order matters: the rows must exist before the upgrade, or nothing would show that they survive
// it.
TEST_P(Aktualisierung, HaengtUebertragBisAlsLetzteSpalteAnUndBehaeltZeilen) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  ASSERT_EQ(k.Super(std::string(testdaten::VtroExt130Sql())), "");
  // Version 1.2.0 is derived from 1.3.0 by dropping the table it did not have and setting the
  // version back.
  if (GetParam() == "1.2.0") {
    ASSERT_EQ(k.Super("DROP TABLE vtro_ext.hinweis; UPDATE vtro_ext.config SET value = '1.2.0'"), "");
  }
  // One finished and one pending row, so that an upgrade which reset status to a default would
  // show in at least one of them.
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.saldo_bestaetigung (command_id, cloud_confirmation_id, tp_key, lt_key, "
                    "bewegung_key, decision, status) VALUES ('alt-1', 'k1', 2, 1, 7, 'confirmed', 'imported'), "
                    "('alt-2', 'k2', 2, 1, 0, 'disputed', 'pending')"),
            "");

  ASSERT_EQ(k.Super(kExt), "");
  ASSERT_EQ(k.Super(kHaertung), "");

  EXPECT_EQ(k.Wert("SELECT value FROM vtro_ext.config WHERE key = 'schema_version'"), "1.4.0");
  // Column numbers above 0 leave out the system columns, and dropped columns keep their number, so
  // they are filtered out. The highest remaining number is the last column.
  EXPECT_EQ(k.Wert("SELECT attname FROM pg_attribute WHERE attrelid = 'vtro_ext.saldo_bestaetigung'::regclass "
                   "AND attnum > 0 AND NOT attisdropped ORDER BY attnum DESC LIMIT 1"),
            "uebertrag_bis");
  // The coalesce is needed because || with a NULL operand makes the whole string NULL. The
  // expected text also proves that old rows get no invented value in the new column.
  EXPECT_EQ(k.Spalte("SELECT command_id || ':' || status || ':' || coalesce(uebertrag_bis, 'NULL') "
                     "FROM vtro_ext.saldo_bestaetigung ORDER BY key"),
            (std::vector<std::string>{"alt-1:imported:NULL", "alt-2:pending:NULL"}));
  // For 1.2.0 this proves that the script created the missing table; for 1.3.0 it only has to be
  // still there. to_regclass returns NULL for an unknown name instead of raising an error.
  EXPECT_EQ(k.Wert("SELECT to_regclass('vtro_ext.hinweis') IS NOT NULL"), "t");
  // Die neuen Views sind da und lesbar.
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.v_systeminfo"), "1");
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.v_monatssaldo"), "0");
  // Eine zweite Ausführung auf dem aktualisierten Stand ändert nichts mehr.
  ASSERT_EQ(k.Super(kExt), "");
  // Still the two rows from before the upgrade: neither run of the script lost or doubled one.
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung"), "2");
}

INSTANTIATE_TEST_SUITE_P(Fassungen, Aktualisierung, ::testing::Values("1.2.0", "1.3.0"));

TEST(Skripte, ScheiternMittendrinHinterlaesstNichts) {
  VTRO_BRAUCHT_PG();
  {
    // Fehler in der letzten Anweisung: keine Spur der vorherigen.
    KundenDb k(Stand::Kern);
    // The division fails only after every statement of the script has run. Sent as one simple
    // query, the text forms one implicit transaction, so the error takes everything back. A COMMIT
    // inside the script would break this, because what came before it would stay.
    const std::string fehler = k.Super(kExt + "\nSELECT 1 / 0;");
    EXPECT_NE(fehler.find("division by zero"), std::string::npos) << fehler;
    EXPECT_EQ(k.Wert("SELECT count(*) FROM pg_namespace WHERE nspname = 'vtro_ext'"), "0");
  }
  {
    // Ohne Kernschema scheitert das Skript an der ersten View, die es braucht.
    testpg::Datenbank leer("db_leer");
    const std::string fehler = leer.Ausfuehren(kExt);
    EXPECT_NE(fehler.find("does not exist"), std::string::npos) << fehler;
    // Even the schema must be gone, although the script fails only at the first view that needs a
    // core table.
    EXPECT_EQ(testpg::Spalte(leer.SuperDsn(), "SELECT count(*) FROM pg_namespace WHERE nspname = 'vtro_ext'"),
              std::vector<std::string>{"0"});
  }
  {
    // Härtung mit Fehler am Ende: weder Funktion noch Trigger, PUBLIC behält seine Rechte.
    KundenDb k(Stand::Erweiterung);
    EXPECT_NE(k.Super(kHaertung + "\nSELECT 1 / 0;"), "");
    EXPECT_EQ(k.Wert("SELECT count(*) FROM pg_event_trigger WHERE evtname = 'vtro_ext_haertung_halten'"), "0");
    // to_regproc gives NULL for a missing function, where a cast to regproc would raise an error.
    EXPECT_EQ(k.Wert("SELECT to_regproc('vtro_ext.haertung_erneuern') IS NULL"), "t");
    // The list is not empty here, so PUBLIC does have entries before hardening. That gives the
    // empty lists in the other tests their meaning: they come from the hardening, not from a core
    // without such grants.
    EXPECT_NE(k.Spalte(kPublicEintraege), std::vector<std::string>{});
  }
}

// Goes through three states: trigger present, trigger dropped, hardening repaired by hand. In each
// one the store is asked through the connector's own login whether the hardening holds.
TEST(Haertung, HaeltGegenGrantDerAnwendungUndFaelltOhneWaechter) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  EXPECT_EQ(k.Spalte(kPublicEintraege), std::vector<std::string>{});

  auto store = Store::Open(basis::Kontext::Hintergrund(), k.ConnectorDsn());
  ASSERT_TRUE(store) << store.error().Text();
  const auto ktx = basis::Kontext::Hintergrund();

  // Die Anwendung gibt bei einer Aktualisierung alles an PUBLIC frei.
  ASSERT_EQ(k.AlsApp("GRANT ALL ON benutzer TO PUBLIC; GRANT ALL ON bewegungen, tauschpartner TO PUBLIC; "
                     "GRANT ALL ON bewegungen_key_seq TO PUBLIC"),
            "");
  // The GRANT reported success, yet no entry is left, sequence included: the event trigger has
  // withdrawn them again.
  EXPECT_EQ(k.Spalte(kPublicEintraege), std::vector<std::string>{});
  auto haelt = store->HaertungHaelt(ktx);
  ASSERT_TRUE(haelt) << haelt.error().Text();
  EXPECT_TRUE(*haelt);
  // Die Anwendung selbst behält über vtro_app ihren Zugriff (hier als Eigentümerin ohnehin).
  EXPECT_EQ(k.Wert("SELECT has_table_privilege('vtro_app', 'benutzer', 'SELECT')"), "t");

  // Ohne Trigger hält nichts mehr die Härtung.
  ASSERT_EQ(k.Super("DROP EVENT TRIGGER vtro_ext_haertung_halten"), "");
  ASSERT_EQ(k.AlsApp("GRANT ALL ON benutzer TO PUBLIC"), "");
  // Only benutzer appears, because the grants on the other relations were withdrawn while the
  // trigger still existed.
  EXPECT_EQ(k.Spalte(kPublicEintraege), std::vector<std::string>{"benutzer"});
  // Same store object as before, now with the opposite answer, so the state must be read anew on
  // each call and not be remembered.
  haelt = store->HaertungHaelt(ktx);
  ASSERT_TRUE(haelt) << haelt.error().Text();
  // Lost hardening is an answer, not an error: haelt itself tells whether the check could run,
  // *haelt what it found.
  EXPECT_FALSE(*haelt);

  // Die Reparatur von Hand stellt sie wieder her.
  ASSERT_EQ(k.Super("SELECT vtro_ext.haertung_erneuern()"), "");
  haelt = store->HaertungHaelt(ktx);
  ASSERT_TRUE(haelt) << haelt.error().Text();
  EXPECT_TRUE(*haelt);
  store->Close();
}

TEST(Haertung, WaechterWirftNieUndFunktionenSindPublicEntzogen) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  // Fehlt die Reparaturfunktion, scheitert der Wächter intern; der GRANT der Anwendung
  // muss trotzdem gelingen.
  ASSERT_EQ(k.Super("DROP FUNCTION vtro_ext.haertung_erneuern()"), "");
  // The trigger is still there but the function it relies on is gone. An error escaping from the
  // trigger would abort the application's GRANT, and with it an update of the application.
  EXPECT_EQ(k.AlsApp("GRANT ALL ON system TO PUBLIC"), "");
  // The price of swallowing the error: the grant to PUBLIC stays until someone repairs the
  // hardening.
  EXPECT_EQ(k.Spalte(kPublicEintraege), std::vector<std::string>{"system"});
  // Running the script again brings the function back and also clears the grant made in the
  // meantime, as the next line shows.
  ASSERT_EQ(k.Super(kHaertung), "");
  EXPECT_EQ(k.Spalte(kPublicEintraege), std::vector<std::string>{});

  // Nur Eigentümer und Superuser dürfen die Härtungsfunktionen aufrufen.
  EXPECT_EQ(k.Wert("SELECT has_function_privilege('vtro_connector', 'vtro_ext.haertung_erneuern()', 'EXECUTE')"),
            "f");
  EXPECT_EQ(k.Wert("SELECT has_function_privilege('vtro_test_app', 'vtro_ext.haertung_erneuern()', 'EXECUTE')"),
            "f");
  EXPECT_EQ(k.Wert("SELECT count(*) FROM pg_event_trigger WHERE evtname = 'vtro_ext_haertung_halten'"), "1");
}

TEST(Rechte, ConnectorLiestNurViewsUndSchreibtNurStaging) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  // Kein Objekt von vtro_ext ist PUBLIC zugänglich.
  EXPECT_EQ(k.Spalte("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                     "CROSS JOIN LATERAL aclexplode(c.relacl) a WHERE n.nspname = 'vtro_ext' AND a.grantee = 0"),
            std::vector<std::string>{});
  // A NULL in proacl stands for the built-in default, which lets PUBLIC execute a function.
  // Without coalesce and acldefault, aclexplode would return no row for such a function and the
  // test would miss it. The query on pg_class above does not need this, since the default for
  // tables and sequences gives PUBLIC nothing.
  EXPECT_EQ(k.Spalte("SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                     "CROSS JOIN LATERAL aclexplode(coalesce(p.proacl, acldefault('f', p.proowner))) a "
                     "WHERE n.nspname = 'vtro_ext' AND a.grantee = 0"),
            std::vector<std::string>{});

  struct Fall {
    const char* sql;
    const char* erwartet;  // "" = erlaubt, sonst SQLSTATE-Text im Fehler
  };
  // The allowed cases cover the views, the table function, config and inserting into staging. The
  // refused ones cover changing or deleting staging rows, writing config, reading core tables
  // directly, creating tables in public and calling the repair function.
  const Fall faelle[] = {
      {"SELECT * FROM vtro_ext.v_buchungen", ""},
      {"SELECT * FROM vtro_ext.v_monatssaldo", ""},
      {"SELECT * FROM vtro_ext.f_monatssaldo('2024-01-31')", ""},
      {"SELECT * FROM vtro_ext.v_stammdaten_tp, vtro_ext.v_stammdaten_lt", ""},
      {"SELECT * FROM vtro_ext.v_tablechanges, vtro_ext.v_systeminfo, vtro_ext.config", ""},
      {"INSERT INTO vtro_ext.hinweis (command_id, cloud_hinweis_id, art, tp_key) VALUES ('r1', 'r1', 'x', 1)", ""},
      {"SELECT * FROM vtro_ext.hinweis", ""},
      {"UPDATE vtro_ext.hinweis SET status = 'imported'", "permission denied"},
      {"DELETE FROM vtro_ext.saldo_bestaetigung", "permission denied"},
      {"UPDATE vtro_ext.config SET value = 'x'", "permission denied"},
      {"SELECT * FROM benutzer", "permission denied"},
      {"SELECT * FROM bewegungen", "permission denied"},
      {"SELECT * FROM groups", "permission denied"},
      {"CREATE TABLE public.fremd (x int)", "permission denied"},
      {"SELECT vtro_ext.haertung_erneuern()", "permission denied"},
  };
  for (const auto& f : faelle) {
    // Runs under the connector's login. As superuser every case would succeed, because permission
    // checks do not apply there.
    const std::string fehler = testpg::Ausfuehren(k.ConnectorDsn(), f.sql);
    if (*f.erwartet == '\0') {
      EXPECT_EQ(fehler, "") << f.sql;
    } else {
      // Looks for a part of the server's message, so the server has to report its errors in
      // English.
      EXPECT_NE(fehler.find(f.erwartet), std::string::npos) << f.sql << " → " << fehler;
    }
  }
}

TEST(Views, BuchungenZweiseitigGefiltertUndSaldenSymmetrisch) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  // Seven movements give nine rows, not fourteen. 103 drops out (partner 4 deleted), as does 105
  // (load carrier 3 inactive). 102 keeps only the row 3>1, since partner 3 may be the evaluated
  // side but not the counterpart. 104 has partner 5 on both sides and still yields two rows. The
  // valid_key of 9 does not exclude 101.
  ASSERT_EQ(k.AlsApp(kKleinerBestand), "");
  // Partner 1 is on side 1 in movement 100 and on side 2 in 101. On 2024-06-30 only 100 counts: 5
  // - 3 = 2, with multipliers 5*2 - 3*1 = 7, and at a price of 10.50 this makes 21.00. One day
  // later 101 adds 0 in and 7 out, so the balance is 2 - 7 = -5.
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1')"), "");

  // Jede Bewegung zweimal. Gelöschte Partner, inaktive Gegenpartner und inaktive
  // Ladungsträger fallen weg; der inaktive Partner 3 auf der ausgewerteten Seite nicht.
  EXPECT_EQ(k.Spalte("SELECT tp_key || '>' || gegen_tp_key || ':' || bewegung_key || '/' || seite "
                     "FROM vtro_ext.v_buchungen ORDER BY bewegung_key, seite"),
            (std::vector<std::string>{"1>2:100/1", "2>1:100/2", "2>1:101/1", "1>2:101/2", "3>1:102/2",
                                      "5>5:104/1", "5>5:104/2", "1>5:106/1", "5>1:106/2"}));
  // Seite 2 mit vertauschten Mengen, Rohwerte in fester Ausrichtung; ein NULL-Multiplikator
  // macht das Produkt NULL.
  EXPECT_EQ(k.Spalte("SELECT concat_ws(',', eingang, coalesce(eingang_multifaktor::text, 'N'), "
                     "coalesce(veingang::text, 'N'), ausgang, coalesce(ausgang_multifaktor::text, 'N'), "
                     "coalesce(vausgang::text, 'N'), tp1_lt, tp2_lt) "
                     "FROM vtro_ext.v_buchungen WHERE bewegung_key IN (100, 106) ORDER BY bewegung_key, seite"),
            (std::vector<std::string>{"5,2,10,3,1,3,5,3", "3,1,3,5,2,10,5,3", "2,N,N,6,3,18,2,6",
                                      "6,3,18,2,N,N,2,6"}));

  // Stichtag einschließlich: 23:59:59 zählt, 00:00:00 des Folgetags nicht.
  EXPECT_EQ(k.Spalte("SELECT concat_ws(',', gegen_tp_key, lt_key, eingang, ausgang, saldo, veingang, vausgang, "
                     "vsaldo, lt_price_saldo, stichtag) FROM vtro_ext.f_monatssaldo('2024-06-30') "
                     "WHERE tp_key = 1 AND lt_key = 1 ORDER BY gegen_tp_key"),
            std::vector<std::string>{"2,1,5,3,2,10,3,7,21.00,2024-06-30"});
  // 100 (5 ein, 3 aus) und 101 aus Sicht der Seite 2 (0 ein, 7 aus)
  EXPECT_EQ(k.Wert("SELECT saldo FROM vtro_ext.f_monatssaldo('2024-07-01') WHERE tp_key = 1 AND gegen_tp_key = 2"),
            "-5");
  // Gegenzeile mit umgekehrtem Vorzeichen; Summen über nur NULL bleiben NULL.
  EXPECT_EQ(k.Wert("SELECT a.saldo + b.saldo FROM vtro_ext.v_monatssaldo a JOIN vtro_ext.v_monatssaldo b "
                   "ON a.tp_key = b.gegen_tp_key AND a.gegen_tp_key = b.tp_key AND a.lt_key = b.lt_key "
                   "WHERE a.tp_key = 1 AND a.gegen_tp_key = 2 AND a.lt_key = 1"),
            "0");
  // Only movement 106 falls into this selection. Its NULL multiplier makes veingang NULL and thus
  // vsaldo too, while vausgang is 6*3 = 18. The coalesce keeps the positions readable, because
  // concat_ws silently skips NULL values.
  EXPECT_EQ(k.Wert("SELECT concat_ws(',', eingang, coalesce(veingang::text, 'N'), vausgang, "
                   "coalesce(vsaldo::text, 'N')) FROM vtro_ext.v_monatssaldo WHERE tp_key = 1 AND lt_key = 2"),
            "2,N,18,N");
  // saldocalc = '1' kehrt das Vorzeichen der Salden um, nicht das von lt_price_saldo.
  ASSERT_EQ(k.AlsApp("UPDATE system SET value = '1' WHERE key = 'saldocalc'"), "");
  // Before the switch saldo was -5, so it now reads 5. vsaldo is 7 - 7 = 0 and shows no sign.
  // lt_price_saldo stays at -5 * 10.50 = -52.50, so it must be computed from the balance before
  // the sign is turned.
  EXPECT_EQ(k.Wert("SELECT concat_ws(',', saldo, vsaldo, lt_price_saldo, saldo_richtung) FROM vtro_ext.v_monatssaldo "
                   "WHERE tp_key = 1 AND gegen_tp_key = 2 AND lt_key = 1"),
            "5,0,-52.50,-1");
}

TEST(Views, GruppeMitDemNamenDerEigenenFirmaSchraenktEin) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Gehaertet);
  ASSERT_EQ(k.AlsApp(kKleinerBestand), "");
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1')"), "");
  // The counterparts of partner 1 as one string, so that each step below can compare the effect of
  // a group with a single value.
  const std::string gegen = "SELECT string_agg(DISTINCT gegen_tp_key::text, ',') FROM vtro_ext.v_buchungen WHERE tp_key = 1";
  // The dashes stand for NULL; without them concat_ws would drop the missing group and the two
  // group columns could not be told apart.
  const std::string info = "SELECT concat_ws('|', owner_tp_key, coalesce(owner_tp_gruppe, '-'), "
                           "coalesce(owner_lt_gruppe, '-')) FROM vtro_ext.v_systeminfo";
  EXPECT_EQ(k.Wert(gegen), "2,5");

  // Anderer Fall der Buchstaben: keine Einschränkung.
  ASSERT_EQ(k.AlsApp("INSERT INTO groups VALUES ('tp', 1, 'eigen'); INSERT INTO grouprelations VALUES ('tp', 2, 1)"), "");
  // The group 'eigen' contains only partner 2. Had it matched the company name 'EIGEN', the result
  // would be "2".
  EXPECT_EQ(k.Wert(gegen), "2,5");
  EXPECT_EQ(k.Wert(info), "1|-|-");

  // Genau der Name: nur Mitglieder bleiben Gegenpartner.
  ASSERT_EQ(k.AlsApp("INSERT INTO groups VALUES ('tp', 2, 'EIGEN'); INSERT INTO grouprelations VALUES ('tp', 5, 2)"), "");
  // Group 2 bears the exact name and contains only partner 5, so partner 2 disappears as
  // counterpart.
  EXPECT_EQ(k.Wert(gegen), "5");
  EXPECT_EQ(k.Wert(info), "1|EIGEN|-");
  ASSERT_EQ(k.AlsApp("INSERT INTO groups VALUES ('lt', 3, 'EIGEN'); INSERT INTO grouprelations VALUES ('lt', 1, 3)"), "");
  // Both restrictions apply together: the first group leaves only counterpart 5, the second only
  // load carrier 1, and no movement between partners 1 and 5 uses that one.
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.v_buchungen WHERE tp_key = 1"), "0");  // 106 hat lt 2
  EXPECT_EQ(k.Wert(info), "1|EIGEN|EIGEN");

  // owner_tp_key nicht aus Ziffern: keine Einschränkung, Rohtext in v_systeminfo.
  for (const char* roh : {"12a", "", " 1 "}) {
    // The groups named EIGEN still exist during this loop, so only the unreadable key can lift the
    // restriction. " 1 " counts as unreadable here, although OwnerSchluessel in the C++ code
    // accepts surrounding whitespace.
    ASSERT_EQ(k.Super(std::string("UPDATE vtro_ext.config SET value = '") + roh + "' WHERE key = 'owner_tp_key'"), "");
    EXPECT_EQ(k.Wert(gegen), "2,5") << roh;
    // With the empty value the text starts with the separator, because concat_ws skips NULL but
    // not an empty string.
    EXPECT_EQ(k.Wert(info), std::string(roh) + "|-|-");
  }

  // Zwei gleichnamige Gruppen desselben Typs: jedes Lesen von v_systeminfo scheitert.
  ASSERT_EQ(k.Super("UPDATE vtro_ext.config SET value = '1' WHERE key = 'owner_tp_key'"), "");
  // Groups 2 and 4 of type tp now share the company name. The key was set back to 1 beforehand,
  // since without a valid owner no group would be looked up.
  ASSERT_EQ(k.AlsApp("INSERT INTO groups VALUES ('tp', 4, 'EIGEN')"), "");
  // Wert returns the server's error text in place of a value when the query fails, which is why
  // the message can be searched for here.
  EXPECT_NE(k.Wert(info).find("more than one row returned by a subquery"), std::string::npos);
}

TEST(Views, ZeitfunktionenWieDieAnwendung) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Erweiterung);
  // The wall-clock time is counted as if it were UTC, without any time zone shift: 2026-07-03
  // 00:00:00 is 1783036800, and 09:12:40 adds 33160 seconds.
  EXPECT_EQ(k.Wert("SELECT vtro_ext.f_zeit('2026-07-03 09:12:40')"), "1783069960");
  // The fraction is cut off; rounding would give 2.
  EXPECT_EQ(k.Wert("SELECT vtro_ext.f_zeit('1970-01-01 00:00:01.9')"), "1");
  // Times before 1970 become negative instead of being rejected.
  EXPECT_EQ(k.Wert("SELECT vtro_ext.f_zeit('1969-12-31 23:59:59')"), "-1");
  EXPECT_EQ(k.Wert("SELECT vtro_ext.f_zeit_ts(1783069960)"), "2026-07-03 09:12:40");
  EXPECT_EQ(k.Wert("SELECT vtro_ext.f_zeit_ts(253402300799)"), "9999-12-31 23:59:59");
  // There and back gives the same number, so the two functions are inverse for whole seconds.
  EXPECT_EQ(k.Wert("SELECT vtro_ext.f_zeit(vtro_ext.f_zeit_ts(1719791999))"), "1719791999");
  // created_zeit: lokale Wanduhr der Verbindung in ganzen Sekunden.
  ASSERT_EQ(k.Super("SET TimeZone = 'Europe/Berlin'; INSERT INTO vtro_ext.hinweis (command_id, cloud_hinweis_id, "
                    "art, tp_key) VALUES ('z', 'z', 'x', 1)"),
            "");
  // Equal to its own floor only if the default stored no fraction of a second.
  EXPECT_EQ(k.Wert("SELECT created_zeit = floor(created_zeit) FROM vtro_ext.hinweis"), "t");
}

}  // namespace
}  // namespace vtro::db
