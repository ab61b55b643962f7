// `selftest`: the flag, the runtime and the machine's checks wired to the self-test.
#include "cmd/selbsttest.h"

#include <fmt/format.h>

#include "basis/flags.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "cmd/laufzeit.h"
#include "cmd/netzpruefung.h"
#include "state/state.h"

namespace vtro::cmd {

using basis::Error;
using basis::Status;

int rechteBlock(const std::vector<Ziel>& ziele, std::ostream& aus) {
  std::vector<wartung::Schutzziel> pfade;
  for (const Ziel& z : ziele) pfade.push_back({z.pfad, z.zweck});
  return wartung::rechteBlock(pfade, aus);
}

Status selbsttest(Aufruf& a, bool mitUpload, const Pruefmittel& m) {
  const int offen = rechteBlock(rechteZiele(GemeinsameQuelle(a.plattform), a.plattform), a.aus);

  auto lz = aufbauen("selftest", basis::Kontext::Hintergrund(),
                     Herkunft{GemeinsameQuelle(a.plattform), GemeinsamerLadefehler(a.plattform), a.plattform,
                              ConnectorVersion()});
  if (!lz) {
    if (!lz.error().Ist(state::ErrDateiGehalten)) return lz.error();
    const auto& ladefehler = GemeinsamerLadefehler(a.plattform);
    const basis::Ergebnis<config::Config> cfg =
        ladefehler ? basis::Ergebnis<config::Config>(*ladefehler)
                   : config::LadeAus(GemeinsameQuelle(a.plattform), ConnectorVersion());
    return wartung::GesperrtPruefen(a.aus, cfg, mitUpload, offen, m);
  }
  // The runtime is closed on every way out, also when a step fails.
  Laufzeit& l = **lz;
  wartung::Laufteile teile{*l.dienst, *l.store, *l.zustand, *l.cloud, l.log, l.ctx, l.cfg.CloudURL};
  Status s = wartung::EigenPruefen(a.aus, teile, mitUpload, offen);
  l.Schliessen();
  return s;
}

Status BefehlSelftest(Aufruf& a) {
  bool mitUpload = false;
  basis::Flags flags("vtro-connector selftest");
  flags.Schalter("mit-upload", &mitUpload,
                 "zusätzlich einen echten Upload des letzten abgeschlossenen Monats in die Cloud — der volle Nachweis, "
                 "aber mit Geschäftsdaten");
  if (Status s = flags.Parse(a.args, a.err); !s) return s;
  if (!flags.Rest().empty()) {
    a.err << flags.Nutzung();
    return Error(fmt::format("unerwartete Angabe {}", basis::Quote(flags.Rest().front())));
  }
  Pruefmittel m;
  m.netz = [](const config::Config& cfg) { return NetzPruefenWieDienst(cfg.CloudURL, cfg.CADatei); };
  m.uhr = [](const std::string& stateFile, bool* kritisch) { return UhrAusStatusdatei(stateFile, kritisch); };
  return selbsttest(a, mitUpload, m);
}

}  // namespace vtro::cmd
