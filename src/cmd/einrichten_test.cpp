// `einrichten` as a real process at the console: answers on standard input, a PostgreSQL
// cluster of its own (its server log records every statement), a stub systemctl with the unit
// folder bind-mounted, a private ProgramData, HOME and TMPDIR. Covers the full setup, kills at
// random moments and a database that goes away mid-run, the refusals that must leave
// everything untouched, and that no password appears anywhere it must not.
//
// VTRO_EINRICHTEN_VERSUCHE sets the number of kill trials (default 8, a short pass).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "certs/testcerts.h"
#include "cmd/testwelt.h"
#include "config/config.h"
#include "dateirechte/dateirechte.h"
#include "db/testhilfe.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "zertifikat/test_aussteller.h"
#include "zertifikat/zertifikat.h"

extern char** environ;

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::test::KundenDb;
using db::test::Stand;

// An administrator of its own whose password holds every character a connection string must
// encode; it must never show up anywhere.
constexpr const char* kAdmin = "vtro_einrichten_admin";
constexpr const char* kKanarie = "Ka@n:a/r%i e-7Q";

int versuche() {
  const char* v = std::getenv("VTRO_EINRICHTEN_VERSUCHE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 8;
}

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
void schreibe(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// systemctl as a script: each call lands in `aufrufe`, its environment in `umgebung`; `show`
// answers that the unit is loaded once its file exists; a file fehler-VERB fails that verb.
constexpr const char* kStub = R"SH(#!/bin/sh
d=$(dirname "$0")/..
shift  # --no-ask-password
echo "$*" >> "$d/aufrufe"
env >> "$d/umgebung"
verb=$1
if [ -f "$d/fehler-$verb" ]; then cat "$d/fehler-$verb" >&2; exit 1; fi
case "$verb" in
  show) if [ -f "$d/units/vtro-connector.service" ]; then l=loaded; p="$d/units/vtro-connector.service"; else l=not-found; p=; fi
        printf 'LoadState=%s\nActiveState=inactive\nFragmentPath=%s\n' "$l" "$p" ;;
esac
exit 0
)SH";

struct Ende {
  int status = -1;
  std::string aus;  // standard output and error together
};

// The connector started with `einrichten`, its standard input from a file, its output into a
// file; the process can be killed at any moment.
class Kind {
 public:
  Kind(const std::vector<std::string>& args, const fs::path& ein, const fs::path& aus) : aus_(aus) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, ein.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Kind() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status (128 + signal), or -1 after the limit (then the process is killed).
  Ende warte(std::chrono::milliseconds hoechstens = 120s) {
    Ende e;
    const auto bis = std::chrono::steady_clock::now() + hoechstens;
    while (pid_ > 0) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > bis) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    e.aus = lies(aus_);
    return e;
  }
  void toeten() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  fs::path aus_;
};

// All files below a folder with their bytes (links as "-> target").
std::map<std::string, std::string> abbild(const fs::path& wurzel) {
  std::map<std::string, std::string> r;
  if (!fs::exists(wurzel)) return r;
  for (const auto& e : fs::recursive_directory_iterator(wurzel)) {
    if (e.is_symlink())
      r[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      r[e.path().string()] = lies(e.path());
  }
  return r;
}

// Names of leftover temporaries of an interrupted write.
std::vector<std::string> reste(const fs::path& wurzel) {
  std::vector<std::string> r;
  if (!fs::exists(wurzel)) return r;
  for (const auto& e : fs::recursive_directory_iterator(wurzel)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".vtro") || n.starts_with("vtro-ca-")) r.push_back(e.path().string());
  }
  return r;
}

// The number in front of `eintrag` in a numbered list of the dialogue ("  12  name").
std::string nummer(const std::string& aus, const std::string& eintrag) {
  std::istringstream s(aus);
  for (std::string z; std::getline(s, z);) {
    std::smatch m;
    static const std::regex muster(R"(^ +([0-9]+)  (.*)$)");
    if (std::regex_match(z, m, muster) && m[2] == eintrag) return m[1];
  }
  return "";
}

