// A stand-in for systemctl: a shell script that the code under test finds on PATH.
//
// Its folder is "<welt>/bin"; everything it reads and writes lies in "<welt>":
//  - every call, without the leading --no-ask-password, appends one line to `aufrufe`, and the
//    call's environment to `umgebung`;
//  - a file `fehler-VERB` makes that verb fail with the file's content on standard error;
//  - `show` answers LoadState, ActiveState and FragmentPath: from the files `ladung`, `aktiv`
//    and `quelle` when `ladung` exists; otherwise "loaded"/"inactive" with the unit's path once
//    `units/vtro-connector.service` exists, else "not-found"/"inactive";
//  - `stop` writes "inactive" into `aktiv` when `ladung` exists.
// Every other verb succeeds without a word.
#pragma once

#include <filesystem>

namespace vtro::testhilfe {

// Writes the script to "<welt>/bin/systemctl" (creating bin) and makes it executable.
void SystemctlStubAnlegen(const std::filesystem::path& welt);

}  // namespace vtro::testhilfe
