/*
 * Runs the upload loop and the command loop side by side and lets the version gate decide whether
 * an upload cycle goes on. A cycle first reads the database state, publishes the gate's decision
 * under mu_, and then either stops at the pause or cleans the outbox, builds and delivers. A
 * failed cycle is logged and left to the next tick. Between cycles the upload loop also checks the
 * certificate, compares the clock and writes the status file.
 */
#include "app/dienst.h"

#include <fmt/format.h>

#include <thread>

#include "versiongate/versiongate.h"

namespace vtro::app {

using basis::Error;
using basis::Ok;
using basis::Status;
using logging::Attr;

namespace {

constexpr std::string_view kGruppenHinweis = "entspricht dem gesperrten Gruppenfilter der Desktop-App";
constexpr std::string_view kVersionswechselHinweis =
    "Update oder Rückweg des Veltranos. Die Härtung hält der Event-Trigger; meldet der Connector trotzdem "
    "haertung_verloren: die Installationsdatei starten und „Härtung prüfen und erneuern“ wählen.";

// Tells a shutdown from a real failure: an error that arrives after cancellation counts as an
// abort too, so stopping the service logs no failed cycle.
bool istAbbruch(const Error& e, const basis::Kontext& ktx) {
  return ktx.Beendet() || e.Ist(basis::ErrAbgebrochen);
}

}  // namespace

timeutil::Datum LetzterAbgeschlossenerMonat(const timeutil::Zeitpunkt& t) {
  const timeutil::Datum tag = timeutil::TagVon(t);
  // Steps back one day from the first of the month, which handles month lengths and the turn of
  // the year: 15 March 2024 gives 1 March, then 29 February 2024.
  return timeutil::PlusTage(tag.year() / tag.month() / std::chrono::day(1), -1);
}

// Members are initialised in the order of their declaration in the class, so log_, uhr_ and cfg_
// are ready when waechter_ reads them; moving waechter_ above them would break this. In DevMode it
// gets an empty certificate path.
Dienst::Dienst(logging::Logger log, db::Store store, state::State& zustand, cloudclient::CloudAPI& cloud,
               timeutil::Zone ort, config::Config cfg, std::shared_ptr<Uhr> uhr)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      store_(std::move(store)),
      zustand_(zustand),
      cloud_(cloud),
      ort_(std::move(ort)),
      uhr_(std::move(uhr)),
      waechter_(log_, uhr_, cfg_.DevMode ? std::string() : cfg_.CertDatei) {
  gestartetUm_ = jetzt();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(uhr_->Jetzt().time_since_epoch()).count();
  rnd_.seed(static_cast<std::uint64_t>(nanos));
}

std::unique_ptr<Dienst> Dienst::Neu(logging::Logger log, db::Store store, state::State& zustand,
                                    cloudclient::CloudAPI& cloud, timeutil::Zone ort, config::Config cfg,
                                    std::shared_ptr<Uhr> uhr) {
  return std::unique_ptr<Dienst>(new Dienst(std::move(log), std::move(store), zustand, cloud, std::move(ort),
                                            std::move(cfg), std::move(uhr)));
}

// ---- the two loops ----

Status Dienst::Laufen(const basis::Kontext& ktx) {
  // Both threads hold this and ktx by reference, so the joins below must finish before Laufen
  // returns.
  std::thread upload([this, &ktx] { uploadSchleife(ktx); });
  std::thread kommandos([this, &ktx] { KommandoSchleife(ktx); });
  upload.join();
  kommandos.join();
  log_.Info("Dienst beendet");
  return Ok();
}

void Dienst::uploadSchleife(const basis::Kontext& ktx) {
  const auto intervall = std::chrono::duration_cast<std::chrono::seconds>(cfg_.PollInterval);
  log_.Info("Upload-Schleife gestartet",
            {Attr("intervall_s", static_cast<std::int64_t>(intervall.count())),
             Attr("stichtag", timeutil::DatumText(Stichtag()))});

  waechter_.ZertifikatTaeglich();
  // The first cycle runs at once instead of waiting a full interval. Its result is kept until the
  // clock comparison and the status file are done, so both happen after a failure as well.
  auto erster = Zyklus(ktx);
  UhrVergleichen();
  StatusSchreiben(ktx);
  if (auto& s = erster; !s && !istAbbruch(s.error(), ktx)) {
    // Right after a boot the database or the network may not be up yet: no alarm for that.
    if (imAnlauf()) {
      log_.Info("Erster Zyklus nach dem Start noch nicht möglich",
                {Attr("im_anlauf", true), Attr("naechster_versuch_s", static_cast<std::int64_t>(intervall.count())),
                 Attr("fehler", s.error())});
    } else {
      log_.Error("Zyklus fehlgeschlagen", {Attr("fehler", s.error())});
    }
  }

  Takt takt(*uhr_, cfg_.PollInterval);
  while (takt.Naechster(ktx)) {
    waechter_.ZertifikatTaeglich();
    auto s = Zyklus(ktx);
    UhrVergleichen();
    if (!s && !istAbbruch(s.error(), ktx)) log_.Error("Zyklus fehlgeschlagen", {Attr("fehler", s.error())});
    StatusSchreiben(ktx);
  }
  log_.Info("Upload-Schleife beendet");
}

Status Dienst::Zyklus(const basis::Kontext& ktx) {
  // An error here means that the gate could not be evaluated, and nothing is uploaded. A closed
  // gate is no error: it shows only in Pausiert, and the cycle then ends with Ok.
  if (auto s = pruefeTor(ktx); !s) return s;
  if (auto [pausiert, grund] = Pausiert(); pausiert) {
    log_.Warn("Upload pausiert", {Attr("grund", grund)});
    return Ok();
  }
  // Cleared only once the gate lets the cycle pass, so an obstacle from an earlier cycle does not
  // linger into this one; during a pause the old text stays.
  setzeHindernis("");
  if (auto s = raeumeOutboxAuf(); !s) return s;
  if (auto s = baueWennNoetig(ktx); !s) return s;
  return stelleZu(ktx);
}

// ---- version gate ----

Status Dienst::pruefeTor(const basis::Kontext& ktx) {
  // Each early return in this method comes before torEntschieden, so the previous decision and
  // pause stay in force; until a first evaluation succeeds, torGeprueft_ remains false.
  auto info = store_.SystemInfo(ktx);
  if (!info) return Error::Umhuellen("Systeminfo nicht lesbar: ", info.error());
  auto haelt = store_.HaertungHaelt(ktx);
  if (!haelt) return Error::Umhuellen("Haertungs-Selbsttest: ", haelt.error());
  auto letzte = zustand_.LetzteDBVersion();
  if (!letzte) return letzte.error();

  const auto befund =
      versiongate::Pruefe(info->DBVersion, info->ExtSchemaVersion, info->OwnerTPKey, *haelt, *letzte);

  if (info->Gruppeneinschraenkung())
    log_.Info("Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet",
              {Attr("tp_gruppe", info->OwnerTPGruppe), Attr("lt_gruppe", info->OwnerLTGruppe),
               Attr("hinweis", kGruppenHinweis)});
  if (befund.VersionGewechselt)
    log_.Warn("Veltrano-DB-Version hat sich geaendert",
              {Attr("vorher", *letzte), Attr("jetzt", info->DBVersion), Attr("haertung_haelt", *haelt),
               Attr("hinweis", kVersionswechselHinweis)});
  // Stored only after the comparison above has used the old value, and also when the gate closes,
  // so the next cycle compares with the current version. An empty version never overwrites the
  // stored one.
  if (!info->DBVersion.empty() && info->DBVersion != *letzte) {
    if (auto s = zustand_.SpeichereDBVersion(info->DBVersion); !s) return s;
  }

  if (befund.Offen) {
    // Must be asked before torEntschieden clears the pause, otherwise the reopening would never be
    // logged.
    if (Pausiert().first) log_.Info("Versions-Gate wieder offen — Upload laeuft weiter");
    torEntschieden(false, "");
  } else {
    torEntschieden(true, befund.Grund, befund.Code);
    log_.Error("Versions-Gate haelt den Upload an", {Attr("code", befund.Code), Attr("grund", befund.Grund)});
  }
  return Ok();
}

// ---- flags, clock, phase, back-off ----

timeutil::Zeitpunkt Dienst::jetzt() { return timeutil::AusSystemzeit(uhr_->Jetzt(), ort_); }

timeutil::Datum Dienst::Stichtag() { return LetzterAbgeschlossenerMonat(jetzt()); }

std::pair<bool, std::string> Dienst::Pausiert() const {
  std::shared_lock lk(mu_);
  return {pausiert_, grund_};
}

std::string Dienst::Hindernis() const {
  std::shared_lock lk(mu_);
  return hindernis_;
}

bool Dienst::istTorGeprueft() const {
  std::shared_lock lk(mu_);
  return torGeprueft_;
}

void Dienst::setzePause(bool pausiert, std::string grund) {
  std::unique_lock lk(mu_);
  // A pause set this way has no gate code, so the code of an earlier decision must not stay beside
  // the new reason. torGeprueft_ is left alone.
  torCode_.clear();
  pausiert_ = pausiert;
  grund_ = std::move(grund);
}

// The decision and the pause change together: a command pass must never see the gate as
// decided but not yet paused.
void Dienst::torEntschieden(bool pausiert, std::string grund, std::string code) {
  std::unique_lock lk(mu_);
  torGeprueft_ = true;
  torCode_ = std::move(code);
  pausiert_ = pausiert;
  grund_ = std::move(grund);
}

void Dienst::setzeHindernis(std::string text) {
  std::unique_lock lk(mu_);
  hindernis_ = std::move(text);
}

void Dienst::UhrVergleichen() {
  if (auto a = cloud_.Uhrabweichung()) waechter_.UhrVergleich(*a);
}

Dienst::Kommandobilanz Dienst::Kommandos() const {
  std::shared_lock lk(mu_);
  return kommandos_;
}

bool Dienst::imAnlauf() {
  const auto t = jetzt();
  // The nanosecond difference may be negative and then corrects the seconds: started at 10.9 s and
  // now at 100.8 s gives 90 s minus 0.1 s, so 89.9 s, still within kAnlauf.
  const auto seit = std::chrono::seconds(t.sekunden - gestartetUm_.sekunden) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(t.nanos) - gestartetUm_.nanos);
  return seit <= kAnlauf;
}

std::chrono::nanoseconds Dienst::backoffDauer(std::int64_t versuch) {
  // Drawing a number changes rnd_, so even callers that only want a duration need this lock; it is
  // separate from mu_ and does not hold up readers of the flags.
  std::lock_guard lk(rndMu_);
  return backoff::Dauer(versuch, rnd_);
}

}  // namespace vtro::app
