// Tests of the real connector process: a customer database, the test cloud with its
// certificates, a private ProgramData folder, the environment that points the connector at
// them, and the child process itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/testhilfe.h"
#include "db/testhilfe.h"
#include "testcloud/testcloud.h"
#include "testhilfe/dateien.h"

namespace vtro::cmd::test {

// The whole file as bytes.
using ::vtro::testhilfe::Lies;
std::vector<std::string> zeilen(const std::string& text);
// A log line without its time member: {"level":…,"msg":…,…}.
std::string ohneZeit(const std::string& z);
// The lines (without time) whose msg is exactly `msg`.
std::vector<std::string> mitMsg(const std::vector<std::string>& alle, const std::string& msg);
// Waits until the file holds at least n lines with `msg`.
bool warteAufZeile(const std::string& datei, const std::string& msg, std::size_t n = 1,
                   std::chrono::milliseconds hoechstens = std::chrono::seconds(60));
// Sessions of vtro_connector in the database.
int verbindungen(const db::test::KundenDb& k);

struct Welt {
  explicit Welt(const testdaten::Umfang& umfang = {.Partner = 5, .Ladungstraeger = 2, .Buchungen = 40,
                                                   .EigeneGruppe = true});
  std::string log() const { return ordner / "pd/VtroConnector/connector.log"; }
  std::string stateDatei() const { return umgebung.at("VTRO_STATE_FILE"); }

  db::test::KundenDb k;
  app::test::Ordner ordner;
  std::unique_ptr<testcloud::TestCloud> cloud;
  std::map<std::string, std::string> umgebung;
};

// The connector executable as a child process with the world's environment (nothing else of
// the test's environment), stdout to /dev/null and stderr into `errDatei`. `vorne` goes before
// the program (e.g. runuser). Killed when the object dies.
struct Prozess {
  pid_t pid = -1;

  Prozess(const Welt& w, const std::vector<std::string>& args, const std::string& errDatei,
          const std::vector<std::string>& vorne = {});
  // The same with an environment of its own; `anhaengen` appends to errDatei instead of
  // starting it afresh; a non-empty `ausDatei` receives stdout instead of /dev/null.
  Prozess(const std::map<std::string, std::string>& umgebung, const std::vector<std::string>& args,
          const std::string& errDatei, const std::vector<std::string>& vorne = {}, bool anhaengen = false,
          const std::string& ausDatei = "");
  // Exit status (128 + signal when killed), or -1 when it did not end in time (then it is killed).
  int warte(std::chrono::milliseconds hoechstens = std::chrono::seconds(30));
  // Sends the signal, then warte(15 s).
  int beende(int sig);
  ~Prozess();
};

// A PostgreSQL cluster of its own (scripts/pg-cluster), so that a test can stop and start it or
// read its server log without touching the shared one. Points VTRO_TEST_PG_* at it while it
// lives, restores them afterwards. Commits durably: it is crashed on purpose.
struct EigenerCluster {
  EigenerCluster();
  ~EigenerCluster();
  EigenerCluster(const EigenerCluster&) = delete;
  EigenerCluster& operator=(const EigenerCluster&) = delete;
  bool anhalten();
  bool fortsetzen();
  std::string serverLog() const { return dir + "/server.log"; }
  std::string dir;
  std::map<std::string, std::string> alt;
  bool ok = false;
};

}  // namespace vtro::cmd::test
