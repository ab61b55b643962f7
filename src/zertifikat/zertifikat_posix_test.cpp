// Certificates on Linux: file modes, system error texts, an interrupted write.
#include "zertifikat/zertifikat.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(Zert, AntragTraegtNeuenSchluessel) {
  Antrag a = antrag();
  EXPECT_EQ(a.KeyPfad, key);

  // The key is stored as PKCS#8 and protected; the folder was made and protected too.
  EXPECT_TRUE(dateirechte::Pruefen(key));
  EXPECT_TRUE(dateirechte::Pruefen(certs));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);
  const std::string keyPem = Lies(key);
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << keyPem.substr(0, 40);
  EXPECT_TRUE(Reste(certs).empty());

  // The request: O and CN only, no extensions, ECDSA-SHA256 over a P-256 key, signed by the
  // stored key.
  BIO* b = BIO_new_mem_buf(a.CsrPem.data(), static_cast<int>(a.CsrPem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(a.CsrPem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  BIO* n = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(n, X509_REQ_get_subject_name(req), 0, XN_FLAG_ONELINE);
  EXPECT_EQ(bioText(n), "O = Veltrano Orvena, CN = vtro-connector");
  BIO_free(n);
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  char kurve[64] = "";
  EVP_PKEY_get_group_name(pub, kurve, sizeof kurve, nullptr);
  EXPECT_STREQ(kurve, "prime256v1");
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  auto gespeichert = intern::schluesselLaden(key);
  ASSERT_TRUE(gespeichert) << gespeichert.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(pub, gespeichert->get()), 1);
  X509_REQ_free(req);

  // The fingerprint the operator compares is the same from the request.
  Schreibe(dir + "/client.csr", a.CsrPem);
  auto abdruck = AntragAbdruck(dir + "/client.csr");
  ASSERT_TRUE(abdruck) << abdruck.error().Text();
  EXPECT_EQ(*abdruck, a.SchluesselAbdruck);
  EXPECT_EQ(a.SchluesselAbdruck.size(), 64u);
  EXPECT_EQ(a.SchluesselAbdruck.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Zert, AntragNurMitUeberschreiben) {
  // A certificate blocks a new key pair even when no key is there, and nothing is created.
  fs::create_directories(certs);
  Schreibe(cert, "altes Zertifikat");
  auto r = CSRErzeugen(key, cert, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), nachher(kFremdeZertifikat, cert));
  EXPECT_FALSE(fs::exists(key));

  // Without a certificate path only the key counts.
  Antrag erst = *CSRErzeugen(key, "", false);
  const std::string alterKey = Lies(key);
  r = CSRErzeugen(key, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), key + " existiert bereits. Mit --ueberschreiben, wenn das gewollt ist");
  EXPECT_EQ(Lies(key), alterKey);

  // The exchange: a new key replaces the old one, with the rule.
  fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
  auto neu = CSRErzeugen(key, cert, true);
  ASSERT_TRUE(neu) << neu.error().Text();
  EXPECT_NE(neu->SchluesselAbdruck, erst.SchluesselAbdruck);
  EXPECT_NE(Lies(key), alterKey);
  EXPECT_TRUE(dateirechte::Pruefen(key));
  EXPECT_TRUE(Reste(certs).empty());
}

