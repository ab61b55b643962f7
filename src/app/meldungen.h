// Log messages of the engine that other parts of the program read back from the log file:
// the self-test judges from them whether the cloud accepts the running service's client
// certificate. The engine writes exactly these texts and keys and the log reader matches
// exactly these, so both take them from here.
#pragma once

#include <string_view>

namespace vtro::app::meldung {

// The command loop has started (a restart of the service begins here).
inline constexpr std::string_view KommandoSchleifeGestartet = "Kommando-Schleife gestartet";
// The first successful command fetch of a run of the loop.
inline constexpr std::string_view KommandoAbrufGelungen = "Kommando-Abruf gelungen";
// A command fetch failed; carries SchluesselFehler and SchluesselAbgewiesen.
inline constexpr std::string_view KommandoAbrufGescheitert = "Kommando-Abruf gescheitert";
// A fetch succeeded after failures.
inline constexpr std::string_view VerbindungWiederHergestellt = "Verbindung wieder hergestellt";
// Acknowledgements reached the cloud.
inline constexpr std::string_view BestaetigungenVerarbeitet = "Bestaetigungen verarbeitet";
// An upload was accepted.
inline constexpr std::string_view UploadZugestellt = "Upload zugestellt";
// An upload was refused because of the client certificate; carries SchluesselFehler.
inline constexpr std::string_view ZertifikatZurueckgewiesen = "Cloud weist das Client-Zertifikat zurueck";

// The error text of a failed call.
inline constexpr std::string_view SchluesselFehler = "fehler";
// true when the cloud refused the client certificate, false for any other failure.
inline constexpr std::string_view SchluesselAbgewiesen = "zertifikat_abgewiesen";

}  // namespace vtro::app::meldung
