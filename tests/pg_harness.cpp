/*
 * Gives tests access to the PostgreSQL cluster named by environment variables, which are read anew
 * on each call. The DSN functions build connection strings; Ausfuehren and Spalte open a
 * connection of their own per call and report errors as text instead of throwing. Datenbank uses
 * them to create its scratch database and to drop it again.
 */
#include "pg_harness.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "plattform/datei.h"

namespace vtro::testpg {

// An unset variable and an empty one look the same to the callers.
static std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string FehlendeUmgebung() {
  if (env("VTRO_TEST_PG_SOCKDIR").empty() || env("VTRO_TEST_PG_PORT").empty())
    return "PostgreSQL-Testcluster fehlt (VTRO_TEST_PG_SOCKDIR/VTRO_TEST_PG_PORT): "
           "Tests mit scripts/test starten";
  return "";
}

static std::string superuser() {
  std::string u = env("VTRO_TEST_PG_SUPERUSER");
  return u.empty() ? "postgres" : u;
}

// The values go in unquoted, so they must not contain spaces, quotes or backslashes.
std::string TcpDsn(const std::string& user, const std::string& password, const std::string& db) {
  return "host=127.0.0.1 port=" + env("VTRO_TEST_PG_PORT") + " user=" + user + " password=" + password +
         " dbname=" + db + " sslmode=disable";
}

std::string SuperDsn(const std::string& db) {
  // A client without unix sockets (the Windows build under wine) logs the superuser in over
  // TCP with the password that scripts/test-windows gave it.
  if (const std::string kennwort = env("VTRO_TEST_PG_SUPERPASS"); !kennwort.empty())
    return TcpDsn(superuser(), kennwort, db);
  // libpq takes a host that starts with a slash as the folder of the unix socket.
  return "host=" + env("VTRO_TEST_PG_SOCKDIR") + " port=" + env("VTRO_TEST_PG_PORT") +
         " user=" + superuser() + " dbname=" + db;
}


// The error text belongs to the connection or the result, so it is copied before either is
// released. PQfinish is needed even after a failed connect.
std::string Ausfuehren(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  std::string fehler;
  if (PQstatus(c) != CONNECTION_OK) {
    fehler = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fehler = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return fehler;
}

// A query without rows gives an empty vector. A statement that yields no row set, such as CREATE,
// counts as an error here, unlike in Ausfuehren.
std::vector<std::string> Spalte(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  std::vector<std::string> out;
  if (PQstatus(c) != CONNECTION_OK) {
    out.push_back("FEHLER: " + std::string(PQerrorMessage(c)));
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      out.push_back("FEHLER: " + std::string(PQresultErrorMessage(r)));
    } else {
      for (int i = 0; i < PQntuples(r); ++i)
        out.push_back(PQgetisnull(r, i, 0) ? "<NULL>" : PQgetvalue(r, i, 0));
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// The name is made of prefix, process number, counter and random number, for instance
// "t_4242_0_51873". The counter separates objects within one process, the process number separates
// parallel test programs.
Datenbank::Datenbank(const std::string& praefix) {
  static std::atomic<int> zaehler{0};
  std::random_device rd;
  name_ = praefix + "_" + std::to_string(vtro::plattform::ProzessNummer()) + "_" + std::to_string(zaehler++) + "_" +
          std::to_string(rd() % 100000);
  // Without a cluster the object has a name but no database; the destructor makes the same check
  // and then drops nothing.
  if (!FehlendeUmgebung().empty()) return;
  std::string f = testpg::Ausfuehren(testpg::SuperDsn("postgres"), "CREATE DATABASE \"" + name_ + "\"");
  if (!f.empty()) throw std::runtime_error("CREATE DATABASE " + name_ + ": " + f);
}

Datenbank::~Datenbank() {
  // The drop runs from the postgres database because a session cannot drop the database it is
  // connected to. FORCE ends sessions a test left open, and the result is ignored since a
  // destructor should not throw.
  if (!FehlendeUmgebung().empty()) return;
  (void)testpg::Ausfuehren(testpg::SuperDsn("postgres"), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
}

}  // namespace vtro::testpg
