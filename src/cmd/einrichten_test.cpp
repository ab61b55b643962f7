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
#include <poll.h>
#include <pty.h>
#include <termios.h>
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

#include <libpq-fe.h>

#include "certs/testcerts.h"
#include "cmd/testwelt.h"
#include "config/config.h"
#include "dateirechte/dateirechte.h"
#include "db/testhilfe.h"
#include "testhilfe/dateien.h"
#include "testhilfe/systemctl.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "testhilfe/aussteller.h"
#include "zertifikat/zertifikat.h"
#include "state/state.h"
#include "state/testdaten.h"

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

using testhilfe::Lies;
using testhilfe::Schreibe;

struct Ende {
  int status = -1;
  std::string aus;  // standard output and error together
};

// The connector started with `einrichten`, its standard input from a file, its output into a
// file; the process can be killed at any moment.
class Kind {
 public:
  // Standard input from the file `ein`, or from the descriptor `einFd` when it is not -1.
  Kind(const std::vector<std::string>& args, const fs::path& ein, const fs::path& aus, int einFd = -1) : aus_(aus) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (einFd >= 0)
      posix_spawn_file_actions_adddup2(&fa, einFd, 0);
    else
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
    e.aus = Lies(aus_);
    return e;
  }
  void toeten() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }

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
      r[e.path().string()] = Lies(e.path());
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
                     testpg::Ausfuehren(testpg::SuperDsn(),
                                        "CREATE ROLE vtro_einrichten_schwach LOGIN PASSWORD 'schwach'")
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
    testhilfe::SystemctlStubAnlegen(t_);
    Schreibe(t_ / "aufrufe", "");
    Schreibe(t_ / "umgebung", "");

    neueWelt();
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    k_.reset();
    if (!t_.empty()) fs::remove_all(t_);
  }
  static void pruefe(const std::string& fehler) { ASSERT_EQ(fehler, ""); }

  // A fresh customer database on a server without a connector, an empty ProgramData.
  void neueWelt() {
    k_.reset();
    k_ = std::make_unique<KundenDb>(Stand::Kern);
    pruefe(k_->Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'"));
    pruefe(k_->Super(
        "INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
        "(1, 'EIGEN', 'Eigene Firma GmbH', 'dispo@eigen.example', 0), "
        "(2, 'SPEDA', 'Spedition Anders KG', 'a@anders.example', 0), (3, 'WEG', 'Geloescht AG', '', 1)"));
    pruefe(k_->Super(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
        "ALTER ROLE vtro_connector PASSWORD NULL; END IF; END $$"));
    fs::remove_all(t_ / "pd");
    fs::create_directories(t_ / "pd");
    fs::remove(unit());
    antworten_.clear();
  }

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

  // With answers given by the test while the process runs: a pipe on standard input.
  struct Gespraech {
    std::unique_ptr<Kind> kind;
    int fd = -1;
    fs::path aus;
    void sage(const std::string& text) const { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }
    bool warteAuf(const std::string& text, std::chrono::milliseconds hoechstens = 30s) const {
      const auto bis = std::chrono::steady_clock::now() + hoechstens;
      while (std::chrono::steady_clock::now() < bis) {
        if (Lies(aus).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    }
    ~Gespraech() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::unique_ptr<Gespraech> gespraech(const std::vector<std::string>& umgebung = {}) {
    int rohr[2];
    EXPECT_EQ(pipe2(rohr, O_CLOEXEC), 0);
    auto g = std::make_unique<Gespraech>();
    g->aus = t_ / ("ausgabe" + std::to_string(++n_));
    g->kind = std::make_unique<Kind>(befehl(umgebung), "", g->aus, rohr[0]);
    ::close(rohr[0]);
    g->fd = rohr[1];
    return g;
  }

  std::unique_ptr<Kind> starte(const std::string& antworten, const std::vector<std::string>& umgebung = {}) {
    Schreibe(t_ / "antworten", antworten);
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
    std::istringstream s(Lies(konf()));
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
  const std::string u = Lies(unit());
  EXPECT_NE(u.find("ExecStart=\"" + programm().string() + "\" run\n"), std::string::npos) << u;
  const std::string aufrufe = Lies(t_ / "aufrufe");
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
  auto fremdesZert = testhilfe::Ausstellen(*fremd, Lies(csr()));
  ASSERT_TRUE(fremdesZert) << fremdesZert.error().Text();
  Schreibe(t_ / "home/fremd.crt", *fremdesZert);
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
  auto zert = testhilfe::Ausstellen(*ca, Lies(csr()));
  ASSERT_TRUE(zert) << zert.error().Text();
  Schreibe(t_ / "home/client.crt", *zert);
  Schreibe(t_ / "home/ca.crt", ca->CertPem);
  const std::string caUmgebung = "VTRO_CA_DATEI=" + (t_ / "home/ca.crt").string();
  const Ende eingelegt = rufe((t_ / "home/client.crt").string() + "\nnein\n", {caUmgebung});
  EXPECT_EQ(eingelegt.status, 0) << eingelegt.aus;
  EXPECT_NE(eingelegt.aus.find("+  Zertifikat eingelegt: " + (t_ / "home/client.crt").string() + "\n"),
            std::string::npos)
      << eingelegt.aus;
  EXPECT_NE(eingelegt.aus.find("Fertig — das Zertifikat ist eingelegt.\n"), std::string::npos);
  EXPECT_EQ(Lies(vc() / "certs/client.crt"), *zert);
  EXPECT_EQ(Lies(t_ / "aufrufe").find("start "), std::string::npos);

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
  texte["Serverprotokoll"] = Lies(cluster_->serverLog());
  ASSERT_NE(texte["Serverprotokoll"].find("vtro_ext"), std::string::npos) << "log_statement=all wirkt nicht";
  for (const auto& [name, inhalt] : texte) {
    EXPECT_EQ(inhalt.find(kKanarie), std::string::npos) << name << ": " << inhalt.substr(inhalt.find(kKanarie) < 300 ? 0 : inhalt.find(kKanarie) - 300, 400);
    EXPECT_EQ(inhalt.find("Ka%40n"), std::string::npos) << name << " (URL-kodiert)";
    if (name != konf().string()) {
      EXPECT_EQ(inhalt.find(erzeugtKennwort), std::string::npos) << name;
    }
  }
}

// Killed at random moments, some aimed at the password step: every rerun reaches the same clean
// end, nobody is locked out and no temporary file is left behind.
TEST_F(Einrichten, AbbruchUndNeustartEndenSauber) {
  std::mt19937 zufall(std::random_device{}());
  for (int versuch = 0; versuch < versuche(); ++versuch) {
    SCOPED_TRACE("Versuch " + std::to_string(versuch));
    neueWelt();
    const std::string a = antworten();
    auto kind = starte(a);
    const fs::path aus = t_ / ("ausgabe" + std::to_string(n_));
    if (versuch % 2 == 0) {
      // Right after the hardening, while the password is set and stored.
      const auto bis = std::chrono::steady_clock::now() + 30s;
      while (Lies(aus).find("[2/8]") == std::string::npos && std::chrono::steady_clock::now() < bis)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(zufall() % 40));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(zufall() % 1500));
    }
    kind->toeten();
    const Ende getoetet = kind->warte();
    ausgaben_ += getoetet.aus;

    // The rerun: the dialogue again, unless the run got as far as the certificate part.
    const auto ende = [](const std::string& t) { return t.substr(t.size() > 900 ? t.size() - 900 : 0); };
    SCOPED_TRACE("getötet:\n" + ende(getoetet.aus));
    if (erledigt().size() < 8) {
      const Ende wieder = rufe(a);
      SCOPED_TRACE("wieder:\n" + ende(wieder.aus));
      ASSERT_EQ(wieder.status, 0);
      fertigPruefen();
    } else {
      fertigPruefen();
    }
  }
}

// The database server stops while the run waits on it: the run ends at once with its error,
// the rerun after the restart finishes.
TEST_F(Einrichten, DatenbankFaelltMittenImLaufAus) {
  const std::string a = antworten();
  const std::string bisZumStart = a.substr(0, a.rfind("ja\n"));
  auto g = gespraech();
  g->sage(bisZumStart);
  ASSERT_TRUE(g->warteAuf("Jetzt einrichten?")) << Lies(g->aus);
  // A transaction of the application holds the partner table: the schema step waits for it.
  PGconn* halter = PQconnectdb(k_->SuperDsn().c_str());
  ASSERT_EQ(PQstatus(halter), CONNECTION_OK);
  PQclear(PQexec(halter, "BEGIN; LOCK TABLE tauschpartner IN ACCESS EXCLUSIVE MODE"));
  g->sage("ja\n");
  ASSERT_TRUE(g->warteAuf("Die Einrichtung läuft"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Lies(g->aus).find("[1/8]"), std::string::npos) << "der Schritt muss warten";

  ASSERT_TRUE(cluster_->anhalten());
  const auto gestoppt = std::chrono::steady_clock::now();
  const Ende e = g->kind->warte(60s);
  PQfinish(halter);
  EXPECT_LT(std::chrono::steady_clock::now() - gestoppt, 20s);
  EXPECT_EQ(e.status, 1) << e.aus;
  EXPECT_NE(e.aus.find("[1/8] x "), std::string::npos) << e.aus;
  EXPECT_NE(e.aus.find("Die Einrichtung wurde abgebrochen.\n"), std::string::npos) << e.aus;
  EXPECT_NE(e.aus.find("Ein erneuter Start\nsetzt an dieser Stelle fort und wiederholt nichts.\n"), std::string::npos);
  ausgaben_ += e.aus;

  ASSERT_TRUE(cluster_->fortsetzen());
  const Ende wieder = rufe(a);
  ASSERT_EQ(wieder.status, 0) << wieder.aus;
  fertigPruefen();
}

// Answers the dialogue does not take: it says why and asks again (a list shown again, the
// access data with the earlier answers as defaults); "ja" and "j" in any case start the setup,
// "nein" does not. Rows that end with the input end leave everything untouched.
TEST_F(Einrichten, UnpassendeAntwortenFragenNochmal) {
  const std::string a = antworten();
  const std::string port = std::getenv("VTRO_TEST_PG_PORT");
  const std::string db = nummer(rufe(zugang()).aus, k_->Name());
  const std::string bisLos = a.substr(0, a.rfind("ja\n"));
  const std::string liste = fmt::format("  {:>2}  {}\n", db, k_->Name());  // the list's line of the database
  struct Fall {
    std::string name, antworten;
    std::vector<std::string> folgt;  // in this order
    int status;
    bool laeuft = false;  // the setup starts
  };
  const std::string eingabeEnde = "Fehler: Eingabe beendet — die Einrichtung wurde abgebrochen — es wurde nichts verändert\n";
  const std::vector<Fall> faelle = {
      {"Nummer ausserhalb", zugang() + "0\n99\n",
       {liste, "x  „0“ steht nicht in der Liste. Bitte eine Nummer von 1 bis ", liste,
        "x  „99“ steht nicht in der Liste.", liste, eingabeEnde},
       1},
      {"leer", zugang() + "\n", {liste, "x  Noch nichts gewählt: Bitte die Datenbank des Veltranos wählen.\n", liste, eingabeEnde}, 1},
      {"Buchstaben", zugang() + "zwei\n" + db + "\n",
       {liste, "x  „zwei“ steht nicht in der Liste.", liste, "Womit meldet sich das Veltrano an?\n", eingabeEnde},
       1},
      {"falsches Kennwort", fmt::format("127.0.0.1\n{}\n{}\nkein-gueltiges-pw\n\n\n\n{}\n", port, kAdmin, kKanarie),
       {"x  Verbindung nicht aufbaubar: Benutzer oder Kennwort falsch.\n", "Bitte die Zugangsdaten noch einmal eingeben.\n",
        "Server [127.0.0.1]: ", "Port [" + port + "]: ", fmt::format("Administrator-Benutzer [{}]: ", kAdmin), liste,
        eingabeEnde},
       1},
      {"unklare Bestätigung", bisLos + "vielleicht\n", {"Bitte „ja“ oder „nein“ eingeben.\nJetzt einrichten?", eingabeEnde}, 1},
      {"nein", bisLos + "nein\n", {"Fehler: die Einrichtung wurde nicht gestartet — es wurde nichts verändert\n"}, 1},
      // Only the confirmation: the answers before it are those of the world at that moment.
      {"Ja", "Ja\n", {"[8/8] ", "Fertig — es fehlt nur noch das Zertifikat.\n"}, 0, true},
      {"J", " J \n", {"[8/8] ", "Fertig — es fehlt nur noch das Zertifikat.\n"}, 0, true},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    std::string eingabe = f.antworten;
    if (f.laeuft) {
      const std::string jetzt = antworten();
      eingabe = jetzt.substr(0, jetzt.rfind("ja\n")) + f.antworten;
    }
    const Ende e = rufe(eingabe);
    EXPECT_EQ(e.status, f.status) << e.aus;
    std::size_t ab = 0;
    for (const auto& t : f.folgt) {
      const auto i = e.aus.find(t, ab);
      EXPECT_NE(i, std::string::npos) << "„" << t << "“ nach Stelle " << ab << "\n" << e.aus;
      if (i != std::string::npos) ab = i + t.size();
    }
    EXPECT_EQ(schemaDa(), f.laeuft);
    if (f.laeuft) {
      fertigPruefen();
      // The next row starts on a server without a connector.
      neueWelt();
    }
  }
}

// Answers and situations that must stop the setup before it writes anything: its text, exit
// status 1, no file, no schema, no password.
TEST_F(Einrichten, VerweigerungenLassenAllesUnberuehrt) {
  const std::string a = antworten();
  const std::string port = std::getenv("VTRO_TEST_PG_PORT");
  const std::string db = nummer(rufe(zugang()).aus, k_->Name());
  // Answers up to the role, then role and partner as found.
  const std::string bisRolle = zugang() + db + "\n";
  const std::string ab = a.substr(bisRolle.size());  // "rolle\nfirma\nja\n"
  const std::string rolle = ab.substr(0, ab.find('\n'));

  einrichtung::Marke fremd;
  fremd.Host = "127.0.0.1";
  fremd.Port = port;
  fremd.Datenbank = "eine_andere_datenbank";

  struct Fall {
    std::string name, antworten, vorher, nachher, text;
    bool markeAnderswo = false;
  };
  const std::vector<Fall> faelle = {
      {"falsches Kennwort", fmt::format("127.0.0.1\n{}\n{}\nkein-gueltiges-pw\n", port, kAdmin), "", "",
       "x  Verbindung nicht aufbaubar: Benutzer oder Kennwort falsch.\n"},
      {"kein Superuser", fmt::format("127.0.0.1\n{}\nvtro_einrichten_schwach\nschwach\n{}\n", port, db), "", "",
       "Fehler: die Prüfung hat Fehler gefunden"},
      {"leere Wahl", zugang() + "\n", "", "", "x  Noch nichts gewählt: Bitte die Datenbank des Veltranos wählen.\n"},
      {"Server ohne Namen", "host?sslmode=disable\n", "", "",
       "Fehler: Server \"host?sslmode=disable\" ist weder ein Rechnername noch eine IP-Adresse — es wurde nichts"},
      {"Port ausserhalb", "127.0.0.1\n70000\n", "", "", "Fehler: Port \"70000\" ist keine Zahl von 1 bis 65535"},
      {"Fassung 3.3.6.3", bisRolle, "UPDATE system SET value = '3.3.6.3' WHERE key = 'version'",
       "UPDATE system SET value = '3.3.7' WHERE key = 'version'", "x  Veltrano-Fassung: 3.3.6.3 — gebraucht wird"},
      {"Partner nicht in der Liste", bisRolle + rolle + "\n9\n", "", "", "x  „9“ steht nicht in der Liste."},
      {"gelöschter Partner per Schlüssel", bisRolle + rolle + "\n3\n", "", "", "steht nicht in der Liste"},
      {"nicht gestartet", a.substr(0, a.rfind("ja\n")) + "nein\n", "", "",
       "Fehler: die Einrichtung wurde nicht gestartet — es wurde nichts verändert\n"},
      {"Kennwort ohne Marke", bisRolle, "ALTER ROLE vtro_connector LOGIN PASSWORD 'von-woanders'",
       "ALTER ROLE vtro_connector PASSWORD NULL", "x  Connector für diese Datenbank: "},
      {"Marke für eine andere Datenbank", bisRolle, "ALTER ROLE vtro_connector LOGIN PASSWORD 'von-woanders'",
       "ALTER ROLE vtro_connector PASSWORD NULL", "x  Connector für diese Datenbank: ", true},
  };
  pruefe(testpg::Ausfuehren(testpg::SuperDsn(), "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = "
                                                "'vtro_connector') THEN CREATE ROLE vtro_connector LOGIN; END IF; END $$"));
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove_all(t_ / "pd");
    fs::create_directories(t_ / "pd");
    if (f.markeAnderswo) {
      fs::create_directories(vc());
      for (const char* schritt : {"schema", "haertung", "kennwort"})
        ASSERT_TRUE(fremd.Vermerken(einrichtung::MarkePfad(konf().string()), "1.0.0", schritt));
    }
    const auto vorher = abbild(t_ / "pd");
    if (!f.vorher.empty()) pruefe(k_->Super(f.vorher));
    const Ende e = rufe(f.antworten);
    if (!f.nachher.empty()) pruefe(k_->Super(f.nachher));
    EXPECT_EQ(e.status, 1) << e.aus;
    EXPECT_NE(e.aus.find(f.text), std::string::npos) << e.aus;
    EXPECT_EQ(abbild(t_ / "pd"), vorher);
    EXPECT_FALSE(schemaDa());
  }
  EXPECT_EQ(Lies(t_ / "aufrufe"), "");

  // Ctrl+C at a prompt.
  auto g = gespraech();
  ASSERT_TRUE(g->warteAuf("Server [localhost]: "));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(g->kind->pid(), SIGINT), 0);
  const Ende e = g->kind->warte(20s);
  EXPECT_EQ(e.status, 1) << e.aus;
  EXPECT_NE(e.aus.find("Fehler: die Einrichtung wurde abgebrochen (Strg+C) — es wurde nichts verändert\n"),
            std::string::npos)
      << e.aus;
}

// A stop the administrator must mend: the application's role without INHERIT stops the
// hardening, a connection in the environment stops the password step (it would shadow the one
// the setup stores); after the mend the rerun finishes what is left.
TEST_F(Einrichten, HaltMitHinweisUndFortsetzung) {
  const std::string a = antworten();
  pruefe(k_->Super(fmt::format("ALTER ROLE {} NOINHERIT", db::test::kAppRolle)));
  const Ende ohneErben = rufe(a);
  EXPECT_EQ(ohneErben.status, 1) << ohneErben.aus;
  EXPECT_NE(ohneErben.aus.find("[2/8] x "), std::string::npos) << ohneErben.aus;
  EXPECT_NE(ohneErben.aus.find("INHERIT"), std::string::npos) << ohneErben.aus;
  pruefe(k_->Super(fmt::format("ALTER ROLE {} INHERIT", db::test::kAppRolle)));

  const Ende mitUmgebung = rufe(a, {"VTRO_DB_DSN=postgres://jemand@127.0.0.1:1/andere"});
  EXPECT_EQ(mitUmgebung.status, 1) << mitUmgebung.aus;
  EXPECT_NE(mitUmgebung.aus.find("[1/8] ! übersprungen — bereits erledigt\n"), std::string::npos) << mitUmgebung.aus;
  EXPECT_NE(mitUmgebung.aus.find("[3/8] x "), std::string::npos) << mitUmgebung.aus;
  EXPECT_NE(mitUmgebung.aus.find("Umgebung"), std::string::npos) << mitUmgebung.aus;

  const Ende wieder = rufe(a);
  ASSERT_EQ(wieder.status, 0) << wieder.aus;
  EXPECT_NE(wieder.aus.find("Ein früherer Lauf ist nicht fertig geworden."), std::string::npos);
  fertigPruefen();
}

// The service could not be registered: a hint that names the remedy, the step is recorded
// anyway (no second pass through the questions), the half-written unit is gone again, and
// `dienst einrichten` registers the program the setup placed.
TEST_F(Einrichten, DienstNachholenNachGescheiterterRegistrierung) {
  const std::string a = antworten();
  Schreibe(t_ / "fehler-enable", "Failed to enable unit: Zugriff verweigert\n");
  const Ende erst = rufe(a);
  EXPECT_EQ(erst.status, 0) << erst.aus;
  EXPECT_NE(erst.aus.find("[6/8] ! Dienst: Dienst vtro-connector nicht anlegbar: systemd meldet: Failed to enable "
                          "unit: Zugriff verweigert — kein Dienst eingetragen. Nachholen, sobald der Dienstverwalter "
                          "erreichbar ist: vtro-connector dienst einrichten\n[7/8] "),
            std::string::npos)
      << erst.aus;
  EXPECT_EQ(erledigt().size(), 8u);
  EXPECT_FALSE(fs::exists(unit()));
  fs::remove(t_ / "fehler-enable");

  const Ende wieder = rufe("\n");
  EXPECT_EQ(wieder.status, 0) << wieder.aus;
  EXPECT_EQ(wieder.aus.find("Server ["), std::string::npos) << wieder.aus;
  EXPECT_NE(wieder.aus.find("!  Kein Dienst eingetragen — nachholen mit: vtro-connector dienst einrichten\n"),
            std::string::npos)
      << wieder.aus;

  std::vector<std::string> dienst = befehl({});
  dienst.back() = "dienst";
  dienst.push_back("einrichten");
  Schreibe(t_ / "leer", "");
  Kind k(dienst, t_ / "leer", t_ / "ausgabe-dienst");
  const Ende eingerichtet = k.warte();
  ASSERT_EQ(eingerichtet.status, 0) << eingerichtet.aus;
  EXPECT_NE(Lies(unit()).find("ExecStart=\"" + programm().string() + "\" run\n"), std::string::npos);
  fertigPruefen();
}


// ---------------------------------------------------------------- uninstall

// The connector in a pseudo-terminal: what it prints is collected, answers are typed.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Reads until `text` appeared after what earlier waits consumed.
  bool warteAuf(const std::string& text, std::chrono::milliseconds hoechstens = 30s) {
    const auto bis = std::chrono::steady_clock::now() + hoechstens;
    for (;;) {
      if (auto i = aus_.find(text, gelesen_); i != std::string::npos) {
        gelesen_ = i + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > bis || !lesen(100)) return false;
    }
  }
  void tippe(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  // The terminal's local modes as the program left them.
  tcflag_t modus() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 ? t.c_lflag : 0;
  }
  int ende(std::chrono::milliseconds hoechstens = 60s) {
    const auto bis = std::chrono::steady_clock::now() + hoechstens;
    while (lesen(50) && std::chrono::steady_clock::now() < bis) {
    }
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > bis) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Everything printed, without the terminal's carriage returns.
  std::string aus() const {
    std::string r;
    for (char c : aus_)
      if (c != '\r') r.push_back(c);
    return r;
  }
  pid_t pid() const { return pid_; }

 private:
  // False at the end of the output.
  bool lesen(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char puffer[4096];
    const ssize_t n = ::read(master_, puffer, sizeof puffer);
    if (n <= 0) return false;
    aus_.append(puffer, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  std::string aus_;
  std::size_t gelesen_ = 0;
};

class Deinstallieren : public Einrichten {
 protected:
  // `deinstallieren` as the launcher starts it, with the unit folder in place and, when given,
  // `eingehaengt` bind-mounted onto the folder "eingehaengt" inside the connector's folder.
  std::vector<std::string> deinstBefehl(const fs::path& eingehaengt = {}) const {
    std::vector<std::string> a = {"env",
                                  "-i",
                                  "PATH=" + (t_ / "bin").string() + ":/usr/bin:/bin",
                                  "ProgramData=" + (t_ / "pd").string(),
                                  "HOME=" + (t_ / "home").string(),
                                  "TMPDIR=" + (t_ / "tmp").string(),
                                  "TERM=dumb",
                                  "VTRO_AUFRUFER_WARTET=1",
                                  "unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "sh",
                                  "-c"};
    std::string skript = "mount --bind \"$0\" /etc/systemd/system";
    if (!eingehaengt.empty())
      skript += " && mount --bind '" + eingehaengt.string() + "' '" + (vc() / "eingehaengt").string() + "'";
    a.push_back(skript + " && exec \"$@\"");
    a.push_back((t_ / "units").string());
    a.push_back(VTRO_CONNECTOR_BIN);
    a.push_back("deinstallieren");
    return a;
  }
  // A digest of every row of the extension schema's tables.
  std::string extDaten() const {
    return k_->Wert(
        "SELECT string_agg(c.relname || '=' || (xpath('/row/n/text()', query_to_xml(format("
        "'SELECT md5(coalesce(string_agg(t::text, ''|'' ORDER BY t::text), '''')) AS n FROM vtro_ext.%I t', "
        "c.relname), false, true, '')))[1]::text, ',' ORDER BY c.relname) FROM pg_class c JOIN pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname = 'vtro_ext' AND c.relkind = 'r'");
  }
  std::string kennwortGesetzt() const {
    return k_->Wert("SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = 'vtro_connector'");
  }
};

// Setup, then the full uninstall at a terminal with two uploads waiting: the unit goes, the
// server is released and counter-checked, the mark's folder goes; the staged partner answers
// stay; the administrator's password shows up nowhere (output, the process's command line and
// environment, the server's statement log); and a new setup on the same server then succeeds.
TEST_F(Deinstallieren, GanzUndDanachNeuEinrichten) {
  const Ende e = rufe(antworten());
  ASSERT_EQ(e.status, 0) << e.aus;
  ASSERT_EQ(kennwortGesetzt(), "t");
  pruefe(k_->Super(
      "INSERT INTO vtro_ext.saldo_bestaetigung (command_id, cloud_confirmation_id, tp_key, lt_key, bewegung_key, "
      "decision) VALUES ('c1', 'k1', 2, 1, 100, 'confirmed')"));
  const std::string extVorher = extDaten();
  ASSERT_NE(extVorher.find("saldo_bestaetigung="), std::string::npos) << extVorher;
  {
    auto st = state::State::Open((vc() / "state.db").string());
    ASSERT_TRUE(st) << st.error().Text();
    auto jetzt = timeutil::ParseInstant("2026-01-20T10:00:00Z");
    ASSERT_TRUE(jetzt);
    ASSERT_TRUE((*st)->Einreihen(state::testdaten::Beispielupload("2025-11", "2025-11-30", "nov"), *jetzt));
    ASSERT_TRUE((*st)->Einreihen(state::testdaten::Beispielupload("2025-12", "2025-12-31", "dez"), *jetzt));
    ASSERT_TRUE((*st)->Close());
  }
  Schreibe(t_ / "aufrufe", "");

  Terminal term(deinstBefehl());
  ASSERT_TRUE(term.warteAuf("Connector jetzt entfernen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe(" Ja \n");
  ASSERT_TRUE(term.warteAuf("  Datenbank für eine neue Einrichtung freigeben? Zum Bestätigen „ja“ eintippen: "))
      << term.aus();
  term.tippe("ja\n");
  ASSERT_TRUE(term.warteAuf("  Benutzer des PostgreSQL-Administrators [postgres]: ")) << term.aus();
  term.tippe(std::string(kAdmin) + "\n");
  ASSERT_TRUE(term.warteAuf("es erscheint beim Tippen nicht: ")) << term.aus();
  // Echo off, Ctrl+C still a signal.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(term.modus() & ECHO, 0u);
  EXPECT_NE(term.modus() & ISIG, 0u);
  term.tippe(std::string(kKanarie) + "\n");
  ASSERT_TRUE(term.warteAuf("  Ordner löschen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  // The secret was typed and used: it is in neither the command line nor the environment.
  const std::string prozess =
      Lies(fmt::format("/proc/{}/cmdline", term.pid())) + Lies(fmt::format("/proc/{}/environ", term.pid()));
  EXPECT_NE(prozess.find("deinstallieren"), std::string::npos);
  term.tippe("ja\n");
  ASSERT_TRUE(term.warteAuf("  Trotzdem löschen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe("ja\n");
  const int status = term.ende();
  const std::string aus = term.aus();
  EXPECT_EQ(status, 0) << aus;

  for (const std::string& t : {
           std::string("  Dienst vtro-connector:  angehalten\n"),
           "  Datenbankserver:        127.0.0.1, Port " + std::string(std::getenv("VTRO_TEST_PG_PORT")) + "\n",
           std::string("\nDienst vtro-connector\n  Entfernt.\n"),
           std::string("  Freigegeben. Für diesen Datenbankserver ist jetzt kein Connector mehr\n  vermerkt.\n"),
           std::string("  Achtung: In der Zustandsdatei warten noch 2 Uploads, die die Cloud noch\n"),
           std::string("  Gelöscht.\n"),
           std::string("Übersicht\n  Dienst:     entfernt\n  Datenbank:  freigegeben\n  Ordner:     gelöscht\n"),
           std::string("Ein lesbares\nZertifikat fand das Programm hier nicht;"),
       })
    EXPECT_NE(aus.find(t), std::string::npos) << t << "\n---\n" << aus;
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_NE(Lies(t_ / "aufrufe").find("disable vtro-connector.service"), std::string::npos) << Lies(t_ / "aufrufe");
  EXPECT_EQ(kennwortGesetzt(), "f");
  EXPECT_FALSE(fs::exists(fs::symlink_status(vc())));
  EXPECT_EQ(extDaten(), extVorher) << "was der Connector in die Datenbank schrieb, bleibt";

  const std::map<std::string, std::string> texte = {{"Terminal", aus},
                                                    {"Prozess", prozess},
                                                    {"Serverprotokoll", Lies(cluster_->serverLog())},
                                                    {"Systemctl", Lies(t_ / "aufrufe") + Lies(t_ / "umgebung")}};
  for (const auto& [name, inhalt] : texte) {
    EXPECT_EQ(inhalt.find(kKanarie), std::string::npos) << name;
    EXPECT_EQ(inhalt.find("Ka%40n"), std::string::npos) << name << " (URL-kodiert)";
  }

  // The server is free again: a new setup on this machine goes through.
  const Ende neu = rufe(antworten());
  EXPECT_EQ(neu.status, 0) << neu.aus;
  fertigPruefen();
}

// Ctrl+C at the password prompt: echo back on, "abgebrochen" in the overview, exit status 1,
// nothing changed at the database. Then the folder, which holds a mount and a mark without the
// password step: the mount is not entered, what lies outside stays, the mark stays too.
TEST_F(Deinstallieren, StrgCAmKennwortUndEinhaengungImOrdner) {
  fs::create_directories(vc() / "eingehaengt");
  fs::create_directories(t_ / "draussen");
  Schreibe(t_ / "draussen/wert", "bleibt");
  Schreibe(vc() / "connector.conf", "VTRO_LOG_LEVEL=info\n");
  einrichtung::Marke marke;
  marke.Erledigt = std::vector<std::string>{"schema"};
  ASSERT_TRUE(marke.Schreiben(einrichtung::MarkePfad(konf().string())));
  pruefe(k_->Super("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
                   "CREATE ROLE vtro_connector LOGIN; END IF; END $$"));
  pruefe(k_->Super("ALTER ROLE vtro_connector PASSWORD 'vorher'"));

  {
    Terminal term(deinstBefehl(t_ / "draussen"));
    ASSERT_TRUE(term.warteAuf("Connector jetzt entfernen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
    term.tippe("ja\n");
    ASSERT_TRUE(term.warteAuf("freigeben? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
    term.tippe("ja\n");
    ASSERT_TRUE(term.warteAuf("läuft? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
    term.tippe("ja\n");
    ASSERT_TRUE(term.warteAuf("  Datenbankserver [localhost]: ")) << term.aus();
    term.tippe("\n");
    ASSERT_TRUE(term.warteAuf("  Port [5432]: ")) << term.aus();
    term.tippe(std::string(std::getenv("VTRO_TEST_PG_PORT")) + "\n");
    ASSERT_TRUE(term.warteAuf("[postgres]: ")) << term.aus();
    term.tippe(std::string(kAdmin) + "\n");
    ASSERT_TRUE(term.warteAuf("es erscheint beim Tippen nicht: ")) << term.aus();
    std::this_thread::sleep_for(200ms);
    term.tippe("qx7Tipp");
    std::this_thread::sleep_for(100ms);
    term.tippe("\x03");
    const int status = term.ende();
    const std::string aus = term.aus();
    EXPECT_EQ(status, 1) << aus;
    EXPECT_NE(term.modus() & ECHO, 0u) << "Echo wieder an";
    EXPECT_NE(aus.find("  Datenbank:  abgebrochen\n"), std::string::npos) << aus;
    EXPECT_NE(aus.find("Fehler: mit Strg+C abgebrochen. An der Datenbank wurde nichts geändert.\n"), std::string::npos)
        << aus;
    EXPECT_EQ(aus.find("qx7Tipp"), std::string::npos) << aus;
  }
  EXPECT_EQ(kennwortGesetzt(), "t");

  Terminal term(deinstBefehl(t_ / "draussen"));
  ASSERT_TRUE(term.warteAuf("Connector jetzt entfernen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe("ja\n");
  ASSERT_TRUE(term.warteAuf("freigeben? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe("nein\n");
  ASSERT_TRUE(term.warteAuf("  Ordner löschen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe("ja\n");
  const int status = term.ende();
  const std::string aus = term.aus();
  EXPECT_EQ(status, 1) << aus;
  EXPECT_NE(aus.find("ist ein eingehängtes Dateisystem; das Programm geht dort nicht hinein"), std::string::npos)
      << aus;
  EXPECT_NE(aus.find("  Ordner:     nicht ganz gelöscht\n"), std::string::npos) << aus;
  EXPECT_EQ(Lies(t_ / "draussen/wert"), "bleibt");
  EXPECT_FALSE(fs::exists(vc() / "connector.conf"));
  EXPECT_TRUE(fs::exists(vc() / "einrichtung.json")) << "der Vermerk geht zuletzt, also hier gar nicht";
}

// The typed server and the administrator's password at the release: a server entry that tries
// to add connection parameters never reaches a server; a password of 1000 bytes with blanks,
// quotes and umlauts works and shows up nowhere.
TEST_F(Deinstallieren, FreigabeMitGetipptemServerUndLangemKennwort) {
  std::string lang;
  while (lang.size() < 1000) lang += "Ä ö\"'ß ";
  lang.resize(1000);
  std::string sqlKennwort;
  for (char c : lang) sqlKennwort += c == '\'' ? std::string("''") : std::string(1, c);
  pruefe(testpg::Ausfuehren(testpg::SuperDsn(),
                            "DROP ROLE IF EXISTS vtro_deinst_lang; CREATE ROLE vtro_deinst_lang SUPERUSER LOGIN "
                            "PASSWORD '" + sqlKennwort + "'"));
  pruefe(k_->Super("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
                   "CREATE ROLE vtro_connector LOGIN; END IF; END $$"));
  pruefe(k_->Super("ALTER ROLE vtro_connector PASSWORD 'vorher'"));
  const std::string port = std::getenv("VTRO_TEST_PG_PORT");

  struct Fall {
    std::string server, kennwort, zeigt, kennwortDanach;
  };
  const Fall faelle[] = {
      {"x?host=127.0.0.1", lang,
       "  Keine Verbindung zur Datenbank: Server \"x?host=127.0.0.1\" ist weder ein Rechnername noch eine IP-Adresse",
       "t"},
      {"127.0.0.1", lang, "  Freigegeben. Für diesen Datenbankserver ist jetzt kein Connector mehr\n  vermerkt.\n", "f"},
  };
  for (const auto& f : faelle) {
    Terminal term(deinstBefehl());
    ASSERT_TRUE(term.warteAuf("Connector jetzt entfernen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
    term.tippe("ja\n");
    ASSERT_TRUE(term.warteAuf("freigeben? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
    term.tippe("ja\n");
    ASSERT_TRUE(term.warteAuf("läuft? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
    term.tippe("JA\n");
    ASSERT_TRUE(term.warteAuf("  Datenbankserver [localhost]: ")) << term.aus();
    term.tippe(f.server + "\n");
    ASSERT_TRUE(term.warteAuf("  Port [5432]: ")) << term.aus();
    term.tippe(port + "\n");
    ASSERT_TRUE(term.warteAuf("[postgres]: ")) << term.aus();
    term.tippe("vtro_deinst_lang\n");
    ASSERT_TRUE(term.warteAuf("es erscheint beim Tippen nicht: ")) << term.aus();
    std::this_thread::sleep_for(200ms);
    term.tippe(f.kennwort + "\n");
    const int status = term.ende();
    const std::string aus = term.aus();
    EXPECT_NE(aus.find(f.zeigt), std::string::npos) << f.server << "\n" << aus;
    EXPECT_EQ(aus.find(lang.substr(0, 12)), std::string::npos) << f.server;
    EXPECT_EQ(kennwortGesetzt(), f.kennwortDanach) << f.server;
    // No folder here: "nicht vorhanden"; the overview decides the status.
    EXPECT_EQ(status, f.kennwortDanach == "f" ? 0 : 1) << aus;
  }
}

// Refused before anything changes: standard input not a terminal, no waiting caller (also
// "true" instead of "1"), an extra word.
TEST_F(Deinstallieren, Verweigerungen) {
  fs::create_directories(vc());
  Schreibe(vc() / "connector.conf", "VTRO_LOG_LEVEL=info\n");
  std::vector<std::string> ohneWarten = deinstBefehl();
  std::erase(ohneWarten, std::string("VTRO_AUFRUFER_WARTET=1"));
  std::vector<std::string> mitTrue = deinstBefehl();
  std::replace(mitTrue.begin(), mitTrue.end(), std::string("VTRO_AUFRUFER_WARTET=1"),
               std::string("VTRO_AUFRUFER_WARTET=true"));
  std::vector<std::string> extra = deinstBefehl();
  extra.push_back("--alles");
  const std::pair<std::vector<std::string>, std::string> faelle[] = {
      {deinstBefehl(), "Fehler: deinstallieren braucht ein Fenster für Rückfragen. Bitte starten Sie\n"},
      {ohneWarten, "Fehler: deinstallieren läuft nur über Deinstallieren.cmd im entpackten\n"},
      {mitTrue, "Fehler: deinstallieren läuft nur über Deinstallieren.cmd im entpackten\n"},
      {extra, "Fehler: unerwartete Angabe \"--alles\"\n"},
  };
  for (const auto& [befehl, fehler] : faelle) {
    Schreibe(t_ / "antworten", "ja\nja\nja\n");
    Kind k(befehl, t_ / "antworten", t_ / "ausgabe-v");
    const Ende e = k.warte(30s);
    EXPECT_EQ(e.status, 1) << e.aus;
    EXPECT_NE(e.aus.find(fehler), std::string::npos) << e.aus;
    EXPECT_EQ(e.aus.find("Übersicht"), std::string::npos) << e.aus;
    EXPECT_TRUE(fs::exists(vc() / "connector.conf"));
  }
}

// A machine whose service manager cannot be reached at all, at a terminal: the setup records
// all eight steps with the hint for the service, the next `einrichten` opens at the
// certificate, and `deinstallieren` still releases the database (the connector's role loses
// its password, the server takes a new connector) and removes the folder.
TEST_F(Deinstallieren, OhneDienstverwalterEinrichtenUndFreigeben) {
  const std::string a = antworten();
  Schreibe(t_ / "fehler-show",
           "System has not been booted with systemd as init system (PID 1). Can't operate.\nFailed to connect to bus: "
           "Host is down\n");
  const std::string grund =
      "Dienstverwalter nicht erreichbar: systemd meldet: System has not been booted with systemd as init system (PID "
      "1). Can't operate.; Failed to connect to bus: Host is down";
  {
    Terminal term(befehl({}));
    std::istringstream zeilen(a);
    for (const char* frage : {"Server [localhost]: ", "Port [5432]: ", "Administrator-Benutzer [postgres]: ",
                              "Kennwort: ", "Nummer: ", "Nummer: ", "Nummer: ", "Zum Start „ja“ eingeben: "}) {
      ASSERT_TRUE(term.warteAuf(frage)) << frage << "\n" << term.aus();
      std::string antwort;
      std::getline(zeilen, antwort);
      if (std::string_view(frage) == "Kennwort: ") std::this_thread::sleep_for(200ms);
      term.tippe(antwort + "\n");
    }
    EXPECT_EQ(term.ende(), 0) << term.aus();
    const std::string aus = term.aus();
    for (int n = 1; n <= 8; ++n)
      EXPECT_NE(aus.find(fmt::format("\n[{}/8] ", n)), std::string::npos) << n << "\n" << aus;
    EXPECT_NE(aus.find("\n[6/8] ! Dienst: " + grund +
                       " — kein Dienst eingetragen. Nachholen, sobald der Dienstverwalter erreichbar ist: "
                       "vtro-connector dienst einrichten\n[7/8] "),
              std::string::npos)
        << aus;
    EXPECT_NE(aus.find("Fertig — es fehlt nur noch das Zertifikat.\n"), std::string::npos) << aus;
  }
  EXPECT_EQ(erledigt().size(), 8u);
  EXPECT_EQ(kennwortGesetzt(), "t");

  {
    Terminal term(befehl({}));
    ASSERT_TRUE(term.warteAuf("Pfad der Datei client.crt (leer: später): ")) << term.aus();
    term.tippe("\n");
    EXPECT_EQ(term.ende(), 0) << term.aus();
    const std::string aus = term.aus();
    EXPECT_EQ(aus.find("Server ["), std::string::npos) << aus;
    EXPECT_NE(aus.find("!  Kein Dienst eingetragen (" + grund + ") — nachholen, sobald der Dienstverwalter "
                       "erreichbar ist: vtro-connector dienst einrichten\n"),
              std::string::npos)
        << aus;
  }

  Terminal term(deinstBefehl());
  ASSERT_TRUE(term.warteAuf("Connector jetzt entfernen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe("ja\n");
  ASSERT_TRUE(term.warteAuf("  Datenbank für eine neue Einrichtung freigeben? Zum Bestätigen „ja“ eintippen: "))
      << term.aus();
  term.tippe("ja\n");
  ASSERT_TRUE(term.warteAuf("  Benutzer des PostgreSQL-Administrators [postgres]: ")) << term.aus();
  term.tippe(std::string(kAdmin) + "\n");
  ASSERT_TRUE(term.warteAuf("es erscheint beim Tippen nicht: ")) << term.aus();
  std::this_thread::sleep_for(200ms);
  term.tippe(std::string(kKanarie) + "\n");
  ASSERT_TRUE(term.warteAuf("  Ordner löschen? Zum Bestätigen „ja“ eintippen: ")) << term.aus();
  term.tippe("ja\n");
  const int status = term.ende();
  const std::string aus = term.aus();
  EXPECT_EQ(status, 0) << aus;
  for (const std::string& t : {
           "  Dienst vtro-connector:  nicht feststellbar, gilt als nicht eingerichtet\n  " + grund + "\n",
           std::string("  Freigegeben. Für diesen Datenbankserver ist jetzt kein Connector mehr\n  vermerkt.\n"),
           std::string("\nÜbersicht\n  Dienst:     nicht eingerichtet (Dienstverwalter nicht erreichbar)\n  "
                       "Datenbank:  freigegeben\n  Ordner:     gelöscht\n"),
       })
    EXPECT_NE(aus.find(t), std::string::npos) << t << "\n---\n" << aus;
  EXPECT_EQ(kennwortGesetzt(), "f");
  EXPECT_FALSE(fs::exists(fs::symlink_status(vc())));

  // The server takes a connector from elsewhere: a fresh machine (nothing of this one is left)
  // whose service manager answers.
  fs::remove(t_ / "fehler-show");
  const Ende neu = rufe(a);
  EXPECT_EQ(neu.status, 0) << neu.aus;
  fertigPruefen();
}

}  // namespace
}  // namespace vtro::cmd
