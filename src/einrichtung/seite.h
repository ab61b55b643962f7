// The pages of the setup, in the order the wizard shows them. The console dialogue asks the
// same things in the same order; it has no pages of its own.
#pragma once

namespace vtro::einrichtung {

enum class Seite {
  Voraussetzungen,     // what can be checked without credentials, and the network check
  Zugang,              // administrator credentials, connection and the choice of the database
  RolleUndEigenfirma,  // the application's role and the own company
  Zusammenfassung,     // the plan before anything is changed
  Lauf,                // the setup run and its report
  Zertifikat,          // fingerprint, request and the certificate's installation
  Installation,        // the state of an installation that is set up
  Fertig,              // the closing text
};

inline constexpr int SeitenZahl = 8;

}  // namespace vtro::einrichtung
