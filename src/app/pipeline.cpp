// The upload pipeline inside each cycle: outbox clean-up, build decision, build and queue,
// delivery with the handling of every rejection.
#include <fmt/format.h>

#include <cmath>

#include "app/dienst.h"
#include "app/meldungen.h"
#include "basis/text.h"
#include "cloudclient/fehler.h"
#include "salden/salden.h"

namespace vtro::app {

using basis::Error;
using basis::Ok;
using basis::Status;
using cloudclient::Fehler;
using logging::Attr;

namespace {

// Serves both as a log message and as the start of the obstacle text, for the check before a build
// and for the cloud's own refusal of a date.
constexpr std::string_view kSchnittNichtAngenommen = "Cloud nimmt den Schnitt nicht an — Datum und Uhr des Rechners prüfen";
constexpr std::string_view kVerworfen = "Outbox-Eintrag verworfen — die Cloud nähme ihn nie an";
// Appears in log attributes alone; the decisions compare with kNachschubTakt. Whoever changes that
// interval has to change this number as well.
constexpr std::int64_t kTaktH = 12;

// Adds a duration that may be negative and keeps nanos between 0 and 999,999,999. Example: 10 s
// and 200,000,000 ns minus 0.5 s gives n = -300,000,000, so one second is borrowed and the result
// is 9 s and 700,000,000 ns.
timeutil::Zeitpunkt plus(timeutil::Zeitpunkt t, std::chrono::nanoseconds d) {
  const std::int64_t n = static_cast<std::int64_t>(t.nanos) + d.count() % 1'000'000'000;
  t.sekunden += d.count() / 1'000'000'000 + (n >= 1'000'000'000 ? 1 : n < 0 ? -1 : 0);
  // The remainder of a negative number is negative in C++, hence adding a whole second before the
  // second modulo.
  t.nanos = static_cast<std::int32_t>((n % 1'000'000'000 + 1'000'000'000) % 1'000'000'000);
  return t;
}

// The earlier time comes first; swapped arguments give a negative duration. The difference of the
// nanos may be negative on its own: from 10.9 s to 12.1 s it is 2 s - 0.8 s = 1.2 s.
std::chrono::nanoseconds seit(const timeutil::Zeitpunkt& frueher, const timeutil::Zeitpunkt& spaeter) {
  return std::chrono::seconds(spaeter.sekunden - frueher.sekunden) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(spaeter.nanos) - frueher.nanos);
}

// Hours with one decimal, as the log shows ages.
double stunden(std::chrono::nanoseconds d) {
  // Scales by ten, rounds and scales back: 45 minutes are 0.75 h, 7.5 rounds to 8, and the log
  // shows 0.8.
  return std::round(std::chrono::duration<double, std::ratio<3600>>(d).count() * 10.0) / 10.0;
}

model::SourceChangeCounters alsModell(const db::SourceChangeCounters& z) {
  // The values are assigned by position, so their order has to follow the member order of the
  // model type; two swapped counters could go unnoticed by the compiler.
  return {z.Bewegungen, z.BewegungenKopf, z.Tauschpartner, z.Ladungstraeger};
}

std::int64_t zeilenMitUebertrag(const model::SaldenUpload& u) {
  std::int64_t n = 0;
  for (const auto& z : u.Salden)
    if (z.Uebertrag) ++n;
  return n;
}

int fehlerStatus(const Error& e) {
  const auto* f = e.Als<Fehler>();
  // 0 stands for an error that carries no cloud error, such as one without an HTTP answer behind
  // it.
  return f ? f->Status : 0;
}

}  // namespace

// ---- carry-over date ----

basis::Ergebnis<Dienst::Schnittwahl> Dienst::schnittFuer(const timeutil::Datum& stichtag) {
  // A failed read is returned and not taken for "no date stored"; otherwise a build could use the
  // fallback although the cloud has named another date.
  auto gespeichert = zustand_.Schnitt();
  if (!gespeichert) return gespeichert.error();
  // The second value tells where the date came from: true for the cloud, false for the fallback.
  // It ends up in the build log line.
  if (*gespeichert) return Schnittwahl{**gespeichert, true};
  // Without a date from the cloud: the last day of the month before the period.
  return Schnittwahl{LetzterAbgeschlossenerMonat(timeutil::MitternachtUTC(stichtag)), false};
}

