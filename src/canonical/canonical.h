// Canonical JSON (RFC 8785, JSON Canonicalization Scheme) and the content hash of an upload.
//
// The content hash fingerprints the business content of a SaldenUpload: periode, stichtag,
// salden and stammdaten, serialised by the wire rules of the model and canonicalised. It does
// not depend on when or how often the payload was built. Numbers beyond 2^53−1 are refused,
// because the canonical form would already have rounded them; text that is not UTF-8 and
// non-finite numbers are refused as well: no hash is ever computed over altered data.
//
// All functions are pure and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "basis/fehler.h"
#include "model/json.h"
#include "model/model.h"

namespace vtro::canonical {

// The canonical bytes of the upload's hash input. Errors: "Hash-Eingabe nicht serialisierbar:
// <cause>" for a value JSON cannot carry; "Wert bei <path> überschreitet die exakte
// float64-Auflösung (<number> > 2^53−1). Die Cloud könnte den Upload deshalb ablehnen".
basis::Ergebnis<std::string> KanonischeBytes(const model::SaldenUpload& u);

// SHA-256 over KanonischeBytes as 64 lower-case hex digits; same errors. Streams the bytes into
// the hash instead of holding them.
basis::Ergebnis<std::string> ContentHash(const model::SaldenUpload& u);

// Writes the balance rows of the hash input, the whole list, into the canonical writer it is
// given (at the place of the member "salden").
using SaldenSchreiber = std::function<void(model::JsonSchreiber&)>;

// ContentHash with the balance rows written by `salden` instead of taken from u.Salden (the
// other members come from u), so that a caller can produce the rows while it writes them
// elsewhere too. `gross`: hash on a second thread while the rows are written (pays off from a
// few megabytes on). Same errors as ContentHash.
basis::Ergebnis<std::string> ContentHashMit(const model::SaldenUpload& u, const SaldenSchreiber& salden, bool gross);

// Canonical form of any JSON text: members sorted by their keys as UTF-16 code units, no white
// space, minimal string escapes, numbers in ECMAScript form. Refuses what is not JSON, numbers
// beyond the float64 range, duplicate keys and nesting deeper than 1000 levels. With
// `bereichPruefen` it also refuses numbers whose magnitude exceeds 2^53−1 (text as above).
basis::Ergebnis<std::string> Kanonisiere(std::string_view json, bool bereichPruefen = false);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// Order of two UTF-8 texts by their UTF-16 code units (<0, 0, >0).
int VergleicheUtf16(std::string_view a, std::string_view b);

}  // namespace vtro::canonical
