/*
 * Turns a command line into the run of one command and an exit status. hauptlauf puts redacting
 * buffers around both output streams and calls run, which takes the first word off the arguments
 * and hands the rest to the matching handler from the table. A failed Status travels back up to
 * hauptlauf, which prints it as the error and returns 1. The configuration source is loaded on
 * first use and then shared for the life of the process.
 */
#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "basis/flags.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "cmd/einrichten.h"
#include "geheim/geheim.h"

namespace vtro::cmd {

// `help` and `version` are missing here because run answers them before it searches the table.
const std::vector<Befehl>& Befehle() {
  static const std::vector<Befehl> tabelle = {
      {"einrichten", BefehlEinrichten},
      {"run", BefehlRun},
      {"dienst", BefehlDienst},
      {"selftest", BefehlSelftest},
      {"aktualisieren", BefehlAktualisieren},
      {"deinstallieren", BefehlDeinstallieren},
      {"diagnose", BefehlDiagnose},
      {"csr", BefehlCsr},
      {"zertifikat-einlegen", BefehlZertifikatEinlegen},
      {"rechte", BefehlRechte},
      {"status", BefehlStatus},
  };
  return tabelle;
}

// A query that fails counts like a start by hand and leads to `einrichten`.
std::string vorgabeBefehl(const plattform::Plattform& p) {
  auto dienst = p.AlsDienstGestartet();
  return (dienst.has_value() && *dienst) ? "run" : "einrichten";
}

basis::Status run(Aufruf& a) {
  std::string wort;
  if (a.args.empty()) {
    wort = vorgabeBefehl(a.plattform);
  } else {
    wort = a.args.front();
    a.args.erase(a.args.begin());
  }
  if (wort == "help" || wort == "-h" || wort == "--help") {
    a.aus << Hilfetext();
    return basis::Ok();
  }
  if (wort == "version" || wort == "-v" || wort == "--version") {
    a.aus << ConnectorVersion() << "\n" << fmt::format("  vtro_ext-Schema:   {}\n", SchemaVersion);
    return basis::Ok();
  }
  for (const auto& b : Befehle()) {
    if (b.wort != wort) continue;
    auto s = b.handler(a);
    // "-h" inside a command has printed the command's usage; that is no failure.
    if (!s && s.error().Ist(basis::ErrHilfe)) return basis::Ok();
    return s;
  }
  a.aus << Hilfetext();
  return basis::Error(fmt::format("unbekannter Befehl {}", basis::Quote(wort)));
}

int hauptlauf(const std::vector<std::string>& args, std::ostream& aus, std::ostream& err, std::istream& ein,
              plattform::Plattform& p) {
  std::function<void()> wiederherstellen;
  if (!args.empty()) wiederherstellen = p.KonsoleAnhaengen();
  int status = 0;
  {
    // Everything a command prints, and the error printed here, passes the redaction; a prompt
    // is shown before its answer is read because the input is tied to the output.
    geheim::RedigierPuffer ausPuffer(aus.rdbuf()), errPuffer(err.rdbuf());
    std::ostream redAus(&ausPuffer), redErr(&errPuffer);
    std::ostream* const bindung = ein.tie(&redAus);
    Aufruf a{args, redAus, redErr, ein, p};
    auto s = run(a);
    if (!s) {
      // Pushes the ordinary output out first, so that it stands before the error when both streams
      // go to the same terminal.
      redAus.flush();
      redErr << "Fehler: " << s.error().Text() << "\n";
      status = 1;
    }
    redAus.flush();
    redErr.flush();
    // redAus ends with this block; left tied, the input would flush a destroyed stream at its next
    // read.
    ein.tie(bindung);
  }
  aus.flush();
  err.flush();
  if (wiederherstellen) wiederherstellen();
  return status;
}

namespace {
struct Geteilt {
  std::once_flag einmal;
  config::Quelle quelle;
  std::optional<basis::Error> fehler;
};
// Only the first call loads, with the platform it was given; later calls ignore their argument,
// and concurrent ones wait for the load. A load error is kept beside the source, so callers have
// to ask for it separately.
Geteilt& geteilt(const plattform::Plattform& p) {
  static Geteilt g;
  std::call_once(g.einmal, [&] {
    auto q = config::NeueQuelle(p);
    g.quelle = std::move(q.quelle);
    g.fehler = std::move(q.fehler);
  });
  return g;
}
}  // namespace

const config::Quelle& GemeinsameQuelle(const plattform::Plattform& p) { return geteilt(p).quelle; }
const std::optional<basis::Error>& GemeinsamerLadefehler(const plattform::Plattform& p) { return geteilt(p).fehler; }

std::string umgebungOderStandard(std::string_view name, const std::function<std::string()>& vorgabe) {
  return GemeinsameQuelle().WertOderStandard(name, vorgabe);
}

}  // namespace vtro::cmd