// The period's date must lie strictly after the carry-over date: with both on 2026-03-31 the
// answer is false. A refusal also records the obstacle and logs it, so callers simply end their
// step with Ok.
bool Dienst::schnittPasst(const timeutil::Datum& stichtag, const timeutil::Datum& schnitt) {
  if (stichtag > schnitt) return true;
  setzeHindernis(fmt::format("{} (Schnitt {}, Stichtag der Periode {})", kSchnittNichtAngenommen,
                             timeutil::DatumText(schnitt), timeutil::DatumText(stichtag)));
  log_.Error(kSchnittNichtAngenommen,
             {Attr("periode", timeutil::MonatText(stichtag)), Attr("stichtag", timeutil::DatumText(stichtag)),
              Attr("zusammengefasst_bis", timeutil::DatumText(schnitt)),
              Attr("hinweis", "der Stichtag liegt nicht nach dem Schnitt, den die Cloud genannt hat — es wird nicht gebaut")});
  return false;
}

// ---- outbox clean-up ----

Status Dienst::raeumeOutboxAuf() {
  // Uses the same date choice as the build decision, so an entry that survives here carries the
  // date a new build would use.
  auto wahl = schnittFuer(Stichtag());
  if (!wahl) return wahl.error();
  const timeutil::Datum schnitt = wahl->tag;
  const std::string z = timeutil::DatumText(schnitt);

  // The callback judges one entry at a time, and the text it returns is the reason that the log
  // shows for a dropped entry.
  auto verworfen = zustand_.Aufraeumen([&](const state::OutboxEintrag& e) -> std::string {
    // The reason names the version literally; a change of kFassung needs a change of this text
    // too.
    if (e.Upload.SchemaVersion != kFassung) return "andere Fassung als 1.2.0";
    // Compares the texts, so both sides need the format of DatumText. Example: after the cloud
    // moved from 2026-02-28 to 2026-03-31, an entry built with the February date is dropped here.
    if (e.Upload.ZusammengefasstBis != z) return "anderer Schnitt als " + z;
    auto stichtag = timeutil::ParseStichtag(e.Upload.Stichtag);
    if (!stichtag) return "Stichtag unlesbar";
    // Needed in addition to the check above: an entry can carry the right carry-over date and
    // still belong to a period that does not lie after it.
    if (!(*stichtag > schnitt)) return "Stichtag liegt nicht nach dem Schnitt " + z;
    return "";
  });
  if (!verworfen) return Error::Umhuellen("Outbox aufraeumen: ", verworfen.error());
  for (const auto& v : *verworfen) {
    // For an unreadable entry the id is the one thing logged, as its other fields cannot be relied
    // on.
    if (v.Unlesbar)
      log_.Warn(kVerworfen, {Attr("id", v.ID), Attr("grund", "Eintrag unlesbar")});
    else
      log_.Warn(kVerworfen, {Attr("id", v.ID), Attr("periode", v.Periode), Attr("stichtag", v.Stichtag),
                             Attr("fassung", v.Fassung), Attr("zusammengefasst_bis", v.Schnitt), Attr("grund", v.Grund)});
  }
  return Ok();
}

// ---- build decision ----

