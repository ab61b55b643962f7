#include "zertifikat/zertifikat.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fmt/format.h>
#include <optional>

#include "dateirechte/dateirechte.h"
#include "zertifikat/intern.h"
#include "testhilfe/aussteller.h"
#include "testhilfe/dateien.h"
#include "zertifikat/zertifikat_testhilfe.h"

using namespace vtro;
using namespace vtro::zertifikat;
using ::vtro::testhilfe::Ausstellen;
using ::vtro::testhilfe::Ausstellung;
using ::vtro::testhilfe::Lies;
using ::vtro::testhilfe::Reste;
using ::vtro::testhilfe::Schreibe;
namespace fs = std::filesystem;

namespace {

using zertifikat::testhilfe::bioText;
using zertifikat::testhilfe::kFremdeZertifikat;
using zertifikat::testhilfe::nachher;
using zertifikat::testhilfe::satz;
using zertifikat::testhilfe::Zert;

TEST_F(Zert, EinlegenSpeichertByteGenau) {
  Antrag a = antrag();
  // Text around the PEM and a CA file with two anchors: both files are stored as delivered.
  const std::string certDatei =
      "Ausgestellt für Mandant 4711\r\n" + ausgestellt(a.CsrPem, {.OU = "4711", .BisNach = std::chrono::hours(240)});
  const std::string caDatei = satz().FremdCA.CertPem + satz().CA.CertPem;
  fs::create_directories(certs);
  Schreibe(ca, "alte CA-Kette");  // an older CA file is replaced without asking

  auto e = Einlegen(quelle("c.crt", certDatei), quelle("ca.crt", caDatei), key, cert, ca, false);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(Lies(cert), certDatei);
  EXPECT_EQ(Lies(ca), caDatei);
  for (const auto& p : {cert, ca}) EXPECT_TRUE(dateirechte::Pruefen(p)) << p;
  EXPECT_TRUE(Reste(certs).empty());

  EXPECT_EQ(e->Mandant, "4711");
  EXPECT_EQ(e->CN, "mandant-4711");
  EXPECT_EQ(e->KeyPfad, key);
  EXPECT_EQ(e->CertPfad, cert);
  EXPECT_EQ(e->CAPfad, ca);
  // Fingerprint and expiry as OpenSSL reads them from the stored certificate.
  BIO* b = BIO_new_mem_buf(certDatei.data(), static_cast<int>(certDatei.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  unsigned char md[32];
  unsigned int mdLen = 0;
  X509_digest(x, EVP_sha256(), md, &mdLen);
  std::string hex;
  for (unsigned i = 0; i < mdLen; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(e->Fingerabdruck, hex);
  // notAfter in seconds since 1970, computed by OpenSSL itself.
  ASN1_TIME* epoche = ASN1_TIME_set(nullptr, 0);
  int tage = 0, sekunden = 0;
  ASSERT_EQ(ASN1_TIME_diff(&tage, &sekunden, epoche, X509_get0_notAfter(x)), 1);
  ASN1_TIME_free(epoche);
  EXPECT_EQ(e->GueltigBis.time_since_epoch().count(), std::int64_t{tage} * 86400 + sekunden);
  X509_free(x);

  // Once there, the certificate is only replaced on request.
  const std::string zweites = ausgestellt(a.CsrPem, {.CN = "mandant-4711-neu"});
  auto nochmal = Einlegen(quelle("c2.crt", zweites), quelle("ca.crt", caDatei), key, cert, ca, false);
  ASSERT_FALSE(nochmal);
  EXPECT_EQ(nochmal.error().Text(), cert + " existiert bereits. Mit --ueberschreiben, wenn das gewollt ist");
  EXPECT_EQ(Lies(cert), certDatei);
  nochmal = Einlegen(ein + "/c2.crt", ein + "/ca.crt", key, cert, ca, true);
  ASSERT_TRUE(nochmal) << nochmal.error().Text();
  EXPECT_EQ(Lies(cert), zweites);
  EXPECT_EQ(nochmal->Mandant, "");
  EXPECT_EQ(nochmal->CN, "mandant-4711-neu");
}

TEST_F(Zert, ZwischenCAAlsAnker) {
  Antrag a = antrag();
  auto zwischen = testcerts::Erzeuge({.CN = "vtro Zwischen-CA", .CA = true}, &satz().CA);
  ASSERT_TRUE(zwischen) << zwischen.error().Text();
  const std::string c = ausgestellt(a.CsrPem, {}, &*zwischen);
  // The CA file is the set of trust anchors: the intermediate alone suffices ...
  auto e = Einlegen(quelle("c.crt", c), quelle("z.crt", zwischen->CertPem), key, cert, "", false);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE(fs::exists(ca));  // no CA destination: no CA file
  // ... while the root alone does not, because no intermediate is looked for elsewhere.
  fs::remove(cert);
  e = Einlegen(ein + "/c.crt", quelle("root.crt", satz().CA.CertPem), key, cert, ca, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "Zertifikat passt nicht zur CA-Datei: das Zertifikat wurde von keiner CA der CA-Datei ausgestellt "
            "(Aussteller: CN=vtro Zwischen-CA,O=vtro Testumgebung)");
}

TEST_F(Zert, ZielDarfNichtDerSchluesselSein) {
  Antrag a = antrag();
  const std::string alterKey = Lies(key);
  const std::string c = quelle("c.crt", ausgestellt(a.CsrPem));
  const std::string k = quelle("ca.crt", satz().CA.CertPem);
  auto e = Einlegen(c, k, key, key, ca, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            key + " ist die Datei des privaten Schlüssels — Zertifikat und CA-Kette brauchen eigene Dateien");
  e = Einlegen(c, k, key, cert, certs + "/../certs/client.key", true);
  ASSERT_FALSE(e);
  e = Einlegen(c, k, key, cert, cert, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Zertifikat und CA-Kette sollen beide nach " + cert + " — sie brauchen eigene Dateien");
  EXPECT_EQ(Lies(key), alterKey);
  EXPECT_FALSE(fs::exists(cert));
}

TEST_F(Zert, SchluesselLaden) {
  // Key files written with the rule, so that only their content is at fault.
  auto schreibe = [&](const std::string& inhalt) {
    EXPECT_TRUE(intern::schreiben(key, inhalt, 0600));
  };
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string rsaPem = bioText(b);
  BIO_free(b);
  EVP_PKEY_free(rsa);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string ecTraditionell = bioText(b);
  BIO_free(b);
  EVP_PKEY_free(ec);
  ASSERT_TRUE(ecTraditionell.starts_with("-----BEGIN EC PRIVATE KEY-----"));

  auto r = intern::schluesselLaden(key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), key + " fehlt — zuerst `vtro-connector csr` ausführen");

  const std::string keinPkcs8 = key + " enthält keinen PKCS#8-Schlüssel";
  for (const auto& [inhalt, erwartet] : std::vector<std::pair<std::string, std::string>>{
           {"", keinPkcs8},
           {ecTraditionell, keinPkcs8},
           {satz().CA.CertPem, keinPkcs8},
           {rsaPem, key + " ist kein ECDSA-Schlüssel"},
           {"-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n", "Schlüssel in " + key + " nicht lesbar: "},
       }) {
    schreibe(inhalt);
    r = intern::schluesselLaden(key);
    ASSERT_FALSE(r) << erwartet;
    EXPECT_TRUE(r.error().Text().starts_with(erwartet)) << r.error().Text();
  }

  schreibe(satz().Client.KeyPem);
  r = intern::schluesselLaden(key);
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(Pem, Bloecke) {
  const std::string text =
      "Vorspann\n"
      "-----BEGIN A-----\nYWJj\n-----END A-----\n"
      "-----BEGIN KAPUTT-----\nYW!j\n-----END KAPUTT-----\n"
      " -----BEGIN EINGERUECKT-----\nYWJj\n-----END EINGERUECKT-----\n"
      "-----BEGIN B-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nYW\r\nJjZA==\r\n-----END B-----\r\n"
      "-----BEGIN OFFEN-----\nYWJj\n";
  auto b = intern::PemBloecke(text);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].typ, "A");
  EXPECT_EQ(b[0].der, "abc");
  EXPECT_FALSE(b[0].kopfzeilen);
  EXPECT_EQ(b[1].typ, "B");
  EXPECT_EQ(b[1].der, "abcd");
  EXPECT_TRUE(b[1].kopfzeilen);
}

}  // namespace
