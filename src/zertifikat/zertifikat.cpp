/*
 * Creates the connector's key pair and signing request, and later installs the certificate issued
 * for it. CSRErzeugen builds both in memory, stores the key through `schreiben` and returns the
 * request as text; CSRAusSchluessel makes a request from the key already stored. Einlegen loads
 * that key, checks the certificate against it and the CA file, tries the pair in a TLS context,
 * and writes only after these checks. Failures travel as Error values; since OpenSSL queues its
 * errors per thread, sslFehler and ERR_clear_error empty that queue so that old entries do not
 * show up in later messages.
 */
#include "zertifikat/zertifikat.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "zertifikat/intern.h"

namespace vtro::zertifikat {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using namespace intern;

namespace {

// Turns an OpenSSL free function into a deleter type. The function is a template argument and not
// a stored pointer, so the unique_ptr needs no room for it.
template <class T, void (*F)(T*)>
struct Frei {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Frei<BIO, BIO_free_all>>;
using Antragsobjekt = std::unique_ptr<X509_REQ, Frei<X509_REQ, X509_REQ_free>>;
using Speicher = std::unique_ptr<X509_STORE, Frei<X509_STORE, X509_STORE_free>>;
using Pruefkontext = std::unique_ptr<X509_STORE_CTX, Frei<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Frei<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using TlsKontext = std::unique_ptr<SSL_CTX, Frei<SSL_CTX, SSL_CTX_free>>;

// Key material in memory is wiped when it goes out of scope.
struct Geheim {
  std::string text;
  Geheim() = default;
  explicit Geheim(std::string t) : text(std::move(t)) {}
  // Without copies there is no second buffer that would escape the wipe; declaring these also
  // rules out implicit moves.
  Geheim(const Geheim&) = delete;
  Geheim& operator=(const Geheim&) = delete;
  ~Geheim() { basis::Wischen(text); }
};

// OpenSSL's error queue as one cause; the queue is empty afterwards.
Error sslFehler(std::string_view ersatz = "unbekannter OpenSSL-Fehler") {
  std::string text;
  // ERR_get_error removes the oldest entry each time, so the reasons are joined in the order they
  // arose, separated by "; ". `ersatz` is used only when the queue held nothing.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    const char* grund = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += grund != nullptr ? grund : fmt::format("OpenSSL-Fehler {:x}", e);
  }
  return Error(text.empty() ? std::string(ersatz) : text);
}

// Puts the path and the cause's text into `format`, in that order, and passes the cause on to the
// new error. fmt::runtime moves the format check to run time: more placeholders than arguments
// would throw.
Error kette(std::string_view format, const std::string& pfad, const Error& ursache) {
  return Error::Kette(fmt::format(fmt::runtime(format), pfad, ursache.Text()), ursache);
}

Error kette(std::string_view format, const Error& ursache) {
  return Error::Kette(fmt::format(fmt::runtime(format), ursache.Text()), ursache);
}

// ENOTDIR counts as missing too: if a part of the path is a plain file, nothing can exist below
// it. An error that is no Systemfehler never means missing.
bool fehlt(const Error& e) {
  const auto* s = e.Als<dateirechte::Systemfehler>();
  return s != nullptr && (s->nummer == ENOENT || s->nummer == ENOTDIR);
}

// Something (file, folder or link) is at the path. Only "does not exist" counts as absent.
bool vorhanden(const std::string& pfad) {
  auto info = plattform::Abfragen(pfad, false);
  // An error such as denied access counts as present. Callers then refuse to go on without
  // `ueberschreiben`, instead of replacing something they could not see.
  return info.has_value() || !fehlt(info.error());
}

// Both paths name the same file: same text, or same inode when both exist.
bool dieselbeDatei(const std::string& a, const std::string& b) {
  // The text comparison also catches two equal paths where no file exists yet, which the inode
  // comparison cannot.
  if (a == b) return true;
  auto ia = plattform::Abfragen(a, true);
  auto ib = plattform::Abfragen(b, true);
  // Inode numbers are unique only within one device, so both values must agree. This finds hard
  // links as well.
  return ia && ib && ia->geraet == ib->geraet && ia->knoten == ib->knoten;
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes must be copied before the BIO is
  // freed.
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Writes the key unencrypted, since no cipher is given, as the "PRIVATE KEY" block that
// schluesselLaden expects. The secure-memory BIO clears its buffer when freed, but the returned
// string is ordinary memory; callers must move it into a Geheim.
Ergebnis<std::string> pkcs8Pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_secmem()));
  if (!b || PEM_write_bio_PKCS8PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return sslFehler();
  return bioText(b.get());
}

std::string nameText(const X509_NAME* n) {
  Bio b(BIO_new(BIO_s_mem()));
  // Without ASN1_STRFLGS_ESC_MSB, letters such as "ü" stay readable and are not printed as escaped
  // bytes. The "?" on failure is good enough because the text only goes into messages.
  if (!b || X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
  return bioText(b.get());
}

// Value of the first (or, with `letzter`, the last) entry of the attribute in the name.
std::string namensteil(const X509_NAME* n, int nid, bool letzter) {
  int gefunden = -1;
  // Each search starts behind the index passed in, so -1 begins at the first entry, and a negative
  // result ends the loop. For a subject with CN=a and then CN=b, `letzter` selects b.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(n, nid, i)) >= 0;) {
    gefunden = i;
    if (!letzter) break;
  }
  if (gefunden < 0) return "";
  const ASN1_STRING* wert = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, gefunden));
  unsigned char* utf8 = nullptr;
  const int laenge = ASN1_STRING_to_UTF8(&utf8, wert);
  // Empty text therefore means either that the attribute is absent or that its value cannot be
  // converted to UTF-8.
  if (laenge < 0) return "";
  std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(laenge));
  OPENSSL_free(utf8);
  return s;
}

