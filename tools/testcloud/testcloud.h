// A local stand-in for the cloud's connector API, for tests and the demo.
//
// TestCloud serves, on 127.0.0.1 only, POST /v1/salden (keeps every upload, answers upload_id,
// status and the carry-over date it was told to name), GET /v1/commands (long poll honouring
// wait and max; hands out queued commands until they are acknowledged) and POST
// /v1/commands/ack (records the acknowledgements, answers accepted). Over TLS it demands a
// client certificate from its client CA that carries the clientAuth EKU; without TLS it speaks
// plain HTTP (development mode).
//
// Tests steer it through Reagiere() (status and body, delay, dropped connection for the next
// matching request) and read back what arrived. The same controls are offered as a small JSON
// API on a second loopback port (SteuerPort) for the executable.
//
// All members are safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

#include "basis/fehler.h"

namespace httplib {
class Server;
}

namespace vtro::testcloud {

// How to answer the next request that matches `Pfad`.
struct Reaktion {
  std::string Pfad;                            // e.g. "/v1/salden"; empty: any path
  int Status = 0;                              // 0: answer as usual (after the delay)
  std::string Body;                            // answer body when Status != 0
  std::string ContentType = "application/json";
  std::chrono::milliseconds Verzoegerung{0};   // wait before answering or dropping
  bool Abbrechen = false;                      // close the connection without an answer
};

// One request as it arrived.
struct Anfrage {
  std::string Methode;
  std::string Pfad;    // without query
  std::string Ziel;    // path and query as sent
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Kopf;
  int Verbindung = 0;  // the client's port: equal numbers mean the same connection
  std::string ClientCN;  // common name of the client certificate (TLS only)

  // Value of the header `name` (case-insensitive), or "" when absent.
  std::string KopfWert(const std::string& name) const;
  // Number of headers named `name`.
  int KopfAnzahl(const std::string& name) const;
};

struct Optionen {
  bool Tls = true;
  std::string CertDatei;      // server certificate (PEM)
  std::string KeyDatei;       // its key
  std::string ClientCADatei;  // CA that client certificates must come from
  int Port = 0;               // 0: any free port
  int SteuerPort = -1;        // -1: no control API; 0: any free port
  bool HoechstensTls12 = false;  // offer TLS 1.2 only: a refused client certificate then ends the handshake
};

class TestCloud {
 public:
  // Binds and starts serving; errors name what failed (certificate files, port).
  static basis::Ergebnis<std::unique_ptr<TestCloud>> Starte(const Optionen& o);
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  int Port() const { return port_; }
  int SteuerPort() const { return steuerPort_; }
  // "https://127.0.0.1:<port>" (or http without TLS).
  std::string BasisURL() const;
  // Ends waiting requests and stops both servers; idempotent.
  void Stoppe();

  void Reagiere(Reaktion r);
  // Drops every reaction not yet used.
  void KeineReaktionenMehr();
  // The carry-over date named in upload answers; nullopt: null.
  void NenneSchnitt(std::optional<std::string> tag);
  // Queues one command (a JSON object with a text member command_id), handed out by polls
  // as given, until acknowledged.
  basis::Status LegeKommandoAb(const std::string& commandJson);
  // Every answer from now on carries a `Date` header this far from the machine's clock
  // (nullopt: none); `roh`, when not empty, is sent as the header's value instead.
  void NenneDatum(std::optional<std::chrono::seconds> versatz, std::string roh = {});
  // Forgets requests, uploads, acks, commands, reactions and counters.
  void Zuruecksetzen();

  std::vector<Anfrage> Anfragen() const;
  std::vector<std::string> Uploads() const;  // accepted upload bodies as received
  std::vector<std::string> Acks() const;     // every ack object received (JSON, keys sorted)
  std::vector<std::string> OffeneKommandos() const;  // ids not yet acknowledged
  int Handshakes() const;                    // completed TLS handshakes
  int AbgelehnteClients() const;             // handshakes we refused (client certificate)
  // Waits until at least `n` requests have arrived; false on timeout.
  bool WarteAufAnfragen(std::size_t n, std::chrono::milliseconds hoechstens) const;

  // Used by the TLS callbacks.
  void zaehleHandshake();
  void zaehleAbgelehnt();

 private:
  TestCloud() = default;
  void richteEin();
  void richteSteuerungEin();
  struct Kommando {
    std::string id;
    std::string json;
    bool quittiert = false;
  };

  Optionen opt_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<httplib::Server> steuerung_;
  std::thread thread_, steuerThread_;
  int port_ = 0;
  int steuerPort_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool gestoppt_ = false;
  std::deque<Reaktion> reaktionen_;
  std::optional<std::string> schnitt_;
  std::optional<std::chrono::seconds> datumVersatz_;
  std::string datumRoh_;
  std::vector<Kommando> kommandos_;
  // Places in kommandos_ by command id: an acknowledgement finds its commands without a pass
  // over all of them (a real cloud looks them up too; a pass per ack made the test cloud the
  // slowest part of a long command stream).
  std::unordered_map<std::string, std::vector<std::size_t>> kommandoStellen_;
  std::vector<Anfrage> anfragen_;
  std::vector<std::string> uploads_;
  std::vector<std::string> acks_;
  int handshakes_ = 0;
  int abgelehnt_ = 0;
};

}  // namespace vtro::testcloud
