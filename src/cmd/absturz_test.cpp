// Crash safety of the real connector: `run` killed with SIGKILL at random moments while it
// builds and delivers. The state file must always open again, nothing the cloud has not
// accepted may be lost, and the only duplicate the cloud may see is the same upload again.
// VTRO_ABSTURZ_VERSUCHE sets the number of kills (default 50).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/dienst.h"
#include "cmd/testwelt.h"
#include "salden/salden.h"

namespace vtro::cmd {
namespace {

using namespace std::chrono_literals;
using namespace test;

int versuche() {
  const char* v = std::getenv("VTRO_ABSTURZ_VERSUCHE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 50;
}

// Bookings from the start of the month before last up to today, so that the last completed
// month has some.
testdaten::Umfang umfangBisHeute() {
  const auto jetzt = timeutil::Jetzt(*timeutil::Zeitzone());
  const auto heute = timeutil::TagVon(jetzt);
  const auto vorVorher = timeutil::PlusTage(app::LetzterAbgeschlossenerMonat(jetzt), -40);
  const timeutil::Datum start = vorVorher.year() / vorVorher.month() / std::chrono::day(1);
  const auto tage = (std::chrono::sys_days(heute) - std::chrono::sys_days(start)).count();
  return {.Partner = 8, .Ladungstraeger = 3, .Buchungen = 400,
          .Start = timeutil::TageSeitEpoche(static_cast<int>(start.year()), static_cast<unsigned>(start.month()),
                                            static_cast<unsigned>(start.day())) * 86400,
          .SpanneTage = tage};
}

// The content hash that the current database state gives for the last completed month.
std::string erwarteterHash(const Welt& w, timeutil::Datum stichtag, timeutil::Datum schnitt) {
  auto store = db::Store::Open(basis::Kontext::Hintergrund(), w.k.ConnectorDsn());
  if (!store) return "Store: " + store.error().Text();
  const auto zone = *timeutil::Zeitzone();
  auto snap = store->LiesSnapshot(basis::Kontext::Hintergrund(), stichtag, timeutil::StichtagCutoff(stichtag),
                                  timeutil::StichtagCutoff(schnitt), std::chrono::system_clock::now());
  store->Close();
  if (!snap) return "Snapshot: " + snap.error().Text();
  auto bau = salden::Build(stichtag, schnitt, "1.1.0+test", std::move(*snap), timeutil::Jetzt(zone));
  if (!bau) return "Bau: " + bau.error().Text();
  return bau->Upload.ContentHash;
}

TEST(Absturz, KillNeunZuJederZeitVerliertNichts) {
  VTRO_BRAUCHT_PG();
  Welt w(umfangBisHeute());
  std::mt19937 zufall(std::random_device{}());
  std::uniform_int_distribution<int> verzoegerung(0, 700);
  int imBau = 0, beimZustellen = 0, danach = 0, davor = 0;

  // Changes one of the first 50 bookings the own company (partner 1) takes part in: a booking
  // between two other partners is not in the upload, and changing it would leave the content
  // as it was, so that the run after the kills had nothing to deliver.
  auto aendern = [&](int i) {
    ASSERT_EQ(w.k.AlsApp("UPDATE bewegungen SET tp1_lt = tp1_lt + 1 WHERE key = (SELECT b.key FROM bewegungen b "
                         "JOIN bewegungen_kopf k ON k.key = b.bewegungen_kopf_key WHERE 1 IN (k.tp1_key, k.tp2_key) "
                         "ORDER BY b.key OFFSET " + std::to_string(i % 50) + " LIMIT 1); "
                         "UPDATE tablechanges SET value = value + 1 WHERE tablename = 'bewegungen'"),
              "");
  };

  const int n = versuche();
  for (int i = 0; i < n; ++i) {
    aendern(i);
    const auto bisher = zeilen(Lies(w.log()));
    const std::size_t vorher = bisher.size();
    // The kill's delay counts from the spawn, from the logged start or from the upload loop's
    // start, in turn, so that a slow start (a sanitizer build, a busy machine) does not keep
    // every kill before the build and the delivery.
    const char* anker = i % 3 == 1 ? "vtro-connector gestartet" : i % 3 == 2 ? "Upload-Schleife gestartet" : nullptr;
    const std::size_t gesehen = anker ? mitMsg(bisher, anker).size() : 0;
    {
      Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
      ASSERT_GT(p.pid, 0);
      if (anker) (void)warteAufZeile(w.log(), anker, gesehen + 1, std::chrono::seconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(verzoegerung(zufall)));
      kill(p.pid, SIGKILL);
      const int st = p.warte();
      // A process that ended by itself before the kill reports why.
      ASSERT_EQ(st, 128 + SIGKILL) << Lies(w.ordner / "err.txt");
    }
    auto alle = zeilen(Lies(w.log()));
    alle.erase(alle.begin(), alle.begin() + static_cast<std::ptrdiff_t>(std::min(vorher, alle.size())));
    const bool gebaut = !mitMsg(alle, "Salden werden neu gerechnet").empty();
    const bool eingereiht = !mitMsg(alle, "Upload eingereiht").empty();
    const bool zugestellt = !mitMsg(alle, "Upload zugestellt").empty();
    if (zugestellt) ++danach;
    else if (eingereiht) ++beimZustellen;
    else if (gebaut) ++imBau;
    else ++davor;

    auto st = state::State::Open(w.stateDatei());
    ASSERT_TRUE(st) << "nach Versuch " << i << ": " << st.error().Text();
    ASSERT_TRUE((*st)->OutboxAnzahl()) << i;
    (void)(*st)->Close();
  }

  // One more change, then a run that is left to finish its work. An entry that a killed run
  // had queued with older content goes out first; the new content follows in a later cycle.
  const auto stichtag = app::LetzterAbgeschlossenerMonat(timeutil::Jetzt(*timeutil::Zeitzone()));
  const auto schnitt = app::LetzterAbgeschlossenerMonat(timeutil::MitternachtUTC(stichtag));
  const std::string periode = timeutil::MonatText(stichtag);
  const std::string vorDerAenderung = erwarteterHash(w, stichtag, schnitt);
  aendern(n);
  const std::string erwartet = erwarteterHash(w, stichtag, schnitt);
  // The run below waits for a delivery; that needs content that no killed run can have sent.
  ASSERT_NE(erwartet, vorDerAenderung) << "die letzte Aenderung laesst den Upload gleich";
  const std::size_t vorher = mitMsg(zeilen(Lies(w.log())), "Upload zugestellt").size();
  {
    Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
    for (std::size_t bis = vorher + 1; bis <= vorher + 3; ++bis) {
      ASSERT_TRUE(warteAufZeile(w.log(), "Upload zugestellt", bis, std::chrono::seconds(90)))
          << Lies(w.ordner / "err.txt") << "\nProtokoll:\n" << Lies(w.log());
      const auto hochgeladen = w.cloud->Uploads();
      if (!hochgeladen.empty() && nlohmann::json::parse(hochgeladen.back())["content_hash"] == erwartet) break;
    }
    kill(p.pid, SIGTERM);
    ASSERT_EQ(p.warte(), 0) << Lies(w.ordner / "err.txt");
  }

  auto st = state::State::Open(w.stateDatei());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*(*st)->OutboxAnzahl(), 0u);
  const auto gespeichert = *(*st)->LetzterHash(periode);
  ASSERT_TRUE(gespeichert);
  (void)(*st)->Close();

  // The final content reached the cloud and the state knows it.
  EXPECT_EQ(*gespeichert, erwartet);
  const auto uploads = w.cloud->Uploads();
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(nlohmann::json::parse(uploads.back())["content_hash"], erwartet);

  // A repeated upload id is the same upload sent again, byte for byte.
  std::map<std::string, std::vector<std::string>> jeId;
  for (const auto& u : uploads) jeId[nlohmann::json::parse(u)["upload_id"]].push_back(u);
  int wiederholt = 0;
  for (const auto& [id, koerper] : jeId) {
    for (const auto& k : koerper) EXPECT_EQ(k, koerper.front()) << id;
    wiederholt += static_cast<int>(koerper.size()) - 1;
  }
  std::printf("Kills: %d (vor dem Bau %d, im Bau %d, beim Zustellen %d, nach einer Zustellung %d); "
              "Uploads in der Cloud: %zu, davon erneut zugestellt: %d\n",
              n, davor, imBau, beimZustellen, danach, uploads.size(), wiederholt);
}

}  // namespace
}  // namespace vtro::cmd
