// Store gegen den echten Server, angemeldet als vtro_connector über TCP mit Kennwort.
#include "db/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "db/testhilfe.h"

namespace vtro::db {
namespace {

using namespace std::chrono;
using basis::Kontext;
using test::KundenDb;
using test::Stand;

// The tests run Store against a live PostgreSQL server and compare what it reads with figures
// worked out by hand, by the database or by a second read. A KundenDb supplies the customer
// database. The tests change its rows as the application or as superuser, while Store reads as
// vtro_connector. The first tests cover the contents of a snapshot, then come configuration
// values, the hardening probe, NULL quantities and the import state. The later ones cover
// cancellation, the connection pool and row-by-row reading. Dates are passed twice, as a calendar
// day and as the epoch second at which the following day begins.
constexpr year_month_day kJuni30{year(2024), month(6), day(30)};
// First second after kJuni30, used as an exclusive upper bound: a booking at 1719791999 still
// belongs to June, one at 1719792000 does not.
constexpr int64_t kCutoffJuni = 1719792000;   // 2024-07-01 00:00:00
// Used as the cut of a snapshot: bookings before it are summed into carry-overs, bookings from it
// up to the cutoff are listed one by one.
constexpr int64_t kCutoffMaerz = 1711929600;  // 2024-04-01 00:00:00

// Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only compile in functions
// returning void. gtest reports the exception as a failure of the running test, with the error
// text in it.
Store oeffne(const KundenDb& k, PoolGrenzen g = {}) {
  auto s = Store::Open(Kontext::Hintergrund(), k.ConnectorDsn(), g);
  if (!s) throw std::runtime_error("Store::Open: " + s.error().Text());
  return *s;
}

// Saldo = Übertrag + Einzelbuchungen, je Gegenpartner und Ladungsträger.
void pruefeStimmig(const Snapshot& s) {
  // Running totals for one pair of partner and load carrier: plain quantities in and out, then the
  // same two weighted by their factor.
  struct Summe {
    int64_t ein = 0, aus = 0, vein = 0, vaus = 0;
  };
  std::map<std::pair<int64_t, int64_t>, Summe> teile;
  for (const auto& u : s.Uebertraege) {
    // operator[] creates a zeroed Summe on first use, so a pair that occurs only in the
    // carry-overs or only in the single bookings still gets its entry.
    auto& t = teile[{u.GegenTPKey, u.LtKey}];
    t.ein += u.Eingang, t.aus += u.Ausgang, t.vein += u.Veingang, t.vaus += u.Vausgang;
  }
  for (const auto& b : s.Buchungen) {
    auto& t = teile[{b.GegenTPKey, b.LtKey}];
    t.ein += b.Eingang, t.aus += b.Ausgang;
    // Carry-overs bring their weighted sums along, while a single booking has to be weighted here.
    // A booking of 3 with factor 2 adds 3 to ein and 6 to vein.
    t.vein += b.Eingang * b.EingangMultifaktor, t.vaus += b.Ausgang * b.AusgangMultifaktor;
  }
  // Compared before the loop, because the lookup below would add a zeroed entry for a balance that
  // has no parts, and the sizes could no longer show the difference. A fatal assertion in this
  // helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(teile.size(), s.Salden.size());
  for (const auto& z : s.Salden) {
    const auto& t = teile[{z.GegenTPKey, z.LtKey}];
    ASSERT_EQ(z.Eingang, t.ein) << z.GegenTPKey << "/" << z.LtKey;
    ASSERT_EQ(z.Ausgang, t.aus);
    ASSERT_EQ(z.Veingang, t.vein);
    ASSERT_EQ(z.Vausgang, t.vaus);
    // SaldoRichtung is the sign of the balance. With 10 in and 4 out it is 6 for direction 1 and
    // -6 for direction -1.
    ASSERT_EQ(z.Saldo, (t.ein - t.aus) * s.Info.SaldoRichtung);
    ASSERT_EQ(z.Vsaldo, (t.vein - t.vaus) * s.Info.SaldoRichtung);
  }
}

// Fills a database of known size, takes a snapshot with the cut three months before the cutoff,
// and checks that its parts add up to its balances. A second snapshot with the cut one day after
// the cutoff must give the same agreement without any single bookings.
TEST(Store, SnapshotIstInSichStimmig) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 40, .Ladungstraeger = 5, .Buchungen = 6000});
  Store s = oeffne(k);
  const auto um = system_clock::now();
  auto snap = s.LiesSnapshot(Kontext::Hintergrund(), kJuni30, kCutoffJuni, kCutoffMaerz, um);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Info.OwnerTPKey, 1);
  EXPECT_EQ(snap->Info.DBVersion, "3.3.6.3");
  EXPECT_EQ(snap->Info.ExtSchemaVersion, "1.4.0");
  EXPECT_EQ(snap->GelesenUm, um);
  // The order is bookings, booking heads, partners, load carriers. The 6000 bookings share 3000
  // heads here.
  EXPECT_EQ(snap->Zaehler, (SourceChangeCounters{6000, 3000, 40, 5}));
  // Without bookings on both sides of the cut, the range checks and the sum check below could pass
  // without having tested anything.
  ASSERT_FALSE(snap->Buchungen.empty());
  ASSERT_FALSE(snap->Uebertraege.empty());
  for (const auto& b : snap->Buchungen) {
    // The range is half-open: a booking exactly at the cut is listed singly, a booking exactly at
    // the cutoff is left out.
    ASSERT_GE(b.Zeit, kCutoffMaerz);
    ASSERT_LT(b.Zeit, kCutoffJuni);
  }
  pruefeStimmig(*snap);
  // Stammdaten nach Schlüssel geordnet.
  EXPECT_EQ(snap->Tauschpartner.size(), 40u);
  EXPECT_EQ(snap->Ladungstraeger.size(), 5u);
  EXPECT_EQ(snap->Tauschpartner.front().Kurzbez, "TP00001");
  EXPECT_EQ(snap->Importstand.Offen, 0);
  EXPECT_FALSE(snap->Importstand.AeltesteOffen);

  // Liegt der Schnitt nicht vor dem Stichtag, fällt alles in den Übertrag.
  auto alles = s.LiesSnapshot(Kontext::Hintergrund(), kJuni30, kCutoffJuni, kCutoffJuni + 86400, um);
  ASSERT_TRUE(alles) << alles.error().Text();
  EXPECT_TRUE(alles->Buchungen.empty());
  pruefeStimmig(*alles);
}

