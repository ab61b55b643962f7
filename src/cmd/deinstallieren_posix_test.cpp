// The uninstall's Linux pieces on the real file system: the folder deletion that follows no
// link, path comparison by exact names, and the launcher script.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/deinstallieren.h"
#include "plattform/ordner.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using basis::Error;
using basis::Ergebnis;
using basis::Status;

std::string fehlerText(const Status& s) { return s ? "" : s.error().Text(); }

TEST(DeinstallierenPosix, NamenGeltenGenau) {
  EXPECT_FALSE(liegtIm("/pd/vtroconnector/x", "/pd/VtroConnector"));
  EXPECT_FALSE(liegtIm("\\pd\\VtroConnector\\x", "/pd/VtroConnector"));
}

// The folder deletion of the real file system: links inside are removed, never followed; the
// mark goes last; a folder that is itself a link is not touched.
TEST(DeinstallierenPosix, OrdnerLoeschenFolgtKeinemVerweis) {
  std::string t = (fs::temp_directory_path() / "vtro-deinst-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  const fs::path wurzel = t;
  const fs::path draussen = wurzel / "draussen";
  fs::create_directories(draussen / "tief");
  std::ofstream(draussen / "wert") << "bleibt";
  std::ofstream(draussen / "tief/auch") << "bleibt";
  const fs::path vc = wurzel / "VtroConnector";
  fs::create_directories(vc / "logs/alt");
  std::ofstream(vc / "logs/alt/a.log") << "x";
  std::ofstream(vc / "einrichtung.json") << "{}";
  fs::create_symlink(draussen, vc / "zum-ordner");
  fs::create_symlink(draussen / "wert", vc / "logs/zur-datei");
  auto nie = [](const std::string&) -> Status { return Error("darf nicht wechseln"); };
  auto hier = []() -> Ergebnis<std::string> { return std::string("/"); };

  // A folder that is a link: nothing happens.
  const fs::path verweis = wurzel / "Verweis";
  fs::create_symlink(draussen, verweis);
  EXPECT_TRUE(plattform::KeinGewoehnlicherOrdner(verweis.string()));
  const Status v = ordnerLoeschenMit(verweis.string(), hier, nie);
  EXPECT_EQ(fehlerText(v), "kein gewöhnlicher Ordner („" + verweis.string() + "“), nichts gelöscht");
  EXPECT_TRUE(fs::exists(draussen / "wert"));

  EXPECT_EQ(fehlerText(ordnerLoeschenMit("relativ/VtroConnector", hier, nie)),
            "kein absoluter Ordnerpfad („relativ/VtroConnector“), nichts gelöscht");

  const Status s = ordnerLoeschenMit(vc.string(), hier, nie);
  EXPECT_TRUE(s) << fehlerText(s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(vc)));
  EXPECT_EQ(std::ifstream(draussen / "wert").rdbuf()->sgetc(), 'b');
  EXPECT_TRUE(fs::exists(draussen / "tief/auch"));
  // Gone already: success again.
  EXPECT_TRUE(ordnerLoeschenMit(vc.string(), hier, nie));
  fs::remove_all(wurzel);
}

// The launcher: from its own folder, the program beside it with `deinstallieren` and the
// variable set, in the foreground, its exit status passed on.
TEST(DeinstallierenPosix, Starter) {
  if (geteuid() != 0) GTEST_SKIP() << "der Weg über sudo braucht einen Benutzer ohne root";
  std::string t = (fs::temp_directory_path() / "vtro-starter-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  const fs::path d = fs::path(t) / "download mit blank";
  fs::create_directories(d);
  fs::copy_file(VTRO_STARTER, d / "Deinstallieren.cmd");
  std::ofstream(d / "vtro-connector") << "#!/bin/sh\necho \"$(pwd)|$*|$VTRO_AUFRUFER_WARTET|$ProgramData\" > "
                                         "\"$(dirname \"$0\")/bericht\"\nexit 7\n";
  fs::permissions(d / "vtro-connector", fs::perms::owner_all);
  const std::string befehl = "cd / && ProgramData=/pd sh '" + (d / "Deinstallieren.cmd").string() + "'";
  const int st = std::system(befehl.c_str());
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  std::ifstream b(d / "bericht");
  std::string zeile;
  std::getline(b, zeile);
  EXPECT_EQ(zeile, d.string() + "|deinstallieren|1|/pd");
  fs::remove_all(t);
}

}  // namespace
}  // namespace vtro::cmd
