// The command loop against the real database, the test cloud over mutual TLS and the engine
// with an injected clock.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/dienst.h"
#include "app/testhilfe.h"
#include "certs/testcerts.h"
#include "cloudclient/client.h"
#include "commands/testhilfe.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

namespace vtro::app {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;

// 2026-04-15 10:00 UTC
const std::chrono::system_clock::time_point kStart = std::chrono::sys_days{std::chrono::April / 15 / 2026} + 10h;

// Builds the JSON by joining text, without escaping: id and typ must be plain text free of quotes
// and backslashes, and payload must already be complete JSON. The fixed creation time, 12:00 at
// +02:00, is 10:00 UTC and so the same instant as kStart.
std::string kommandoJson(const std::string& id, const std::string& typ, const std::string& payload) {
  return R"({"command_id":")" + id + R"(","type":")" + typ + R"(","erzeugt_um":"2026-04-15T12:00:00+02:00","payload":)" +
         payload + "}";
}

// The override value is raw JSON text, which is why it brings its own quotes: i = 3 gives "conf-3"
// as the confirmation id. Each i gets its own id, so the confirmations in one test differ.
std::string bestaetigung(int i) {
  return commands::test::Bestaetigung({{"cloud_confirmation_id", "\"conf-" + std::to_string(i) + "\""}});
}

// The TLS cloud is shared by the whole suite and reset before each test, while the database, state
// file, client, clock and service are new for each test. Tests either run the loop on its own
// thread through starte and stoppe, or call HoleUndVerarbeite directly for a single pass.
class Schleife : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ordner_ = new test::Ordner();
    tls_ = new test::TlsCloud(test::StarteTlsCloud(ordner_->Pfad()));
    // Borrowed from tls_, which keeps the ownership, so this pointer is dead once
    // TearDownTestSuite has deleted tls_.
    cloud_ = tls_->cloud.get();
  }
  static void TearDownTestSuite() {
    // The cloud goes before the folder because it was started with that folder's path.
    delete tls_;
    delete ordner_;
  }

  void SetUp() override {
    VTRO_BRAUCHT_PG();
    cloud_->Zuruecksetzen();
    k_ = std::make_unique<KundenDb>();
    k_->Fuellen({.Partner = 3, .Ladungstraeger = 2, .Buchungen = 10});
    auto s = db::Store::Open(basis::Kontext::Hintergrund(), k_->ConnectorDsn());
    ASSERT_TRUE(s) << s.error().Text();
    store_.emplace(*s);
    auto st = state::State::Open(zustandsordner_ / "state.db");
    ASSERT_TRUE(st) << st.error().Text();
    zustand_ = std::move(*st);
    client_ = tls_->NeuerClient();
    uhr_ = std::make_shared<TestUhr>(kStart);
    config::Config c;
    c.PollInterval = 45s;
    // A window of 0 makes the cloud answer at once. An empty answer then sends the loop into its 1
    // s pause on the injected clock, which gives the tests a fixed point to wait for.
    c.CommandWait = 0;
    c.ConnectorVersion = "1.1.0+test";
    dienst_ = Dienst::Neu(protokoll_.Logger(), *store_, *zustand_, *client_, *timeutil::Zeitzone(), c, uhr_);
  }
  // GoogleTest also calls this after a fatal failure in SetUp, hence the checks for members that
  // were never filled. The order matters: the thread uses the service, and the service was built
  // with the state and the store, so they are stopped, destroyed and closed in that order.
  void TearDown() override {
    stoppe();
    dienst_.reset();
    if (zustand_) (void)zustand_->Close();
    if (store_) store_->Close();
  }

  // Must not be called while a run is still joinable, because assigning to a joinable std::thread
  // terminates the process. The context is copied into the lambda, since the local one is gone
  // when this method returns.
  void starte() {
    auto [ktx, abbrecher] = basis::Kontext::Hintergrund().MitAbbruch();
    abbrecher_ = abbrecher;
    lauf_ = std::thread([this, ktx = ktx] { dienst_->KommandoSchleife(ktx); });
  }
  void stoppe() {
    // Makes a second call harmless: tests stop the loop themselves and TearDown does it again.
    if (!lauf_.joinable()) return;
    (*abbrecher_)();
    // After the join the loop has written its last line, so the log and the acknowledgements can
    // be compared without racing against the thread.
    lauf_.join();
  }
  void legeAb(const std::string& id, const std::string& typ, const std::string& payload) {
    // A failed ASSERT in a helper leaves the helper alone; the test body goes on, although the
    // test is marked as failed.
    ASSERT_TRUE(cloud_->LegeKommandoAb(kommandoJson(id, typ, payload)));
  }
  // The count comes back as text, so callers compare with "0" or "90" and not with numbers.
  std::string zeilen(const char* tabelle) { return k_->Wert(std::string("SELECT count(*) FROM vtro_ext.") + tabelle); }
  std::vector<std::string> commandIds() {
    // Lists one entry per row, so a command that was staged twice would show up twice in the
    // comparison.
    return k_->Spalte("SELECT command_id FROM vtro_ext.saldo_bestaetigung ORDER BY key");
  }
  // The acks the cloud received, as "<command_id> <status>".
  std::vector<std::string> quittungen() {
    std::vector<std::string> out;
    // Expects command_id ahead of status within one acknowledgement.
    static const std::regex re(R"re("command_id":"([^"]*)".*"status":"([a-z]+)")re");
    for (const auto& a : cloud_->Acks()) {
      std::smatch m;
      // An acknowledgement that does not match is kept as raw text behind a question mark instead
      // of being skipped, so the comparison fails and shows what arrived.
      if (std::regex_search(a, m, re)) out.push_back(m[1].str() + " " + m[2].str());
      else out.push_back("? " + a);
    }
    return out;
  }

  static inline test::Ordner* ordner_ = nullptr;
  static inline test::TlsCloud* tls_ = nullptr;
  static inline testcloud::TestCloud* cloud_ = nullptr;

  // Declared ahead of zustand_ and therefore destroyed after it: the folder outlives the state
  // file opened inside it.
  test::Ordner zustandsordner_;
  test::Protokoll protokoll_;
  std::unique_ptr<KundenDb> k_;
  std::optional<db::Store> store_;
  std::unique_ptr<state::State> zustand_;
  std::unique_ptr<cloudclient::Client> client_;
  std::shared_ptr<TestUhr> uhr_;
  std::unique_ptr<Dienst> dienst_;
  std::optional<basis::Abbrecher> abbrecher_;
  std::thread lauf_;
};

// Takes one batch through all three positions of the gate: undecided, closed, open. 100 commands
// are exactly the most that one poll asks for, so a single poll fetches them all. The unknown type
// falls on i = 9, 19, ... 99, which makes 10 failures and 90 rows.
TEST_F(Schleife, ZurueckgestelltBisDasTorOffenIst) {
  // 100 commands, every tenth of an unknown type.
  for (int i = 0; i < 100; ++i)
    legeAb("cmd-" + std::to_string(i), i % 10 == 9 ? "stage_foo" : "stage_confirmation", bestaetigung(i));

  // The gate has not decided yet: one line, then the loop waits instead of polling again.
  starte();
  ASSERT_TRUE(protokoll_.WarteAuf("Bestaetigungen zurueckgestellt, weil das Versions-Gate noch nicht geprueft ist"));
  // The loop has to be asleep before the clock is moved further down, so that the step ends this
  // very wait.
  ASSERT_TRUE(uhr_->WarteAufSchlaefer(1));
  // Real time, not the injected clock: it gives a loop that wrongly polled again the chance to
  // write a second line, which the exact comparison below would catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(protokoll_.Mit("Bestaetigungen zurueckgestellt, weil das Versions-Gate noch nicht geprueft ist"),
            std::vector<std::string>{
                R"({"level":"INFO","msg":"Bestaetigungen zurueckgestellt, weil das Versions-Gate noch nicht geprueft ist",)"
                R"("anzahl":100,"hinweis":"die Cloud stellt sie erneut zu, sobald der erste Zyklus das Gate geprueft hat"})"});
  EXPECT_EQ(zeilen("saldo_bestaetigung"), "0");
  EXPECT_TRUE(cloud_->Acks().empty());

  // The gate closes: one warn line with the reason on the next poll, still nothing written.
  ASSERT_EQ(k_->Super("UPDATE system SET value = '3.3.5.9' WHERE key = 'version'"), "");
  ASSERT_TRUE(dienst_->Pruefzyklus(basis::Kontext::Hintergrund()));
  // Held-back commands wait for the longer of CommandWait and 1 s, here max(0, 1) = 1 s, so this
  // step is just enough for the next poll.
  uhr_->Vorstellen(1s);
  ASSERT_TRUE(protokoll_.WarteAuf("Bestaetigungen zurueckgestellt, weil das Versions-Gate geschlossen ist"));
  ASSERT_TRUE(uhr_->WarteAufSchlaefer(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(protokoll_.Mit("Bestaetigungen zurueckgestellt, weil das Versions-Gate geschlossen ist"),
            std::vector<std::string>{
                R"({"level":"WARN","msg":"Bestaetigungen zurueckgestellt, weil das Versions-Gate geschlossen ist",)"
                R"("anzahl":100,"grund":"Veltrano-DB-Version 3.3.5.9 ist aelter als die unterstuetzte Mindestversion )"
                R"(3.3.6. Die Saldo-Logik ist fuer aeltere Versionen nicht verifiziert."})"});
  EXPECT_EQ(zeilen("saldo_bestaetigung"), "0");
  EXPECT_TRUE(cloud_->Acks().empty());
  // Two polls have handed these commands out by now, yet without an acknowledgement all of them
  // are still open at the cloud.
  EXPECT_EQ(cloud_->OffeneKommandos().size(), 100u);

  // Open again: all 100 are processed and acknowledged in one batch, in the order received.
  ASSERT_EQ(k_->Super("UPDATE system SET value = '3.3.6.3' WHERE key = 'version'"), "");
  ASSERT_TRUE(dienst_->Pruefzyklus(basis::Kontext::Hintergrund()));
  uhr_->Vorstellen(1s);
  ASSERT_TRUE(protokoll_.WarteAuf("Bestaetigungen verarbeitet"));
  stoppe();
  // The number counts acknowledged commands, not written rows: 90 processed plus 10 failed.
  EXPECT_EQ(protokoll_.Mit("Bestaetigungen verarbeitet"),
            std::vector<std::string>{R"({"level":"INFO","msg":"Bestaetigungen verarbeitet","anzahl":100})"});
  EXPECT_EQ(zeilen("saldo_bestaetigung"), "90");
  const auto q = quittungen();
  ASSERT_EQ(q.size(), 100u);
  // A permanently failed command neither ends the batch nor changes its order; it is acknowledged
  // as failed in its own place, for example q[9] as "cmd-9 failed".
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(q[i], "cmd-" + std::to_string(i) + (i % 10 == 9 ? " failed" : " processed"));
  EXPECT_TRUE(cloud_->OffeneKommandos().empty());
  const auto fehler = protokoll_.Mit("Bestaetigung dauerhaft unverarbeitbar");
  ASSERT_EQ(fehler.size(), 10u);
  // The refused type appears as an ellipsis: stage_foo itself does not get into the log line.
  EXPECT_EQ(fehler[0],
            R"({"level":"ERROR","msg":"Bestaetigung dauerhaft unverarbeitbar","command_id":"cmd-9","grund":)"
            R"j("unbekannter Kommandotyp \"…\" (unterstuetzt: \"stage_confirmation\", \"stage_hinweis\")"})j");
}