// Überträge und Salden des Snapshots kommen aus einem Durchgang über die Buchungen; sie müssen
// gleich sein wie f_monatssaldo (auf das sich Anwendung und Views stützen) und die getrennt
// gelesenen Summen vor dem Schnitt — mit umgekehrter Saldenrichtung, Gruppeneinschränkung,
// einem Ladungsträger ohne Preis und einem Schnitt vor, auf und nach dem Stichtag.
TEST(Store, SnapshotSummenWieFMonatssaldoUndGetrennteUebertraege) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 25, .Ladungstraeger = 4, .Buchungen = 4000, .EigeneGruppe = true});
  // Sets up two special cases at once: saldocalc '1' turns the balance direction to -1, and load
  // carrier 2 loses its price, so rows without a price balance appear.
  ASSERT_EQ(k.AlsApp("UPDATE system SET value = '1' WHERE key = 'saldocalc'; "
                     "UPDATE ladungstraeger SET price = NULL WHERE key = 2"),
            "");
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();
  const year_month_day maerz31{year(2024), month(3), day(31)};
  struct Fall {
    year_month_day stichtag;
    int64_t cutoff, schnitt;
  };
  // The first three cases move the cut from before the cutoff to exactly on it and then one day
  // past it. The fourth repeats the first arrangement one quarter earlier, with the cutoff at 1
  // April and the cut at 1 February 2024.
  for (const Fall& f : {Fall{kJuni30, kCutoffJuni, kCutoffMaerz}, Fall{kJuni30, kCutoffJuni, kCutoffJuni},
                        Fall{kJuni30, kCutoffJuni, kCutoffJuni + 86400}, Fall{maerz31, kCutoffMaerz, 1706745600}}) {
    auto snap = s.LiesSnapshot(ktx, f.stichtag, f.cutoff, f.schnitt, system_clock::now());
    ASSERT_TRUE(snap) << snap.error().Text();
    EXPECT_EQ(snap->Info.SaldoRichtung, -1);
    auto salden = s.Monatssaldo(ktx, f.stichtag, 1);
    // The snapshot stops its carry-overs at the cutoff even if the cut lies later, so the separate
    // query needs the smaller value. In the third case that is 1719792000 and not 1719878400.
    auto uebertraege = s.Uebertraege(ktx, 1, std::min(f.cutoff, f.schnitt));
    ASSERT_TRUE(salden && uebertraege);
    ASSERT_FALSE(salden->empty());
    // The sizes must match before the loop indexes both lists with the same i. The rows are then
    // compared by position, so the two reads must also agree in their order.
    ASSERT_EQ(snap->Salden.size(), salden->size());
    bool ohnePreis = false;
    for (size_t i = 0; i < salden->size(); ++i) {
      const auto& a = snap->Salden[i];
      const auto& b = (*salden)[i];
      EXPECT_EQ(std::tie(a.GegenTPKey, a.LtKey, a.Eingang, a.Ausgang, a.Saldo, a.Veingang, a.Vausgang, a.Vsaldo,
                         a.LtPriceSaldo, a.SaldoRichtung),
                std::tie(b.GegenTPKey, b.LtKey, b.Eingang, b.Ausgang, b.Saldo, b.Veingang, b.Vausgang, b.Vsaldo,
                         b.LtPriceSaldo, b.SaldoRichtung))
          << "Zeile " << i;
      ohnePreis = ohnePreis || !a.LtPriceSaldo;
    }
    // Makes sure that a row without a price balance really came up in the comparison; otherwise
    // the NULL price set above would have gone untested.
    EXPECT_TRUE(ohnePreis);
    ASSERT_EQ(snap->Uebertraege.size(), uebertraege->size());
    for (size_t i = 0; i < uebertraege->size(); ++i) {
      const auto& a = snap->Uebertraege[i];
      const auto& b = (*uebertraege)[i];
      EXPECT_EQ(std::tie(a.GegenTPKey, a.LtKey, a.Anzahl, a.Eingang, a.Ausgang, a.Veingang, a.Vausgang),
                std::tie(b.GegenTPKey, b.LtKey, b.Anzahl, b.Eingang, b.Ausgang, b.Veingang, b.Vausgang))
          << "Übertrag " << i;
    }
  }
}

// Ein Schreiber bucht während der Snapshots laufend weiter; jeder Snapshot muss trotzdem
// einen einzigen Datenbankstand zeigen.
TEST(Store, SnapshotSiehtEinenStandTrotzGleichzeitigerBuchungen) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 30, .Ladungstraeger = 4, .Buchungen = 20000});
  Store s = oeffne(k);

  std::atomic<bool> stopp{false};
  std::atomic<int> geschrieben{0};
  // The writer has its own libpq connection, so its inserts commit independently of the snapshots.
  // Its time 1715000000 lies in May 2024, between cut and cutoff, so each new booking changes both
  // a balance and the list of single bookings. Had the two been read from different states of the
  // database, pruefeStimmig would find a difference.
  std::thread schreiber([&] {
    PGconn* c = PQconnectdb(k.AppDsn().c_str());
    for (int i = 0; !stopp && PQstatus(c) == CONNECTION_OK; ++i) {
      const std::string key = std::to_string(1000000 + i);
      // Both inserts go out in one PQexec, which PostgreSQL runs as a single transaction. No
      // reader can therefore see the head without its booking.
      const std::string sql = "INSERT INTO bewegungen_kopf VALUES (" + key + ", 1, 2, 1715000000, 'X', NULL);"
                              "INSERT INTO bewegungen (key, bewegungen_kopf_key, lt_key, tp1_lt, tp2_lt) VALUES (" +
                              key + ", " + key + ", 1, 3, 1)";
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_COMMAND_OK) ++geschrieben;
      PQclear(r);
    }
    PQfinish(c);
  });
  for (int i = 0; i < 6; ++i) {
    auto snap = s.LiesSnapshot(Kontext::Hintergrund(), kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now());
    ASSERT_TRUE(snap) << snap.error().Text();
    pruefeStimmig(*snap);
  }
  // The flag has to be set before the join, because the writer's loop ends only on it or on a lost
  // connection.
  stopp = true;
  schreiber.join();
  // Shows that the writer really was committing; without its inserts the snapshots would have
  // agreed trivially.
  EXPECT_GT(geschrieben.load(), 10);
}

