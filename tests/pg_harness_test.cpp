/*
 * Tries the harness on a live cluster: a scratch database accepts a new role's password over TCP,
 * rejects a wrong one, and is gone once its object dies.
 */
#include <gtest/gtest.h>

#include "pg_harness.h"

using namespace vtro::testpg;

// The harness itself: scratch databases exist while alive, password logins work over TCP.
TEST(PgHarness, ScratchDatenbankUndTcpLogin) {
  VTRO_BRAUCHT_PG();
  std::string name;
  {
    // The inner block ends the object's life before the final count.
    Datenbank db("harness");
    name = db.Name();
    ASSERT_EQ(db.Ausfuehren("CREATE ROLE harness_probe LOGIN PASSWORD 'pw-probe'"), "");
    EXPECT_EQ(Spalte(db.TcpDsn("harness_probe", "pw-probe"), "SELECT current_user"),
              std::vector<std::string>{"harness_probe"});
    EXPECT_NE(Spalte(db.TcpDsn("harness_probe", "falsch"), "SELECT 1")[0].find("FEHLER"), std::string::npos);
    // Roles belong to the whole cluster and would outlive the database, making the next CREATE
    // ROLE fail.
    EXPECT_EQ(db.Ausfuehren("DROP ROLE harness_probe"), "");
  }
  EXPECT_EQ(Spalte(SuperDsn(), "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"),
            std::vector<std::string>{"0"});
}
