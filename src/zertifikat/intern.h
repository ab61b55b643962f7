// Building blocks of the certificate module, visible to its tests and to nothing else.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"

namespace vtro::zertifikat::intern {

struct SchluesselFrei {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ZertFrei {
  void operator()(X509* c) const { X509_free(c); }
};
using Schluessel = std::unique_ptr<EVP_PKEY, SchluesselFrei>;
using Zert = std::unique_ptr<X509, ZertFrei>;

// One PEM block: its type (the word after "BEGIN ") and the decoded bytes.
struct PemBlock {
  std::string typ;
  std::string der;
  bool kopfzeilen = false;  // the block carried header lines ("Proc-Type: ...")
};

// Every well-formed PEM block in `text`, in order. Text around and between blocks is ignored,
// as is a block that is malformed (bad base64, missing end line).
std::vector<PemBlock> PemBloecke(std::string_view text);

// Reads a whole file of at most `grenze` bytes. The error's text is the system's message;
// a missing file carries the errno record of dateirechte (ENOENT).
basis::Ergebnis<std::string> DateiLesen(const std::string& pfad, std::size_t grenze = 1 << 20);

// Lower-case hexadecimal SHA-256 of the bytes; empty only if the digest itself failed.
std::string Sha256Hex(std::string_view bytes);

// Key fingerprint: SHA-256 of the public key's SubjectPublicKeyInfo DER.
basis::Ergebnis<std::string> spkiAbdruck(const EVP_PKEY* schluessel);

// Loads the private key: file present and readable, access rule holds, first PEM block
// "PRIVATE KEY", PKCS#8, ECDSA.
basis::Ergebnis<Schluessel> schluesselLaden(const std::string& keyPfad);

// Checks certificate file bytes against the CA file bytes and the private key; returns the
// parsed certificate (the first PEM block of the certificate file).
basis::Ergebnis<Zert> zertifikatPruefen(std::string_view certDatei, std::string_view caDatei,
                                        const EVP_PKEY* schluessel);

// The protected write: folder created and protected, temporary ".vtro-*" file in it that gets
// the access rule while still empty, content written and synced, renamed onto `ziel`, rule
// verified on `ziel`. No temporary file survives any way out.
basis::Status schreiben(const std::string& ziel, std::string_view inhalt, unsigned modus);

}  // namespace vtro::zertifikat::intern
