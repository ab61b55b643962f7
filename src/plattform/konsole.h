// Reading a line typed by the person at the console, for the setup's console dialogue.
//
// Reads byte by byte from standard input and never past the line's end, so that a later read
// gets exactly what followed (one answer per line, also when the answers come through a pipe).
#pragma once

#include <string>

#include "basis/fehler.h"
#include "basis/kontext.h"

namespace vtro::plattform {

// Standard input ended before anything was read on this line.
inline const basis::Sentinel ErrEingabeZuEnde{"Eingabe beendet"};
// Hidden input was asked for at a terminal, but its echo could not be switched off: nothing was
// read, so nothing typed was shown.
inline const basis::Sentinel ErrEchoBleibt{"die Anzeige der Eingabe lässt sich nicht abschalten"};

// True when standard input is a terminal (a console on Windows).
bool EingabeIstTerminal();

// One line from standard input without its line break ("\n" or "\r\n"); a last line without a
// break counts as a line. With `verdeckt` and a terminal the typed characters are not shown
// (Linux: termios without ECHO; Windows: console mode without echo input) and the terminal's
// previous mode is restored on every way out; the line break is still shown. When the echo
// cannot be switched off: ErrEchoBleibt, before anything is read. Without a
// terminal it reads one plain line. Ends with the context's cause (ErrAbgebrochen after
// Ctrl+C through the stop-signal hook) when the context ends while it waits; a line longer
// than 64 KiB is an error.
// With `ganzeZeile` only a line with its break counts: an end of input after typed characters
// is ErrEingabeZuEnde as well (an answer typed without Enter is no answer).
basis::Ergebnis<std::string> ZeileLesen(const basis::Kontext& ctx, bool verdeckt, bool ganzeZeile = false);

}  // namespace vtro::plattform
