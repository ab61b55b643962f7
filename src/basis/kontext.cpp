#include "basis/kontext.h"

#include <algorithm>

namespace vtro::basis {

struct Kontext::Zustand {
  std::mutex mu;
  std::condition_variable cv;
  bool abgebrochen = false;
  std::optional<Uhrzeit> frist;
  std::shared_ptr<Zustand> eltern;  // keeps the chain alive for Frist() lookups
  std::vector<std::weak_ptr<Zustand>> kinder;
  std::vector<std::weak_ptr<Kontext::Registrierung::Slot>> rueckrufe;
  // Short-lived children and registrations of a long-lived context (the service's stop
  // context gets one per call) are dropped from the lists once they are gone, so the lists
  // stay as long as the number of live entries rather than growing for the process's life.
  std::size_t kinderKappe = 16;
  std::size_t rueckrufKappe = 16;

  template <class T>
  static void eintragen(std::vector<std::weak_ptr<T>>& liste, std::size_t& kappe, std::shared_ptr<T> neu) {
    if (liste.size() >= kappe) {
      std::erase_if(liste, [](const std::weak_ptr<T>& w) { return w.expired(); });
      kappe = std::max<std::size_t>(16, 2 * liste.size());
    }
    liste.push_back(std::move(neu));
  }

  void abbrechen() {
    std::vector<std::weak_ptr<Zustand>> k;
    std::vector<std::weak_ptr<Kontext::Registrierung::Slot>> r;
    {
      std::lock_guard lk(mu);
      if (abgebrochen) return;
      abgebrochen = true;
      k.swap(kinder);
      r.swap(rueckrufe);
    }
    cv.notify_all();
    for (auto& w : r)
      if (auto s = w.lock()) {
        std::lock_guard sl(s->mu);
        if (s->aktiv) s->f();
      }
    for (auto& w : k)
      if (auto c = w.lock()) c->abbrechen();
  }
};

struct Abbrecher::Zustand : Kontext::Zustand {};

void Abbrecher::operator()() const {
  if (z_) static_cast<Kontext::Zustand*>(z_.get())->abbrechen();
}

Kontext Kontext::Hintergrund() { return Kontext(std::make_shared<Zustand>()); }

static std::shared_ptr<Kontext::Zustand> kindVon(const std::shared_ptr<Kontext::Zustand>& e,
                                                 std::shared_ptr<Kontext::Zustand> k) {
  k->eltern = e;
  bool sofort = false;
  {
    std::lock_guard lk(e->mu);
    k->frist = e->frist;
    if (e->abgebrochen)
      sofort = true;
    else
      Kontext::Zustand::eintragen(e->kinder, e->kinderKappe, k);
  }
  if (sofort) k->abbrechen();
  return k;
}

std::pair<Kontext, Abbrecher> Kontext::MitAbbruch() const {
  auto k = std::make_shared<Abbrecher::Zustand>();
  kindVon(z_, k);
  return {Kontext(k), Abbrecher(k)};
}

Kontext Kontext::MitFrist(Uhrzeit frist) const {
  auto k = kindVon(z_, std::make_shared<Zustand>());
  std::lock_guard lk(k->mu);
  k->frist = k->frist ? std::min(*k->frist, frist) : frist;
  return Kontext(k);
}

Kontext Kontext::MitZeitlimit(std::chrono::steady_clock::duration d) const {
  return MitFrist(std::chrono::steady_clock::now() + d);
}

std::optional<Error> Kontext::Ursache() const {
  std::lock_guard lk(z_->mu);
  if (z_->abgebrochen) return Error(ErrAbgebrochen);
  if (z_->frist && std::chrono::steady_clock::now() >= *z_->frist) return Error(ErrFristAbgelaufen);
  return std::nullopt;
}

bool Kontext::Beendet() const { return Ursache().has_value(); }

std::optional<Uhrzeit> Kontext::Frist() const {
  std::lock_guard lk(z_->mu);
  return z_->frist;
}

Status Kontext::Warte(std::chrono::steady_clock::duration d) const {
  const Uhrzeit bis = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(z_->mu);
  const Uhrzeit ende = z_->frist ? std::min(bis, *z_->frist) : bis;
  z_->cv.wait_until(lk, ende, [&] { return z_->abgebrochen; });
  if (z_->abgebrochen) return Error(ErrAbgebrochen);
  if (z_->frist && std::chrono::steady_clock::now() >= *z_->frist && *z_->frist <= bis)
    return Error(ErrFristAbgelaufen);
  return Ok();
}

Kontext::Registrierung Kontext::BeiAbbruch(std::function<void()> f) const {
  Registrierung r;
  r.s_ = std::make_shared<Registrierung::Slot>();
  r.s_->f = std::move(f);
  bool sofort = false;
  {
    std::lock_guard lk(z_->mu);
    if (z_->abgebrochen)
      sofort = true;
    else
      Zustand::eintragen(z_->rueckrufe, z_->rueckrufKappe, r.s_);
  }
  if (sofort) r.s_->f();
  return r;
}

// Waits for a callback that is running right now, so that nothing it touches is freed
// under it, and makes sure it never runs afterwards.
void Kontext::Registrierung::aufheben() {
  if (!s_) return;
  std::lock_guard sl(s_->mu);
  s_->aktiv = false;
}

}  // namespace vtro::basis
