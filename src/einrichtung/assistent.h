// The setup flow behind every face (window or console): the plan as the command hands it over,
// and each slow action as a blocking function that returns a result record. The actions run
// on a worker (see arbeiter.h) or, at the console, on the dialogue's own thread; none of them
// touches a face. Their texts come with the line end the face wants ("\r\n" for a window's
// multi-line field, "\n" at the console).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/einrichter.h"
#include "einrichtung/befund.h"
#include "einrichtung/lauf.h"
#include "einrichtung/marke.h"
#include "einrichtung/optionen.h"
#include "einrichtung/seite.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

// Time limits of the flow's actions.
struct Fristen {
  std::chrono::milliseconds datenbank{std::chrono::seconds(30)};  // connect, list, checks
  std::chrono::milliseconds netzWaehlen{std::chrono::seconds(5)};  // network check: TCP dial
  std::chrono::milliseconds netzHandshake{std::chrono::seconds(5)};
};

// Where the setup begins for the installation's situation: the prerequisites of a new or
// unfinished setup, the certificate when only that is missing, the state of a finished one.
Seite Startseite(const Lage& lage);

// The plan as the options begin it: cloud address, configuration, the functions that touch
// this machine, and the defaults of server, port and administrator.
Vorhaben PlanAus(const Optionen& o);

// Connecting to the server's database "postgres" and listing the databases.
struct DatenbankListe {
  std::vector<std::string> Namen;     // the databases, when it worked
  std::string FehlerText;             // empty when it worked: "x  …" otherwise
  std::optional<basis::Error> Fehler;  // the error behind the text
  bool Nochmal = false;               // no connection: the credentials are to be entered again
};
DatenbankListe DatenbankenListen(const basis::Kontext& ktx, const Vorhaben& plan, std::string_view zeilenende);

// The checks on the chosen database, and what the next page offers.
struct DatenbankWahl {
  std::string FehlerText;             // empty when the database answered: "x  …" otherwise
  std::optional<basis::Error> Fehler;  // the error behind the text
  bool Nochmal = false;               // no connection: the credentials are to be entered again
  einrichtung::Befunde Befunde;                    // the checks' findings, the run lock's last
  // Login roles for the application (neither the superuser's nor the connector's own); none
  // when the list was not readable or a check blocks.
  std::optional<std::vector<std::string>> Rollen;
  std::string Eigentuemer;  // owner of the core tables: the likely application role
  std::optional<std::vector<db::Partner>> Partner;  // the exchange partners
};
DatenbankWahl DatenbankWaehlen(const basis::Kontext& ktx, const Vorhaben& plan, std::string_view zeilenende);

// The network check of the cloud address as the finding of page "Voraussetzungen".
Befund CloudPruefen(std::string_view adresse, const Fristen& f);

// The setup run. `anhalten` stops it between two steps; the database calls are never
// cancelled. `bereitlegen`: after a successful run the request is copied to the desktop.
struct LaufErgebnis {
  basis::Status Status = basis::Ok();
  einrichtung::Bericht Bericht;
  std::optional<basis::Ergebnis<std::string>> Kopie;  // the request's copy on the desktop
};
LaufErgebnis Laufen(const basis::Kontext& anhalten, std::string_view fassung, const MeldungsEmpfaenger& melden,
                    const Vorhaben& plan, bool bereitlegen);

// Reading the request, and writing it where the administrator chose (readable for everyone:
// it holds no secret; a link of that name is not followed).
basis::Ergebnis<std::string> AntragLesen(const std::string& pfad);
basis::Status AntragSchreiben(const std::string& ziel, const std::string& inhalt);

}  // namespace vtro::einrichtung
