// The connector's version: the release and the source revision it was built from.
//
// Kept apart from the rest of the command library so that a test build of an earlier release
// (the update tests need the real program in two versions) can set the release by a compile
// definition in this one file; the product never sets it.
#include "cmd/befehl.h"
#include "cmd/revision.h"

#ifndef VTRO_FREIGABE
#define VTRO_FREIGABE "1.1.0"
#endif

namespace vtro::cmd {

std::string ConnectorVersion() { return std::string(VTRO_FREIGABE "+") + VTRO_REVISION; }

}  // namespace vtro::cmd
