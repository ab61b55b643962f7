// The command worker: long-polls the cloud for commands, writes each into the staging tables
// and acknowledges the batch. Commands are held back (neither processed nor acknowledged)
// while the version gate has not decided yet or keeps uploads paused; the cloud delivers
// unacknowledged commands again.
#include <chrono>
#include <vector>

#include "app/dienst.h"
#include "app/meldungen.h"
#include "commands/commands.h"

namespace vtro::app {

using basis::Ergebnis;
using basis::Error;
using logging::Attr;

namespace {

// Most commands asked for in one poll.
constexpr std::int64_t kHoechstensJePoll = 100;
// With a long-poll window of 0 the cloud answers at once; an empty answer then waits this long
// before the next poll instead of asking again and again.
constexpr std::chrono::seconds kMindestPause{1};

}  // namespace

void Dienst::KommandoSchleife(const basis::Kontext& ktx) {
  log_.Info(meldung::KommandoSchleifeGestartet, {Attr("wait_s", cfg_.CommandWait)});
  std::int64_t fehlschlaege = 0;  // failures in a row
  bool gelungen = false;          // a poll has succeeded in this run of the loop
  while (!ktx.Beendet()) {
    auto d = holeUndVerarbeite(ktx);
    UhrVergleichen();
    if (!d) {
      if (d.error().Ist(basis::ErrAbgebrochen) || ktx.Beendet()) break;
      ++fehlschlaege;
      {
        std::unique_lock lk(mu_);
        kommandos_.fehlschlaegeInFolge = fehlschlaege;
      }
      if (fehlschlaege == 1) StatusSchreiben(ktx);
      const auto warten = backoffDauer(fehlschlaege);
      const bool anlauf = imAnlauf();
      const cloudclient::Fehler* f = d.error().Als<cloudclient::Fehler>();
      const bool zertifikat = f != nullptr && f->Art == cloudclient::ArtZertifikat;
      log_.Log(anlauf ? logging::Stufe::Info : logging::Stufe::Warn, meldung::KommandoAbrufGescheitert,
               {Attr("versuche", fehlschlaege),
                Attr("warten_s", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(warten).count())),
                Attr("im_anlauf", anlauf), Attr(meldung::SchluesselAbgewiesen, zertifikat),
                Attr(meldung::SchluesselFehler, d.error())});
      if (!uhr_->Warte(ktx, warten)) break;
      continue;
    }
    if (fehlschlaege > 0) {
      log_.Info(meldung::VerbindungWiederHergestellt, {Attr("nach_versuchen", fehlschlaege)});
    } else if (!gelungen) {
      log_.Info(meldung::KommandoAbrufGelungen, {Attr("hinweis", "die Cloud hat das Client-Zertifikat anerkannt")});
    }
    if (d->quittiert > 0) log_.Info(meldung::BestaetigungenVerarbeitet, {Attr("anzahl", d->quittiert)});
    const bool geaendert = d->quittiert > 0 || fehlschlaege > 0;
    {
      std::unique_lock lk(mu_);
      kommandos_.letzterErfolg = uhr_->Jetzt();
      kommandos_.fehlschlaegeInFolge = 0;
      kommandos_.verarbeitet += d->verarbeitet;
      kommandos_.doppelt += d->doppelt;
      kommandos_.gescheitert += d->gescheitert;
    }
    if (geaendert) StatusSchreiben(ktx);
    fehlschlaege = 0;
    gelungen = true;
    // Normally the next poll follows at once: the cloud holds it open for the long-poll
    // window. Held-back commands would come back at once, though, and an empty answer to a
    // window of 0 too; waiting here keeps the loop from spinning against the cloud.
    if (d->zurueckgestellt) {
      if (!uhr_->Warte(ktx, std::max<std::chrono::seconds>(std::chrono::seconds(cfg_.CommandWait), kMindestPause)))
        break;
    } else if (d->leer && cfg_.CommandWait <= 0) {
      if (!uhr_->Warte(ktx, kMindestPause)) break;
    }
  }
  log_.Info("Kommando-Schleife beendet");
}

Ergebnis<std::int64_t> Dienst::HoleUndVerarbeite(const basis::Kontext& ktx) {
  auto d = holeUndVerarbeite(ktx);
  if (!d) return d.error();
  return d->quittiert;
}

Ergebnis<Dienst::Durchgang> Dienst::holeUndVerarbeite(const basis::Kontext& ktx) {
  auto kommandos = cloud_.PollCommands(ktx, cfg_.CommandWait, kHoechstensJePoll);
  if (!kommandos) return kommandos.error();
  Durchgang d;
  if (kommandos->empty()) {
    d.leer = true;
    return d;
  }
  const auto anzahl = static_cast<std::int64_t>(kommandos->size());
  if (!istTorGeprueft()) {
    log_.Info("Bestaetigungen zurueckgestellt, weil das Versions-Gate noch nicht geprueft ist",
              {Attr("anzahl", anzahl),
               Attr("hinweis", "die Cloud stellt sie erneut zu, sobald der erste Zyklus das Gate geprueft hat")});
    d.zurueckgestellt = true;
    return d;
  }
  if (auto [pausiert, grund] = Pausiert(); pausiert) {
    log_.Warn("Bestaetigungen zurueckgestellt, weil das Versions-Gate geschlossen ist",
              {Attr("anzahl", anzahl), Attr("grund", grund)});
    d.zurueckgestellt = true;
    return d;
  }

  std::vector<model::Ack> acks;
  acks.reserve(kommandos->size());
  std::optional<Error> abbruch;
  for (const model::Command& k : *kommandos) {
    std::string protokollgrund;
    auto a = commands::Verarbeite(ktx, store_, ort_, jetzt(), k, &protokollgrund);
    if (!a) {
      // Transient: this and the remaining commands stay unacknowledged and come again.
      log_.Warn("Bestaetigung vorerst nicht verarbeitbar", {Attr("command_id", k.CommandID), Attr("fehler", a.error())});
      abbruch = a.error();
      break;
    }
    if (a->Status == commands::kFailed)
      log_.Error("Bestaetigung dauerhaft unverarbeitbar",
                 {Attr("command_id", k.CommandID), Attr("grund", protokollgrund)});
    acks.push_back(std::move(*a));
  }
  // With commands in hand, the loop either kept an acknowledgement or stopped with an error.
  if (acks.empty()) return *abbruch;
  if (auto r = cloud_.AckCommands(ktx, acks); !r)
    return Error::Kette("Quittung nicht zustellbar (Staging ist geschrieben): " + r.error().Text(), r.error());
  d.quittiert = static_cast<std::int64_t>(acks.size());
  for (const model::Ack& a : acks) {
    if (a.Status == commands::kProcessed) ++d.verarbeitet;
    else if (a.Status == commands::kDuplicate) ++d.doppelt;
    else if (a.Status == commands::kFailed) ++d.gescheitert;
  }
  return d;
}

}  // namespace vtro::app
