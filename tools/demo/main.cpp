// vtro-demo-upload: one upload pass by hand, for the demo setup of scripts/demo.
//
//   vtro-demo-upload [--heute YYYY-MM-DD]
//
// Reads the configuration like the connector does (environment, then connector.conf under
// %ProgramData%), reads the snapshot of the last completed month before `--heute` (default:
// today in Europe/Berlin), builds the payload, queues it in the state file's outbox, delivers
// the outbox head to the configured cloud once and records the delivery. It decides nothing
// else: no rebuild rules, no retries, no polling. That is the service's job.
//
// Exit status 0 after a delivered upload; on any failure one line "Fehler: …" and status 1 (a
// queued upload that could not be delivered stays in the outbox).
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "basis/flags.h"
#include "basis/kontext.h"
#include "canonical/canonical.h"
#include "cloudclient/client.h"
#include "cmd/befehl.h"
#include "config/config.h"
#include "db/store.h"
#include "model/model.h"
#include "salden/salden.h"
#include "state/state.h"
#include "timeutil/timeutil.h"

namespace {

using namespace vtro;
using basis::Error;

// Upper bound for the whole pass; the cloud call has its own limit inside it.
constexpr std::chrono::minutes kZeitlimit{5};

Error mitVorsatz(std::string_view vorsatz, const Error& e) { return Error::Umhuellen(vorsatz, e); }

std::string eintraege(std::uint64_t n) { return fmt::format("{} {}", n, n == 1 ? "Eintrag" : "Einträge"); }

void zeile(std::string_view was, std::string_view wert) { std::cout << fmt::format("  {:<26}{}\n", was, wert); }

// Records a delivered entry the way the connector keeps its markers, then removes it from the
// outbox; the removal comes last so that an interruption repeats the delivery instead of losing it.
basis::Status vermerkeZustellung(state::State& st, const state::OutboxEintrag& e, const model::UploadResponse& a) {
  const state::UploadKopf& u = e.Upload;
  if (auto s = st.SpeichereHash(u.Periode, u.ContentHash); !s) return s;
  if (auto s = st.SpeichereZaehler(u.SourceChangeCounters); !s) return s;
  if (auto s = st.SpeichereZustellung(u.Periode, e.EingereihtUm); !s) return s;
  if (auto s = st.SpeichereFassung(u.SchemaVersion, u.Periode, u.ContentHash); !s) return s;
  if (a.ZusammengefasstBis) {
    // A date the cloud names but that does not read as one is not taken over.
    if (auto tag = timeutil::ParseStichtag(*a.ZusammengefasstBis)) {
      if (auto s = st.SpeichereSchnitt(*tag); !s) return s;
    }
  }
  return st.Erledigt(e.ID);
}

basis::Status lauf(const std::vector<std::string>& args) {
  std::string heuteText;
  basis::Flags flags("vtro-demo-upload");
  flags.Text("heute", &heuteText, "YYYY-MM-DD",
             "Bezugstag; gelesen wird der letzte abgeschlossene Monat davor (Std.: heute)");
  if (auto s = flags.Parse(args, std::cerr); !s) return s;
  if (!flags.Rest().empty()) return Error(fmt::format("unerwartete Angabe {}", flags.Rest().front()));

  std::optional<timeutil::Datum> vorgabeTag;
  if (!heuteText.empty()) {
    auto d = timeutil::ParseStichtag(heuteText);
    if (!d) return mitVorsatz("--heute: ", d.error());
    vorgabeTag = *d;
  }

  const auto wurzel = basis::Kontext::Hintergrund();
  const auto ktx = wurzel.MitZeitlimit(kZeitlimit);

  // Configuration, exactly as the connector loads it.
  auto quelle = config::NeueQuelle();
  if (quelle.fehler) return *quelle.fehler;
  auto cfg = config::LadeAus(quelle.quelle, cmd::ConnectorVersion());
  if (!cfg) return mitVorsatz("Konfiguration: ", cfg.error());
  std::cout << "Konfiguration:  " << quelle.quelle.Pfad() << "\n"
            << "Kunden-DB:      " << config::DSNRedigiert(cfg->DBDSN) << "\n"
            << "Cloud:          " << cfg->CloudURL << "\n"
            << "Zustandsdatei:  " << cfg->StateFile << "\n\n";

  // The three dates: the period is the last completed month before the reference day.
  auto zone = timeutil::Zeitzone();
  if (!zone) return zone.error();
  const timeutil::Datum heute = vorgabeTag ? *vorgabeTag : timeutil::TagVon(timeutil::Jetzt(*zone));
  const timeutil::Datum stichtag = timeutil::PlusTage(heute.year() / heute.month() / 1, -1);

  auto st = state::State::Open(cfg->StateFile);
  if (!st) return st.error();
  // The carry-over date the cloud named earlier; without one, the last day of the month
  // before the period.
  auto gespeichert = (*st)->Schnitt();
  if (!gespeichert) return gespeichert.error();
  const bool vonCloud = gespeichert->has_value();
  const timeutil::Datum schnitt =
      vonCloud ? **gespeichert : timeutil::PlusTage(stichtag.year() / stichtag.month() / 1, -1);
  if (timeutil::StichtagCutoff(stichtag) <= timeutil::StichtagCutoff(schnitt))
    return Error(fmt::format("Stichtag {} liegt nicht nach dem gespeicherten Schnitt {} — hier wird nichts gebaut",
                             timeutil::DatumText(stichtag), timeutil::DatumText(schnitt)));

  auto store = db::Store::Open(ktx, cfg->DBDSN);
  if (!store) return store.error();
  const auto gelesen = timeutil::Jetzt(*zone);
  auto snap = store->LiesSnapshot(ktx, stichtag, timeutil::StichtagCutoff(stichtag), timeutil::StichtagCutoff(schnitt),
                                  timeutil::Systemzeit(gelesen));
  store->Close();
  if (!snap) return mitVorsatz("Snapshot: ", snap.error());

  auto bau = salden::Build(stichtag, schnitt, cfg->ConnectorVersion, std::move(*snap), timeutil::Jetzt(*zone));
  if (!bau) return mitVorsatz("Payload-Bau: ", bau.error());
  const model::SaldenUpload& u = bau->Upload;

  // The hash is computed once more from the finished payload: it must be the one Build wrote.
  auto hash = canonical::ContentHash(u);
  if (!hash) return mitVorsatz("Content-Hash: ", hash.error());
  if (*hash != u.ContentHash)
    return Error(fmt::format("Content-Hash des Payloads ({}) weicht vom neu berechneten ab ({})", u.ContentHash, *hash));

  std::size_t mitUebertrag = 0, einzelbuchungen = 0;
  for (const auto& z : u.Salden) {
    if (z.Uebertrag) ++mitUebertrag;
    einzelbuchungen += z.Buchungen.size();
  }
  std::cout << "Payload gebaut\n";
  zeile("Periode:", u.Periode);
  zeile("Stichtag:", u.Stichtag);
  zeile("zusammengefasst bis:", fmt::format("{} ({})", u.ZusammengefasstBis,
                                             vonCloud ? "von der Cloud genannt" : "Vorschlag, die Cloud nannte noch keinen"));
  zeile("Saldo-Zeilen:", fmt::format("{} (davon {} mit Übertrag)", u.Salden.size(), mitUebertrag));
  zeile("Einzelbuchungen:", std::to_string(einzelbuchungen));
  zeile("Stammdaten:", fmt::format("{} Tauschpartner, {} Ladungsträger", u.Stammdaten.Tauschpartner.size(),
                                   u.Stammdaten.Ladungstraeger.size()));
  zeile("Content-Hash:", u.ContentHash);
  zeile("Upload-ID:", u.UploadID);
  for (const auto& w : bau->Warnungen) zeile("Auffälligkeit:", w);

  auto verworfen = (*st)->Einreihen(u, timeutil::Jetzt(*zone));
  if (!verworfen) return mitVorsatz("Outbox: ", verworfen.error());
  for (const auto& v : *verworfen)
    zeile("verworfen:", v.Unlesbar ? fmt::format("unlesbarer Outbox-Eintrag {}", v.ID)
                                   : fmt::format("Eintrag {} ({}, {})", v.ID, v.Periode, v.Grund));
  auto anzahl = (*st)->OutboxAnzahl();
  if (!anzahl) return anzahl.error();
  std::cout << fmt::format("\nIn die Outbox eingereiht ({} wartend)\n\n", eintraege(*anzahl));

  // Deliver the head of the outbox once.
  auto kopf = (*st)->Faellig(timeutil::Jetzt(*zone));
  if (!kopf) return kopf.error();
  if (!*kopf) return Error("Outbox: kein fälliger Eintrag, obwohl gerade einer eingereiht wurde");
  const state::OutboxEintrag& e = **kopf;

  cloudclient::Einstellungen ein{cfg->CloudURL, cfg->DevMode, cfg->CertDatei, cfg->KeyDatei, cfg->CADatei,
                                 cfg->ConnectorVersion};
  auto client = cloudclient::Client::New(ein);
  if (!client) return client.error();
  // The bytes as the outbox keeps them go out unchanged.
  auto antwort = (*client)->UploadSalden(ktx, std::string_view(e.UploadJson));
  if (!antwort) return mitVorsatz("Upload nicht zugestellt (bleibt in der Outbox): ", antwort.error());
  if (auto s = vermerkeZustellung(**st, e, *antwort); !s) return mitVorsatz("Zustellung vermerken: ", s.error());

  std::cout << "Upload zugestellt\n";
  zeile("Periode:", e.Upload.Periode);
  zeile("Upload-ID:", antwort->UploadID);
  zeile("Status der Cloud:", antwort->Status);
  zeile("Schnitt der Cloud:", antwort->ZusammengefasstBis ? *antwort->ZusammengefasstBis : "(keiner genannt)");
  auto rest = (*st)->OutboxAnzahl();
  if (!rest) return rest.error();
  zeile("Outbox danach:", eintraege(*rest));
  return (*st)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << "vtro-demo-upload — Demo-Werkzeug: ein einzelner Upload-Durchgang von Hand, nicht der Dienst.\n\n";
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto s = lauf(args);
  if (s) return 0;
  if (s.error().Ist(vtro::basis::ErrHilfe)) return 0;
  std::cerr << "Fehler: " << vtro::config::ZeileRedigiert(s.error().Text()) << "\n";
  return 1;
}