Ergebnis<std::chrono::sys_seconds> zeitpunkt(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check matters: ASN1_TIME_to_tm reads a null time as "now" and would return a
  // believable but wrong date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error("Zeitangabe des Zertifikats nicht lesbar");
  // The calendar reading in UTC as seconds, without the C library's timegm (not on every system).
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so 2 January 2030 arrives as 130, 0, 2 and
  // becomes 2030/1/2.
  const sys_days tag = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       day(static_cast<unsigned>(tm.tm_mday));
  return sys_seconds(tag) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::string utcText(const ASN1_TIME* t) {
  struct tm tm {};
  // pruefgrund passes null when no certificate is known; that must print "?" and not the current
  // time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char puffer[32];
  std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return puffer;
}

Ergebnis<Zert> zertAusDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Zert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c) return sslFehler();
  // d2i_X509 moves `p` behind what it parsed. Requiring the exact end makes sure that a hash over
  // the whole block is the hash of the certificate alone.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Error("überzählige Bytes nach dem Zertifikat");
  return c;
}

// Accepts EC keys on any curve, not only the P-256 that CSRErzeugen uses. Null gives false, so
// callers may pass the result of a failed key lookup directly.
bool istEcdsa(const EVP_PKEY* k) { return k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_EC; }

// German reason for a failed chain verification.
Error pruefgrund(X509_STORE_CTX* ctx) {
  // The verdict is kept in the context and not in the error queue, so it is still there after the
  // caller's ERR_clear_error. Depth 0 is the certificate itself; greater depths are CA
  // certificates above it.
  const int code = X509_STORE_CTX_get_error(ctx);
  const int tiefe = X509_STORE_CTX_get_error_depth(ctx);
  X509* betroffen = X509_STORE_CTX_get_current_cert(ctx);
  const std::string wer =
      tiefe <= 0 || betroffen == nullptr
          ? std::string("das Zertifikat")
          : fmt::format("das CA-Zertifikat „{}“", nameText(X509_get_subject_name(betroffen)));
  std::string text;
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      text = fmt::format("{} ist abgelaufen (gültig bis {})", wer,
                         utcText(betroffen ? X509_get0_notAfter(betroffen) : nullptr));
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      text = fmt::format("{} ist noch nicht gültig (gültig ab {})", wer,
                         utcText(betroffen ? X509_get0_notBefore(betroffen) : nullptr));
      break;
    // These five codes share one cause for the user: no path leads from the certificate to an
    // entry of the CA file.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      text = fmt::format("{} wurde von keiner CA der CA-Datei ausgestellt (Aussteller: {})", wer,
                         betroffen ? nameText(X509_get_issuer_name(betroffen)) : "?");
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      text = fmt::format("die Signatur über {} ist ungültig", wer);
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      text = fmt::format("{} ist nicht für die TLS-Client-Anmeldung ausgestellt", wer);
      break;
    case X509_V_ERR_INVALID_CA:
      text = fmt::format("{} ist kein CA-Zertifikat", wer);
      break;
    default:
      text = fmt::format("{}: {} (Prüfcode {})", wer, X509_verify_cert_error_string(code), code);
  }
  return Error(text);
}

