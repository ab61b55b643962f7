/*
 * Carries JSON calls to the cloud over libcurl and turns each outcome into either a decoded record
 * or an error that holds a Fehler. New loads and checks the PEM material once; after that the call
 * methods go through one private function that takes a pooled handle, sets it up from scratch,
 * drives the transfer and judges the result. A transfer works on locals of that function, while
 * concurrent calls share the pool and the measured clock difference, both behind one mutex. The
 * PEM strings are handed to libcurl without a copy, so they must stay unchanged for as long as
 * handles exist.
 */
#include "cloudclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "basis/text.h"
#include "deployment/betreiber.h"
#include "geheim/geheim.h"
#include "plattform/datei.h"

namespace vtro::cloudclient {

namespace {

using basis::Error;
using Uhr = std::chrono::steady_clock;

// ---- files and PEM -------------------------------------------------------------------------

basis::Ergebnis<std::string> leseDatei(const std::string& pfad) {
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen);
  if (!datei) return Error(fmt::format("{}: {}", pfad, datei.error().Text()));
  std::string inhalt;
  char buf[16384];
  // Reads in pieces of up to 16 KiB until Lesen reports 0 bytes. An error in the middle drops what
  // was read so far, so callers get the whole file or an error.
  for (;;) {
    auto n = datei->Lesen(buf, sizeof buf);
    if (!n) return Error(fmt::format("{}: {}", pfad, n.error().Text()));
    if (*n == 0) break;
    inhalt.append(buf, *n);
  }
  return inhalt;
}

// Deleters for the smart pointers below, so that early returns release the OpenSSL objects.
// BIO_free_all frees a whole chain of BIOs, not just the first.
struct BioFrei {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFrei>;
struct X509Frei {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Frei>;
struct KeyFrei {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFrei>;

// The BIO reads straight from the memory behind s without copying it, so that memory must outlive
// the last read from the BIO.
BioPtr leseBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// BIO_get_mem_data only yields a pointer into the BIO's own buffer. The text is copied here,
// before the BIO is freed by its owner.
std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Every PEM block of type CERTIFICATE that parses as X.509, in file order. Other blocks and
// broken certificates are skipped.
std::vector<X509Ptr> zertifikate(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = leseBio(pem);
  for (;;) {
    char* name = nullptr;
    char* kopf = nullptr;
    unsigned char* daten = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &kopf, &daten, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given past the bytes it parsed. A copy is passed so that
      // daten still points at the start of the block when it is freed.
      const unsigned char* p = daten;
      if (X509* c = d2i_X509(nullptr, &p, len)) out.emplace_back(c);
    }
    // PEM_read_bio allocates these three anew for each block, skipped blocks included, so they are
    // released on every round.
    OPENSSL_free(name);
    OPENSSL_free(kopf);
    OPENSSL_free(daten);
  }
  // Running out of PEM blocks is itself an OpenSSL error, as is a certificate that does not parse.
  // The error queue belongs to the thread, and leftovers could be taken for the failure of a later
  // OpenSSL or TLS operation.
  ERR_clear_error();
  return out;
}

// Writes the certificates back in the order given. Text and foreign blocks around them in the
// source file are thereby dropped.
std::string alsPem(const std::vector<X509Ptr>& certs) {
  BioPtr b(BIO_new(BIO_s_mem()));
  for (const auto& c : certs) PEM_write_bio_X509(b.get(), c.get());
  return bioText(b.get());
}

// Never prompts for a pass phrase: an encrypted key simply does not load.
int keinKennwort(char*, int, int, void*) { return -1; }

struct Paar {
  std::string certPem;
  std::string keyPem;
};

// Loads certificate and key and proves that they belong together, so a mismatch shows up when the
// client is built and not in the first handshake. Both come back re-encoded from the parsed
// objects.
basis::Ergebnis<Paar> ladePaar(const std::string& certDatei, const std::string& keyDatei) {
  auto certText = leseDatei(certDatei);
  if (!certText) return certText.error();
  auto keyText = leseDatei(keyDatei);
  if (!keyText) return keyText.error();

  auto certs = zertifikate(*certText);
  if (certs.empty()) return Error(fmt::format("kein Zertifikat (PEM) in {}", basis::Quote(certDatei)));

  // The key's body must never reach a text that leaves the process.
  geheim::SchluesselMerken(*keyText);
  BioPtr kb = leseBio(*keyText);
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, keinKennwort, nullptr));
  // The key is already decoded into its own object, so the file's text can be wiped. kb still
  // points at this memory but is not read again.
  OPENSSL_cleanse(keyText->data(), keyText->size());
  ERR_clear_error();
  if (!key)
    return Error(fmt::format("kein lesbarer privater Schlüssel (PEM, unverschlüsselt) in {}",
                             basis::Quote(keyDatei)));
  // Only the first certificate is compared with the key, so the client's own certificate must come
  // first in the file and the rest of its chain after it.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error(fmt::format("der private Schlüssel in {} passt nicht zum Zertifikat in {}",
                             basis::Quote(keyDatei), basis::Quote(certDatei)));
  }
  Paar p;
  p.certPem = alsPem(certs);
  BioPtr out(BIO_new(BIO_s_mem()));
  // No cipher and no pass phrase: the key is written unencrypted, the form in which rufe hands it
  // to libcurl.
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  p.keyPem = bioText(out.get());
  return p;
}

