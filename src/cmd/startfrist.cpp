// The start proof's wait of the program (see StartFrist in aktualisieren.h). Nothing else lives
// here: the test build vtro-connector-kurzfrist links startfrist_kurz.cpp in its place.
#include "cmd/aktualisieren.h"

namespace vtro::cmd {

std::chrono::nanoseconds StartFrist() { return std::chrono::seconds(60); }

}  // namespace vtro::cmd
