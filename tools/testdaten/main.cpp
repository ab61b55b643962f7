// vtro-testdaten: legt in einer leeren Datenbank den Testbestand an und füllt ihn.
//
//   vtro-testdaten --dsn "host=... dbname=..." [--kernschema] [--erweiterung] [--haertung]
//                  [--partner N] [--lt N] [--buchungen N] [--saat N] [--start SEKUNDEN]
//                  [--spanne TAGE] [--eigene-gruppe] [--fassung X.Y.Z]
//
// Mit --kernschema trägt es die Fassung der Anwendung in system.version ein: ohne Angabe die
// aktuelle (3.3.7), die die Einrichtung verlangt; --fassung 3.3.6.3 ergibt einen älteren Bestand.
//
// Kernschema und Testdaten laufen mit der Rolle des Verbindungstexts (sie wird Eigentümerin
// der Tabellen), die Skripte des Erweiterungsschemas brauchen einen Superuser.
#include <libpq-fe.h>

#include <chrono>
#include <iostream>
#include <string>

#include "basis/flags.h"
#include "contracts/db/skripte.h"
#include "testdaten/testdaten.h"

namespace {

bool fahre(PGconn* c, const std::string& was, const std::string& sql) {
  const auto start = std::chrono::steady_clock::now();
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::cerr << "Fehler: " << was << ": " << PQresultErrorMessage(r);
  PQclear(r);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (ok) std::cout << "  " << was << ": " << ms.count() << " ms\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using vtro::basis::Flags;
  std::string dsn;
  std::string fassung = "3.3.7";
  bool kern = false, erweiterung = false, haertung = false, gruppe = false;
  vtro::testdaten::Umfang u;
  Flags f("vtro-testdaten");
  f.Text("dsn", &dsn, "VERBINDUNG", "Verbindungstext der Zieldatenbank");
  f.Schalter("kernschema", &kern, "Kernschema der Anwendung anlegen");
  f.Schalter("erweiterung", &erweiterung, "vtro_ext.sql einspielen und owner_tp_key = 1 setzen");
  f.Schalter("haertung", &haertung, "vtro_hardening.sql einspielen");
  f.Zahl("partner", &u.Partner, "N", "Tauschpartner");
  f.Zahl("lt", &u.Ladungstraeger, "N", "Ladungsträger");
  f.Zahl("buchungen", &u.Buchungen, "N", "Bewegungen (0: keine Testdaten)");
  f.Zahl("saat", &u.Saat, "N", "Saat der Pseudozufallsfolge");
  f.Zahl("start", &u.Start, "SEKUNDEN", "Wanduhrsekunden der ersten Buchung");
  f.Zahl("spanne", &u.SpanneTage, "TAGE", "Zeitraum der Buchungen in Tagen");
  f.Schalter("eigene-gruppe", &gruppe, "Partnergruppe mit dem Namen der eigenen Firma");
  f.Text("fassung", &fassung, "X.Y.Z", "Fassung der Anwendung in system.version (mit --kernschema; Vorgabe 3.3.7)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = f.Parse(args, std::cerr); !s) return s.error().Ist(vtro::basis::ErrHilfe) ? 0 : 2;
  u.EigeneGruppe = gruppe;

  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::cerr << "Fehler: " << PQerrorMessage(c);
    PQfinish(c);
    return 1;
  }
  bool ok = true;
  if (ok && kern) ok = fahre(c, "Kernschema", std::string(vtro::testdaten::KernschemaSql()));
  if (ok && kern) {
    const char* werte[] = {fassung.c_str()};
    PGresult* r = PQexecParams(c, "UPDATE system SET value = $1 WHERE key = 'version'", 1, nullptr, werte, nullptr,
                               nullptr, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::cerr << "Fehler: Fassung: " << PQresultErrorMessage(r);
    PQclear(r);
    if (ok) std::cout << "  Fassung der Anwendung: " << fassung << "\n";
  }
  if (ok && u.Buchungen > 0) {
    try {
      ok = fahre(c, std::to_string(u.Buchungen) + " Buchungen", vtro::testdaten::TestdatenSql(u));
    } catch (const std::exception& e) {
      std::cerr << "Fehler: " << e.what() << "\n";
      ok = false;
    }
  }
  if (ok && erweiterung) {
    ok = fahre(c, "vtro_ext.sql", std::string(vtro::contracts::db::VtroExtSql())) &&
         fahre(c, "owner_tp_key",
               "INSERT INTO vtro_ext.config VALUES ('owner_tp_key', '1') "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  }
  if (ok && haertung) ok = fahre(c, "vtro_hardening.sql", std::string(vtro::contracts::db::VtroHardeningSql()));
  if (ok) ok = fahre(c, "ANALYZE", "ANALYZE");
  PQfinish(c);
  return ok ? 0 : 1;
}