// ---- libcurl ---------------------------------------------------------------------------------

void curlEinmal() {
  // Global initialisation has to precede the first handle. New calls this before it creates a
  // Client, and call_once lets several threads build clients at once.
  static std::once_flag einmal;
  std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the answer body. daten never grows beyond max, which keeps the subtraction in schreibe
// from wrapping around.
struct Empfang {
  std::string daten;
  size_t max = 0;
  bool abgeschnitten = false;
};

// libcurl's write callback. Returning fewer bytes than offered makes the transfer end with
// CURLE_WRITE_ERROR, which rufe turns back into success when abgeschnitten is set. With max 100
// and 90 bytes stored, a piece of 10 still fits and is accepted whole; a piece of 25 has 10 bytes
// kept and returns 10.
size_t schreibe(char* p, size_t groesse, size_t anzahl, void* nutzer) {
  auto* e = static_cast<Empfang*>(nutzer);
  const size_t len = groesse * anzahl;
  const size_t frei = e->max - e->daten.size();
  if (len <= frei) {
    e->daten.append(p, len);
    return len;
  }
  // The rest of the answer is not wanted: keep what fits and end the transfer.
  e->daten.append(p, frei);
  e->abgeschnitten = true;
  return frei;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. This ends a transfer from
// inside curl_multi_perform, before the wait loop in rufe looks at the context again.
int fortschritt(void* nutzer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const basis::Kontext*>(nutzer)->Beendet() ? 1 : 0;
}

// Owns the header list. libcurl keeps only the pointer, so the object must live until the transfer
// is over.
struct Kopfzeilen {
  curl_slist* l = nullptr;
  ~Kopfzeilen() { curl_slist_free_all(l); }
  void add(const std::string& z) { l = curl_slist_append(l, z.c_str()); }
};

// Never yields less than 1, because libcurl reads 0 as "no limit" or "use the default". A
// remaining time of -500 ms thus becomes 1 ms and expires almost at once.
long millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(1, d.count())); }

}  // namespace

// One easy handle with the multi handle that drives it. The connection cache lives in the
// multi handle, so a Griff that goes back into the pool keeps its idle connection.
struct Client::Griff {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set when the handle returns to the pool; nimmGriff measures the idle time from it.
  Uhr::time_point zuletzt{};
  Griff() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Griff() {
    // The easy handle goes first, then the multi handle that holds the connection. Either can be
    // null if its initialisation failed; rufe checks for that before use.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// Keeps the value of the answer's `Date` header (the last one, after redirects the final
// answer's).
struct Datumskopf {
  std::string wert;
};

// libcurl's header callback, called with one complete header line at a time, which is not
// null-terminated. The name is compared without regard to case, so "DATE:  x \r\n" stores "x". Any
// return value other than n would abort the transfer.
size_t kopfzeile(char* daten, size_t groesse, size_t anzahl, void* ziel) {
  const size_t n = groesse * anzahl;
  std::string_view z(daten, n);
  constexpr std::string_view name = "date:";
  if (z.size() > name.size()) {
    bool gleich = true;
    for (size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(z[i])) != name[i]) gleich = false;
    if (gleich) {
      z.remove_prefix(name.size());
      while (!z.empty() && (z.front() == ' ' || z.front() == '\t')) z.remove_prefix(1);
      while (!z.empty() && (z.back() == '\r' || z.back() == '\n' || z.back() == ' ')) z.remove_suffix(1);
      static_cast<Datumskopf*>(ziel)->wert = std::string(z);
    } else if (z.starts_with("HTTP/")) {
      static_cast<Datumskopf*>(ziel)->wert.clear();  // a new answer (redirect) begins
    }
  }
  return n;
}

}  // namespace

