// `run` as a real process against the test database and the test cloud: start line, cycles,
// stop by SIGINT and SIGTERM, the single-instance lock; and the runtime assembly in-process
// with its error paths and close order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/testhilfe.h"
#include "cmd/testwelt.h"
#include "certs/testcerts.h"
#include "cmd/befehl.h"
#include "cmd/laufzeit.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;
using namespace test;

TEST(Run, LaeuftImTaktUndEndetAufBeideSignale) {
  VTRO_BRAUCHT_PG();
  Welt w;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::remove(w.log().c_str());
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
    ASSERT_GT(p.pid, 0);
    // The first cycle runs at once (each cycle reports the group filter of this database).
    ASSERT_TRUE(warteAufZeile(w.log(), "Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet"))
        << Lies(w.ordner / "err.txt") << Lies(w.log());
    const auto erste = std::chrono::steady_clock::now();
    if (sig == SIGINT) {
      // The second comes on the 30-second grid.
      ASSERT_TRUE(warteAufZeile(w.log(), "Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet", 2,
                                45s));
      const auto abstand = std::chrono::steady_clock::now() - erste;
      EXPECT_GT(abstand, 25s);
      EXPECT_LT(abstand, 40s);
    }
    EXPECT_GT(verbindungen(w.k), 0);

    const auto vorher = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(p.pid, sig), 0);
    EXPECT_EQ(p.warte(10s), 0) << Lies(w.ordner / "err.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - vorher, 5s);

    const auto alle = zeilen(Lies(w.log()));
    ASSERT_FALSE(alle.empty());
    EXPECT_EQ(ohneZeit(alle.back()), R"({"level":"INFO","msg":"Dienst beendet"})");
    const auto start = mitMsg(alle, "vtro-connector gestartet");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], R"({"level":"INFO","msg":"vtro-connector gestartet","zweck":"run","version":")" +
                            ConnectorVersion() + R"(","cloud_url":")" + w.cloud->BasisURL() +
                            R"(","poll_interval_s":30,"zeitzone":"Europe/Berlin","dev_mode":false})");
    EXPECT_EQ(ohneZeit(alle.front()), start[0]);
    EXPECT_EQ(mitMsg(alle, "Upload-Schleife beendet").size(), 1u);

    // Pool and state file are closed: no session is left and the state file opens at once.
    EXPECT_EQ(verbindungen(w.k), 0);
    auto st = state::State::Open(w.umgebung["VTRO_STATE_FILE"]);
    ASSERT_TRUE(st) << st.error().Text();
    (void)(*st)->Close();
  }
}

TEST(Run, NurEinConnectorJeRechner) {
  VTRO_BRAUCHT_PG();
  Welt w;
  Prozess erster(w, {"run", "--vordergrund"}, w.ordner / "err1.txt");
  ASSERT_TRUE(warteAufZeile(w.log(), "Upload-Schleife gestartet")) << Lies(w.ordner / "err1.txt");

  Prozess zweiter(w, {"run", "--vordergrund"}, w.ordner / "err2.txt");
  EXPECT_EQ(zweiter.warte(), 1);
  EXPECT_EQ(Lies(w.ordner / "err2.txt"), "Fehler: es läuft bereits ein Connector auf diesem Rechner\n");

  if (geteuid() == 0) {
    // An unprivileged caller cannot even open the lock file of the root-run connector.
    Prozess fremd(w, {"run", "--vordergrund"}, w.ordner / "err3.txt", {"/usr/sbin/runuser", "-u", "nobody", "--"});
    EXPECT_EQ(fremd.warte(), 1);
    EXPECT_EQ(Lies(w.ordner / "err3.txt"),
              "Fehler: es läuft bereits ein Connector auf diesem Rechner (der Dienst vtro-connector)\n");
  }

  // A killed connector leaves no lock behind.
  kill(erster.pid, SIGKILL);
  EXPECT_EQ(erster.warte(), 128 + SIGKILL);
  std::remove(w.log().c_str());
  Prozess dritter(w, {"run", "--vordergrund"}, w.ordner / "err4.txt");
  EXPECT_TRUE(warteAufZeile(w.log(), "Upload-Schleife gestartet", 1, 20s)) << Lies(w.ordner / "err4.txt");
  kill(dritter.pid, SIGTERM);
  EXPECT_EQ(dritter.warte(), 0);
}

// ---- the assembly in-process ----

struct Aufruf {
  explicit Aufruf(std::map<std::string, std::string> env, std::string dateiText = "") {
    p.umgebung.insert(env.begin(), env.end());
    p.umgebung["ProgramData"] = ordner / "pd";
    std::filesystem::create_directories(ordner / "pd/VtroConnector");
    if (!dateiText.empty()) std::ofstream(ordner / "pd/VtroConnector/connector.conf") << dateiText;
    auto q = config::QuelleAus(ordner / "pd/VtroConnector/connector.conf", p);
    quelle = std::move(q.quelle);
    fehler = std::move(q.fehler);
  }
  basis::Ergebnis<std::unique_ptr<Laufzeit>> aufbauen(std::string_view zweck) {
    return cmd::aufbauen(zweck, basis::Kontext::Hintergrund(), Herkunft{quelle, fehler, p, "1.1.0+test"});
  }
  app::test::Ordner ordner;
  plattform::FakePlattform p;
  config::Quelle quelle;
  std::optional<basis::Error> fehler;
};

