/*
 * Lets tests run the real connector as a child process against a filled database and a local TLS
 * cloud. Welt prepares both and collects their addresses and file paths in an environment map,
 * from which Prozess starts the program and later reaps it. The log helpers read what the child
 * writes and wait for given messages. EigenerCluster starts a separate PostgreSQL and publishes it
 * through this process's environment variables, so it has to be created before the Welt that
 * should use it.
 */
#include "cmd/testwelt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "certs/testcerts.h"
#include "testhilfe/dateien.h"

namespace vtro::cmd::test {

using namespace std::chrono_literals;


// A trailing newline adds no empty entry, and empty text gives an empty vector. A last line
// without a newline is returned as it stands.
std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string z; std::getline(in, z);) r.push_back(z);
  return r;
}

// Cuts the leading time field so that lines can be compared: `pos` is the quote closing the time,
// and `pos + 2` skips that quote and the comma, leaving {"level":... . A line without this pattern
// comes back unchanged.
std::string ohneZeit(const std::string& z) {
  const auto pos = z.find("\",\"level\"");
  return pos == std::string::npos ? z : "{" + z.substr(pos + 2);
}

// The closing quote is part of the search, so a message that merely begins with `msg` does not
// match.
std::vector<std::string> mitMsg(const std::vector<std::string>& alle, const std::string& msg) {
  std::vector<std::string> r;
  for (const auto& z : alle)
    if (z.find("\"msg\":\"" + msg + "\"") != std::string::npos) r.push_back(ohneZeit(z));
  return r;
}

