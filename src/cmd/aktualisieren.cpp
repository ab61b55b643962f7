// `aktualisieren`: flags and the machine's world for the self-update.
#include "cmd/aktualisieren.h"

#include <fmt/format.h>

#include <thread>

#include "basis/flags.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "config/config.h"
#include "dateirechte/dateirechte.h"
#include "dienstwirt/dienstwirt.h"
#include "einrichtung/ablage_intern.h"
#include "plattform/datei.h"

namespace vtro::cmd {

using basis::Error;
using basis::Ok;
using basis::Status;

// Both argument checks return before `w` is used, so a bad command line neither stops the service
// nor replaces a file.
Status Aktualisieren(const std::vector<std::string>& args, std::ostream& aus, std::ostream& err,
                     const Aktualisierungswelt& w) {
  wartung::Aktualisierungswahl wahl;
  basis::Flags flags("vtro-connector aktualisieren");
  flags.Schalter("auch-aelter", &wahl.auchAelter, "auch auf eine ältere Fassung zurückgehen");
  flags.Schalter("ohne-dienst", &wahl.ohneDienst, "nur die Datei ersetzen, den Dienst nicht anfassen");
  if (Status s = flags.Parse(args, err); !s) return s;
  if (!flags.Rest().empty()) return Error(fmt::format("unerwartete Angabe {}", basis::Quote(flags.Rest().front())));
  return wartung::Aktualisieren(wahl, aus, w);
}

// Builds the world from closures that run only when the update calls them. Several hold `p` by
// reference, so the platform object must outlive the returned world.
Aktualisierungswelt SystemAktualisierungswelt(plattform::Plattform& p, einrichtung::Warteuhr uhr) {
  // Must come before `startBeweisen` below, which captures `uhr` by value and would otherwise keep
  // the empty function.
  if (!uhr.schlafen) uhr.schlafen = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  Aktualisierungswelt w;
  // Set before `ablegen` and `aufraeumen` are built: each copies the folder, so a later change to
  // this member alone would not reach them.
  w.programmVerzeichnis = einrichtung::ProgrammVerzeichnis(p);
  w.eigeneFassung = ConnectorVersion();
  w.eigenerPfad = [] { return plattform::EigenerPfad(); };
  w.fassung = [](const std::string& pfad) { return wartung::fassungLesen(pfad); };
  w.ortPruefen = [](const std::string& ordner) { return einrichtung::ProgrammOrtPruefen(ordner); };
  // The environment is taken once, here, and kept inside the closure; `mutable` is needed because
  // the call writes the program folder into that copy.
  w.ablegen = [u = einrichtung::SystemUmgebung(), ordner = w.programmVerzeichnis]() mutable {
    u.programmVerzeichnis = ordner;
    return einrichtung::ProgrammAblegen(u);
  };
  const std::string name(plattform::DienstName);
  w.zustand = [name] { return dienstwirt::Zustand(name); };
  w.anhalten = [name] { return dienstwirt::Anhalten(name); };
  w.starten = [name] { return dienstwirt::Starten(name); };
  // The log path is looked up at the time of the call: the configured VTRO_LOG_DATEI, or the
  // platform's default when there is none.
  w.startBeweisen = [&p, uhr](const std::string& version, std::chrono::system_clock::time_point ab) {
    const std::string log =
        GemeinsameQuelle(p).WertOderStandard("VTRO_LOG_DATEI", [&] { return config::DefaultLogDatei(p); });
    return einrichtung::AufStartWartenMit(log, version, ab, StartFrist(), uhr);
  };
  // The folder step comes after the rename and concerns the destination's folder; a failed rename
  // is returned at once and skips it.
  w.zurueckbenennen = [](const std::string& von, const std::string& nach) -> Status {
    if (Status s = plattform::Ersetzen(von, nach); !s) return s;
    plattform::OrdnerSichern(dateirechte::OrdnerVon(nach));
    return Ok();
  };
  w.aufraeumen = [ordner = w.programmVerzeichnis](const std::string& verschont) {
    einrichtung::KopieAufraeumen(ordner, 3, verschont);
  };
  w.aufschieben = [&p] { return p.SignaleAufschieben(); };
  return w;
}

// The temporary world lives until the whole call has returned, so its closures stay valid
// throughout the update. No clock is passed, so the start proof really sleeps.
Status BefehlAktualisieren(Aufruf& a) {
  return Aktualisieren(a.args, a.aus, a.err, SystemAktualisierungswelt(a.plattform));
}

}  // namespace vtro::cmd