// Steps through raw configuration values and checks what SystemInfo makes of them, then replaces
// the view behind it by an empty one and finally drops it, to tell the two error texts apart.
TEST(Store, SystemInfoWandeltWerte) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();
  struct Fall {
    std::string sql;
    std::string dbVersion, saldocalc;
    int richtung;
    int64_t owner;
  };
  // The cases build on each other, since nothing is reset in between. The owner key may have
  // blanks around it, so ' 42 ' gives 42, but '12a' gives 0 and stays in place for the cases after
  // it. saldocalc is compared exactly: '1' reverses the direction, ' 1' does not. With the system
  // table empty, the version becomes an empty text and saldocalc '0'.
  const Fall faelle[] = {
      {"", "3.3.6.3", "0", 1, 0},
      {"INSERT INTO vtro_ext.config VALUES ('owner_tp_key', ' 42 ')", "3.3.6.3", "0", 1, 42},
      {"UPDATE vtro_ext.config SET value = '12a' WHERE key = 'owner_tp_key'", "3.3.6.3", "0", 1, 0},
      {"UPDATE system SET value = '1' WHERE key = 'saldocalc'", "3.3.6.3", "1", -1, 0},
      {"UPDATE system SET value = ' 1' WHERE key = 'saldocalc'", "3.3.6.3", " 1", 1, 0},
      {"DELETE FROM system", "", "0", 1, 0},
  };
  for (const auto& f : faelle) {
    if (!f.sql.empty()) {
      ASSERT_EQ(k.Super(f.sql), "");
    }
    auto si = s.SystemInfo(ktx);
    ASSERT_TRUE(si) << f.sql << ": " << si.error().Text();
    EXPECT_EQ(si->DBVersion, f.dbVersion) << f.sql;
    EXPECT_EQ(si->Saldocalc, f.saldocalc) << f.sql;
    EXPECT_EQ(si->SaldoRichtung, f.richtung) << f.sql;
    EXPECT_EQ(si->OwnerTPKey, f.owner) << f.sql;
    EXPECT_EQ(si->ExtSchemaVersion, "1.4.0");
    EXPECT_FALSE(si->Gruppeneinschraenkung());
  }
  // PostgreSQL only lets CREATE OR REPLACE VIEW keep or extend the existing columns, so the
  // replacement repeats their names and types and uses WHERE false to return no row.
  ASSERT_EQ(k.Super("CREATE OR REPLACE VIEW vtro_ext.v_systeminfo AS SELECT * FROM (SELECT NULL::text AS db_version, "
                    "'0'::text AS saldocalc, 1 AS saldo_richtung, NULL::text AS ext_schema_version, "
                    "NULL::text AS owner_tp_key, 'G'::text AS owner_tp_gruppe, NULL::text AS owner_lt_gruppe) x "
                    "WHERE false"),
            "");
  auto si = s.SystemInfo(ktx);
  ASSERT_FALSE(si);
  EXPECT_EQ(si.error().Text(), "vtro_ext.v_systeminfo liefert keine Zeile — Schema unvollständig?");
  ASSERT_EQ(k.Super("DROP VIEW vtro_ext.v_systeminfo CASCADE"), "");
  si = s.SystemInfo(ktx);
  ASSERT_FALSE(si);
  // rfind with position 0 compares the beginning only, so whatever follows in the server's message
  // does not matter.
  EXPECT_EQ(si.error().Text().rfind("v_systeminfo nicht lesbar: ERROR: relation \"vtro_ext.v_systeminfo\" does not exist", 0), 0u)
      << si.error().Text();
  ASSERT_NE(si.error().Als<PgFehler>(), nullptr);
  // 42P01 is PostgreSQL's code for an undefined table. The typed server error stays reachable
  // beneath the text that Store puts in front of it.
  EXPECT_EQ(si.error().Als<PgFehler>()->SQLState, "42P01");
}

// Covers the three outcomes of the hardening check: a readable table means it does not hold, a
// missing table is an error and not a false, and the hardened database holds. After that it checks
// how the change counters are read.
TEST(Store, HaertungHaeltUndTableChanges) {
  VTRO_BRAUCHT_PG();
  const auto ktx = Kontext::Hintergrund();
  {
    // Nicht gehärtet: benutzer ist leer und lesbar → hält nicht.
    KundenDb k(Stand::Erweiterung);
    // The table is emptied but stays readable. A check that looked only for returned rows would
    // wrongly take this for a refusal.
    ASSERT_EQ(k.AlsApp("DELETE FROM benutzer"), "");
    Store s = oeffne(k);
    auto h = s.HaertungHaelt(ktx);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_FALSE(*h);
    ASSERT_EQ(k.AlsApp("DROP TABLE benutzer"), "");
    h = s.HaertungHaelt(ktx);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(),
              "Härtungs-Selbsttest nicht auswertbar: Tabelle benutzer ist im Suchpfad (\"$user\", public) nicht zu "
              "finden");
  }
  KundenDb k;
  Store s = oeffne(k);
  auto h = s.HaertungHaelt(ktx);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(*h);

  // A missing counter row reads as 0, and tables outside the four counted ones are ignored. So the
  // 99 for groups has no effect, and the deleted ladungstraeger row gives the 0 in the last place.
  ASSERT_EQ(k.AlsApp("UPDATE tablechanges SET value = 7 WHERE tablename = 'bewegungen';"
                     "UPDATE tablechanges SET value = 99 WHERE tablename = 'groups';"
                     "DELETE FROM tablechanges WHERE tablename = 'ladungstraeger';"
                     "UPDATE tablechanges SET value = 3 WHERE tablename = 'tauschpartner'"),
            "");
  auto z = s.TableChanges(ktx);
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(*z, (SourceChangeCounters{7, 0, 3, 0}));
}

// Common scale for probe and real access, so that both can be compared directly. The third value
// keeps a failure of another kind apart from a refusal.
enum class Befund { Haelt, HaeltNicht, NichtAuswertbar };

// gtest prints the operands of a failed EXPECT_EQ through this operator. It must stand in the same
// namespace as Befund to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& o, Befund b) {
  return o << (b == Befund::Haelt ? "hält" : b == Befund::HaeltNicht ? "hält nicht" : "nicht auswertbar");
}