class Einrichten : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    cluster_ = new test::EigenerCluster();
    // The administrator is created before every statement is logged: the log is searched for
    // the password.
    if (cluster_->ok)
      cluster_->ok = testpg::Ausfuehren(testpg::SuperDsn(), fmt::format("CREATE ROLE {} SUPERUSER LOGIN PASSWORD '{}'",
                                                                        kAdmin, kKanarie))
                         .empty() &&
                     testpg::Ausfuehren(testpg::SuperDsn(), "ALTER SYSTEM SET log_statement = 'all'").empty() &&
                     testpg::Ausfuehren(testpg::SuperDsn(), "SELECT pg_reload_conf()").empty();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "braucht root (Mount-Namensraum, Dateirechte, Programmablage)";
    ASSERT_TRUE(cluster_ && cluster_->ok) << "eigener PostgreSQL-Cluster startet nicht";
    std::string m = (fs::temp_directory_path() / "vtro-einrichten-XXXXXX").string();
    ASSERT_NE(mkdtemp(m.data()), nullptr);
    t_ = m;
    for (const char* d : {"bin", "units", "pd", "home", "tmp"}) fs::create_directories(t_ / d);
    schreibe(t_ / "bin/systemctl", kStub);
    fs::permissions(t_ / "bin/systemctl", fs::perms::owner_all);
    schreibe(t_ / "aufrufe", "");
    schreibe(t_ / "umgebung", "");

    k_ = std::make_unique<KundenDb>(Stand::Kern);
    pruefe(k_->Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'"));
    pruefe(k_->Super(
        "INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
        "(1, 'EIGEN', 'Eigene Firma GmbH', 'dispo@eigen.example', 0), "
        "(2, 'SPEDA', 'Spedition Anders KG', 'a@anders.example', 0), (3, 'WEG', 'Geloescht AG', '', 1)"));
    // No connector set up on this server yet.
    pruefe(k_->Super(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
        "ALTER ROLE vtro_connector PASSWORD NULL; END IF; END $$"));
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    k_.reset();
    if (!t_.empty()) fs::remove_all(t_);
  }
  static void pruefe(const std::string& fehler) { ASSERT_EQ(fehler, ""); }

  fs::path vc() const { return t_ / "pd/VtroConnector"; }
  fs::path konf() const { return vc() / "connector.conf"; }
  fs::path csr() const { return vc() / "certs/client.csr"; }
  fs::path key() const { return vc() / "certs/client.key"; }
  fs::path programm() const { return vc() / "bin/vtro-connector"; }
  fs::path unit() const { return t_ / "units/vtro-connector.service"; }

  std::vector<std::string> befehl(const std::vector<std::string>& umgebung) const {
    std::vector<std::string> a = {"env", "-i", "PATH=" + (t_ / "bin").string() + ":/usr/bin:/bin",
                                  "ProgramData=" + (t_ / "pd").string(), "HOME=" + (t_ / "home").string(),
                                  "TMPDIR=" + (t_ / "tmp").string()};
    a.insert(a.end(), umgebung.begin(), umgebung.end());
    for (const char* x : {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$0\" /etc/systemd/system && exec \"$@\""})
      a.push_back(x);
    a.push_back((t_ / "units").string());
    a.push_back(VTRO_CONNECTOR_BIN);
    a.push_back("einrichten");
    return a;
  }

  std::unique_ptr<Kind> starte(const std::string& antworten, const std::vector<std::string>& umgebung = {}) {
    schreibe(t_ / "antworten", antworten);
    return std::make_unique<Kind>(befehl(umgebung), t_ / "antworten", t_ / ("ausgabe" + std::to_string(++n_)));
  }
  Ende rufe(const std::string& antworten, const std::vector<std::string>& umgebung = {}) {
    auto k = starte(antworten, umgebung);
    Ende e = k->warte();
    ausgaben_ += e.aus;
    return e;
  }

  std::string zugang() const {
    return fmt::format("127.0.0.1\n{}\n{}\n{}\n", std::getenv("VTRO_TEST_PG_PORT"), kAdmin, kKanarie);
  }
  // The answers up to the start, found by reading the dialogue's own lists.
  std::string antworten() {
    if (!antworten_.empty()) return antworten_;
    Ende a = rufe(zugang());
    const std::string db = nummer(a.aus, k_->Name());
    EXPECT_NE(db, "") << a.aus;
    Ende b = rufe(zugang() + db + "\n");
    const std::string rolle = nummer(b.aus, db::test::kAppRolle);
    EXPECT_NE(rolle, "") << b.aus;
    Ende c = rufe(zugang() + db + "\n" + rolle + "\n");
    const std::string firma = nummer(c.aus, "1 — EIGEN (Eigene Firma GmbH)");
    EXPECT_NE(firma, "") << c.aus;
    EXPECT_EQ(nummer(c.aus, "3 — WEG (Geloescht AG)"), "") << "gelöschte Partner stehen nicht zur Wahl";
    for (const Ende* e : {&a, &b, &c}) EXPECT_EQ(e->status, 1) << e->aus;
    EXPECT_NE(c.aus.find("Fehler: Eingabe beendet — die Einrichtung wurde abgebrochen — es wurde nichts verändert"),
              std::string::npos)
        << c.aus;
    antworten_ = zugang() + db + "\n" + rolle + "\n" + firma + "\nja\n";
    return antworten_;
  }

  // The password the run generated, from the configuration's connection string.
  std::string connectorDsn() const {
    std::istringstream s(lies(konf()));
    for (std::string z; std::getline(s, z);)
      if (z.starts_with("VTRO_DB_DSN=")) return z.substr(12);
    return "";
  }
  std::vector<std::string> erledigt() const {
    auto m = einrichtung::MarkeLaden(einrichtung::MarkePfad(konf().string()));
    if (!m || !m->Erledigt) return {};
    return *m->Erledigt;
  }
  bool schemaDa() const { return k_->Wert("SELECT count(*) FROM pg_namespace WHERE nspname = 'vtro_ext'") == "1"; }

  // The clean end state of a finished setup.
  void fertigPruefen() {
    EXPECT_EQ(erledigt().size(), 8u);
    const std::string dsn = connectorDsn();
    ASSERT_NE(dsn, "");
    EXPECT_EQ(testpg::Ausfuehren(dsn, "SELECT 1"), "") << "der Connector muss sich anmelden können";
    EXPECT_NE(testpg::Ausfuehren(dsn, "SELECT * FROM benutzer").find("permission denied"), std::string::npos);
    EXPECT_EQ(k_->Wert("SELECT value FROM vtro_ext.config WHERE key = 'owner_tp_key'"), "1");
    EXPECT_EQ(reste(t_ / "pd"), std::vector<std::string>{});
    EXPECT_EQ(reste(t_ / "tmp"), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(unit()));
  }

  static test::EigenerCluster* cluster_;
  fs::path t_;
  std::unique_ptr<KundenDb> k_;
  std::string antworten_;
  std::string ausgaben_;  // everything the processes wrote, for the password search
  int n_ = 0;
};

