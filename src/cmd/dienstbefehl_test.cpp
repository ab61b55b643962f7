// The command `dienst` as a real process: a stub systemctl on PATH records its calls and
// answers from files of the test, and /etc/systemd/system is a temporary folder bind-mounted
// in a mount namespace of the call's own (root only).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/prozess.h"
#include "testhilfe/dateien.h"
#include "testhilfe/systemctl.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::vtro::testhilfe::Lies;
// Replaces what the file held, which is how the tests reset the call record. The temporary stream
// closes at the end of the statement, so the text is written before a process is started.
void schreibe(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Each test gets a folder of its own that serves as the stub's memory: `ladung`, `aktiv` and
// `quelle` hold what it answers, `aufrufe` what it was asked, and a file `fehler-` plus a verb
// makes that verb fail with the file's text. Set these before calling rufe, then compare the
// result, the record and the unit folder.
class Dienstbefehl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, but TearDown still runs, then with `t`
    // empty.
    if (geteuid() != 0) GTEST_SKIP() << "braucht root (Mount-Namensraum)";
    auto o = plattform::TempOrdnerAnlegen("vtro-dienst-");
    ASSERT_TRUE(o) << o.error().Text();
    t = *o;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "units");
    ::vtro::testhilfe::SystemctlStubAnlegen(t);
    // The starting state is a machine on which the manager does not know the service. Tests that
    // need another state overwrite these files.
    schreibe(t / "ladung", "not-found");
    schreibe(t / "aktiv", "inactive");
    schreibe(t / "quelle", "");
    schreibe(t / "aufrufe", "");
    // Only named, not created: OhneRootRechteWirdNichtsAngefasst relies on the folder being absent
    // until the program makes it.
    pd = t / "pd";
  }
  void TearDown() override {
    if (!t.empty()) fs::remove_all(t);
  }

  // The program with PATH (stub first) and ProgramData, the unit folder bind-mounted;
  // `als` goes between the mount and the program (e.g. setpriv).
  plattform::ProgrammLauf rufe(std::vector<std::string> args, std::vector<std::string> als = {},
                               bool stub = true) {
    // `env -i` empties the environment, so the program sees no settings of the machine running the
    // test. The system folders stay on PATH for unshare, mount and sh; without the stub's folder
    // in front, the real systemctl is found there.
    std::vector<std::string> a = {"-i", "PATH=" + (stub ? (t / "bin").string() + ":" : std::string()) + "/usr/bin:/bin",
                                  "ProgramData=" + pd.string(),
                                  "unshare", "-m", "--propagation", "private", "sh", "-c",
                                  "mount --bind \"$0\" /etc/systemd/system && exec \"$@\"", (t / "units").string()};
    // The unit folder is the shell's $0 and everything from here on its "$@", so blanks and other
    // special characters in arguments survive unsplit. The mount runs before `als`, while the
    // process is still root; after dropping the rights it would fail.
    a.insert(a.end(), als.begin(), als.end());
    a.push_back(VTRO_CONNECTOR_BIN);
    a.insert(a.end(), args.begin(), args.end());
    auto lauf = plattform::ProgrammLaufen({"env", a, 60s});
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    // If the launch fails, the failure is recorded and the caller goes on with an empty result.
    EXPECT_TRUE(lauf) << lauf.error().Text();
    return lauf ? *lauf : plattform::ProgrammLauf{};
  }
  // One entry for each line of the record, in the order of the calls, so comparing the list also
  // checks the order and that no further call was made.
  std::vector<std::string> aufrufe() {
    std::vector<std::string> r;
    std::istringstream s(Lies(t / "aufrufe"));
    for (std::string z; std::getline(s, z);) r.push_back(z);
    return r;
  }
  // The path as seen outside the mount namespace; the program reaches the same file as
  // /etc/systemd/system/vtro-connector.service.
  fs::path unit() const { return t / "units/vtro-connector.service"; }

  fs::path t, pd;
};

// The state query as it appears in the record. It is compared as a whole, so the order of the
// properties matters too.
const std::string kZeigen =
    "show vtro-connector.service --property=LoadState --property=ActiveState --property=FragmentPath";