TEST_F(Schleife, VerbindungVerlorenBeimZweitenVonDrei) {
  // Opens the gate first; without this cycle the pass below would hold the commands back and
  // return 0.
  ASSERT_TRUE(dienst_->Pruefzyklus(basis::Kontext::Hintergrund()));
  // The server ends the connector's own connection while it inserts the second command.
  ASSERT_EQ(k_->Super(R"(
      CREATE FUNCTION vtro_ext.test_trennen() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
      BEGIN
        IF NEW.command_id = 'cmd-2' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
        RETURN NEW;
      END $$;
      CREATE TRIGGER test_trennen BEFORE INSERT ON vtro_ext.saldo_bestaetigung
        FOR EACH ROW EXECUTE FUNCTION vtro_ext.test_trennen();)"),
            "");
  for (int i = 1; i <= 3; ++i) legeAb("cmd-" + std::to_string(i), "stage_confirmation", bestaetigung(i));

  auto n = dienst_->HoleUndVerarbeite(basis::Kontext::Hintergrund());
  ASSERT_TRUE(n) << n.error().Text();
  // cmd-1 is committed and acknowledged, cmd-2 ends the pass with a transient error, and cmd-3 is
  // not tried at all. An error after at least one finished command still counts as a successful
  // pass.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(quittungen(), std::vector<std::string>{"cmd-1 processed"});
  EXPECT_EQ(commandIds(), std::vector<std::string>{"cmd-1"});
  EXPECT_EQ(cloud_->OffeneKommandos(), (std::vector<std::string>{"cmd-2", "cmd-3"}));
  const auto warn = protokoll_.Mit("Bestaetigung vorerst nicht verarbeitbar");
  ASSERT_EQ(warn.size(), 1u);
  // Compares just the beginning, as rfind with position 0 does, because the rest of the text comes
  // from the database driver.
  EXPECT_EQ(warn[0].rfind(R"({"level":"WARN","msg":"Bestaetigung vorerst nicht verarbeitbar","command_id":"cmd-2",)"
                          R"("fehler":"Staging-Insert fehlgeschlagen: )",
                          0),
            0u)
      << warn[0];

  // The two come again and are written once the database is whole; the pool recovers.
  ASSERT_EQ(k_->Super("DROP TRIGGER test_trennen ON vtro_ext.saldo_bestaetigung"), "");
  n = dienst_->HoleUndVerarbeite(basis::Kontext::Hintergrund());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  // The cloud collects acknowledgements over both passes, so cmd-1 is the one from the first pass
  // and was not sent again.
  EXPECT_EQ(quittungen(), (std::vector<std::string>{"cmd-1 processed", "cmd-2 processed", "cmd-3 processed"}));
  EXPECT_EQ(commandIds(), (std::vector<std::string>{"cmd-1", "cmd-2", "cmd-3"}));
}

