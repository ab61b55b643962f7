// The access rule for everything the connector creates: the root user, the root group and
// the path's owner, nobody else.
//
// Setzen writes the rule as mode plus POSIX ACL (named entries for root user and root group,
// mask, no rights for the owning group or others); folders also get the same list as default
// ACL, so entries created inside inherit it. Pruefen walks the access ACL (and a folder's
// default ACL) and reports the first entry that grants anything to a foreign trustee. Neither
// ever follows a symbolic link: a link where the connector expects its own file or folder is
// an error (ErrVerweis), so it can never change the rights of some other file.
//
// On Windows the same rule is a protected DACL (inheritance off) with entries for SYSTEM, the
// Administrators and the owner only; folders pass it on to new entries (object and container
// inheritance). It is set on the open handle before any content is written. Pruefen reports the
// first entry that grants anything to another SID, shown as the account name and its SID. A
// reparse point (symbolic link or junction) counts as a link.
//
// The realisation for each system lives in the platform folder and is chosen by the build.
// All functions are stateless and safe to call from any thread. Errors keep the system's
// cause in their chain (record Systemfehler).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "plattform/datei.h"

namespace vtro::dateirechte {

// Cause record of a failed system call; the error's text is the system's message.
using plattform::Systemfehler;
using plattform::SystemFehler;

// The owner's permission bits in the POSIX way: 0600 for a file, 0700 for a program or folder.
using Modus = unsigned;

// Identity of the error "%s ist ein symbolischer Link …".
inline const basis::Sentinel ErrVerweis{"symbolischer Link"};
// That error for `pfad`, for callers that meet a link where they expect their own file.
basis::Error VerweisFehler(const std::string& pfad);

// Error record of EigentuemerPruefen: the path belongs to an account that is not admitted.
// The error's text is Text().
struct ErrFremderEigentuemer {
  std::string Pfad;
  std::string Eigentuemer;  // "uid 1000 (alice)", or "uid 1000" when the name is unknown
  std::string Text() const;
};

// Writes the rule onto an existing file or folder. `modus` gives the owner's bits for a file
// (0600, or 0700 for a program); a folder always gets rwx. Special bits are cleared.
basis::Status Setzen(const std::string& pfad, Modus modus);

// Success when no ACL entry grants anything to a trustee other than root, the root group and
// the owner; otherwise "%s ist fuer %s lesbar — …" with the first foreign trustee
// ("uid 1000 (alice)", "gid 100 (users)", "other").
basis::Status Pruefen(const std::string& pfad);

// Nothing when the path does not exist; otherwise Setzen, then Pruefen.
basis::Status Absichern(const std::string& pfad, Modus modus);

// Creates the folder with all missing parents (mode 0700), then Setzen, then Pruefen.
basis::Status AnlegenUndAbsichern(const std::string& ordner, Modus modus);

// Success when the path (not following a link) is missing or owned by root or by the current
// process user; otherwise an error carrying ErrFremderEigentuemer.
basis::Status EigentuemerPruefen(const std::string& pfad);

// Identity of the error "%s ist für andere beschreibbar …".
inline const basis::Sentinel ErrFremdBeschreibbar{"für andere beschreibbar"};

// Checks a folder on the way to a program that runs with the highest rights: whoever may add,
// rename or remove its entries could swap that program. Success when the folder is missing;
// a link fails with ErrVerweis; a foreign owner (as in EigentuemerPruefen) with
// ErrFremderEigentuemer. On Linux no account but root, the root group and the owner may write
// into it (permission bits and access ACL, named entries through the mask) unless the sticky
// bit is set, since then only an entry's owner may rename or remove it; otherwise
// ErrFremdBeschreibbar. On Windows system folders may also belong to TrustedInstaller; their
// write rights are not examined there (the Users group may create entries in C:\ProgramData,
// and the entries they create belong to them).
basis::Status OrdnerSchutzPruefen(const std::string& ordner);
// That error for `ordner`; `wer` names who may write ("other", "gid 100 (users)").
basis::Error FremdBeschreibbarFehler(const std::string& ordner, std::string_view wer);

// Removes what a killed writer left behind in `ordner`: files and links (never followed,
// never folders) named `praefix`, six letters or digits, then `endung` — the names TempAnlegen
// gives. Best effort: what cannot be read or removed stays.
void TempResteEntfernen(const std::string& ordner, std::string_view praefix, std::string_view endung = {});

// The steps of a protected write, in their order; the record of a failed write names one.
enum class Schreibschritt {
  Anlegen,       // the temporary file in the target's folder
  Rechte,        // the rule onto the still empty temporary file
  Oeffnen,       // the temporary file opened again for the content
  Schreiben,     // the content written and flushed to the disk
  Schliessen,    // the temporary file closed
  Zuruecklesen,  // the content read back (GeschuetztVorbereiten)
  Abweichung,    // what was read back differs from what was written (GeschuetztVorbereiten)
  Ersetzen,      // the temporary file moved onto the target in one step
  Pruefen,       // the rule verified
};

// Error record of GeschuetztSchreiben and GeschuetztVorbereiten: the failed step and the path
// it concerned — the folder for Anlegen, the target for Ersetzen and Pruefen (for
// GeschuetztVorbereiten: the temporary file), else the temporary file. The error's text is its
// cause's text; Abweichung has the cause "Inhalt weicht ab". Callers put their own words around it.
struct SchreibFehler {
  Schreibschritt schritt;
  std::string pfad;
};

// How a protected write names its temporary files and which rights the result gets.
struct Schreibart {
  std::string praefix;  // temporaries are "<praefix>XXXXXX" in the target's folder
  Modus modus = 0600;
};

// Replaces `ziel` with `inhalt` so that the target is at every moment the old file whole or
// the new file whole, and the new file is never open to others: leftovers of a killed earlier
// writer (TempResteEntfernen with the art's prefix) are cleared, a temporary file in the
// target's folder gets the rule while still empty, then the content, flushed to the disk, then
// replaces the target in one step (a link there is replaced, never written through); the folder
// is made durable and the rule verified on the target. On every failure before the replacement
// the temporary file is removed. The folder must exist. Errors carry SchreibFehler.
basis::Status GeschuetztSchreiben(const std::string& ziel, std::string_view inhalt, const Schreibart& art);

// The error of a protected write in the words of the connector's own files: the failed step and
// its path before the cause ("Schreiben nach <temp> fehlgeschlagen: …", "Umbenennen nach <ziel>
// fehlgeschlagen: …"); a failed rule check as it is. Other errors unchanged.
basis::Error SchreibFehlerText(const basis::Error& e);

// The error of a protected write under one of two prefixes: `rechte` for the steps of the
// rule (Rechte, Pruefen), `sonst` for all others.
basis::Error SchreibFehlerUmhuellen(const basis::Error& e, std::string_view sonst, std::string_view rechte);

// The first half of the same protocol for a file whose caller moves it into place itself
// (the program, which keeps a backup name first): leftovers cleared, a temporary file in
// `ordner` with the rule, the content written and flushed, read back and compared, the rule
// verified on it. Returns its path; on failure nothing of it remains. Errors carry SchreibFehler.
basis::Ergebnis<std::string> GeschuetztVorbereiten(const std::string& ordner, std::string_view inhalt,
                                                   const Schreibart& art);

// The folder of a path: everything before the last separator ("/"; on Windows also "\\")
// — "." when there is none, the separator itself for the root — trailing separators ignored.
std::string OrdnerVon(const std::string& pfad);

// A path taken apart by its text: its root ("/", on Windows also "C:\\", "C:" or "\\"; empty
// for a relative path) and its elements without empty ones and ".", each ".." resolved against
// the element before it (at the root it is dropped, in a relative path kept at the front).
struct Pfadteile {
  std::string wurzel;
  std::vector<std::string> teile;
};
Pfadteile PfadZerlegt(std::string_view pfad);

// The path without redundant separators and "." elements, ".." resolved by its text, in the
// system's separator; "." for a path that cleans to nothing, "" for "".
std::string PfadBereinigt(const std::string& pfad);
// Both paths cleaned, then compared as the system compares names (letter case counts on
// Linux only).
bool GleicherPfad(const std::string& a, const std::string& b);
// True when `pfad` is `ordner` or lies below it, both cleaned by their text (no link is
// resolved); false when either is empty.
bool LiegtIm(std::string_view pfad, std::string_view ordner);

}  // namespace vtro::dateirechte