TEST_F(Dienstbefehl, EinrichtenLegtAbUndRegistriertOhneZuStarten) {
  // A ProgramData with a blank and a percent sign must reach the unit unchanged.
  for (const std::string ordner : {"pd", "pd 50%"}) {
    SCOPED_TRACE(ordner);
    pd = t / ordner;
    // The unit folder is shared by both rounds: the unit left by the first would make the second
    // round's setup be refused.
    fs::remove(unit());
    schreibe(t / "aufrufe", "");
    const fs::path programm = pd / "VtroConnector/bin/vtro-connector";

    auto r = rufe({"dienst", "einrichten"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.aus, "Dienst \"vtro-connector\" eingerichtet.\n"
                     "  Kopiert von: " + std::string(VTRO_CONNECTOR_BIN) + "\n"
                     "  Programm:   " + programm.string() + "\n"
                     "  Startart:   automatisch (verzögert)\n"
                     "  Konto:      root\n"
                     "\n"
                     "Er ist noch NICHT gestartet. Das ist Absicht: Ohne Zertifikat\n"
                     "schriebe er ab der ersten Sekunde Fehlerzeilen, und an Meldungen,\n"
                     "die immer rot sind, gewöhnt man sich.\n"
                     "Nach `zertifikat-einlegen`:  vtro-connector dienst starten\n");
    // The absence of a `start` is what shows that the service is only registered. The reload comes
    // before `enable`, so the manager has read the new file by then.
    EXPECT_EQ(aufrufe(), (std::vector<std::string>{kZeigen, "daemon-reload", "enable vtro-connector.service"}));

    // The program with the connector's rule, the unit readable for all and owned by root.
    struct stat st {};
    ASSERT_EQ(lstat(programm.c_str(), &st), 0);
    // The mask drops the group bits: 0750 gives 0700 and passes, 0755 gives 0705 and fails.
    EXPECT_EQ(st.st_mode & 0707, 0700u);  // the group bits show the ACL's mask
    EXPECT_TRUE(dateirechte::Pruefen(programm.string()));
    ASSERT_EQ(lstat(unit().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    const std::string inhalt = Lies(unit());
    std::string maskiert = pd.string();
    // systemd takes a percent sign as the start of a specifier, so the unit must hold it doubled:
    // `pd 50%` is expected as `pd 50%%`. Only the first one is doubled here, enough for the folder
    // names of this test.
    if (auto p = maskiert.find('%'); p != std::string::npos) maskiert.insert(p, "%");
    // The line breaks on both sides pin the whole line, quotes included; without the quotes the
    // blank in `pd 50%` would split the value.
    EXPECT_NE(inhalt.find("\nEnvironment=\"ProgramData=" + maskiert + "\"\n"), std::string::npos) << inhalt;
    EXPECT_NE(inhalt.find("\nExecStart=\"" + maskiert + "/VtroConnector/bin/vtro-connector\" run\n"),
              std::string::npos)
        << inhalt;
    EXPECT_NE(inhalt.find("\nDescription=Veltrano Orvena — Connector\n"), std::string::npos);
    EXPECT_EQ(inhalt.find("[Unit]"), inhalt.find('\n') + 1) << "description comment first";

    // Searching for text cannot tell whether systemd accepts the quoting, so its own checker reads
    // the file. It is called directly, not through rufe, and must be installed on the machine.
    auto pruefung = plattform::ProgrammLaufen({"systemd-analyze", {"verify", unit().string()}, 60s});
    ASSERT_TRUE(pruefung);
    EXPECT_EQ(pruefung->status, 0) << pruefung->err;
    // The checker can print a warning and still end with status 0, so its error stream has to be
    // empty as well.
    EXPECT_EQ(pruefung->err, "");

    // Again: refused, nothing changed, the manager not asked to do anything.
    schreibe(t / "aufrufe", "");
    struct stat vorher {};
    ASSERT_EQ(lstat(unit().c_str(), &vorher), 0);
    auto nochmal = rufe({"dienst", "einrichten"});
    EXPECT_EQ(nochmal.status, 1);
    EXPECT_EQ(nochmal.err, "Fehler: der Dienst vtro-connector existiert bereits — erst `dienst entfernen`\n");
    EXPECT_EQ(nochmal.aus, "");
    EXPECT_EQ(Lies(unit()), inhalt);
    ASSERT_EQ(lstat(unit().c_str(), &st), 0);
    // Equal content alone would also fit a file replaced by an identical one; the same inode rules
    // out a new file put in its place.
    EXPECT_EQ(st.st_ino, vorher.st_ino);
    // Not even the state query is made: the existing unit file is enough for the refusal.
    EXPECT_TRUE(aufrufe().empty());
  }
}

TEST_F(Dienstbefehl, EinrichtenErkenntEineUnitVonAnderswo) {
  // The manager knows the service although the unit folder is empty, so here the refusal can only
  // come from the state query, the one call expected below.
  schreibe(t / "ladung", "loaded");
  auto r = rufe({"dienst", "einrichten"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Fehler: der Dienst vtro-connector existiert bereits — erst `dienst entfernen`\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(aufrufe(), std::vector<std::string>{kZeigen});
}

TEST_F(Dienstbefehl, ScheitertDieRegistrierungGehtDieUnitWieder) {
  // Lets the setup get as far as `enable`, when the unit file is already written and the manager
  // has reloaded.
  schreibe(t / "fehler-enable", "Failed to enable unit: kaputt\n");
  auto r = rufe({"dienst", "einrichten"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Fehler: Dienst vtro-connector nicht anlegbar: systemd meldet: Failed to enable unit: kaputt\n");
  EXPECT_FALSE(fs::exists(unit()));
  // The whole folder is checked, not just the unit's name, so a leftover temporary file would show
  // too.
  EXPECT_TRUE(fs::is_empty(t / "units"));
  // The second reload makes the manager forget the unit whose file was taken back.
  EXPECT_EQ(aufrufe(), (std::vector<std::string>{kZeigen, "daemon-reload", "enable vtro-connector.service",
                                                 "daemon-reload"}));
}

TEST_F(Dienstbefehl, UnbrauchbarerProgrammpfadKommtNichtInDieUnit) {
  // Each would end the quoted value or start a line of its own in the unit.
  for (const std::string ordner : {"pd\"x", "pd\\x", "pd\nExecStartPre=/bin/false\n"}) {
    SCOPED_TRACE(ordner);
    pd = t / ordner;
    schreibe(t / "aufrufe", "");
    auto r = rufe({"dienst", "einrichten"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Fehler: Dienst vtro-connector nicht anlegbar: "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(t / "units"));
    // The path is refused before the manager is asked anything, unlike in the test above, where
    // the query and two reloads are on record.
    EXPECT_TRUE(aufrufe().empty());
  }
}

TEST_F(Dienstbefehl, SteuerungNachDemStandDesDienstes) {
  struct Fall {
    std::string aktion, ladung, aktiv;
    // True puts a unit file into the bound folder and names it as the unit's source; false leaves
    // the folder empty and names `unitFremd`.
    bool eigeneUnit;
    int status;
    std::string ausgabe;  // standard output, or the error line
    std::vector<std::string> aufrufe;
  };
  const std::string unitFremd = "/usr/lib/systemd/system/vtro-connector.service";
  // The expected calls show where each action stops: a refusal ends after the state query. `stop
  // --no-block` returns without waiting for the service to end, hence the second query after it. A
  // failed service reads as `angehalten`, yet `anhalten` refuses it.
  const std::vector<Fall> faelle = {
      {"zustand", "not-found", "inactive", false, 0, "vtro-connector: nicht eingerichtet\n", {kZeigen}},
      {"zustand", "loaded", "active", true, 0, "vtro-connector: läuft\n", {kZeigen}},
      {"zustand", "loaded", "activating", true, 0, "vtro-connector: startet\n", {kZeigen}},
      {"zustand", "loaded", "deactivating", true, 0, "vtro-connector: hält an\n", {kZeigen}},
      {"zustand", "loaded", "failed", true, 0, "vtro-connector: angehalten\n", {kZeigen}},
      {"zustand", "loaded", "reloading", true, 0, "vtro-connector: unbekannt (0)\n", {kZeigen}},
      // Our file counts before the manager has read it.
      {"zustand", "not-found", "inactive", true, 0, "vtro-connector: angehalten\n", {kZeigen}},
      {"starten", "loaded", "inactive", true, 0, "Dienst \"vtro-connector\" gestartet.\n",
       {kZeigen, "start vtro-connector.service"}},
      {"starten", "loaded", "active", true, 1,
       "Fehler: Dienst vtro-connector nicht startbar: der Dienst läuft bereits\n", {kZeigen}},
      {"starten", "not-found", "inactive", false, 1, "Fehler: der Dienst vtro-connector ist nicht eingerichtet\n",
       {kZeigen}},
      {"anhalten", "loaded", "active", true, 0, "Dienst \"vtro-connector\" angehalten.\n",
       {kZeigen, "stop --no-block vtro-connector.service", kZeigen}},
      {"anhalten", "loaded", "failed", true, 1,
       "Fehler: Dienst vtro-connector nicht anhaltbar: der Dienst läuft nicht (Zustand failed)\n", {kZeigen}},
      {"entfernen", "loaded", "inactive", true, 0, "Dienst \"vtro-connector\" entfernt.\n",
       {kZeigen, "disable vtro-connector.service", "daemon-reload"}},
      {"entfernen", "not-found", "inactive", false, 1, "Fehler: der Dienst vtro-connector ist nicht eingerichtet\n",
       {kZeigen}},
      {"entfernen", "loaded", "inactive", false, 1,
       "Fehler: Dienst vtro-connector nicht entfernbar: die Unit " + unitFremd + " wurde nicht vom Connector angelegt\n",
       {kZeigen}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.aktion + " " + f.ladung + " " + f.aktiv + (f.eigeneUnit ? " eigene Unit" : ""));
    schreibe(t / "ladung", f.ladung);
    schreibe(t / "aktiv", f.aktiv);
    // The foreign path is also set in the rows with `not-found`; they still expect `nicht
    // eingerichtet`, so a source path alone does not make a service.
    schreibe(t / "quelle", f.eigeneUnit ? "/etc/systemd/system/vtro-connector.service" : unitFremd);
    schreibe(t / "aufrufe", "");
    // Clears what the previous row left behind; removing a missing file is no error.
    fs::remove(unit());
    if (f.eigeneUnit) schreibe(unit(), "[Unit]\n");
    // Further words after the action are ignored.
    auto r = rufe({"dienst", f.aktion, "noch", "etwas"});
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(f.status == 0 ? r.aus : r.err, f.ausgabe);
    // The other stream must stay empty: no error text on success, no ordinary output on failure.
    EXPECT_EQ(f.status == 0 ? r.err : r.aus, "");
    EXPECT_EQ(aufrufe(), f.aufrufe);
    // Only a successful `entfernen` takes the file away. With a unit of our own, status 0 gives
    // true && !true, so it must be gone; a refused `starten` gives true && !false, so it must
    // still be there. Without one, no action may create it.
    EXPECT_EQ(fs::exists(unit()), f.eigeneUnit && !(f.aktion == "entfernen" && f.status == 0));
  }
}

TEST_F(Dienstbefehl, FehlerDesDienstverwaltersMitSeinemGrund) {
  // Loaded, inactive and with a unit of our own, the service passes the checks before a start, so
  // the failure comes from the `start` call itself.
  schreibe(t / "ladung", "loaded");
  schreibe(t / "aktiv", "inactive");
  schreibe(unit(), "[Unit]\n");
  schreibe(t / "fehler-start", "Job for vtro-connector.service failed because the control process exited.\n");
  auto r = rufe({"dienst", "starten"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Fehler: Dienst vtro-connector nicht startbar: systemd meldet: Job for vtro-connector.service failed because the control process exited.\n");

  // The real systemctl on a machine without systemd as its init.
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd läuft hier";
  for (const std::string aktion : {"zustand", "starten"}) {
    SCOPED_TRACE(aktion);
    // Without the stub, systemctl is the machine's own. The stub's state files have no effect on
    // this call.
    auto echt = rufe({"dienst", aktion}, {}, false);
    EXPECT_EQ(echt.status, 1);
    // systemd's complaint in one line, without the command line that was run.
    EXPECT_EQ(echt.err.rfind("Fehler: Dienstverwalter nicht erreichbar: systemd meldet: ", 0), 0u) << echt.err;
    EXPECT_NE(echt.err.find("System has not been booted with systemd"), std::string::npos) << echt.err;
    EXPECT_EQ(echt.err.find("systemctl"), std::string::npos) << echt.err;
    // The first line break is also the last character, so the message is a single line.
    EXPECT_EQ(echt.err.find('\n'), echt.err.size() - 1) << echt.err;
  }
}

TEST_F(Dienstbefehl, OhneRootRechteWirdNichtsAngefasst) {
  schreibe(t / "ladung", "loaded");
  schreibe(t / "aktiv", "active");
  for (const std::string aktion : {"einrichten", "entfernen", "starten", "anhalten"}) {
    SCOPED_TRACE(aktion);
    // setpriv changes user and group and drops the supplementary groups just before the program
    // starts, after the mount has been made as root.
    auto r = rufe({"dienst", aktion}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Fehler: Dienstverwalter nicht erreichbar (Administratorrechte nötig): dieser Prozess läuft ohne "
              "Administratorrechte\n");
    EXPECT_TRUE(aufrufe().empty());
    // `einrichten` checks the rights before it places the program, so not even the ProgramData
    // folder may appear.
    EXPECT_FALSE(fs::exists(pd));
    EXPECT_TRUE(fs::is_empty(t / "units"));
  }
}

TEST_F(Dienstbefehl, OhneOderMitUnbekannterAktion) {
  auto r = rufe({"dienst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Fehler: dienst braucht eine Aktion: einrichten | entfernen | starten | anhalten | zustand\n");
  r = rufe({"dienst", "Starten"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Fehler: unbekannte Aktion \"Starten\" — erlaubt: einrichten | entfernen | starten | anhalten | zustand\n");
  // Covers both runs above, since the record is not cleared between them: neither a missing nor an
  // unknown action reaches the service manager.
  EXPECT_TRUE(aufrufe().empty());
}

}  // namespace
}  // namespace vtro::cmd
