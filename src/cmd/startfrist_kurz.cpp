// The start proof's wait of the test build vtro-connector-kurzfrist: the program's behaviour
// when no start line comes, in seconds instead of a minute. Linked in place of startfrist.cpp.
#include "cmd/aktualisieren.h"

namespace vtro::cmd {

std::chrono::nanoseconds StartFrist() { return std::chrono::seconds(VTRO_START_FRIST_SEKUNDEN); }

}  // namespace vtro::cmd
