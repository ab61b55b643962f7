/*
 * Chooses the trust anchors for a check of the cloud address and hands them to
 * einrichtung::netzPruefen. A given file is read whole and reduced to the certificates that parse;
 * if reading fails or nothing remains, the error returns before the check starts. An empty path
 * takes the embedded CA unfiltered. Either way caPem is overwritten in the function's own copy of
 * the limits.
 */
#include "cmd/netzpruefung.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "deployment/betreiber.h"
#include "plattform/datei.h"

namespace vtro::cmd {

namespace {

struct BioFrei {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

// The certificates of a PEM text that parse as X.509, written back as PEM; other blocks and
// damaged certificates are left out, as the service's client does.
std::string brauchbareZertifikate(std::string_view pem) {
  std::unique_ptr<BIO, BioFrei> ein(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFrei> aus(BIO_new(BIO_s_mem()));
  if (!ein || !aus) return "";
  for (;;) {
    char* name = nullptr;
    char* kopf = nullptr;
    unsigned char* daten = nullptr;
    long len = 0;
    if (PEM_read_bio(ein.get(), &name, &kopf, &daten, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so it gets a copy; daten must keep the start of
      // the buffer for OPENSSL_free.
      const unsigned char* p = daten;
      if (X509* c = d2i_X509(nullptr, &p, len)) {
        PEM_write_bio_X509(aus.get(), c);
        X509_free(c);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(kopf);
    OPENSSL_free(daten);
  }
  // The read that ends the loop leaves its error in the thread's OpenSSL queue, where a later TLS
  // call could mistake it for its own.
  ERR_clear_error();
  char* p = nullptr;
  const long n = BIO_get_mem_data(aus.get(), &p);
  // The bytes belong to the memory BIO, so they are copied out before it is freed on return.
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

basis::Ergebnis<std::string> lesen(const std::string& pfad) {
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen);
  if (!datei) return basis::Error::Umhuellen(fmt::format("{}: ", pfad), datei.error());
  auto inhalt = datei->Rest();
  if (!inhalt) return basis::Error::Umhuellen(fmt::format("{}: ", pfad), inhalt.error());
  return std::move(*inhalt);
}

}  // namespace

basis::Ergebnis<einrichtung::NetzErgebnis> NetzPruefenWieDienst(std::string_view cloudUrl, const std::string& caDatei,
                                                                einrichtung::NetzVorgaben grenzen) {
  if (caDatei.empty()) {
    grenzen.caPem = std::string(deployment::BetreiberCA());
  } else {
    auto text = lesen(caDatei);
    if (!text) return basis::Error::Umhuellen("CA-Datei nicht lesbar: ", text.error());
    grenzen.caPem = brauchbareZertifikate(*text);
    // Catches an empty file as well as one that holds only other blocks, such as a private key.
    if (grenzen.caPem.empty())
      return basis::Error(fmt::format("CA-Kette ({}) enthält kein verwertbares Zertifikat", caDatei));
  }
  return einrichtung::netzPruefen(cloudUrl, grenzen);
}

}  // namespace vtro::cmd