test::EigenerCluster* Einrichten::cluster_ = nullptr;

TEST_F(Einrichten, GanzerWegBisZumZertifikat) {
  const Ende e = rufe(antworten());
  ASSERT_EQ(e.status, 0) << e.aus;
  const std::string antrag = csr().string();
  for (const std::string& z : std::vector<std::string>{
           "[1/8] + vtro_ext 1.4.0 eingespielt, Gegenprobe stimmt\n",
           "[3/8] + Zugang erzeugt (160 Bit, zufällig) und in " + konf().string() + " gesichert\n",
           "[4/8] + Eigenfirma: EIGEN (Eigene Firma GmbH)\n",
           "[5/8] + Programm liegt unter " + programm().string() + "\n",
           "[8/8] + Antrag erzeugt: " + antrag + "\n",
           "Eigenfirma        EIGEN (Eigene Firma GmbH)\n",
           "Antwortadresse: dispo@eigen.example\n",
           "Fertig — es fehlt nur noch das Zertifikat.\n",
       })
    EXPECT_NE(e.aus.find(z), std::string::npos) << z << "\n" << e.aus;
  fertigPruefen();

  // The printed fingerprint is the request's.
  auto abdruck = zertifikat::AntragAbdruck(antrag);
  ASSERT_TRUE(abdruck) << abdruck.error().Text();
  EXPECT_NE(e.aus.find("Schlüssel-Abdruck:\n\n    " + einrichtung::AbdruckGruppieren(*abdruck) + "\n"),
            std::string::npos);
  // The key: owner read/write, nothing for others, under the access rule (its named root
  // entries show as the group bits of the mode).
  EXPECT_EQ(fs::status(key()).permissions() & (fs::perms::owner_all | fs::perms::others_all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(dateirechte::Pruefen(key().string()));
  EXPECT_EQ(fs::status(csr()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(dateirechte::Pruefen(konf().string())) << "Konfiguration unter der Zugriffsregel";
  EXPECT_TRUE(dateirechte::Pruefen(einrichtung::MarkePfad(konf().string())));

  // The unit runs the placed program with `run` and is registered, not started.
  const std::string u = lies(unit());
  EXPECT_NE(u.find("ExecStart=\"" + programm().string() + "\" run\n"), std::string::npos) << u;
  const std::string aufrufe = lies(t_ / "aufrufe");
  EXPECT_NE(aufrufe.find("enable vtro-connector.service"), std::string::npos) << aufrufe;
  EXPECT_EQ(aufrufe.find("start "), std::string::npos) << aufrufe;

  // Again: the certificate part, nothing changes, the same request.
  const auto vorher = abbild(t_ / "pd");
  const Ende wieder = rufe("\n");
  EXPECT_EQ(wieder.status, 0) << wieder.aus;
  EXPECT_NE(wieder.aus.find("Antrag:  " + antrag + "\n"), std::string::npos) << wieder.aus;
  EXPECT_NE(wieder.aus.find(einrichtung::AbdruckGruppieren(*abdruck)), std::string::npos);
  EXPECT_EQ(abbild(t_ / "pd"), vorher);

  // A certificate from another CA is refused, nothing written, no CA file left behind.
  auto fremd = testcerts::Erzeuge({.CN = "Fremde CA", .CA = true});
  ASSERT_TRUE(fremd) << fremd.error().Text();
  auto fremdesZert = zertifikat::test::Ausstellen(*fremd, lies(csr()));
  ASSERT_TRUE(fremdesZert) << fremdesZert.error().Text();
  schreibe(t_ / "home/fremd.crt", *fremdesZert);
  const Ende abgelehnt = rufe((t_ / "home/fremd.crt").string() + "\n");
  EXPECT_EQ(abgelehnt.status, 1) << abgelehnt.aus;
  EXPECT_NE(abgelehnt.aus.find("Fehler: Das Zertifikat wurde nicht angenommen: "), std::string::npos)
      << abgelehnt.aus;
  EXPECT_EQ(abbild(t_ / "pd"), vorher);
  EXPECT_EQ(reste(t_ / "tmp"), std::vector<std::string>{});

  // The operator's certificate, checked against the configured CA file; the service is not
  // started on "nein".
  auto ca = testcerts::Erzeuge({.CN = "Test-Betreiber CA", .CA = true});
  ASSERT_TRUE(ca) << ca.error().Text();
  auto zert = zertifikat::test::Ausstellen(*ca, lies(csr()));
  ASSERT_TRUE(zert) << zert.error().Text();
  schreibe(t_ / "home/client.crt", *zert);
  schreibe(t_ / "home/ca.crt", ca->CertPem);
  const std::string caUmgebung = "VTRO_CA_DATEI=" + (t_ / "home/ca.crt").string();
  const Ende eingelegt = rufe((t_ / "home/client.crt").string() + "\nnein\n", {caUmgebung});
  EXPECT_EQ(eingelegt.status, 0) << eingelegt.aus;
  EXPECT_NE(eingelegt.aus.find("+  Zertifikat eingelegt: " + (t_ / "home/client.crt").string() + "\n"),
            std::string::npos)
      << eingelegt.aus;
  EXPECT_NE(eingelegt.aus.find("Fertig — das Zertifikat ist eingelegt.\n"), std::string::npos);
  EXPECT_EQ(lies(vc() / "certs/client.crt"), *zert);
  EXPECT_EQ(lies(t_ / "aufrufe").find("start "), std::string::npos);

  const Ende fertig = rufe("", {caUmgebung});
  EXPECT_EQ(fertig.status, 0) << fertig.aus;
  EXPECT_NE(fertig.aus.find("vtro-connector selftest\n"), std::string::npos) << fertig.aus;
  EXPECT_NE(fertig.aus.find("vtro-connector diagnose\n"), std::string::npos);

  // Neither the administrator's password nor the generated one shows up anywhere else: output,
  // files (the generated one only in the configuration), the stub's calls and environment, the
  // server log with every statement.
  const std::string erzeugt = connectorDsn().substr(connectorDsn().find(':', 12) + 1);
  const std::string erzeugtKennwort = erzeugt.substr(0, erzeugt.find('@'));
  ASSERT_GE(erzeugtKennwort.size(), 16u);
  std::map<std::string, std::string> texte = abbild(t_);
  texte["Ausgaben"] = ausgaben_;
  texte["Serverprotokoll"] = lies(cluster_->serverLog());
  ASSERT_NE(texte["Serverprotokoll"].find("vtro_ext"), std::string::npos) << "log_statement=all wirkt nicht";
  for (const auto& [name, inhalt] : texte) {
    EXPECT_EQ(inhalt.find(kKanarie), std::string::npos) << name << ": " << inhalt.substr(inhalt.find(kKanarie) < 300 ? 0 : inhalt.find(kKanarie) - 300, 400);
    EXPECT_EQ(inhalt.find("Ka%40n"), std::string::npos) << name << " (URL-kodiert)";
    if (name != konf().string()) {
      EXPECT_EQ(inhalt.find(erzeugtKennwort), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace vtro::cmd
