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
#include "certs/testcerts.h"
#include "cmd/befehl.h"
#include "cmd/laufzeit.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

extern char** environ;

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;

std::string lies(const std::string& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string z; std::getline(in, z);) r.push_back(z);
  return r;
}

// The log line without its time member.
std::string ohneZeit(const std::string& z) {
  const auto pos = z.find("\",\"level\"");
  return pos == std::string::npos ? z : "{" + z.substr(pos + 2);
}

std::vector<std::string> mitMsg(const std::vector<std::string>& alle, const std::string& msg) {
  std::vector<std::string> r;
  for (const auto& z : alle)
    if (z.find("\"msg\":\"" + msg + "\"") != std::string::npos) r.push_back(ohneZeit(z));
  return r;
}

// Everything a connector process needs: database, test cloud with certificates, a private
// ProgramData folder, and the environment that points the connector at them.
struct Welt {
  Welt() {
    k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 40, .EigeneGruppe = true});
    auto satz = testcerts::ErzeugeSatz(ordner / "certs");
    if (!satz) throw std::runtime_error(satz.error().Text());
    auto c = testcloud::TestCloud::Starte({.Tls = true,
                                           .CertDatei = satz->Server.CertDatei,
                                           .KeyDatei = satz->Server.KeyDatei,
                                           .ClientCADatei = satz->CA.CertDatei});
    if (!c) throw std::runtime_error(c.error().Text());
    cloud = std::move(*c);
    umgebung = {
        {"ProgramData", ordner / "pd"},
        {"VTRO_DB_DSN", k.ConnectorDsn()},
        {"VTRO_CLOUD_URL", cloud->BasisURL()},
        {"VTRO_CERT_DATEI", satz->Client.CertDatei},
        {"VTRO_KEY_DATEI", satz->Client.KeyDatei},
        {"VTRO_CA_DATEI", satz->CA.CertDatei},
        {"VTRO_STATE_FILE", ordner / "pd/VtroConnector/state.db"},
        {"VTRO_LOG_DATEI", log()},
        {"VTRO_POLL_INTERVAL_S", "30"},
        {"VTRO_COMMAND_WAIT_S", "2"},
        {"PATH", "/usr/bin:/bin"},
    };
  }
  std::string log() const { return ordner / "pd/VtroConnector/connector.log"; }

  KundenDb k;
  app::test::Ordner ordner;
  std::unique_ptr<testcloud::TestCloud> cloud;
  std::map<std::string, std::string> umgebung;
};

struct Prozess {
  pid_t pid = -1;
  std::string err;

  Prozess(const Welt& w, const std::vector<std::string>& args, const std::string& errDatei,
          const std::vector<std::string>& vorne = {}) : err(errDatei) {
    std::vector<std::string> alle = vorne;
    alle.push_back(VTRO_CONNECTOR_BIN);
    alle.insert(alle.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : alle) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [n, v] : w.umgebung) env.push_back(n + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Exit status, or -1 when it did not end within `hoechstens` (it is killed then).
  int warte(std::chrono::milliseconds hoechstens = 30s) {
    const auto bis = std::chrono::steady_clock::now() + hoechstens;
    while (true) {
      int st = 0;
      const pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= bis) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Prozess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool warteAufZeile(const std::string& datei, const std::string& msg, std::size_t n = 1,
                   std::chrono::milliseconds hoechstens = 60s) {
  const auto bis = std::chrono::steady_clock::now() + hoechstens;
  while (std::chrono::steady_clock::now() < bis) {
    if (mitMsg(zeilen(lies(datei)), msg).size() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int verbindungen(const KundenDb& k) {
  return std::stoi(k.Wert("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + k.Name() +
                          "' AND usename = 'vtro_connector'"));
}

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
        << lies(w.ordner / "err.txt") << lies(w.log());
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
    EXPECT_EQ(p.warte(10s), 0) << lies(w.ordner / "err.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - vorher, 5s);

    const auto alle = zeilen(lies(w.log()));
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
  ASSERT_TRUE(warteAufZeile(w.log(), "Upload-Schleife gestartet")) << lies(w.ordner / "err1.txt");

  Prozess zweiter(w, {"run", "--vordergrund"}, w.ordner / "err2.txt");
  EXPECT_EQ(zweiter.warte(), 1);
  EXPECT_EQ(lies(w.ordner / "err2.txt"), "Fehler: es läuft bereits ein Connector auf diesem Rechner\n");

  if (geteuid() == 0) {
    // An unprivileged caller cannot even open the lock file of the root-run connector.
    Prozess fremd(w, {"run", "--vordergrund"}, w.ordner / "err3.txt", {"/usr/sbin/runuser", "-u", "nobody", "--"});
    EXPECT_EQ(fremd.warte(), 1);
    EXPECT_EQ(lies(w.ordner / "err3.txt"),
              "Fehler: es läuft bereits ein Connector auf diesem Rechner (der Windows-Dienst)\n");
  }

  // A killed connector leaves no lock behind.
  kill(erster.pid, SIGKILL);
  EXPECT_EQ(erster.warte(), 128 + SIGKILL);
  std::remove(w.log().c_str());
  Prozess dritter(w, {"run", "--vordergrund"}, w.ordner / "err4.txt");
  EXPECT_TRUE(warteAufZeile(w.log(), "Upload-Schleife gestartet", 1, 20s)) << lies(w.ordner / "err4.txt");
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
    const auto alle = zeilen(lies(w.log()));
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
    const auto alle = zeilen(lies(w.log()));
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
  EXPECT_EQ(ohneZeit(zeilen(lies(w.log())).back()), R"({"level":"INFO","msg":"Dienst beendet"})");
}

}  // namespace
}  // namespace vtro::cmd