// Die Probe ohne Zugriff muss in jeder Rechtelage dasselbe sagen wie der Zugriff selbst, den
// der Server verweigert (42501), zulässt (mit oder ohne Zeile) oder an etwas anderem scheitern
// lässt. Jede Lage entsteht als Superuser in einer Transaktion, die am Ende zurückgerollt wird
// (auch Rollen und ALTER ROLE); Probe und SELECT laufen nach SET ROLE vtro_connector mit dessen
// Rechten, Erbverhalten und Suchpfad ("$user" ist dann vtro_connector).
TEST(Store, HaertungsprobeSagtDasselbeWieDerZugriff) {
  VTRO_BRAUCHT_PG();
  KundenDb k;  // eingerichtet und gehärtet: vtro_connector ist NOINHERIT, der Wächter ist aktiv
  const auto ktx = Kontext::Hintergrund();
  auto angaben = Verbindungsangaben::Lesen(k.SuperDsn());
  ASSERT_TRUE(angaben) << angaben.error().Text();
  auto v = Verbindung::Aufbauen(ktx, *angaben);
  ASSERT_TRUE(v) << v.error().Text();
  Verbindung& c = **v;
  Verbindungsquelle quelle(c);  // die Probe läuft in der Transaktion des Tests

  // The right reaches vtro_connector only through membership in another role, so it depends on
  // inheritance whether it counts. Cases append further statements, hence the trailing semicolon.
  const std::string rechtAnRolle =
      "CREATE ROLE vtro_probe_recht NOLOGIN; GRANT SELECT ON benutzer TO vtro_probe_recht; "
      "GRANT vtro_probe_recht TO vtro_connector; ";
  const std::string ohneWaechter = "DROP EVENT TRIGGER vtro_ext_haertung_halten; ";
  struct Fall {
    const char* name;
    std::string lage;
    Befund erwartet;
  };
  // The probing SELECT names no column, and PostgreSQL then accepts a read right on any single
  // column. That is why a grant on name alone already breaks the hardening, while INSERT and
  // UPDATE rights do not. A schema without USAGE is skipped in name lookup, so the table counts as
  // not found there, even though vtro_connector has been granted SELECT on it.
  const Fall faelle[] = {
      {"Härtung intakt", "", Befund::Haelt},
      {"Tabellenrecht", "GRANT SELECT ON benutzer TO vtro_connector", Befund::HaeltNicht},
      {"Leserecht auf eine Spalte", "GRANT SELECT (name) ON benutzer TO vtro_connector", Befund::HaeltNicht},
      {"nur Schreibrechte", "GRANT INSERT, UPDATE (name) ON benutzer TO vtro_connector", Befund::Haelt},
      {"PUBLIC, der Wächter nimmt es zurück", "GRANT SELECT ON benutzer TO PUBLIC", Befund::Haelt},
      {"PUBLIC ohne Wächter", ohneWaechter + "GRANT SELECT ON benutzer TO PUBLIC", Befund::HaeltNicht},
      {"Spalte an PUBLIC, vom Wächter unbemerkt", "GRANT SELECT (key) ON benutzer TO PUBLIC", Befund::HaeltNicht},
      {"Rolle mit Recht, vtro_connector erbt", rechtAnRolle + "ALTER ROLE vtro_connector INHERIT",
       Befund::HaeltNicht},
      {"Rolle mit Recht, vtro_connector NOINHERIT", rechtAnRolle, Befund::Haelt},
      {"Recht zwei Stufen entfernt, Zwischenrolle NOINHERIT",
       "CREATE ROLE vtro_probe_recht NOLOGIN; GRANT SELECT ON benutzer TO vtro_probe_recht; "
       "CREATE ROLE vtro_probe_mitte NOLOGIN NOINHERIT; GRANT vtro_probe_recht TO vtro_probe_mitte; "
       "GRANT vtro_probe_mitte TO vtro_connector; ALTER ROLE vtro_connector INHERIT",
       Befund::Haelt},
      {"Recht zwei Stufen entfernt, alle erben",
       "CREATE ROLE vtro_probe_recht NOLOGIN; GRANT SELECT ON benutzer TO vtro_probe_recht; "
       "CREATE ROLE vtro_probe_mitte NOLOGIN; GRANT vtro_probe_recht TO vtro_probe_mitte; "
       "GRANT vtro_probe_mitte TO vtro_connector; ALTER ROLE vtro_connector INHERIT",
       Befund::HaeltNicht},
      {"eigene Tabelle benutzer im Schema $user",
       "CREATE SCHEMA vtro_connector AUTHORIZATION vtro_connector; CREATE TABLE vtro_connector.benutzer (x int); "
       "ALTER TABLE vtro_connector.benutzer OWNER TO vtro_connector",
       Befund::HaeltNicht},
      {"Schema public ohne USAGE", "REVOKE USAGE ON SCHEMA public FROM PUBLIC; " +
                                       std::string("GRANT SELECT ON benutzer TO vtro_connector"),
       Befund::NichtAuswertbar},
      {"Suchpfad ohne public", "SET search_path = vtro_ext", Befund::NichtAuswertbar},
      {"Tabelle fehlt", "DROP TABLE benutzer", Befund::NichtAuswertbar},
  };
  // Returns the error text, or an empty string on success, so that a comparison with "" prints the
  // server's message when a step fails.
  auto ausfuehren = [&](std::string_view sql) {
    auto r = c.Skript(ktx, sql);
    return r ? std::string() : r.error().Text();
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(ausfuehren("BEGIN"), "");
    if (!f.lage.empty()) {
      ASSERT_EQ(ausfuehren(f.lage), "");
    }
    // Has to come after the setup, which needs superuser rights. The ROLLBACK at the end of the
    // pass undoes the role change too, so the next case starts as superuser again.
    ASSERT_EQ(ausfuehren("SET ROLE vtro_connector"), "");

    // Runs before the real access, because a refused SELECT aborts the transaction and the probe
    // could then no longer query anything.
    auto probe = LiesHaertungHaelt(quelle, ktx);
    const Befund befundProbe = !probe ? Befund::NichtAuswertbar : *probe ? Befund::Haelt : Befund::HaeltNicht;
    if (!probe) {
      EXPECT_EQ(probe.error().Text().rfind("Härtungs-Selbsttest nicht auswertbar: ", 0), 0u) << probe.error().Text();
    }

    // Had the probe made the server raise an error, the transaction would now be aborted and
    // the savepoint would fail: the probe leaves no error behind in any of the situations.
    ASSERT_EQ(ausfuehren("SAVEPOINT zugriff"), "");
    auto zugriff = c.Ausfuehren(ktx, "SELECT 1 FROM benutzer LIMIT 1");
    const PgFehler* pf = zugriff ? nullptr : zugriff.error().Als<PgFehler>();
    // A successful SELECT counts as readable whether or not it returned a row. Only 42501,
    // insufficient privilege, counts as a refusal; any other failure, such as a missing table,
    // says nothing about the rights.
    const Befund befundZugriff = zugriff                           ? Befund::HaeltNicht
                                 : pf && pf->SQLState == "42501" ? Befund::Haelt
                                                                 : Befund::NichtAuswertbar;
    ASSERT_EQ(ausfuehren("ROLLBACK TO SAVEPOINT zugriff"), "");
    ASSERT_EQ(ausfuehren("ROLLBACK"), "");

    // Two separate checks: the first keeps the probe in line with the server's behaviour, the
    // second catches a situation that did not arise as its name says, which would let both agree
    // on the wrong result.
    EXPECT_EQ(befundProbe, befundZugriff) << "Zugriff: " << (zugriff ? "gelesen" : zugriff.error().Text());
    EXPECT_EQ(befundProbe, f.erwartet);
  }
  // Alles zurückgerollt: die Rolle ist wieder wie eingerichtet.
  EXPECT_EQ(k.Wert("SELECT rolinherit::text FROM pg_roles WHERE rolname = 'vtro_connector'"), "false");
}

