/*
 * Makes X.509 certificates with fresh EC keys and writes them out as PEM. Erzeuge works purely in
 * memory: a signer arrives as PEM text inside an Ausweis and is parsed again on each call.
 * ErzeugeSatz walks a table of descriptions, stores each result in the set before later rows use
 * it as their issuer, and lets Schreibe put both files on disk. OpenSSL failures become basis
 * errors through sslFehler, which empties the calling thread's OpenSSL error queue.
 */
#include "certs/testcerts.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// A test fixture, built for Linux and for the tests under wine: only writing a file with its
// mode differs.
#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace vtro::testcerts {

namespace {

using basis::Error;

// Deleter that carries the free function as a template argument, so the smart pointers below need
// no stored function pointer and release their OpenSSL object on every early return.
template <class T, void (*F)(T*)>
struct Freigabe {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freigabe<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freigabe<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freigabe<BIO, BIO_free_all>>;

// ERR_get_error removes the oldest entry each time, so the loop joins the whole queue oldest first
// and leaves nothing behind that could show up in a later, unrelated error text.
Error sslFehler(const std::string& was) {
  std::string text = was;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(text);
}

// BIO_get_mem_data only lends a pointer into the BIO's buffer, so the bytes are copied before the
// caller frees the BIO.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// The memory BIO reads straight from `pem` without copying it, so the string has to outlive the
// parse. No passphrase callback is given because Erzeuge writes its keys unencrypted.
basis::Ergebnis<KeyPtr> leseKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return sslFehler("Schlüssel nicht lesbar");
  return k;
}

basis::Ergebnis<CertPtr> leseCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return sslFehler("Zertifikat nicht lesbar");
  return c;
}

// `wert` uses OpenSSL's config syntax, such as "critical,CA:TRUE". X509_add_ext stores a copy, so
// the local extension is freed whether or not adding it worked.
basis::Status erweiterung(X509* cert, X509V3_CTX* ctx, int nid, const std::string& wert) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, wert.c_str());
  if (ext == nullptr) return sslFehler("Erweiterung " + std::string(OBJ_nid2sn(nid)) + "=" + wert);
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return sslFehler("Erweiterung nicht anfügbar");
  return basis::Ok();
}

std::string verbinde(const std::vector<std::string>& teile, const std::string& praefix) {
  std::string s;
  for (const auto& t : teile) {
    if (!s.empty()) s += ",";
    s += praefix + t;
  }
  return s;
}

#ifdef _WIN32
// Windows has no mode bits; the file's rights come from its folder (the tests' private folder).
basis::Status schreibeDatei(const std::string& pfad, const std::string& inhalt, unsigned) {
  std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
  f << inhalt;
  // Closing flushes the buffered bytes, so the stream is tested only afterwards; a full disk may
  // not show before this point.
  f.close();
  if (!f) return Error("write " + pfad + ": nicht schreibbar");
  return basis::Ok();
}
#else
basis::Status schreibeDatei(const std::string& pfad, const std::string& inhalt, mode_t modus) {
  // The mode passed to open is reduced by the umask and ignored when the file already exists, so
  // fchmod sets it on the descriptor before any content is written.
  const int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modus);
  if (fd < 0) return Error("open " + pfad + ": " + std::strerror(errno));
  ::fchmod(fd, modus);
  size_t off = 0;
  // write may accept fewer bytes than asked, so the loop goes on from `off`; an interrupted call
  // wrote nothing and is simply repeated.
  while (off < inhalt.size()) {
    const ssize_t n = ::write(fd, inhalt.data() + off, inhalt.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the cause of the failed write is saved first.
      const int e = errno;
      ::close(fd);
      return Error("write " + pfad + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + pfad + ": " + std::strerror(errno));
  return basis::Ok();
}
#endif

}  // namespace

