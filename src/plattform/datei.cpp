// The parts of an open file that are the same on every system.
#include "plattform/datei.h"

namespace vtro::plattform {

basis::Ergebnis<std::string> Datei::Rest() {
  std::string alles;
  char puffer[65536];
  for (;;) {
    auto n = Lesen(puffer, sizeof puffer);
    if (!n) return n.error();
    if (*n == 0) return alles;
    alles.append(puffer, *n);
  }
}

}  // namespace vtro::plattform
