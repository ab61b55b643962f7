// Helpers shared by the files of this module.
#pragma once

#include <optional>
#include <string_view>

#include "ackgrund/ackgrund.h"

namespace vtro::commands {

// The reason why a command id cannot serve as the staging row's idempotency key (empty, longer
// than kKennungMaxZeichen characters, or holding control characters), or nullopt.
std::optional<ackgrund::Grund> PruefeKommandoID(std::string_view id);

}  // namespace vtro::commands
