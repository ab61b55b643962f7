// The commands `csr` and `zertifikat-einlegen` of the built program, with %ProgramData% in a
// temporary folder.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dateirechte/dateirechte.h"
#include "testhilfe/aussteller.h"
#include "testhilfe/dateien.h"
#include "zertifikat/zertifikat.h"

using namespace vtro;
using ::vtro::testhilfe::Lies;
using ::vtro::testhilfe::Reste;
using ::vtro::testhilfe::Schreibe;
namespace fs = std::filesystem;

namespace {

// Outcome of one command line: `status` is the exit code the shell reports, `aus` the captured
// stdout, `err` what the command left in its stderr file.
struct Lauf {
  int status;
  std::string aus, err;
};

// Runs a shell command line; stdout captured, stderr into a file.
Lauf shell(const std::string& befehl, const std::string& errDatei) {
  Lauf l{};
  // popen hands the text to /bin/sh, so quotes, pipes and `$(...)` in `befehl` work. In a pipeline
  // the appended `2>` catches the stderr of the last command only, and the exit status is that of
  // the last command too.
  FILE* f = ::popen((befehl + " 2>" + errDatei).c_str(), "r");
  std::array<char, 4096> buf{};
  // The pipe is drained to end of file before pclose. Closing it earlier would cut the output
  // short and could end the child with SIGPIPE.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) l.aus.append(buf.data(), n);
  // pclose waits for the child and returns the raw wait status; WEXITSTATUS takes the exit code
  // out of it, so 256 becomes 1.
  l.status = WEXITSTATUS(::pclose(f));
  // Readable only now: pclose has returned, so the child has finished writing its messages.
  l.err = Lies(errDatei);
  std::remove(errDatei.c_str());
  return l;
}

// Gives each test its own folder and a fresh set of test certificates, whose CA plays the
// operator. The variables set here reach the program because popen's child inherits this process's
// environment. `certs` is not created here; the program has to do that itself.
class Befehle : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a string
    // literal.
    char muster[] = "/tmp/vtro-zert-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(muster), nullptr);
    dir = muster;
    pd = dir + "/ProgramData";
    certs = pd + "/VtroConnector/certs";
    // Only the defaults under %ProgramData% count, nothing from the caller's environment.
    ::setenv("ProgramData", pd.c_str(), 1);
    for (const char* n : {"VTRO_KEY_DATEI", "VTRO_CERT_DATEI", "VTRO_CA_DATEI"}) ::unsetenv(n);
    auto s = testcerts::ErzeugeSatz(dir + "/tc");
    ASSERT_TRUE(s) << s.error().Text();
    satz = *s;
  }
  // googletest calls this after a failed ASSERT as well, so the generated keys do not stay behind
  // in /tmp.
  void TearDown() override { fs::remove_all(dir); }

  // The arguments pass through the shell unquoted, so paths in them must hold no spaces or special
  // characters; those under `dir` hold none.
  Lauf programm(const std::string& args) { return shell(std::string(VTRO_CONNECTOR_BIN) + " " + args, dir + "/err"); }

  std::string dir, pd, certs;
  testcerts::Satz satz;
};

