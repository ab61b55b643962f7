/*
 * Runs an HTTP or HTTPS server on loopback that answers uploads, command polls and
 * acknowledgements and keeps what it received for inspection. Starte sets up TLS, registers the
 * routes and binds the port before the accept thread starts; Stoppe wakes sleeping handlers and
 * joins the threads. A routed request is first recorded, then answered either by a queued reaction
 * or by its route. An optional second server, plain HTTP, steers and reads the same state from
 * outside the process. Handlers, TLS callbacks and direct callers share that state under mu_,
 * while cv_ announces new requests, new commands and the stop.
 */
#include "testcloud/testcloud.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
// The test cloud is a test tool, built for Linux and (for the tests under wine) for Windows;
// only cutting a plain-HTTP connection differs.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "basis/text.h"

namespace vtro::testcloud {

namespace {

using basis::Error;
using nlohmann::json;

// Upper limit for the wait parameter of a command poll. The error text in that route spells out
// the same range, so change both together.
constexpr int kMaxWarteSek = 60;

// Building the body through the JSON library escapes quotes and control characters in either text.
std::string fehlerBody(const std::string& code, const std::string& nachricht) {
  return json{{"code", code}, {"message", nachricht}}.dump();
}

// The server-side socket of the connection between our `lokal` port and the client's `fern`
// port, found among the process's descriptors (Linux only: Windows has no list of a process's
// sockets; there only TLS connections, whose socket OpenSSL knows, are cut).
#ifdef _WIN32
int findeSocket(int, int) { return -1; }
#else
// Socket addresses hold the port in network byte order; ntohs makes it comparable with the plain
// integers in httplib's request. Other families, such as Unix sockets, give -1, which matches no
// real port.
int portVon(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Compares both ends, because client and server may live in the same process. With lokal 8443 and
// fern 50000, the server's socket reports 8443 as its own port and 50000 as its peer, while the
// client's socket reports them the other way round and is passed over.
int findeSocket(int lokal, int fern) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int gefunden = -1;
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // Skips the standard streams and the descriptor that opendir itself holds. The entries "." and
    // ".." become 0 through atoi and drop out here too.
    if (fd <= 2 || fd == dirfd(d)) continue;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    // Fails for files and pipes, which are not sockets; getpeername below also fails for listening
    // sockets, which have no peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (portVon(a) == lokal && portVon(b) == fern) {
      gefunden = fd;
      break;
    }
  }
  closedir(d);
  return gefunden;
}
#endif

// Shuts the socket down but does not close it: httplib still owns the descriptor and closes it
// later. Closing it here could let another thread receive the same number and lose its connection.
// On TLS the shutdown goes past OpenSSL, so the client gets no close_notify first.
void verbindungTrennen(const httplib::Request& req) {
  int fd = -1;
  if (req.ssl != nullptr) fd = SSL_get_fd(req.ssl);
  if (fd < 0) fd = findeSocket(req.local_port, req.remote_port);
#ifdef _WIN32
  if (fd >= 0) ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
#endif
}

// Gives the common name of the client certificate, or an empty string for plain HTTP, a missing
// certificate or a subject without a common name. Names longer than the buffer are cut to 255
// bytes.
std::string clientCN(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  // The get1 call hands over a reference of its own, hence the X509_free below.
  X509* c = SSL_get1_peer_certificate(req.ssl);
  if (c == nullptr) return "";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
  X509_free(c);
  return buf;
}

// OpenSSL calls this on the thread that drives the connection, so the counters it raises lock mu_.
// For an alert, wert carries the level in the high byte and the description in the low one: a
// fatal (2) bad_certificate (42) arrives as 554, and 554 >> 8 is 2. Resumed handshakes count as
// well.
void infoRueckruf(const SSL* ssl, int wo, int wert) {
  auto* cloud = static_cast<TestCloud*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (cloud == nullptr) return;
  if ((wo & SSL_CB_HANDSHAKE_DONE) != 0) cloud->zaehleHandshake();
  // A fatal alert that we send before the handshake is complete refuses the client (no, a
  // foreign, an expired or an unsuitable certificate).
  if ((wo & SSL_CB_WRITE) != 0 && (wo & SSL_CB_ALERT) != 0 && (wert >> 8) == SSL3_AL_FATAL &&
      !SSL_is_init_finished(ssl))
    cloud->zaehleAbgelehnt();
}

