// Cancellation and deadlines for blocking calls.
//
// A Kontext is a cheap handle on shared state: a cancellation flag and an optional deadline.
// Children (MitAbbruch, MitFrist, MitZeitlimit) end when their parent ends. Every blocking
// operation in the connector takes a Kontext and ends promptly once Beendet() is true,
// returning Ursache() (ErrAbgebrochen or ErrFristAbgelaufen) wrapped into its own error.
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "basis/fehler.h"

namespace vtro::basis {

inline const Sentinel ErrAbgebrochen{"abgebrochen"};
inline const Sentinel ErrFristAbgelaufen{"Zeitlimit überschritten"};

using Uhrzeit = std::chrono::steady_clock::time_point;

class Kontext;

// Cancels the Kontext it was created with (and all its children). Copyable; idempotent.
class Abbrecher {
 public:
  void operator()() const;

 private:
  friend class Kontext;
  struct Zustand;
  explicit Abbrecher(std::shared_ptr<Zustand> z) : z_(std::move(z)) {}
  std::shared_ptr<Zustand> z_;
};

class Kontext {
 public:
  // The root: never cancelled, no deadline.
  static Kontext Hintergrund();

  // A child that can be cancelled with the returned Abbrecher.
  std::pair<Kontext, Abbrecher> MitAbbruch() const;
  // A child whose deadline is the earlier of `frist` and the parent's.
  Kontext MitFrist(Uhrzeit frist) const;
  Kontext MitZeitlimit(std::chrono::steady_clock::duration d) const;

  // True once cancelled (here or in an ancestor) or once the deadline has passed.
  bool Beendet() const;
  // Why it ended: ErrAbgebrochen or ErrFristAbgelaufen; nullopt while still running.
  std::optional<Error> Ursache() const;
  // The effective deadline, if any.
  std::optional<Uhrzeit> Frist() const;

  // Sleeps for `d`, returning early when the Kontext ends. Ok() after a full sleep,
  // Ursache() otherwise.
  Status Warte(std::chrono::steady_clock::duration d) const;

  // Calls `f` once when this Kontext (or an ancestor) is cancelled; immediately if it already
  // is. Deadlines do not trigger it (no timer thread): blocking calls that honour deadlines
  // poll Beendet() or wait until Frist(). The callback runs on the cancelling thread and must
  // be short and must not cancel again. The registration lives until the returned handle dies.
  class Registrierung {
   public:
    Registrierung() = default;
    Registrierung(Registrierung&&) noexcept = default;
    Registrierung& operator=(Registrierung&& o) noexcept {
      if (this != &o) {
        aufheben();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Registrierung() { aufheben(); }
    // Ends the registration; waits for a callback running right now.
    void aufheben();

    struct Slot {
      std::mutex mu;
      std::function<void()> f;
      bool aktiv = true;
    };

   private:
    friend class Kontext;
    std::shared_ptr<Slot> s_;
  };
  [[nodiscard]] Registrierung BeiAbbruch(std::function<void()> f) const;

  struct Zustand;

 private:
  explicit Kontext(std::shared_ptr<Zustand> z) : z_(std::move(z)) {}
  std::shared_ptr<Zustand> z_;
};

}  // namespace vtro::basis
