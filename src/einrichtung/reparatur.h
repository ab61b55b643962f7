// The installation's state text and the hardening repair, for the state page of the setup
// window: the texts are pure functions of the mark and of the findings before and after the
// renewal; the repair itself is one blocking sequence for a worker thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"

namespace vtro::einrichtung {

// Which database the installation serves, when and by which version it was set up, the two
// console commands for a closer look, and when the repair below is needed.
std::string zustandTextBauen(const Marke& marke, std::string_view zeilenende);
// The same with a line that no service is registered (`keinDienst`, empty when one is).
std::string zustandTextBauen(const Marke& marke, std::string_view keinDienst, std::string_view zeilenende);

// Server and port the repair starts with: those of the mark, else "localhost" and "5432", so
// that the repair does not hit a database of the same name on another server.
std::pair<std::string, std::string> reparaturServer(const Marke& marke);

// True when one of the findings is not in order, i.e. the hardening is to be renewed.
bool ReparaturNoetig(const Befunde& vorher);

// "Vorher:" with the findings of the first look; "Es ist nichts zu tun." when all hold.
std::string reparaturVorherText(const Befunde& vorher, std::string_view zeilenende);
// "Nachher:" with the findings of the second look and the closing line: the hardening holds
// again only when no finding weighs as an error; otherwise an "x" line names what still fails.
std::string reparaturNachherText(const Befunde& nachher, std::string_view zeilenende);

// The failures after the connection: the first look, the renewal, the second look.
std::string nachschauFehlerText(const basis::Error& fehler, std::string_view zeilenende);
std::string erneuernFehlerText(const basis::Error& fehler, std::string_view zeilenende);
std::string gegenprobeFehlerText(const basis::Error& fehler, std::string_view zeilenende);

// What the repair needs: the administrator's credentials for the database of the mark. The
// password lives only here and in the connection string built from it.
struct Reparaturauftrag {
  std::string Host, Port, Benutzer, Kennwort, Datenbank;
};

struct Reparaturausgang {
  std::string Text;         // for the page's text field, lines ended by \r\n
  bool Verbunden = false;   // the connection could be opened (the credentials were right)
  bool Erneuert = false;    // the renewal ran
};

// Connects as administrator, looks at the hardening, renews it when needed (the database's own
// renewal function when it and the guard exist, else the whole hardening script, granting no
// role anew) and looks again. Blocks; ends with the Kontext. Changes privileges in that
// database only, nothing on this machine. The connection is closed on every way out; the
// connection string holding the password is wiped before returning.
Reparaturausgang HaertungReparieren(const basis::Kontext& ktx, const Reparaturauftrag& auftrag);

}  // namespace vtro::einrichtung
