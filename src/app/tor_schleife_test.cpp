// The engine against the real database: the version gate with every code, its log lines and
// the stored version; the upload loop's timing and start-up phase with an injected clock.
#include "app/dienst.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/testhilfe.h"
#include "db/testhilfe.h"

namespace vtro::app {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;

// 2026-04-15 10:00 UTC
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::April / 15 / 2026} + 10h;


// Holds one engine together with what it works on. Without a clock passed in it gets a TestUhr
// standing at kStart, so tests that call a single cycle run at a fixed time. A gtest ASSERT cannot
// be used in a constructor, so a state file that does not open ends the test with an exception
// instead.
struct Aufbau {
  explicit Aufbau(const KundenDb& k, std::shared_ptr<Uhr> u = nullptr) : store(test::OeffneStore(k.ConnectorDsn())) {
    auto st = state::State::Open(ordner / "state.db");
    if (!st) throw std::runtime_error(st.error().Text());
    zustand = std::move(*st);
    uhr = u ? u : std::make_shared<TestUhr>(kStart);
    dienst = Dienst::Neu(protokoll.Logger(), store, *zustand, cloud, *timeutil::Zeitzone(), test::TestKonfiguration(), uhr);
  }
  ~Aufbau() {
    // The engine goes first, because it was built on the state and the store that are closed next.
    dienst.reset();
    (void)zustand->Close();
    // In the start-up tests the store was already closed by the test itself, so this is then a
    // second Close.
    store.Close();
  }
  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // The folder therefore exists before state.db is opened in it, and the state object is gone
  // before the folder is.
  db::Store store;
  test::Ordner ordner;
  test::Protokoll protokoll;
  test::FakeCloud cloud;
  std::unique_ptr<state::State> zustand;
  std::shared_ptr<Uhr> uhr;
  std::unique_ptr<Dienst> dienst;
};

// Compared character by character with both the log line and the pause reason, so a change of
// wording in the engine must be repeated here.
const std::string kHaertungGrund =
    "Rechte-Härtung ist nicht wirksam: Ein SELECT auf die Kern-Tabelle benutzer war erfolgreich, obwohl er "
    "scheitern muss — der Event-Trigger fehlt oder hat sie nicht gehalten. Upload pausiert, bis sie wieder "
    "greift: die Installationsdatei starten und „Härtung prüfen und erneuern“ wählen.";

