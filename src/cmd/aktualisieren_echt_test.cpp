// `aktualisieren` as a real process: the built program replaces an installed older program
// (the real earlier build "1.0.0+<revision>", or a script that answers `version` and whose
// `run` writes its start line), with a stub systemctl whose `start` runs the installed
// program's `run`. Root only: the program folder must belong to root, and the real `run` gets
// a private /run/lock in a mount namespace of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "cmd/befehl.h"
#include "cmd/testwelt.h"
#include "db/testhilfe.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/prozess.h"
#include "testhilfe/dateien.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::vtro::testhilfe::Lies;
void schreibe(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string sha256(const std::string& d) {
  unsigned char s[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), s, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", s[i]);
    hex += b;
  }
  return hex;
}

// The installed program: `version` prints FASSUNG (and leaves a mark that it ran), `run` writes
// a start line of FASSUNG to the configured log and stays.
std::string altesProgramm(const fs::path& marke, const std::string& fassung) {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  version) touch '" + marke.string() + "'; echo '" + fassung + "'; echo '  vtro_ext-Schema:   1.4.0' ;;\n"
         "  run) printf '{\"time\":\"%s\",\"level\":\"INFO\",\"msg\":\"vtro-connector gestartet\",\"version\":\"" +
         fassung + "\"}\\n' \"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" >> \"$VTRO_LOG_DATEI\"; exec sleep 300 ;;\n"
         "  *) exit 2 ;;\n"
         "esac\n";
}

