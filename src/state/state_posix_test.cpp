// The state file on Linux: file modes, a second process holding the lock, links.
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dateirechte/dateirechte.h"
#include "state/json.h"
#include "state/testdaten.h"
#include "state/state_testhilfe.h"

namespace vtro::state {
namespace {

using testdaten::VollerEintrag;

namespace fs = std::filesystem;
using testdaten::Beispielupload;
using testdaten::IdSchluessel;
using testdaten::RohDatei;
using testhilfe::inhalt;
using testhilfe::StateTest;
using testhilfe::Zp;

TEST_F(StateTest, OeffnenLegtGeschuetztenOrdnerUndEineDateiMitAllenBucketsAn) {
  auto st = oeffne();
  ASSERT_TRUE(st);
  EXPECT_TRUE(dateirechte::Pruefen(ordner_));
  EXPECT_TRUE(dateirechte::Pruefen(pfad_));
  // One file, no lock file beside it.
  std::vector<std::string> dateien;
  for (const auto& e : fs::directory_iterator(ordner_)) dateien.push_back(e.path().filename().string());
  EXPECT_EQ(dateien, std::vector<std::string>{"state.db"});
  ASSERT_TRUE(st->Close());
  ASSERT_TRUE(st->Close());  // idempotent
  auto k = st->Kopf();       // a closed state fails instead of crashing
  ASSERT_FALSE(k.has_value());

  {
    RohDatei roh(pfad_);
    for (const char* b : {"zaehler", "outbox", "hashes", "meta", "zustellungen"}) EXPECT_TRUE(roh.HatBucket(b)) << b;
  }
  // Opening again in the same process works once the first is closed, and closes a file that
  // was opened up meanwhile.
  ASSERT_EQ(::chmod(pfad_.c_str(), 0666), 0);
  ASSERT_FALSE(dateirechte::Pruefen(pfad_));
  auto wieder = oeffne();
  ASSERT_TRUE(wieder);
  EXPECT_TRUE(dateirechte::Pruefen(pfad_));
}

TEST_F(StateTest, ZweiterProzessWartetFuenfSekundenUndScheitertMitDemWaechterfehler) {
  int rohr[2];
  ASSERT_EQ(::pipe(rohr), 0);
  pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    ::close(rohr[0]);
    auto st = State::Open(pfad_);
    char c = st ? 'j' : 'n';
    (void)!::write(rohr[1], &c, 1);
    if (!st) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(rohr[1]);
  char c = 0;
  ASSERT_EQ(::read(rohr[0], &c, 1), 1);
  ::close(rohr[0]);
  ASSERT_EQ(c, 'j') << "das Kind konnte die Zustandsdatei nicht öffnen";

  const auto anfang = std::chrono::steady_clock::now();
  auto st = State::Open(pfad_);
  const auto dauer = std::chrono::steady_clock::now() - anfang;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Ist(ErrDateiGehalten));
  EXPECT_EQ(st.error().Text(),
            "die Zustandsdatei wird bereits von einem anderen Prozess gehalten: " + pfad_);
  EXPECT_GE(dauer, std::chrono::milliseconds(4900));
  EXPECT_LT(dauer, std::chrono::milliseconds(6500));

  // Once the holder is gone, the file opens at once.
  ::kill(kind, SIGKILL);
  int status = 0;
  ::waitpid(kind, &status, 0);
  const auto zweiter = std::chrono::steady_clock::now();
  auto danach = State::Open(pfad_);
  ASSERT_TRUE(danach.has_value()) << danach.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - zweiter, std::chrono::seconds(1));
}

TEST_F(StateTest, FremdeOderKaputteDateiWirdAbgewiesenUndNichtVeraendert) {
  fs::create_directories(ordner_);
  // A real state file with a larger entry, to be cut short below.
  std::string gueltig;
  {
    auto st = oeffne();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Einreihen(Beispielupload("2025-02", "2025-02-28", "a", 1 << 20), Zp("2025-03-01T08:00:00+01:00")));
    ASSERT_TRUE(st->Close());
    gueltig = inhalt(pfad_);
    fs::remove(pfad_);
  }
  ASSERT_GT(gueltig.size(), 512u * 1024);
  std::string zufall(64 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : zufall) ch = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "Das ist keine Zustandsdatei.\n";

  struct Fall {
    const char* name;
    std::string bytes;
  };
  const std::vector<Fall> faelle = {
      {"Text", text},
      {"Zufallsbytes", zufall},
      {"ohne Daten hinter den Kopfseiten", gueltig.substr(0, gueltig.size() * 6 / 10)},
      {"nur eine Seite", gueltig.substr(0, 4096)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    {
      std::ofstream o(pfad_, std::ios::binary | std::ios::trunc);
      o << f.bytes;
    }
    ASSERT_EQ(::chmod(pfad_.c_str(), 0644), 0);
    auto st = State::Open(pfad_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind("Zustandsdatei " + pfad_ + " nicht oeffenbar: ", 0), 0u) << st.error().Text();
    EXPECT_FALSE(st.error().Ist(ErrDateiGehalten));
    EXPECT_TRUE(inhalt(pfad_) == f.bytes) << "die Datei wurde verändert";
    // Neither are its rights: the path may point at some other program's file.
    struct stat d {};
    ASSERT_EQ(::stat(pfad_.c_str(), &d), 0);
    EXPECT_EQ(d.st_mode & 07777, 0644u);
  }

  // A folder where the file should be.
  fs::remove(pfad_);
  fs::create_directory(pfad_);
  auto st = State::Open(pfad_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("Zustandsdatei " + pfad_ + " nicht oeffenbar: ", 0), 0u) << st.error().Text();
  fs::remove(pfad_);

  // An empty file (a first open that was interrupted) becomes a new state file.
  { std::ofstream o(pfad_, std::ios::binary | std::ios::trunc); }
  auto leer = oeffne();
  ASSERT_TRUE(leer);
  auto n = leer->OutboxAnzahl();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(StateTest, OrdnerUndVerweisFehlerWerdenBenannt) {
  // A file where the folder should be.
  const std::string datei = wurzel_ + "/datei";
  { std::ofstream(datei) << "x"; }
  auto st = State::Open(datei + "/state.db");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("Zustandsverzeichnis: ", 0), 0u) << st.error().Text();

  // A link in place of the state file is neither followed nor changed.
  fs::create_directories(ordner_);
  const std::string fremd = wurzel_ + "/fremd.txt";
  { std::ofstream(fremd) << "fremde Daten"; }
  ASSERT_EQ(::chmod(fremd.c_str(), 0644), 0);
  fs::create_symlink(fremd, pfad_);
  st = State::Open(pfad_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Zustandsdatei " + pfad_ + " nicht oeffenbar: der Pfad ist ein symbolischer Link");
  EXPECT_EQ(inhalt(fremd), "fremde Daten");
  struct stat d {};
  ASSERT_EQ(::stat(fremd.c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace vtro::state
