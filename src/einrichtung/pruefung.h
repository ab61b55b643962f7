// The database checks before the setup writes anything: is the application's version recent
// enough, is at least one exchange partner recorded, and may the given administrator read the
// login roles (which only a superuser reliably may)?
//
// Every outcome is a finding; read errors become findings with the error's text. The
// functions block on the caller's thread for the duration of their queries and keep no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/einrichter.h"
#include "einrichtung/befund.h"

namespace vtro::einrichtung {

// The version finding and whether the version fits (not older than 3.3.7, compared part by
// part; a version that cannot be compared does not fit). `fehler` is the read error, if any.
std::pair<Befund, bool> FassungBefund(std::string_view fassung, const std::optional<basis::Error>& fehler);

// The finding on the exchange partners: an error, none recorded (error) or how many.
Befund TauschpartnerBefund(std::size_t anzahl, const std::optional<basis::Error>& fehler);

// The finding on the login roles: an error (the login is probably no superuser) or how many.
Befund LoginRollenBefund(std::size_t anzahl, const std::optional<basis::Error>& fehler);

// Reads version, partners and login roles through `e`. A version that does not fit gives that
// one finding and nothing else is read; otherwise the three findings in this order.
Befunde DatenbankPruefen(const basis::Kontext& ktx, db::Einrichter& e);

}  // namespace vtro::einrichtung