Status Dienst::baueWennNoetig(const basis::Kontext& ktx) {
  // The decision goes from cheap to expensive: date check, lock after refusals, waiting entry,
  // then counters and stored markers, then the input fingerprint, and at last the full build.
  const timeutil::Datum s = Stichtag();
  const std::string p = timeutil::MonatText(s);
  auto wahl = schnittFuer(s);
  if (!wahl) return wahl.error();
  const timeutil::Datum z = wahl->tag;

  if (!schnittPasst(s, z)) return Ok();

  const timeutil::Zeitpunkt nun = jetzt();
  // Two locks from behandleSchnittAbweisung work together: one call is skipped in every case, even
  // if the wait is already over, and after that the time decides. With a wait of 2 s and cycles 45
  // s apart, the next call is skipped and the one after it may build.
  if (neubauAuslassen_ > 0 || nun < neubauGesperrtBis_) {
    if (neubauAuslassen_ > 0) --neubauAuslassen_;
    log_.Debug("Bau zurückgestellt — die Cloud hat den Schnitt zuletzt zweimal hintereinander abgewiesen",
               {Attr("periode", p), Attr("naechster_bau_ab", timeutil::RFC3339(timeutil::InZone(neubauGesperrtBis_, ort_)))});
    return Ok();
  }

  // Looks for an entry of this period that is queued but not delivered; the value is the time it
  // was queued.
  auto wartet = zustand_.WartetInOutbox(p);
  if (!wartet) return wartet.error();
  if (*wartet) {
    const auto alter = seit(**wartet, nun);
    const std::string eingereiht = timeutil::RFC3339(timeutil::InZone(**wartet, ort_));
    // A young entry is left in place, so a database that changes constantly does not cause a build
    // in each cycle while the cloud is out of reach. From kNachschubTakt on, the code falls
    // through and the period is read again.
    if (alter < kNachschubTakt) {
      log_.Debug("Neuaufbau zurückgestellt — für die Periode wartet bereits ein Upload in der Outbox",
                 {Attr("periode", p), Attr("eingereiht_um", eingereiht)});
      return Ok();
    }
    log_.Info("Wartender Upload ist älter als der Nachschub-Takt — er wird neu gelesen und ersetzt",
              {Attr("periode", p), Attr("eingereiht_um", eingereiht), Attr("wartet_h", stunden(alter)),
               Attr("takt_h", kTaktH)});
  }

  // These are the counters before the build. They are stored here or in baueUndReiheEin when
  // nothing has to be sent; after a delivery it is the counters inside the upload that are stored.
  auto aktuell = store_.TableChanges(ktx);
  if (!aktuell) return aktuell.error();
  const model::SourceChangeCounters zaehler = alsModell(*aktuell);
  auto gespeichert = zustand_.LadeZaehler();
  if (!gespeichert) return gespeichert.error();
  auto hash = zustand_.LetzterHash(p);
  if (!hash) return hash.error();
  auto zustellung = zustand_.LetzteZustellung(p);
  if (!zustellung) return zustellung.error();
  auto fassung = zustand_.LetzteFassung();
  if (!fassung) return fassung.error();

  // Without stored counters there is nothing to compare with, so the first run counts as a jump;
  // the short circuit in the next line keeps the empty value from being read.
  const bool ersterLauf = !gespeichert->has_value();
  const bool zaehlerSprung = ersterLauf || **gespeichert != zaehler;
  const bool nieHochgeladen = !hash->has_value();
  // The last delivery has to match in version, period and content hash at once. A period that was
  // never uploaded is not a version change, and that check also guards the access to the hash.
  const bool fassungswechsel = !nieHochgeladen && !(*fassung && (*fassung)->Gilt(kFassung, p, **hash));
  // An uploaded period without a recorded delivery time counts as due, because its age is unknown.
  const bool nachschub = !nieHochgeladen && (!*zustellung || seit(**zustellung, nun) >= kNachschubTakt);
  const bool erzwungen = neubauErzwingen_;
  // Nothing is written here: the counters are equal, so the stored ones are still right.
  if (!zaehlerSprung && !nieHochgeladen && !fassungswechsel && !nachschub && !erzwungen) return Ok();
  // A counter jump alone: when the inputs of the period are provably those of the last build,
  // that build's hash is the one stored, and a new build would end in "content unchanged".
  if (!ersterLauf && !nieHochgeladen && !fassungswechsel && !nachschub && !erzwungen &&
      eingabenUnveraendert(ktx, p, s, z, **hash)) {
    log_.Debug("Eingaben der Periode unverändert — kein Neubau nötig",
               {Attr("periode", p), Attr("grund", "tablechanges-Sprung")});
    // Takes over the new counters, otherwise the same jump would trigger the fingerprint query
    // again in each following cycle.
    return zustand_.SpeichereZaehler(zaehler);
  }

  // Several conditions may hold together; the first match names the reason. A forced rebuild
  // during a version change is therefore logged as a rebuild after a refusal.
  const char* grund = ersterLauf       ? "erster Lauf"
                      : erzwungen      ? "Neubau nach Abweisung des Schnitts"
                      : fassungswechsel ? "Fassungswechsel"
                      : nieHochgeladen ? "Periode noch nie hochgeladen"
                      : zaehlerSprung  ? "tablechanges-Sprung"
                      : !*zustellung   ? "Nachschub — kein Zustellzeitpunkt vermerkt"
                                       : "Nachschub-Takt abgelaufen";
  log_.Info("Salden werden neu gerechnet",
            {Attr("periode", p), Attr("stichtag", timeutil::DatumText(s)),
             Attr("zusammengefasst_bis", timeutil::DatumText(z)), Attr("schnitt_von_cloud", wahl->vonCloud),
             Attr("grund", grund)});
  if (fassungswechsel && !ersterLauf) {
    // Falls back to an empty record when no version was noted yet, so the attributes can be logged
    // without a further check.
    const state::Zustellfassung letzte = fassung->value_or(state::Zustellfassung{});
    log_.Info("Fassungswechsel — der Monat wird in der neuen Fassung gebaut und hochgeladen",
              {Attr("periode", p), Attr("fassung", kFassung), Attr("letzte_fassung", letzte.Fassung),
               Attr("letzte_fassung_periode", letzte.Periode),
               Attr("letzte_fassung_passt_zum_hash", !letzte.ContentHash.empty() && letzte.ContentHash == **hash)});
  }
  if (nachschub) {
    if (*zustellung)
      log_.Info("Nachschub fällig — der Monat wird neu gelesen und erneut hochgeladen",
                {Attr("periode", p),
                 Attr("letzter_upload_gelesen_um", timeutil::RFC3339(timeutil::InZone(**zustellung, ort_))),
                 Attr("alter_h", stunden(seit(**zustellung, nun))), Attr("takt_h", kTaktH)});
    else
      log_.Info("Nachschub fällig — für die Periode ist kein Zustellzeitpunkt vermerkt",
                {Attr("periode", p),
                 Attr("hinweis", "Zustandsdatei aus einer Fassung vor dem Nachschub; Alter des letzten Uploads unbekannt"),
                 Attr("takt_h", kTaktH)});
  }
  // A version change is passed on as forced, since the upload has to go out even if its content
  // hash is the stored one.
  return baueUndReiheEin(ktx, s, z, zaehler, nachschub, fassungswechsel || erzwungen);
}

