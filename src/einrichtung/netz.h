// The network check of the cloud address: can this machine reach the connector API, and does
// the server there show a certificate from the operator's CA?
//
// NetzPruefen dials TCP to the address's host and port (10 s), then runs a TLS handshake of at
// least TLS 1.2 (10 s) that trusts the operator's CA embedded in the program and nothing else,
// offering no client certificate. It never fails: every outcome, also an address that does not
// parse, is a NetzErgebnis with a German text. Port 443 (or no port) names the partners' web
// interface; the check says so without connecting at all. Nothing is sent beyond the handshake.
//
// Runs on the caller's thread and blocks for up to about 20 seconds (name resolution itself is
// not bounded by the dial limit). Keeps no state between calls; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "basis/fehler.h"
#include "timeutil/timeutil.h"

namespace vtro::einrichtung {

struct NetzErgebnis {
  bool Erreichbar = false;    // the TCP connection succeeded
  bool Anerkannt = false;     // the server's chain was verified against the embedded CA
  bool FalscherPort = false;  // the address names port 443 or none: the web interface
  std::string ServerName;     // common name of the server certificate's subject; empty unless verified
  timeutil::Zeitpunkt GueltigBis = kKeinZeitpunkt;  // its not-after time; kKeinZeitpunkt unless verified
  std::string Text;           // the outcome in words

  // 0001-01-01T00:00:00Z, the zero instant.
  static constexpr timeutil::Zeitpunkt kKeinZeitpunkt{-62135596800, 0, 0};
};

NetzErgebnis NetzPruefen(std::string_view adresse);

// The check with its trust anchor and limits given: `caPem` replaces the embedded CA (PEM text
// of one or more certificates), `waehlFrist` bounds the TCP dial, `handshakeFrist` the TLS
// handshake from its start.
struct NetzVorgaben {
  std::string caPem;
  std::chrono::milliseconds waehlFrist{std::chrono::seconds(10)};
  std::chrono::milliseconds handshakeFrist{std::chrono::seconds(10)};
};
NetzErgebnis netzPruefen(std::string_view adresse, const NetzVorgaben& v);

// Host (IPv6 without brackets) and port of an address "scheme://[user@]host[:port][/…]"; the
// scheme is not looked at. `port` is empty when the address names none. Errors are German
// texts such as "kein Rechnername" or "ungültiger Port \"x\"".
struct Ziel {
  std::string host;
  std::string port;
};
basis::Ergebnis<Ziel> adresseZerlegen(std::string_view adresse);

}  // namespace vtro::einrichtung
