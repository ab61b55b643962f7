/*
 * Checks the embedded operator certificate with OpenSSL: no private key marker in the text, and a
 * first PEM certificate that parses as a CA.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "deployment/betreiber.h"

namespace {

using namespace vtro::deployment;

TEST(Deployment, BetreiberCAIstEinLesbaresCAZertifikatOhneSchluessel) {
  const std::string pem(BetreiberCA());
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  // The BIO reads pem in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr) << "eingebettete CA nicht lesbar";
  EXPECT_EQ(X509_check_ca(cert), 1);
  X509_free(cert);
}

}  // namespace
