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
#include "cmd/testwelt.h"
#include "certs/testcerts.h"
#include "commands/testhilfe.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"

namespace vtro::cmd {
namespace {

using test::Lies;

using namespace std::chrono_literals;

std::size_t ackAnfragen(const testcloud::TestCloud& c) {
  std::size_t n = 0;
  for (const auto& a : c.Anfragen()) n += a.Pfad == "/v1/commands/ack";
  return n;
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
  auto tls = app::test::StarteTlsCloud(ordner / "certs");
  const auto* satz = &tls.satz;
  testcloud::TestCloud& cloud = *tls.cloud;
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
    test::Prozess p(umgebung, {"run", "--vordergrund"}, err, {}, true);
    ASSERT_GT(p.pid, 0);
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
    test::Prozess p(umgebung, {"run", "--vordergrund"}, err, {}, true);
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(warteBis([&] { return cloud.Anfragen().size() > polls; }, 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(zufall)));
    EXPECT_EQ(p.beende(SIGKILL), 128 + SIGKILL);
  }

  // The final run ends cleanly once every command is acknowledged.
  {
    const std::string log = umgebung.at("VTRO_LOG_DATEI");
    std::remove(log.c_str());
    test::Prozess p(umgebung, {"run", "--vordergrund"}, err, {}, true);
    // Its stop signal is handled once the loops run.
    ASSERT_TRUE(warteBis([&] { return Lies(log).find("\"msg\":\"Kommando-Schleife gestartet\"") != std::string::npos; },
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