TEST_F(Zert, EinlegenVerweigert) {
  Antrag a = antrag();
  const std::string caPem = satz().CA.CertPem;
  const std::chrono::seconds tag{86400};
  auto alteCa = testcerts::Erzeuge({.CN = "Alte Test-CA", .CA = true, .AbVor = 30 * tag, .BisNach = -tag});
  ASSERT_TRUE(alteCa);
  std::string muell(3000, '\0');
  for (std::size_t i = 0; i < muell.size(); ++i) muell[i] = static_cast<char>((i * 7919 + 13) % 256);
  const std::string passt = "Zertifikat passt nicht zur CA-Datei: ";
  const std::string keinPem = "die Zertifikatsdatei enthält kein PEM-Zertifikat";

  struct Fall {
    const char* name;
    std::optional<std::string> cert;  // nullopt: the source file does not exist
    std::optional<std::string> ca;
    std::string erwartet;
    bool nurAnfang = false;  // `erwartet` is the beginning of the text
  };
  const std::vector<Fall> faelle = {
      {"kein PEM", "das ist kein Zertifikat\n", caPem, keinPem},
      {"Binärdaten", muell, caPem, keinPem},
      {"anderer PEM-Typ", a.CsrPem, caPem, keinPem},
      {"Schlüssel vor dem Zertifikat", satz().Client.KeyPem + ausgestellt(a.CsrPem), caPem, keinPem},
      {"kaputtes DER", "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n", caPem,
       "Zertifikat nicht lesbar: ", true},
      {"fremder Schlüssel", satz().Client.CertPem, caPem,
       "das Zertifikat gehört nicht zum hier abgelegten Schlüssel — wurde der richtige CSR signiert?"},
      {"abgelaufen", ausgestellt(a.CsrPem, {.AbVor = 30 * tag, .BisNach = -tag}), caPem,
       passt + "das Zertifikat ist abgelaufen (gültig bis ", true},
      {"noch nicht gültig", ausgestellt(a.CsrPem, {.AbVor = -tag}), caPem,
       passt + "das Zertifikat ist noch nicht gültig (gültig ab ", true},
      {"fremde CA", ausgestellt(a.CsrPem, {}, &satz().FremdCA), caPem,
       passt + "das Zertifikat wurde von keiner CA der CA-Datei ausgestellt (Aussteller: CN=Fremde Test-CA,O=Fremde "
               "Organisation)"},
      {"CA abgelaufen", ausgestellt(a.CsrPem, {}, &*alteCa), alteCa->CertPem,
       passt + "das CA-Zertifikat „CN=Alte Test-CA,O=vtro Testumgebung“ ist abgelaufen (gültig bis ", true},
      {"ohne EKU", ausgestellt(a.CsrPem, {.EKU = {}}), caPem,
       passt + "das Zertifikat ist nicht für die TLS-Client-Anmeldung ausgestellt (erweiterte Schlüsselverwendung "
               "clientAuth fehlt)"},
      {"nur serverAuth", ausgestellt(a.CsrPem, {.EKU = {"serverAuth"}}), caPem,
       passt + "das Zertifikat ist nicht für die TLS-Client-Anmeldung ausgestellt"},
      {"nur anyExtendedKeyUsage", ausgestellt(a.CsrPem, {.EKU = {"anyExtendedKeyUsage"}}), caPem,
       passt + "das Zertifikat ist nicht für die TLS-Client-Anmeldung ausgestellt", true},
      {"CA-Datei ohne PEM", ausgestellt(a.CsrPem), "keine CA\n", "die CA-Datei enthält kein verwertbares Zertifikat"},
      {"CA-Datei nur Schlüssel", ausgestellt(a.CsrPem), satz().CA.KeyPem,
       "die CA-Datei enthält kein verwertbares Zertifikat"},
      {"Zertifikat fehlt", std::nullopt, caPem, "Zertifikat " + ein + "/cert nicht lesbar: nicht vorhanden"},
      {"CA-Datei fehlt", ausgestellt(a.CsrPem), std::nullopt,
       "CA-Datei " + ein + "/ca nicht lesbar: nicht vorhanden"},
  };
  for (const Fall& f : faelle) {
    fs::remove(ein + "/cert");
    fs::remove(ein + "/ca");
    if (f.cert) quelle("cert", *f.cert);
    if (f.ca) quelle("ca", *f.ca);
    auto e = Einlegen(ein + "/cert", ein + "/ca", key, cert, ca, true);
    ASSERT_FALSE(e) << f.name;
    if (f.nurAnfang)
      EXPECT_TRUE(e.error().Text().starts_with(f.erwartet)) << f.name << ": " << e.error().Text();
    else
      EXPECT_EQ(e.error().Text(), f.erwartet) << f.name;
    EXPECT_FALSE(fs::exists(cert)) << f.name;
    EXPECT_FALSE(fs::exists(ca)) << f.name;
    EXPECT_TRUE(Reste(certs).empty()) << f.name;
  }
}

// A key without its request (a setup stopped in between): the request comes from that key,
// which stays as it is; a key with loose rights is refused, a missing one named.
TEST_F(Zert, AntragAusVorhandenemSchluessel) {
  Antrag erst = antrag();
  const std::string keyPem = Lies(key);
  auto wieder = CSRAusSchluessel(key);
  ASSERT_TRUE(wieder) << wieder.error().Text();
  EXPECT_EQ(wieder->SchluesselAbdruck, erst.SchluesselAbdruck);
  EXPECT_EQ(Lies(key), keyPem);
  Schreibe(dir + "/wieder.csr", wieder->CsrPem);
  EXPECT_EQ(AntragAbdruck(dir + "/wieder.csr").value_or(""), erst.SchluesselAbdruck);

  fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
  auto locker = CSRAusSchluessel(key);
  ASSERT_FALSE(locker);
  EXPECT_TRUE(locker.error().Text().ends_with("(Goldene Regel 4)")) << locker.error().Text();
  EXPECT_EQ(Lies(key), keyPem);

  auto fehlt = CSRAusSchluessel(dir + "/fehlt.key");
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().Text().rfind(dir + "/fehlt.key fehlt", 0), 0u) << fehlt.error().Text();
}