bool Dienst::eingabenUnveraendert(const basis::Kontext& ktx, const std::string& periode,
                                  const timeutil::Datum& stichtag, const timeutil::Datum& schnitt,
                                  const std::string& gespeicherterHash) {
  // The record of the last build lives in the service object, so after a restart it is missing and
  // the full build decides.
  const auto& b = eingabebeleg_;
  // All four values must belong to the same build. The hash matters because a build may be queued
  // but not delivered: the stored hash is then still the older one, and the fingerprint proves
  // nothing about it.
  if (!b || b->periode != periode || b->stichtag != stichtag || b->schnitt != schnitt || b->hash != gespeicherterHash)
    return false;
  auto stand = store_.Eingabestand(ktx, timeutil::StichtagCutoff(stichtag));
  // Without a fingerprint the full build decides, as it always did.
  if (!stand || !*stand) return false;
  // Equal fingerprints mean that the jump came from changes outside this period's inputs.
  return **stand == b->stand;
}

// ---- build and queue ----

Status Dienst::baueUndReiheEin(const basis::Kontext& ktx, const timeutil::Datum& stichtag,
                               const timeutil::Datum& schnitt, const model::SourceChangeCounters& zaehler,
                               bool nachschub, bool erzwungen) {
  // The fingerprint is read before the snapshot: a change between the two reads makes the
  // next comparison fail and costs one build too many, never one too few.
  eingabebeleg_.reset();
  // Stays empty when the fingerprint is missing or unreadable. No record is kept in that case, and
  // the next jump leads to a full build.
  std::optional<std::string> stand;
  if (auto st = store_.Eingabestand(ktx, timeutil::StichtagCutoff(stichtag)); st)
    stand = std::move(*st);
  else
    log_.Debug("Eingabestand nicht lesbar — es bleibt beim vollen Bau", {Attr("fehler", st.error().Text())});
  // The bookings go from the snapshot read into a packed band; the upload's JSON is written
  // once, from the band straight into the outbox, with the content hash from the same pass.
  salden::Buchungsband band;
  // Two limits go into the read: one derived from the period's date and one from the carry-over
  // date. The bookings arrive one by one through the callback.
  auto snap = store_.LiesSnapshot(ktx, stichtag, timeutil::StichtagCutoff(stichtag), timeutil::StichtagCutoff(schnitt),
                                  timeutil::Systemzeit(jetzt()), [&band](db::BuchungZeile& b) {
                                    band.Anhaengen(b);
                                    return Ok();
                                  });
  if (!snap) return Error::Umhuellen("Snapshot: ", snap.error());
  // Snapshot and band are moved into the draft and must not be used after this line.
  auto entwurf = salden::Entwerfen(stichtag, schnitt, cfg_.ConnectorVersion, std::move(*snap), std::move(band), jetzt());
  if (!entwurf) return Error::Umhuellen("Payload-Bau: ", entwurf.error());
  // A reference into the draft, which therefore has to live until the last log line below.
  const model::SaldenUpload& u = entwurf->Kopf();
  // Warnings are logged but do not stop the build.
  for (const auto& w : entwurf->Warnungen()) log_.Warn("Auffaelligkeit beim Payload-Bau", {Attr("hinweis", w)});

  // Read here and not handed in, because the rebuild after a refused date comes straight from
  // behandleSchnittAbweisung, which has no hash at hand.
  auto hash = zustand_.LetzterHash(u.Periode);
  if (!hash) return hash.error();
  // The content hash is known once the text is written: an unchanged content ends the write
  // without a commit, so nothing is queued.
  std::optional<Error> bauFehler;
  std::string inhalt;
  bool gleicherInhalt = false, unveraendert = false;
  // Einreihen provides a buffer of the length the draft announced, and the callback fills it. The
  // callback's result decides about the commit; the flags set inside tell the code below why a
  // write ended.
  auto verworfen = zustand_.Einreihen(
      state::KopfVon(u), entwurf->Laenge(),
      [&](std::span<char> ziel, state::UploadKopf& k) -> Status {
        auto h = entwurf->Schreibe(ziel);
        if (!h) {
          // Kept outside the callback so that a failed build is reported as such and not as a
          // failure of the outbox.
          bauFehler = h.error();
          return h.error();
        }
        // Puts the hash into the entry's header before the commit and keeps a copy for the record
        // and the log.
        k.ContentHash = inhalt = std::move(*h);
        gleicherInhalt = *hash && **hash == inhalt;
        // Equal content is still queued when a repeat is due or the build is forced. Example: the
        // same hash after the interval has run out goes out again, the same hash after a mere
        // counter jump does not.
        unveraendert = gleicherInhalt && !nachschub && !erzwungen;
        if (unveraendert) return Error("Inhalt unveraendert");
        return Ok();
      },
      jetzt());
  if (bauFehler) return Error::Umhuellen("Payload-Bau: ", *bauFehler);
  // Set even if the queueing fails or the content is unchanged. That does no harm, because
  // eingabenUnveraendert accepts the record only when its hash equals the stored one.
  if (stand && !inhalt.empty()) eingabebeleg_ = Eingabebeleg{u.Periode, stichtag, schnitt, std::move(*stand), inhalt};
  // Has to come before the check of verworfen, which in this case holds the error that the
  // callback returned on purpose.
  if (unveraendert) {
    log_.Debug("Inhalt unveraendert — kein Upload noetig", {Attr("periode", u.Periode)});
    return zustand_.SpeichereZaehler(zaehler);
  }
  if (!verworfen) return Error::Umhuellen("Outbox: ", verworfen.error());
  for (const auto& v : *verworfen)
    if (v.Unlesbar) log_.Warn(kVerworfen, {Attr("id", v.ID), Attr("grund", "Eintrag unlesbar")});
  // Cleared once the entry is queued. A failure further up leaves the flag set, and the next
  // permitted cycle builds again.
  neubauErzwingen_ = false;
  // nachschub is logged as true only for a repeat with the same content; a due repeat whose
  // content has changed appears as an ordinary upload.
  log_.Info("Upload eingereiht",
            {Attr("periode", u.Periode), Attr("content_hash", inhalt),
             Attr("saldo_zeilen", static_cast<std::int64_t>(u.Salden.size())),
             Attr("zusammengefasst_bis", u.ZusammengefasstBis), Attr("zeilen_mit_uebertrag", zeilenMitUebertrag(u)),
             Attr("nachschub", nachschub && gleicherInhalt)});
  return Ok();
}

