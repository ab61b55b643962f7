// The engine's clock: wall time for everything it decides and logs, monotonic time for its
// timers, and a wait that ends early on cancellation. Injected so that tests move time
// instead of sleeping.
//
// Systemuhr() is the real clock. TestUhr moves only when told: by Vorstellen from a test
// thread (threads waiting in WarteBis wake when their time is reached), or, in the
// self-advancing mode, by WarteBis itself jumping to the awaited time (single-threaded
// simulations of long stretches). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "basis/fehler.h"
#include "basis/kontext.h"

namespace vtro::app {

class Uhr {
 public:
  virtual ~Uhr() = default;
  virtual std::chrono::system_clock::time_point Jetzt() = 0;
  virtual std::chrono::steady_clock::time_point Monoton() = 0;
  // Returns Ok once Monoton() has reached `bis`, or the context's cause when it ends first.
  virtual basis::Status WarteBis(const basis::Kontext& ktx, std::chrono::steady_clock::time_point bis) = 0;
  basis::Status Warte(const basis::Kontext& ktx, std::chrono::steady_clock::duration d) {
    return WarteBis(ktx, Monoton() + d);
  }
};

// The machine's clocks; one shared instance.
std::shared_ptr<Uhr> Systemuhr();

class TestUhr final : public Uhr {
 public:
  explicit TestUhr(std::chrono::system_clock::time_point start, bool selbstVorruecken = false);

  std::chrono::system_clock::time_point Jetzt() override;
  std::chrono::steady_clock::time_point Monoton() override;
  basis::Status WarteBis(const basis::Kontext& ktx, std::chrono::steady_clock::time_point bis) override;

  // Moves both clocks forward and wakes every waiter whose time has come.
  void Vorstellen(std::chrono::nanoseconds d);
  // Waits (in real time, at most `hoechstens`) until at least n threads wait in WarteBis.
  bool WarteAufSchlaefer(int n, std::chrono::milliseconds hoechstens = std::chrono::seconds(30));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point wand_;
  std::chrono::steady_clock::time_point mono_;
  bool selbst_;
  int schlaefer_ = 0;
};

// A periodic timer on a fixed grid (start + k·intervall, the grid starting at construction).
// A tick that falls due while the owner is busy is delivered once when it asks next; further
// ticks missed meanwhile are dropped, so the work never overlaps and never queues up.
class Takt {
 public:
  Takt(Uhr& uhr, std::chrono::nanoseconds intervall);
  // Waits for the next tick; the context's cause when it ends first.
  basis::Status Naechster(const basis::Kontext& ktx);

 private:
  Uhr& uhr_;
  std::chrono::nanoseconds intervall_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point faellig_;
};

}  // namespace vtro::app
