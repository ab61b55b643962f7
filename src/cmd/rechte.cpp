/*
 * Builds the list of paths with their required modes from the configuration source and the
 * platform, then checks or repairs that list and writes a report. The check of all targets comes
 * first and its results are kept by index, so the second pass can report the earlier state even
 * after it has changed something. The command itself only parses its switch and joins the two
 * steps.
 */
#include "cmd/rechte.h"

#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "basis/flags.h"
#include "cmd/befehle.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/woerter.h"

namespace vtro::cmd {

using basis::Error;
using basis::Ok;
using basis::Status;

std::vector<Ziel> rechteZiele(const config::Quelle& q, const plattform::Plattform& p) {
  auto wert = [&](std::string_view name, std::string (*vorgabe)(const plattform::Plattform&)) {
    return q.WertOderStandard(name, [&] { return vorgabe(p); });
  };
  // Key, state file and log are kept in variables because each yields two targets, its folder and
  // the file itself.
  const std::string key = wert("VTRO_KEY_DATEI", config::DefaultKeyDatei);
  const std::string state = wert("VTRO_STATE_FILE", config::DefaultStateFile);
  const std::string log = wert("VTRO_LOG_DATEI", config::DefaultLogDatei);

  std::vector<Ziel> ziele = {
      {dateirechte::OrdnerVon(key), 0700, "Zertifikatsverzeichnis"},
      {key, 0600, "privater Schlüssel (Mandanten-Identität)"},
      {wert("VTRO_CERT_DATEI", config::DefaultCertDatei), 0600, "Client-Zertifikat"},
      {wert("VTRO_CA_DATEI", config::DefaultCADatei), 0600, "CA-Kette der Cloud"},
      {dateirechte::OrdnerVon(state), 0700, "Verzeichnis der Zustandsdatei"},
      {state, 0600, "Zustandsdatei (Outbox mit Partnerdaten)"},
      {q.Pfad(), 0600, "Konfigurationsdatei (enthält das DB-Kennwort)"},
  };
  if (!log.empty()) {
    ziele.push_back({dateirechte::OrdnerVon(log), 0700, "Verzeichnis der Protokolldatei"});
    ziele.push_back({log, 0600, "Protokolldatei (Perioden, Zählerstände, Fehlertexte)"});
  }
  // Without a ProgramData folder there is no base for the program path, so both program targets
  // are left out.
  if (const std::string pd = p.ProgramData(); !pd.empty()) {
    // The folder into which setup places the program that the service runs.
    const char t = plattform::Trenner().front();
    const std::string bin = pd + t + "VtroConnector" + t + "bin";
    ziele.push_back({bin, 0700, "Programmverzeichnis"});
    ziele.push_back({bin + t + std::string(plattform::ProgrammDatei), 0700, fmt::format("das Programm selbst (läuft als {})", plattform::Woerter().Konto)});
  }
  return ziele;
}

namespace {

// A link counts as present: it is reported, never skipped.
bool vorhanden(const std::string& pfad) {
  auto info = plattform::Abfragen(pfad, false);
  if (info) return true;
  const auto* f = info.error().Als<plattform::Systemfehler>();
  // Only "no such entry" and "a parent is not a folder" count as absent. Another failure, such as
  // denied access, counts as present, so the target goes on to the check instead of being reported
  // as not existing.
  return f == nullptr || (f->nummer != ENOENT && f->nummer != ENOTDIR);
}

}  // namespace

Status rechteHerstellen(bool nurPruefen, const std::vector<Ziel>& ziele, std::ostream& aus) {
  aus << fmt::format("Dateirechte ({})\n\n", plattform::Woerter().Regel);

  // First pass, before anything changes: the state of every target.
  struct Vorher {
    bool uebersprungen;
    std::optional<Error> befund;
  };
  std::vector<Vorher> vorher;
  // Securing a folder may affect what a check of the files inside it finds, so all findings are
  // taken before the first repair. Each target adds exactly one entry, which keeps both lists
  // aligned by index.
  for (const Ziel& z : ziele) {
    if (!vorhanden(z.pfad)) {
      vorher.push_back({true, std::nullopt});
      continue;
    }
    Status s = dateirechte::Pruefen(z.pfad);
    vorher.push_back({false, s ? std::nullopt : std::optional<Error>(s.error())});
  }

  int offen = 0;
  for (std::size_t i = 0; i < ziele.size(); ++i) {
    const Ziel& z = ziele[i];
    const Vorher& v = vorher[i];
    // Decided by the first pass: a path that appears in the meantime is still skipped in this run.
    if (v.uebersprungen) {
      aus << fmt::format("  übersprungen  {}\n                {} — existiert noch nicht\n", z.pfad, z.zweck);
      continue;
    }
    if (nurPruefen) {
      if (v.befund) {
        aus << fmt::format("  OFFEN         {}\n                {}\n                {}\n", z.pfad, z.zweck,
                           v.befund->Text());
        ++offen;
      } else {
        aus << fmt::format("  in Ordnung    {}\n                {}\n", z.pfad, z.zweck);
      }
      continue;
    }
    // Applied to every present target, also to one without a finding. On a failure the targets
    // before it stay secured and those after it stay untouched.
    if (Status s = dateirechte::Absichern(z.pfad, z.rechte); !s)
      return Error::Kette(fmt::format("{} ({}): {}", z.zweck, z.pfad, s.error().Text()), s.error());
    if (v.befund) {
      aus << fmt::format("  REPARIERT     {}\n                {}\n                vorher: {}\n", z.pfad, z.zweck,
                         v.befund->Text());
      // Counts what was open before the repair, not what is open now.
      ++offen;
    } else {
      aus << fmt::format("  unverändert   {}\n                {}\n", z.pfad, z.zweck);
    }
  }

  aus << "\n";
  // With three findings, check-only returns an error that names 3, while a repair run that got
  // this far prints the 3 as closed and succeeds.
  if (nurPruefen && offen > 0)
    return Error(fmt::format("{} Pfad(e) liegen offen — `vtro-connector rechte` ohne --nur-pruefen richtet sie", offen));
  if (offen > 0)
    aus << fmt::format("{} Pfad(e) waren offen und sind jetzt geschlossen.\n", offen);
  else
    aus << "Nichts zu tun — alle vorhandenen Pfade waren bereits geschlossen.\n";
  return Ok();
}

Status BefehlRechte(Aufruf& a) {
  bool nurPruefen = false;
  basis::Flags flags("vtro-connector rechte");
  flags.Schalter("nur-pruefen", &nurPruefen, "nichts ändern, nur melden, was nicht stimmt (Rückgabewert 1 bei Befund)");
  // A parse failure returns before any path is determined or touched.
  if (Status s = flags.Parse(a.args, a.err); !s) return s;
  return rechteHerstellen(nurPruefen, rechteZiele(GemeinsameQuelle(a.plattform), a.plattform), a.aus);
}

}  // namespace vtro::cmd
