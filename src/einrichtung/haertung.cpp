/*
 * Asks the database three yes-or-no questions about the hardening and turns the answers into
 * findings. HaertungNachsehen needs the connection; HaertungBefunde works on the finished
 * Haertungsstand alone, so the wording can be exercised without a server.
 */
#include "einrichtung/haertung.h"

namespace vtro::einrichtung {

basis::Ergebnis<Haertungsstand> HaertungNachsehen(const basis::Kontext& ktx, db::Einrichter& e) {
  Haertungsstand s;
  auto connector = e.DarfConnectorKernLesen(ktx);
  // A failed query must not pass as false: for the connector, false means that the core is closed.
  if (!connector) return connector.error();
  s.ConnectorDarfKernLesen = *connector;
  auto app = e.DarfRolleKernLesen(ktx, "vtro_app");
  if (!app) return app.error();
  s.AppDarfKernLesen = *app;
  auto waechter = e.WaechterVorhanden(ktx);
  if (!waechter) return waechter.error();
  s.WaechterVorhanden = *waechter;
  return s;
}

// The two read rights count in opposite directions: the connector must lack what vtro_app must
// have. A default Haertungsstand, all false, therefore gives OK, Fehler and Hinweis.
Befunde HaertungBefunde(const Haertungsstand& s) {
  Befunde aus;
  if (s.ConnectorDarfKernLesen)
    aus.push_back({"Härtung", GewichtFehler, "vtro_connector darf das Kernschema lesen — die Härtung ist aufgehoben",
                   "Sonst hält ein Event-Trigger die Härtung, auch nach einem Update oder dem Rückweg des "
                   "Veltranos; hier greift sie nicht. „Härtung prüfen und erneuern\" stellt sie wieder her; dafür "
                   "werden einmalig die Zugangsdaten des PostgreSQL-Administrators (`postgres`) gebraucht."});
  else
    aus.push_back({"Härtung", GewichtOK, "der Kern ist verschlossen", ""});
  if (s.AppDarfKernLesen)
    aus.push_back({"Zugriff des Veltranos", GewichtOK, "vtro_app hat Vollzugriff", ""});
  else
    aus.push_back({"Zugriff des Veltranos", GewichtFehler, "vtro_app hat KEINEN Vollzugriff auf das Kernschema",
                   "Das Veltrano könnte ausgesperrt sein. „Härtung prüfen und erneuern\" stellt die Rechte wieder "
                   "her. Meldet sich Ihre Anwendung als `postgres` an, ist es folgenlos — ein Superuser umgeht "
                   "Rechte."});
  // A missing guard alone leaves Blockiert false, because the rights themselves can still be in
  // order.
  if (s.WaechterVorhanden)
    aus.push_back({"Wächter", GewichtOK, "hält die Härtung nach Updates von selbst", ""});
  else
    aus.push_back({"Wächter", GewichtHinweis, "der Event-Trigger fehlt",
                   "Diese Installation stammt aus einer Fassung ohne den Wächter, oder er ist abgeschaltet. Ohne "
                   "ihn hält die Härtung nicht von selbst. „Härtung prüfen und erneuern\" bringt den Wächter mit."});
  return aus;
}

}  // namespace vtro::einrichtung