// Staging is written before the acknowledgement is sent. When that call fails the rows stay, and
// the redelivery has to be recognised as a duplicate instead of adding rows.
TEST_F(Schleife, GescheiterteQuittungLaesstDieZeilenUndDieWiederholungIstDublette) {
  ASSERT_TRUE(dienst_->Pruefzyklus(basis::Kontext::Hintergrund()));
  legeAb("cmd-1", "stage_confirmation", bestaetigung(1));
  legeAb("h-1", "stage_hinweis", commands::test::Hinweis());
  // The prepared answer serves one request, so the second pass below gets its acknowledgement
  // through.
  cloud_->Reagiere({.Pfad = "/v1/commands/ack", .Status = 503, .Body = R"({"code":"wartung"})"});

  auto n = dienst_->HoleUndVerarbeite(basis::Kontext::Hintergrund());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text().rfind("Quittung nicht zustellbar (Staging ist geschrieben): Cloud-Aufruf fehlgeschlagen "
                                   "(HTTP 503, wartung)",
                                   0),
            0u)
      << n.error().Text();
  // The chained error must keep the cloud error reachable, since the loop looks for it in the same
  // way to tell a refused certificate from other failures.
  ASSERT_NE(n.error().Als<cloudclient::Fehler>(), nullptr);
  EXPECT_EQ(commandIds(), std::vector<std::string>{"cmd-1"});
  EXPECT_EQ(zeilen("hinweis"), "1");
  EXPECT_EQ(cloud_->OffeneKommandos().size(), 2u);

  n = dienst_->HoleUndVerarbeite(basis::Kontext::Hintergrund());
  ASSERT_TRUE(n) << n.error().Text();
  // Duplicates count as acknowledged too, so the result is 2 although no row was added.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(quittungen(), (std::vector<std::string>{"cmd-1 duplicate", "h-1 duplicate"}));
  EXPECT_EQ(commandIds(), std::vector<std::string>{"cmd-1"});
  EXPECT_EQ(zeilen("hinweis"), "1");
  EXPECT_TRUE(cloud_->OffeneKommandos().empty());
}

