/*
 * Issues a certificate for a signing request with a test CA. Only the public key is taken from the
 * request; subject, usages and validity come from the Ausstellung, so a test can ask for a
 * certificate that differs from what was requested. Request, CA certificate and CA key are parsed
 * from PEM, the new certificate is filled and signed, and the result goes back as PEM text without
 * touching the disk.
 */
#include "testhilfe/aussteller.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace vtro::testhilfe {

namespace {
// Deleter with the free function as template argument, so each early return releases the OpenSSL
// objects held so far.
template <class T, void (*F)(T*)>
struct Frei {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Frei<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Frei<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Frei<X509_REQ, X509_REQ_free>>;
using Bio = std::unique_ptr<BIO, Frei<BIO, BIO_free_all>>;

// The BIO reads from `s` without copying, so the string has to live as long as the BIO.
Bio lesebio(const std::string& s) { return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Reports the oldest queued OpenSSL error and discards the rest, so that they do not turn up in a
// later message.
basis::Error ssl(const std::string& was) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return basis::Error(was + ": " + buf);
}
}  // namespace

basis::Ergebnis<std::string> Ausstellen(const testcerts::Ausweis& ca, const std::string& csrPem, const Ausstellung& v) {
  Req req(PEM_read_bio_X509_REQ(lesebio(csrPem).get(), nullptr, nullptr, nullptr));
  if (!req) return ssl("CSR");
  Key pub(X509_REQ_get_pubkey(req.get()));
  Cert caCert(PEM_read_bio_X509(lesebio(ca.CertPem).get(), nullptr, nullptr, nullptr));
  Key caKey(PEM_read_bio_PrivateKey(lesebio(ca.KeyPem).get(), nullptr, nullptr, nullptr));
  if (!pub || !caCert || !caKey) return ssl("Eingaben");

  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char zufall[16];
  RAND_bytes(zufall, sizeof zufall);
  // Keeps the serial below 2^127, which fits 16 bytes in DER without a leading zero byte.
  zufall[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(zufall, sizeof zufall, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -static_cast<long>(v.AbVor.count()));
  // The default of 30 * 86400 seconds ends the validity 30 days from now; a negative value gives a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(v.BisNach.count()));
  X509_set_pubkey(c.get(), pub.get());
  X509_NAME* name = X509_get_subject_name(c.get());
  auto eintrag = [&](const char* feld, const std::string& wert) {
    if (!wert.empty())
      X509_NAME_add_entry_by_txt(name, feld, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(wert.c_str()), -1,
                                 -1, 0);
  };
  eintrag("O", "Veltrano Orvena");
  eintrag("OU", v.OU);
  eintrag("CN", v.CN);
  X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The CA is the issuer here: "keyid:always" below takes the key identifier from its certificate
  // and fails if it has none.
  X509V3_set_ctx(&ctx, caCert.get(), c.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> ext = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                  {NID_key_usage, "critical,digitalSignature"},
                                                  {NID_authority_key_identifier, "keyid:always"}};
  std::string eku;
  // {"clientAuth", "serverAuth"} becomes "clientAuth,serverAuth"; an empty list leaves the
  // extension out altogether.
  for (const auto& e : v.EKU) eku += (eku.empty() ? "" : ",") + e;
  if (!eku.empty()) ext.emplace_back(NID_ext_key_usage, eku);
  for (const auto& [nid, wert] : ext) {
    X509_EXTENSION* x = X509V3_EXT_conf_nid(nullptr, &ctx, nid, wert.c_str());
    if (x == nullptr || X509_add_ext(c.get(), x, -1) != 1) return ssl("Erweiterung");
    // X509_add_ext stored a copy, so this one is freed.
    X509_EXTENSION_free(x);
  }
  // Comes last because the signature covers everything set above.
  if (X509_sign(c.get(), caKey.get(), EVP_sha256()) == 0) return ssl("Signatur");
  Bio aus(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(aus.get(), c.get());
  char* p = nullptr;
  const long n = BIO_get_mem_data(aus.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}


}  // namespace vtro::testhilfe