// NULL quantities are reported at three levels: as a count over the bookings before the cut, for a
// single booking, and for a whole balance row. The last column values of a booking are tp1_lt,
// tp1_lt_multi, tp2_lt and tp2_lt_multi, in this order.
TEST(Store, NullMengenBeendenDasLesen) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  ASSERT_EQ(k.AlsApp("INSERT INTO tauschpartner (key, kurzbez) VALUES (1, 'EIGEN'), (2, 'P2'), (3, 'P3');"
                     "INSERT INTO ladungstraeger (key, kurzbez) VALUES (1, 'EUR'), (2, 'GIT');"
                     // vor dem Schnitt (Februar 2024): drei NULL-Buchungen in zwei Gruppen
                     "INSERT INTO bewegungen_kopf VALUES (1, 1, 2, 1707000000, 'a', NULL), (2, 1, 3, 1707000000, 'b', NULL);"
                     "INSERT INTO bewegungen VALUES (51, 1, 1, NULL, 1, 1, 1), (52, 1, 1, 1, 1, 1, NULL),"
                     "  (53, 2, 2, 1, NULL, 1, 1), (54, 1, 2, 5, 1, 1, 1);"
                     // im Stichtagsmonat: Partner 1 ist Seite 1, tp2_lt_multi NULL
                     "INSERT INTO bewegungen_kopf VALUES (3, 1, 2, 1718000000, 'c', NULL);"
                     "INSERT INTO bewegungen VALUES (60, 3, 1, 4, 1, 2, NULL)"),
            "");
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1')"), "");
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();

  auto snap = s.LiesSnapshot(ktx, kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now());
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Ist(ErrNullMenge));
  // Bookings 51, 52 and 53 each have one NULL quantity or factor, 54 has none, which gives the
  // count of 3. Booking 60 also has a NULL but lies after the cut, so it is not part of this
  // message.
  EXPECT_EQ(snap.error().Text(),
            "NULL-Menge in bewegungen — Datenanomalie, Upload angehalten: 3 Buchung(en) vor dem Schnitt mit "
            "einer NULL-Menge, darunter Buchung 51");

  auto b = s.Buchungen(ktx, 1, kCutoffMaerz, kCutoffJuni);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Ist(ErrNullMenge));
  // The range begins at the cut, so the three February bookings are left out and booking 60 is the
  // one reported, with the column concerned.
  EXPECT_EQ(b.error().Text(),
            "NULL-Menge in bewegungen — Datenanomalie, Upload angehalten: Buchung 60 hat tp2_lt_multi = NULL");

  // Eine Gruppe, deren Produkte alle NULL sind, summiert zu NULL.
  const year_month_day feb29{year(2024), month(2), day(29)};
  auto m = s.Monatssaldo(ktx, feb29, 1);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Ist(ErrNullMenge));
  // Booking 53 is the only one of partner 3 and load carrier 2. Its product 1 * NULL is NULL, and
  // SUM over nothing but NULLs is NULL again, not 0.
  EXPECT_EQ(m.error().Text(),
            "NULL-Menge in bewegungen — Datenanomalie, Upload angehalten: Saldo-Zeile (3/2) hat veingang = NULL");
  // In (2/1) sind nur einzelne Werte NULL; sie fallen aus der Summe wie in der Anwendung.
  ASSERT_EQ(k.AlsApp("UPDATE bewegungen SET tp1_lt_multi = 1 WHERE key = 53"), "");
  m = s.Monatssaldo(ktx, feb29, 1);
  ASSERT_TRUE(m) << m.error().Text();
  // One row each for (2/1), (2/2) and (3/2).
  ASSERT_EQ(m->size(), 3u);
  // SUM skips NULL: booking 51 brings no quantity in and booking 52 brings 1, so the result is 1.
  // For Vausgang, booking 51 gives 1 * 1 and the product of booking 52 drops out.
  EXPECT_EQ((*m)[0].Eingang, 1);
  EXPECT_EQ((*m)[0].Vausgang, 1);
  // Der Pool bleibt nach Fehlern nutzbar.
  EXPECT_TRUE(s.SystemInfo(ktx));
}

