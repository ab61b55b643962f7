// Waiting for a network socket while another thread may cut the wait short.
//
// Warten blocks until the socket is ready (readable, or writable when `schreiben`), the wait
// ran out, or Wecken was called. Wecken may be called from any thread at any time, also before
// Warten; one Wecken ends one wait (or the next one) and is then used up. Linux wakes through
// a pipe beside the socket in poll(); Windows cannot poll a pipe, so there a connected
// loopback socket pair takes its place in WSAPoll.
#pragma once

#include <cstdint>
#include <memory>

#include "basis/fehler.h"

namespace vtro::plattform {

class Wecker {
 public:
  Wecker();
  ~Wecker();
  Wecker(const Wecker&) = delete;
  Wecker& operator=(const Wecker&) = delete;

  enum class Ergebnis { Bereit, Abgelaufen, Geweckt };
  // warteMs < 0 waits without limit. A failure of the wait itself is an error value.
  basis::Ergebnis<Ergebnis> Warten(std::intptr_t socket, bool schreiben, int warteMs);
  void Wecken();
  // Whether the wake-up channel exists (it may fail to be created; waits then only end by
  // readiness or time).
  bool Bereit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the socket has something to read or is closed, without waiting.
bool SocketLesbar(std::intptr_t socket);

}  // namespace vtro::plattform
