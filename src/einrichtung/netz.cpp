// Network check: address parsing, a TCP dial with a deadline (the platform's), and a TLS
// handshake over that socket with OpenSSL that trusts only the given CA.
//
// The socket is non-blocking throughout; every wait for it goes through the platform's Wecker
// with the time left until the deadline, so a silent peer cannot stretch the handshake limit.
#include "einrichtung/netz.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "basis/text.h"
#include "deployment/betreiber.h"
#include "plattform/netz.h"
#include "plattform/wecker.h"

namespace vtro::einrichtung {

namespace {

using Uhr = std::chrono::steady_clock;

const std::string kFalscherPortText =
    "Port 443 ist die Weboberfläche für die Tauschpartner. Die Connector-API liegt auf 8443 — dort "
    "antwortet sie mit mTLS.";

template <class T, void (*F)(T*)>
struct Loescher {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Loescher<BIO, BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Loescher<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Loescher<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Loescher<X509, X509_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Loescher<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// The text of the oldest entry in OpenSSL's error queue (the root cause; later entries only
// say which call gave up); the queue is emptied. A system error becomes the system's message.
std::string opensslFehler(std::string_view ersatz) {
  std::string text;
  const char* daten = nullptr;
  int flags = 0;
  unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &daten, &flags);
  if (e != 0) {
    const std::string zusatz = daten != nullptr && (flags & ERR_TXT_STRING) ? daten : "";
    if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
      text = std::system_category().message(static_cast<int>(ERR_GET_REASON(e)));
    } else if (const char* r = ERR_reason_error_string(e)) {
      text = zusatz.empty() ? std::string(r) : std::string(r) + " (" + zusatz + ")";
    } else {
      text = zusatz;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(ersatz) : text;
}

int restMs(Uhr::time_point frist) {
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(frist - Uhr::now()).count();
  return static_cast<int>(std::clamp<long long>(rest, 0, 1'000'000'000));
}

bool erlaubtImHost(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised names: left to name resolution
  if (std::isalnum(c)) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Certificate verification. OpenSSL stops at the first problem it meets, in its own order;
// the check names the most telling one: a foreign chain before an invalid certificate before
// a wrong name. So every problem is collected first and the verdict chosen afterwards.
struct Pruefung {
  bool gelaufen = false;
  bool bestanden = false;
  std::vector<int> fehler;
};
thread_local Pruefung* tlPruefung = nullptr;

enum class Art { FremdeCA, Ungueltig, FalscherName };

Art artVon(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Art::FremdeCA;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Art::FalscherName;
    default:
      return Art::Ungueltig;
  }
}

int sammeln(int ok, X509_STORE_CTX* ctx) {
  if (!ok && tlPruefung != nullptr) tlPruefung->fehler.push_back(X509_STORE_CTX_get_error(ctx));
  return 1;
}

int zertifikatPruefen(X509_STORE_CTX* ctx, void* arg) {
  auto* p = static_cast<Pruefung*>(arg);
  p->gelaufen = true;
  p->fehler.clear();
  X509_STORE_CTX_set_verify_cb(ctx, sammeln);
  tlPruefung = p;
  const int r = X509_verify_cert(ctx);
  tlPruefung = nullptr;
  if (r == 1 && p->fehler.empty()) {
    p->bestanden = true;
    return 1;
  }
  if (p->fehler.empty()) {
    const int code = X509_STORE_CTX_get_error(ctx);
    p->fehler.push_back(code != X509_V_OK ? code : X509_V_ERR_UNSPECIFIED);
  }
  auto rang = [](int code) { return static_cast<int>(artVon(code)); };
  const int schwerster =
      *std::min_element(p->fehler.begin(), p->fehler.end(), [&](int a, int b) { return rang(a) < rang(b); });
  p->fehler = {schwerster};
  X509_STORE_CTX_set_error(ctx, schwerster);
  return 0;
}

timeutil::Zeitpunkt ausAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return NetzErgebnis::kKeinZeitpunkt;
  using namespace std::chrono;
  const auto tag = sys_days(year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday);
  const auto sek = tag.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return timeutil::Zeitpunkt{duration_cast<seconds>(sek).count(), 0, 0};
}

std::string gemeinsamerName(X509* z) {
  X509_NAME* n = X509_get_subject_name(z);
  const int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
  if (len < 0) return "";
  std::string aus(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return aus;
}

// A trust store with exactly the certificates of `pem`; null when it holds none or is damaged.
X509_STORE* vertrauen(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  int anzahl = 0;
  for (;;) {
    X509Ptr z(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!z) break;
    if (X509_STORE_add_cert(store, z.get()) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    ++anzahl;
  }
  // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at damage.
  const unsigned long e = ERR_peek_last_error();
  const bool sauber = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (anzahl == 0 || !sauber) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

bool istIpAdresse(const std::string& host) {
  OctetPtr ip(a2i_IPADDRESS(host.c_str()));
  ERR_clear_error();
  return ip != nullptr;
}

}  // namespace

basis::Ergebnis<Ziel> adresseZerlegen(std::string_view adresse) {
  for (unsigned char c : adresse)
    if (c < 0x20 || c == 0x7f) return basis::Error("Steuerzeichen in der Adresse");
  std::string_view rest = adresse;
  // Optional scheme: letter, then letters, digits, "+", "-", "." up to ":".
  if (auto p = rest.find(':'); p != std::string_view::npos && p > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
                               std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(p), [](unsigned char c) {
                                 return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                               }) &&
                               rest.substr(p + 1).starts_with("//")) {
    rest.remove_prefix(p + 1);
  }
  if (!rest.starts_with("//"))
    return basis::Error("kein Rechnername (erwartet wird eine Adresse wie https://rechner:8443)");
  rest.remove_prefix(2);
  std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = autoritaet.rfind('@'); at != std::string_view::npos) autoritaet.remove_prefix(at + 1);

  Ziel z;
  std::string_view portTeil;
  if (autoritaet.starts_with("[")) {
    const auto zu = autoritaet.find(']');
    if (zu == std::string_view::npos) return basis::Error("fehlende „]“ nach der IPv6-Adresse");
    z.host = std::string(autoritaet.substr(1, zu - 1));
    std::string_view danach = autoritaet.substr(zu + 1);
    if (!danach.empty() && !danach.starts_with(":"))
      return basis::Error(fmt::format("unerwartetes {} nach der IPv6-Adresse", basis::Quote(danach)));
    if (!danach.empty()) portTeil = danach.substr(1);
    if (z.host.find(':') == std::string::npos || z.host.find_first_of("[]/@ ") != std::string::npos)
      return basis::Error(fmt::format("{} ist keine IPv6-Adresse", basis::Quote(z.host)));
  } else {
    const auto doppel = autoritaet.find(':');
    z.host = std::string(autoritaet.substr(0, doppel));
    if (doppel != std::string_view::npos) portTeil = autoritaet.substr(doppel + 1);
    if (auto schlecht = std::find_if_not(z.host.begin(), z.host.end(), [](unsigned char c) { return erlaubtImHost(c); });
        schlecht != z.host.end())
      return basis::Error(fmt::format("ungültiges Zeichen {} im Rechnernamen", basis::Quote(std::string(1, *schlecht))));
  }
  if (z.host.empty()) return basis::Error("kein Rechnername (erwartet wird eine Adresse wie https://rechner:8443)");
  if (!portTeil.empty()) {
    // Leading zeros are dropped so that "0443" counts as 443.
    const auto zahl = basis::PortZahl(portTeil);
    if (!zahl) return basis::Error(fmt::format("ungültiger Port {}", basis::Quote(portTeil)));
    z.port = std::to_string(*zahl);
  }
  return z;
}

NetzErgebnis NetzPruefen(std::string_view adresse) {
  return netzPruefen(adresse, NetzVorgaben{std::string(deployment::BetreiberCA())});
}

NetzErgebnis netzPruefen(std::string_view adresse, const NetzVorgaben& v) {
  NetzErgebnis e;
  auto ziel = adresseZerlegen(adresse);
  if (!ziel) {
    e.Text = fmt::format("{} ist keine lesbare Adresse: {}", basis::Quote(adresse), ziel.error().Text());
    return e;
  }
  const std::string host = ziel->host;
  const std::string port = ziel->port.empty() ? "443" : ziel->port;
  if (port == "443") {
    e.FalscherPort = true;
    e.Text = kFalscherPortText;
    return e;
  }

  plattform::SigpipeAbwehr sigpipe;  // a peer that hangs up must not end this process
  const std::string gewaehlt = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto verbunden = plattform::TcpVerbinden(host, port, v.waehlFrist);
  if (!verbunden) {
    e.Text = fmt::format(
        "{} ist nicht erreichbar: {}\n    Der Connector braucht nur AUSGEHEND Port {} nach {}. Eingehend wird nichts "
        "geöffnet.",
        gewaehlt, verbunden.error().Text(), port, host);
    return e;
  }
  e.Erreichbar = true;
  // From here the BIO owns the socket and closes it on every way out.
  BioPtr bio(BIO_new_socket(static_cast<int>(*verbunden), BIO_CLOSE));
  if (!bio) {
    plattform::SocketSchliessen(*verbunden);
    e.Text = "TLS-Verbindung gescheitert: " + opensslFehler("kein Speicher");
    return e;
  }

  X509_STORE* store = vertrauen(v.caPem);
  if (store == nullptr) {
    e.Text = "die eingebettete CA-Kette ist unlesbar — das ist ein Fehler im Programm";
    return e;
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    X509_STORE_free(store);
    e.Text = "TLS-Verbindung gescheitert: " + opensslFehler("kein TLS-Kontext");
    return e;
  }
  SSL_CTX_set_cert_store(ctx.get(), store);  // no system store: only this CA counts
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  Pruefung pruefung;
  SSL_CTX_set_cert_verify_callback(ctx.get(), zertifikatPruefen, &pruefung);

  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) {
    e.Text = "TLS-Verbindung gescheitert: " + opensslFehler("keine TLS-Sitzung");
    return e;
  }
  BIO* b = bio.release();
  SSL_set_bio(ssl.get(), b, b);
  // Names are checked against the host as written; an IP literal against the certificate's IP
  // entries (and it is never sent as server name indication).
  if (SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
      (!istIpAdresse(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)) {
    e.Text = "TLS-Verbindung gescheitert: " + opensslFehler("Rechnername nicht einsetzbar");
    return e;
  }

  const auto frist = Uhr::now() + v.handshakeFrist;
  plattform::Wecker wecker;
  std::string fehler;
  bool geschafft = false;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    if (r == 1) {
      geschafft = true;
      break;
    }
    const int art = SSL_get_error(ssl.get(), r);
    if (art == SSL_ERROR_WANT_READ || art == SSL_ERROR_WANT_WRITE) {
      const int rest = restMs(frist);
      if (rest <= 0) {
        fehler = fmt::format("keine Antwort binnen {}", plattform::FristText(v.handshakeFrist));
        break;
      }
      auto w = wecker.Warten(SSL_get_fd(ssl.get()), art == SSL_ERROR_WANT_WRITE, rest);
      if (!w) {
        fehler = w.error().Text();
        break;
      }
      continue;
    }
    if (art == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      fehler = "die Gegenstelle hat die Verbindung beendet";
    else
      fehler = opensslFehler("Handshake gescheitert");
    break;
  }

  const bool verifiziert = pruefung.gelaufen && pruefung.bestanden;
  if (verifiziert) {
    if (X509* z = SSL_get0_peer_certificate(ssl.get())) {
      e.ServerName = gemeinsamerName(z);
      e.GueltigBis = ausAsn1(X509_get0_notAfter(z));
    }
  }
  if (geschafft) {
    e.Anerkannt = true;
    e.Text = "erreichbar, Serverzertifikat anerkannt";
    SSL_shutdown(ssl.get());  // close_notify, without waiting for the answer
  } else if (pruefung.gelaufen && !pruefung.bestanden && !pruefung.fehler.empty()) {
    const int code = pruefung.fehler.front();
    const std::string grund = X509_verify_cert_error_string(code);
    switch (artVon(code)) {
      case Art::FremdeCA:
        e.Text = "das Serverzertifikat stammt nicht aus unserer CA — zeigt VTRO_CLOUD_URL auf den richtigen Rechner?";
        break;
      case Art::Ungueltig:
        e.Text = "das Serverzertifikat ist nicht gültig: " + grund;
        break;
      case Art::FalscherName:
        e.Text = fmt::format("das Serverzertifikat gilt nicht für {}: {}", host, grund);
        break;
    }
  } else if (verifiziert) {
    e.Anerkannt = true;
    e.Text =
        "erreichbar, Serverzertifikat anerkannt (die Gegenstelle verlangt ein Client-Zertifikat — das kommt im "
        "Onboarding)";
  } else {
    e.Text = "TLS-Verbindung gescheitert: " + fehler;
  }
  ERR_clear_error();
  return e;
}

}  // namespace vtro::einrichtung
