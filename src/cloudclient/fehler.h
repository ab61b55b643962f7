// The error record of a failed cloud call.
//
// Every failure of a call of Client (and of any other CloudAPI) comes back as a basis::Error
// that carries a Fehler; callers find it anywhere in a wrapped chain with
// err.Als<cloudclient::Fehler>() and decide by its kind. The underlying error (network, TLS,
// time limit, cancellation, JSON) stays reachable in the chain too, so err.Ist(ErrAbgebrochen)
// works. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::cloudclient {

// What the caller should make of a failure.
enum Art : int {
  ArtSonstig = 0,             // no answer, unexpected status, anything not listed below
  ArtZertifikat = 1,          // 401 or a refusing TLS alert: the cloud does not accept the client certificate
  ArtVersion = 2,             // 409: database or schema version rejected
  ArtUngueltig = 3,           // 400/422 or a body that cannot be serialised
  ArtSchnittAbweichend = 4,   // code "schnitt_abweichend" with a readable day
  ArtSchnittUnplausibel = 5,  // code "schnitt_unplausibel"
  ArtZuGross = 6,             // 413: the upload is too large
};

struct Fehler {
  cloudclient::Art Art = ArtSonstig;
  int Status = 0;                        // HTTP status; 0 when no answer arrived
  std::string Code;                      // member "code" of the error answer
  std::string Nachricht;                 // "message", the whole answer text, or the client's text
  std::optional<basis::Error> Ursache;   // underlying error, if any
  std::string Schnitt;                   // day YYYY-MM-DD from "zusammengefasst_bis", or empty
  std::int64_t Bytes = 0;                // size of the request body when an error answer arrived

  // "Cloud-Aufruf fehlgeschlagen[ (HTTP <status>[, <code>])][: <Nachricht>][: <Ursache>]"
  std::string Text() const;
  // The error value carrying this record, with Text() as its text and Ursache in its chain.
  basis::Error AlsError() const;
};

// Reads an error answer: status and body as received, `bytes` the size of the request body.
// A body that is not a JSON object, and members of an unexpected JSON type, are left empty.
Fehler DeuteFehlerantwort(int status, std::string_view body, std::int64_t bytes);

// True when a transport error text of the TLS library names a fatal alert that the server sent
// about the client certificate (bad, unsupported, revoked, expired or unknown certificate,
// unknown CA, certificate required, access denied): the cloud refused the certificate in the
// handshake. Alerts that the client sends (its own verification of the server) are not named
// this way and never match.
bool ZertifikatAbgewiesenImHandshake(std::string_view transportFehler);

// True if `s` is exactly YYYY-MM-DD naming a valid day of the Gregorian calendar.
bool IstTag(std::string_view s);

}  // namespace vtro::cloudclient
