/*
 * Collects the running service's state into one JSON document and replaces the status file with
 * it. StatusSchreiben drives this: under statusMu_ it waits out the minimum gap, has StatusJson
 * build the text and passes it to StatusDateiSchreiben with the path from StatusPfad. StatusJson
 * reads the outbox and delivery marks first, then copies the fields guarded by mu_ in one go, and
 * formats after releasing that lock. Errors travel up as results and end in StatusSchreiben as
 * warnings, so a caller never learns of a failed write.
 */
#include "app/statusdatei.h"

#include <fmt/format.h>

#include "app/dienst.h"
#include "basis/json.h"
#include "geheim/geheim.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"

namespace vtro::app {

using basis::Error;
using basis::Status;
using logging::Attr;

namespace {

// Name prefix handed to the protected write for its temporary file.
constexpr std::string_view kTempPraefix = ".vtro-status-";
// A short form of a content hash: enough to tell uploads apart on a screen.
constexpr std::size_t kKurzHash = 12;

// Converts to UTC before formatting, so a time of 10:00:05+01:00 appears as 09:00:05 and all times
// written through here share one zone.
std::string zeit(const timeutil::Zeitpunkt& t) { return timeutil::RFC3339(timeutil::InUTC(t)); }

// Writes only the value, so the key must come first. A missing value becomes null and the member
// stays in the document; an empty string is still written as text.
void textOderNull(basis::JsonDokument& j, const std::optional<std::string>& t) {
  if (t) {
    j.Text(*t);
  } else {
    j.Null();
  }
}

}  // namespace

std::string StatusPfad(const std::string& stateFile) {
  const std::string ordner = dateirechte::OrdnerVon(stateFile);
  // A state file without a folder part gives the bare name, relative to the working directory.
  // Putting the separator in front of it would point to the root folder instead.
  if (ordner.empty()) return std::string(kStatusName);
  return ordner + std::string(plattform::Trenner()) + std::string(kStatusName);
}

Status StatusDateiSchreiben(const std::string& pfad, std::string_view inhalt) {
  // 0600 asks for reading and writing by the owner only.
  Status s = dateirechte::GeschuetztSchreiben(pfad, inhalt, {std::string(kTempPraefix), 0600});
  if (s) return basis::Ok();
  return dateirechte::SchreibFehlerUmhuellen(s.error(), "Statusdatei nicht schreibbar: ", "Rechte auf der Statusdatei: ");
}

basis::Status OutboxUndZustellungen(basis::JsonDokument& j,
                                   const std::pair<std::vector<state::OutboxZeile>, std::uint64_t>& outbox,
                                   const std::vector<state::Zustellmarke>& marken, const std::string& cloudPeriode,
                                   const std::string& cloudStatus) {
  // Starts with a key, so the caller must have an object open in `j`; it is still open on return
  // and more members may follow.
  j.Schluessel("outbox");
  j.ListeAnfang();
  for (const state::OutboxZeile& z : outbox.first) {
    const state::OutboxEintrag& e = z.Eintrag;
    j.ObjektAnfang();
    j.Schluessel("id");
    j.Zahl(static_cast<std::int64_t>(e.ID));
    j.Schluessel("periode");
    j.Text(e.Upload.Periode);
    j.Schluessel("stichtag");
    j.Text(e.Upload.Stichtag);
    j.Schluessel("zusammengefasst_bis");
    j.Text(e.Upload.ZusammengefasstBis);
    j.Schluessel("eingereiht_um");
    j.Text(zeit(e.EingereihtUm));
    j.Schluessel("versuche");
    j.Zahl(e.Versuche);
    j.Schluessel("naechster_versuch");
    j.Text(zeit(e.NaechsterVersuch));
    j.Schluessel("hindernis");
    j.Text(e.Hindernis);
    j.Schluessel("bytes");
    j.Zahl(static_cast<std::int64_t>(z.Bytes));
    j.Schluessel("hash");
    // substr clamps, so a hash shorter than 12 characters is shown whole and an empty one stays
    // empty.
    j.Text(e.Upload.ContentHash.substr(0, kKurzHash));
    j.ObjektEnde();
  }
  j.ListeEnde();
  j.Schluessel("outbox_unlesbar");
  j.Zahl(static_cast<std::int64_t>(outbox.second));

  j.Schluessel("zustellungen");
  j.ListeAnfang();
  for (const state::Zustellmarke& m : marken) {
    j.ObjektAnfang();
    j.Schluessel("periode");
    j.Text(m.Periode);
    j.Schluessel("daten_von");
    textOderNull(j, m.Daten ? std::optional(zeit(*m.Daten)) : std::nullopt);
    j.Schluessel("hash");
    j.Text(m.ContentHash.substr(0, kKurzHash));
    // With marks for periods A and B, cloudPeriode B and a non-empty status, A gets null and B
    // gets the status.
    j.Schluessel("cloud_status");
    // The cloud's word is only known for deliveries of this run.
    textOderNull(j, m.Periode == cloudPeriode && !cloudStatus.empty() ? std::optional(cloudStatus) : std::nullopt);
    j.ObjektEnde();
  }
  j.ListeEnde();

  return basis::Ok();
}

basis::Ergebnis<std::string> Dienst::StatusJson() {
  // Both store reads come before the document is begun and before mu_ is taken, so a failing read
  // returns its error with nothing half built and no lock held.
  auto outbox = zustand_.Uebersicht();
  if (!outbox) return outbox.error();
  auto marken = zustand_.Zustellmarken();
  if (!marken) return marken.error();

  bool geprueft, pausiert;
  std::string grund, hindernis, code, cloudStatus, cloudPeriode;
  Kommandobilanz k;
  {
    // One shared lock covers all the copies, so the gate's values belong to the same moment.
    // Formatting and redaction work on the copies and do not hold up a writer of these fields.
    std::shared_lock lk(mu_);
    geprueft = torGeprueft_;
    pausiert = pausiert_;
    grund = grund_;
    hindernis = hindernis_;
    code = torCode_;
    cloudStatus = letzterCloudStatus_;
    cloudPeriode = letztePeriode_;
    k = kommandos_;
  }
  const ZertifikatBefund zert = waechter_.Zertifikat();
  const UhrBefund uhr = waechter_.Uhrzeit();

  basis::JsonDokument j;
  j.ObjektAnfang();
  j.Schluessel("geschrieben_um");
  j.Text(UtcText(uhr_->Jetzt()));
  j.Schluessel("gestartet_um");
  j.Text(zeit(gestartetUm_));
  j.Schluessel("version");
  j.Text(cfg_.ConnectorVersion);

  j.Schluessel("tor");
  j.ObjektAnfang();
  j.Schluessel("geprueft");
  j.Wahrheit(geprueft);
  j.Schluessel("offen");
  // Before the first check this is false even when nothing is paused; "geprueft" tells a reader
  // whether the gate is closed or just not checked yet.
  j.Wahrheit(geprueft && !pausiert);
  j.Schluessel("code");
  j.Text(code);
  // Texts of errors (the gate's reason, the obstacle) may quote a connection: redacted.
  j.Schluessel("grund");
  j.Text(geheim::Redigiert(grund));
  j.ObjektEnde();
  j.Schluessel("pausiert");
  j.Wahrheit(pausiert);
  j.Schluessel("hindernis");
  j.Text(geheim::Redigiert(hindernis));

  if (auto st = OutboxUndZustellungen(j, *outbox, *marken, cloudPeriode, cloudStatus); !st) return st.error();

  j.Schluessel("kommandos");
  j.ObjektAnfang();
  j.Schluessel("letzter_erfolg");
  textOderNull(j, k.letzterErfolg ? std::optional(UtcText(*k.letzterErfolg)) : std::nullopt);
  j.Schluessel("fehlschlaege_in_folge");
  j.Zahl(k.fehlschlaegeInFolge);
  j.Schluessel("verarbeitet");
  j.Zahl(k.verarbeitet);
  j.Schluessel("doppelt");
  j.Zahl(k.doppelt);
  j.Schluessel("gescheitert");
  j.Zahl(k.gescheitert);
  j.ObjektEnde();

  j.Schluessel("uhr");
  j.ObjektAnfang();
  j.Schluessel("abweichung_s");
  // Without a measurement both members of "uhr" are null, so an unset gemessenUm is not shown as a
  // real time.
  if (uhr.abweichungS) {
    j.Zahl(*uhr.abweichungS);
  } else {
    j.Null();
  }
  j.Schluessel("gemessen_um");
  textOderNull(j, uhr.abweichungS ? std::optional(UtcText(uhr.gemessenUm)) : std::nullopt);
  j.ObjektEnde();

  j.Schluessel("zertifikat");
  j.ObjektAnfang();
  j.Schluessel("gueltig_bis");
  textOderNull(j, zert.gueltigBis ? std::optional(UtcText(*zert.gueltigBis)) : std::nullopt);
  j.Schluessel("tage_uebrig");
  // The days left count only together with an expiry date. Null keeps an unknown date apart from 0
  // days.
  if (zert.gueltigBis) {
    j.Zahl(zert.tageUebrig);
  } else {
    j.Null();
  }
  j.ObjektEnde();
  j.ObjektEnde();
  return j.Ergebnis();
}

void Dienst::StatusSchreiben(const basis::Kontext& ktx) {
  // Held through the wait, the building and the write, so concurrent callers queue up and each may
  // block for a second or more. The first call finds no earlier time and does not wait.
  std::lock_guard lk(statusMu_);
  // Never twice within a second (real time: this protects the disk, not the logic). A stop
  // request ends the wait early and the write still happens.
  if (statusGeschriebenUm_) {
    // If the last attempt was at 10.0 s and it is now 10.3 s, the wait is 0.7 s. The steady clock
    // keeps changes of the system time out of this.
    const auto frueh = *statusGeschriebenUm_ + std::chrono::seconds(1);
    const auto jetzt = std::chrono::steady_clock::now();
    if (jetzt < frueh) (void)ktx.Warte(frueh - jetzt);
  }
  // Built after the wait, so the file shows the state at the time of writing and not the one from
  // before the pause.
  auto json = StatusJson();
  // Set before the result is checked, so a failed attempt also counts towards the one second gap.
  statusGeschriebenUm_ = std::chrono::steady_clock::now();
  if (!json) {
    // Leaves without touching the file, so the previous document stays in place.
    log_.Warn("Statusdatei nicht erstellbar", {Attr("fehler", json.error())});
    return;
  }
  if (auto s = StatusDateiSchreiben(StatusPfad(cfg_.StateFile), *json); !s)
    log_.Warn("Statusdatei nicht schreibbar", {Attr("fehler", s.error())});
}

}  // namespace vtro::app