class AktualisierenEcht : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "braucht root (Eigentümer des Programmordners, Mount-Namensraum)";
    auto o = plattform::TempOrdnerAnlegen("vtro-aktualisieren-");
    ASSERT_TRUE(o) << o.error().Text();
    t = *o;
    pd = t / "pd";
    logDatei = (t / "connector.log").string();
    fs::create_directories(t / "stub");
    fs::create_directories(bin());
    fs::permissions(pd, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const std::string d = t.string();
    schreibe(t / "stub/systemctl",
             "#!/bin/sh\n"
             "d='" + d + "'\n"
             "shift\n"
             "echo \"$*\" >> \"$d/aufrufe\"\n"
             "case \"$1\" in\n"
             "  show) printf 'LoadState=loaded\\nActiveState=%s\\nFragmentPath=/etc/systemd/system/vtro-connector.service\\n' "
             "\"$(cat \"$d/aktiv\")\" ;;\n"
             "  stop) if [ -f \"$d/pid\" ]; then kill \"$(cat \"$d/pid\")\" 2>/dev/null; sleep 0.2; "
             "kill -9 \"$(cat \"$d/pid\")\" 2>/dev/null; rm -f \"$d/pid\"; fi; echo inactive > \"$d/aktiv\" ;;\n"
             // The n-th start takes the environment of "umgebung-<n>" if there is one (as a
             // unit's environment file) and fails at once where "scheitert-<n>" exists.
             "  start) n=$(( $(cat \"$d/starts\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/starts\"\n"
             "         if [ -f \"$d/umgebung-$n\" ]; then set -a; . \"$d/umgebung-$n\"; set +a; fi\n"
             "         if [ -f \"$d/scheitert-$n\" ]; then echo 'Job for vtro-connector.service failed.' >&2; exit 1; fi\n"
             "         \"$ProgramData/VtroConnector/bin/vtro-connector\" run >>\"$d/run.txt\" 2>&1 </dev/null &\n"
             "         echo $! > \"$d/pid\"; echo active > \"$d/aktiv\" ;;\n"
             "esac\n");
    fs::permissions(t / "stub/systemctl", fs::perms::owner_all);
    schreibe(t / "aktiv", "inactive");
    schreibe(t / "aufrufe", "");
  }
  void TearDown() override {
    if (t.empty()) return;
    if (auto pid = Lies(t / "pid"); !pid.empty()) kill(std::stoi(pid), SIGKILL);
    fs::remove_all(t);
  }

  fs::path bin() const { return pd / "VtroConnector/bin"; }
  fs::path ziel() const { return bin() / "vtro-connector"; }
  fs::path marke() const { return t / "version-lief"; }
  std::string log() const { return logDatei; }

  void installieren(const std::string& fassung) {
    schreibe(ziel(), altesProgramm(marke(), fassung));
    ASSERT_TRUE(dateirechte::Setzen(ziel().string(), 0700));
  }
  // The real earlier build installed.
  // A new file: the one there may still run, or share its content with a backup.
  void vorgaengerInstallieren() {
    fs::remove(ziel());
    fs::copy_file(VTRO_VORGAENGER_BIN, ziel());
    ASSERT_TRUE(dateirechte::Setzen(ziel().string(), 0700));
  }
  // The installed program started as the service (with the test's environment); a real `run`
  // takes its lock in a private /run/lock.
  void dienstLaeuft() {
    std::vector<std::string> a;
    for (const auto& [k, v] : umgebung)
      if (k != "ProgramData" && k != "VTRO_LOG_DATEI") a.push_back(k + "=" + v);
    a.insert(a.end(), {"ProgramData=" + pd.string(), "VTRO_LOG_DATEI=" + log(), "unshare", "-m", "--propagation",
                       "private", "sh", "-c", "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$@\"", "sh",
                       (t / "stub/systemctl").string(), "--no-ask-password", "start", "vtro-connector.service"});
    auto r = plattform::ProgrammLaufen({"env", a, 10s});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().Text());
  }
  // A configuration for the n-th start of the service that lets `run` come as far as its start
  // line (development mode; nothing answers at the database and cloud addresses).
  void startKonfigurieren(int n) {
    schreibe(t / ("umgebung-" + std::to_string(n)),
             "VTRO_DEV_MODE=1\nVTRO_DB_DSN='host=" + (t / "keine-db").string() + " dbname=x'\n"
             "VTRO_CLOUD_URL=http://127.0.0.1:9\nVTRO_STATE_FILE='" + (t / "state.db").string() + "'\n");
  }
  // The versions of the start lines in the log, in order.
  std::vector<std::string> startzeilen() const { return startzeilenIn(log()); }
  static std::vector<std::string> startzeilenIn(const fs::path& datei) {
    std::vector<std::string> v;
    for (const auto& z : test::zeilen(Lies(datei))) {
      if (z.find("\"msg\":\"vtro-connector gestartet\"") == std::string::npos) continue;
      const auto i = z.find("\"version\":\"");
      if (i != std::string::npos) v.push_back(z.substr(i + 11, z.find('"', i + 11) - (i + 11)));
    }
    return v;
  }
  // The version of the start line that the program at the installed path writes when run as
  // the service (configured as by startKonfigurieren; it ends at the database); "" for none.
  std::string startetAls() const {
    const fs::path probe = t / "probe.log";
    fs::remove(probe);
    auto r = plattform::ProgrammLaufen(
        {"env",
         {"-i", "PATH=/usr/bin:/bin", "VTRO_LOG_DATEI=" + probe.string(), "VTRO_DEV_MODE=1",
          "VTRO_DB_DSN=host=" + (t / "keine-db").string() + " dbname=x", "VTRO_CLOUD_URL=http://127.0.0.1:9",
          "VTRO_STATE_FILE=" + (t / "state.db").string(), "unshare", "-m", "--propagation", "private", "sh", "-c",
          "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$@\"", "sh", ziel().string(), "run"},
         20s});
    const auto v = startzeilenIn(probe);
    return r && v.size() == 1 ? v.front() : "";
  }
  // Waits up to 10 s for `n` start lines.
  bool startzeilenAbwarten(std::size_t n) const {
    for (int i = 0; i < 100 && startzeilen().size() < n; ++i) std::this_thread::sleep_for(100ms);
    return startzeilen().size() >= n;
  }
  // A copy of `programm` without its debug information at `ziel` (the same code in a twentieth
  // of the bytes, for loops of many updates); a plain copy where `strip` is missing.
  static void schlank(const std::string& programm, const fs::path& ziel) {
    auto r = plattform::ProgrammLaufen({"strip", {"--strip-debug", "-o", ziel.string(), programm}, 60s});
    if (!r || r->status != 0) fs::copy_file(programm, ziel, fs::copy_options::overwrite_existing);
  }
  static std::string fassungVon(const std::string& programm) {
    auto r = plattform::ProgrammLaufen({programm, {"version"}, 10s});
    return r && r->status == 0 ? r->aus.substr(0, r->aus.find('\n')) : "";
  }

  std::vector<std::string> befehl(std::vector<std::string> args) const {
    std::vector<std::string> a = {"-i"};
    for (const auto& [k, v] : umgebung)
      if (k != "PATH" && k != "ProgramData" && k != "VTRO_LOG_DATEI") a.push_back(k + "=" + v);
    a.insert(a.end(), {"PATH=" + (t / "stub").string() + ":/usr/bin:/bin", "ProgramData=" + pd.string(),
                       "VTRO_LOG_DATEI=" + log(),
                       "unshare", "-m", "--propagation", "private", "sh", "-c",
                       "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$@\"", "sh", programm,
                       "aktualisieren"});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  plattform::ProgrammLauf rufe(std::vector<std::string> args) {
    auto lauf = plattform::ProgrammLaufen({"env", befehl(std::move(args)), 180s});
    EXPECT_TRUE(lauf) << lauf.error().Text();
    return lauf ? *lauf : plattform::ProgrammLauf{};
  }
  std::string kopf(const std::string& bisher) const {
    const std::string summe = sha256(Lies(ziel()));
    return "Aktualisierung\n  neu:         " + programm + " — " + ConnectorVersion() + "\n  installiert: " +
           ziel().string() + " — SHA-256 " + summe + "\n  bisher:      " + bisher + "\n";
  }
  std::vector<std::string> sicherungen() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(bin()))
      if (e.path().filename().string().starts_with("vtro-connector.bak-")) n.push_back(e.path().filename());
    return n;
  }

  // Starts the update as a process group of its own, standard output into `aus`.
  pid_t imHintergrund(std::vector<std::string> args, const std::string& aus) const {
    auto a = befehl(std::move(args));
    std::vector<char*> argv;
    std::string env = "/usr/bin/env";
    argv.push_back(env.data());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int n = open(aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(n, 1);
      dup2(n, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  fs::path t, pd;
  std::string logDatei;
  std::string programm = VTRO_CONNECTOR_BIN;  // the new program that runs the update
  std::map<std::string, std::string> umgebung;  // more for the program (a database, a cloud)
};

TEST_F(AktualisierenEcht, AelterDieselbeFremderOrdner) {
  installieren("9.0.0");
  const std::string alt = Lies(ziel());
  auto r = rufe({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.aus, kopf("9.0.0"));
  EXPECT_EQ(r.err, "Fehler: die neue Fassung \"" + ConnectorVersion() +
                       "\" ist älter als die installierte \"9.0.0\".\n    Wenn das Absicht ist: --auch-aelter\n");
  EXPECT_EQ(Lies(ziel()), alt);

  installieren(ConnectorVersion());
  dienstLaeuft();
  schreibe(t / "aufrufe", "");
  r = rufe({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.aus, kopf(ConnectorVersion()) + "\nDieselbe Fassung ist bereits installiert — nichts zu tun.\n");
  EXPECT_EQ(Lies(t / "aufrufe"), "");  // the service untouched
  EXPECT_EQ(sicherungen(), std::vector<std::string>{});

  // A program folder a stranger owns: refused before the installed program ran.
  installieren("1.0.0");
  fs::remove(marke());
  ASSERT_EQ(chown(bin().c_str(), 65534, 65534), 0);
  r = rufe({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Fehler: "), std::string::npos);
  EXPECT_NE(r.err.find(bin().string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(marke()));
  EXPECT_EQ(Lies(ziel()), altesProgramm(marke(), "1.0.0"));
}

// The earlier real build started over the installed product build: refused as older, nothing
// changed; with --auch-aelter (service left alone) it takes the place, the product build kept
// as the backup.
TEST_F(AktualisierenEcht, EchteAeltereFassung) {
  fs::copy_file(VTRO_CONNECTOR_BIN, ziel());
  ASSERT_TRUE(dateirechte::Setzen(ziel().string(), 0700));
  programm = VTRO_VORGAENGER_BIN;
  const std::string altFassung = fassungVon(programm);
  auto r = rufe({});
  EXPECT_EQ(r.status, 1) << r.aus;
  EXPECT_EQ(r.err, "Fehler: die neue Fassung \"" + altFassung + "\" ist älter als die installierte \"" +
                       ConnectorVersion() + "\".\n    Wenn das Absicht ist: --auch-aelter\n");
  EXPECT_EQ(Lies(ziel()), Lies(VTRO_CONNECTOR_BIN));
  EXPECT_EQ(sicherungen(), std::vector<std::string>{});

  r = rufe({"--auch-aelter", "--ohne-dienst"});
  EXPECT_EQ(r.status, 0) << r.aus << r.err;
  EXPECT_TRUE(r.aus.ends_with("  Datei ersetzt.\n\nFertig. Der Dienst wurde nicht gestartet.\n")) << r.aus;
  EXPECT_EQ(Lies(ziel()), Lies(VTRO_VORGAENGER_BIN));
  EXPECT_EQ(fassungVon(ziel().string()), altFassung);
  const auto bak = sicherungen();
  ASSERT_EQ(bak.size(), 1u);
  EXPECT_EQ(Lies(bin() / bak.front()), Lies(VTRO_CONNECTOR_BIN));
  EXPECT_EQ(Lies(t / "aufrufe"), "");  // the service untouched
}

// The new program's `run` finds no configuration at its start and writes no start line: the
// update rolls back to the real earlier build, which starts again (with its configuration) and
// proves it by its own start line. The update runs in the test build whose start proof gives up
// after 10 s instead of the program's minute (SystemAktualisierungswelt.StartBeweisWartetEineMinute
// proves the minute); it is the same program otherwise and installs itself.
TEST_F(AktualisierenEcht, OhneStartzeileZurueckgerollt) {
  programm = VTRO_KURZFRIST_BIN;
  vorgaengerInstallieren();
  const std::string alt = Lies(ziel());
  const std::string altFassung = fassungVon(ziel().string());
  ASSERT_TRUE(altFassung.starts_with("1.0.0+")) << altFassung;
  startKonfigurieren(1);  // the service before the update
  startKonfigurieren(3);  // the rollback's start; the 2nd start (the new program) finds none
  dienstLaeuft();
  ASSERT_TRUE(startzeilenAbwarten(1)) << Lies(t / "run.txt");
  auto r = rufe({});
  EXPECT_EQ(r.status, 1) << r.aus;
  // This run's backup, by the stamp of its name (the backup itself is the program again).
  const auto stelle = r.aus.find("Zurückgerollt auf vtro-connector.bak-");
  ASSERT_NE(stelle, std::string::npos) << r.aus;
  const std::string bak = r.aus.substr(stelle + std::string("Zurückgerollt auf ").size(), std::string("vtro-connector.bak-2026-01-01T00-00-00").size());
  EXPECT_TRUE(r.aus.starts_with(kopf(altFassung).substr(0, kopf(altFassung).find("  installiert")))) << r.aus;
  EXPECT_NE(r.aus.find("  bisher:      " + altFassung + "\n\n  Dienst wird angehalten … nach "), std::string::npos) << r.aus;
  EXPECT_NE(r.aus.find("  Datei ersetzt.\n  Dienst wird gestartet … gestartet.\n"
                       "  Warte auf die Startzeile im Protokoll … nicht gefunden.\n\n   binnen 10s keine Startzeile"),
            std::string::npos)
      << r.aus;
  EXPECT_TRUE(r.aus.ends_with("\n  Rückrollen auf die vorige Fassung …\n    Zurückgerollt auf " + bak +
                              "\n    Der Dienst läuft wieder mit der vorigen Fassung.\n"))
      << r.aus;
  EXPECT_TRUE(r.err.starts_with("Fehler: Aktualisierung fehlgeschlagen und zurückgerollt: binnen 10s keine Startzeile"))
      << r.err;
  EXPECT_EQ(Lies(ziel()), alt);
  EXPECT_TRUE(dateirechte::Pruefen(ziel().string()));
  EXPECT_EQ(sicherungen(), std::vector<std::string>{});  // the backup is the program again
  EXPECT_EQ(Lies(t / "aktiv"), "active\n");
  // The earlier build wrote both start lines, the new program none.
  EXPECT_EQ(startzeilen(), (std::vector<std::string>{altFassung, altFassung})) << Lies(log());
}

// The real earlier build as the running service is replaced by the product build; the new
// program's real `run` (database and test cloud of the test world) proves its start.
TEST_F(AktualisierenEcht, VomVorgaengerBewiesen) {
  VTRO_BRAUCHT_PG();
  test::Welt w;
  umgebung = w.umgebung;
  pd = w.ordner / "pd";
  logDatei = w.log();
  fs::create_directories(bin());
  vorgaengerInstallieren();
  const std::string altFassung = fassungVon(ziel().string());
  dienstLaeuft();
  ASSERT_TRUE(startzeilenAbwarten(1)) << Lies(t / "run.txt");
  auto r = rufe({});
  EXPECT_EQ(r.status, 0) << r.aus << r.err << Lies(t / "run.txt");
  EXPECT_NE(r.aus.find("  bisher:      " + altFassung + "\n\n  Dienst wird angehalten … nach "), std::string::npos)
      << r.aus;
  EXPECT_TRUE(r.aus.ends_with("  Datei ersetzt.\n  Dienst wird gestartet … gestartet.\n"
                              "  Warte auf die Startzeile im Protokoll … da.\n\nFertig. vtro-connector läuft mit " +
                              ConnectorVersion() + ".\n"))
      << r.aus;
  EXPECT_EQ(Lies(ziel()), Lies(VTRO_CONNECTOR_BIN));
  EXPECT_TRUE(dateirechte::Pruefen(ziel().string()));
  const auto bak = sicherungen();
  ASSERT_EQ(bak.size(), 1u);
  EXPECT_EQ(Lies(bin() / bak.front()), Lies(VTRO_VORGAENGER_BIN));
  EXPECT_EQ(startzeilen(), (std::vector<std::string>{altFassung, ConnectorVersion()})) << Lies(log());
  if (auto pid = Lies(t / "pid"); !pid.empty()) kill(std::stoi(pid), SIGTERM);
}

// The proven update: the new program's real `run` (database and test cloud of the test world)
// writes its start line after the stub started it.
TEST_F(AktualisierenEcht, BewiesenMitEchtemRun) {
  VTRO_BRAUCHT_PG();
  test::Welt w;
  umgebung = w.umgebung;
  pd = w.ordner / "pd";
  logDatei = w.log();
  fs::create_directories(bin());
  installieren("1.0.0");
  dienstLaeuft();
  auto r = rufe({});
  EXPECT_EQ(r.status, 0) << r.aus << r.err << Lies(t / "run.txt");
  EXPECT_NE(r.aus.find("  bisher:      1.0.0\n\n  Dienst wird angehalten … nach "), std::string::npos) << r.aus;
  EXPECT_TRUE(r.aus.ends_with("  Datei ersetzt.\n  Dienst wird gestartet … gestartet.\n"
                              "  Warte auf die Startzeile im Protokoll … da.\n\nFertig. vtro-connector läuft mit " +
                              ConnectorVersion() + ".\n"))
      << r.aus;
  EXPECT_EQ(Lies(ziel()), Lies(VTRO_CONNECTOR_BIN));
  EXPECT_TRUE(dateirechte::Pruefen(ziel().string()));
  const auto bak = sicherungen();
  ASSERT_EQ(bak.size(), 1u);
  EXPECT_EQ(Lies(bin() / bak.front()), altesProgramm(marke(), "1.0.0"));
  // Stopped before the replacement, started again after it.
  const std::string aufrufe = Lies(t / "aufrufe");
  const auto stopp = aufrufe.find("stop --no-block vtro-connector.service\n");
  ASSERT_NE(stopp, std::string::npos) << aufrufe;
  EXPECT_NE(aufrufe.find("start vtro-connector.service\n", stopp), std::string::npos) << aufrufe;
  // The running service is the new program: stop it here.
  if (auto pid = Lies(t / "pid"); !pid.empty()) kill(std::stoi(pid), SIGTERM);
}

// The disk runs full while the new program is copied (ProgramData on a small tmpfs that holds
// the installed program and half of the new one): the installed program stays whole and
// runnable, the error says so in German, and no temporary copy is left.
TEST_F(AktualisierenEcht, VollePlatteBeimKopieren) {
  const auto groesse = fs::file_size(VTRO_VORGAENGER_BIN) + fs::file_size(VTRO_CONNECTOR_BIN) / 2;
  const std::string z = ziel().string(), d = t.string();
  // Everything that looks at the tmpfs runs inside the mount namespace that holds it.
  const std::string skript =
      "set -e\n"
      "mount -t tmpfs -o mode=1777 tmpfs /run/lock\n"
      "mount -t tmpfs -o size=" + std::to_string(groesse) + ",mode=0755 tmpfs \"$ProgramData\"\n"
      "mkdir -p \"$ProgramData/VtroConnector/bin\"\n"
      "cp " + std::string(VTRO_VORGAENGER_BIN) + " '" + z + "'\n"
      "chmod 0700 '" + z + "'\n"
      "set +e\n"
      "\"$@\" >'" + d + "/aus.txt' 2>'" + d + "/err.txt'\n"
      "echo $? >'" + d + "/status.txt'\n"
      "cp '" + z + "' '" + d + "/danach'\n"
      "stat -c '%a %U' '" + z + "' >'" + d + "/rechte.txt'\n"
      "ls -A \"$ProgramData/VtroConnector/bin\" >'" + d + "/liste.txt'\n"
      "'" + z + "' version >'" + d + "/version.txt'\n";
  auto a = befehl({});
  // befehl() ends with: unshare -m --propagation private sh -c <mount /run/lock> sh <program> aktualisieren
  const auto u = std::find(a.begin(), a.end(), "unshare");
  ASSERT_NE(u, a.end());
  ASSERT_EQ(*(u + 4), "sh");
  *(u + 6) = skript;
  auto lauf = plattform::ProgrammLaufen({"env", a, 120s});
  ASSERT_TRUE(lauf) << lauf.error().Text();
  ASSERT_EQ(lauf->status, 0) << lauf->err;
  const std::string aus = Lies(t / "aus.txt"), err = Lies(t / "err.txt");
  EXPECT_EQ(Lies(t / "status.txt"), "1\n") << aus << err;
  EXPECT_TRUE(aus.ends_with("\n  Die Datei konnte nicht ersetzt werden. Der Dienst zeigt noch\n"
                            "  auf die alte Fassung und lässt sich starten:\n      vtro-connector dienst starten\n"))
      << aus;
  EXPECT_EQ(err, "Fehler: Schreiben fehlgeschlagen: kein Platz mehr auf dem Datenträger\n");
  EXPECT_EQ(Lies(t / "danach"), Lies(VTRO_VORGAENGER_BIN));
  EXPECT_EQ(Lies(t / "rechte.txt"), "700 root\n");
  EXPECT_EQ(Lies(t / "liste.txt"), "vtro-connector\n");  // no temporary copy, no backup
  EXPECT_EQ(Lies(t / "version.txt").substr(0, 6), "1.0.0+");
}

// SIGKILL at random moments of a replacement: the program path always holds the whole old or
// the whole new program with the protected rights, and it answers `version`.
TEST_F(AktualisierenEcht, AbgeschossenBleibtEinGanzesProgramm) {
  const std::string neu = Lies(VTRO_CONNECTOR_BIN);
  std::mt19937 zufall(std::random_device{}());
  int alteGesehen = 0, neueGesehen = 0;
  constexpr int kVersuche = 40;
  for (int i = 0; i < kVersuche; ++i) {
    installieren("1.0.0");
    const std::string alt = Lies(ziel());
    for (const auto& b : sicherungen()) fs::remove(bin() / b);
    const pid_t pid = imHintergrund({"--ohne-dienst"}, "/dev/null");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 700000)(zufall)));
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    SCOPED_TRACE("Versuch " + std::to_string(i));
    const std::string jetzt = Lies(ziel());
    ASSERT_TRUE(jetzt == alt || jetzt == neu) << "Größe " << jetzt.size();
    (jetzt == alt ? alteGesehen : neueGesehen)++;
    EXPECT_TRUE(dateirechte::Pruefen(ziel().string()));
    auto v = plattform::ProgrammLaufen({ziel().string(), {"version"}, 10s});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 0);
    EXPECT_TRUE(v->aus.starts_with(jetzt == alt ? "1.0.0\n" : ConnectorVersion() + "\n")) << v->aus;
  }
  // How often the kill fell before and after the rename (printed for the record).
  RecordProperty("alt", alteGesehen);
  RecordProperty("neu", neueGesehen);
  std::cout << "SIGKILL-Versuche: " << kVersuche << ", danach alt: " << alteGesehen << ", neu: " << neueGesehen << "\n";
}

// SIGKILL at random moments of an update whose first start fails, so that a rollback follows at
// once (the earlier real build comes back by one rename); most kills fall between that failed
// start and the rollback's own start. The program path always holds the whole old or the whole
// new program with the protected rights, it answers `version` and starts (its start line), and
// a backup is never anything but the old program. Both builds without debug information (fast
// copies). Up to 30 trials within about 12 s, at least 5 (a large build copies slowly); an
// exact number of trials: VTRO_AKTUALISIEREN_VERSUCHE.
TEST_F(AktualisierenEcht, AbgeschossenAuchBeimRueckrollen) {
  const char* v = std::getenv("VTRO_AKTUALISIEREN_VERSUCHE");
  const bool festeZahl = v != nullptr && std::atoi(v) > 0;
  const int hoechstens = festeZahl ? std::atoi(v) : 30;
  fs::create_directories(t / "neu");
  programm = (t / "neu/vtro-connector").string();
  schlank(VTRO_CONNECTOR_BIN, programm);
  schlank(VTRO_VORGAENGER_BIN, t / "alt");
  const std::string neu = Lies(programm), alt = Lies(t / "alt");
  const std::string altFassung = fassungVon((t / "alt").string());
  std::mt19937 zufall(std::random_device{}());
  auto vorbereiten = [&] {
    fs::remove(ziel());  // a new file: the one there may still be running
    fs::copy_file(t / "alt", ziel());
    ASSERT_TRUE(dateirechte::Setzen(ziel().string(), 0700));
    for (const auto& e : fs::directory_iterator(bin()))
      if (e.path().filename() != "vtro-connector") fs::remove(e.path());
    fs::remove(t / "starts");
    schreibe(t / "aktiv", "active");  // a running service (no process behind it)
    schreibe(t / "scheitert-1", "");
  };
  auto starts = [&] { return std::atoi(Lies(t / "starts").c_str()); };
  auto beenden = [](pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  };
  // When the failed start (the rollback begins) and the rollback's start come.
  vorbereiten();
  const auto t0 = std::chrono::steady_clock::now();
  auto seit = [&] { return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0); };
  pid_t pid = imHintergrund({}, "/dev/null");
  ASSERT_GT(pid, 0);
  std::chrono::microseconds erster{0};
  while (starts() < 2 && seit() < 30s) {
    if (starts() == 1 && erster.count() == 0) erster = seit();
    std::this_thread::sleep_for(1ms);
  }
  const auto zweiter = seit();
  beenden(pid);
  ASSERT_EQ(starts(), 2) << "das Rückrollen kam nicht bis zum Start";
  EXPECT_EQ(Lies(ziel()), alt);

  int imRueckrollen = 0, alteGesehen = 0, neueGesehen = 0, versuche = 0;
  const auto schleife = std::chrono::steady_clock::now();
  for (int i = 0; i < hoechstens; ++i) {
    if (!festeZahl && i >= 5 && std::chrono::steady_clock::now() - schleife > 12s) break;
    ++versuche;
    SCOPED_TRACE("Versuch " + std::to_string(i));
    vorbereiten();
    // Two of three after the failed start, within the time the rollback took to its own start
    // (the stop before it varies too much for a fixed moment); the others anywhere.
    pid = imHintergrund({}, "/dev/null");
    ASSERT_GT(pid, 0);
    const auto beginn = std::chrono::steady_clock::now();
    if (i % 3 != 0)
      while (starts() < 1 && std::chrono::steady_clock::now() - beginn < 30s) std::this_thread::sleep_for(200us);
    const auto fenster = i % 3 == 0 ? zweiter : zweiter - erster;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, fenster.count() + fenster.count() / 5)(zufall)));
    beenden(pid);
    if (starts() >= 1) ++imRueckrollen;  // the failed start was behind it: the rollback had begun
    const std::string jetzt = Lies(ziel());
    ASSERT_TRUE(jetzt == alt || jetzt == neu) << "Größe " << jetzt.size();
    (jetzt == alt ? alteGesehen : neueGesehen)++;
    EXPECT_TRUE(dateirechte::Pruefen(ziel().string()));
    EXPECT_EQ(fassungVon(ziel().string()), jetzt == alt ? altFassung : ConnectorVersion());
    EXPECT_EQ(startetAls(), jetzt == alt ? altFassung : ConnectorVersion());
    for (const auto& b : sicherungen()) EXPECT_EQ(Lies(bin() / b), alt) << b;
  }
  std::cout << "SIGKILL-Versuche mit Rückrollen: " << versuche << " (fehlgeschlagener Start nach "
            << erster.count() / 1000 << " ms, Start des Rückrollens nach " << zweiter.count() / 1000
            << " ms), davon nach dem Beginn des Rückrollens: " << imRueckrollen << ", danach alt: " << alteGesehen
            << ", neu: " << neueGesehen << "\n";
}