// Fills the certificate in a fixed order: key, serial, validity and names, then the extensions
// that are derived from them, and the signature last. Any failure returns early, and the smart
// pointers free what was built so far.
basis::Ergebnis<Ausweis> Erzeuge(const Vorgaben& v, const Ausweis* aussteller) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslFehler("EC-Schlüssel nicht erzeugt");

  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  {
    unsigned char zufall[16];
    if (RAND_bytes(zufall, sizeof zufall) != 1) return sslFehler("Zufall");
    // With the top bit cleared the serial stays below 2^127, so its DER form fits in 16 bytes
    // without a leading zero byte.
    zufall[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(zufall, sizeof zufall, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
  }
  // AbVor counts back from now and BisNach forward. A negative BisNach therefore ends the validity
  // in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -static_cast<long>(v.AbVor.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(v.BisNach.count()));
  X509_set_pubkey(cert.get(), key.get());

  // The name belongs to the certificate: entries added through it change the subject directly, and
  // it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto eintrag = [&](const char* feld, const std::string& wert) {
    if (!wert.empty())
      X509_NAME_add_entry_by_txt(name, feld, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(wert.c_str()), -1, -1, 0);
  };
  eintrag("O", v.O);
  eintrag("OU", v.OU);
  eintrag("CN", v.CN);

  // Both stay null for a self-signed certificate; the extension context and the signing step test
  // them and fall back to the new certificate and its own key.
  CertPtr ausstellerCert;
  KeyPtr ausstellerKey;
  if (aussteller != nullptr) {
    auto c = leseCert(aussteller->CertPem);
    if (!c) return c.error();
    auto k = leseKey(aussteller->KeyPem);
    if (!k) return k.error();
    ausstellerCert = std::move(*c);
    ausstellerKey = std::move(*k);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ausstellerCert.get()));
  } else {
    // This copies the subject as it is now, so all subject entries have to be in place before it.
    X509_set_issuer_name(cert.get(), name);
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ausstellerCert ? ausstellerCert.get() : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  // Each further step runs only while `s` is good, so `s` ends up holding the first error.
  basis::Status s = erweiterung(cert.get(), &ctx, NID_basic_constraints,
                                v.CA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (s) s = erweiterung(cert.get(), &ctx, NID_key_usage,
                         v.CA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // Has to come before the authority key identifier, which is read from the issuer's subject key
  // identifier. For a self-signed certificate the issuer is this very certificate.
  if (s) s = erweiterung(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (s) s = erweiterung(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  std::string san = verbinde(v.DNSNamen, "DNS:");
  if (!v.IPs.empty()) san += (san.empty() ? "" : ",") + verbinde(v.IPs, "IP:");
  if (s && !san.empty()) s = erweiterung(cert.get(), &ctx, NID_subject_alt_name, san);
  if (s && !v.EKU.empty()) s = erweiterung(cert.get(), &ctx, NID_ext_key_usage, verbinde(v.EKU, ""));
  if (!s) return s.error();

  // The signature covers all fields and extensions, so nothing in the certificate may change after
  // this.
  if (X509_sign(cert.get(), ausstellerKey ? ausstellerKey.get() : key.get(), EVP_sha256()) == 0)
    return sslFehler("Zertifikat nicht signiert");

  Ausweis a;
  BioPtr cb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1) return sslFehler("PEM");
  a.CertPem = bioText(cb.get());
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return sslFehler("PEM");
  a.KeyPem = bioText(kb.get());
  return a;
}

// The paths are recorded only once both files are written. If the key file fails, the certificate
// file stays on disk and `a` keeps its old paths.
basis::Status Schreibe(Ausweis& a, const std::string& certDatei, const std::string& keyDatei) {
  if (auto s = schreibeDatei(certDatei, a.CertPem, 0644); !s) return s;
  if (auto s = schreibeDatei(keyDatei, a.KeyPem, 0600); !s) return s;
  a.CertDatei = certDatei;
  a.KeyDatei = keyDatei;
  return basis::Ok();
}

basis::Ergebnis<Satz> ErzeugeSatz(const std::string& verzeichnis) {
  std::error_code ec;
  std::filesystem::create_directories(verzeichnis, ec);
  if (ec) return Error("Verzeichnis " + verzeichnis + ": " + ec.message());

  Satz satz;
  // One row of the table. `ziel` and `aussteller` point into the local `satz`, so an issuer is
  // still empty when the table is built and is filled only when the loop reaches its row.
  struct Schritt {
    Ausweis* ziel;
    const char* name;
    Vorgaben v;
    const Ausweis* aussteller;
  };
  const std::chrono::seconds tag{86400};
  Vorgaben ca{.CN = "vtro Test-CA", .CA = true};
  Vorgaben fremdCa{.CN = "Fremde Test-CA", .O = "Fremde Organisation", .CA = true};
  // The server and client descriptions are each used under both CAs, so the foreign pair has the
  // same subject and usages as the regular one but another issuer.
  Vorgaben server{.CN = "127.0.0.1", .DNSNamen = {"localhost"}, .IPs = {"127.0.0.1", "::1"},
                  .EKU = {"serverAuth"}};
  Vorgaben falscherName{.CN = "anderer.example", .DNSNamen = {"anderer.example"},
                        .EKU = {"serverAuth"}};
  Vorgaben client{.CN = "mandant-4711", .EKU = {"clientAuth"}};
  Vorgaben ohneEku{.CN = "mandant-ohne-eku"};
  Vorgaben nurServer{.CN = "mandant-nur-server", .EKU = {"serverAuth"}};
  // Valid from 30 days ago until one day ago.
  Vorgaben abgelaufen{.CN = "mandant-abgelaufen", .EKU = {"clientAuth"}, .AbVor = 30 * tag,
                      .BisNach = -tag};
  Schritt schritte[] = {
      {&satz.CA, "ca", ca, nullptr},
      {&satz.Server, "server", server, &satz.CA},
      {&satz.ServerFalscherName, "server-falscher-name", falscherName, &satz.CA},
      {&satz.Client, "client", client, &satz.CA},
      {&satz.ClientOhneEKU, "client-ohne-eku", ohneEku, &satz.CA},
      {&satz.ClientNurServer, "client-nur-server", nurServer, &satz.CA},
      {&satz.ClientAbgelaufen, "client-abgelaufen", abgelaufen, &satz.CA},
      {&satz.FremdCA, "fremd-ca", fremdCa, nullptr},
      {&satz.FremdServer, "fremd-server", server, &satz.FremdCA},
      {&satz.FremdClient, "fremd-client", client, &satz.FremdCA},
  };
  // Row order matters: a CA has to come before the certificates it signs. The first failure ends
  // the run, and files of earlier rows stay in the folder.
  for (auto& s : schritte) {
    auto a = Erzeuge(s.v, s.aussteller);
    if (!a) return Error::Umhuellen(std::string(s.name) + ": ", a.error());
    *s.ziel = std::move(*a);
    // Up to the end of the loop body this string hides the namespace of the same name.
    const std::string basis = verzeichnis + "/" + s.name;
    if (auto st = Schreibe(*s.ziel, basis + ".crt", basis + ".key"); !st) return st.error();
  }
  return satz;
}

}  // namespace vtro::testcerts
