// `run` as started by systemd for the unit: in a control group named like the unit, with
// INVOCATION_ID and NOTIFY_SOCKET on a test socket. The host reports, a SIGHUP changes nothing,
// SIGTERM stops it cleanly; `run --vordergrund` reports nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/testwelt.h"
#include "dienstwirt/meldestelle.h"
#include "plattform/prozess.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using namespace test;
namespace fs = std::filesystem;

// A control group whose path ends in /vtro-connector.service, the mark by which the program
// knows that systemd started it for the unit. Empty when no hierarchy here admits one.
struct Gruppe {
  fs::path oben, unit;
  Gruppe() {
    for (const char* h : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
      const fs::path o = fs::path(h) / ("vtro-test-" + std::to_string(getpid()));
      std::error_code ec;
      if (!fs::create_directories(o / "vtro-connector.service", ec)) continue;
      // Proof: a shell moved into it sees the mark in /proc/self/cgroup.
      auto probe = plattform::ProgrammLaufen(
          {"/bin/sh",
           {"-c", "echo $$ > \"$0\" && grep -q '/vtro-connector.service$' /proc/self/cgroup",
            (o / "vtro-connector.service/cgroup.procs").string()},
           10s});
      if (probe && probe->status == 0) {
        oben = o;
        unit = o / "vtro-connector.service";
        return;
      }
      fs::remove(o / "vtro-connector.service", ec);
      fs::remove(o, ec);
    }
  }
  ~Gruppe() {
    std::error_code ec;
    if (!oben.empty()) {
      fs::remove(unit, ec);
      fs::remove(oben, ec);
    }
  }
  // The prefix that starts the program inside the group.
  std::vector<std::string> vorne() const {
    return {"/bin/sh", "-c", "echo $$ > '" + (unit / "cgroup.procs").string() + "' && exec \"$0\" \"$@\""};
  }
};

constexpr const char* kZyklus = "Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet";

bool laeuftNoch(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(Dienstwirt, RunUnterSystemdMeldetUndEndetAufSIGTERM) {
  VTRO_BRAUCHT_PG();
  if (geteuid() != 0) GTEST_SKIP() << "braucht root (Kontrollgruppe)";
  Gruppe g;
  if (g.oben.empty()) GTEST_SKIP() << "keine Kontrollgruppe anlegbar";
  Welt w;
  dienstwirt::test::Meldestelle m("");
  ASSERT_FALSE(m.Adresse().empty());
  auto umgebung = w.umgebung;
  umgebung["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  umgebung["NOTIFY_SOCKET"] = m.Adresse();
  const std::string err = w.ordner / "err.txt";

  Prozess p(umgebung, {"run"}, err, g.vorne());
  ASSERT_GT(p.pid, 0);
  EXPECT_EQ(m.Empfange(20s), "STATUS=startet\nEXTEND_TIMEOUT_USEC=10000000") << Lies(err);
  EXPECT_EQ(m.Empfange(20s), "READY=1\nSTATUS=läuft");
  // The first cycle has run (each cycle reports the group filter of this database).
  ASSERT_TRUE(warteAufZeile(w.log(), kZyklus)) << Lies(err);

  ASSERT_EQ(kill(p.pid, SIGHUP), 0);
  EXPECT_EQ(m.Empfange(10s), "READY=1\nSTATUS=läuft");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(laeuftNoch(p.pid));
  EXPECT_TRUE(mitMsg(zeilen(Lies(w.log())), "Dienst beendet").empty());

  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  EXPECT_EQ(m.Empfange(10s), "STOPPING=1\nSTATUS=hält an\nEXTEND_TIMEOUT_USEC=19000000");
  EXPECT_EQ(p.warte(20s), 0) << Lies(err);
  EXPECT_EQ(Lies(err), "");
  const auto alle = zeilen(Lies(w.log()));
  ASSERT_FALSE(alle.empty());
  EXPECT_EQ(ohneZeit(alle.back()), R"({"level":"INFO","msg":"Dienst beendet"})");
  EXPECT_EQ(mitMsg(alle, "vtro-connector gestartet").size(), 1u);

  // In the foreground the same surroundings get no report.
  std::remove(w.log().c_str());
  Prozess v(umgebung, {"run", "--vordergrund"}, err, g.vorne());
  ASSERT_TRUE(warteAufZeile(w.log(), kZyklus)) << Lies(err);
  ASSERT_EQ(kill(v.pid, SIGTERM), 0);
  EXPECT_EQ(v.warte(20s), 0) << Lies(err);
  EXPECT_EQ(m.Empfange(200ms), std::nullopt);
}

}  // namespace
}  // namespace vtro::cmd