std::optional<std::chrono::seconds> Client::Uhrabweichung() const {
  // Stays unset until an answer with a readable Date has arrived. rufe writes the value from
  // whichever thread makes a call, hence the lock.
  std::lock_guard lk(mu_);
  return abweichung_;
}

Client::~Client() {
  // Pooled handles still refer to keyPem_ through the uncopied blob, so they are closed before the
  // key is overwritten.
  frei_.clear();
  OPENSSL_cleanse(keyPem_.data(), keyPem_.size());
}

basis::Ergebnis<std::unique_ptr<Client>> Client::New(const Einstellungen& e, Optionen o) {
  curlEinmal();
  std::unique_ptr<Client> c(new Client());
  c->grenzen_ = o.grenzen;
  c->devMode_ = e.DevMode;
  c->userAgent_ = "vtro-connector/" + e.ConnectorVersion;
  c->basis_ = e.CloudURL;
  while (!c->basis_.empty() && c->basis_.back() == '/') c->basis_.pop_back();

  // In development mode certPem_ and keyPem_ stay empty, and rufe takes an empty certPem_ as the
  // sign to present no certificate.
  if (!e.DevMode) {
    if (e.CertDatei.empty() || e.KeyDatei.empty())
      return Error(
          "mTLS ist nicht eingerichtet: VTRO_CERT_DATEI und VTRO_KEY_DATEI fehlen. Zuerst "
          "`vtro-connector csr` ausfuehren, das vom Betreiber ausgestellte Zertifikat mit "
          "`vtro-connector zertifikat-einlegen` ablegen, oder fuer den lokalen Test-Stack "
          "VTRO_DEV_MODE=1 setzen");
    auto paar = ladePaar(e.CertDatei, e.KeyDatei);
    if (!paar) return Error::Umhuellen("Client-Zertifikat nicht ladbar: ", paar.error());
    c->certPem_ = std::move(paar->certPem);
    c->keyPem_ = std::move(paar->keyPem);
  }

  // Trust anchors, also in development mode: an https address is only ever trusted through the
  // configured or the operator's CA, never through the system's store.
  std::string quelle, text;
  // Exactly one source is used. A configured file that cannot be read is an error and does not
  // fall back to the embedded CA; quelle names the source in the message below.
  if (!e.CADatei.empty()) {
    auto t = leseDatei(e.CADatei);
    if (!t) return Error::Umhuellen("CA-Datei nicht lesbar: ", t.error());
    quelle = e.CADatei;
    text = std::move(*t);
  } else {
    quelle = "eingebettet";
    text = o.eingebetteteCA ? *o.eingebetteteCA : std::string(deployment::BetreiberCA());
  }
  auto certs = zertifikate(text);
  if (certs.empty())
    return Error(fmt::format("CA-Kette ({}) enthält kein verwertbares Zertifikat", quelle));
  c->caPem_ = alsPem(certs);
  return c;
}

