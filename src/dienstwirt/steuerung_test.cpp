// The systemd unit control against a unit folder of the test and a stub systemctl on PATH:
// input that could not be written into a unit safely, and links where the unit, its folder or
// the program are expected, are refused before anything is written or the manager is asked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dienstwirt/dienstwirt.h"
#include "plattform/datei.h"
#include "testhilfe/dateien.h"

namespace vtro::dienstwirt {
namespace {

namespace fs = std::filesystem;

using ::vtro::testhilfe::Lies;

// Gives each test a temporary tree: `bin` with the stub systemctl, `units` as the unit folder, and
// `pd` as ProgramData with a program to register.
class Unitsteuerung : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-unit-");
    ASSERT_TRUE(o);
    t = *o;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "units");
    fs::create_directories(t / "pd/VtroConnector/bin");
    // The stub appends its arguments to `aufrufe`, one level above its own folder, and answers
    // every call as if the service did not exist. That file appears with the first call, which is
    // what gefragt relies on.
    std::ofstream(t / "bin/systemctl") << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../aufrufe\"\n"
                                          "printf 'LoadState=not-found\\nActiveState=inactive\\n'\n";
    fs::permissions(t / "bin/systemctl", fs::perms::owner_all);
    programm = t / "pd/VtroConnector/bin/vtro-connector";
    std::ofstream(programm) << "#!/bin/sh\n";
    fs::permissions(programm, fs::perms::owner_all);
    pfadVorher = getenv("PATH") ? getenv("PATH") : "";
    // The stub's folder comes first and so hides a real systemctl. The system folders stay on the
    // path because the stub itself calls dirname.
    setenv("PATH", ((t / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("ProgramData", (t / "pd").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", pfadVorher.c_str(), 1);
    unsetenv("ProgramData");
    if (!t.empty()) fs::remove_all(t);
  }
  basis::Status installieren(const fs::path& ordner, const std::string& prog) {
    // A control object of its own for each call, bound to the given folder, so the unit is
    // expected there and not in a system folder.
    auto s = plattform::DienststeuerungMitOrdner(ordner.string());
    return Installieren("vtro-connector", Anzeigename, Beschreibung, prog, {"run"}, *s);
  }
  bool gefragt() const { return fs::exists(t / "aufrufe"); }

  fs::path t, programm;
  std::string pfadVorher;
};

TEST_F(Unitsteuerung, UnbrauchbareProgrammpfadeWerdenAbgewiesen) {
  // Without root, Installieren returns RechteFehler before it passes the path on, and the messages
  // expected below would not appear.
  if (geteuid() != 0) GTEST_SKIP() << "braucht root";
  // The messages show the path escaped: a single quotation mark appears as \" and the byte 1 as
  // the four characters \x01.
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"", "der Programmpfad \"\" ist nicht absolut"},
      {"relativ/vtro-connector", "der Programmpfad \"relativ/vtro-connector\" ist nicht absolut"},
      {"/opt/a\"b", "der Programmpfad \"/opt/a\\\"b\" enthält Anführungszeichen, Backslash oder Steuerzeichen"},
      {"/opt/a\\b", "der Programmpfad \"/opt/a\\\\b\" enthält Anführungszeichen, Backslash oder Steuerzeichen"},
      {"/opt/a\x01", "der Programmpfad \"/opt/a\\x01\" enthält Anführungszeichen, Backslash oder Steuerzeichen"},
  };
  for (const auto& [prog, grund] : faelle) {
    SCOPED_TRACE(prog);
    auto s = installieren(t / "units", prog);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Dienst vtro-connector nicht anlegbar: " + grund);
  }
  // Checked once after the loop, which covers all the cases: no refused path left a unit behind or
  // led to a call of systemctl.
  EXPECT_TRUE(fs::is_empty(t / "units"));
  EXPECT_FALSE(gefragt());
}

TEST_F(Unitsteuerung, VerweiseWerdenNieBeschrieben) {
  if (geteuid() != 0) GTEST_SKIP() << "braucht root";
  fs::create_directories(t / "woanders");
  // The unit folder itself is a link.
  fs::create_directory_symlink(t / "woanders", t / "unitlink");
  auto s = installieren(t / "unitlink", programm.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Dienst vtro-connector nicht anlegbar: " + (t / "unitlink").string() + " ist ein symbolischer Link");
  // A write through the link would land in its target, so that is the folder to look at.
  EXPECT_TRUE(fs::is_empty(t / "woanders"));

  // The unit's name is a link to a file elsewhere.
  std::ofstream(t / "woanders/ziel") << "unberuehrt\n";
  // The target exists with known content, so overwriting it through the link would show in the
  // comparison below.
  fs::create_symlink(t / "woanders/ziel", t / "units/vtro-connector.service");
  s = installieren(t / "units", programm.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Dienst vtro-connector nicht anlegbar: " + (t / "units").string() +
                                  "/vtro-connector.service ist ein symbolischer Link");
  EXPECT_EQ(Lies(t / "woanders/ziel"), "unberuehrt\n");
  // Cleared away so that the folder is empty again for the next check and the last installation
  // can create a real file under this name.
  fs::remove(t / "units/vtro-connector.service");

  // The program is a link.
  fs::create_symlink(programm, t / "pd/VtroConnector/bin/verweis");
  s = installieren(t / "units", (t / "pd/VtroConnector/bin/verweis").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Dienst vtro-connector nicht anlegbar: Programm " +
                                  (t / "pd/VtroConnector/bin/verweis").string() + " ist ein symbolischer Link");
  EXPECT_TRUE(fs::is_empty(t / "units"));
  // Covers the three refusals above together, since `aufrufe` is not deleted in between.
  EXPECT_FALSE(gefragt());

  // The same program by its own path is accepted.
  ASSERT_TRUE(installieren(t / "units", programm.string()));
  // symlink_status does not follow links, so a link to a regular file would fail here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "units/vtro-connector.service")));
  // The log holds the calls of the one accepted installation, in order: the query, the reload,
  // then enable. There is no start among them, so installing alone does not run the service.
  EXPECT_EQ(Lies(t / "aufrufe"),
            "--no-ask-password show vtro-connector.service --property=LoadState --property=ActiveState "
            "--property=FragmentPath\n--no-ask-password daemon-reload\n--no-ask-password enable "
            "vtro-connector.service\n");
}

}  // namespace
}  // namespace vtro::dienstwirt