// Walks one connector from key pair to installed certificate and then through the refusals. Each
// block builds on the files left by the one before, so the blocks cannot be reordered.
TEST_F(Befehle, CsrUndEinlegen) {
  Lauf l = programm("csr");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  const std::string key = certs + "/client.key";
  const std::string csr = certs + "/client.csr";
  const std::string marke = "  Schlüssel-Abdruck:  ";
  const auto pos = l.aus.find(marke);
  ASSERT_NE(pos, std::string::npos) << l.aus;
  // The key is new on each run, so its fingerprint cannot be a constant. The 64 hex digits (32
  // bytes of SHA-256) are cut from the output, put back into the expected text, and proved right
  // further down.
  const std::string abdruck = l.aus.substr(pos + marke.size(), 64);
  EXPECT_EQ(l.aus,
            "Schlüsselpaar erzeugt.\n"
            "  Schlüssel:          " + key + "   (nur root und der Eigentümer — verlässt diesen "
            "Rechner nie)\n"
            "  CSR:                " + csr + "   (öffentlich — an den Betreiber schicken)\n"
            "  Schlüssel-Abdruck:  " + abdruck + "\n"
            "\n"
            "Den Schlüssel-Abdruck dem Betreiber telefonisch bestätigen (die\n"
            "ersten 16 Zeichen genügen). Er sieht beim Signieren denselben Wert.\n"
            "Stimmen sie nicht überein, wurde der CSR unterwegs ausgetauscht.\n"
            "\n"
            "Danach:  vtro-connector zertifikat-einlegen --cert client.crt --ca ca.crt\n");
  EXPECT_TRUE(dateirechte::Pruefen(key));
  EXPECT_TRUE(dateirechte::Pruefen(certs));

  // The operator's view of the request: the same fingerprint, computed by the openssl tool.
  auto ausRequest = zertifikat::AntragAbdruck(csr);
  ASSERT_TRUE(ausRequest) << ausRequest.error().Text();
  EXPECT_EQ(*ausRequest, abdruck);
  // `openssl pkey` turns the PEM public key into its DER form, the same bytes that spkiAbdruck
  // hashes. sha256sum prints a file name after the digest, hence the cut to 64 characters below.
  Lauf o = shell("openssl req -in '" + csr + "' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum",
                 dir + "/err-openssl");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.aus.substr(0, 64), abdruck);

  // The operator signs the request; the connector installs the result as delivered.
  auto c = ::vtro::testhilfe::Ausstellen(satz.CA, Lies(csr), {.CN = "mandant-0815"});
  ASSERT_TRUE(c) << c.error().Text();
  const std::string certQuelle = dir + "/geliefert.crt";
  const std::string caQuelle = dir + "/geliefert-ca.crt";
  Schreibe(certQuelle, *c);
  Schreibe(caQuelle, satz.CA.CertPem);
  // One option is given with a space and the other with `=`, so both spellings are covered.
  l = programm("zertifikat-einlegen --cert " + certQuelle + " --ca=" + caQuelle);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  Lauf fp = shell("openssl x509 -in '" + certQuelle + "' -outform DER | sha256sum", dir + "/err-openssl");
  // Needs GNU date for `-d`. `cut` drops the "notAfter=" prefix, and the result has 20 characters,
  // as in 2030-01-02T03:04:05Z; the substr below removes the newline after it.
  Lauf bis = shell("date -u -d \"$(openssl x509 -in '" + certQuelle + "' -noout -enddate | cut -d= -f2)\" +%Y-%m-%dT%H:%M:%SZ",
                   dir + "/err-openssl");
  ASSERT_EQ(fp.status, 0);
  ASSERT_EQ(bis.status, 0);
  // The Mandant line is expected to be blank: Einlegen takes that value from the subject's OU, and
  // namensteil yields empty text where there is none.
  EXPECT_EQ(l.aus,
            "Zertifikat eingelegt.\n"
            "  Mandant:        \n"
            "  Subject-CN:     mandant-0815\n"
            "  Fingerabdruck:  " + fp.aus.substr(0, 64) + "\n"
            "  gültig bis:     " + bis.aus.substr(0, 20) + "\n"
            "  Zertifikat:     " + certs + "/client.crt\n"
            "  Schlüssel:      " + key + "   (nur root und der Eigentümer — nie kopieren oder "
            "sichern)\n"
            "  CA-Kette:       " + certs + "/ca.crt\n"
            "\n"
            "Nächster Schritt:  vtro-connector selftest\n");
  // Both files must arrive byte for byte as delivered, not re-encoded.
  EXPECT_EQ(Lies(certs + "/client.crt"), *c);
  EXPECT_EQ(Lies(certs + "/ca.crt"), satz.CA.CertPem);
  for (const char* n : {"/client.key", "/client.crt", "/ca.crt"}) EXPECT_TRUE(dateirechte::Pruefen(certs + n)) << n;
  EXPECT_TRUE(Reste(certs).empty());

  // With a certificate in place, a new key pair or a second installation needs --ueberschreiben.
  const std::string alterKey = Lies(key);
  l = programm("csr");
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, "Fehler: dieser Connector hat bereits ein Zertifikat (" + certs +
                       "/client.crt); ein neues Schlüsselpaar würde es ungültig machen. Mit --ueberschreiben, wenn ein "
                       "Austausch gewollt ist\n");
  // The refusal has to come before anything is written; a replaced key would no longer fit the
  // installed certificate.
  EXPECT_EQ(Lies(key), alterKey);
  l = programm("zertifikat-einlegen --cert " + certQuelle + " --ca " + caQuelle);
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, "Fehler: " + certs + "/client.crt existiert bereits. Mit --ueberschreiben, wenn das gewollt ist\n");
  // Succeeds only because the refused `csr` above left the key alone: the delivered certificate
  // must still match it.
  l = programm("zertifikat-einlegen --ueberschreiben --cert " + certQuelle + " --ca " + caQuelle);
  EXPECT_EQ(l.status, 0) << l.err;
}

