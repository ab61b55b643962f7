// The network check of the cloud address with the trust anchor the service itself uses.
//
// The service verifies the cloud against the CA file of its configuration (VTRO_CA_DATEI, or
// the ca.crt beside the certificates that the configuration picks up) and only without one
// against the CA embedded in the program. A check that always used the embedded CA would call
// an installation with its own CA file unreachable while its service talks to the cloud.
//
// Blocks like einrichtung::NetzPruefen (up to about 20 seconds); keeps no state; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "basis/fehler.h"
#include "einrichtung/netz.h"

namespace vtro::cmd {

// The check of `cloudUrl` trusting exactly what the service trusts: the certificates in
// `caDatei` when it is not empty, else the embedded CA. `grenzen` gives the dial and handshake
// limits (its caPem is ignored). A CA file that cannot be read fails with
// "CA-Datei nicht lesbar: %w", one without a usable certificate with
// "CA-Kette (%s) enthaelt kein verwertbares Zertifikat" — the words the service uses.
basis::Ergebnis<einrichtung::NetzErgebnis> NetzPruefenWieDienst(std::string_view cloudUrl, const std::string& caDatei,
                                                                einrichtung::NetzVorgaben grenzen = {});

}  // namespace vtro::cmd
