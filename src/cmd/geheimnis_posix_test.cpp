// No password leaves the connector: connector.conf files with a distinctive password planted in
// each way an administrator's editor may leave it (and one connection string in the
// environment). For each, the real program runs one cycle of `run --vordergrund`, `status`,
// `diagnose`, `selftest` and the console setup up to its summary (the administrator's
// password typed in); then every byte it wrote — standard output and error, the log, the
// status file, the report, the state — is searched for each password as typed,
// percent-encoded and in base64. The same outputs must still show the rest of each line.
//
// A PostgreSQL cluster of its own: the setup needs the connector's role without a password,
// which would lock out the tests that share a cluster. The connector logs in over the unix
// socket (trust), so any planted password lets it work.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/testwelt.h"
#include "db/testhilfe.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

// The administrator the setup logs in as; its password is typed at the console in every row.
constexpr const char* kAdmin = "vtro_geheimnis_admin";
constexpr const char* kAdminKennwort = "Adm1n Geh%eim'@7";

std::string prozent(std::string_view s, bool klein = false) {
  const char* hex = klein ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned wert = 0;
  int bits = -6;
  for (unsigned char c : s) {
    wert = (wert << 8) | c;
    bits += 8;
    while (bits >= 0) {
      out += abc[(wert >> bits) & 63];
      bits -= 6;
    }
  }
  if (bits > -6) out += abc[((wert << 8) >> (bits + 8)) & 63];
  return out;  // without padding: found inside a padded form as well
}

// Every form in which a password must not appear.
std::vector<std::string> formen(const std::string& g) {
  std::string form = prozent(g);
  for (std::size_t i = 0; (i = form.find("%20", i)) != std::string::npos;) form.replace(i, 3, "+");
  return {g, prozent(g), prozent(g, true), form, base64(g)};
}

// The program with an environment of its own, standard input from a file, output into files.
int laufe(const std::map<std::string, std::string>& umgebung, const std::vector<std::string>& args,
          const fs::path& ein, const fs::path& aus, const fs::path& err, std::chrono::seconds hoechstens = 120s) {
  std::vector<std::string> alle = {VTRO_CONNECTOR_BIN};
  alle.insert(alle.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : alle) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (const auto& [n, v] : umgebung) env.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, ein.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -2;
  const auto bis = std::chrono::steady_clock::now() + hoechstens;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > bis) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The number in front of `eintrag` in a numbered list of the dialogue ("  12  name").
std::string nummer(const std::string& aus, const std::string& eintrag) {
  std::istringstream s(aus);
  static const std::regex muster(R"(^ +([0-9]+)  (.*)$)");
  for (std::string z; std::getline(s, z);) {
    std::smatch m;
    if (std::regex_match(z, m, muster) && m[2] == eintrag) return m[1];
  }
  return "";
}

// One way of planting a password.
struct Fall {
  std::string name;
  std::vector<std::string> geheim;   // what must not appear (each in all its forms)
  std::string datei;                 // connector.conf
  std::string umgebungDsn;           // VTRO_DB_DSN of the environment, or empty
  std::vector<std::string> sichtbar; // what the outputs must still show
};

class Geheimnis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    cluster_ = new EigenerCluster();
    if (!cluster_->ok) return;
    welt_ = new Welt();
    ziel_ = new db::test::KundenDb(db::test::Stand::Kern);
    std::string literal;
    for (char c : std::string_view(kAdminKennwort)) literal += c == '\'' ? std::string("''") : std::string(1, c);
    const std::string fehler =
        testpg::Ausfuehren(testpg::SuperDsn(),
                           fmt::format("CREATE ROLE {} SUPERUSER LOGIN PASSWORD '{}'", kAdmin, literal)) +
        testpg::Ausfuehren(testpg::SuperDsn(), "ALTER ROLE vtro_connector PASSWORD NULL") +
        ziel_->Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'") +
        ziel_->Super("INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
                     "(1, 'EIGEN', 'Eigene Firma GmbH', 'dispo@eigen.example', 0)");
    cluster_->ok = fehler.empty();
    if (!fehler.empty()) std::cerr << fehler << "\n";
  }
  static void TearDownTestSuite() {
    delete ziel_;
    delete welt_;
    delete cluster_;
    ziel_ = nullptr;
    welt_ = nullptr;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "braucht root (die Einrichtung verlangt Administratorrechte)";
    ASSERT_TRUE(cluster_ && cluster_->ok) << "eigener PostgreSQL-Cluster startet nicht";
  }

  static inline EigenerCluster* cluster_ = nullptr;
  static inline Welt* welt_ = nullptr;
  static inline db::test::KundenDb* ziel_ = nullptr;
};

