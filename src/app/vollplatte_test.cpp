// The state folder on a full file system: the cycle fails with a German reason, the state file
// stays readable, nothing delivered is lost, and once there is space again the next cycle
// delivers by itself. Needs root for the small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/dienst.h"
#include "app/testhilfe.h"
#include "db/testhilfe.h"

namespace vtro::app {
namespace {

using namespace std::chrono_literals;

struct Tmpfs {
  explicit Tmpfs(const std::string& pfad) : pfad_(pfad) {
    std::filesystem::create_directories(pfad);
    ok = mount("tmpfs", pfad.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") == 0;
  }
  ~Tmpfs() {
    if (ok) umount2(pfad_.c_str(), MNT_DETACH);
  }
  // Fills the file system up to the last byte.
  void fuellen() {
    std::ofstream f(pfad_ + "/fueller", std::ios::binary);
    const std::string block(4096, 'x');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    f.close();
    std::ofstream g(pfad_ + "/fueller2", std::ios::binary);
    while (g.put('x')) {
    }
  }
  void leeren() {
    std::filesystem::remove(pfad_ + "/fueller");
    std::filesystem::remove(pfad_ + "/fueller2");
  }
  std::string pfad_;
  bool ok = false;
};

TEST(VolleFestplatte, ZyklusScheitertVerstaendlichUndErholtSichSelbst) {
  VTRO_BRAUCHT_PG();
  if (geteuid() != 0) GTEST_SKIP() << "braucht root für ein kleines tmpfs";
  test::Ordner ordner;
  Tmpfs platte(ordner / "zustand");
  ASSERT_TRUE(platte.ok) << "tmpfs nicht einhängbar";

  db::test::KundenDb k;
  k.Fuellen({.Partner = 6, .Ladungstraeger = 2, .Buchungen = 300, .Start = 1704067200, .SpanneTage = 200});
  auto store = db::Store::Open(basis::Kontext::Hintergrund(), k.ConnectorDsn());
  ASSERT_TRUE(store) << store.error().Text();
  auto zustand = state::State::Open(ordner / "zustand/state.db");
  ASSERT_TRUE(zustand) << zustand.error().Text();
  test::Protokoll protokoll;
  test::FakeCloud cloud;
  config::Config cfg;
  cfg.PollInterval = 45s;
  cfg.ConnectorVersion = "1.1.0+test";
  auto uhr = std::make_shared<TestUhr>(std::chrono::sys_days{std::chrono::July / 15 / 2024} + 10h);
  auto dienst = Dienst::Neu(protokoll.Logger(), *store, **zustand, cloud, *timeutil::Zeitzone(), cfg, uhr);

  ASSERT_TRUE(dienst->Zyklus(basis::Kontext::Hintergrund()));
  ASSERT_EQ(cloud.Uploads().size(), 1u);
  const auto ersterHash = **(*zustand)->LetzterHash("2024-06");

  // Full disk, and the data change: the new upload cannot be queued.
  platte.fuellen();
  ASSERT_EQ(k.AlsApp("UPDATE bewegungen SET tp1_lt = tp1_lt + 7 WHERE key = 3; "
                     "UPDATE tablechanges SET value = value + 1 WHERE tablename = 'bewegungen'"),
            "");
  auto [ktx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  std::thread lauf([&, ktx = ktx] { (void)dienst->Laufen(ktx); });
  ASSERT_TRUE(protokoll.WarteAuf("Erster Zyklus nach dem Start noch nicht möglich"));
  const auto zeile = protokoll.Mit("Erster Zyklus nach dem Start noch nicht möglich").front();
  EXPECT_NE(zeile.find("kein Platz mehr auf dem Datenträger"), std::string::npos) << zeile;
  EXPECT_EQ(cloud.Uploads().size(), 1u);

  // Still readable, nothing delivered lost.
  EXPECT_EQ(**(*zustand)->LetzterHash("2024-06"), ersterHash);
  EXPECT_TRUE((*zustand)->OutboxAnzahl());

  // Space again: the next tick delivers the new state by itself.
  platte.leeren();
  ASSERT_TRUE(uhr->WarteAufSchlaefer(1));
  uhr->Vorstellen(45s);
  ASSERT_TRUE(protokoll.WarteAuf("Upload zugestellt", 2));
  abbrechen();
  lauf.join();
  ASSERT_EQ(cloud.Uploads().size(), 2u);
  EXPECT_NE(**(*zustand)->LetzterHash("2024-06"), ersterHash);
  EXPECT_EQ(*(*zustand)->OutboxAnzahl(), 0u);
  dienst.reset();
  (void)(*zustand)->Close();
  store->Close();
}

}  // namespace
}  // namespace vtro::app
