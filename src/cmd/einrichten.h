// The command `einrichten`: gathers the setup's values, wires the functions that touch this
// machine, and leads the administrator through the setup at the console.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/optionen.h"
#include "plattform/plattform.h"

namespace vtro::cmd {

// The embedded operator CA as a new file "vtro-ca-<random>.crt" in the system's folder for
// temporary files, readable only for this account; its path. The caller deletes it.
// Errors: "CA nicht ablegbar: %w", "Rechte auf die CA-Datei nicht setzbar: %w",
// "CA nicht schreibbar: %w" (the file is gone again in each case).
basis::Ergebnis<std::string> caAusNutzlast();

// The setup's values and actions as the command gathers them (configuration, key, certificate
// and CA paths from the shared configuration source and the environment). `cloudUrl` empty:
// VTRO_CLOUD_URL or the operator's address.
einrichtung::Optionen EinrichtenOptionen(const plattform::Plattform& p, std::string cloudUrl);

// The setup window of this build, run until it closes; `ktx` ending asks it to close.
using FensterFuehrung = std::function<basis::Status(const einrichtung::Optionen&, const basis::Kontext&)>;
FensterFuehrung SetupFenster();
// Whether this session can show the window (a desktop); otherwise the console dialogue serves.
bool FensterMoeglich(const plattform::Plattform& p);

// One answer line; `verdeckt` hides the typing at a terminal. Ends with the context's cause.
using Zeilenleser = std::function<basis::Ergebnis<std::string>(const basis::Kontext&, bool verdeckt)>;

// The setup dialogue at the console, by the installation's situation: the full dialogue and
// the setup run, the certificate's installation, or the pointer to selftest and diagnose.
// `ktx` ends with Ctrl+C: a prompt ends at once, a running setup after the step at work.
// `zeilenende`: end each answered prompt's line (input that is no terminal shows no echo).
basis::Status KonsoleFuehren(const basis::Kontext& ktx, const einrichtung::Optionen& o, std::ostream& aus,
                             const Zeilenleser& lesen, bool zeilenende);

}  // namespace vtro::cmd
