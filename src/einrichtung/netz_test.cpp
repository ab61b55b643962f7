// Network check against a small local TLS server with certificates made for the test: every
// outcome with its exact text and flags, the address rules, and the two time limits.
#include "einrichtung/netz.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "plattform/netz.h"
#include "certs/testcerts.h"

namespace vtro::einrichtung {
namespace {

using namespace std::chrono_literals;
using testcerts::Ausweis;
using testcerts::Vorgaben;

const std::string kFalscherPort =
    "Port 443 ist die Weboberfläche für die Tauschpartner. Die Connector-API liegt auf 8443 — dort antwortet sie "
    "mit mTLS.";

Ausweis ausweis(const Vorgaben& v, const Ausweis* ca = nullptr) {
  auto a = testcerts::Erzeuge(v, ca);
  if (!a) throw std::runtime_error(a.error().Text());
  return *a;
}

// The certificates of this test, made once.
struct Zertifikate {
  Ausweis ca = ausweis({.CN = "Netz Test-CA", .CA = true});
  Ausweis fremdCa = ausweis({.CN = "Fremde CA", .CA = true});
  Ausweis server = ausweis({.CN = "cloud.test", .DNSNamen = {"localhost"}, .IPs = {"127.0.0.1", "::1"},
                            .EKU = {"serverAuth"}},
                           &ca);
  Ausweis fremd = ausweis({.CN = "cloud.test", .DNSNamen = {"localhost"}, .IPs = {"127.0.0.1", "::1"},
                           .EKU = {"serverAuth"}},
                          &fremdCa);
  Ausweis falscherName =
      ausweis({.CN = "anderer.test", .DNSNamen = {"anderer.test"}, .EKU = {"serverAuth"}}, &ca);
  Ausweis abgelaufen = ausweis({.CN = "cloud.test", .IPs = {"127.0.0.1"}, .EKU = {"serverAuth"},
                                .AbVor = 48h, .BisNach = -24h},
                               &ca);
  Ausweis abgelaufenFalscherName =
      ausweis({.CN = "anderer.test", .DNSNamen = {"anderer.test"}, .EKU = {"serverAuth"}, .AbVor = 48h,
               .BisNach = -24h},
              &ca);
  Ausweis fremdFalscherName =
      ausweis({.CN = "anderer.test", .DNSNamen = {"anderer.test"}, .EKU = {"serverAuth"}}, &fremdCa);
  Ausweis nurClient = ausweis({.CN = "cloud.test", .IPs = {"127.0.0.1"}, .EKU = {"clientAuth"}}, &ca);
};
const Zertifikate& z() {
  static const Zertifikate zertifikate;
  return zertifikate;
}

// What the test server does with the one connection it takes.
enum class Modus {
  Tls,              // completes the handshake, then waits for the peer to close
  ClientPflicht,    // TLS 1.2 at most, demands a client certificate
  Stumm,            // accepts TCP and says nothing until the test ends
  SofortSchliessen  // accepts TCP and closes at once
};

template <class T, void (*F)(T*)>
struct Loescher {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Loescher<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Loescher<SSL_CTX, SSL_CTX_free>>;

// A TLS server on a loopback address and a free port for one connection.
class TestServer {
 public:
  TestServer(const Ausweis& a, Modus m, const std::string& bind = "127.0.0.1:0") : modus_(m) {
    lauscher_.reset(BIO_new_accept(bind.c_str()));
    if (!lauscher_ || BIO_do_accept(lauscher_.get()) <= 0) {  // the first call binds and listens
      ERR_clear_error();
      throw std::runtime_error("kein Lauscher auf " + bind);
    }
    port_ = BIO_get_accept_port(lauscher_.get());
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    BioPtr zb(BIO_new_mem_buf(a.CertPem.data(), static_cast<int>(a.CertPem.size())));
    BioPtr kb(BIO_new_mem_buf(a.KeyPem.data(), static_cast<int>(a.KeyPem.size())));
    X509* cert = PEM_read_bio_X509(zb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key) != 1)
      throw std::runtime_error("Serverzertifikat nicht ladbar");
    X509_free(cert);
    EVP_PKEY_free(key);
    if (m == Modus::ClientPflicht) {
      SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    faden_ = std::thread([this] { bedienen(); });
  }
  ~TestServer() {
    ende_ = true;
    if (!angenommen_) {  // still waiting in accept: one connection of our own ends the wait
      auto s = plattform::TcpVerbinden("127.0.0.1", port_, 2s);
      if (s) plattform::SocketSchliessen(*s);
    }
    faden_.join();
  }
  const std::string& Port() const { return port_; }