// Checks single values at their limits: NULL texts become empty strings, NULL numbers become 0 or
// an empty optional depending on the field, and fractional times are cut or rounded. It then takes
// a snapshot for a company without bookings and one without a valid owner key.
TEST(Store, EinzelwerteUndLeereListen) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  ASSERT_EQ(k.AlsApp("INSERT INTO tauschpartner (key, kurzbez, refno, email, inaktiv, killed, edit_time) VALUES "
                     "(1, 'EIGEN', NULL, NULL, 0, 0, 1700000000.7), (2, NULL, 'R2', 'p@x.example', 0, 0, NULL),"
                     "(3, 'WEG', NULL, NULL, 0, 1, NULL), (4, 'OHNE', NULL, NULL, 1, 0, NULL);"
                     "INSERT INTO ladungstraeger (key, kurzbez, weight, price) VALUES (1, 'EUR', NULL, 1), (2, 'GIT', 35.5, 2);"
                     "INSERT INTO bewegungen_kopf VALUES (1, 1, 2, 1000.6, NULL, 'Kopf');"
                     "INSERT INTO bewegungen VALUES (7, 1, 1, 3, 1, 2, 1, NULL, NULL)"),
            "");
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1')"), "");
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();

  auto b = s.Buchungen(ktx, 1, 0, 2000);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->size(), 1u);
  const BuchungZeile& z = b->front();
  EXPECT_EQ(z.Zeit, 1000);  // abgeschnitten, nicht gerundet
  EXPECT_EQ(z.Belegnr, "");
  EXPECT_EQ(z.KopfText, "Kopf");
  EXPECT_EQ(z.Bemerkung, "");
  EXPECT_EQ(z.ValidKey, 0);
  EXPECT_EQ(z.Seite, 1);
  EXPECT_EQ(z.GegenTPKey, 2);
  EXPECT_EQ(z.Eingang, 3);
  EXPECT_EQ(z.Ausgang, 2);
  // Obere Grenze exklusiv, untere inklusiv.
  EXPECT_EQ(s.Buchungen(ktx, 1, 0, 1000)->size(), 0u);
  // The stored time is 1000.6. It falls within [1000, 1001) but not within [0, 1000), although the
  // returned Zeit reads 1000.
  EXPECT_EQ(s.Buchungen(ktx, 1, 1000, 1001)->size(), 1u);

  auto st = s.Stammdaten(ktx);
  ASSERT_TRUE(st) << st.error().Text();
  // Four partners were inserted; the one with killed = 1 is missing, while the inactive one stays
  // and carries its flag.
  ASSERT_EQ(st->Tauschpartner.size(), 3u);
  // Edit times are rounded, unlike booking times: 1700000000.7 becomes 1700000001, whereas 1000.6
  // above became 1000.
  EXPECT_EQ(st->Tauschpartner[0].EditTime, std::optional<int64_t>(1700000001));
  EXPECT_EQ(st->Tauschpartner[0].Refno, "");
  EXPECT_EQ(st->Tauschpartner[1].Kurzbez, "");
  EXPECT_EQ(st->Tauschpartner[1].Email, "p@x.example");
  EXPECT_FALSE(st->Tauschpartner[1].Inaktiv);
  EXPECT_EQ(st->Tauschpartner[1].EditTime, std::nullopt);
  EXPECT_EQ(st->Tauschpartner[2].Key, 4);  // 3 ist gelöscht
  EXPECT_TRUE(st->Tauschpartner[2].Inaktiv);
  ASSERT_EQ(st->Ladungstraeger.size(), 2u);
  EXPECT_EQ(st->Ladungstraeger[0].Weight, std::nullopt);
  EXPECT_EQ(st->Ladungstraeger[1].Weight, std::optional<double>(35.5));

  // Eigene Firma (hier inaktiv) ohne Buchungen: leere Listen, kein Fehler.
  ASSERT_EQ(k.Super("UPDATE vtro_ext.config SET value = '4' WHERE key = 'owner_tp_key'"), "");
  auto snap = s.LiesSnapshot(ktx, kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now());
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_TRUE(snap->Salden.empty());
  EXPECT_TRUE(snap->Buchungen.empty());
  EXPECT_TRUE(snap->Uebertraege.empty());
  // The master data do not depend on the owner having bookings, so the three partners are still
  // there.
  EXPECT_EQ(snap->Tauschpartner.size(), 3u);

  // A text that is not a number is treated like a missing key. SystemInfo tolerates this with the
  // value 0, but a snapshot refuses to go on without an owner.
  ASSERT_EQ(k.Super("UPDATE vtro_ext.config SET value = 'x' WHERE key = 'owner_tp_key'"), "");
  snap = s.LiesSnapshot(ktx, kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Text(), "vtro_ext.config['owner_tp_key'] ist nicht gesetzt — ohne Eigenfirma kein Payload");
}

// Checks the summary of confirmations and notices, with times that are negative or far too large
// among them. Such values must not become the oldest open entry or the last import.
TEST(Store, Importstand) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  ASSERT_EQ(k.AlsApp("INSERT INTO tauschpartner (key, kurzbez) VALUES (1, 'EIGEN')"), "");
  ASSERT_EQ(k.Super("INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1');"
                    "INSERT INTO vtro_ext.saldo_bestaetigung (command_id, cloud_confirmation_id, tp_key, lt_key, "
                    "bewegung_key, decision, status, created_zeit, import_zeit) VALUES "
                    "('c1', 'k1', 2, 1, 5, 'confirmed', 'pending', 5000.9, NULL),"
                    "('c2', 'k1', 2, 2, 6, 'confirmed', 'pending', -5, NULL),"
                    "('c3', 'k2', 2, 1, 7, 'confirmed', 'pending', 253402300800, NULL),"
                    "('c4', 'k3', 2, 1, 8, 'confirmed', 'imported', 10, 7000.5),"
                    "('c5', 'k4', 2, 1, 9, 'confirmed', 'storniert', 10, 253402300800);"
                    "INSERT INTO vtro_ext.hinweis (command_id, cloud_hinweis_id, art, tp_key, created_zeit, import_zeit) "
                    "VALUES ('h1', 'h1', 'mail_bounce', 2, 6000, 6500)"),
            "");
  Store s = oeffne(k);
  auto snap = s.LiesSnapshot(Kontext::Hintergrund(), kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now());
  ASSERT_TRUE(snap) << snap.error().Text();
  // Rows count once per cloud_confirmation_id, so c1 and c2 together are one open entry. The
  // imported c4 and the cancelled c5 do not count.
  EXPECT_EQ(snap->Importstand.Offen, 3);  // k1, k2 und der Hinweis
  // 5000.9 is cut to 5000. The -5 of c2 would be smaller but is passed over, and the notice from
  // 6000 is younger.
  EXPECT_EQ(snap->Importstand.AeltesteOffen, std::optional<int64_t>(5000));
  // 7000.5 is cut to 7000. It wins over the 6500 of the notice, and the far larger value of c5 is
  // not taken.
  EXPECT_EQ(snap->Importstand.LetzterImport, std::optional<int64_t>(7000));
}

