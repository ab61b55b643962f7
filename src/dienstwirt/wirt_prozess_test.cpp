// The service host as a process under the real sd_notify sender: the reports on a test socket,
// the stop by SIGTERM, the budget of a work that does not end, and a missing manager.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dienstwirt/meldestelle.h"
#include "plattform/datei.h"
#include "testhilfe/dateien.h"

extern char** environ;

namespace vtro::dienstwirt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process running the probe, killed and reaped at the latest by the destructor. A pid of
// -1 means there is nothing left to reap.
struct Kind {
  pid_t pid = -1;
  Kind(const std::vector<std::string>& umgebung, const std::string& errDatei, const std::vector<std::string>& args) {
    std::vector<std::string> alle = {VTRO_WIRT_PROBE};
    alle.insert(alle.end(), args.begin(), args.end());
    // posix_spawn takes null-terminated pointer arrays. The pointers lead into `alle` and
    // `umgebung`, which therefore must not change before the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : alle) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : umgebung) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's stderr to a file. O_TRUNC empties it at each start, which matters where
    // several children use the same file in turn.
    posix_spawn_file_actions_addopen(&fa, 2, errDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child gets only the variables in `umgebung`, so a NOTIFY_SOCKET of the test run itself
    // cannot reach it.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // The raw wait status, or -1 when it did not end in time (then it is killed).
  int warte(std::chrono::milliseconds hoechstens) {
    const auto bis = std::chrono::steady_clock::now() + hoechstens;
    int st = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is still running.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > bis) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid = -1;
    return st;
  }
  ~Kind() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

using ::vtro::testhilfe::Lies;

// Declared before the child in each test and so destroyed after it: the process is gone before its
// folder is removed.
struct Ordner {
  fs::path p;
  Ordner() {
    auto o = plattform::TempOrdnerAnlegen("vtro-wirt-");
    if (o) p = *o;
  }
  ~Ordner() {
    if (!p.empty()) fs::remove_all(p);
  }
};

TEST(WirtProzess, AufgegebeneArbeitEndetMitStatus1NachDemBudget) {
  Ordner o;
  ASSERT_FALSE(o.p.empty());
  test::Meldestelle m(o.p.string());
  ASSERT_FALSE(m.Adresse().empty());
  // A budget of 1000 ms and no "folgsam", so the work carries on after its cancellation.
  Kind k({"NOTIFY_SOCKET=" + m.Adresse()}, o.p / "err", {"1000"});
  ASSERT_GT(k.pid, 0);
  // The start hint of 10000 ms appears in microseconds, as 10000000.
  EXPECT_EQ(m.Empfange(10s), "STATUS=startet\nEXTEND_TIMEOUT_USEC=10000000");
  EXPECT_EQ(m.Empfange(10s), "READY=1\nSTATUS=läuft");
  // SIGHUP asks for the status; the host goes on.
  ASSERT_EQ(kill(k.pid, SIGHUP), 0);
  EXPECT_EQ(m.Empfange(10s), "READY=1\nSTATUS=läuft");
  ASSERT_EQ(kill(k.pid, SIGTERM), 0);
  const auto gesendet = std::chrono::steady_clock::now();
  EXPECT_EQ(m.Empfange(10s), "STOPPING=1\nSTATUS=hält an\nEXTEND_TIMEOUT_USEC=19000000");
  const int st = k.warte(10s);
  const auto dauer = std::chrono::steady_clock::now() - gesendet;
  ASSERT_TRUE(WIFEXITED(st)) << "Status " << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // The lower bound shows that the budget was really waited out, the upper one that the argument
  // replaced the default of 15 s.
  EXPECT_GE(dauer, 1s);
  EXPECT_LT(dauer, 5s);
  // The exact match also rules out "zerstoert", which the work would print if the destructor of
  // its tool had run while it was still going.
  EXPECT_EQ(Lies(o.p / "err"), "Fehler: Abschaltung nach 1s nicht abgeschlossen — der Dienst endet trotzdem\n");
  // No second stop report: the first tick is due after 2 s, beyond the budget of 1 s.
  EXPECT_EQ(m.Empfange(100ms), std::nullopt);
}

TEST(WirtProzess, AbstrakterSocketName) {
  Ordner o;
  // An empty folder selects an abstract name, which leaves no socket file behind.
  test::Meldestelle m("");
  ASSERT_FALSE(m.Adresse().empty());
  Kind k({"NOTIFY_SOCKET=" + m.Adresse()}, o.p / "err", {"1000"});
  EXPECT_EQ(m.Empfange(10s), "STATUS=startet\nEXTEND_TIMEOUT_USEC=10000000");
  // The host is still running here; the destructor of Kind ends it.
  EXPECT_EQ(m.Empfange(10s), "READY=1\nSTATUS=läuft");
}

TEST(WirtProzess, OhneBrauchbarenNotifySocketLaeuftNichts) {
  Ordner o;
  struct Fall {
    std::vector<std::string> umgebung;
    std::string fehler;
  };
  const std::string fehlt = (o.p / "fehlt").string();
  // In turn: the variable is missing, its path is relative, and its path is absolute but nothing
  // exists there.
  const std::vector<Fall> faelle = {
      {{}, "Dienst vtro-connector: NOTIFY_SOCKET ist nicht gesetzt — der Prozess wurde nicht von systemd gestartet"},
      {{"NOTIFY_SOCKET=relativ/notify"},
       "Dienst vtro-connector: NOTIFY_SOCKET \"relativ/notify\" ist keine brauchbare Socket-Adresse"},
      {{"NOTIFY_SOCKET=" + fehlt},
       "Dienst vtro-connector: NOTIFY_SOCKET \"" + fehlt + "\" nicht erreichbar: nicht vorhanden"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.fehler);
    Kind k(f.umgebung, o.p / "err", {"1000"});
    const int st = k.warte(10s);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(Lies(o.p / "err"), "Fehler: " + f.fehler + "\n");
  }
}

}  // namespace
}  // namespace vtro::dienstwirt
