// `run`: the single-instance lock, the runtime assembly and the engine until a stop request.
#include <fmt/format.h>

#include "basis/flags.h"
#include "basis/text.h"
#include "cloudclient/client.h"
#include "cmd/befehle.h"
#include "cmd/laufzeit.h"
#include "dienstwirt/dienstwirt.h"
#include "plattform/woerter.h"
#include "timeutil/timeutil.h"
#include "zertifikat/zertifikat.h"

namespace vtro::cmd {

using basis::Error;
using logging::Attr;

namespace {

constexpr std::string_view kEinmaligName = "Global\\VtroConnectorEinmalig";

basis::Ergebnis<std::function<void()>> einmaligSichern(plattform::Plattform& p) {
  auto e = p.EinmaligSichern(kEinmaligName);
  switch (e.ergebnis) {
    case plattform::Plattform::Einmalig::Verweigert:
      return Error(fmt::format("es läuft bereits ein Connector auf diesem Rechner ({})", plattform::Woerter().Dienst));
    case plattform::Plattform::Einmalig::Besetzt:
      return Error("es läuft bereits ein Connector auf diesem Rechner");
    case plattform::Plattform::Einmalig::Unmoeglich:
    case plattform::Plattform::Einmalig::Erhalten:
      break;
  }
  return std::move(e.freigeben);
}

// The platform as the work sees it under the service host: the host owns the stop signals
// (they reach the work as the cancellation of its token), so the work hooks none of its own.
class UnterDienstwirt final : public plattform::Plattform {
 public:
  explicit UnterDienstwirt(plattform::Plattform& p) : p_(p) {}
  std::string Umgebung(std::string_view name) const override { return p_.Umgebung(name); }
  std::string ProgramData() const override { return p_.ProgramData(); }
  basis::Ergebnis<bool> AlsDienstGestartet() const override { return p_.AlsDienstGestartet(); }
  std::function<void()> KonsoleAnhaengen() override { return p_.KonsoleAnhaengen(); }
  bool OhneKonsole() const override { return p_.OhneKonsole(); }
  void Hinweisfenster(std::string_view titel, std::string_view text) override { p_.Hinweisfenster(titel, text); }
  Einmaligkeit EinmaligSichern(std::string_view name) override { return p_.EinmaligSichern(name); }
  std::function<void()> StopSignaleHaken(std::function<void()>) override {
    return [] {};
  }

 private:
  plattform::Plattform& p_;
};

}  // namespace

void Laufzeit::Schliessen() {
  if (geschlossen) return;
  geschlossen = true;
  dienst.reset();
  if (zustand) (void)zustand->Close();
  if (store) store->Close();
  if (signalLoesen) signalLoesen();
  if (logSchliesser) (void)logSchliesser->Close();
}

basis::Ergebnis<std::unique_ptr<Laufzeit>> aufbauen(std::string_view zweck, const basis::Kontext& ktx,
                                                    const Herkunft& h) {
  if (h.ladefehler) return *h.ladefehler;
  auto cfg = config::LadeAus(h.quelle, h.connectorVersion);
  if (!cfg) return cfg.error();

  auto lz = std::make_unique<Laufzeit>();
  lz->cfg = std::move(*cfg);
  const config::Config& c = lz->cfg;

  auto protokoll = logging::Neu(c.LogLevel, zweck == "run" ? c.LogDatei : std::string(), c.LogMaxMB, c.LogDateien);
  if (!protokoll) return protokoll.error();
  lz->log = protokoll->log;
  lz->logSchliesser = protokoll->schliesser;

  for (const auto& hinweis : c.UnbekannteZeilen)
    lz->log.Warn("Konfigurationsdatei: Eintrag wird nicht ausgewertet",
                 {Attr("datei", c.KonfigDatei), Attr("hinweis", hinweis)});

  if (!c.DevMode) {
    if (auto s = zertifikat::SchluesselAbsichern(c.KeyDatei); !s)
      return Error::Umhuellen("Rechte auf dem privaten Schlüssel nicht herstellbar: ", s.error());
  }

  auto zone = timeutil::Zeitzone();
  if (!zone) return zone.error();

  lz->log.Info("vtro-connector gestartet",
               {Attr("zweck", zweck), Attr("version", c.ConnectorVersion), Attr("cloud_url", c.CloudURL),
                Attr("poll_interval_s",
                     static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(c.PollInterval).count())),
                Attr("zeitzone", timeutil::kBerlin), Attr("dev_mode", c.DevMode)});
  if (c.DevMode) lz->log.Warn("DEV-MODUS aktiv: unverschluesselte Verbindung ohne Mandantenbindung");

  // The stop token: the caller's token, and in addition every interrupt or termination request.
  auto [stopp, abbrechen] = ktx.MitAbbruch();
  lz->ctx = stopp;
  lz->signalLoesen = h.plattform.StopSignaleHaken([abbrechen] { abbrechen(); });

  auto store = db::Store::Open(lz->ctx, c.DBDSN);
  if (!store) return store.error();  // the destructor releases the signal hook and the log
  lz->store = std::move(*store);

  auto zustand = state::State::Open(c.StateFile);
  if (!zustand) return zustand.error();
  lz->zustand = std::move(*zustand);

  auto cloud = cloudclient::Client::New(
      cloudclient::Einstellungen{c.CloudURL, c.DevMode, c.CertDatei, c.KeyDatei, c.CADatei, c.ConnectorVersion});
  if (!cloud) return cloud.error();
  lz->cloud = std::move(*cloud);

  lz->dienst = app::Dienst::Neu(lz->log, *lz->store, *lz->zustand, *lz->cloud, *zone, lz->cfg);
  return lz;
}

basis::Ergebnis<std::unique_ptr<Laufzeit>> aufbauen(std::string_view zweck, const basis::Kontext& ktx) {
  return aufbauen(zweck, ktx,
                  Herkunft{GemeinsameQuelle(), GemeinsamerLadefehler(), plattform::System(), ConnectorVersion()});
}

basis::Status laufenMit(const basis::Kontext& ktx) { return laufenMit(ktx, plattform::System()); }

basis::Status laufenMit(const basis::Kontext& ktx, plattform::Plattform& p) {
  auto lz = aufbauen("run", ktx, Herkunft{GemeinsameQuelle(p), GemeinsamerLadefehler(p), p, ConnectorVersion()});
  if (!lz) return lz.error();
  auto ergebnis = (*lz)->dienst->Laufen((*lz)->ctx);
  (*lz)->Schliessen();
  return ergebnis;
}

basis::Status BefehlRun(Aufruf& a) {
  bool vordergrund = false;
  basis::Flags flags("vtro-connector run");
  flags.Schalter("vordergrund", &vordergrund, "im Fenster laufen, auch wenn eine Dienstumgebung erkannt wird");
  if (auto s = flags.Parse(a.args, a.err); !s) return s;

  auto freigeben = einmaligSichern(a.plattform);
  if (!freigeben) return freigeben.error();

  basis::Status ergebnis;
  auto dienst = a.plattform.AlsDienstGestartet();
  if (!vordergrund && dienst.has_value() && *dienst) {
    // Owned by the work function: a work that outlives its budget still finds it.
    auto p = std::make_shared<UnterDienstwirt>(a.plattform);
    ergebnis = dienstwirt::Laufen(plattform::DienstName,
                                  [p](const basis::Kontext& ktx) { return laufenMit(ktx, *p); });
  } else {
    ergebnis = laufenMit(basis::Kontext::Hintergrund());
  }
  (*freigeben)();
  return ergebnis;
}

}  // namespace vtro::cmd
