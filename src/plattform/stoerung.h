// Fault injection for tests: single file operations made to fail on purpose.
//
// When a Stoerung is set, the operations of this layer that create, write, move, remove or
// make durable a file ask it first, with the operation's name and its path ("" for an open
// file): Oeffnen "öffnen", TempAnlegen "anlegen", Datei::Schreiben "schreiben", Datei::Sync
// "sync", Datei::Schliessen "schliessen", Ersetzen "ersetzen", UmbenennenOhneErsetzen
// "umbenennen", Loeschen "löschen", OrdnerAnlegen "ordner anlegen", OrdnerSichern "ordner
// sichern", HartVerweisAnlegen "verweis" and the setting of rights "rechte"; the Windows
// service registration asks "wiederherstellung" with the service's name before it sets the
// recovery actions. A non-zero
// errno as answer makes the operation fail with that error without touching the file
// (OrdnerSichern, which reports nothing, then skips the flush; Schliessen still releases the
// handle, as a failed close does).
//
// Nothing in the program sets it. Set it before other threads use files and reset it with an
// empty function; it is not guarded against concurrent changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vtro::plattform {

using Stoerung = std::function<int(std::string_view vorgang, const std::string& pfad)>;
void StoerungSetzen(Stoerung s);

// For the realisations: the errno the Stoerung answers for this operation, 0 without one.
int StoerungFragen(std::string_view vorgang, const std::string& pfad);

}  // namespace vtro::plattform
