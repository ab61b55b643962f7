// The start proof against the log that the real program's `run` writes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "cmd/befehl.h"
#include "cmd/testwelt.h"
#include "einrichtung/ablage.h"
#include "db/testhilfe.h"

namespace vtro::einrichtung {
namespace {

using namespace std::chrono_literals;

TEST(StartbeweisRun, FindetDenStartNachDemZeitpunkt) {
  VTRO_BRAUCHT_PG();
  cmd::test::Welt w;
  const auto vorDemStart = std::chrono::system_clock::now();
  cmd::test::Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
  ASSERT_GT(p.pid, 0);
  const auto r = AufStartWarten(w.log(), cmd::ConnectorVersion(), vorDemStart, 30s);
  ASSERT_TRUE(r) << r.error().Text() << cmd::test::Lies(w.ordner / "err.txt");

  // Another version expected: the line of this start names the one it runs.
  const auto falsch = AufStartWarten(w.log(), "0.0.1", vorDemStart, 600ms);
  ASSERT_FALSE(falsch);
  EXPECT_EQ(falsch.error().Text(), "der Dienst ist gestartet, meldet aber Fassung \"" + cmd::ConnectorVersion() +
                                       "\" statt \"0.0.1\" — zeigt er noch auf die alte Datei?");

  // A start line older than the earliest time proves nothing.
  const auto spaeter = AufStartWarten(w.log(), cmd::ConnectorVersion(), std::chrono::system_clock::now() + 1s, 600ms);
  ASSERT_FALSE(spaeter);
  EXPECT_EQ(spaeter.error().Text(), "binnen 600ms keine Startzeile in " + w.log() +
                                        " — der Dienst läuft nicht oder kommt nicht bis zum Protokoll");
  EXPECT_EQ(p.beende(SIGTERM), 0);
}

}  // namespace
}  // namespace vtro::einrichtung
