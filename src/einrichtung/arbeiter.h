// The setup face's worker: runs slow actions (database, network, the setup run) off the view's
// thread, one at a time, and hands each result back to the view's thread through the face's
// hand-over, in the order the actions were started. The result of an action that was
// cancelled is dropped. Knows no toolkit: the face supplies the hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "basis/kontext.h"

namespace vtro::einrichtung {

// Hands a function to the view's thread, where it runs later (never inside the call). Calls
// handed over from one thread run in the order they were handed over. Called from the worker's
// thread; may drop the call once the view is gone.
using Zustellung = std::function<void(std::function<void()>)>;

class Arbeiter {
 public:
  // `panik` runs on the view's thread when an action throws; it gets the exception's text.
  using Panik = std::function<void(const std::string&)>;

  Arbeiter(Zustellung zustellen, Panik panik);
  // Cancels a running action and waits for its thread.
  ~Arbeiter();
  Arbeiter(const Arbeiter&) = delete;
  Arbeiter& operator=(const Arbeiter&) = delete;

  // Starts `arbeit` on the worker thread with a Kontext that ends on Abbrechen() and, when
  // given, after `frist`. `fertig` then runs on the view's thread with the result.
  // While an action runs (until its thread has ended, also after Abbrechen()) nothing is
  // started and the answer is false. View's thread only.
  template <class R>
  bool Starten(std::function<R(const basis::Kontext&)> arbeit, std::function<void(R)> fertig,
               std::optional<std::chrono::steady_clock::duration> frist = std::nullopt) {
    return starten(
        [arbeit = std::move(arbeit), fertig = std::move(fertig)](
            const basis::Kontext& ktx) mutable -> std::function<void()> {
          auto r = std::make_shared<R>(arbeit(ktx));
          return [fertig = std::move(fertig), r] { fertig(std::move(*r)); };
        },
        frist);
  }

  // True from Starten() until the action's thread has ended. View's thread only.
  bool Laeuft() const;
  // Cancels the running action's Kontext; its result will not be delivered. Any thread.
  void Abbrechen();
  // Waits for the worker thread to end. Does not cancel.
  void Warten();
  // Runs `f` once on the view's thread when the running action's thread has ended (at once
  // when none runs). Used when closing the window after an action.
  void NachEnde(std::function<void()> f);

 private:
  struct Zustand;
  bool starten(std::function<std::function<void()>(const basis::Kontext&)> arbeit,
               std::optional<std::chrono::steady_clock::duration> frist);

  Zustellung zustellen_;
  std::shared_ptr<Zustand> z_;
  std::thread faden_;
};

}  // namespace vtro::einrichtung