// ---- delivery ----

Status Dienst::stelleZu(const basis::Kontext& ktx) {
  // Lives for one call: the first refused date leads to a rebuild within this run, a second one
  // ends it with an error.
  bool schonAbgewiesen = false;
  while (true) {
    if (ktx.Beendet()) return *ktx.Ursache();
    // The upload is sent from its place in the state file, not copied; the markers are written
    // once the read has ended.
    std::optional<state::OutboxEintrag> faelliger;
    // Both optionals are filled by the callback alone, so they may be read only after the check
    // that an entry was due.
    std::optional<basis::Ergebnis<model::UploadResponse>> gesendet;
    auto faellig = zustand_.MitFaelligem(jetzt(), [&](const state::OutboxEintrag& eintrag, std::string_view json) {
      // Copied because the entry is still needed after the read has ended, for the log and for the
      // markers.
      faelliger = eintrag;
      gesendet.emplace(cloud_.UploadSalden(ktx, json));
    });
    if (!faellig) return faellig.error();
    if (!*faellig) {
      // Nothing is due, yet an entry may be waiting for its next attempt; its stored obstacle is
      // brought back so that it stays visible.
      hindernisDesWartendenKopfs();
      return Ok();
    }
    const state::OutboxEintrag& e = *faelliger;
    auto& antwort = *gesendet;
    if (antwort) {
      if (auto s = zugestellt(*antwort, e); !s) return s;
      continue;
    }
    // A stop during the call is no failed attempt: the entry stays as it was.
    if (ktx.Beendet()) return *ktx.Ursache();
    const auto* f = antwort.error().Als<Fehler>();
    if (f && f->Art == cloudclient::ArtSchnittAbweichend) {
      if (auto s = behandleSchnittAbweisung(ktx, antwort.error(), schonAbgewiesen, e); !s) return s;
      // The rebuilt upload is now in the outbox, and the next round of the loop picks it up.
      schonAbgewiesen = true;
      continue;
    }
    // Any other failure ends the run, so further due entries wait for the next call instead of
    // meeting the same trouble one after another.
    return behandleZustellfehler(antwort.error(), e);
  }
}

