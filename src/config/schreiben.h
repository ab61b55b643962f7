// Writing connector.conf: the file holds the database password, so it is written only as a
// whole, atomically (temporary file in the same folder, renamed over the target), and it
// carries the access rule before any content exists.
//
// Not thread-safe with respect to the same file: one writer at a time (setup's worker).
#pragma once

#include <string>
#include <vector>

#include "basis/fehler.h"
#include "config/config.h"

namespace vtro::config {

// The file's content for `werte`: the fixed comment header, an empty line, then NAME=WERT
// for every listed name with a non-empty value, in the order of Namen. Fails for names
// outside the list and for values that would not read back unchanged (line breaks, control
// characters, invalid UTF-8, white space at either end).
basis::Ergebnis<std::string> Inhalt(const Werte& werte);

// Writes the complete file. On success the target carries the access rule (checked after the
// rename). On failure an existing file is left as it was, unless only the final check failed,
// and no temporary file remains.
basis::Status Schreiben(const std::string& pfad, const Werte& werte);

// Reads the existing file (missing counts as empty), lets `werte` overwrite its values and
// writes the result with Schreiben. Comments and lines that produced notes are dropped; the
// notes are returned so the caller can report what was removed.
basis::Ergebnis<std::vector<std::string>> Ergaenzen(const std::string& pfad, const Werte& werte);

}  // namespace vtro::config
