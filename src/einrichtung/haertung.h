// The look at the privilege hardening of the application's core schema, for the wizard's
// state page and its repair: is the core closed to the connector, may the application's role
// still read it, and does the guard (the event trigger that renews the hardening after an
// update of the application) exist and run?
#pragma once

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/einrichter.h"
#include "einrichtung/befund.h"

namespace vtro::einrichtung {

struct Haertungsstand {
  bool ConnectorDarfKernLesen = false;  // vtro_connector may read the core table benutzer
  bool WaechterVorhanden = false;       // the guard exists and is enabled
  bool AppDarfKernLesen = false;        // vtro_app may read the core table benutzer
};

// Asks, in this order, about the connector, vtro_app and the guard; the first error ends the
// look and is returned as it is. Blocks for the three queries.
basis::Ergebnis<Haertungsstand> HaertungNachsehen(const basis::Kontext& ktx, db::Einrichter& e);

// Three findings, always in this order: "Härtung", "Zugriff des Veltranos", "Wächter". A lost
// hardening and a locked-out application weigh as errors, a missing guard as a hint; each
// names the repair button of the wizard.
Befunde HaertungBefunde(const Haertungsstand& s);

}  // namespace vtro::einrichtung
