// The setup run: carries out a Vorhaben in eight resumable steps. Each completed step is
// recorded in the setup mark, so a run stopped at any point continues where it stopped
// without repeating anything. Every step reports lines to a callback while the run works.
//
// Ausfuehren blocks on the caller's thread (the wizard's worker) for every database call; the
// callback is called on that thread. Two runs for the same configuration exclude each other
// through a file lock beside the mark: the second one fails at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "einrichtung/vorhaben.h"
#include "plattform/plattform.h"

namespace vtro::einrichtung {

// One report line of a run.
struct Meldung {
  einrichtung::Schritt Schritt;               // the step
  int Nummer = 0;                             // its position in the step list, 1 to 8
  int Von = 8;                                // the length of the step list
  einrichtung::Gewicht Gewicht = GewichtOK;   // ok, hint or error
  std::string Text;                           // the line's text

  friend bool operator==(const Meldung&, const Meldung&) = default;
};

// The report of a run.
struct Bericht {
  std::vector<Meldung> Zeilen;  // every line, in the order reported
  std::string Abdruck;          // key fingerprint from this run's "csr" step; empty otherwise
  std::string CSRPfad;          // signing request path from this run's "csr" step; empty otherwise
  einrichtung::Marke Marke;     // the run's mark (as loaded with the run's target, then as last written)
};

// The text of the error of a second run while one is at work for the same configuration.
inline const basis::Sentinel ErrLaeuftSchon{
    "eine Einrichtung läuft bereits (anderes Fenster oder anderer Aufruf) — bitte deren Ende abwarten"};

// The hint of a service that could not be registered: the reason, that none is registered,
// and the command that registers it later.
std::string DienstNachholenText(const basis::Error& grund);

// The lock file of the runs for the configuration `konfigPfad`, beside the mark.
std::string LaufSperrePfad(const std::string& konfigPfad);

using MeldungsEmpfaenger = std::function<void(const Meldung&)>;

// Carries out the plan. The first error ends the run and is returned; the report gathered so
// far is kept in `bericht` in either case.
basis::Status Ausfuehren(const basis::Kontext& ktx, std::string_view fassung, const MeldungsEmpfaenger& melden,
                         const Vorhaben& plan, Bericht& bericht);
// The same for a run the user may stop: `anhalten` ends the run only between two steps, so the
// step at work always finishes (its database calls run under `ktx`), and the run returns the
// cause of `anhalten`.
basis::Status Ausfuehren(const basis::Kontext& ktx, const basis::Kontext& anhalten, std::string_view fassung,
                         const MeldungsEmpfaenger& melden, const Vorhaben& plan, Bericht& bericht);

// Copies the signing request to the current user's desktop under the same file name (created
// or overwritten, readable for everyone: it holds no secret) and returns the copy's path. A
// link of that name on the desktop is not followed. Errors: "Schreibtisch nicht auffindbar: %w",
// "%s nicht lesbar: %w" (the request), "%s nicht schreibbar: %w" (the copy).
basis::Ergebnis<std::string> AntragBereitlegen(const std::string& antragPfad,
                                               const plattform::Plattform& p = plattform::System());

}  // namespace vtro::einrichtung
