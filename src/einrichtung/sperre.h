// The one-connector lock: a database server carries at most one connector.
//
// The marker is the password of the login role vtro_connector, which only the setup's password
// step gives it. PostgreSQL roles belong to the whole server, so the lock holds for every
// database there, although its texts speak of this database. A password set up from this
// machine for the same target (the setup mark records "kennwort" for that server, port and
// database) lets the setup continue; any other password stops it before anything is written,
// because a second setup would take over the role and lock the first connector out.
// The mark may also carry the fingerprint of the verifier a password step was about to set
// for its target: a stored verifier with that fingerprint counts as this machine's too, so a
// run stopped between setting the password and recording the step can go on.
// A role that does not exist counts as one without a password.
//
// The functions block on the caller's thread for their queries and keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/einrichter.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

inline const basis::Sentinel ErrSchonEingerichtet{"für diese Datenbank ist schon ein Connector eingerichtet"};

// Trimmed and lower-cased; "", "::1", "[::1]", "127.0.0.1" and "localhost" all become
// "localhost". No name resolution.
std::string hostNorm(std::string_view host);
// Trimmed; empty becomes "5432".
std::string portNorm(std::string_view port);
// Same normalised host and port, and the same database name byte for byte.
bool gleichesZiel(std::string_view markeHost, std::string_view markePort, std::string_view markeDatenbank,
                  std::string_view planHost, std::string_view planPort, std::string_view planDatenbank);
// The mark records the password step for exactly this target.
bool eigenerKennwortVermerk(std::string_view planHost, std::string_view planPort, std::string_view planDatenbank,
                            const Marke& marke);

// SHA-256 of a password verifier as 64 lower-case hex digits, as the mark keeps it.
std::string PruefwertAbdruck(std::string_view pruefwert);
// The verifier fingerprint the mark vouches for at the plan's target; empty when the mark
// names another target or carries none.
std::string eigenerPruefwertAbdruck(std::string_view planHost, std::string_view planPort,
                                    std::string_view planDatenbank, const Marke& marke);

// The finding "Connector für diese Datenbank" and whether the way is free, from the password
// state of vtro_connector (or the error that kept it unknown) and whether this machine's mark
// names the target.
std::pair<Befund, bool> SperreBewerten(bool hatKennwort, const std::optional<basis::Error>& fehler, bool eigeneMarke);

// For the wizard's database choice: reads the mark beside the plan's configuration file and
// the password state, and judges them. Never fails: problems are findings.
Befund SperrePruefen(const basis::Kontext& ktx, db::Einrichter& e, const Vorhaben& plan);

// For the setup run: no error when free; a password whose stored verifier has the fingerprint
// `eigenerAbdruck` (when not empty) counts as an own mark. Otherwise an error whose text is the finding's text
// and its remedy separated by an empty line; it carries ErrSchonEingerichtet ("… — <text>") or,
// when the password state could not be read, the error of that read (ErrKennwortStandUnklar).
basis::Status sperreDurchsetzen(const basis::Kontext& ktx, db::Einrichter& e, bool eigeneMarke,
                                std::string_view eigenerAbdruck = {});

// True when the setup stopped at the lock, before anything was written: the chain holds
// ErrSchonEingerichtet or ErrKennwortStandUnklar.
bool Angehalten(const basis::Error& fehler);

}  // namespace vtro::einrichtung
