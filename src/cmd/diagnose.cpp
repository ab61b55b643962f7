// `diagnose [--aus DATEI] [--zeilen N]`: the report of wartung/diagnose.h on this machine,
// printed, and with --aus also written as a JSON file. The command succeeds even when the
// database or the cloud is down; only flags, formatting and the file fail it.
#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "basis/flags.h"
#include "basis/kontext.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "cmd/netzpruefung.h"
#include "cmd/rechte.h"
#include "dienstwirt/dienstwirt.h"
#include "einrichtung/ablage.h"
#include "plattform/datei.h"
#include "wartung/diagnose.h"

namespace vtro::cmd {

using basis::Error;
using basis::Status;

namespace {

wartung::Diagnosewelt systemDiagnosewelt(const plattform::Plattform& p) {
  const config::Quelle& q = GemeinsameQuelle(p);
  wartung::Diagnosewelt w;
  w.fassung = ConnectorVersion();
  w.schemaVersion = std::string(SchemaVersion);
  w.installierterPfad = einrichtung::ProgrammPfad(p);
  w.eigenerPfad = [] { return plattform::EigenerPfad(); };
  w.eigeneDatei = [] { return plattform::EigeneDateiOeffnen(); };
  w.quelle = &q;
  w.ladefehler = GemeinsamerLadefehler(p);
  w.keyDatei = q.WertOderStandard("VTRO_KEY_DATEI", [&] { return config::DefaultKeyDatei(p); });
  w.logDatei = q.WertOderStandard("VTRO_LOG_DATEI", [&] { return config::DefaultLogDatei(p); });
  for (const Ziel& z : rechteZiele(q, p)) w.ziele.push_back({z.pfad, z.zweck});
  w.dienstZustand = [] { return dienstwirt::Zustand(plattform::DienstName); };
  w.netz = [](const std::string& url, const std::string& caDatei) { return NetzPruefenWieDienst(url, caDatei); };
  w.uhr = [](const std::string& stateFile) { return UhrAusStatusdatei(stateFile); };
  return w;
}

}  // namespace

Status BefehlDiagnose(Aufruf& a) {
  std::string ausDatei;
  std::int64_t zeilen = 50;
  basis::Flags flags("vtro-connector diagnose");
  flags.Text("aus", &ausDatei, "DATEI", "Bericht zusätzlich als JSON in diese Datei schreiben");
  flags.Zahl("zeilen", &zeilen, "N", "so viele Protokollzeilen anhängen");
  if (Status s = flags.Parse(a.args, a.err); !s) return s;
  if (!flags.Rest().empty())
    return Error(fmt::format("unerwartete Angabe {}", basis::Quote(flags.Rest().front())));

  const basis::Kontext ktx = basis::Kontext::Hintergrund().MitZeitlimit(std::chrono::seconds(60));
  const wartung::Bericht b = wartung::BerichtSammeln(systemDiagnosewelt(a.plattform), zeilen, ktx);
  a.aus << wartung::BerichtText(b);
  if (ausDatei.empty()) return basis::Ok();

  if (Status s = wartung::BerichtSchreiben(ausDatei, wartung::BerichtJson(b)); !s) return s;
  a.aus << wartung::BerichtGeschrieben(ausDatei);
  return basis::Ok();
}

}  // namespace vtro::cmd
