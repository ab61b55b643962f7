// Certificates for tests, generated fresh with OpenSSL (EC P-256 keys, SHA-256 signatures).
//
// Erzeuge() issues one certificate from a description; ErzeugeSatz() writes the standard set
// that TLS tests use into a folder. Keys are written with mode 0600. Failures come back as
// errors carrying OpenSSL's text. Safe to call from several threads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "basis/fehler.h"

namespace vtro::testcerts {

// A certificate and its private key, both as PEM text, plus the files they were written to
// (empty until written).
struct Ausweis {
  std::string CertPem;
  std::string KeyPem;
  std::string CertDatei;
  std::string KeyDatei;
};

struct Vorgaben {
  std::string CN;
  std::string O = "vtro Testumgebung";
  std::string OU;                     // empty: no OU in the subject
  std::vector<std::string> DNSNamen;  // subjectAltName DNS entries
  std::vector<std::string> IPs;       // subjectAltName IP entries (v4 or v6 text)
  std::vector<std::string> EKU;       // e.g. "clientAuth", "serverAuth"; empty: no EKU extension
  bool CA = false;
  // Validity relative to now.
  std::chrono::seconds AbVor{3600};
  std::chrono::seconds BisNach{std::chrono::hours(24 * 365)};
};

// Issues a certificate for `v`, signed by `aussteller`, or self-signed when it is null.
basis::Ergebnis<Ausweis> Erzeuge(const Vorgaben& v, const Ausweis* aussteller = nullptr);

// Writes certificate and key to the given paths (key file 0600) and records them in `a`.
basis::Status Schreibe(Ausweis& a, const std::string& certDatei, const std::string& keyDatei);

// The standard set, written as <name>.crt / <name>.key into `verzeichnis` (created if missing).
struct Satz {
  Ausweis CA;                  // "ca": the test CA
  Ausweis Server;              // "server": 127.0.0.1, ::1 and localhost, serverAuth, from CA
  Ausweis ServerFalscherName;  // "server-falscher-name": only anderer.example, from CA
  Ausweis Client;              // "client": clientAuth, CN "mandant-4711", from CA
  Ausweis ClientOhneEKU;       // "client-ohne-eku": no extendedKeyUsage at all, from CA
  Ausweis ClientNurServer;     // "client-nur-server": only serverAuth, from CA
  Ausweis ClientAbgelaufen;    // "client-abgelaufen": clientAuth, expired yesterday, from CA
  Ausweis FremdCA;             // "fremd-ca": another CA
  Ausweis FremdServer;         // "fremd-server": like Server, but from FremdCA
  Ausweis FremdClient;         // "fremd-client": like Client, but from FremdCA
};
basis::Ergebnis<Satz> ErzeugeSatz(const std::string& verzeichnis);

}  // namespace vtro::testcerts
