/*
 * Checks the generated set by letting OpenSSL verify the certificates the way a TLS peer would,
 * instead of comparing fields. pruefe builds a new trust store holding a single CA for each call
 * and hands back the verification result, so the test can tell a wrong address, an expired
 * certificate and a wrong purpose apart. hatClientAuth inspects the extended key usage directly.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "certs/testcerts.h"

namespace {

using vtro::testcerts::Ausweis;

// The caller owns the result and has to free it; unreadable PEM gives null.
X509* lies(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// Verifies `a` against `ca` for a purpose and optionally an IP; returns X509_V_OK or the error.
int pruefe(const Ausweis& a, const Ausweis& ca, int zweck, const char* ip = nullptr) {
  X509* leaf = lies(a.CertPem);
  X509* anker = lies(ca.CertPem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anker);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediates are passed, so the leaf has to be issued directly by the CA in the store.
  // Purpose and IP are set after this call because it sets up the context's parameters anew.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, zweck);
  if (ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), ip);
  const int ok = X509_verify_cert(ctx);
  const int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  // The context refers to the store and the leaf, so it goes first. The store holds its own
  // reference to the CA certificate, which is why `anker` is still freed here.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(anker);
  X509_free(leaf);
  return err;
}

// The flag is tested first because a certificate without the extension is not restricted in its
// usage, and OpenSSL then reports every usage bit as set.
bool hatClientAuth(const Ausweis& a) {
  X509* c = lies(a.CertPem);
  const bool ja = (X509_get_extension_flags(c) & EXFLAG_XKUSAGE) != 0 &&
                  (X509_get_extended_key_usage(c) & XKU_SSL_CLIENT) != 0;
  X509_free(c);
  return ja;
}

TEST(TestCerts, SatzHatDieVersprochenenEigenschaften) {
  const std::string dir = std::filesystem::temp_directory_path() / "vtro-testcerts-XXXXXX";
  std::string vorlage = dir;
  // mkdtemp replaces the XXXXXX in place, so from here on `vorlage` holds the real folder name.
  ASSERT_NE(mkdtemp(vorlage.data()), nullptr);
  auto satz = vtro::testcerts::ErzeugeSatz(vorlage);
  ASSERT_TRUE(satz) << satz.error().Text();
  const auto& s = *satz;

  EXPECT_EQ(pruefe(s.Server, s.CA, X509_PURPOSE_SSL_SERVER, "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(pruefe(s.ServerFalscherName, s.CA, X509_PURPOSE_SSL_SERVER, "127.0.0.1"),
            X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_NE(pruefe(s.FremdServer, s.CA, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(pruefe(s.FremdServer, s.FremdCA, X509_PURPOSE_SSL_SERVER, "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(pruefe(s.Client, s.CA, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  EXPECT_EQ(pruefe(s.ClientAbgelaufen, s.CA, X509_PURPOSE_SSL_CLIENT), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(pruefe(s.ClientNurServer, s.CA, X509_PURPOSE_SSL_CLIENT), X509_V_ERR_INVALID_PURPOSE);
  EXPECT_NE(pruefe(s.FremdClient, s.CA, X509_PURPOSE_SSL_CLIENT), X509_V_OK);

  EXPECT_TRUE(hatClientAuth(s.Client));
  EXPECT_TRUE(hatClientAuth(s.ClientAbgelaufen));
  EXPECT_FALSE(hatClientAuth(s.ClientOhneEKU));
  EXPECT_FALSE(hatClientAuth(s.ClientNurServer));

  struct stat st{};
  ASSERT_EQ(stat(s.Client.KeyDatei.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.Client.CertDatei, vorlage + "/client.crt");
  std::filesystem::remove_all(vorlage);
}

}  // namespace