// Accepts a client certificate only if its chain leads to the client CA and it carries the
// clientAuth EKU (a certificate without any EKU would pass the plain purpose check).
int pruefeClient(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this for the certificates along the chain; depth 0 is the client's own, so CA
  // certificates need no clientAuth. An ok of 0 is passed on unchanged, so an earlier failure is
  // never turned into acceptance.
  if (ok && X509_STORE_CTX_get_error_depth(ctx) == 0) {
    X509* c = X509_STORE_CTX_get_current_cert(ctx);
    // The flag has to be tested as well: without the extension, X509_get_extended_key_usage
    // returns a value with all bits set, and the mask test alone would succeed.
    const bool clientAuth = (X509_get_extension_flags(c) & EXFLAG_XKUSAGE) != 0 &&
                            (X509_get_extended_key_usage(c) & XKU_SSL_CLIENT) != 0;
    if (!clientAuth) {
      // Without an error code the failed handshake would have no matching verification result to
      // report.
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_INVALID_PURPOSE);
      ok = 0;
    }
  }
  return ok;
}

// Joins the calling thread's queued OpenSSL errors, oldest first, with semicolons. ERR_get_error
// removes what it returns, so the queue is empty afterwards and old entries cannot show up in a
// later message.
std::string sslFehler() {
  std::string t;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    t += t.empty() ? "" : "; ";
    t += buf;
  }
  return t;
}

}  // namespace

// Ignores case and returns the first match. An absent header and an empty one both give an empty
// string; KopfAnzahl tells them apart.
std::string Anfrage::KopfWert(const std::string& name) const {
  for (const auto& [k, v] : Kopf)
    if (basis::Klein(k) == basis::Klein(name)) return v;
  return "";
}

// Repeated headers are stored as separate entries, so a header sent twice counts as 2.
int Anfrage::KopfAnzahl(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : Kopf)
    if (basis::Klein(k) == basis::Klein(name)) ++n;
  return n;
}

// Returns only once the accept loops run, or with an error. Threads come last, so no request can
// meet a server whose routes are incomplete.
basis::Ergebnis<std::unique_ptr<TestCloud>> TestCloud::Starte(const Optionen& o) {
  std::unique_ptr<TestCloud> c(new TestCloud());
  c->opt_ = o;
  if (o.Tls) {
    std::string fehler;
    TestCloud* self = c.get();
    // The lambda may capture o and fehler by reference because the SSLServer constructor runs it
    // before returning.
    auto srv = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      SSL_CTX_set_app_data(&ctx, self);
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      // Together with the minimum above this pins the connection to exactly TLS 1.2.
      if (o.HoechstensTls12) SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(&ctx, o.CertDatei.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(&ctx, o.KeyDatei.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(&ctx) != 1) {
        fehler = "Serverzertifikat " + o.CertDatei + " / " + o.KeyDatei + ": " + sslFehler();
        return false;
      }
      if (SSL_CTX_load_verify_locations(&ctx, o.ClientCADatei.c_str(), nullptr) != 1) {
        fehler = "Client-CA " + o.ClientCADatei + ": " + sslFehler();
        return false;
      }
      // These names go to the client in the certificate request so that it can pick a fitting
      // certificate; they do not affect verification. The context takes ownership of the list, so
      // it is not freed here.
      if (STACK_OF(X509_NAME)* namen = SSL_load_client_CA_file(o.ClientCADatei.c_str()))
        SSL_CTX_set_client_CA_list(&ctx, namen);
      X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(&ctx), X509_PURPOSE_SSL_CLIENT);
      // SSL_VERIFY_PEER alone would let a client without any certificate through; the second flag
      // makes that a handshake failure.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, pruefeClient);
      SSL_CTX_set_info_callback(&ctx, infoRueckruf);
      // Clients resume sessions; with client certificates that needs a session id context.
      static const unsigned char sitzung[] = "vtro-testcloud";
      SSL_CTX_set_session_id_context(&ctx, sitzung, sizeof sitzung - 1);
      return true;
    });
    // is_valid is false when the callback returned false; fehler stays empty if setup failed
    // elsewhere.
    if (!srv->is_valid()) return Error("Testcloud: " + (fehler.empty() ? "TLS nicht einrichtbar" : fehler));
    c->server_ = std::move(srv);
  } else {
    c->server_ = std::make_unique<httplib::Server>();
  }
  // Answers go out in several writes (head, body); without this, Nagle's algorithm holds the
  // second write until the client's delayed ACK, about 40 ms per request on loopback.
  c->server_->set_tcp_nodelay(true);
  c->richteEin();

  // Binds on the caller's thread, so the real port or the failure is known before a thread exists.
  // Returns the bound port, or a value not above 0 on failure.
  auto binde = [](httplib::Server& s, int port) -> int {
    if (port == 0) return s.bind_to_any_port("127.0.0.1");
    return s.bind_to_port("127.0.0.1", port) ? port : -1;
  };
  c->port_ = binde(*c->server_, o.Port);
  if (c->port_ <= 0) return Error("Testcloud: Port " + std::to_string(o.Port) + " auf 127.0.0.1 nicht belegbar");
  // A negative port means no control server; 0 lets the system choose one.
  if (o.SteuerPort >= 0) {
    c->steuerung_ = std::make_unique<httplib::Server>();
    c->richteSteuerungEin();
    c->steuerPort_ = binde(*c->steuerung_, o.SteuerPort);
    if (c->steuerPort_ <= 0)
      return Error("Testcloud: Steuerport " + std::to_string(o.SteuerPort) + " nicht belegbar");
    c->steuerThread_ = std::thread([s = c->steuerung_.get()] { s->listen_after_bind(); });
  }
  // The thread gets a raw pointer to the server, which stays valid because Stoppe, also called by
  // the destructor, joins the thread before the server is destroyed.
  c->thread_ = std::thread([s = c->server_.get()] { s->listen_after_bind(); });
  // stop() is ignored until the accept loop runs; wait for it so that an early Stoppe works.
  const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!c->server_->is_running() || (c->steuerung_ && !c->steuerung_->is_running())) &&
         std::chrono::steady_clock::now() < bis)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!c->server_->is_running() || (c->steuerung_ && !c->steuerung_->is_running()))
    return Error("Testcloud: Server startet nicht");
  return c;
}