Status Dienst::zugestellt(const model::UploadResponse& antwort, const state::OutboxEintrag& e) {
  const auto& u = e.Upload;
  log_.Info(meldung::UploadZugestellt, {Attr("periode", u.Periode), Attr("status", antwort.Status),
                                        Attr("versuche", e.Versuche + 1), Attr("zusammengefasst_bis", u.ZusammengefasstBis)});
  {
    // The lock covers just the two status fields; the writes to the state file below run without
    // it.
    std::unique_lock lk(mu_);
    letzterCloudStatus_ = antwort.Status;
    letztePeriode_ = u.Periode;
  }
  if (auto s = zustand_.SpeichereHash(u.Periode, u.ContentHash); !s) return s;
  // Stores the counters carried by the upload, not the current ones, so a change made since then
  // still shows up as a jump.
  if (auto s = zustand_.SpeichereZaehler(u.SourceChangeCounters); !s) return s;
  // Records when the upload was queued, not when it arrived: the repeat interval measures the age
  // of the data. An upload that waited five hours is already five hours old on delivery.
  if (auto s = zustand_.SpeichereZustellung(u.Periode, e.EingereihtUm); !s) return s;
  if (auto s = zustand_.SpeichereFassung(u.SchemaVersion, u.Periode, u.ContentHash); !s) return s;
  if (auto s = uebernehmeSchnitt(antwort.ZusammengefasstBis, u.ZusammengefasstBis); !s) return s;
  // A delivery ends the series of refusals, so a later one starts again with the shortest wait.
  schnittAbweisungen_ = 0;
  // Removed last: an interruption before this point repeats the delivery instead of losing it.
  return zustand_.Erledigt(e.ID);
}

// Takes over the date the cloud names in a successful answer. An absent or unreadable date is no
// error, because the upload was accepted; an error here would keep the entry in the outbox and
// send it again.
Status Dienst::uebernehmeSchnitt(const std::optional<std::string>& antwort, const std::string& gesendet) {
  if (!antwort) return Ok();
  auto tag = timeutil::ParseStichtag(*antwort);
  if (!tag) {
    log_.Warn("Cloud nennt einen unlesbaren Schnitt — nicht übernommen", {Attr("zusammengefasst_bis", *antwort)});
    return Ok();
  }
  auto vorher = zustand_.Schnitt();
  if (!vorher) return vorher.error();
  // Avoids a write and a log line with each delivery while the date stays the same.
  if (*vorher && **vorher == *tag) return Ok();
  if (auto s = zustand_.SpeichereSchnitt(*tag); !s) return s;
  log_.Info("Schnitt der Cloud übernommen",
            {Attr("zusammengefasst_bis", *antwort),
             Attr("vorher_gespeichert", *vorher ? timeutil::DatumText(**vorher) : std::string()),
             Attr("gesendet", gesendet)});
  return Ok();
}