// Each row breaks one thing in a shared database, checks code, reason and log lines of the closed
// gate, repairs it and checks that the gate opens again.
TEST(Tor, JederBefundAusDerEchtenDatenbank) {
  VTRO_BRAUCHT_PG();
  const struct {
    const char* name;
    std::string stoeren;  // as superuser
    // Must bring the database back to a state in which the gate opens, because the next row starts
    // from it. The first row takes back only the grant: the event trigger stays dropped for the
    // later rows, and the gate is still expected to open.
    std::string heilen;
    const char* code;
    std::string grund;
  } faelle[] = {
      {"Härtung verloren",
       "DROP EVENT TRIGGER vtro_ext_haertung_halten; SET ROLE vtro_test_app; GRANT ALL ON benutzer TO PUBLIC; "
       "RESET ROLE",
       "REVOKE ALL ON benutzer FROM PUBLIC", "haertung_verloren", kHaertungGrund},
      {"Version leer", "UPDATE system SET value = '' WHERE key = 'version'",
       "UPDATE system SET value = '3.3.6.3' WHERE key = 'version'", "db_version_fehlt",
       "system.version der Kunden-DB ist leer — Datenbank nicht initialisiert?"},
      {"Version zu alt", "UPDATE system SET value = '3.3.5.9' WHERE key = 'version'",
       "UPDATE system SET value = '3.3.6.3' WHERE key = 'version'", "db_version_zu_alt",
       "Veltrano-DB-Version 3.3.5.9 ist aelter als die unterstuetzte Mindestversion 3.3.6. Die Saldo-Logik ist "
       "fuer aeltere Versionen nicht verifiziert."},
      {"Version nicht vergleichbar", "UPDATE system SET value = '3.3.x' WHERE key = 'version'",
       "UPDATE system SET value = '3.3.6.3' WHERE key = 'version'", "db_version_zu_alt",
       "db_version \"3.3.x\" ist nicht vergleichbar: Segment \"x\" ist keine Zahl."},
      {"Schema mit führendem Leerzeichen",
       "UPDATE vtro_ext.config SET value = ' 1.4.0' WHERE key = 'schema_version'",
       "UPDATE vtro_ext.config SET value = '1.4.0' WHERE key = 'schema_version'", "ext_schema_unbekannt",
       "vtro_ext-Schemaversion \" 1.4.0\" passt nicht zu diesem Connector (erwartet \"1.4.0\"). Verträge und "
       "Binary muessen zusammen ausgerollt werden."},
      {"Eigenfirma fehlt", "DELETE FROM vtro_ext.config WHERE key = 'owner_tp_key'",
       "INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1')", "owner_tp_key_fehlt",
       "vtro_ext.config['owner_tp_key'] ist nicht gesetzt. Die Eigenfirma muss beim Onboarding eingetragen "
       "werden — ohne sie ist die Saldo-Perspektive undefiniert."},
  };

  KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 20});
  Aufbau a(k);
  const auto ktx = basis::Kontext::Hintergrund();
  // The baseline: with untouched data the gate is open, so a closed gate further down comes from
  // the row's own change.
  ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
  EXPECT_EQ(a.dienst->Pausiert(), std::make_pair(false, std::string()));

  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Mit searches all captured lines, so the lines of the previous row have to go before this
    // row's are counted.
    a.protokoll.Leeren();
    ASSERT_EQ(k.Super(f.stoeren), "");
    // Closed on every cycle, with an ERROR line each time.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
    std::string erwartet = R"({"level":"ERROR","msg":"Versions-Gate haelt den Upload an","code":")" +
                           std::string(f.code) + R"(","grund":)";
    // The reason goes through the logger's own JSON escaping, because some reasons contain
    // quotation marks, such as the one for version "3.3.x".
    logging::JsonText(erwartet, f.grund);
    erwartet += "}";
    // Two cycles must give exactly two equal lines: a gate that stays closed is reported again,
    // not just when it closes.
    EXPECT_EQ(a.protokoll.Mit("Versions-Gate haelt den Upload an"), std::vector<std::string>(2, erwartet));
    EXPECT_EQ(a.dienst->Pausiert(), std::make_pair(true, f.grund));

    // A closed gate also ends a whole cycle without error, after the pause line.
    ASSERT_TRUE(a.dienst->Zyklus(ktx));
    std::string pause = R"({"level":"WARN","msg":"Upload pausiert","grund":)";
    logging::JsonText(pause, f.grund);
    // The pause line must be the last one of the cycle, so nothing may be logged after it.
    EXPECT_EQ(a.protokoll.Zeilen().back(), pause + "}");

    ASSERT_EQ(k.Super(f.heilen), "");
    a.protokoll.Leeren();
    ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
    // The vector has one element, so the change from closed to open must be logged exactly once.
    EXPECT_EQ(a.protokoll.Mit("Versions-Gate wieder offen — Upload laeuft weiter"),
              std::vector<std::string>{R"({"level":"INFO","msg":"Versions-Gate wieder offen — Upload laeuft weiter"})"});
    EXPECT_TRUE(a.protokoll.Mit("Versions-Gate haelt den Upload an").empty());
    EXPECT_FALSE(a.dienst->Pausiert().first);
  }
  // No version change happened in all this except through the table above, which only ever
  // went back to the same text; the stored version is the current one.
  EXPECT_EQ(*a.zustand->LetzteDBVersion(), "3.3.6.3");
}

TEST(Tor, VersionswechselEinmalGemeldetUndGespeichert) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 20});
  Aufbau a(k);
  const auto ktx = basis::Kontext::Hintergrund();
  ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
  // On the first cycle there is no earlier version to compare with, so the version is stored
  // without a warning.
  EXPECT_TRUE(a.protokoll.Mit("Veltrano-DB-Version hat sich geaendert").empty());
  EXPECT_EQ(*a.zustand->LetzteDBVersion(), "3.3.6.3");

  // 3.4.0 lies above the minimum of 3.3.6, so the gate stays open and the change itself is all
  // there is to report.
  ASSERT_EQ(k.Super("UPDATE system SET value = '3.4.0' WHERE key = 'version'"), "");
  ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
  ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
  EXPECT_EQ(a.protokoll.Mit("Veltrano-DB-Version hat sich geaendert"),
            std::vector<std::string>{
                R"({"level":"WARN","msg":"Veltrano-DB-Version hat sich geaendert","vorher":"3.3.6.3","jetzt":"3.4.0",)"
                R"("haertung_haelt":true,"hinweis":"Update oder Rückweg des Veltranos. Die Härtung hält der )"
                R"(Event-Trigger; meldet der Connector trotzdem haertung_verloren: die Installationsdatei starten )"
                R"(und „Härtung prüfen und erneuern“ wählen."})"});
  EXPECT_EQ(*a.zustand->LetzteDBVersion(), "3.4.0");
  EXPECT_FALSE(a.dienst->Pausiert().first);

  // An empty version is never stored: the next real version is compared with the last real one.
  ASSERT_EQ(k.Super("UPDATE system SET value = '' WHERE key = 'version'"), "");
  // The empty version closes the gate, but the check itself still succeeds.
  ASSERT_TRUE(a.dienst->Pruefzyklus(ktx));
  EXPECT_EQ(*a.zustand->LetzteDBVersion(), "3.4.0");
}