TEST_F(Geheimnis, KeinKennwortVerlaesstDasProgramm) {
  const Welt& w = *welt_;
  const std::string sock = std::getenv("VTRO_TEST_PG_SOCKDIR");
  const std::string port = std::getenv("VTRO_TEST_PG_PORT");
  const std::string db = w.k.Name();
  const std::string basis = fmt::format("host={} port={} user=vtro_connector dbname={} sslmode=disable", sock, port, db);
  const std::string ebene = "VTRO_LOG_LEVEL=debug\n";  // log lines at every level
  const std::string kvGesehen = basis + " password=***";

  const std::vector<Fall> faelle = {
      {"wert", {"Wert-Geh31m$7"}, ebene + "VTRO_DB_DSN=" + basis + " password=Wert-Geh31m$7\n", "", {kvGesehen}},
      {"zitiert",
       {"Zi tat'Ge\\heim", "Zi tat\\'Ge\\\\heim"},
       ebene + "VTRO_DB_DSN=" + basis + " password='Zi tat\\'Ge\\\\heim'\n",
       "",
       {kvGesehen}},
      {"url",
       {"Url@Ge:h/e%im 7"},
       ebene + "VTRO_DB_DSN=postgresql://vtro_connector:" + prozent("Url@Ge:h/e%im 7") + "@/" + db +
           "?host=" + prozent(sock) + "&port=" + port + "&sslmode=disable\n",
       "",
       {"postgresql://vtro_connector:***@/" + db + "?host=" + prozent(sock) + "&port=" + port + "&sslmode=disable"}},
      {"url-abfrage",
       {"Abfr&age=Geh+eim"},
       ebene + "VTRO_DB_DSN=postgresql:///" + db + "?host=" + prozent(sock) + "&port=" + port +
           "&user=vtro_connector&password=" + prozent("Abfr&age=Geh+eim") + "&sslmode=disable\n",
       "",
       {"postgresql:///" + db + "?host=" + prozent(sock) + "&password=***&port=" + port +
        "&sslmode=disable&user=vtro_connector"}},
      {"ohne-namen",
       {"Namen-los#Geh31m"},
       ebene + "VTRO_DB_DSN=" + basis + " password=Namen-los#Geh31m\n= " + basis + " password=Namen-los#Geh31m\n",
       "",
       {kvGesehen, "Zeile 3 ohne Namen — wird nicht ausgewertet"}},
      {"umgebrochen-im-kennwort",
       {"uch-Geh31m!x"},
       ebene + "VTRO_DB_DSN=" + basis + " password=Umbr\nuch-Geh31m!x connect_timeout=5\n",
       "",
       {kvGesehen, "Zeile 3: vor dem `=` steht kein Name — wurde eine lange Zeile umgebrochen?"}},
      {"umgebrochen-vor-dem-kennwort",
       {"Umbruch-Zwei-Geh31m"},
       ebene + "VTRO_DB_DSN=" + basis + "\npassword=Umbruch-Zwei-Geh31m connect_timeout=5\n",
       "",
       {basis, "Zeile 3: password wird nicht ausgewertet"}},
      {"umgebung",
       {"Umgeb ung'Geh31m"},
       ebene,
       basis + " password='Umgeb ung\\'Geh31m'",
       {kvGesehen, "(Umgebung)"}},
  };

  std::string antworten;  // the console setup's answers up to its summary, learnt in the first row
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const fs::path o = w.ordner / f.name;
    fs::create_directories(o / "pd/VtroConnector");
    {
      std::ofstream(o / "pd/VtroConnector/connector.conf") << f.datei;
      std::ofstream(o / "leer");
    }
    fs::permissions(o / "pd/VtroConnector/connector.conf", fs::perms::owner_read | fs::perms::owner_write);
    auto u = w.umgebung;
    for (const char* n : {"VTRO_DB_DSN", "VTRO_STATE_FILE", "VTRO_LOG_DATEI"}) u.erase(n);
    u["ProgramData"] = (o / "pd").string();
    u["HOME"] = o.string();
    if (!f.umgebungDsn.empty()) u["VTRO_DB_DSN"] = f.umgebungDsn;
    const std::string log = (o / "pd/VtroConnector/logs/connector.log").string();

    // One cycle of the service in the foreground.
    {
      Prozess p(u, {"run", "--vordergrund"}, o / "run.err", {}, false, o / "run.aus");
      ASSERT_GT(p.pid, 0);
      EXPECT_TRUE(warteAufZeile(log, "Upload-Schleife gestartet", 1, 60s)) << Lies(o / "run.err") << Lies(log);
      EXPECT_TRUE(warteAufZeile(log, "Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet", 1, 60s))
          << Lies(o / "run.err") << Lies(log);
      EXPECT_EQ(p.beende(SIGTERM), 0) << Lies(o / "run.err");
    }
    // Without a service manager `status` may end with an error; what it printed is searched all the same.
    (void)laufe(u, {"status"}, o / "leer", o / "status.aus", o / "status.err");
    EXPECT_EQ(laufe(u, {"diagnose", "--aus", o / "bericht.txt", "--zeilen", "1000"}, o / "leer", o / "diagnose.aus",
                    o / "diagnose.err"),
              0)
        << Lies(o / "diagnose.err");
    (void)laufe(u, {"selftest"}, o / "leer", o / "selftest.aus", o / "selftest.err");

    // The console setup, answered up to its summary; the end of input stops it there. Without
    // a certificate: with one the setup counts as done and asks nothing.
    auto ue = u;
    for (const char* n : {"VTRO_CERT_DATEI", "VTRO_KEY_DATEI", "VTRO_CA_DATEI"}) ue.erase(n);
    const std::string zugang = fmt::format("127.0.0.1\n{}\n{}\n{}\n", port, kAdmin, kAdminKennwort);
    auto einrichten = [&](const std::string& text, int n) {
      const fs::path ein = o / fmt::format("einrichten{}.ein", n);
      std::ofstream(ein) << text;
      (void)laufe(ue, {"einrichten"}, ein, o / fmt::format("einrichten{}.aus", n), o / fmt::format("einrichten{}.err", n));
      return Lies(o / fmt::format("einrichten{}.aus", n)) + Lies(o / fmt::format("einrichten{}.err", n));
    };
    if (antworten.empty()) {
      const std::string a = einrichten(zugang, 1);
      const std::string dbNr = nummer(a, ziel_->Name());
      ASSERT_NE(dbNr, "") << a;
      const std::string b = einrichten(zugang + dbNr + "\n", 2);
      const std::string rolle = nummer(b, db::test::kAppRolle);
      ASSERT_NE(rolle, "") << b;
      const std::string c = einrichten(zugang + dbNr + "\n" + rolle + "\n", 3);
      const std::string firma = nummer(c, "1 — EIGEN (Eigene Firma GmbH)");
      ASSERT_NE(firma, "") << c;
      antworten = zugang + dbNr + "\n" + rolle + "\n" + firma + "\n";
    }
    const std::string bisZurZusammenfassung = einrichten(antworten, 4);
    EXPECT_NE(bisZurZusammenfassung.find("\nZusammenfassung\n"), std::string::npos) << bisZurZusammenfassung;
    EXPECT_NE(bisZurZusammenfassung.find("Fehler: Eingabe beendet — die Einrichtung wurde abgebrochen"),
              std::string::npos)
        << bisZurZusammenfassung;

    // Every byte the program left behind, except the configuration it was given and the inputs.
    std::map<std::string, std::string> ausgaben;
    for (const auto& e : fs::recursive_directory_iterator(o)) {
      const std::string n = e.path().filename().string();
      if (!e.is_regular_file() || n == "connector.conf" || n.ends_with(".ein") || n == "leer") continue;
      ausgaben[e.path().lexically_relative(o).string()] = Lies(e.path());
    }
    for (const std::string d : {"run.err", "pd/VtroConnector/logs/connector.log", "bericht.txt", "status.aus",
                                "selftest.aus", "einrichten4.aus"})
      EXPECT_TRUE(ausgaben.contains(d)) << d;
    EXPECT_NE(ausgaben["status.aus"] + ausgaben["status.err"], "");
    std::vector<std::string> geheim = f.geheim;
    geheim.push_back(kAdminKennwort);
    for (const auto& g : geheim)
      for (const auto& form : formen(g))
        for (const auto& [datei, inhalt] : ausgaben)
          EXPECT_EQ(inhalt.find(form), std::string::npos) << datei << " zeigt " << form << ":\n" << inhalt;

    // The masking keeps the rest readable: the report shows the connection with "***" for the
    // password, the notes name their lines, the log has its start line.
    std::string alles;
    for (const auto& [datei, inhalt] : ausgaben) alles += inhalt;
    for (const auto& s : f.sichtbar) EXPECT_NE(alles.find(s), std::string::npos) << s;
    EXPECT_NE(ausgaben["pd/VtroConnector/logs/connector.log"].find("\"msg\":\"vtro-connector gestartet\""),
              std::string::npos);
    EXPECT_NE(ausgaben["einrichten4.aus"].find("Administrator-Benutzer"), std::string::npos);
  }
}

}  // namespace
}  // namespace vtro::cmd
