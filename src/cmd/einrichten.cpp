// `einrichten`: the guided first installation. The command itself writes nothing; every
// change happens in the actions the dialogue calls.
#include "cmd/einrichten.h"

#include <fmt/format.h>

#include <cerrno>

#include "basis/flags.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "config/config.h"
#include "dateirechte/dateirechte.h"
#include "deployment/betreiber.h"
#include "dienstwirt/dienstwirt.h"
#include "einrichtung/ablage.h"
#include "einrichtung/plugin.h"
#include "plattform/datei.h"
#include "plattform/konsole.h"
#include "zertifikat/zertifikat.h"

namespace vtro::cmd {

using basis::Ergebnis;
using basis::Error;
using basis::Status;

namespace {

// Whether something is at the path (a link counts); an error other than "missing" is returned.
Ergebnis<bool> vorhanden(const std::string& pfad) {
  auto info = plattform::Abfragen(pfad, false);
  if (info) return true;
  const auto* f = info.error().Als<plattform::Systemfehler>();
  if (f != nullptr && (f->nummer == ENOENT || f->nummer == ENOTDIR)) return false;
  return info.error();
}

// Deletes the temporary CA file on every way out.
struct TempWeg {
  std::string pfad;
  ~TempWeg() {
    if (!pfad.empty()) (void)plattform::Loeschen(pfad);
  }
};

}  // namespace

Ergebnis<std::string> caAusNutzlast() {
  auto ordner = plattform::TempVerzeichnis();
  if (!ordner) return Error::Umhuellen("CA nicht ablegbar: ", ordner.error());
  auto temp = plattform::TempAnlegen(*ordner, "vtro-ca-", ".crt");
  if (!temp) return Error::Umhuellen("CA nicht ablegbar: ", temp.error());
  TempWeg weg{temp->pfad};
  if (Status s = dateirechte::Setzen(temp->pfad, 0600); !s) {
    (void)temp->datei.Schliessen();
    return Error::Umhuellen("Rechte auf die CA-Datei nicht setzbar: ", s.error());
  }
  if (Status s = temp->datei.Schreiben(deployment::BetreiberCA()); !s) {
    (void)temp->datei.Schliessen();
    return Error::Umhuellen("CA nicht schreibbar: ", s.error());
  }
  if (Status s = temp->datei.Schliessen(); !s) return s.error();
  weg.pfad.clear();
  return temp->pfad;
}

einrichtung::Optionen EinrichtenOptionen(const plattform::Plattform& pl, std::string cloudUrl) {
  const config::Quelle& quelle = GemeinsameQuelle();
  if (cloudUrl.empty())
    cloudUrl = umgebungOderStandard("VTRO_CLOUD_URL", [] { return std::string(deployment::StandardCloudURL()); });
  const std::string keyPfad =
      umgebungOderStandard("VTRO_KEY_DATEI", [&] { return config::DefaultKeyDatei(pl); });
  const std::string certPfad =
      umgebungOderStandard("VTRO_CERT_DATEI", [&] { return config::DefaultCertDatei(pl); });
  // A CA file of the configuration is what the service trusts: the certificate is checked
  // against it and it stays as it is. Otherwise the embedded CA is checked against and stored.
  const std::string caKonfiguriert = quelle.Wert("VTRO_CA_DATEI").wert;
  const std::string caPfad = caKonfiguriert.empty() ? config::DefaultCADatei(pl) : caKonfiguriert;
  const std::string csrPfad = AntragPfadNeben(keyPfad);

  einrichtung::Optionen o;
  o.Fassung = ConnectorVersion();
  o.CloudURL = cloudUrl;
  o.KonfigPfad = quelle.Pfad();
  o.CertDatei = certPfad;
  o.Erhoeht = dienstwirt::Erhoeht();
  o.ProgrammAblegen = [] { return einrichtung::ProgrammAblegen(); };
  o.DienstAnlegen = [](const std::string& programm) -> Status {
    const auto anlegen = [&] {
      return dienstwirt::Installieren(plattform::DienstName, dienstwirt::Anzeigename, dienstwirt::Beschreibung,
                                      programm, {"run"});
    };
    Status s = anlegen();
    if (s) return s;
    // The setup has not recorded its service yet, so a registration of that name is the trace
    // of an interrupted run (on Linux possibly a unit file without its enablement): it is
    // replaced by the complete one for the placed program.
    auto zustand = dienstwirt::Zustand(plattform::DienstName);
    if (!zustand || *zustand == "nicht eingerichtet") return s;
    if (Status weg = dienstwirt::Entfernen(plattform::DienstName); !weg) return s;
    return anlegen();
  };
  o.KeinDienst = [] { return dienstwirt::KeinDienstHinweis(dienstwirt::Zustand(plattform::DienstName)); };
  o.PluginOrdner = [] { return einrichtung::PluginVerzeichnis(); };
  o.CSRErzeugen = [keyPfad, certPfad, csrPfad]() -> Ergebnis<std::pair<std::string, std::string>> {
    // A key without a certificate is the trace of a run that stopped after storing the key:
    // the request is made from that key, which is never replaced.
    auto key = vorhanden(keyPfad);
    if (!key) return key.error();
    auto cert = vorhanden(certPfad);
    if (!cert) return cert.error();
    auto antrag = (*key && !*cert) ? zertifikat::CSRAusSchluessel(keyPfad)
                                   : zertifikat::CSRErzeugen(keyPfad, certPfad, false);
    if (!antrag) return antrag.error();
    if (Status s = CsrSchreiben(csrPfad, antrag->CsrPem); !s) return s.error();
    return std::pair{antrag->SchluesselAbdruck, csrPfad};
  };
  o.AntragLesen = [csrPfad]() -> Ergebnis<std::pair<std::string, std::string>> {
    auto da = vorhanden(csrPfad);
    if (!da) return da.error();
    if (!*da) return std::pair<std::string, std::string>{};
    auto abdruck = zertifikat::AntragAbdruck(csrPfad);
    if (!abdruck) return abdruck.error();
    return std::pair{csrPfad, *abdruck};
  };
  o.ZertifikatEinlegen = [keyPfad, certPfad, caPfad, caKonfiguriert](const std::string& certQuelle) -> Status {
    if (!caKonfiguriert.empty()) {
      auto e = zertifikat::Einlegen(certQuelle, caKonfiguriert, keyPfad, certPfad, "", false);
      if (!e) return e.error();
      return basis::Ok();
    }
    auto ca = caAusNutzlast();
    if (!ca) return ca.error();
    TempWeg weg{*ca};
    auto e = zertifikat::Einlegen(certQuelle, *ca, keyPfad, certPfad, caPfad, false);
    if (!e) return e.error();
    return basis::Ok();
  };
  o.DienstStarten = [] { return dienstwirt::Starten(plattform::DienstName); };
  return o;
}

Status BefehlEinrichten(Aufruf& a) {
  std::string cloudUrl;
  basis::Flags flags("vtro-connector einrichten");
  flags.Text("cloud-url", &cloudUrl, "ADRESSE",
             fmt::format("abweichende Cloud-Adresse (Vorgabe: {})", deployment::StandardCloudURL()));
  if (auto s = flags.Parse(a.args, a.err); !s) return s;
  const einrichtung::Optionen o = EinrichtenOptionen(a.plattform, cloudUrl);

  // Ctrl+C (and a termination request) ends a prompt at once and a running setup after the
  // step at work.
  auto [ktx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  auto loesen = a.plattform.StopSignaleHaken([abbrechen] { abbrechen(); });
  // On a desktop the wizard's window; the signals then close it as its title bar would.
  const FensterFuehrung fenster = SetupFenster();
  if (fenster && FensterMoeglich(a.plattform)) {
    Status s = fenster(o, ktx);
    loesen();
    return s;
  }
  Status s = KonsoleFuehren(ktx, o, a.aus, [](const basis::Kontext& k, bool verdeckt) {
    return plattform::ZeileLesen(k, verdeckt);
  }, !plattform::EingabeIstTerminal());
  loesen();
  return s;
}

}  // namespace vtro::cmd