// Opening must force UTF-8 whatever the DSN asks for, and a failed login or an unreachable server
// must give an error with a common beginning.
TEST(Store, OpenFehlerUndKodierung) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  const auto ktx = Kontext::Hintergrund();
  auto s = Store::Open(ktx, k.ConnectorDsn() + " client_encoding=LATIN1");
  ASSERT_TRUE(s) << s.error().Text();
  auto r = s->Pool().Abfrage(ktx, "SHOW client_encoding");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Roh(0, 0), "UTF8");
  s->Close();

  auto falsch = Store::Open(ktx, testpg::TcpDsn("vtro_connector", "FalschesKennwort42", k.Name()));
  ASSERT_FALSE(falsch);
  EXPECT_EQ(falsch.error().Text().rfind("Kunden-DB nicht erreichbar: ", 0), 0u) << falsch.error().Text();
  EXPECT_NE(falsch.error().Text().find("password authentication failed"), std::string::npos);
  // The server's reason belongs in the message, the password from the DSN does not.
  EXPECT_EQ(falsch.error().Text().find("FalschesKennwort42"), std::string::npos);

  auto weg = Store::Open(ktx, "host=127.0.0.1 port=1 user=x password=y dbname=z");
  ASSERT_FALSE(weg);
  EXPECT_EQ(weg.error().Text().rfind("Kunden-DB nicht erreichbar: ", 0), 0u) << weg.error().Text();
}

// Counts the statements of vtro_connector still running in this database. The filter on 'active'
// is essential, since pg_stat_activity goes on showing the last statement of an idle session. The
// pattern goes into the SQL unescaped, so it must not contain a single quote.
int64_t aktiveAnfragen(const KundenDb& k, const std::string& muster) {
  return std::stoll(k.Wert("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND usename = 'vtro_connector' AND state = 'active' AND query LIKE '" + muster + "'"));
}

// Polls every 50 ms and asks once more after the deadline, so a condition that became true during
// the last pause still counts.
bool wartetBis(const std::function<bool()>& f, milliseconds hoechstens = milliseconds(5000)) {
  const auto ende = steady_clock::now() + hoechstens;
  while (steady_clock::now() < ende) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return f();
}

// Cancels a running statement from another thread, by deadline and while it waits for a lock. Each
// time it checks the error on the client and also that the server has stopped working on the
// statement.
TEST(Store, AbbruchBeendetDieAnweisungAufDemServer) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 100});
  Store s = oeffne(k);

  // Abbruch von einem anderen Thread.
  auto [ktx, abbrechen] = Kontext::Hintergrund().MitAbbruch();
  std::thread t([a = abbrechen] {
    std::this_thread::sleep_for(milliseconds(300));
    a();
  });
  const auto start = steady_clock::now();
  auto r = s.Pool().Abfrage(ktx, "SELECT pg_sleep(60)");
  // Joined before the first fatal assertion, because leaving the test with a joinable std::thread
  // would end the whole program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Ist(basis::ErrAbgebrochen)) << r.error().Text();
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(wartetBis([&] { return aktiveAnfragen(k, "SELECT pg_sleep(60)") == 0; }));

  // Frist abgelaufen.
  auto frist = Kontext::Hintergrund().MitZeitlimit(milliseconds(300));
  // Sleeps 61 seconds rather than 60, so that the search in pg_stat_activity cannot confuse this
  // statement with the previous one.
  r = s.Pool().Abfrage(frist, "SELECT pg_sleep(61)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Ist(basis::ErrFristAbgelaufen)) << r.error().Text();
  EXPECT_TRUE(wartetBis([&] { return aktiveAnfragen(k, "SELECT pg_sleep(61)") == 0; }));

  // Ein Snapshot, der auf eine Sperre der Anwendung wartet, wird ebenso abgebrochen.
  PGconn* app = PQconnectdb(k.AppDsn().c_str());
  ASSERT_EQ(PQstatus(app), CONNECTION_OK);
  // ACCESS EXCLUSIVE is the one lock mode that also blocks a plain SELECT, so the snapshot is held
  // up at its first read of bewegungen.
  PQclear(PQexec(app, "BEGIN; LOCK TABLE bewegungen IN ACCESS EXCLUSIVE MODE"));
  auto [ktx2, abbrechen2] = Kontext::Hintergrund().MitAbbruch();
  // Starts out as an error, so the checks below would fail if the thread had not written a result.
  // The thread fills it, and it is read only after the join.
  basis::Ergebnis<Snapshot> snap = basis::Error("nicht gelaufen");
  std::thread leser([&, k2 = ktx2] { snap = s.LiesSnapshot(k2, kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now()); });
  // A session waiting for a lock still counts as active. The cancellation is sent only once the
  // statement is seen on the server, so it does not hit a snapshot that has not got that far.
  EXPECT_TRUE(wartetBis([&] { return aktiveAnfragen(k, "%v_buchungen%") == 1; }));
  abbrechen2();
  leser.join();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Ist(basis::ErrAbgebrochen)) << snap.error().Text();
  EXPECT_EQ(snap.error().Text(), "v_buchungen (Summen vor dem Schnitt) nicht lesbar: abgebrochen");
  EXPECT_TRUE(wartetBis([&] { return aktiveAnfragen(k, "%v_buchungen%") == 0; }));
  // Releases the table lock; the snapshot further down would otherwise wait for it without a
  // limit.
  PQclear(PQexec(app, "COMMIT"));
  PQfinish(app);

  // Der Pool bleibt nutzbar.
  auto si = s.SystemInfo(Kontext::Hintergrund());
  ASSERT_TRUE(si) << si.error().Text();
  auto ok = s.LiesSnapshot(Kontext::Hintergrund(), kJuni30, kCutoffJuni, kCutoffMaerz, system_clock::now());
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_LE(s.Pool().Offen(), 4);

  // Ein schon beendeter Kontext sendet gar nichts.
  auto [tot, sofort] = Kontext::Hintergrund().MitAbbruch();
  sofort();
  EXPECT_TRUE(s.SystemInfo(tot).error().Ist(basis::ErrAbgebrochen));
}

