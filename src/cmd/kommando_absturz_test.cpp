// The command loop of a real `run` process killed with SIGKILL again and again, above all
// after the staging rows are written and before the acknowledgement is answered: after a final
// clean run every command has exactly one staging row and exactly one acknowledgement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "app/testhilfe.h"
#include "certs/testcerts.h"
#include "commands/testhilfe.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;

// A connector process with the given environment; killed when the object dies.
class Prozess {
 public:
  Prozess(const std::map<std::string, std::string>& umgebung, const std::string& errDatei) {
    std::vector<std::string> args = {VTRO_CONNECTOR_BIN, "run", "--vordergrund"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [n, v] : umgebung) env.push_back(n + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errDatei.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Prozess() { (void)beende(SIGKILL); }
  pid_t Pid() const { return pid_; }
  // Sends the signal and reaps the process; its status (128 + signal when killed), -1 when it
  // did not end within 15 s (it is killed then).
  int beende(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int st = 0;
    const auto bis = std::chrono::steady_clock::now() + 15s;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > bis) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
};

std::size_t ackAnfragen(const testcloud::TestCloud& c) {
  std::size_t n = 0;
  for (const auto& a : c.Anfragen()) n += a.Pfad == "/v1/commands/ack";
  return n;
}

std::string lies(const std::string& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool warteBis(const std::function<bool()>& f, std::chrono::milliseconds hoechstens) {
  const auto bis = std::chrono::steady_clock::now() + hoechstens;
  while (std::chrono::steady_clock::now() < bis) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(KommandoAbsturz, JedesKommandoEinmalGeschriebenUndEinmalQuittiert) {
  VTRO_BRAUCHT_PG();
  db::test::KundenDb k;
  k.Fuellen({.Partner = 5, .Ladungstraeger = 2, .Buchungen = 40});
  app::test::Ordner ordner;
  auto satz = testcerts::ErzeugeSatz(ordner / "certs");
  ASSERT_TRUE(satz) << satz.error().Text();
  auto c = testcloud::TestCloud::Starte({.Tls = true,
                                         .CertDatei = satz->Server.CertDatei,
                                         .KeyDatei = satz->Server.KeyDatei,
                                         .ClientCADatei = satz->CA.CertDatei});
  ASSERT_TRUE(c) << c.error().Text();
  testcloud::TestCloud& cloud = **c;
  const std::map<std::string, std::string> umgebung = {
      {"ProgramData", ordner / "pd"},
      {"VTRO_DB_DSN", k.ConnectorDsn()},
      {"VTRO_CLOUD_URL", cloud.BasisURL()},
      {"VTRO_CERT_DATEI", satz->Client.CertDatei},
      {"VTRO_KEY_DATEI", satz->Client.KeyDatei},
      {"VTRO_CA_DATEI", satz->CA.CertDatei},
      {"VTRO_STATE_FILE", ordner / "pd/VtroConnector/state.db"},
      {"VTRO_LOG_DATEI", ordner / "pd/VtroConnector/connector.log"},
      {"VTRO_POLL_INTERVAL_S", "30"},
      {"VTRO_COMMAND_WAIT_S", "1"},
      {"PATH", "/usr/bin:/bin"},
  };
  const std::string err = ordner / "err.txt";

  int naechstes = 0;
  std::vector<std::string> alle;
  const auto legeAb = [&](int n) {
    for (int i = 0; i < n; ++i, ++naechstes) {
      const std::string id = "cmd-" + std::to_string(naechstes);
      const bool hinweis = naechstes % 4 == 3;
      const std::string payload =
          hinweis ? commands::test::Hinweis({{"cloud_hinweis_id", "\"ev-" + std::to_string(naechstes) + "\""}})
                  : commands::test::Bestaetigung({{"cloud_confirmation_id", "\"conf-" + std::to_string(naechstes) + "\""}});
      ASSERT_TRUE(cloud.LegeKommandoAb(R"({"command_id":")" + id + R"(","type":")" +
                                       (hinweis ? "stage_hinweis" : "stage_confirmation") +
                                       R"(","erzeugt_um":"2026-04-15T12:00:00+02:00","payload":)" + payload + "}"));
      alle.push_back(id);
    }
  };

  // Killed after writing, while the acknowledgement waits for its answer (the cloud holds it
  // and then drops the connection unrecorded, as a connection cut by the crash would).
  std::mt19937 zufall(4711);
  for (int runde = 0; runde < 8; ++runde) {
    SCOPED_TRACE(runde);
    legeAb(7);
    cloud.Reagiere({.Pfad = "/v1/commands/ack", .Verzoegerung = 5s, .Abbrechen = true});
    const std::size_t vorher = ackAnfragen(cloud);
    Prozess p(umgebung, err);
    ASSERT_GT(p.Pid(), 0);
    ASSERT_TRUE(warteBis([&] { return ackAnfragen(cloud) > vorher; }, 30s));
    EXPECT_EQ(p.beende(SIGKILL), 128 + SIGKILL);
    // Every command so far is written, none is acknowledged.
    EXPECT_EQ(k.Wert("SELECT (SELECT count(*) FROM vtro_ext.saldo_bestaetigung) + "
                     "(SELECT count(*) FROM vtro_ext.hinweis)"),
              std::to_string(naechstes));
    EXPECT_EQ(cloud.OffeneKommandos().size(), static_cast<std::size_t>(naechstes));
  }
  // Killed at random moments after the first poll (also in the middle of the inserts).
  for (int runde = 0; runde < 8; ++runde) {
    SCOPED_TRACE(100 + runde);
    legeAb(7);
    const std::size_t polls = cloud.Anfragen().size();
    Prozess p(umgebung, err);
    ASSERT_GT(p.Pid(), 0);
    ASSERT_TRUE(warteBis([&] { return cloud.Anfragen().size() > polls; }, 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(zufall)));
    EXPECT_EQ(p.beende(SIGKILL), 128 + SIGKILL);
  }

  // The final run ends cleanly once every command is acknowledged.
  {
    const std::string log = umgebung.at("VTRO_LOG_DATEI");
    std::remove(log.c_str());
    Prozess p(umgebung, err);
    // Its stop signal is handled once the loops run.
    ASSERT_TRUE(warteBis([&] { return lies(log).find("\"msg\":\"Kommando-Schleife gestartet\"") != std::string::npos; },
                         30s));
    ASSERT_TRUE(warteBis([&] { return cloud.OffeneKommandos().empty(); }, 60s))
        << cloud.OffeneKommandos().size() << " offen";
    EXPECT_EQ(p.beende(SIGTERM), 0);
  }

  // Exactly one row per command in its table, and none besides.
  const auto zeilen = k.Spalte(
      "SELECT command_id FROM vtro_ext.saldo_bestaetigung UNION ALL SELECT command_id FROM vtro_ext.hinweis");
  std::map<std::string, int> jeKommando;
  for (const auto& z : zeilen) ++jeKommando[z];
  EXPECT_EQ(zeilen.size(), alle.size());
  for (const auto& id : alle) EXPECT_EQ(jeKommando[id], 1) << id;

  // Exactly one recorded acknowledgement per command, "processed" or "duplicate".
  static const std::regex re(R"re("command_id":"([^"]*)".*"status":"([a-z]+)")re");
  std::map<std::string, std::vector<std::string>> quittungen;
  for (const auto& a : cloud.Acks()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(a, m, re)) << a;
    quittungen[m[1].str()].push_back(m[2].str());
  }
  EXPECT_EQ(quittungen.size(), alle.size());
  int dubletten = 0;
  for (const auto& id : alle) {
    ASSERT_EQ(quittungen[id].size(), 1u) << id;
    EXPECT_TRUE(quittungen[id][0] == "processed" || quittungen[id][0] == "duplicate") << quittungen[id][0];
    dubletten += quittungen[id][0] == "duplicate";
  }
  // The rows written before the kills come back as duplicates.
  EXPECT_GT(dubletten, 0);
}

}  // namespace
}  // namespace vtro::cmd
