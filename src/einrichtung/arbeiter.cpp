#include "einrichtung/arbeiter.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "einrichtung/texte.h"

namespace vtro::einrichtung {

struct Arbeiter::Zustand {
  Panik panik;
  // Touched on the view's thread only.
  bool laeuft = false;
  std::vector<std::function<void()>> nachEnde;
  // The running action's cancel handle; guarded, Abbrechen() may come from any thread.
  std::mutex mu;
  std::optional<basis::Abbrecher> abbrecher;
  bool abgebrochen = false;
};

Arbeiter::Arbeiter(Zustellung zustellen, Panik panik)
    : zustellen_(std::move(zustellen)), z_(std::make_shared<Zustand>()) {
  z_->panik = std::move(panik);
}

Arbeiter::~Arbeiter() {
  Abbrechen();
  Warten();
}

bool Arbeiter::Laeuft() const { return z_->laeuft; }

void Arbeiter::Abbrechen() {
  std::lock_guard l(z_->mu);
  z_->abgebrochen = true;
  if (z_->abbrecher) (*z_->abbrecher)();
}

void Arbeiter::Warten() {
  if (faden_.joinable()) faden_.join();
}

void Arbeiter::NachEnde(std::function<void()> f) {
  if (!z_->laeuft) {
    f();
    return;
  }
  z_->nachEnde.push_back(std::move(f));
}

bool Arbeiter::starten(std::function<std::function<void()>(const basis::Kontext&)> arbeit,
                       std::optional<std::chrono::steady_clock::duration> frist) {
  if (z_->laeuft) return false;
  // The previous thread has posted its end already; joining it is immediate.
  Warten();
  auto [ktx, abbrecher] = basis::Kontext::Hintergrund().MitAbbruch();
  if (frist) ktx = ktx.MitZeitlimit(*frist);
  {
    std::lock_guard l(z_->mu);
    z_->abbrecher = abbrecher;
    z_->abgebrochen = false;
  }
  z_->laeuft = true;
  faden_ = std::thread([z = z_, zustellen = zustellen_, arbeit = std::move(arbeit), ktx]() mutable {
    std::function<void()> liefern;
    std::string panik;
    bool gepanikt = false;
    try {
      liefern = arbeit(ktx);
    } catch (const std::exception& e) {
      gepanikt = true;
      panik = e.what();
    } catch (...) {
      gepanikt = true;
      panik = wort::UnbekannteAusnahme;
    }
    // One hand-over per action: it delivers the result unless cancelled, then marks the
    // worker free. Hand-overs run in the order they were made.
    zustellen([z, liefern = std::move(liefern), panik = std::move(panik), gepanikt]() {
      bool abgebrochen;
      {
        std::lock_guard l(z->mu);
        abgebrochen = z->abgebrochen;
        z->abbrecher.reset();
      }
      z->laeuft = false;
      if (gepanikt) {
        if (z->panik) z->panik(panik);
      } else if (!abgebrochen && liefern) {
        liefern();
      }
      auto danach = std::move(z->nachEnde);
      z->nachEnde.clear();
      for (auto& f : danach) f();
    });
  });
  return true;
}

}  // namespace vtro::einrichtung