// Ctrl+C (SIGINT to the update alone, as the terminal sends it to the foreground program) at
// random moments: it ends the update only before the stop; from there on the update runs to
// its end and then says that a request was held back.
TEST_F(AktualisierenEcht, UnterbrechungWartetAbDemAnhalten) {
  std::mt19937 zufall(std::random_device{}());
  int vorher = 0, zurueckgehalten = 0, danach = 0;
  // 20 trials, or the exact number VTRO_AKTUALISIEREN_VERSUCHE (the sanitizer pass runs fewer).
  const char* v = std::getenv("VTRO_AKTUALISIEREN_VERSUCHE");
  const int kVersuche = v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20;
  for (int i = 0; i < kVersuche; ++i) {
    SCOPED_TRACE("Versuch " + std::to_string(i));
    installieren("1.0.0");
    const std::string alt = Lies(ziel());
    for (const auto& b : sicherungen()) fs::remove(bin() / b);
    const pid_t pid = imHintergrund({"--ohne-dienst"}, (t / "aus.txt").string());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 600000)(zufall)));
    // The connector is the last program of the chain env → unshare → sh → vtro-connector.
    auto p = plattform::ProgrammLaufen({"pgrep", {"-g", std::to_string(pid), "-f", "vtro-connector aktualisieren"}, 5s});
    for (const auto& z : test::zeilen(p ? p->aus : "")) kill(std::stoi(z), SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string aus = Lies(t / "aus.txt");
    const bool ersetzt = aus.find("  Datei ersetzt.\n") != std::string::npos;
    if (ersetzt) {
      // Once the file was replaced, the update finished.
      EXPECT_NE(aus.find("Fertig. Der Dienst wurde nicht gestartet.\n"), std::string::npos) << aus;
      EXPECT_EQ(Lies(ziel()), Lies(VTRO_CONNECTOR_BIN));
    } else {
      EXPECT_EQ(Lies(ziel()), alt) << aus;
      EXPECT_EQ(sicherungen(), std::vector<std::string>{});
    }
    if (aus.find("zurückgehalten") != std::string::npos) {
      ++zurueckgehalten;
      EXPECT_TRUE(aus.ends_with("\nEin Abbruchwunsch kam während der Aktualisierung; er wurde bis zu ihrem Ende "
                                "zurückgehalten.\n"))
          << aus;
      EXPECT_TRUE(ersetzt) << aus;
    } else {
      (ersetzt ? danach : vorher)++;
    }
  }
  std::cout << "SIGINT-Versuche: " << kVersuche << ", vor dem Anhalten beendet oder ohne Wirkung: " << vorher
            << ", zurückgehalten: " << zurueckgehalten << ", nach dem Ende: " << danach << "\n";
}

}  // namespace
}  // namespace vtro::cmd
