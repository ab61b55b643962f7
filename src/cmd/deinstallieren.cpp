// `deinstallieren`: the uninstall's record of operations on this machine.
#include "cmd/deinstallieren.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "basis/text.h"
#include "cmd/befehl.h"
#include "cmd/befehle.h"
#include "config/config.h"
#include "dateirechte/dateirechte.h"
#include "dienstwirt/dienstwirt.h"
#include "einrichtung/marke.h"
#include "plattform/datei.h"
#include "plattform/konsole.h"
#include "plattform/ordner.h"

namespace vtro::cmd {

using basis::Error;
using basis::Status;

// Arguments are refused before `a` is used at all, so a stray word can't start the uninstall.
Status Deinstallieren(const std::vector<std::string>& args, Abbau& a) {
  if (!args.empty()) return Error(fmt::format("unerwartete Angabe {}", basis::Quote(args.front())));
  return wartung::Deinstallieren(a);
}

// Paths are worked out here once and captured by value, because the functions stored in the result
// run after this one has returned. `p` and `aus` are held by reference and pointer, so both must
// outlive the returned Abbau.
Abbau echterAbbau(plattform::Plattform& p, std::ostream& aus) {
  constexpr std::string_view kDienst = plattform::DienstName;
  Abbau a;
  // Only the exact value "1" counts; the launcher script sets it for the program it starts.
  a.aufruferWartet = p.Umgebung("VTRO_AUFRUFER_WARTET") == "1";
  a.konsolePruefen = wartung::KonsolePruefen;
  a.erhoeht = [] { return dienstwirt::Erhoeht(); };
  a.eigenerPfad = wartung::EigenerPfadAufgeloest;
  const std::string konf = config::DateiPfad(p);
  // With a relative configuration path `ordner` stays unset, so no deletion target is derived from
  // the current directory.
  if (std::filesystem::path(konf).is_absolute()) a.ordner = dateirechte::OrdnerVon(konf);
  const config::Quelle& quelle = GemeinsameQuelle(p);
  // Loading and writing share this one path, taken from the shared source, so the mark is written
  // back to where it was read.
  const std::string markePfad = einrichtung::MarkePfad(quelle.Pfad());
  a.markeLaden = [markePfad] { return einrichtung::MarkeLaden(markePfad); };
  a.markeSchreiben = [markePfad](const einrichtung::Marke& m) { return m.Schreiben(markePfad); };
  a.dsn = quelle.Wert("VTRO_DB_DSN").wert;
  const std::string cert = quelle.WertOderStandard("VTRO_CERT_DATEI", [&] { return config::DefaultCertDatei(p); });
  a.zertifikat = [cert] { return wartung::zertifikatLesen(cert); };
  a.dienstZustand = [kDienst] { return dienstwirt::Zustand(kDienst); };
  a.dienstAnhalten = [kDienst] { return dienstwirt::Anhalten(kDienst); };
  a.dienstEntfernen = [kDienst] { return dienstwirt::Entfernen(kDienst); };
  a.schlafen = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  a.adminVerbinden = wartung::AdminVerbinden;
  const std::string stateDatei = quelle.WertOderStandard("VTRO_STATE_FILE", [&] { return config::DefaultStateFile(p); });
  a.outboxZaehlen = [stateDatei] { return wartung::OutboxZaehlen(stateDatei); };
  // The deletion receives the working-directory query and change as functions, which lets tests
  // call the same code with their own.
  a.ordnerLoeschen = [](const std::string& ordner) {
    return wartung::ordnerLoeschenMit(ordner, plattform::ArbeitsOrdner, plattform::ArbeitsOrdnerWechseln);
  };
  a.vorhanden = plattform::Vorhanden;
  a.keinGewoehnlicherOrdner = plattform::KeinGewoehnlicherOrdner;
  a.zeileLesen = [] { return plattform::ZeileLesen(basis::Kontext::Hintergrund(), false, true); };
  a.verdecktLesen = [&p] { return wartung::VerdecktLesen(p); };
  a.aus = &aus;
  return a;
}

// Building the Abbau before the argument check does not touch the service, since its stop and
// removal are only stored as functions here.
basis::Status BefehlDeinstallieren(Aufruf& a) {
  Abbau abbau = echterAbbau(a.plattform, a.aus);
  return Deinstallieren(a.args, abbau);
}

}  // namespace vtro::cmd
