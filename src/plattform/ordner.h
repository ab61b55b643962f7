// Removing a whole folder safely, and the checks that come before it: for the uninstall, which
// deletes the connector's folder under %ProgramData% and must never reach anything outside it.
//
// Nothing here follows a link: a symbolic link (Linux) or a junction or other reparse point
// (Windows) inside the folder is removed itself; its target is never read or touched. A folder
// that is another file system mounted there (Linux) is never entered or removed.
#pragma once

#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::plattform {

// The folder itself is not an ordinary folder (found anywhere in the chain of OrdnerEntfernen).
inline const basis::Sentinel ErrKeinOrdner{"kein gewöhnlicher Ordner"};

// True when `pfad` exists (links not followed) and is not a plain folder: a file, a symbolic
// link, a junction or another name-surrogate reparse point, a folder marked as a link, or
// (Linux) the root of another mounted file system. A path that cannot be examined, or does not
// exist, is false.
bool KeinGewoehnlicherOrdner(const std::string& pfad);

// False only when the system says that nothing is at `pfad` (links not followed); other
// errors count as present.
bool Vorhanden(const std::string& pfad);

// The process's current folder, and changing it.
basis::Ergebnis<std::string> ArbeitsOrdner();
basis::Status ArbeitsOrdnerWechseln(const std::string& pfad);

// Deletes the folder `ordner` with everything in it, the entry named `zuletzt` (letter case
// ignored) last of all. Works relative to the opened folder (Linux: openat with O_NOFOLLOW,
// unlinkat), so a name swapped for a link during the run is not followed either. A nested
// folder that is another mount is not entered and counts as a failure. After a failure the
// others are still deleted; the first failure is returned and `zuletzt` and the folder stay.
// A folder that does not exist is success. A folder that is not ordinary: ErrKeinOrdner with
// nothing touched.
basis::Status OrdnerEntfernen(const std::string& ordner, std::string_view zuletzt);

}  // namespace vtro::plattform