std::unique_ptr<Client::Griff> Client::nimmGriff() const {
  std::vector<std::unique_ptr<Griff>> alt;  // closed outside the lock
  std::unique_ptr<Griff> g;
  {
    // Handles idle for longer than Leerlauf are moved to alt, the others stay. With 90 s, one
    // returned 95 s ago is dropped and one returned 40 s ago is kept. alt is declared outside this
    // block, so closing connections does not hold up other calls.
    std::lock_guard lk(mu_);
    const auto grenze = Uhr::now() - grenzen_.Leerlauf;
    auto it = std::partition(frei_.begin(), frei_.end(),
                             [&](const auto& x) { return x->zuletzt >= grenze; });
    std::move(it, frei_.end(), std::back_inserter(alt));
    frei_.erase(it, frei_.end());
    if (!frei_.empty()) {
      g = std::move(frei_.back());
      frei_.pop_back();
    }
  }
  if (!g) {
    g = std::make_unique<Griff>();
    // One cached connection per handle, so the number of pooled handles also bounds the number of
    // idle connections.
    if (g->multi) curl_multi_setopt(g->multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  return g;
}

void Client::gibZurueck(std::unique_ptr<Griff> g) const {
  g->zuletzt = Uhr::now();
  std::lock_guard lk(mu_);
  // With the default of 4, a fifth handle is not stored. g is a parameter and outlives lk, so its
  // connection is closed after the mutex is released.
  if (frei_.size() < grenzen_.LeerlaufVerbindungen) frei_.push_back(std::move(g));
  // else: g dies here and closes its connection
}

basis::Ergebnis<Antwort> Client::Rufe(const basis::Kontext& ctx, std::string_view methode,
                                      std::string_view pfad, const std::string* body,
                                      std::chrono::milliseconds limit) const {
  // A null pointer means no body at all, while an empty string is a body of length 0 and is still
  // posted.
  return rufe(ctx, methode, pfad, body ? std::optional<std::string_view>(*body) : std::nullopt, limit);
}

basis::Ergebnis<Antwort> Client::Rufe(const basis::Kontext& ctx, std::string_view methode,
                                      std::string_view pfad, std::string_view body,
                                      std::chrono::milliseconds limit) const {
  return rufe(ctx, methode, pfad, std::optional<std::string_view>(body), limit);
}

basis::Ergebnis<Antwort> Client::rufe(const basis::Kontext& eltern, std::string_view methode,
                                      std::string_view pfad, std::optional<std::string_view> body,
                                      std::chrono::milliseconds limit) const {
  // From here on the narrowed context counts: the wait loop, the progress callback and the
  // reported cause all use ctx, not eltern.
  const basis::Kontext ctx = eltern.MitZeitlimit(limit);
  const std::string url = basis_ + std::string(pfad);
  const std::int64_t bytes = body ? static_cast<std::int64_t>(body->size()) : 0;
  const std::string was = fmt::format("{} {}", methode, url);

  // Builds the error for a call without a usable answer and puts method and address in front of
  // the cause. The status stays 0 unless response headers had already arrived before the failure.
  auto ohneAntwort = [&](Error ursache, int status = 0, Art art = ArtSonstig) {
    Fehler f;
    f.Art = art;
    f.Status = status;
    f.Ursache = Error::Umhuellen(was + ": ", std::move(ursache));
    return f.AlsError();
  };

  // A context that is already over costs neither a handle nor a connection.
  if (auto u = ctx.Ursache()) return ohneAntwort(*u);

  std::unique_ptr<Griff> g = nimmGriff();
  if (!g->multi || !g->easy) return ohneAntwort(Error("libcurl nicht initialisierbar"));
  CURL* h = g->easy;
  // The handle still holds pointers to locals of the previous call, such as its error buffer,
  // header list and context. The reset has to come before anything else is done with it.
  curl_easy_reset(h);

  // Build the request. Everything is set anew for every call: a pooled handle carries nothing
  // over but its connection.
  char fehlerText[CURL_ERROR_SIZE] = {0};
  Empfang empfang;
  empfang.max = grenzen_.AntwortMax;
  // Reserves at most 64 KiB up front, so small answers need no regrowth and a large AntwortMax
  // does not cost its full size on each call.
  empfang.daten.reserve(std::min<size_t>(empfang.max, 64 * 1024));
  Kopfzeilen kopf;
  kopf.add("Accept: application/json");
  kopf.add("User-Agent: " + userAgent_);
  if (body) kopf.add("Content-Type: application/json");
  kopf.add("Expect:");  // no 100-continue round trip for large uploads

  const std::string protokolle = devMode_ ? "http,https" : "https";
  // Time left until the deadline, or the plain limit if the context has none. It turns negative
  // once the deadline has passed, so users of the value clamp it.
  auto rest = [&] {
    auto f = ctx.Frist();
    return f ? std::chrono::duration_cast<std::chrono::milliseconds>(*f - Uhr::now()) : limit;
  };
  // libcurl only reads these blobs; they live as long as the client.
  curl_blob ca{const_cast<char*>(caPem_.data()), caPem_.size(), CURL_BLOB_NOCOPY};
  curl_blob cert{const_cast<char*>(certPem_.data()), certPem_.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(keyPem_.data()), keyPem_.size(), CURL_BLOB_NOCOPY};

  CURLcode rc = CURLE_OK;
  // Keeps the first failure in rc and skips the options after it, so a single check at the end is
  // enough. curl_easy_setopt is variadic and converts nothing: numbers must be passed as long or
  // curl_off_t exactly as the option demands, hence 1L and the casts.
  auto setze = [&](CURLoption opt, auto wert) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, wert);
  };
  setze(CURLOPT_URL, url.c_str());
  setze(CURLOPT_PROTOCOLS_STR, protokolle.c_str());
  // Redirects obey the same list, so outside development mode an https address cannot lead on to
  // plain http.
  setze(CURLOPT_REDIR_PROTOCOLS_STR, protokolle.c_str());
  setze(CURLOPT_FOLLOWLOCATION, 1L);
  setze(CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which does not work with calls running in
  // several threads.
  setze(CURLOPT_NOSIGNAL, 1L);
  setze(CURLOPT_ERRORBUFFER, fehlerText);
  // No proxy, whatever http_proxy, https_proxy, all_proxy or no_proxy say.
  setze(CURLOPT_PROXY, "");
  setze(CURLOPT_NOPROXY, "*");
  setze(CURLOPT_HTTPHEADER, kopf.l);
  if (body) {
    setze(CURLOPT_POST, 1L);
    // The explicit size lets the body be a view without a terminating null. libcurl does not copy
    // the bytes, so the caller's memory has to last until the call returns.
    setze(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // A null pointer here would make libcurl fetch the body from its read callback. An empty view
    // may have null data, so it is replaced by an empty string.
    setze(CURLOPT_POSTFIELDS, body->data() != nullptr ? body->data() : "");
  } else if (methode == "GET") {
    setze(CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl copies string options, so the temporary may vanish right after the call.
    setze(CURLOPT_CUSTOMREQUEST, std::string(methode).c_str());
  }
  Datumskopf datum;
  setze(CURLOPT_HEADERFUNCTION, &kopfzeile);
  setze(CURLOPT_HEADERDATA, &datum);
  setze(CURLOPT_WRITEFUNCTION, &schreibe);
  setze(CURLOPT_WRITEDATA, &empfang);
  // The progress callback runs only when this is switched to 0.
  setze(CURLOPT_NOPROGRESS, 0L);
  setze(CURLOPT_XFERINFOFUNCTION, &fortschritt);
  setze(CURLOPT_XFERINFODATA, &ctx);
  // The call's deadline is watched below; libcurl's own limits are only a backstop behind it,
  // except for the handshake limit when that ends earlier.
  const auto rueckhalt = rest() + std::chrono::seconds(2);
  // An upload with 60 s left gets a backstop of 62 s, so the loop below normally sees the deadline
  // first and reports the context's cause rather than a libcurl timeout.
  setze(CURLOPT_TIMEOUT_MS, millis(rueckhalt));
  // With the default 15 s handshake limit and 60 s left, connecting may take 15 s; with 3 s left
  // the backstop of 5 s is the smaller and applies.
  setze(CURLOPT_CONNECTTIMEOUT_MS, millis(std::min(grenzen_.Handshake, rueckhalt)));
  setze(CURLOPT_MAXAGE_CONN, static_cast<long>(grenzen_.Leerlauf.count()));
  setze(CURLOPT_TCP_KEEPALIVE, 1L);
  // TLS: 1.2 or newer, the server verified against our anchors only, our certificate shown.
  setze(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setze(CURLOPT_SSL_VERIFYPEER, 1L);
  setze(CURLOPT_SSL_VERIFYHOST, 2L);
  // The reset brings back the CA paths libcurl was built with. Without these two lines they would
  // be trusted in addition to the blob.
  setze(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  setze(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  setze(CURLOPT_CAINFO_BLOB, &ca);
  if (!certPem_.empty()) {
    setze(CURLOPT_SSLCERTTYPE, "PEM");
    setze(CURLOPT_SSLCERT_BLOB, &cert);
    setze(CURLOPT_SSLKEYTYPE, "PEM");
    setze(CURLOPT_SSLKEY_BLOB, &key);
  }
  if (rc != CURLE_OK) {
    // Nothing has been sent and the handle was not attached to its multi handle, so it can go back
    // to the pool.
    gibZurueck(std::move(g));
    return ohneAntwort(Error(fmt::format("Anfrage nicht erstellbar: {}", curl_easy_strerror(rc))));
  }

  // Send and wait. A cancellation wakes the wait at once; the deadline is checked after every
  // wake-up (at least once a second).
  CURLMcode mc = curl_multi_add_handle(g->multi, h);
  if (mc != CURLM_OK) {
    gibZurueck(std::move(g));
    return ohneAntwort(Error(fmt::format("Anfrage nicht erstellbar: {}", curl_multi_strerror(mc))));
  }
  CURLcode ergebnis = CURLE_OK;
  bool durchKontext = false;
  const auto abgeschickt = std::chrono::system_clock::now();
  {
    CURLM* m = g->multi;
    // curl_multi_wakeup may be called from another thread and makes a curl_multi_poll in progress
    // return early.
    basis::Kontext::Registrierung wecker = ctx.BeiAbbruch([m] { curl_multi_wakeup(m); });
    for (;;) {
      int laufend = 0;
      mc = curl_multi_perform(m, &laufend);
      if (mc != CURLM_OK) {
        ergebnis = CURLE_FAILED_INIT;
        // The multi handle's own message goes into the error buffer, since CURLE_FAILED_INIT alone
        // would not tell what happened. It later appears in brackets in the error text.
        std::snprintf(fehlerText, sizeof fehlerText, "%s", curl_multi_strerror(mc));
        break;
      }
      // Tested before the context, so a transfer that has just completed counts even if the
      // deadline passed in the same moment.
      if (laufend == 0) {
        int n = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &n))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) ergebnis = msg->data.result;
        break;
      }
      if (ctx.Beendet()) {
        durchKontext = true;
        break;
      }
      // Waits for the time left, but between 1 ms and 1 s: 250 ms left gives 250, 40 s left gives
      // 1000, an overdue deadline gives 1.
      const auto warte = std::clamp<int64_t>(rest().count(), 1, 1000);
      curl_multi_poll(m, nullptr, 0, static_cast<int>(warte), nullptr);
    }
    // The callback holds the bare pointer m. The registration ends here, before g can return to
    // the pool or be destroyed.
    wecker.aufheben();
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The cloud's clock against ours, taken at the middle of the round trip; an answer without
  // a readable Date changes nothing.
  if (status != 0 && !datum.wert.empty()) {
    const time_t cloud = curl_getdate(datum.wert.c_str(), nullptr);
    if (cloud != -1) {
      const auto zurueck = std::chrono::system_clock::now();
      const auto mitte = abgeschickt + (zurueck - abgeschickt) / 2;
      // Positive means the cloud's clock is ahead. Sent at 100.0 s and back at 100.4 s gives a
      // middle of 100.2 s; a Date of 103 s then differs by 2.8 s and is stored as 3 s. Error
      // answers count as well, since only the header matters.
      const auto a = std::chrono::round<std::chrono::seconds>(std::chrono::system_clock::from_time_t(cloud) - mitte);
      std::lock_guard lk(mu_);
      abweichung_ = a;
    }
  }
  // Has to happen before the handle is pooled or destroyed: the next call attaches it again, and
  // the destructor expects it detached.
  curl_multi_remove_handle(g->multi, h);
  // The handle goes back only after a clean end; after an abort its connection is useless.
  if (!durchKontext) gibZurueck(std::move(g));

  // The cut made by schreibe is not a failure: the shortened body is evaluated like a complete
  // one. A write error without the flag stays an error.
  if (ergebnis == CURLE_WRITE_ERROR && empfang.abgeschnitten) ergebnis = CURLE_OK;
  if (ergebnis == CURLE_ABORTED_BY_CALLBACK) durchKontext = true;
  // A transfer error after the context has ended is reported as the context's cause, so callers
  // see the timeout or cancellation and not its effect on the connection.
  if (durchKontext || (ergebnis != CURLE_OK && ctx.Beendet())) {
    Error u = ctx.Ursache().value_or(Error(basis::ErrAbgebrochen));
    return ohneAntwort(std::move(u), static_cast<int>(status));
  }
  if (ergebnis != CURLE_OK) {
    std::string t = curl_easy_strerror(ergebnis);
    // The detailed text is added only where it says more than the general one.
    if (fehlerText[0] != '\0' && t != fehlerText) t += fmt::format(" ({})", fehlerText);
    // The cloud may refuse the client certificate in the handshake instead of answering 401.
    const Art art = ZertifikatAbgewiesenImHandshake(fehlerText) ? ArtZertifikat : ArtSonstig;
    return ohneAntwort(Error(std::move(t)), static_cast<int>(status), art);
  }

  // Other success codes such as 204 also count as errors here. bytes is the size of the request
  // body, not of the answer.
  if (status == 200) return Antwort{200, std::move(empfang.daten)};
  return DeuteFehlerantwort(static_cast<int>(status), empfang.daten, bytes).AlsError();
}

namespace {

basis::Error nichtSerialisierbar(basis::Error ursache) {
  Fehler f;
  f.Art = ArtUngueltig;
  f.Nachricht = "Request nicht serialisierbar";
  f.Ursache = std::move(ursache);
  return f.AlsError();
}

// Decodes a 200 answer into T.
template <class T>
basis::Ergebnis<T> lies(const Antwort& a) {
  auto t = model::AusJson<T>(a.Body);
  if (t) return t;
  Fehler f;
  // Keeps the 200, so a caller can tell an unreadable answer from a call that got none.
  f.Status = a.Status;
  f.Nachricht = "Antwort der Cloud nicht lesbar";
  f.Ursache = t.error();
  return f.AlsError();
}

}  // namespace

basis::Ergebnis<model::UploadResponse> Client::UploadSalden(const basis::Kontext& ctx,
                                                            const model::SaldenUpload& upload) {
  auto body = model::ZuJson(upload);
  if (!body) return nichtSerialisierbar(body.error());
  // The view points into the local body, which is enough because the call returns only after the
  // transfer has ended.
  return UploadSalden(ctx, std::string_view(*body));
}

basis::Ergebnis<model::UploadResponse> Client::UploadSalden(const basis::Kontext& ctx,
                                                            std::string_view uploadJson) {
  auto a = Rufe(ctx, "POST", "/v1/salden", uploadJson, grenzen_.Upload);
  if (!a) return a.error();
  return lies<model::UploadResponse>(*a);
}

basis::Ergebnis<std::vector<model::Command>> Client::PollCommands(const basis::Kontext& ctx,
                                                                  std::int64_t wait,
                                                                  std::int64_t max) {
  // The cloud may hold the poll open for wait seconds, so the limit must be longer: wait 25 gives
  // 45 s with the default surcharge. A negative wait counts as 0 for the limit, giving 20 s.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::seconds(std::max<std::int64_t>(wait, 0))) +
                     grenzen_.PollZuschlag;
  // nullptr picks the overload with the body pointer, so the request goes out as a GET without a
  // body.
  auto a = Rufe(ctx, "GET", fmt::format("/v1/commands?wait={}&max={}", wait, max), nullptr, limit);
  if (!a) return a.error();
  auto p = lies<model::PollResponse>(*a);
  if (!p) return p.error();
  return std::move(p->Commands);
}

basis::Ergebnis<std::int64_t> Client::AckCommands(const basis::Kontext& ctx,
                                                  const std::vector<model::Ack>& acks) {
  auto body = model::ZuJson(model::CommandAckRequest{acks});
  if (!body) return nichtSerialisierbar(body.error());
  auto a = Rufe(ctx, "POST", "/v1/commands/ack", &*body, grenzen_.Ack);
  if (!a) return a.error();
  auto r = lies<model::AckResponse>(*a);
  if (!r) return r.error();
  // This is the number the cloud reports; it is not compared with the size of acks.
  return r->Accepted;
}

}  // namespace vtro::cloudclient
