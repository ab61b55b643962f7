// Outgoing TCP connections for checks that speak TLS themselves (through OpenSSL), and the
// guard that keeps a write to a vanished peer from ending the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "basis/fehler.h"

namespace vtro::plattform {

// Resolves `host` (a name or an IPv4/IPv6 literal without brackets) and connects to `port`,
// trying the addresses in the resolver's order until one answers, all within `frist` from the
// call (name resolution itself is not bounded by it). Returns the connected socket, left
// non-blocking; the caller closes it with SocketSchliessen (or hands it to a library that
// does). Errors: the system's message for the last address that failed, or
// "keine Verbindung binnen <frist>".
basis::Ergebnis<std::intptr_t> TcpVerbinden(const std::string& host, const std::string& port,
                                            std::chrono::milliseconds frist);
void SocketSchliessen(std::intptr_t socket);

// On Linux a write to a socket whose peer has gone away raises SIGPIPE, whose default action
// ends the process; libraries that write to sockets themselves (OpenSSL's socket BIO) do not
// guard against it. While a SigpipeAbwehr lives, such a write fails with an error value
// instead: the signal is blocked for the calling thread, and one raised meanwhile is discarded
// when the guard ends. Windows has no such signal; there the guard does nothing. A guard
// belongs to the thread that made it.
class SigpipeAbwehr {
 public:
  SigpipeAbwehr();
  ~SigpipeAbwehr();
  SigpipeAbwehr(const SigpipeAbwehr&) = delete;
  SigpipeAbwehr& operator=(const SigpipeAbwehr&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A wait in words, as "10 s" or "250 ms".
inline std::string FristText(std::chrono::milliseconds frist) {
  if (frist.count() % 1000 == 0) return std::to_string(frist.count() / 1000) + " s";
  return std::to_string(frist.count()) + " ms";
}

}  // namespace vtro::plattform