TEST(Tor, GruppenfilterWirdJedenZyklusGemeldet) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 20, .EigeneGruppe = true});
  Aufbau a(k);
  ASSERT_TRUE(a.dienst->Pruefzyklus(basis::Kontext::Hintergrund()));
  ASSERT_TRUE(a.dienst->Pruefzyklus(basis::Kontext::Hintergrund()));
  // Unlike the version change, this notice is repeated: two cycles, two lines. The group that is
  // not set appears as an empty text rather than being left out.
  EXPECT_EQ(a.protokoll.Mit("Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet"),
            std::vector<std::string>(
                2, R"({"level":"INFO","msg":"Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet",)"
                   R"("tp_gruppe":"TP00001","lt_gruppe":"","hinweis":"entspricht dem gesperrten Gruppenfilter der )"
                   R"(Desktop-App"})"));
}

TEST(Tor, FehlerDerLesungenBeendenDenZyklus) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 20});
  Aufbau a(k);
  // The database stays reachable and just this one view becomes unreadable for the connector's
  // role, which gives a read error without a lost connection.
  ASSERT_EQ(k.Super("REVOKE SELECT ON vtro_ext.v_systeminfo FROM vtro_connector"), "");
  auto s = a.dienst->Zyklus(basis::Kontext::Hintergrund());
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the failed read and
  // is not pinned here.
  EXPECT_EQ(s.error().Text().rfind("Systeminfo nicht lesbar: ", 0), 0u) << s.error().Text();
  // A failed read says nothing about the version, so it must not look like a closed gate.
  EXPECT_FALSE(a.dienst->Pausiert().first);
}

// ---- the upload loop with an injected clock ----

struct Lauf {
  // Runs the upload loop in a thread of its own under a context that can be cancelled. Declare it
  // after the Aufbau it uses, so that the thread has ended before the engine is destroyed.
  explicit Lauf(Aufbau& a) : a_(a), paar(basis::Kontext::Hintergrund().MitAbbruch()) {}
  void starten() {
    // The thread writes ergebnis without a lock, so read it only after beenden has joined the
    // thread.
    t = std::thread([this] { ergebnis = a_.dienst->Laufen(ktx); });
  }
  void beenden() {
    // Cancel first, then join, or the join would wait for a loop that has no reason to stop. The
    // check for joinable lets the destructor call this again after a test has done so.
    abbrechen();
    if (t.joinable()) t.join();
  }
  // Also covers an ASSERT that leaves the test early: destroying a std::thread that is still
  // joinable would terminate the whole program.
  ~Lauf() { beenden(); }
  Aufbau& a_;
  // Must stand above ktx and abbrechen, which are references into it.
  std::pair<basis::Kontext, basis::Abbrecher> paar;
  basis::Kontext& ktx = paar.first;
  basis::Abbrecher& abbrechen = paar.second;
  std::thread t;
  basis::Status ergebnis;
};

TEST(Schleife, AnlaufMildeDanachFehlerzeilen) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  auto uhr = std::make_shared<TestUhr>(kStart);
  Aufbau a(k, uhr);
  a.store.Close();  // the database is "down": every cycle fails
  // The engine is 10 s old when the loop starts and 55 s old after the later step of 45 s, so both
  // failures fall inside the start-up phase.
  uhr->Vorstellen(10s);
  Lauf l(a);
  l.starten();
  ASSERT_TRUE(a.protokoll.WarteAuf("Erster Zyklus nach dem Start noch nicht möglich"));
  const auto erste = a.protokoll.Mit("Erster Zyklus nach dem Start noch nicht möglich").front();
  EXPECT_EQ(erste.rfind(R"({"level":"INFO","msg":"Erster Zyklus nach dem Start noch nicht möglich","im_anlauf":true,)"
                        R"("naechster_versuch_s":45,"fehler":"Systeminfo nicht lesbar: )",
                        0),
            0u)
      << erste;
  // The clock stands in mid-April 2026, so the last completed month ends on 2026-03-31.
  EXPECT_EQ(a.protokoll.Mit("Upload-Schleife gestartet"),
            std::vector<std::string>{
                R"({"level":"INFO","msg":"Upload-Schleife gestartet","intervall_s":45,"stichtag":"2026-03-31"})"});

  // The tick at 45 s fails as well: now an ERROR line, although still within 90 s of the start.
  ASSERT_TRUE(uhr->WarteAufSchlaefer(1));
  // Time moves only after the loop is known to be waiting. Moved earlier, the step could pass
  // before the deadline is set, and the awaited tick would not come.
  uhr->Vorstellen(45s);
  ASSERT_TRUE(a.protokoll.WarteAuf("Zyklus fehlgeschlagen"));
  EXPECT_EQ(a.protokoll.Mit("Zyklus fehlgeschlagen").front().rfind(
                R"({"level":"ERROR","msg":"Zyklus fehlgeschlagen","fehler":"Systeminfo nicht lesbar: )", 0),
            0u);
  l.beenden();
  // Cancellation is the normal way to end the loop, so it returns Ok even though its cycles
  // failed.
  EXPECT_TRUE(l.ergebnis);
  const auto zeilen = a.protokoll.Zeilen();
  ASSERT_GE(zeilen.size(), 2u);
  EXPECT_EQ(zeilen.back(), R"({"level":"INFO","msg":"Dienst beendet"})");
  EXPECT_EQ(a.protokoll.Mit("Upload-Schleife beendet").size(), 1u);
  // Still one after two failures: the second was logged as an error and not as a mild line as
  // well.
  EXPECT_EQ(a.protokoll.Mit("Erster Zyklus nach dem Start noch nicht möglich").size(), 1u);
}