// Loads the certificate file and the key into a TLS context the way a TLS client would: the
// first certificate as its own, the further ones as chain, then the key, then the match.
Status tlsPaar(std::string_view certDatei, const std::string& keyPem) {
  // The context serves only as a trial and is dropped on return; what counts is that each step
  // succeeds.
  TlsKontext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return sslFehler();
  bool erstes = true;
  for (const PemBlock& b : PemBloecke(certDatei)) {
    if (b.typ != "CERTIFICATE") continue;
    auto c = zertAusDer(b.der);
    if (!c) return c.error();
    // OpenSSL attaches chain certificates to the current own certificate, so the first one must be
    // set before any other is added. Both calls take their own reference, which lets `c` go at the
    // end of each round.
    if (erstes) {
      if (SSL_CTX_use_certificate(ctx.get(), c->get()) != 1) return sslFehler();
      erstes = false;
    } else if (SSL_CTX_add1_chain_cert(ctx.get(), c->get()) != 1) {
      return sslFehler();
    }
  }
  if (erstes) return Error("keine Zertifikatsdaten gefunden");
  // The BIO reads straight from `keyPem` without copying, so the string must outlive it.
  Bio b(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Schluessel k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) return sslFehler();
  if (SSL_CTX_use_PrivateKey(ctx.get(), k.get()) != 1) return sslFehler();
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return sslFehler();
  return Ok();
}

}  // namespace

namespace intern {

Ergebnis<std::string> spkiAbdruck(const EVP_PKEY* schluessel) {
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer, which is why it is freed below. Only the
  // public half is encoded, so a private key and the request made from it give the same
  // fingerprint.
  const int laenge = schluessel ? i2d_PUBKEY(schluessel, &der) : -1;
  if (laenge <= 0) return sslFehler("kein öffentlicher Schlüssel");
  std::string hex = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(laenge)));
  OPENSSL_free(der);
  if (hex.empty()) return sslFehler("SHA-256 nicht berechenbar");
  return hex;
}