TestCloud::~TestCloud() { Stoppe(); }

std::string TestCloud::BasisURL() const {
  return std::string(opt_.Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Can be called repeatedly, since joined threads are no longer joinable. Setting gestoppt_ and
// notifying comes first: a handler asleep in a poll with wait=60 would otherwise hold up the join
// for up to a minute.
void TestCloud::Stoppe() {
  {
    std::lock_guard lk(mu_);
    gestoppt_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (steuerung_) steuerung_->stop();
  if (thread_.joinable()) thread_.join();
  if (steuerThread_.joinable()) steuerThread_.join();
}

void TestCloud::richteEin() {
  httplib::Server& s = *server_;
  s.set_keep_alive_max_count(1000);
  // Runs on the finished response of a route or reaction, so the Date setting covers both. A raw
  // text wins over an offset; with neither, no header is set here.
  s.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    std::optional<std::chrono::seconds> versatz;
    std::string roh;
    {
      // Copies the settings so that the formatting below runs without the lock.
      std::lock_guard lk(mu_);
      versatz = datumVersatz_;
      roh = datumRoh_;
    }
    if (!roh.empty()) {
      res.set_header("Date", roh);
    } else if (versatz) {
      using namespace std::chrono;
      static constexpr const char* kTage[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* kMonate[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      // Applying the offset before splitting into day and time lets the date roll over correctly:
      // at 00:30:00 an offset of -3600 s gives 23:30:00 with the previous day's date and weekday.
      // The fixed name tables keep the text independent of the locale.
      const auto sek = floor<seconds>(system_clock::now() + *versatz);
      const auto tag = floor<days>(sek);
      const year_month_day ymd{tag};
      const hh_mm_ss hms{sek - tag};
      char text[64];
      std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                    kTage[weekday{tag}.c_encoding()], static_cast<unsigned>(ymd.day()),
                    kMonate[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
      res.set_header("Date", text);
    }
  });
  // A long poll or a delayed reaction occupies its worker for the whole wait, so the pool needs
  // room for other requests beside them. The server takes ownership of the pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };

  // Every route records the request first; a queued reaction may then answer it in place of
  // the route (vorweg returns true when it did).
  auto vorweg = [this](const httplib::Request& req, httplib::Response& res) {
    Anfrage a;
    a.Methode = req.method;
    a.Pfad = req.path;
    a.Ziel = req.target;
    a.Body = req.body;
    for (const auto& [k, v] : req.headers)  // without the library's own pseudo headers
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        a.Kopf.emplace_back(k, v);
    // Requests on one kept-alive connection share the client's port, which makes connection reuse
    // visible.
    a.Verbindung = req.remote_port;
    a.ClientCN = clientCN(req);

    std::optional<Reaktion> r;
    {
      std::lock_guard lk(mu_);
      anfragen_.push_back(std::move(a));
      // Takes the oldest reaction that fits, and an empty Pfad fits any path. With one for
      // /v1/salden queued before one without a path, a request to /v1/commands uses the second and
      // leaves the first waiting.
      auto it = std::find_if(reaktionen_.begin(), reaktionen_.end(),
                             [&](const Reaktion& x) { return x.Pfad.empty() || x.Pfad == req.path; });
      if (it != reaktionen_.end()) {
        // Each reaction serves one request. Moving it out allows the delay and the cut to happen
        // after the lock is released.
        r = std::move(*it);
        reaktionen_.erase(it);
      }
    }
    // Wakes WarteAufAnfragen; waiting polls wake too, but their predicate sends them back to
    // sleep.
    cv_.notify_all();
    if (!r) return false;
    if (r->Verzoegerung.count() > 0) {
      std::unique_lock lk(mu_);
      // Waits on cv_ instead of sleeping so that Stoppe can end the delay early.
      cv_.wait_for(lk, r->Verzoegerung, [&] { return gestoppt_; });
    }
    if (r->Abbrechen) {
      // The route is skipped, so a cut upload appears among the requests but not in uploads_.
      verbindungTrennen(req);
      return true;
    }
    // Status 0 leaves the answer to the route, so a reaction can merely delay a normal response.
    // It is used up all the same.
    if (r->Status == 0) return false;
    res.status = r->Status;
    if (!r->Body.empty()) res.set_content(r->Body, r->ContentType.c_str());
    return true;
  };

  s.Post("/v1/salden", [this, vorweg](const httplib::Request& req, httplib::Response& res) {
    if (vorweg(req, res)) return;
    // With exceptions turned off, malformed text yields a discarded value, which is no object and
    // so ends in the 400 below.
    const json j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("upload_id") || !j["upload_id"].is_string()) {
      res.status = 400;
      res.set_content(fehlerBody("ungueltig", "kein Upload (JSON-Objekt mit upload_id erwartet)"),
                      "application/json");
      return;
    }
    json antwort{{"upload_id", j["upload_id"]}, {"status", "accepted"}, {"zusammengefasst_bis", nullptr}};
    {
      std::lock_guard lk(mu_);
      // Keeps the received text rather than a re-serialised form, so key order and number notation
      // survive. A repeated upload_id is stored again.
      uploads_.push_back(req.body);
      if (schnitt_) antwort["zusammengefasst_bis"] = *schnitt_;
    }
    res.set_content(antwort.dump(), "application/json");
  });

  s.Get("/v1/commands", [this, vorweg](const httplib::Request& req, httplib::Response& res) {
    if (vorweg(req, res)) return;
    // Yields nothing for a missing, non-numeric or out-of-range value. The limit of six characters
    // keeps stoi from overflowing: 000060 is read as 60, while a seventh digit is refused.
    auto zahl = [&](const char* name, int min, int max) -> std::optional<int> {
      if (!req.has_param(name)) return std::nullopt;
      const std::string t = req.get_param_value(name);
      if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      const int v = std::stoi(t);
      if (v < min || v > max) return std::nullopt;
      return v;
    };
    const auto wait = zahl("wait", 0, kMaxWarteSek);
    const auto max = zahl("max", 1, 1000);
    if (!wait || !max) {
      res.status = 400;
      res.set_content(fehlerBody("ungueltig", "wait (0-60) und max (1-1000) erwartet"), "application/json");
      return;
    }
    std::string liste;
    {
      std::unique_lock lk(mu_);
      auto offen = [&] {
        return std::any_of(kommandos_.begin(), kommandos_.end(), [](const Kommando& k) { return !k.quittiert; });
      };
      // Releases mu_ while it sleeps, so commands can be added meanwhile. It returns at once if a
      // command is open or wait is 0, and an expired wait gives an empty list.
      cv_.wait_for(lk, std::chrono::seconds(*wait), [&] { return gestoppt_ || offen(); });
      int n = 0;
      for (const auto& k : kommandos_) {
        // Delivery does not close a command; it is sent again on each poll until acknowledged.
        // With three open and max=2, the third appears only after one of the first two is
        // acknowledged.
        if (k.quittiert) continue;
        if (n == *max) break;
        ++n;
        if (!liste.empty()) liste += ",";
        // Inserts the stored text unchanged. LegeKommandoAb has already checked that it is a JSON
        // object, so joining with commas gives a valid array.
        liste += k.json;
      }
    }
    res.set_content("{\"commands\":[" + liste + "]}", "application/json");
  });

  s.Post("/v1/commands/ack", [this, vorweg](const httplib::Request& req, httplib::Response& res) {
    if (vorweg(req, res)) return;
    const json j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("acks") || !j["acks"].is_array()) {
      res.status = 400;
      res.set_content(fehlerBody("ungueltig", "acks erwartet"), "application/json");
      return;
    }
    int angenommen = 0;
    {
      std::lock_guard lk(mu_);
      for (const auto& a : j["acks"]) {
        // Recorded before any check, so malformed acknowledgements and those for unknown commands
        // can be inspected too.
        acks_.push_back(a.dump());
        if (!a.is_object() || !a.contains("command_id") || !a["command_id"].is_string()) continue;
        const auto stellen = kommandoStellen_.find(a["command_id"].get<std::string>());
        if (stellen == kommandoStellen_.end()) continue;
        // One acknowledgement closes all commands with that id. If an id was added twice, the
        // first one adds 2 to accepted and a repeat adds 0.
        for (const std::size_t i : stellen->second)
          if (!kommandos_[i].quittiert) {
            kommandos_[i].quittiert = true;
            ++angenommen;
          }
      }
    }
    res.set_content(json{{"accepted", angenommen}}.dump(), "application/json");
  });

  // Any other path: recorded, then 404 unless a reaction answers.
  auto sonst = [vorweg](const httplib::Request& req, httplib::Response& res) {
    if (vorweg(req, res)) return;
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain");
  };
  // These must stay behind the specific routes, because httplib takes the first pattern that
  // matches. A known path with another method, such as GET on /v1/salden, also ends here with 404.
  s.Get(".*", sonst);
  s.Post(".*", sonst);
  s.Put(".*", sonst);
  s.Delete(".*", sonst);
}

// These handlers go through the public methods, which lock mu_ themselves; holding it here as well
// would deadlock. Control requests are not recorded and take no reactions.
void TestCloud::richteSteuerungEin() {
  httplib::Server& s = *steuerung_;
  auto ok = [](httplib::Response& res) { res.set_content("{\"ok\":true}", "application/json"); };
  auto fehler = [](httplib::Response& res, const std::string& t) {
    res.status = 400;
    res.set_content(json{{"fehler", t}}.dump(), "application/json");
  };

  s.Post("/steuerung/reaktion", [this, ok, fehler](const httplib::Request& req, httplib::Response& res) {
    const json j = json::parse(req.body, nullptr, false);
    if (!j.is_object()) return fehler(res, "JSON-Objekt erwartet");
    Reaktion r;
    // Absent fields fall back to the defaults given, so a body with only verzoegerung_ms just
    // delays the next request.
    r.Pfad = j.value("pfad", "");
    r.Status = j.value("status", 0);
    r.Body = j.value("body", "");
    r.ContentType = j.value("content_type", "application/json");
    r.Verzoegerung = std::chrono::milliseconds(j.value("verzoegerung_ms", 0));
    r.Abbrechen = j.value("abbrechen", false);
    const int anzahl = j.value("anzahl", 1);
    // Queues separate copies: status 503 with anzahl 3 answers three matching requests, and 0 or
    // less queues nothing.
    for (int i = 0; i < anzahl; ++i) Reagiere(r);
    ok(res);
  });
  s.Post("/steuerung/kommando", [this, ok, fehler](const httplib::Request& req, httplib::Response& res) {
    if (auto st = LegeKommandoAb(req.body); !st) return fehler(res, st.error().Text());
    ok(res);
  });
  s.Post("/steuerung/schnitt", [this, ok, fehler](const httplib::Request& req, httplib::Response& res) {
    const json j = json::parse(req.body, nullptr, false);
    // The field must be present, since an explicit null has a meaning of its own: it clears the
    // value.
    if (!j.is_object() || !j.contains("zusammengefasst_bis")) return fehler(res, "zusammengefasst_bis erwartet");
    const auto& v = j["zusammengefasst_bis"];
    if (v.is_null()) NenneSchnitt(std::nullopt);
    else if (v.is_string()) NenneSchnitt(v.get<std::string>());
    else return fehler(res, "zusammengefasst_bis: Text oder null erwartet");
    ok(res);
  });
  s.Post("/steuerung/zuruecksetzen", [this, ok](const httplib::Request&, httplib::Response& res) {
    Zuruecksetzen();
    ok(res);
  });
  s.Get("/steuerung/empfangen", [this](const httplib::Request&, httplib::Response& res) {
    json anfragen = json::array();
    // Each getter locks separately, so the parts of this report may differ slightly while requests
    // are still arriving.
    for (const auto& a : Anfragen())
      anfragen.push_back({{"methode", a.Methode}, {"ziel", a.Ziel}, {"verbindung", a.Verbindung},
                          {"client_cn", a.ClientCN}, {"body_bytes", a.Body.size()}});
    json uploads = json::array(), acks = json::array();
    // Parsing the stored text again nests the uploads as JSON instead of as quoted strings.
    for (const auto& u : Uploads()) uploads.push_back(json::parse(u, nullptr, false));
    for (const auto& a : Acks()) acks.push_back(json::parse(a, nullptr, false));
    json j{{"anfragen", anfragen},
           {"uploads", uploads},
           {"acks", acks},
           {"offene_kommandos", OffeneKommandos()},
           {"handshakes", Handshakes()},
           {"abgelehnte_clients", AbgelehnteClients()}};
    res.set_content(j.dump(2), "application/json");
  });
}

void TestCloud::Reagiere(Reaktion r) {
  std::lock_guard lk(mu_);
  reaktionen_.push_back(std::move(r));
}

// No offset and an empty text switch the override off. The text is sent as it is, so it may also
// be an invalid date.
void TestCloud::NenneDatum(std::optional<std::chrono::seconds> versatz, std::string roh) {
  std::lock_guard lk(mu_);
  datumVersatz_ = versatz;
  datumRoh_ = std::move(roh);
}

// Drops only queued reactions; one that a request has already taken still runs to its end.
void TestCloud::KeineReaktionenMehr() {
  std::lock_guard lk(mu_);
  reaktionen_.clear();
}

void TestCloud::NenneSchnitt(std::optional<std::string> tag) {
  std::lock_guard lk(mu_);
  schnitt_ = std::move(tag);
}

// Validates before locking, and accepts an id that is already present as a further command.
basis::Status TestCloud::LegeKommandoAb(const std::string& commandJson) {
  const json j = json::parse(commandJson, nullptr, false);
  if (!j.is_object() || !j.contains("command_id") || !j["command_id"].is_string())
    return Error("Kommando: JSON-Objekt mit command_id (Text) erwartet");
  {
    std::lock_guard lk(mu_);
    kommandos_.push_back({j["command_id"].get<std::string>(), commandJson, false});
    // Stores a position, not a pointer, because growth of kommandos_ moves its elements. Positions
    // stay valid as commands are never removed singly.
    kommandoStellen_[kommandos_.back().id].push_back(kommandos_.size() - 1);
  }
  cv_.notify_all();
  return basis::Ok();
}

// Clears everything under one lock, so no request sees half a reset. kommandos_ and
// kommandoStellen_ must go together, or stale positions would point past the end. The NenneDatum
// settings stay in force.
void TestCloud::Zuruecksetzen() {
  std::lock_guard lk(mu_);
  reaktionen_.clear();
  schnitt_.reset();
  kommandos_.clear();
  kommandoStellen_.clear();
  anfragen_.clear();
  uploads_.clear();
  acks_.clear();
  handshakes_ = 0;
  abgelehnt_ = 0;
}

// Returns a copy, so the caller can go through it without the lock while requests keep arriving.
std::vector<Anfrage> TestCloud::Anfragen() const {
  std::lock_guard lk(mu_);
  return anfragen_;
}
std::vector<std::string> TestCloud::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}
std::vector<std::string> TestCloud::Acks() const {
  std::lock_guard lk(mu_);
  return acks_;
}
std::vector<std::string> TestCloud::OffeneKommandos() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& k : kommandos_)
    if (!k.quittiert) ids.push_back(k.id);
  return ids;
}
int TestCloud::Handshakes() const {
  std::lock_guard lk(mu_);
  return handshakes_;
}
int TestCloud::AbgelehnteClients() const {
  std::lock_guard lk(mu_);
  return abgelehnt_;
}
void TestCloud::zaehleHandshake() {
  std::lock_guard lk(mu_);
  ++handshakes_;
}
void TestCloud::zaehleAbgelehnt() {
  std::lock_guard lk(mu_);
  ++abgelehnt_;
}

// Counts all requests since the start or the last reset, not just new ones: with 3 recorded, n = 4
// waits for one more. Returns false if the time runs out first.
bool TestCloud::WarteAufAnfragen(std::size_t n, std::chrono::milliseconds hoechstens) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, hoechstens, [&] { return anfragen_.size() >= n; });
}

}  // namespace vtro::testcloud
