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
#include "zertifikat/test_aussteller.h"

using namespace vtro;
using namespace vtro::zertifikat;
using test::Ausstellen;
using test::Ausstellung;
using test::Lies;
using test::Reste;
using test::Schreib;
namespace fs = std::filesystem;

namespace {

const std::string kFremdeZertifikat =
    "dieser Connector hat bereits ein Zertifikat ({}); ein neues Schlüsselpaar würde es ungültig machen. "
    "Mit --ueberschreiben, wenn ein Austausch gewollt ist";

std::string nachher(std::string text, const std::string& pfad) {
  return text.replace(text.find("{}"), 2, pfad);
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// The test CA set is made once for the whole program; generating keys is the slow part.
const testcerts::Satz& satz() {
  static const testcerts::Satz s = [] {
    char muster[] = "/tmp/vtro-zert-satz-XXXXXX";
    if (mkdtemp(muster) == nullptr) std::abort();
    auto r = testcerts::ErzeugeSatz(muster);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      std::abort();
    }
    fs::remove_all(muster);
    return *r;
  }();
  return s;
}

class Zert : public ::testing::Test {
 protected:
  void SetUp() override {
    char muster[] = "/tmp/vtro-zert-XXXXXX";
    ASSERT_NE(mkdtemp(muster), nullptr);
    dir = muster;
    certs = dir + "/pd/certs";
    key = certs + "/client.key";
    cert = certs + "/client.crt";
    ca = certs + "/ca.crt";
    ein = dir + "/ein";
    fs::create_directories(ein);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A key with its request, as `csr` leaves it.
  Antrag antrag() {
    auto a = CSRErzeugen(key, cert, false);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : Antrag{};
  }
  std::string ausgestellt(const std::string& csrPem, const Ausstellung& v = {},
                          const testcerts::Ausweis* von = nullptr) {
    auto c = Ausstellen(von ? *von : satz().CA, csrPem, v);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : "";
  }
  std::string quelle(const std::string& name, const std::string& inhalt) {
    Schreib(ein + "/" + name, inhalt);
    return ein + "/" + name;
  }

  std::string dir, certs, key, cert, ca, ein;
};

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
  Schreib(dir + "/client.csr", a.CsrPem);
  auto abdruck = AntragAbdruck(dir + "/client.csr");
  ASSERT_TRUE(abdruck) << abdruck.error().Text();
  EXPECT_EQ(*abdruck, a.SchluesselAbdruck);
  EXPECT_EQ(a.SchluesselAbdruck.size(), 64u);
  EXPECT_EQ(a.SchluesselAbdruck.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Zert, AntragNurMitUeberschreiben) {
  // A certificate blocks a new key pair even when no key is there, and nothing is created.
  fs::create_directories(certs);
  Schreib(cert, "altes Zertifikat");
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

TEST_F(Zert, EinlegenSpeichertByteGenau) {
  Antrag a = antrag();
  // Text around the PEM and a CA file with two anchors: both files are stored as delivered.
  const std::string certDatei =
      "Ausgestellt für Mandant 4711\r\n" + ausgestellt(a.CsrPem, {.OU = "4711", .BisNach = std::chrono::hours(240)});
  const std::string caDatei = satz().FremdCA.CertPem + satz().CA.CertPem;
  fs::create_directories(certs);
  Schreib(ca, "alte CA-Kette");  // an older CA file is replaced without asking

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
  struct tm tm {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm), 1);
  EXPECT_EQ(e->GueltigBis.time_since_epoch().count(), ::timegm(&tm));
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
      {"Zertifikat fehlt", std::nullopt, caPem, "Zertifikat " + ein + "/cert nicht lesbar: No such file or directory"},
      {"CA-Datei fehlt", ausgestellt(a.CsrPem), std::nullopt,
       "CA-Datei " + ein + "/ca nicht lesbar: No such file or directory"},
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

TEST_F(Zert, AntragAbdruckFehler) {
  const std::string p = dir + "/a.csr";
  auto r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Antrag " + p + " nicht lesbar: No such file or directory");

  Schreib(p, satz().CA.CertPem);
  r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), p + " ist kein Zertifikatsantrag (PEM „CERTIFICATE REQUEST\")");

  Schreib(p, "-----BEGIN CERTIFICATE REQUEST-----\nMAMCAQA=\n-----END CERTIFICATE REQUEST-----\n");
  r = AntragAbdruck(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Antrag " + p + " nicht auswertbar: ")) << r.error().Text();

  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, rsa);
  ASSERT_GT(X509_REQ_sign(req, rsa, EVP_sha256()), 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(b, req);
  Schreib(p, bioText(b));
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
