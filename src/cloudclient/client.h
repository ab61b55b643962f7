// The connector's only way to the cloud: JSON calls over HTTPS with a client certificate.
//
// Client does one attempt per call within a fixed time limit and the caller's Kontext; every
// failure comes back as an error carrying a Fehler (fehler.h). Retries and back-off belong to
// the callers. Trust anchors are only the configured CA file or, without one, the operator's CA
// that the program carries; the system's trust store is never consulted, the server's name is
// verified, the connector's client certificate is presented, and no proxy is used whatever the
// environment says. At most 4 idle connections are kept for reuse; one idle for 90 s is no
// longer used and is closed by the next call (or when the client dies).
//
// Thread safety: a Client has no mutable state after New apart from its internal connection
// pool, which is locked; any number of calls may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "cloudclient/cloudapi.h"
#include "cloudclient/fehler.h"

namespace vtro::cloudclient {

// What the client needs from the configuration (fields as in the connector's Config).
struct Einstellungen {
  std::string CloudURL;          // base address; trailing "/" are removed
  bool DevMode = false;          // no client certificate; plain http allowed
  std::string CertDatei;         // client certificate (PEM, may hold the chain)
  std::string KeyDatei;          // its private key (PEM)
  std::string CADatei;           // CA certificates of the cloud; empty: the embedded operator CA
  std::string ConnectorVersion;  // sent in the User-Agent
};

// Fixed values of the transport; tests shorten them.
struct Grenzen {
  std::chrono::milliseconds Upload{60'000};
  std::chrono::milliseconds PollZuschlag{20'000};  // a poll may take wait + this
  std::chrono::milliseconds Ack{30'000};
  std::chrono::milliseconds Handshake{15'000};     // TCP connect and TLS handshake
  std::chrono::seconds Leerlauf{90};               // idle connections are closed after this
  std::size_t LeerlaufVerbindungen = 4;
  std::size_t AntwortMax = 8 * 1024 * 1024;        // longer answer bodies are cut here
};

struct Optionen {
  Grenzen grenzen;
  // PEM text that replaces the operator's embedded CA (tests only); unset: the built-in one.
  std::optional<std::string> eingebetteteCA;
};

// The answer of a call that the cloud answered with 200.
struct Antwort {
  int Status = 0;
  std::string Body;
};

class Client final : public CloudAPI {
 public:
  // Builds the client. Errors (plain, with the cause kept):
  //  "mTLS ist nicht eingerichtet: ..." when certificate or key file is not configured;
  //  "Client-Zertifikat nicht ladbar: %w"; "CA-Datei nicht lesbar: %w";
  //  "CA-Kette (<path>|eingebettet) enthaelt kein verwertbares Zertifikat".
  // In development mode no client certificate is loaded or presented.
  static basis::Ergebnis<std::unique_ptr<Client>> New(const Einstellungen& e, Optionen o = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The base address without trailing "/".
  const std::string& Basis() const { return basis_; }
  const Grenzen& Limits() const { return grenzen_; }

  // Time limits: upload 60 s, poll wait + 20 s, ack 30 s (Limits()). A request body that
  // cannot be serialised fails with ArtUngueltig "Request nicht serialisierbar" without
  // sending anything; a 200 answer that does not read as the expected record fails with
  // Status 200 and "Antwort der Cloud nicht lesbar"; members missing from it stay empty.
  // The record form serialises the upload and sends it through the bytes form; both have the
  // same limits, headers and error handling, Bytes of an error answer being the body's size.
  basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& ctx,
                                                      const model::SaldenUpload& upload) override;
  basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& ctx,
                                                      std::string_view uploadJson) override;
  basis::Ergebnis<std::vector<model::Command>> PollCommands(const basis::Kontext& ctx,
                                                            std::int64_t wait,
                                                            std::int64_t max) override;
  basis::Ergebnis<std::int64_t> AckCommands(const basis::Kontext& ctx,
                                            const std::vector<model::Ack>& acks) override;

  std::optional<std::chrono::seconds> Uhrabweichung() const override;

  // One call: `methode` ("GET"/"POST") on Basis() + `pfad`, with `body` (JSON) when given,
  // bounded by `ctx` and `limit`. Returns the answer when the status is exactly 200; any other
  // outcome is an error carrying a Fehler (no answer: Status 0; other status: the error answer
  // read by DeuteFehlerantwort with Bytes = size of `body`). The answer body is read up to
  // Limits().AntwortMax bytes and cut there silently.
  basis::Ergebnis<Antwort> Rufe(const basis::Kontext& ctx, std::string_view methode,
                                std::string_view pfad, const std::string* body,
                                std::chrono::milliseconds limit) const;
  // The same with a body that is always sent (may be empty), given as a view.
  basis::Ergebnis<Antwort> Rufe(const basis::Kontext& ctx, std::string_view methode,
                                std::string_view pfad, std::string_view body,
                                std::chrono::milliseconds limit) const;

 private:
  struct Griff;
  Client() = default;
  basis::Ergebnis<Antwort> rufe(const basis::Kontext& ctx, std::string_view methode,
                                std::string_view pfad, std::optional<std::string_view> body,
                                std::chrono::milliseconds limit) const;
  std::unique_ptr<Griff> nimmGriff() const;
  void gibZurueck(std::unique_ptr<Griff> g) const;

  std::string basis_;
  std::string userAgent_;
  bool devMode_ = false;
  Grenzen grenzen_;
  std::string caPem_;    // only the usable certificates, re-encoded
  std::string certPem_;  // client certificate chain
  std::string keyPem_;   // client key, unencrypted; wiped on destruction

  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Griff>> frei_;
  mutable std::optional<std::chrono::seconds> abweichung_;  // guarded by mu_
};

}  // namespace vtro::cloudclient
