// Findings of the setup's checks: a title, a weight, a one-line result and what to do about it.
// Also the display form of a key fingerprint, which the setup shows beside its findings.
//
// Plain values; every function is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtro::einrichtung {

// Weight of a finding or of a report line of the setup run.
enum Gewicht : int {
  GewichtOK = 0,       // in order
  GewichtHinweis = 1,  // hint; does not block
  GewichtFehler = 2,   // error; blocks the way forward
};

// The sign the wizard shows for a weight: "+", "!" or "x" ("?" for a value outside the three).
std::string_view Zeichen(Gewicht g);

// One finding of a check.
struct Befund {
  std::string Titel;                          // subject, e.g. "Tauschpartner"
  einrichtung::Gewicht Gewicht = GewichtOK;
  std::string Text;                           // the result in one line
  std::string Abhilfe;                        // what to do; empty when nothing is needed

  friend bool operator==(const Befund&, const Befund&) = default;
};

using Befunde = std::vector<Befund>;

// True when at least one finding weighs GewichtFehler: such a list stops the way forward.
bool Blockiert(const Befunde& befunde);

// A fingerprint for reading aloud: the first 16 bytes in blocks of four joined by blanks, then,
// for a longer text, " … " and the remainder ungrouped. "0123456789abcdef0123" gives
// "0123 4567 89ab cdef … 0123".
std::string AbdruckGruppieren(std::string_view abdruck);

}  // namespace vtro::einrichtung
