// The command worker. Placeholder until command processing is built: it only waits for the
// stop and fetches nothing.
#include "app/dienst.h"

namespace vtro::app {

void Dienst::KommandoSchleife(const basis::Kontext& ktx) {
  while (!ktx.Beendet()) {
    if (!ktx.Warte(std::chrono::hours(1))) break;
  }
}

basis::Ergebnis<std::int64_t> Dienst::HoleUndVerarbeite(const basis::Kontext&) {
  return basis::Error("Kommandoverarbeitung ist in dieser Fassung noch nicht eingebaut");
}

}  // namespace vtro::app