Status Dienst::behandleSchnittAbweisung(const basis::Kontext& ktx, const Error& fehler, bool schonAbgewiesen,
                                        const state::OutboxEintrag& e) {
  const Fehler* f = fehler.Als<Fehler>();
  const std::string genannt = f ? f->Schnitt : std::string();
  // Checked before anything is changed: with an unreadable date the entry stays in the outbox and
  // the stored date stays as it was.
  auto tag = timeutil::ParseStichtag(genannt);
  if (!tag)
    return Error::Kette(fmt::format("Cloud nennt einen unlesbaren Schnitt {}: {}", basis::Quote(genannt),
                                    tag.error().Text()),
                        tag.error());
  // The date is stored before the entry is removed. After an interruption between the two,
  // raeumeOutboxAuf finds an entry with a different date and drops it.
  if (auto s = zustand_.SpeichereSchnitt(*tag); !s) return s;
  if (auto s = zustand_.Erledigt(e.ID); !s) return s;
  // Set before the rebuild, since the entry is already gone: if the build fails, the flag makes a
  // later cycle build even without a counter jump.
  neubauErzwingen_ = true;

  const std::string& periode = e.Upload.Periode;
  const std::string& gesendet = e.Upload.ZusammengefasstBis;
  if (!schonAbgewiesen) {
    log_.Info("Cloud nennt einen anderen Schnitt — übernommen, der Upload wird neu gebaut",
              {Attr("periode", periode), Attr("gesendet", gesendet), Attr("zusammengefasst_bis", genannt)});
    const timeutil::Datum s = Stichtag();
    // The empty counters are not stored by this call: they would be saved for unchanged content
    // alone, and a forced build does not take that branch.
    if (schnittPasst(s, *tag)) return baueUndReiheEin(ktx, s, *tag, model::SourceChangeCounters{}, false, true);
    return Ok();
  }

  // Counts across calls, so the wait can grow from one refused rebuild to the next until a
  // delivery resets it.
  ++schnittAbweisungen_;
  const auto warte = backoffDauer(schnittAbweisungen_);
  neubauGesperrtBis_ = plus(jetzt(), warte);
  // Blocks one call of baueWennNoetig regardless of time, in addition to the time limit set above.
  neubauAuslassen_ = 1;
  if (imAnlauf())
    log_.Error("Cloud weist den Schnitt auch nach dem Neubau ab — Eintrag verworfen",
               {Attr("periode", periode), Attr("gesendet", gesendet), Attr("zusammengefasst_bis", genannt),
                Attr("fehler", fehler)});
  // Rounded up so that the message does not name too short a time: 1.2 s becomes 2 s.
  const auto sekunden = std::chrono::ceil<std::chrono::seconds>(warte).count();
  return Error::Kette(
      fmt::format("Cloud weist den Schnitt auch nach dem Neubau ab (gesendet {}, die Cloud nennt {}, Periode {}) — "
                  "Eintrag verworfen, der nächste Zyklus baut nicht, danach frühestens in {} s: {}",
                  gesendet, genannt, periode, sekunden, fehler.Text()),
      fehler);
}

