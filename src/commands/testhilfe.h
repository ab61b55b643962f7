// Commands for tests: valid payloads of both kinds and a way to replace single members with
// raw JSON text (also text that is not valid JSON or not valid UTF-8).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "model/model.h"

namespace vtro::commands::test {

// key → raw JSON text of the member's value; an empty text removes the member.
using Aenderungen = std::initializer_list<std::pair<std::string, std::string>>;

// A complete "confirmed" confirmation (bestaetigt_um 2026-07-03T07:12:40Z) with the given
// members replaced; member order as on the wire.
std::string Bestaetigung(Aenderungen a = {});
// A complete hint (erkannt_um 2026-07-03T07:12:40Z) with the given members replaced.
std::string Hinweis(Aenderungen a = {});

model::Command Kommando(std::string id, std::string type, std::string payload);

}  // namespace vtro::commands::test
