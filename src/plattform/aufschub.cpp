// Holding back stop requests: the same on every system, built on the platform's signal hook.
#include <atomic>
#include <memory>

#include "plattform/plattform.h"

namespace vtro::plattform {

std::function<bool()> Plattform::aufschiebenMit(
    Plattform& p, std::function<std::function<void()>(std::function<void()>)> haken) {
  auto gekommen = std::make_shared<std::atomic<bool>>(false);
  auto merken = [gekommen] { gekommen->store(true); };
  std::function<void()> loesen = haken ? haken(merken) : p.StopSignaleHaken(merken);
  return [gekommen, loesen = std::move(loesen)]() mutable {
    if (loesen) {
      loesen();
      loesen = nullptr;
    }
    return gekommen->load();
  };
}

}  // namespace vtro::plattform
