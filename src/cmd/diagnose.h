// Pieces of the command `diagnose` that are examined on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtro::cmd {

// The last `n` lines of the log file at `pfad`, in file order, unredacted. A line ends at a
// newline; a carriage return before it is removed. A line longer than 1 MiB is skipped and
// reading goes on, so the result always ends with the file's real last lines; nothing is
// allocated ahead for a large n. n < 1 yields no lines (the file is not opened). A file that
// cannot be opened or is no ordinary file yields the single line
// "Protokoll nicht lesbar: " and the cause.
std::vector<std::string> LetzteZeilen(const std::string& pfad, std::int64_t n);

}  // namespace vtro::cmd