Ergebnis<Schluessel> schluesselLaden(const std::string& keyPfad) {
  auto gelesen = DateiLesen(keyPfad);
  if (!gelesen) {
    if (fehlt(gelesen.error()))
      return Error::Kette(fmt::format("{} fehlt — zuerst `vtro-connector csr` ausführen", keyPfad), gelesen.error());
    return kette("Schlüssel {} nicht lesbar: {}", keyPfad, gelesen.error());
  }
  // Taken over before the access check, so that the file's text is wiped on each return from here
  // on.
  Geheim daten(std::move(*gelesen));
  if (Status s = dateirechte::Pruefen(keyPfad); !s)
    return Error::Kette(s.error().Text() + std::string(GoldeneRegel), s.error());

  auto bloecke = PemBloecke(daten.text);
  // Only the first block counts, and its type must match exactly: a file starting with "EC PRIVATE
  // KEY" or "ENCRYPTED PRIVATE KEY" is refused.
  if (bloecke.empty() || bloecke.front().typ != "PRIVATE KEY") {
    for (auto& b : bloecke) OPENSSL_cleanse(b.der.data(), b.der.size());
    return Error(fmt::format("{} enthält keinen PKCS#8-Schlüssel", keyPfad));
  }
  Geheim der(std::move(bloecke.front().der));
  // Further blocks may hold key material too, and their strings would be released without being
  // cleared.
  for (auto& b : bloecke) OPENSSL_cleanse(b.der.data(), b.der.size());

  const auto* p = reinterpret_cast<const unsigned char*>(der.text.data());
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.text.size())));
  if (!info) return kette("Schlüssel in {} nicht lesbar: {}", keyPfad, sslFehler());
  Schluessel k(EVP_PKCS82PKEY(info.get()));
  if (!k) return kette("Schlüssel in {} nicht lesbar: {}", keyPfad, sslFehler());
  if (!istEcdsa(k.get())) return Error(fmt::format("{} ist kein ECDSA-Schlüssel", keyPfad));
  return k;
}

// Goes from the likeliest mix-up to the finer points: certificate readable, made for this key,
// issued by the CA file, meant for client authentication. The user thus hears of a wrong request
// before any complaint about the chain.
Ergebnis<Zert> zertifikatPruefen(std::string_view certDatei, std::string_view caDatei, const EVP_PKEY* schluessel) {
  const auto bloecke = PemBloecke(certDatei);
  if (bloecke.empty() || bloecke.front().typ != "CERTIFICATE")
    return Error("die Zertifikatsdatei enthält kein PEM-Zertifikat");
  auto cert = zertAusDer(bloecke.front().der);
  if (!cert) return kette("Zertifikat nicht lesbar: {}", cert.error());

  const EVP_PKEY* oeffentlich = X509_get0_pubkey(cert->get());
  // EVP_PKEY_eq returns 0 for different keys and a negative value for keys it cannot compare, so
  // only 1 is a match.
  if (!istEcdsa(oeffentlich) || EVP_PKEY_eq(oeffentlich, schluessel) != 1) {
    ERR_clear_error();
    return Error("das Zertifikat gehört nicht zum hier abgelegten Schlüssel — wurde der richtige CSR signiert?");
  }

  Speicher anker(X509_STORE_new());
  if (!anker) return kette("Zertifikat passt nicht zur CA-Datei: {}", sslFehler());
  int verwertbar = 0;
  for (const PemBlock& b : PemBloecke(caDatei)) {
    // Unusable CA blocks are passed over, not reported; one usable certificate is enough. What the
    // failed attempts left in the error queue is cleared after the loop.
    if (b.typ != "CERTIFICATE" || b.kopfzeilen) continue;
    auto ca = zertAusDer(b.der);
    if (!ca) continue;
    if (X509_STORE_add_cert(anker.get(), ca->get()) == 1) ++verwertbar;
  }
  ERR_clear_error();
  if (verwertbar == 0) return Error("die CA-Datei enthält kein verwertbares Zertifikat");

  Pruefkontext ctx(X509_STORE_CTX_new());
  // The last argument would be the place for additional chain certificates. With null, those in
  // the certificate file do not help the check: the issuer has to be in the CA file.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anker.get(), cert->get(), nullptr) != 1)
    return kette("Zertifikat passt nicht zur CA-Datei: {}", sslFehler());
  // Every certificate of the CA file is a trust anchor of its own, an intermediate CA too.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1)
    return kette("Zertifikat passt nicht zur CA-Datei: {}", sslFehler());
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return kette("Zertifikat passt nicht zur CA-Datei: {}", pruefgrund(ctx.get()));
  }
  // The purpose check above admits a certificate without any extended key usage; the cloud
  // demands one issued for client authentication.
  const uint32_t flags = X509_get_extension_flags(cert->get());
  // Both tests are needed. When the extension is absent, X509_get_extended_key_usage returns a
  // value with all bits set, so the mask alone would accept the certificate.
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert->get()) & XKU_SSL_CLIENT) == 0)
    return kette("Zertifikat passt nicht zur CA-Datei: {}",
                 Error("das Zertifikat ist nicht für die TLS-Client-Anmeldung ausgestellt "
                       "(erweiterte Schlüsselverwendung clientAuth fehlt)"));
  // The certificate has a single owner and cannot be copied, so it is moved out of the result.
  return std::move(*cert);
}

