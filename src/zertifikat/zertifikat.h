// The connector's client identity: key pair and signing request, installation of the
// certificate the operator issued, fingerprints, and the protected write of key, certificate
// and CA files.
//
// The private key (ECDSA P-256, PKCS#8 PEM "PRIVATE KEY") is made on this machine and never
// leaves it; it is only used while its file carries the access rule (dateirechte). Every key,
// certificate and CA file is written through one protected write: the content only ever
// exists in a file that already has the access rule, and the destination is either the old
// file or the complete new one.
//
// All functions are stateless and safe to call from several threads, but two calls on the same
// files at once race like any two writers would. Failures come back as error values with German
// texts; the cause stays in the chain.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "basis/fehler.h"
#include "plattform/woerter.h"

namespace vtro::zertifikat {

// Shown in the console texts wherever a key or certificate file's protection is named: the
// running system's words for the access rule.
inline std::string_view RegelText() { return plattform::Woerter().Regel; }

// Appended to every refusal or failure that concerns the access rule of the key.
inline constexpr std::string_view GoldeneRegel =
    " — der private Schlüssel ist die Mandanten-Identität und darf das nicht (Goldene Regel 4)";

struct Antrag {
  std::string KeyPfad;
  std::string CsrPem;             // PEM "CERTIFICATE REQUEST"
  std::string SchluesselAbdruck;  // SHA-256 of the public key's SubjectPublicKeyInfo, 64 hex
};

// Creates a new P-256 key pair, stores the private key at `keyPfad` with the protected write
// (replacing an older key) and returns the signing request (CN "vtro-connector",
// O "Veltrano Orvena", ECDSA with SHA-256) with the key fingerprint. Refuses, before anything
// is touched, when a certificate exists at `certPfad` (unless it is empty) or a key exists at
// `keyPfad`, unless `ueberschreiben`. The request itself is not stored.
basis::Ergebnis<Antrag> CSRErzeugen(const std::string& keyPfad, const std::string& certPfad, bool ueberschreiben);

// The signing request for the key already stored at `keyPfad`, for a setup that stopped after
// the key was written but before its request was kept: the key's access rule is checked as for
// every use, and the key is never replaced.
basis::Ergebnis<Antrag> CSRAusSchluessel(const std::string& keyPfad);

// The key fingerprint of the public key inside the signing request stored at `csrPfad`.
basis::Ergebnis<std::string> AntragAbdruck(const std::string& csrPfad);

struct Eingelegt {
  std::string Mandant;        // first OU of the certificate's subject, empty when there is none
  std::string CN;             // common name of the subject
  std::string Fingerabdruck;  // SHA-256 of the certificate's DER, 64 hex
  std::chrono::sys_seconds GueltigBis;
  std::string KeyPfad;
  std::string CertPfad;
  std::string CAPfad;
};

// Checks the certificate file `certQuelle` against the key at `keyPfad` and the CA file
// `caQuelle` (trust anchors; the certificate must be valid now and carry the extended key
// usage for TLS client authentication), then stores the certificate file byte for byte at
// `certZiel` and, when `caZiel` is not empty, the CA file at `caZiel`, both with the protected
// write. An existing certificate at `certZiel` is only replaced with `ueberschreiben`; an
// existing CA file is always replaced. Nothing is written unless every check passed; a failure
// while storing the CA file leaves the new certificate in place.
basis::Ergebnis<Eingelegt> Einlegen(const std::string& certQuelle, const std::string& caQuelle,
                                    const std::string& keyPfad, const std::string& certZiel,
                                    const std::string& caZiel, bool ueberschreiben);

// Applies and verifies the access rule on the key file; a missing file is no error.
basis::Status SchluesselAbsichern(const std::string& keyPfad);

// What a certificate file says of the certificate in its first PEM block.
struct Kennzeichen {
  std::string CN;  // common name of the subject (the last one), empty when there is none
  std::chrono::sys_seconds GueltigBis;
  std::string Mandant;        // first OU of the subject, empty when there is none
  std::string Fingerabdruck;  // SHA-256 of the certificate's DER, 64 lower-case hex
};
// Identity of the error "kein PEM-Block": the text holds no PEM block at all.
inline const basis::Sentinel ErrKeinPem{"kein PEM-Block"};
// Reads the first PEM block of a certificate file's text as an X.509 certificate. Errors:
// ErrKeinPem; "der erste PEM-Block ist vom Typ \"%s\", kein Zertifikat"; OpenSSL's text.
// A block of another kind (e.g. a key) is named by its type only, never by its content.
basis::Ergebnis<Kennzeichen> ErstesZertifikat(std::string_view text);

}  // namespace vtro::zertifikat
