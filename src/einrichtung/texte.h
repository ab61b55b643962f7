// The texts the setup shows, for the console dialogue and for the window alike. Each builder
// takes the line end: "\n" at the console, "\r\n" in the window's multi-line fields.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "einrichtung/befund.h"
#include "einrichtung/lauf.h"
#include "einrichtung/marke.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

// The width remedies are wrapped to.
inline constexpr std::size_t RemedyBreite = 78;

// One report line of a run: "[n/m] s text" with the sign "+", "!" or "x".
std::string zeileText(const Meldung& m, std::string_view zeilenende);

// The findings, each as "s  Titel: Text", its remedy wrapped to 78 bytes and indented by six
// blanks, then an empty line.
std::string befundeText(const Befunde& befunde, std::string_view zeilenende);

// Splits the text at white space and fills lines greedily up to `breite` bytes; a longer word
// stands alone on its line. An empty text gives no lines.
std::vector<std::string> umbrechen(std::string_view text, std::size_t breite);

// The text with every "\n" replaced by the line end (error texts carry "\n").
std::string zeilenenden(std::string_view text, std::string_view zeilenende);

// The closing block of a failed run: the error, and whether something was already done.
std::string abbruchTextBauen(const basis::Error& fehler, std::string_view zeilenende);

// The answers of the database part, for the result field of the connection.
std::string verbindungFehlerText(const basis::Error& fehler, std::string_view zeilenende);
std::string listeFehlerText(const basis::Error& fehler, std::string_view zeilenende);
std::string keineDatenbankText(std::string_view zeilenende);
std::string verbundenText(std::size_t anzahl);
std::string datenbankFehlerText(const basis::Error& fehler, std::string_view zeilenende);

// The first entry of the role list: the application logs in as the superuser.
inline constexpr std::string_view RolleSuperuser = "postgres  (Superuser — dann ist nichts zuzuweisen)";
// A partner as the own-company list shows it: "key — short name (name)".
std::string partnerText(const db::Partner& p);
// The line under the own-company choice: its reply address, or the warning without one.
std::string eigenfirmaInfo(const db::Partner& p);

// The summary before the run; notes an earlier unfinished run when the mark records a step.
std::string zusammenfassungText(const Vorhaben& plan, const Marke& marke, std::string_view zeilenende);

// Key fingerprint, request and next steps after the run. `antragZeilen` are the lines about
// the request (empty: no request known), already ended.
std::string abdruckTextBauen(std::string_view abdruck, std::string_view antragZeilen, std::string_view zeilenende);

// The closing text of the setup, for a running service or one not started yet.
std::string fertigTextBauen(bool laeuft, std::string_view zeilenende);
// The same for an installation without a registered service (`dienstDa` false): it says that
// the connector does not start by itself and how to register the service.
std::string fertigTextBauen(bool laeuft, bool dienstDa, std::string_view zeilenende);

}  // namespace vtro::einrichtung