Status Dienst::behandleZustellfehler(const Error& fehler, const state::OutboxEintrag& e) {
  const Fehler* f = fehler.Als<Fehler>();
  const auto& u = e.Upload;
  // An error without a cloud error counts as ArtSonstig and takes the default branch. In the other
  // cases f is therefore not null, and the one for ArtZuGross relies on that.
  const cloudclient::Art art = f ? f->Art : cloudclient::ArtSonstig;

  // The same content would be refused again, so the entry is dropped without a further attempt.
  // Hash and counters are not stored, because nothing was delivered.
  if (art == cloudclient::ArtUngueltig) {
    setzeHindernis(fmt::format("Cloud lehnt den Upload als ungültig ab (HTTP {}) — verworfen, Details im Protokoll",
                               fehlerStatus(fehler)));
    log_.Error("Payload von der Cloud dauerhaft abgelehnt — verworfen",
               {Attr("periode", u.Periode), Attr("content_hash", u.ContentHash), Attr("fehler", fehler),
                Attr("hinweis", "Vertragsverletzung im Connector — bitte pruefen")});
    return zustand_.Erledigt(e.ID);
  }

  std::string hindernis;
  std::chrono::nanoseconds warte{0};
  bool zuGross = false;
  switch (art) {
    case cloudclient::ArtVersion:
      // Pauses uploads, but the entry stays in the outbox and gets a next attempt time like the
      // others.
      setzePause(true, "Cloud lehnt die Veltrano-Version ab (409)");
      log_.Error("Cloud kennt diese DB-/Schemaversion nicht — Upload pausiert",
                 {Attr("periode", u.Periode), Attr("fehler", fehler)});
      break;
    case cloudclient::ArtSchnittUnplausibel:
      hindernis = fmt::format("{} (gesendeter Schnitt {}, Periode {})", kSchnittNichtAngenommen, u.ZusammengefasstBis,
                              u.Periode);
      log_.Error(kSchnittNichtAngenommen, {Attr("periode", u.Periode), Attr("zusammengefasst_bis", u.ZusammengefasstBis),
                                           Attr("versuche", e.Versuche + 1), Attr("fehler", fehler)});
      break;
    case cloudclient::ArtZuGross:
      // The same bytes would be refused again, so the entry waits for the repeat interval, after
      // which the period is read anew.
      zuGross = true;
      hindernis = fmt::format("Upload ist zu groß für die Cloud ({} Bytes, Periode {})", f->Bytes, u.Periode);
      log_.Error("Upload ist zu groß für die Cloud — nächster Versuch nach dem Nachschub-Takt",
                 {Attr("periode", u.Periode), Attr("bytes", f->Bytes), Attr("takt_h", kTaktH), Attr("fehler", fehler)});
      break;
    case cloudclient::ArtZertifikat:
      // Message and key come from meldungen.h because the self-test looks for exactly these in the
      // log.
      log_.Error(meldung::ZertifikatZurueckgewiesen,
                 {Attr(meldung::SchluesselFehler, fehler),
                  Attr("hinweis",
                       "Zertifikat pruefen — ist es beim Betreiber registriert und nicht widerrufen? (vtro-connector "
                       "selftest)")});
      break;
    default:
      // The cloud reports a different date by its code, but the error was not classified as
      // ArtSchnittAbweichend. Without a readable date there is nothing to adopt, so the entry is
      // tried again later.
      if (f && f->Code == "schnitt_abweichend")
        log_.Error("Cloud meldet einen abweichenden Schnitt, nennt aber keinen lesbaren Wert — späterer Versuch",
                   {Attr("periode", u.Periode), Attr("zusammengefasst_bis", u.ZusammengefasstBis),
                    Attr("versuche", e.Versuche + 1), Attr("fehler", fehler)});
      else
        log_.Warn("Upload nicht zugestellt — spaeterer Versuch",
                  {Attr("periode", u.Periode), Attr("versuche", e.Versuche + 1), Attr("fehler", fehler)});
      break;
  }

  warte = zuGross ? std::chrono::duration_cast<std::chrono::nanoseconds>(kNachschubTakt) : backoffDauer(e.Versuche);
  if (!hindernis.empty()) setzeHindernis(hindernis);
  // Stores the obstacle with the entry, so hindernisDesWartendenKopfs can show it in cycles where
  // no attempt is due.
  if (auto s = zustand_.FehlversuchMitGrund(e.ID, plus(jetzt(), warte), hindernis); !s) return s;
  // For the log alone: a failed count is ignored, and the result stays Ok because the failed
  // attempt has been recorded.
  if (auto anzahl = zustand_.OutboxAnzahl(); anzahl && *anzahl > 0)
    log_.Info("Outbox", {Attr("wartend", static_cast<std::int64_t>(*anzahl)),
                         Attr("naechster_versuch_in_s", std::chrono::duration_cast<std::chrono::seconds>(warte).count())});
  return Ok();
}

// An obstacle that is already set takes precedence. Otherwise the first entry of the outbox
// supplies the one stored with its last failed attempt, so the reason does not vanish during the
// wait.
void Dienst::hindernisDesWartendenKopfs() {
  if (!Hindernis().empty()) return;
  // The overview gives the entries without copying their uploads.
  auto liste = zustand_.Uebersicht();
  if (liste && !liste->first.empty() && !liste->first.front().Eintrag.Hindernis.empty())
    setzeHindernis(liste->first.front().Eintrag.Hindernis);
}

// Returns the time recorded by zugestellt, which is when the last delivered upload of the current
// period was queued; the value is empty if none is recorded.
basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> Dienst::LetzteZustellung() {
  return zustand_.LetzteZustellung(timeutil::MonatText(Stichtag()));
}

}  // namespace vtro::app