Status schreiben(const std::string& ziel, std::string_view inhalt, unsigned modus) {
  const std::string ordner = dateirechte::OrdnerVon(ziel);
  // Mode 0700 leaves the folder to its owner. It has to exist and be protected first, because the
  // temporary file is created inside it.
  if (Status s = dateirechte::AnlegenUndAbsichern(ordner, 0700); !s) return kette("Zertifikatsverzeichnis: {}", s.error());

  if (Status s = dateirechte::GeschuetztSchreiben(ziel, inhalt, {".vtro-", modus}); !s) {
    // Only a failed check of the access rule gets the GoldeneRegel text added; the other steps are
    // worded by SchreibFehlerText.
    if (s.error().Als<dateirechte::SchreibFehler>()->schritt == dateirechte::Schreibschritt::Pruefen)
      return Error::Kette(s.error().Text() + std::string(GoldeneRegel), s.error());
    return dateirechte::SchreibFehlerText(s.error());
  }
  return Ok();
}

}  // namespace intern

namespace {

// The signing request for the key pair `k` (CN "vtro-connector", O "Veltrano Orvena", ECDSA
// with SHA-256) as PEM.
Ergebnis<std::string> antragPem(EVP_PKEY* k) {
  Antragsobjekt req(X509_REQ_new());
  // Reads the error queue when called, so it reports the step that has just failed.
  auto csrFehler = [] { return kette("CSR konnte nicht erzeugt werden: {}", sslFehler()); };
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return csrFehler();
  // This name belongs to the request: entries added to it change the request directly, and it must
  // not be freed here.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (const auto& [nid, wert] : {std::pair{NID_organizationName, "Veltrano Orvena"},
                                  std::pair{NID_commonName, "vtro-connector"}}) {
    // The three numbers mean: take the length from the terminating zero, append at the end, start
    // a new name component. PrintableString covers both texts, but it has no umlauts, so a value
    // with one would need another type.
    if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(wert), -1, -1, 0) != 1)
      return csrFehler();
  }
  // The public key has to be in place before signing, because the signature covers it.
  // X509_REQ_sign returns the signature's length, so success is any positive value and not just 1.
  if (X509_REQ_set_pubkey(req.get(), k) != 1 || X509_REQ_sign(req.get(), k, EVP_sha256()) <= 0)
    return csrFehler();
  Bio csrBio(BIO_new(BIO_s_mem()));
  if (!csrBio || PEM_write_bio_X509_REQ(csrBio.get(), req.get()) != 1) return csrFehler();
  return bioText(csrBio.get());
}

}  // namespace

// The request is built before the key is stored, so a failure there leaves an existing key
// untouched. The request itself is not written here; the caller gets it as text.
Ergebnis<Antrag> CSRErzeugen(const std::string& keyPfad, const std::string& certPfad, bool ueberschreiben) {
  // An empty `certPfad` skips this check. It comes before the key check, so that the message names
  // the certificate that a new key would make useless.
  if (!certPfad.empty() && !ueberschreiben && vorhanden(certPfad))
    return Error(fmt::format("dieser Connector hat bereits ein Zertifikat ({}); ein neues Schlüsselpaar würde es "
                             "ungültig machen. Mit --ueberschreiben, wenn ein Austausch gewollt ist",
                             certPfad));
  if (!ueberschreiben && vorhanden(keyPfad))
    return Error(fmt::format("{} existiert bereits. Mit --ueberschreiben, wenn das gewollt ist", keyPfad));

  Schluessel k(EVP_EC_gen("P-256"));
  if (!k) return kette("Schlüsselpaar konnte nicht erzeugt werden: {}", sslFehler());
  auto csr = antragPem(k.get());
  if (!csr) return csr.error();

  auto pem = pkcs8Pem(k.get());
  if (!pem) return kette("Schlüssel nicht serialisierbar: {}", pem.error());
  Geheim keyPem(std::move(*pem));
  if (Status s = schreiben(keyPfad, keyPem.text, 0600); !s) return s.error();

  auto abdruck = spkiAbdruck(k.get());
  if (!abdruck) return kette("öffentlicher Schlüssel nicht serialisierbar: {}", abdruck.error());
  return Antrag{keyPfad, std::move(*csr), *abdruck};
}

