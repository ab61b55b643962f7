// Seams of the mark's writing for tests: a test swaps in a failing step to show what a failure
// leaves behind. Production code never changes them.
#pragma once

#include <functional>
#include <string>

#include "basis/fehler.h"

namespace vtro::einrichtung::intern {

// Applies the access rule to the temporary file (dateirechte::Setzen with 0600).
extern std::function<basis::Status(const std::string& pfad)> rechteSetzen;

}  // namespace vtro::einrichtung::intern
