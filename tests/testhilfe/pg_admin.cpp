/*
 * Creates and drops a login role by sending SQL text over the test cluster's superuser connection.
 */
#include "testhilfe/pg_admin.h"

#include "pg_harness.h"

namespace vtro::testhilfe {

std::string AdminAnlegen(const std::string& name, const std::string& kennwort) {
  // The drop comes first because CREATE ROLE fails on a name that already exists.
  return testpg::Ausfuehren(testpg::SuperDsn(), "DROP ROLE IF EXISTS " + name + "; CREATE ROLE " + name +
                                                    " SUPERUSER LOGIN PASSWORD '" + kennwort + "'");
}

void AdminEntfernen(const std::string& name) { testpg::Ausfuehren(testpg::SuperDsn(), "DROP ROLE IF EXISTS " + name); }

}  // namespace vtro::testhilfe