// The line of a failed poll with the random wait checked against its ceiling and replaced by W.
std::string ohneWartezeit(const std::string& zeile, int versuch) {
  static const std::regex re(R"re("warten_s":([0-9]+),)re");
  std::smatch m;
  if (!std::regex_search(zeile, m, re)) return "kein warten_s: " + zeile;
  const int w = std::stoi(m[1].str());
  // The ceiling doubles with each attempt: 2 s for the first, 4 s for the second, 256 s for the
  // eighth, and 300 s from the ninth on, where 1 << 9 = 512 would exceed it.
  const int decke = versuch >= 9 ? 300 : (1 << versuch);
  // Returns a readable text instead of the expected line, so the caller's comparison fails with
  // the reason in its output.
  if (w >= decke) return "warten_s " + std::to_string(w) + " nicht unter " + std::to_string(decke);
  return std::regex_replace(zeile, re, R"("warten_s":W,)");
}

TEST_F(Schleife, ProtokollVonErfolgFehlschlagUndWiederherstellung) {
  // Start: the very first poll succeeds.
  starte();
  ASSERT_TRUE(protokoll_.WarteAuf("Kommando-Abruf gelungen"));
  ASSERT_TRUE(uhr_->WarteAufSchlaefer(1));  // empty answer to a window of 0: a pause of 1 s
  // Cancelling ends the pause, and the loop leaves through its closing line. An empty answer
  // writes no line about acknowledgements, which leaves exactly three lines.
  stoppe();
  EXPECT_EQ(protokoll_.Zeilen(),
            (std::vector<std::string>{
                R"({"level":"INFO","msg":"Kommando-Schleife gestartet","wait_s":0})",
                R"({"level":"INFO","msg":"Kommando-Abruf gelungen","hinweis":"die Cloud hat das Client-Zertifikat anerkannt"})",
                R"({"level":"INFO","msg":"Kommando-Schleife beendet"})"}));

  // A new run: it starts with failures (in the start-up phase at info), goes on failing after
  // it (warn; the 401 marked as a refused certificate), then recovers and processes a command.
  protokoll_.Leeren();
  // The two prepared failures are used in this order: 503 for the first poll, 401 for the second.
  cloud_->Reagiere({.Pfad = "/v1/commands", .Status = 503, .Body = R"({"code":"wartung","message":"Wartung"})"});
  cloud_->Reagiere({.Pfad = "/v1/commands", .Status = 401, .Body = R"({"code":"zertifikat_unbekannt","message":"unbekannt"})"});
  ASSERT_TRUE(dienst_->Pruefzyklus(basis::Kontext::Hintergrund()));
  // Drops what the check cycle has logged, so that the six lines compared below come from the loop
  // alone.
  protokoll_.Leeren();
  legeAb("cmd-1", "stage_confirmation", bestaetigung(1));
  starte();
  ASSERT_TRUE(protokoll_.WarteAuf("Kommando-Abruf gescheitert", 1));
  ASSERT_TRUE(uhr_->WarteAufSchlaefer(1));
  // This step also ends the first wait, whose ceiling is 2 s.
  uhr_->Vorstellen(100s);  // past the start-up phase of 90 s
  ASSERT_TRUE(protokoll_.WarteAuf("Kommando-Abruf gescheitert", 2));
  ASSERT_TRUE(uhr_->WarteAufSchlaefer(1));
  uhr_->Vorstellen(2s);
  ASSERT_TRUE(protokoll_.WarteAuf("Bestaetigungen verarbeitet"));
  // After the command the next poll is empty and the loop pauses again; stopping there adds
  // nothing but the closing line.
  ASSERT_TRUE(uhr_->WarteAufSchlaefer(1));
  stoppe();

  const auto z = protokoll_.Zeilen();
  // There is no "Kommando-Abruf gelungen" among the six: a first success that follows failures is
  // logged as a restored connection instead.
  ASSERT_EQ(z.size(), 6u) << ::testing::PrintToString(z);
  EXPECT_EQ(z[0], R"({"level":"INFO","msg":"Kommando-Schleife gestartet","wait_s":0})");
  EXPECT_EQ(ohneWartezeit(z[1], 1),
            R"({"level":"INFO","msg":"Kommando-Abruf gescheitert","versuche":1,"warten_s":W,"im_anlauf":true,)"
            R"j("zertifikat_abgewiesen":false,"fehler":"Cloud-Aufruf fehlgeschlagen (HTTP 503, wartung): Wartung"})j");
  EXPECT_EQ(ohneWartezeit(z[2], 2),
            R"({"level":"WARN","msg":"Kommando-Abruf gescheitert","versuche":2,"warten_s":W,"im_anlauf":false,)"
            R"j("zertifikat_abgewiesen":true,"fehler":"Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat_unbekannt): unbekannt"})j");
  EXPECT_EQ(z[3], R"({"level":"INFO","msg":"Verbindung wieder hergestellt","nach_versuchen":2})");
  EXPECT_EQ(z[4], R"({"level":"INFO","msg":"Bestaetigungen verarbeitet","anzahl":1})");
  EXPECT_EQ(z[5], R"({"level":"INFO","msg":"Kommando-Schleife beendet"})");
  EXPECT_EQ(quittungen(), std::vector<std::string>{"cmd-1 processed"});
}