std::map<std::string, std::string> umgebungVon(const Welt& w) {
  auto u = w.umgebung;
  u.erase("ProgramData");
  return u;
}

TEST(Aufbau, KonfigurationsfehlerVorJederProtokollzeile) {
  Aufruf a(std::map<std::string, std::string>{{"VTRO_POLL_INTERVAL_S", "5"}});
  auto lz = a.aufbauen("run");
  ASSERT_FALSE(lz);
  auto direkt = config::LadeAus(a.quelle, "1.1.0+test");
  ASSERT_FALSE(direkt);
  EXPECT_EQ(lz.error().Text(), direkt.error().Text());
  EXPECT_FALSE(std::filesystem::exists(a.ordner / "pd/VtroConnector/connector.log"));
  EXPECT_EQ(a.p.haekenGeloest, 0);
}

TEST(Aufbau, GehalteneZustandsdateiSchliesstDenPoolWieder) {
  VTRO_BRAUCHT_PG();
  Welt w;
  auto st = state::State::Open(w.umgebung["VTRO_STATE_FILE"]);
  ASSERT_TRUE(st) << st.error().Text();
  Aufruf a(umgebungVon(w));
  auto lz = a.aufbauen("run");
  ASSERT_FALSE(lz);
  EXPECT_TRUE(lz.error().Ist(state::ErrDateiGehalten)) << lz.error().Text();
  auto direkt = state::State::Open(w.umgebung["VTRO_STATE_FILE"]);
  ASSERT_FALSE(direkt);
  EXPECT_EQ(lz.error().Text(), direkt.error().Text());
  EXPECT_EQ(verbindungen(w.k), 0);
  EXPECT_EQ(a.p.haekenGeloest, 1);
  (void)(*st)->Close();
}

TEST(Aufbau, UnbekannterEintragDevModusUndSelbsttest) {
  VTRO_BRAUCHT_PG();
  Welt w;
  {
    // An unknown name in the file: its WARN line comes before the start line.
    Aufruf a(umgebungVon(w), "VTRO_GIBTS_NICHT=1\n");
    auto lz = a.aufbauen("run");
    ASSERT_TRUE(lz) << lz.error().Text();
    (*lz)->Schliessen();
    const auto alle = zeilen(Lies(w.log()));
    ASSERT_GE(alle.size(), 2u);
    EXPECT_NE(ohneZeit(alle[0]).find(R"({"level":"WARN","msg":"Konfigurationsdatei: Eintrag wird nicht ausgewertet","datei":")" +
                                     a.ordner / "pd/VtroConnector/connector.conf" + R"(","hinweis":")"),
              std::string::npos)
        << alle[0];
    EXPECT_NE(alle[1].find("\"msg\":\"vtro-connector gestartet\""), std::string::npos);
    EXPECT_EQ(a.p.haekenGeloest, 1);
  }
  {
    // Development mode: the key file is not touched, the warning follows the start line.
    std::remove(w.log().c_str());
    auto env = umgebungVon(w);
    env["VTRO_DEV_MODE"] = "1";
    env["VTRO_CLOUD_URL"] = "http://127.0.0.1:9";
    ASSERT_EQ(chmod(env["VTRO_KEY_DATEI"].c_str(), 0644), 0);
    Aufruf a(env);
    auto lz = a.aufbauen("run");
    ASSERT_TRUE(lz) << lz.error().Text();
    (*lz)->Schliessen();
    struct stat sb {};
    ASSERT_EQ(stat(env["VTRO_KEY_DATEI"].c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    const auto alle = zeilen(Lies(w.log()));
    ASSERT_EQ(alle.size(), 2u);
    EXPECT_NE(alle[0].find("\"dev_mode\":true}"), std::string::npos) << alle[0];
    EXPECT_EQ(ohneZeit(alle[1]),
              R"({"level":"WARN","msg":"DEV-MODUS aktiv: unverschluesselte Verbindung ohne Mandantenbindung"})");
  }
  {
    // The self-test never writes into the log file.
    std::remove(w.log().c_str());
    Aufruf a(umgebungVon(w));
    auto lz = a.aufbauen("selftest");
    ASSERT_TRUE(lz) << lz.error().Text();
    (*lz)->Schliessen();
    EXPECT_FALSE(std::filesystem::exists(w.log()));
  }
}

TEST(Aufbau, StoppsignalBeendetDenMotor) {
  VTRO_BRAUCHT_PG();
  Welt w;
  Aufruf a(umgebungVon(w));
  auto lz = a.aufbauen("run");
  ASSERT_TRUE(lz) << lz.error().Text();
  std::thread t([&] { EXPECT_TRUE((*lz)->dienst->Laufen((*lz)->ctx)); });
  ASSERT_TRUE(warteAufZeile(w.log(), "Upload-Schleife gestartet"));
  a.p.signalGeben();
  t.join();
  (*lz)->Schliessen();
  EXPECT_EQ(verbindungen(w.k), 0);
  EXPECT_EQ(ohneZeit(zeilen(Lies(w.log())).back()), R"({"level":"INFO","msg":"Dienst beendet"})");
}

}  // namespace
}  // namespace vtro::cmd