// `n` counts matches in the whole file, including those of earlier runs. To wait for a restart,
// count first and pass that count plus one.
bool warteAufZeile(const std::string& datei, const std::string& msg, std::size_t n,
                   std::chrono::milliseconds hoechstens) {
  const auto bis = std::chrono::steady_clock::now() + hoechstens;
  while (std::chrono::steady_clock::now() < bis) {
    if (mitMsg(zeilen(Lies(datei)), msg).size() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Filtering by role leaves out sessions that other users hold on the same database.
int verbindungen(const db::test::KundenDb& k) {
  return std::stoi(k.Wert("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + k.Name() +
                          "' AND usename = 'vtro_connector'"));
}


Welt::Welt(const testdaten::Umfang& umfang) {
  k.Fuellen(umfang);
  auto tls = app::test::StarteTlsCloud(ordner / "certs");
  // Points into the local `tls`, so it is valid only within this constructor; moving the cloud out
  // does not touch it.
  const testcerts::Satz* satz = &tls.satz;
  cloud = std::move(tls.cloud);
  // This is the child's entire environment, nothing is inherited, hence the PATH entry. Tests may
  // change entries later; a change takes effect with the next Prozess.
  umgebung = {
      {"ProgramData", ordner / "pd"},
      {"VTRO_DB_DSN", k.ConnectorDsn()},
      {"VTRO_CLOUD_URL", cloud->BasisURL()},
      {"VTRO_CERT_DATEI", satz->Client.CertDatei},
      {"VTRO_KEY_DATEI", satz->Client.KeyDatei},
      {"VTRO_CA_DATEI", satz->CA.CertDatei},
      {"VTRO_STATE_FILE", ordner / "pd/VtroConnector/state.db"},
      {"VTRO_LOG_DATEI", log()},
      {"VTRO_POLL_INTERVAL_S", "30"},
      {"VTRO_COMMAND_WAIT_S", "2"},
      {"PATH", "/usr/bin:/bin"},
  };
}

Prozess::Prozess(const Welt& w, const std::vector<std::string>& args, const std::string& errDatei,
                 const std::vector<std::string>& vorne)
    : Prozess(w.umgebung, args, errDatei, vorne) {}

// A failed start leaves `pid` at -1, which beende and the destructor take as no process.
Prozess::Prozess(const std::map<std::string, std::string>& umgebung, const std::vector<std::string>& args,
                 const std::string& errDatei, const std::vector<std::string>& vorne, bool anhaengen,
                 const std::string& ausDatei) {
  // Entries in `vorne` precede the program, so the first of them is what gets executed.
  // posix_spawn does not search PATH, so it must be a path.
  std::vector<std::string> alle = vorne;
  // Long passes run a copy of the program, so that a rebuild meanwhile does not pull it away.
  const char* programm = std::getenv("VTRO_TEST_CONNECTOR");
  alle.push_back(programm && *programm ? programm : VTRO_CONNECTOR_BIN);
  alle.insert(alle.end(), args.begin(), args.end());
  // These pointers refer into the strings of `alle`, which must not change any more. For the same
  // reason `env` is completed before `envp` is built.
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
  if (ausDatei.empty())
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 1, ausDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errDatei.c_str(), O_WRONLY | O_CREAT | (anhaengen ? O_APPEND : O_TRUNC),
                                   0600);
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
}

// Returns the exit code, 128 plus the signal number (137 after SIGKILL), or -1 if the time ran out
// and the child was killed.
int Prozess::warte(std::chrono::milliseconds hoechstens) {
  const auto bis = std::chrono::steady_clock::now() + hoechstens;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      // Once reaped, the number may be given to another process; -1 keeps the destructor from
      // signalling it.
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= bis) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

int Prozess::beende(int sig) {
  // Essential, because kill with -1 would signal every process this user may reach.
  if (pid <= 0) return -1;
  kill(pid, sig);
  return warte(15s);
}

// A failed ASSERT leaves the test early; this keeps the child from outliving it.
Prozess::~Prozess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

EigenerCluster::EigenerCluster() {
  std::string m = (std::filesystem::temp_directory_path() / "vtro-pg.XXXXXX").string();
  // mkdtemp writes the final name into the buffer itself, so `m` must not be const.
  dir = mkdtemp(m.data());
  // mkdtemp creates the folder for its owner only; 0711 lets other users pass through it without
  // listing it.
  std::filesystem::permissions(dir, std::filesystem::perms(0711));
  for (const char* n : {"VTRO_TEST_PG_SOCKDIR", "VTRO_TEST_PG_PORT", "VTRO_TEST_PG_SUPERUSER"})
    if (const char* v = std::getenv(n)) alt[n] = v;
  const std::string befehl = std::string(VTRO_QUELLEN) + "/scripts/pg-cluster start " + dir;
  FILE* f = popen(befehl.c_str(), "r");
  char zeile[512];
  while (f && fgets(zeile, sizeof zeile, f)) {
    std::string z(zeile);
    const auto gleich = z.find('=');
    if (z.rfind("export ", 0) != 0 || gleich == std::string::npos) continue;
    std::string wert = z.substr(gleich + 1);
    while (!wert.empty() && (wert.back() == '\n')) wert.pop_back();
    // For "export VTRO_TEST_PG_PORT=5433", `gleich` is 24, so the name is the 17 characters from
    // position 7.
    setenv(z.substr(7, gleich - 7).c_str(), wert.c_str(), 1);
  }
  // pclose waits for the script and yields its exit status. Failure only shows in `ok`, which the
  // test has to check.
  ok = f && pclose(f) == 0;
  // The throwaway cluster trades durability for speed (synchronous_commit off). Here it is
  // crashed on purpose, and a customer's server keeps what it confirmed: commit durably.
  ok = ok && testpg::Ausfuehren(testpg::SuperDsn(), "ALTER SYSTEM SET synchronous_commit = on").empty() &&
       testpg::Ausfuehren(testpg::SuperDsn(), "SELECT pg_reload_conf()").empty();
}

// The server is stopped before its folder is deleted, then the saved variables are put back.
EigenerCluster::~EigenerCluster() {
  (void)!std::system((std::string(VTRO_QUELLEN) + "/scripts/pg-cluster stop " + dir).c_str());
  std::filesystem::remove_all(dir);
  for (const auto& [n, v] : alt) setenv(n.c_str(), v.c_str(), 1);
}

// Keeps `dir`, so fortsetzen can go on with the same data.
bool EigenerCluster::anhalten() {
  return std::system((std::string(VTRO_QUELLEN) + "/scripts/pg-cluster stop " + dir).c_str()) == 0;
}

// The script's output is not read here; the variables set by the constructor stay in use.
bool EigenerCluster::fortsetzen() {
  return std::system((std::string(VTRO_QUELLEN) + "/scripts/pg-cluster fortsetzen " + dir).c_str()) == 0;
}

}  // namespace vtro::cmd::test