TEST_F(Schleife, AbbruchBeendetDieSchleifeWaehrendDesLangenWartens) {
  // A poll held open by the cloud ends as soon as the token is cancelled.
  config::Config c = dienst_->Konfiguration();
  c.CommandWait = 25;
  dienst_ = Dienst::Neu(protokoll_.Logger(), *store_, *zustand_, *client_, *timeutil::Zeitzone(), c, uhr_);
  starte();
  // The poll must have reached the cloud, otherwise the test would cancel a loop that is not yet
  // waiting.
  ASSERT_TRUE(cloud_->WarteAufAnfragen(1, 10s));
  std::this_thread::sleep_for(200ms);
  // Measured in real time because the injected clock stands still. 5 s is far below the 25 s
  // window, so a poll that ran to its end would fail the check.
  const auto vorher = std::chrono::steady_clock::now();
  stoppe();
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 5s);
  // A cancelled poll is no failed one: the loop breaks before it counts or logs a failure.
  EXPECT_EQ(protokoll_.Zeilen(),
            (std::vector<std::string>{R"({"level":"INFO","msg":"Kommando-Schleife gestartet","wait_s":25})",
                                      R"({"level":"INFO","msg":"Kommando-Schleife beendet"})"}));
}

}  // namespace
}  // namespace vtro::app