TEST(Schleife, AnlaufEndetNachGenau90Sekunden) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  // The limit is inclusive: at exactly 90 s the failure is still mild, one nanosecond later it is
  // an error. Adding 0ns gives both pairs the same type, which the braced list needs.
  for (auto [versatz, mild] : {std::pair{90s + 0ns, true}, std::pair{90s + 1ns, false}}) {
    auto uhr = std::make_shared<TestUhr>(kStart);
    Aufbau a(k, uhr);
    a.store.Close();
    // Moved before the loop starts, so that the very first cycle already sees this age.
    uhr->Vorstellen(versatz);
    Lauf l(a);
    l.starten();
    const char* erwartet = mild ? "Erster Zyklus nach dem Start noch nicht möglich" : "Zyklus fehlgeschlagen";
    EXPECT_TRUE(a.protokoll.WarteAuf(erwartet)) << versatz.count();
    l.beenden();
  }
}

TEST(Schleife, ZyklenAufDemRasterUndSofortigesEnde) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 20});
  auto uhr = std::make_shared<TestUhr>(kStart);
  Aufbau a(k, uhr);
  // Each cycle then leaves one pause line, which lets the test count cycles.
  ASSERT_EQ(k.Super("UPDATE system SET value = '' WHERE key = 'version'"), "");  // gate closed: cheap cycles
  Lauf l(a);
  l.starten();
  // The first cycle runs at once, before the clock has moved at all.
  ASSERT_TRUE(a.protokoll.WarteAuf("Upload pausiert", 1));
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(uhr->WarteAufSchlaefer(1));
    uhr->Vorstellen(44s);
    // Real time, so that a loop woken too early could write its line. If the pause is too short,
    // an early cycle may be missed, but a correct loop does not fail.
    std::this_thread::sleep_for(20ms);
    // With i = 2, one line is there after 44 s and the second must come with the 45th second.
    EXPECT_EQ(a.protokoll.Mit("Upload pausiert").size(), static_cast<std::size_t>(i - 1)) << "zu früh";
    uhr->Vorstellen(1s);
    ASSERT_TRUE(a.protokoll.WarteAuf("Upload pausiert", i));
  }
  // Measured on the real clock, because the test clock stands still: cancellation alone has to
  // wake the waiting loop.
  const auto vorher = std::chrono::steady_clock::now();
  l.beenden();
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 5s);
  EXPECT_EQ(a.protokoll.Zeilen().back(), R"({"level":"INFO","msg":"Dienst beendet"})");
}

// The month is decided by Berlin time, not UTC: 23:30 UTC on 28 February is already March there,
// so February counts as completed. The other rows cover summer time, the step back into the
// previous year and a leap day.
TEST(Stichtag, LetzterAbgeschlossenerMonatInBerlin) {
  const auto berlin = *timeutil::Zeitzone();
  const struct {
    std::chrono::sys_seconds utc;
    const char* tag;
  } faelle[] = {
      {std::chrono::sys_days{std::chrono::February / 28 / 2025} + 23h + 30min, "2025-02-28"},  // 00:30 on 1 March
      {std::chrono::sys_days{std::chrono::March / 31 / 2025} + 21h + 59min, "2025-02-28"},   // 23:59 on 31 March
      {std::chrono::sys_days{std::chrono::January / 15 / 2026} + 12h, "2025-12-31"},
      {std::chrono::sys_days{std::chrono::March / 1 / 2024} + 12h, "2024-02-29"},
  };
  for (const auto& f : faelle) {
    const auto t = timeutil::AusSystemzeit(std::chrono::system_clock::time_point(f.utc), berlin);
    EXPECT_EQ(timeutil::DatumText(LetzterAbgeschlossenerMonat(t)), f.tag);
  }
}

}  // namespace
}  // namespace vtro::app
