// Commands that this build does not provide yet. Each answers with an honest error.
#include <fmt/format.h>

#include "cmd/befehle.h"

namespace vtro::cmd {

basis::Error NochNichtGebaut(std::string_view wort) {
  return basis::Error(
      fmt::format("der Befehl \"{}\" ist in dieser Fassung noch nicht eingebaut — es wurde nichts ausgeführt", wort));
}

basis::Status BefehlDeinstallieren(Aufruf&) { return NochNichtGebaut("deinstallieren"); }

}  // namespace vtro::cmd