// Eight threads compete for connections while an observer counts them on the server. The limit of
// four must hold for both forms of DSN, even though each asks for ten.
TEST(Store, PoolHoechstensVierVerbindungen) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  for (const std::string& dsn :
       {k.ConnectorDsn() + " pool_max_conns=10",
        "postgres://vtro_connector:" + std::string(test::kConnectorKennwort) + "@127.0.0.1:" +
            std::getenv("VTRO_TEST_PG_PORT") + "/" + k.Name() + "?sslmode=disable&pool_max_conns=10"}) {
    auto s = Store::Open(Kontext::Hintergrund(), dsn);
    ASSERT_TRUE(s) << s.error().Text();
    std::atomic<bool> fertig{false};
    // Not atomic, because only the observer thread writes it and it is read after that thread has
    // been joined.
    int64_t hoechst = 0;
    std::thread beobachter([&] {
      while (!fertig) {
        // Keeps the highest count over all samples. Eight statements of 0.4 s on four connections
        // take about 0.8 s, which leaves time for many samples at 30 ms intervals.
        hoechst = std::max<int64_t>(hoechst, std::stoll(k.Wert("SELECT count(*) FROM pg_stat_activity WHERE "
                                                      "datname = current_database() AND usename = 'vtro_connector'")));
        std::this_thread::sleep_for(milliseconds(30));
      }
    });
    std::atomic<int> gelungen{0};
    std::vector<std::thread> arbeiter;
    for (int i = 0; i < 8; ++i)
      arbeiter.emplace_back([&] {
        if (s->Pool().Abfrage(Kontext::Hintergrund(), "SELECT pg_sleep(0.4)")) ++gelungen;
      });
    for (auto& a : arbeiter) a.join();
    fertig = true;
    beobachter.join();
    // The four threads that find no free connection must wait for one and not fail.
    EXPECT_EQ(gelungen.load(), 8);
    // Tests both directions: more than 4 would break the limit, fewer would mean that the pool
    // does not use it.
    EXPECT_EQ(hoechst, 4) << dsn;
    EXPECT_EQ(s->Pool().Offen(), 4);
    // Closed before the next pass, because this pool's connections would otherwise be counted
    // along with those of the second one.
    s->Close();
  }
}

// Uses a short idle time of 1.5 s to watch the pool shrink to one connection, replace it after the
// server has ended it, and refuse work once closed.
TEST(Store, PoolSchliesstLeerlaufendeUndErsetztGetrennteVerbindungen) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k, PoolGrenzen{.Leerlauf = milliseconds(1500)});
  std::vector<std::thread> arbeiter;
  for (int i = 0; i < 4; ++i)
    arbeiter.emplace_back([&] { (void)s.Pool().Abfrage(Kontext::Hintergrund(), "SELECT pg_sleep(0.3)"); });
  for (auto& a : arbeiter) a.join();
  EXPECT_GE(s.Pool().Offen(), 2);
  EXPECT_TRUE(wartetBis([&] { return s.Pool().Offen() == 1; }, milliseconds(10000)));
  // Together with the check that follows, this shows that the pool stops at one connection and
  // does not go on to close the last one as well.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(s.Pool().Offen(), 1);  // eine bleibt offen

  // Trennt der Server die freie Verbindung, nimmt der Pool eine neue.
  ASSERT_EQ(k.Wert("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                   "datname = current_database() AND usename = 'vtro_connector'"),
            "1");
  // Gives the disconnection time to arrive before the pool is used again; the next call must
  // succeed without the caller noticing anything.
  std::this_thread::sleep_for(milliseconds(1100));
  auto si = s.SystemInfo(Kontext::Hintergrund());
  EXPECT_TRUE(si) << si.error().Text();
  s.Close();
  EXPECT_EQ(s.SystemInfo(Kontext::Hintergrund()).error().Text(), "v_systeminfo nicht lesbar: Verbindungspool ist geschlossen");
}

// Zeilenweises Lesen: jede Zeile einzeln; ein Fehler der Zeilenfunktion oder des Servers
// mitten im Strom kommt unverändert zurück, und dieselbe Verbindung bleibt nutzbar.
TEST(Store, ZeilenweiseStopptSauberMittenImStrom) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();
  // The divisor becomes 0 at g = 4000. With 3000 rows the query runs through, with 5000 the server
  // fails in the middle of the stream.
  const std::string sql = "SELECT g, 10 / (4000 - g) FROM generate_series(1, $1::int) g";
  // The process id of the server session identifies the connection. An equal value before and
  // after shows that none of the aborted reads made the pool replace it.
  auto pid = [&] { return s.Pool().Abfrage(ktx, "SELECT pg_backend_pid()").value().Text(0, 0).value(); };
  const std::string vorher = pid();

  std::vector<int64_t> gesehen;
  auto alle = s.Pool().Zeilenweise(ktx, sql, {"3000"}, [&](const Resultat& r, int i) -> basis::Status {
    auto g = r.Int64(i, 0);
    if (!g) return g.error();
    gesehen.push_back(*g);
    return basis::Ok();
  });
  ASSERT_TRUE(alle) << alle.error().Text();
  ASSERT_EQ(gesehen.size(), 3000u);
  EXPECT_EQ(gesehen.front(), 1);
  EXPECT_EQ(gesehen.back(), 3000);

  int zeilen = 0;
  auto abbruch = s.Pool().Zeilenweise(ktx, sql, {"3000"}, [&](const Resultat&, int) -> basis::Status {
    // The error comes with the tenth row. The counter staying at 10 proves that the function is
    // not called again for the remaining 2990 rows.
    return ++zeilen == 10 ? basis::Status(basis::Error("genug")) : basis::Ok();
  });
  ASSERT_FALSE(abbruch);
  EXPECT_EQ(abbruch.error().Text(), "genug");
  EXPECT_EQ(zeilen, 10);  // danach nur noch gelesen und verworfen

  zeilen = 0;
  auto server = s.Pool().Zeilenweise(ktx, sql, {"5000"}, [&](const Resultat&, int) -> basis::Status {
    ++zeilen;
    return basis::Ok();
  });
  ASSERT_FALSE(server);
  const PgFehler* f = server.error().Als<PgFehler>();
  ASSERT_NE(f, nullptr) << server.error().Text();
  // 22012 is PostgreSQL's code for division by zero.
  EXPECT_EQ(f->SQLState, "22012");
  // At most the 3999 rows before the failing one can have been delivered.
  EXPECT_LT(zeilen, 4000);

  EXPECT_EQ(pid(), vorher);  // dieselbe Verbindung, nicht verworfen
  s.Close();
}

}  // namespace
}  // namespace vtro::db
