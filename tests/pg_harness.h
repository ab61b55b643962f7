// PostgreSQL access for tests: the throwaway cluster that scripts/test starts.
//
// The cluster is described by VTRO_TEST_PG_SOCKDIR, VTRO_TEST_PG_PORT and
// VTRO_TEST_PG_SUPERUSER. A test that needs it and finds them missing fails with a hint
// (it never passes silently).
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

namespace vtro::testpg {

// Empty when the cluster is reachable by its variables, else the reason.
std::string FehlendeUmgebung();

// key=value DSN for the superuser over the unix socket.
std::string SuperDsn(const std::string& db = "postgres");
// key=value DSN over TCP 127.0.0.1 with user and password (scram-sha-256).
std::string TcpDsn(const std::string& user, const std::string& password, const std::string& db);

// Runs `sql` (may hold several statements) on `dsn`; returns "" or the error text.
std::string Ausfuehren(const std::string& dsn, const std::string& sql);
// Runs a query and returns all values of the first column ("<NULL>" for NULL); on error the
// single element is "FEHLER: <text>".
std::vector<std::string> Spalte(const std::string& dsn, const std::string& sql);

// A scratch database with a unique name, dropped (with force) when the object dies.
class Datenbank {
 public:
  explicit Datenbank(const std::string& praefix = "t");
  ~Datenbank();
  Datenbank(const Datenbank&) = delete;
  Datenbank& operator=(const Datenbank&) = delete;

  const std::string& Name() const { return name_; }
  std::string SuperDsn() const { return testpg::SuperDsn(name_); }
  std::string TcpDsn(const std::string& user, const std::string& password) const {
    return testpg::TcpDsn(user, password, name_);
  }
  // Runs SQL as superuser in this database; returns "" or the error text.
  std::string Ausfuehren(const std::string& sql) const { return testpg::Ausfuehren(SuperDsn(), sql); }

 private:
  std::string name_;
};

}  // namespace vtro::testpg

// Fails the current test (and returns) when the cluster is not available.
#define VTRO_BRAUCHT_PG()                                                   \
  do {                                                                      \
    const std::string vtro_pg_fehlt = ::vtro::testpg::FehlendeUmgebung();   \
    if (!vtro_pg_fehlt.empty()) FAIL() << vtro_pg_fehlt;                    \
  } while (0)
