// The operator's side of a certificate for tests: a test CA signs a certificate for the public
// key of a signing request, the way the operator does it, with the subject, extended key usage
// and validity the test asks for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "certs/testcerts.h"

namespace vtro::testhilfe {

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

}  // namespace vtro::testhilfe