 private:
  void bedienen() {
    plattform::SigpipeAbwehr sigpipe;  // the client may hang up while the server still writes
    if (BIO_do_accept(lauscher_.get()) <= 0) return;
    angenommen_ = true;
    BioPtr verbindung(BIO_pop(lauscher_.get()));
    if (ende_ || !verbindung) return;
    switch (modus_) {
      case Modus::Stumm:
        while (!ende_) std::this_thread::sleep_for(10ms);
        return;
      case Modus::SofortSchliessen:
        return;
      case Modus::Tls:
      case Modus::ClientPflicht: {
        SSL* ssl = SSL_new(ctx_.get());
        BIO* b = verbindung.release();
        SSL_set_bio(ssl, b, b);
        if (SSL_accept(ssl) == 1) {
          char puffer[64];
          while (SSL_read(ssl, puffer, sizeof puffer) > 0) {
          }
        }
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
  }

  Modus modus_;
  BioPtr lauscher_;
  CtxPtr ctx_;
  std::string port_;
  std::atomic<bool> ende_{false};
  std::atomic<bool> angenommen_{false};
  std::thread faden_;
};

NetzVorgaben vorgaben(std::chrono::milliseconds handshake = 10s) {
  return NetzVorgaben{z().ca.CertPem, 10s, handshake};
}

void erwarteUnverifiziert(const NetzErgebnis& e) {
  EXPECT_FALSE(e.Anerkannt);
  EXPECT_EQ(e.ServerName, "");
  EXPECT_EQ(e.GueltigBis, NetzErgebnis::kKeinZeitpunkt);
}

TEST(NetzPruefen, ServerUnsererCaWirdAnerkanntMitNameUndAblauf) {
  TestServer s(z().server, Modus::Tls);
  const auto e = netzPruefen("https://127.0.0.1:" + s.Port() + "/v1", vorgaben());
  EXPECT_TRUE(e.Erreichbar);
  EXPECT_TRUE(e.Anerkannt);
  EXPECT_FALSE(e.FalscherPort);
  EXPECT_EQ(e.Text, "erreichbar, Serverzertifikat anerkannt");
  EXPECT_EQ(e.ServerName, "cloud.test");
  // The test certificates run one year from now.
  const auto inEinemJahr = std::chrono::duration_cast<std::chrono::seconds>(
                               (std::chrono::system_clock::now() + std::chrono::hours(24 * 365)).time_since_epoch())
                               .count();
  EXPECT_NEAR(static_cast<double>(e.GueltigBis.sekunden), static_cast<double>(inEinemJahr), 120.0);
  EXPECT_EQ(e.GueltigBis.offset, 0);
}

TEST(NetzPruefen, LocalhostVersuchtJedeAdresseDesNamens) {
  // The server listens on IPv4 only; "localhost" may resolve to ::1 first.
  TestServer s(z().server, Modus::Tls);
  const auto e = netzPruefen("https://localhost:" + s.Port(), vorgaben());
  EXPECT_TRUE(e.Anerkannt) << e.Text;
}

struct Ablehnung {
  const char* name;
  const Ausweis Zertifikate::*zert;
  std::string text;
};

TEST(NetzPruefen, AbgelehnteZertifikateNennenDenWichtigstenGrund) {
  const std::vector<Ablehnung> faelle = {
      {"fremde CA", &Zertifikate::fremd,
       "das Serverzertifikat stammt nicht aus unserer CA — zeigt VTRO_CLOUD_URL auf den richtigen Rechner?"},
      {"abgelaufen", &Zertifikate::abgelaufen, "das Serverzertifikat ist nicht gültig: certificate has expired"},
      {"falscher Name", &Zertifikate::falscherName,
       "das Serverzertifikat gilt nicht für 127.0.0.1: IP address mismatch"},
      {"nur für Clients", &Zertifikate::nurClient,
       "das Serverzertifikat ist nicht gültig: unsuitable certificate purpose"},
      // Several faults at once: the foreign chain before validity before the name.
      {"abgelaufen mit falschem Namen", &Zertifikate::abgelaufenFalscherName,
       "das Serverzertifikat ist nicht gültig: certificate has expired"},
      {"fremd mit falschem Namen", &Zertifikate::fremdFalscherName,
       "das Serverzertifikat stammt nicht aus unserer CA — zeigt VTRO_CLOUD_URL auf den richtigen Rechner?"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    TestServer s(z().*f.zert, Modus::Tls);
    const auto e = netzPruefen("https://127.0.0.1:" + s.Port(), vorgaben());
    EXPECT_TRUE(e.Erreichbar);
    EXPECT_FALSE(e.FalscherPort);
    EXPECT_EQ(e.Text, f.text);
    erwarteUnverifiziert(e);
  }
}

TEST(NetzPruefen, DerNameZaehltWieGeschriebenNichtWieAufgeloest) {
  // localhost resolves to the address the certificate names, but the certificate does not
  // name "localhost" itself.
  TestServer s(z().abgelaufen, Modus::Tls);  // only 127.0.0.1 as IP entry, and expired
  const auto e = netzPruefen("https://localhost:" + s.Port(), vorgaben());
  EXPECT_EQ(e.Text, "das Serverzertifikat ist nicht gültig: certificate has expired");
  TestServer t(z().falscherName, Modus::Tls);
  const auto f = netzPruefen("https://localhost:" + t.Port(), vorgaben());
  EXPECT_EQ(f.Text, "das Serverzertifikat gilt nicht für localhost: hostname mismatch");
}

TEST(NetzPruefen, VerlangtDieGegenstelleEinClientZertifikatIstIhrZertifikatTrotzdemAnerkannt) {
  TestServer s(z().server, Modus::ClientPflicht);
  const auto e = netzPruefen("https://127.0.0.1:" + s.Port(), vorgaben());
  EXPECT_TRUE(e.Erreichbar);
  EXPECT_TRUE(e.Anerkannt);
  EXPECT_EQ(e.Text,
            "erreichbar, Serverzertifikat anerkannt (die Gegenstelle verlangt ein Client-Zertifikat — das kommt im "
            "Onboarding)");
  EXPECT_EQ(e.ServerName, "cloud.test");
  EXPECT_NE(e.GueltigBis, NetzErgebnis::kKeinZeitpunkt);
}

TEST(NetzPruefen, StummeGegenstelleEndetAmHandshakeLimit) {
  TestServer s(z().server, Modus::Stumm);
  const auto start = std::chrono::steady_clock::now();
  const auto e = netzPruefen("https://127.0.0.1:" + s.Port(), vorgaben(300ms));
  const auto dauer = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(e.Erreichbar);
  EXPECT_EQ(e.Text, "TLS-Verbindung gescheitert: keine Antwort binnen 300 ms");
  erwarteUnverifiziert(e);
  EXPECT_GE(dauer, 300ms);
  EXPECT_LT(dauer, 3s);
}

TEST(NetzPruefen, GegenstelleOhneTls) {
  TestServer s(z().server, Modus::SofortSchliessen);
  const auto e = netzPruefen("https://127.0.0.1:" + s.Port(), vorgaben());
  EXPECT_TRUE(e.Erreichbar);
  EXPECT_EQ(e.Text.rfind("TLS-Verbindung gescheitert: ", 0), 0u) << e.Text;
  EXPECT_GT(e.Text.size(), std::string("TLS-Verbindung gescheitert: ").size());
  erwarteUnverifiziert(e);
}

// A port on which nothing listens: bound once and released again.
std::string freierPort(const std::string& bind) {
  BioPtr b(BIO_new_accept(bind.c_str()));
  if (!b || BIO_do_accept(b.get()) <= 0) throw std::runtime_error("kein Lauscher auf " + bind);
  return BIO_get_accept_port(b.get());
}

TEST(NetzPruefen, GeschlossenerPortIstNichtErreichbar) {
  const std::string port = freierPort("127.0.0.1:0");
  const auto e = netzPruefen("https://127.0.0.1:" + port, vorgaben());
  EXPECT_FALSE(e.Erreichbar);
  erwarteUnverifiziert(e);
  const std::string anfang = "127.0.0.1:" + port + " ist nicht erreichbar: ";
  const std::string ende = "\n    Der Connector braucht nur AUSGEHEND Port " + port +
                           " nach 127.0.0.1. Eingehend wird nichts geöffnet.";
  ASSERT_GT(e.Text.size(), anfang.size() + ende.size()) << e.Text;
  EXPECT_EQ(e.Text.substr(0, anfang.size()), anfang);
  EXPECT_EQ(e.Text.substr(e.Text.size() - ende.size()), ende);
}

// IPv6 loopback is not available everywhere (containers without it); the test says so.
bool ipv6Loopback() {
  BioPtr b(BIO_new_accept("[::1]:0"));
  const bool ok = b && BIO_do_accept(b.get()) > 0;
  ERR_clear_error();
  return ok;
}

TEST(NetzPruefen, Ipv6LiteralWirdInKlammernGewaehltUndOhneGeprueft) {
  if (!ipv6Loopback()) GTEST_SKIP() << "kein IPv6-Loopback auf diesem Rechner";
  {
    TestServer s(z().server, Modus::Tls, "[::1]:0");
    const auto e = netzPruefen("https://[::1]:" + s.Port(), vorgaben());
    EXPECT_TRUE(e.Anerkannt) << e.Text;
    EXPECT_EQ(e.Text, "erreichbar, Serverzertifikat anerkannt");
  }
  {
    TestServer s(z().falscherName, Modus::Tls, "[::1]:0");
    const auto e = netzPruefen("https://[::1]:" + s.Port(), vorgaben());
    EXPECT_EQ(e.Text, "das Serverzertifikat gilt nicht für ::1: IP address mismatch");
  }
  const std::string port = freierPort("[::1]:0");
  const auto e = netzPruefen("https://[::1]:" + port, vorgaben());
  EXPECT_FALSE(e.Erreichbar);
  EXPECT_EQ(e.Text.rfind("[::1]:" + port + " ist nicht erreichbar: ", 0), 0u) << e.Text;
  EXPECT_NE(e.Text.find("Port " + port + " nach ::1. Eingehend"), std::string::npos) << e.Text;
}

TEST(NetzPruefen, Port443OderKeinPortVersuchtKeineVerbindung) {
  // The host cannot be resolved: a dial would end in "nicht erreichbar".
  for (const std::string adresse : {"https://cloud.invalid", "https://cloud.invalid:443", "https://cloud.invalid/v1",
                                    "https://cloud.invalid:0443", "http://[::1]", "https://user@cloud.invalid:443/x"}) {
    SCOPED_TRACE(adresse);
    const auto e = netzPruefen(adresse, vorgaben());
    EXPECT_TRUE(e.FalscherPort);
    EXPECT_FALSE(e.Erreichbar);
    EXPECT_EQ(e.Text, kFalscherPort);
    erwarteUnverifiziert(e);
  }
}

TEST(NetzPruefen, UnlesbareAdressen) {
  struct Fall {
    std::string adresse, text;
  };
  const std::vector<Fall> faelle = {
      {"", "\"\" ist keine lesbare Adresse: kein Rechnername (erwartet wird eine Adresse wie https://rechner:8443)"},
      {"cloud.test:8443",
       "\"cloud.test:8443\" ist keine lesbare Adresse: kein Rechnername (erwartet wird eine Adresse wie "
       "https://rechner:8443)"},
      {"https://:8443",
       "\"https://:8443\" ist keine lesbare Adresse: kein Rechnername (erwartet wird eine Adresse wie "
       "https://rechner:8443)"},
      {"https://cloud.test:84x3", "\"https://cloud.test:84x3\" ist keine lesbare Adresse: ungültiger Port \"84x3\""},
      {"https://cloud.test:70000",
       "\"https://cloud.test:70000\" ist keine lesbare Adresse: ungültiger Port \"70000\""},
      {"https://cloud.test:0", "\"https://cloud.test:0\" ist keine lesbare Adresse: ungültiger Port \"0\""},
      {"https://[::1:8443", "\"https://[::1:8443\" ist keine lesbare Adresse: fehlende „]“ nach der IPv6-Adresse"},
      {"https://[::1]x:8443",
       "\"https://[::1]x:8443\" ist keine lesbare Adresse: unerwartetes \"x:8443\" nach der IPv6-Adresse"},
      {"https://::1:8443",
       "\"https://::1:8443\" ist keine lesbare Adresse: kein Rechnername (erwartet wird eine Adresse wie "
       "https://rechner:8443)"},
      {"https://clo ud.test:8443",
       "\"https://clo ud.test:8443\" ist keine lesbare Adresse: ungültiges Zeichen \" \" im Rechnernamen"},
      {"https://cloud.test\n:8443", "\"https://cloud.test\\n:8443\" ist keine lesbare Adresse: Steuerzeichen in der Adresse"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.adresse);
    const auto e = netzPruefen(f.adresse, vorgaben());
    EXPECT_EQ(e.Text, f.text);
    EXPECT_FALSE(e.Erreichbar);
    EXPECT_FALSE(e.FalscherPort);
    erwarteUnverifiziert(e);
  }
}

TEST(NetzPruefen, AdresseZerlegen) {
  struct Fall {
    std::string adresse, host, port;
  };
  const std::vector<Fall> faelle = {
      {"https://cloud.test:8443", "cloud.test", "8443"},
      {"https://Cloud.Test:8443/v1/?a#b", "Cloud.Test", "8443"},
      {"https://nutzer:geheim@cloud.test:8443", "cloud.test", "8443"},
      {"https://[2001:db8::1]:8443/", "2001:db8::1", "8443"},
      {"//cloud.test:08443", "cloud.test", "8443"},
      {"irgendwas+neu://cloud.test", "cloud.test", ""},
      {"https://cloud.test:", "cloud.test", ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.adresse);
    auto z = adresseZerlegen(f.adresse);
    ASSERT_TRUE(z) << z.error().Text();
    EXPECT_EQ(z->host, f.host);
    EXPECT_EQ(z->port, f.port);
  }
}

TEST(NetzPruefen, NurDieGegebeneCaZaehlt) {
  TestServer s(z().server, Modus::Tls);
  // The program's embedded CA did not issue the test server's certificate.
  const auto e = NetzPruefen("https://127.0.0.1:" + s.Port());
  EXPECT_TRUE(e.Erreichbar);
  EXPECT_EQ(e.Text,
            "das Serverzertifikat stammt nicht aus unserer CA — zeigt VTRO_CLOUD_URL auf den richtigen Rechner?");
}

TEST(NetzPruefen, UnlesbareCaIstEinProgrammfehler) {
  for (const std::string& pem : {std::string("kein PEM"), z().ca.CertPem.substr(0, z().ca.CertPem.size() / 2)}) {
    TestServer s(z().server, Modus::Tls);
    const auto e = netzPruefen("https://127.0.0.1:" + s.Port(), NetzVorgaben{pem, 10s, 10s});
    EXPECT_TRUE(e.Erreichbar);
    EXPECT_EQ(e.Text, "die eingebettete CA-Kette ist unlesbar — das ist ein Fehler im Programm");
    erwarteUnverifiziert(e);
  }
}

}  // namespace
}  // namespace vtro::einrichtung
