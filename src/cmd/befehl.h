// The command line: what every command handler receives, the dispatch, and the shared
// configuration source.
//
// Handlers return their failure as an error value; only hauptlauf prints it ("Fehler: ...")
// and turns it into the exit status. Everything here runs on the main thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "config/config.h"
#include "plattform/plattform.h"

namespace vtro::cmd {

// Version of this program: "1.1.0+" and the short source revision.
std::string ConnectorVersion();
// The extension-schema version this program carries and demands.
inline constexpr std::string_view SchemaVersion = "1.4.0";

// What a command gets: its arguments (without the command word) and its world.
struct Aufruf {
  std::vector<std::string> args;
  std::ostream& aus;
  std::ostream& err;
  std::istream& ein;
  plattform::Plattform& plattform;
};

using Handler = std::function<basis::Status(Aufruf&)>;

struct Befehl {
  std::string_view wort;
  Handler handler;
};

// Every command word with its handler (help and version are handled by the dispatch).
const std::vector<Befehl>& Befehle();

// The complete help text.
std::string_view Hilfetext();

// "run" when the service manager started the process, else "einrichten".
std::string vorgabeBefehl(const plattform::Plattform& p);

// Dispatches the first argument; see hauptlauf for the printing of errors.
basis::Status run(Aufruf& a);

// The program's entry: console attach (when there are arguments), dispatch, the "Fehler:"
// line, console restore. Returns the exit status 0 or 1.
int hauptlauf(const std::vector<std::string>& args, std::ostream& aus, std::ostream& err, std::istream& ein,
              plattform::Plattform& p);

// The process-wide configuration source, created on first use from the default file path;
// the error of that first load is remembered beside it.
const config::Quelle& GemeinsameQuelle(const plattform::Plattform& p = plattform::System());
const std::optional<basis::Error>& GemeinsamerLadefehler(const plattform::Plattform& p = plattform::System());

// The shared source's value for `name` (environment before file), or vorgabe() when empty.
// The remembered load error is ignored here.
std::string umgebungOderStandard(std::string_view name, const std::function<std::string()>& vorgabe);

}  // namespace vtro::cmd