// With `--out -` the request goes to stdout ahead of the messages and no request file appears,
// while the key is still stored in its usual place.
TEST_F(Befehle, CsrAufStandardausgabe) {
  const std::string csrDatei = dir + "/eigen.csr";
  Lauf l = programm("csr --out -");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_FALSE(fs::exists(certs + "/client.csr"));
  EXPECT_TRUE(fs::exists(certs + "/client.key"));
  const std::string ende = "-----END CERTIFICATE REQUEST-----\n";
  const auto pos = l.aus.find(ende);
  ASSERT_TRUE(l.aus.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n") && pos != std::string::npos) << l.aus;
  // Splits the output right behind the end line, so `pem` is a complete PEM file with its final
  // newline and `rest` holds just the messages.
  const std::string pem = l.aus.substr(0, pos + ende.size());
  const std::string rest = l.aus.substr(pos + ende.size());
  EXPECT_TRUE(rest.starts_with("Schlüsselpaar erzeugt.\n  Schlüssel:          ")) << rest;
  EXPECT_EQ(rest.find("  CSR:"), std::string::npos);
  // The printed request carries the printed fingerprint.
  Schreibe(csrDatei, pem);
  auto abdruck = zertifikat::AntragAbdruck(csrDatei);
  ASSERT_TRUE(abdruck) << abdruck.error().Text();
  EXPECT_NE(rest.find("  Schlüssel-Abdruck:  " + *abdruck + "\n"), std::string::npos);

  // An exchange with --ueberschreiben and an own request file replaces key and request.
  l = programm("csr --ueberschreiben --out " + csrDatei);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.aus.find("  CSR:                " + csrDatei + "   (öffentlich"), std::string::npos);
  auto neu = zertifikat::AntragAbdruck(csrDatei);
  ASSERT_TRUE(neu);
  // A different fingerprint proves that a new key pair was made and the old one not reused.
  EXPECT_NE(*neu, *abdruck);
  EXPECT_NE(l.aus.find(*neu), std::string::npos);
}

TEST_F(Befehle, FalscherAufruf) {
  const std::string aufruf = "Fehler: Aufruf: vtro-connector zertifikat-einlegen --cert client.crt --ca ca.crt\n";
  // Each of these calls lacks at least one usable path; `--ca=` names the option but gives it an
  // empty value.
  for (const char* args : {"zertifikat-einlegen", "zertifikat-einlegen --cert a.crt", "zertifikat-einlegen --ca="}) {
    Lauf l = programm(args);
    EXPECT_EQ(l.status, 1) << args;
    EXPECT_EQ(l.aus, "") << args;
    EXPECT_EQ(l.err, aufruf) << args;
  }
  Lauf l = programm("csr --aus x");
  EXPECT_EQ(l.status, 1);
  // The option's help text comes before this line on stderr, which is why only the end is compared
  // here and the help is searched for separately.
  EXPECT_TRUE(l.err.ends_with("Fehler: unbekannte Angabe: -aus\n")) << l.err;
  EXPECT_NE(l.err.find("Datei für den CSR (Std.: neben dem Schlüssel; - = stdout)"), std::string::npos) << l.err;
  // A wrong call must fail before it touches the disk, so not even the folder may exist.
  EXPECT_FALSE(fs::exists(certs));
}

}  // namespace
