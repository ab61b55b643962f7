// Testbestand einer Kunden-Datenbank im Testcluster: Kernschema der Anwendung (Eigentümerin
// ist die Rolle vtro_test_app), auf Wunsch Erweiterungsschema und Härtung.
#pragma once

#include <string>

#include "pg_harness.h"
#include "testdaten/testdaten.h"

namespace vtro::db::test {

inline constexpr const char* kAppRolle = "vtro_test_app";
inline constexpr const char* kAppKennwort = "app-kennwort-fuer-tests";
inline constexpr const char* kConnectorKennwort = "connector-kennwort-fuer-tests";

enum class Stand {
  Kern,         // nur das Kernschema
  Erweiterung,  // + vtro_ext.sql
  Gehaertet,    // + vtro_hardening.sql
};

class KundenDb {
 public:
  explicit KundenDb(Stand stand = Stand::Gehaertet);

  const std::string& Name() const { return db_.Name(); }
  std::string SuperDsn() const { return db_.SuperDsn(); }
  // Anmeldung über TCP mit Kennwort (scram-sha-256).
  std::string ConnectorDsn() const { return db_.TcpDsn("vtro_connector", kConnectorKennwort); }
  std::string AppDsn() const { return db_.TcpDsn(kAppRolle, kAppKennwort); }

  // Führt SQL als Superuser aus; "" oder der Fehlertext.
  std::string Super(const std::string& sql) const { return db_.Ausfuehren(sql); }
  // Führt SQL als Rolle der Anwendung aus; "" oder der Fehlertext.
  std::string AlsApp(const std::string& sql) const { return testpg::Ausfuehren(AppDsn(), sql); }
  // Erste Spalte einer Abfrage als Superuser.
  std::vector<std::string> Spalte(const std::string& sql) const { return testpg::Spalte(SuperDsn(), sql); }
  std::string Wert(const std::string& sql) const;

  // Füllt den Bestand mit dem Generator (als Rolle der Anwendung) und setzt owner_tp_key = 1,
  // falls das Erweiterungsschema da ist.
  void Fuellen(const testdaten::Umfang& u);

 private:
  testpg::Datenbank db_;
};

}  // namespace vtro::db::test