// Writes nothing. The fingerprint is the same on each call because the key is, while the PEM text
// differs, since ECDSA signatures contain a random part.
Ergebnis<Antrag> CSRAusSchluessel(const std::string& keyPfad) {
  auto k = schluesselLaden(keyPfad);
  if (!k) return k.error();
  auto csr = antragPem(k->get());
  if (!csr) return csr.error();
  auto abdruck = spkiAbdruck(k->get());
  if (!abdruck) return kette("öffentlicher Schlüssel nicht serialisierbar: {}", abdruck.error());
  return Antrag{keyPfad, std::move(*csr), *abdruck};
}

Ergebnis<std::string> AntragAbdruck(const std::string& csrPfad) {
  auto text = DateiLesen(csrPfad);
  if (!text) return kette("Antrag {} nicht lesbar: {}", csrPfad, text.error());
  const auto bloecke = PemBloecke(*text);
  if (bloecke.empty() || bloecke.front().typ != "CERTIFICATE REQUEST")
    return Error(fmt::format("{} ist kein Zertifikatsantrag (PEM „CERTIFICATE REQUEST\")", csrPfad));
  const std::string& der = bloecke.front().der;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Antragsobjekt req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return kette("Antrag {} nicht auswertbar: {}", csrPfad, sslFehler());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return kette("Antrag {} nicht auswertbar: {}", csrPfad, Error("überzählige Bytes nach dem Antrag"));
  const EVP_PKEY* oeffentlich = X509_REQ_get0_pubkey(req.get());
  // A key that could not be decoded comes back as null and leaves entries in the queue. They are
  // dropped because the next line gives its own reason.
  ERR_clear_error();
  if (!istEcdsa(oeffentlich)) return Error(fmt::format("Antrag {} trägt keinen ECDSA-Schlüssel", csrPfad));
  // The key belongs to `req`, so it has to be hashed while the request is still alive.
  return spkiAbdruck(oeffentlich);
}

