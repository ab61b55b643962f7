// The access rule as a Windows DACL, in pieces that tests can check without touching a file.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "basis/fehler.h"

namespace vtro::dateirechte::windows {

// The rule in SDDL: a protected DACL ("P": nothing inherited from the parent) that allows
// everything to SYSTEM, the Administrators and the owner's SID and nothing to anyone else;
// for a folder every entry is passed on to files and folders created inside ("OICI").
std::wstring RegelSddl(std::wstring_view eigentuemerSid, bool ordner);

// The first entry of the DACL that grants anything to a SID other than SYSTEM, the
// Administrators and `eigentuemer`, as "NAME (SID)" (only the SID when it has no name); a
// missing DACL grants everything to everyone and counts as "Jeder (S-1-1-0)". nullopt when
// there is none.
std::optional<std::string> ErsterFremder(const ACL* dacl, bool daclVorhanden, PSID eigentuemer);

// "NAME (SID)" of an account, or the SID alone when it has no name.
std::string Anzeige(PSID sid);

// The SID of the account this process runs as, in string form.
basis::Ergebnis<std::wstring> EigeneSid();

}  // namespace vtro::dateirechte::windows
