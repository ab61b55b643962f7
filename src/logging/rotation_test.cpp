// Rotation of the log file in both builds: a reader that holds the file open (the self-test
// reading the service's log, a person's editor) neither stops the rotation nor loses what it
// opened, and the size limit rotates while two threads write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "plattform/datei.h"
#include "testhilfe/dateien.h"

namespace vtro::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> namen(const fs::path& ordner) {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(ordner)) n.insert(e.path().filename().string());
  return n;
}

class Rotation : public ::testing::Test {
 protected:
  testhilfe::PrivaterOrdner ordner{"vtro-log-"};
  const std::string t{plattform::Trenner().front()};
  const std::string logs = ordner.str() + t + "logs";
  const std::string pfad = logs + t + "connector.log";
  // Noon of some day; a day and a half later is another local day in every zone.
  std::atomic<Zeitpunkt::rep> jetzt{(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h)
                                        .time_since_epoch()
                                        .count()};
  Umgebung umgebung() {
    Umgebung u;
    u.jetzt = [this] { return Zeitpunkt(Zeitpunkt::duration(jetzt.load())); };
    return u;
  }
};

TEST_F(Rotation, LeserHaeltRotationNichtAuf) {
  auto p = NeuMit("info", pfad, 1, 7, umgebung());
  ASSERT_TRUE(p) << p.error().Text();
  auto r = std::dynamic_pointer_cast<Rotierer>(p->schliesser);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Write("alt\n"));
  auto leser = ZumLesenOeffnen(pfad);
  ASSERT_TRUE(leser) << leser.error().Text();
  jetzt += std::chrono::duration_cast<Zeitpunkt::duration>(36h).count();
  auto s = r->Write("neu\n");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(testhilfe::Lies(pfad), "neu\n");
  EXPECT_EQ(namen(logs).size(), 2u);
  auto rest = leser->Rest();
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "alt\n");  // the reader keeps the file it opened
  ASSERT_TRUE(r->Close());

  const std::string fehlt = logs + t + "fehlt.log";
  auto nichts = ZumLesenOeffnen(fehlt);
  ASSERT_FALSE(nichts);
  EXPECT_TRUE(nichts.error().Text().starts_with("open " + fehlt + ": ")) << nichts.error().Text();
  if (t == "/") {
    EXPECT_EQ(nichts.error().Text(), "open " + fehlt + ": nicht vorhanden");
  }
  EXPECT_FALSE(fs::exists(fehlt));
}

TEST_F(Rotation, ZweiThreadsVerschraenkenKeineZeilen) {
  auto p = NeuMit("info", pfad, 1, 100, umgebung());
  ASSERT_TRUE(p) << p.error().Text();
  const std::string fuell(300, 'z');
  auto arbeit = [&](const char* wer) {
    for (int i = 0; i < 4000; ++i) p->log.Info("Zyklus", {{"wer", wer}, {"i", i}, {"fuell", fuell}});
  };
  std::thread a(arbeit, "upload"), b(arbeit, "command");
  a.join();
  b.join();
  ASSERT_TRUE(p->schliesser->Close());
  ASSERT_GT(namen(logs).size(), 1u) << "the size limit must have rotated";
  std::size_t zeilen = 0;
  for (const auto& n : namen(logs)) {
    const std::string inhalt = testhilfe::Lies(logs + t + n);
    EXPECT_LE(inhalt.size(), 1048576u) << n;
    std::istringstream s(inhalt);
    for (std::string z; std::getline(s, z);) {
      ++zeilen;
      ASSERT_TRUE(z.starts_with("{\"time\":\"") && z.ends_with("\"fuell\":\"" + fuell + "\"}")) << z;
    }
  }
  EXPECT_EQ(zeilen, 8000u);
}

}  // namespace
}  // namespace vtro::logging