// Everything that can be refused is settled before the first write: readable sources, matching key
// and CA, distinct destinations, permission to replace, a working TLS pair and a readable expiry
// date.
Ergebnis<Eingelegt> Einlegen(const std::string& certQuelle, const std::string& caQuelle, const std::string& keyPfad,
                             const std::string& certZiel, const std::string& caZiel, bool ueberschreiben) {
  auto k = schluesselLaden(keyPfad);
  if (!k) return k.error();
  auto certDatei = DateiLesen(certQuelle);
  if (!certDatei) return kette("Zertifikat {} nicht lesbar: {}", certQuelle, certDatei.error());
  auto caDatei = DateiLesen(caQuelle);
  if (!caDatei) return kette("CA-Datei {} nicht lesbar: {}", caQuelle, caDatei.error());

  auto cert = zertifikatPruefen(*certDatei, *caDatei, k->get());
  if (!cert) return cert.error();

  // A destination that is the key file (or the certificate file twice) would destroy the
  // tenant's identity or the certificate just stored.
  if (certZiel.empty()) return Error("kein Zielpfad für das Zertifikat angegeben");
  for (const std::string* z : {&certZiel, &caZiel}) {
    // Comparing files and not just path texts matters here: a client.crt that is a hard link to
    // the key is caught as well.
    if (!z->empty() && dieselbeDatei(*z, keyPfad))
      return Error(fmt::format("{} ist die Datei des privaten Schlüssels — Zertifikat und CA-Kette brauchen "
                               "eigene Dateien",
                               *z));
  }
  if (!caZiel.empty() && dieselbeDatei(certZiel, caZiel))
    return Error(fmt::format("Zertifikat und CA-Kette sollen beide nach {} — sie brauchen eigene Dateien", certZiel));

  // Only the certificate's destination is guarded; a file already at `caZiel` is replaced with or
  // without the switch.
  if (!ueberschreiben && vorhanden(certZiel))
    return Error(fmt::format("{} existiert bereits. Mit --ueberschreiben, wenn das gewollt ist", certZiel));

  auto pem = pkcs8Pem(k->get());
  if (!pem) return kette("Schlüssel nicht serialisierbar: {}", pem.error());
  Geheim keyPem(std::move(*pem));
  if (Status s = tlsPaar(*certDatei, keyPem.text); !s) return kette("Zertifikat und Schlüssel bilden kein TLS-Paar: {}", s.error());

  Eingelegt e;
  const X509_NAME* subjekt = X509_get_subject_name(cert->get());
  // The first OU but the last CN is taken. ErstesZertifikat makes the same choice, so both report
  // the same names for one certificate.
  e.Mandant = namensteil(subjekt, NID_organizationalUnitName, false);
  e.CN = namensteil(subjekt, NID_commonName, true);
  auto bis = zeitpunkt(X509_get0_notAfter(cert->get()));
  if (!bis) return bis.error();
  e.GueltigBis = *bis;
  // front() is valid because zertifikatPruefen has already required a first block of type
  // CERTIFICATE.
  e.Fingerabdruck = Sha256Hex(PemBloecke(*certDatei).front().der);
  if (e.Fingerabdruck.empty()) return sslFehler("SHA-256 nicht berechenbar");
  e.KeyPfad = keyPfad;
  e.CertPfad = certZiel;
  e.CAPfad = caZiel;

  // The delivered bytes are stored unchanged, so further chain certificates in the file are kept.
  if (Status s = schreiben(certZiel, *certDatei, 0600); !s) return s.error();
  // An empty `caZiel` means that no CA file is stored, although the one supplied was still used
  // for the check.
  if (!caZiel.empty()) {
    if (Status s = schreiben(caZiel, *caDatei, 0600); !s) return s.error();
  }
  return e;
}

Status SchluesselAbsichern(const std::string& keyPfad) {
  // Mode 0600 is the same one CSRErzeugen gives a new key: read and write for the owner, nothing
  // for others.
  if (Status s = dateirechte::Absichern(keyPfad, 0600); !s)
    return Error::Kette(s.error().Text() + std::string(GoldeneRegel), s.error());
  return Ok();
}

// Only describes the first certificate in the text. Neither key nor CA nor validity is checked, so
// an expired or foreign certificate is reported like any other.
Ergebnis<Kennzeichen> ErstesZertifikat(std::string_view text) {
  const auto bloecke = PemBloecke(text);
  // Text without any PEM block gets an error value of its own, which callers can tell from a block
  // of the wrong type.
  if (bloecke.empty()) return ErrKeinPem;
  const auto& erster = bloecke.front();
  if (erster.typ != "CERTIFICATE")
    return Error(fmt::format("der erste PEM-Block ist vom Typ \"{}\", kein Zertifikat", erster.typ));
  auto cert = zertAusDer(erster.der);
  if (!cert) return cert.error();
  Kennzeichen k;
  k.CN = namensteil(X509_get_subject_name(cert->get()), NID_commonName, true);
  k.Mandant = namensteil(X509_get_subject_name(cert->get()), NID_organizationalUnitName, false);
  // Hashed over the DER bytes as in Einlegen, so the value equals the one reported when the
  // certificate was installed.
  k.Fingerabdruck = Sha256Hex(erster.der);
  auto bis = zeitpunkt(X509_get0_notAfter(cert->get()));
  if (!bis) return bis.error();
  k.GueltigBis = *bis;
  return k;
}

}  // namespace vtro::zertifikat
