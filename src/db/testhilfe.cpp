/*
 * Builds a customer database in the test cluster layer by layer and fills it on request. The
 * constructor works in a fixed order, because later steps use roles that earlier ones set up, and
 * returns early at the level asked for. Each SQL step hands its error text to one checker, which
 * turns a non-empty text into an exception.
 */
#include "db/testhilfe.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "contracts/db/skripte.h"

namespace vtro::db::test {

namespace {

void pruefe(const std::string& fehler, const std::string& was) {
  if (!fehler.empty()) throw std::runtime_error(was + ": " + fehler);
}

}  // namespace

KundenDb::KundenDb(Stand stand) : db_("db") {
  const std::string su = testpg::SuperDsn();
  // Roles belong to the whole cluster, so a second KundenDb finds this one already there; only
  // CREATE is conditional, the password is set either way.
  pruefe(testpg::Ausfuehren(su, std::string("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '") +
                                    kAppRolle + "') THEN CREATE ROLE " + kAppRolle +
                                    " LOGIN; END IF; END $$; ALTER ROLE " + kAppRolle + " PASSWORD '" +
                                    kAppKennwort + "'"),
         "Rolle der Anwendung");
  pruefe(db_.Ausfuehren(std::string("ALTER DATABASE \"") + db_.Name() + "\" OWNER TO " + kAppRolle),
         "Eigentümer der Datenbank");
  pruefe(AlsApp(std::string(testdaten::KernschemaSql())), "Kernschema");
  if (stand == Stand::Kern) return;
  pruefe(Super(std::string(contracts::db::VtroExtSql())), "vtro_ext.sql");
  pruefe(Super(std::string("ALTER ROLE vtro_connector PASSWORD '") + kConnectorKennwort + "'"),
         "Kennwort vtro_connector");
  if (stand == Stand::Erweiterung) return;
  pruefe(Super(std::string(contracts::db::VtroHardeningSql())), "vtro_hardening.sql");
  pruefe(Super(std::string("GRANT vtro_app, vtro_desktop TO ") + kAppRolle), "Rollen der Anwendung");
}

std::string KundenDb::Wert(const std::string& sql) const {
  auto s = Spalte(sql);
  // Two rows come back as "<2 Zeilen>", so a failed comparison shows the count.
  if (s.size() != 1) return "<" + std::to_string(s.size()) + " Zeilen>";
  return s[0];
}

void KundenDb::Fuellen(const testdaten::Umfang& u) {
  pruefe(AlsApp(testdaten::TestdatenSql(u)), "Testdaten");
  // to_regclass yields NULL, not an error, for a missing table.
  if (Wert("SELECT to_regclass('vtro_ext.config') IS NOT NULL") == "t")
    pruefe(Super("INSERT INTO vtro_ext.config (key, value) VALUES ('owner_tp_key', '1') "
                 "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"),
           "owner_tp_key");
}

}  // namespace vtro::db::test