TEST_F(Zert, LockererSchluesselWirdAbgewiesen) {
  Antrag a = antrag();
  const std::string c = quelle("c.crt", ausgestellt(a.CsrPem));
  const std::string k = quelle("ca.crt", satz().CA.CertPem);
  fs::permissions(key, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  auto befund = dateirechte::Pruefen(key);
  ASSERT_FALSE(befund);

  auto e = Einlegen(c, k, key, cert, ca, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), befund.error().Text() + std::string(GoldeneRegel));
  EXPECT_TRUE(e.error().Text().ends_with("(Goldene Regel 4)"));
  EXPECT_FALSE(fs::exists(cert));
  EXPECT_FALSE(fs::exists(ca));

  // The start of the service restores the rule; then the key is usable again.
  ASSERT_TRUE(SchluesselAbsichern(key));
  EXPECT_TRUE(dateirechte::Pruefen(key));
  e = Einlegen(c, k, key, cert, ca, false);
  EXPECT_TRUE(e) << e.error().Text();

  // A missing key is nothing to protect.
  EXPECT_TRUE(SchluesselAbsichern(dir + "/nirgends/client.key"));
  EXPECT_FALSE(fs::exists(dir + "/nirgends"));
}

TEST_F(Zert, AntragAbdruckFehler) {
  const std::string p = dir + "/a.csr";
  auto r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Antrag " + p + " nicht lesbar: nicht vorhanden");

  Schreibe(p, satz().CA.CertPem);
  r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), p + " ist kein Zertifikatsantrag (PEM „CERTIFICATE REQUEST\")");

  Schreibe(p, "-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQA=\n-----END CERTIFICATE REQUEST-----\n");
  r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Antrag " + p + " nicht auswertbar: ")) << r.error().Text();

  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, rsa);
  ASSERT_GT(X509_REQ_sign(req, rsa, EVP_sha256()), 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(b, req);
  Schreibe(p, bioText(b));
  BIO_free(b);
  X509_REQ_free(req);
  EVP_PKEY_free(rsa);
  r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Antrag " + p + " trägt keinen ECDSA-Schlüssel");
}

TEST_F(Zert, SchreibenErsetztMitRegel) {
  // Missing folders are made; an older file with loose rights is replaced by one with the rule.
  const std::string ziel = dir + "/neu/tief/datei";
  ASSERT_TRUE(intern::schreiben(ziel, "eins", 0600));
  EXPECT_TRUE(dateirechte::Pruefen(dir + "/neu/tief"));
  fs::permissions(ziel, fs::perms::all, fs::perm_options::add);
  ASSERT_TRUE(intern::schreiben(ziel, "zwei", 0600));
  EXPECT_EQ(Lies(ziel), "zwei");
  EXPECT_TRUE(dateirechte::Pruefen(ziel));
  EXPECT_TRUE(Reste(dir + "/neu/tief").empty());
}

TEST_F(Zert, UnterbrochenesSchreibenLaesstNichtsZurueck) {
  const std::string ordner = dir + "/w";
  const std::string ziel = ordner + "/client.crt";
  ASSERT_TRUE(intern::schreiben(ziel, "alter Inhalt", 0600));

  // The write breaks off half way (file size limit of the process).
  const pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit grenze {100, 100};
    ::setrlimit(RLIMIT_FSIZE, &grenze);
    auto s = intern::schreiben(ziel, std::string(4096, 'x'), 0600);
    ::_exit(!s && s.error().Text().starts_with("Schreiben nach " + ordner + "/.vtro-") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kind, &status, 0), kind);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Lies(ziel), "alter Inhalt");
  EXPECT_TRUE(Reste(ordner).empty());

  // The rename fails: the destination is a folder with content.
  const std::string belegt = ordner + "/belegt";
  fs::create_directories(belegt + "/drin");
  auto s = intern::schreiben(belegt, "neu", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("Umbenennen nach " + belegt + " fehlgeschlagen: ")) << s.error().Text();
  EXPECT_TRUE(Reste(ordner).empty());
}

}  // namespace
