// The version gate: whether this connector may upload from the customer database as it is.
//
// It compares the application's database version, the extension-schema version, the own
// exchange partner and the effect of the privilege hardening with what this connector
// supports. A closed gate pauses the uploads with a German reason; it is not an error.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"

namespace vtro::versiongate {

inline constexpr std::string_view kMindestversion = "3.3.6";
inline constexpr std::string_view kEinrichtungsversion = "3.3.7";
inline constexpr std::string_view kSchemaVersion = "1.4.0";

struct Torbefund {
  bool Offen = false;
  std::string Code;
  std::string Grund;  // empty when open
  bool VersionGewechselt = false;
};

// The gate's decision. `letzteVersion` is the application version seen last (empty: none).
Torbefund Pruefe(std::string_view dbVersion, std::string_view schemaVersion, std::int64_t ownerTPKey,
                 bool haertungHaelt, std::string_view letzteVersion);

// The two version rules alone; open with code "ok" when both pass.
Torbefund PruefeVersionen(std::string_view dbVersion, std::string_view schemaVersion);

// Not older than 3.3.6 (false when the version cannot be compared).
bool ErfuelltMindestversion(std::string_view dbVersion);
// Not older than 3.3.7 (false when the version cannot be compared).
bool ErfuelltEinrichtungsversion(std::string_view dbVersion);

// The parts of a version: trimmed, split at ".", each a decimal integer with optional sign.
// Errors: "leere Version", "Segment %q ist keine Zahl".
basis::Ergebnis<std::vector<std::int64_t>> zerlege(std::string_view version);
// a older than b, part by part, a missing part counting as 0.
basis::Ergebnis<bool> istAelterAls(std::string_view a, std::string_view b);

}  // namespace vtro::versiongate
