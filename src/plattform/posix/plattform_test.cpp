#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plattform/plattform.h"
#include "plattform/posix/intern.h"

namespace vtro::plattform {
namespace {

using E = Plattform::Einmalig;

struct Ordner {
  Ordner() {
    std::string m = (std::filesystem::temp_directory_path() / "vtro-pl.XXXXXX").string();
    pfad = mkdtemp(m.data());
  }
  ~Ordner() { std::filesystem::remove_all(pfad); }
  std::string pfad;
};

TEST(Einmalig, NurEinHalterUndFreigabe) {
  Ordner o;
  auto erste = posix::EinmaligSichern("Global\\VtroTest", o.pfad);
  ASSERT_EQ(erste.ergebnis, E::Erhalten);
  EXPECT_TRUE(std::filesystem::exists(o.pfad + "/VtroTest.lock"));
  EXPECT_EQ(posix::EinmaligSichern("Global\\VtroTest", o.pfad).ergebnis, E::Besetzt);
  erste.freigeben();
  auto zweite = posix::EinmaligSichern("Global\\VtroTest", o.pfad);
  EXPECT_EQ(zweite.ergebnis, E::Erhalten);
  zweite.freigeben();
}

TEST(Einmalig, NichtOeffenbarOderNichtAnlegbar) {
  Ordner o;
  // A link in place of the lock file is never followed.
  std::filesystem::create_symlink(o.pfad + "/ziel", o.pfad + "/Link.lock");
  EXPECT_EQ(posix::EinmaligSichern("Link", o.pfad).ergebnis, E::Unmoeglich);
  EXPECT_FALSE(std::filesystem::exists(o.pfad + "/ziel"));
  EXPECT_EQ(posix::EinmaligSichern("X", o.pfad + "/fehlt").ergebnis, E::Unmoeglich);
  if (geteuid() != 0) {
    std::ofstream(o.pfad + "/Fremd.lock").put('x');
    ASSERT_EQ(chmod((o.pfad + "/Fremd.lock").c_str(), 0), 0);
    EXPECT_EQ(posix::EinmaligSichern("Fremd", o.pfad).ergebnis, E::Verweigert);
  }
}

TEST(StopSignale, BeideSignaleRufenZurueckUndDieFreigabeStelltWiederHer) {
  struct sigaction ignorieren {};
  ignorieren.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignorieren, nullptr);

  std::atomic<int> gerufen{0};
  auto loesen = posix::StopSignaleHaken([&] { ++gerufen; });
  for (int sig : {SIGINT, SIGTERM}) {
    const int vorher = gerufen.load();
    ASSERT_EQ(raise(sig), 0);
    const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gerufen.load() == vorher && std::chrono::steady_clock::now() < bis)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(gerufen.load(), vorher) << sig;
  }
  loesen();
  struct sigaction jetzt {};
  sigaction(SIGTERM, nullptr, &jetzt);
  EXPECT_EQ(jetzt.sa_handler, SIG_IGN);
  // After release the signal is ignored again as before, and nothing is called any more.
  const int vorher = gerufen.load();
  ASSERT_EQ(raise(SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gerufen.load(), vorher);
}

// Held-back requests do not end the process; after the release the default handling is back.
// Runs in a child: a failed deferral would end it, not the test program.
TEST(StopSignale, AufschiebenHaeltAlleDreiZurueck) {
  const pid_t kind = fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    auto freigeben = System().SignaleAufschieben();
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) raise(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!freigeben()) _exit(8);  // the requests must be reported
    raise(SIGHUP);
    _exit(9);
  }
  int status = 0;
  ASSERT_EQ(waitpid(kind, &status, 0), kind);
  ASSERT_TRUE(WIFSIGNALED(status)) << "Exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
}  // namespace vtro::plattform
