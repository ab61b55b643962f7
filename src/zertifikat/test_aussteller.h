// Test helper: a test CA signs a certificate for the public key of a signing request, the way
// the operator does it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "certs/testcerts.h"
#include "testhilfe/dateien.h"

namespace vtro::zertifikat::test {

struct Ausstellung {
  std::string CN = "mandant-4711";
  std::string OU;                             // empty: no OU in the subject
  std::vector<std::string> EKU = {"clientAuth"};  // empty: no extendedKeyUsage extension
  std::chrono::seconds AbVor{3600};           // notBefore = now - AbVor
  std::chrono::seconds BisNach{30 * 86400};   // notAfter = now + BisNach
};

// PEM of a certificate for the key in `csrPem`, issued by `ca`.
basis::Ergebnis<std::string> Ausstellen(const testcerts::Ausweis& ca, const std::string& csrPem,
                                        const Ausstellung& v = {});

// The whole file as bytes.
using ::vtro::testhilfe::Lies;
void Schreib(const std::string& pfad, const std::string& inhalt);

// Names in a folder that begin with ".vtro-".
std::vector<std::string> Reste(const std::string& ordner);

}  // namespace vtro::zertifikat::test
