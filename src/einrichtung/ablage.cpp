// Placing the running program at its fixed place, and pruning the backups there.
#include "einrichtung/ablage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "dateirechte/dateirechte.h"
#include "einrichtung/ablage_intern.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"

namespace vtro::einrichtung {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

// Joins with the platform's first separator and does not look whether `a` already ends in one.
std::string verbinde(const std::string& a, std::string_view b) {
  return a + plattform::Trenner().front() + std::string(b);
}

bool istTrenner(char c) { return plattform::Trenner().find(c) != std::string_view::npos; }

// Puts the cause's text behind the prefix and keeps the cause in the chain, so callers can still
// ask the result for it with Ist or Als.
Error kette(std::string_view prefix, const Error& ursache) { return Error::Kette(std::string(prefix) + ursache.Text(), ursache); }

// Returns the raw 32 digest bytes, not hex: good for comparing, not for printing.
std::string sha256(std::string_view daten) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(daten.data(), daten.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), n);
}

// True only if the error carries a Systemfehler with exactly this number; an error of another kind
// gives false.
bool fehltNummer(const Error& e, int nummer) {
  const auto* f = e.Als<plattform::Systemfehler>();
  return f != nullptr && f->nummer == nummer;
}

Ergebnis<std::string> dateiLesen(const std::string& pfad) {
  // NichtBlockierend: a FIFO in place of the program must not hang the placement.
  auto d = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NieVerweis | plattform::NichtBlockierend);
  if (!d) return d.error();
  auto info = d->Abfragen();
  if (!info) return info.error();
  // Asked of the open handle rather than the path, so the kind checked belongs to the very file
  // that is read next.
  if (info->art != plattform::Art::Datei) return plattform::SystemFehler(info->art == plattform::Art::Ordner ? EISDIR : EINVAL);
  return d->Rest();
}

// The folders from the top of the path down to `ordner` itself: "/a", "/a/b", … (on Windows
// starting below the drive, "C:\\a", …).
std::vector<std::string> ordnerKette(const std::string& ordner) {
  std::vector<std::string> kette;
  for (std::size_t i = 1; i <= ordner.size(); ++i) {
    // Cuts at the first of a run of separators and at the end of the path. "/a/b" gives "/a" at i
    // = 2 and "/a/b" at i = 4, and the root is put in front afterwards; "a//b" gives "a" only
    // once.
    if (i == ordner.size() || (istTrenner(ordner[i]) && !istTrenner(ordner[i - 1]))) {
      std::string teil = ordner.substr(0, i);
      // Drops a bare drive such as "C:", which is not a folder of its own.
      if (!teil.empty() && teil.back() != ':') kette.push_back(teil);
    }
  }
  // The root itself ("/") belongs to the chain on Linux.
  if (!ordner.empty() && istTrenner(ordner.front())) kette.insert(kette.begin(), std::string(1, ordner.front()));
  return kette;
}

}  // namespace

// Every field has a fixed width with leading zeros, so sorting the names as text sorts them by
// time, which KopieAufraeumen relies on. Hyphens stand in for the colons that Windows forbids in
// file names. Fractions are cut downwards: 07:08:09.9 becomes 07-08-09.
std::string ZeitStempel(std::chrono::system_clock::time_point t) {
  const auto sekunden = std::chrono::floor<std::chrono::seconds>(t);
  const auto tage = std::chrono::floor<std::chrono::days>(sekunden);
  const std::chrono::year_month_day ymd(tage);
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms(sekunden - tage);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Ergebnis<std::string> TemporaerSchreiben(const std::string& ordner, std::string_view inhalt) {
  auto tmp = dateirechte::GeschuetztVorbereiten(ordner, inhalt, {".vtro-exe-", 0700});
  if (tmp) return tmp;
  const Error& e = tmp.error();
  // Every error of GeschuetztVorbereiten has to carry a SchreibFehler, because the failed step is
  // read from it straight away.
  const auto* f = e.Als<dateirechte::SchreibFehler>();
  switch (f->schritt) {
    case dateirechte::Schreibschritt::Anlegen:
      return kette("temporäre Datei nicht anlegbar: ", e);
    case dateirechte::Schreibschritt::Rechte:
      return dateirechte::SchreibFehlerText(e);
    case dateirechte::Schreibschritt::Oeffnen:
      return kette("temporäre Datei nicht erneut öffenbar: ", e);
    case dateirechte::Schreibschritt::Schreiben:
      return kette("Schreiben fehlgeschlagen: ", e);
    case dateirechte::Schreibschritt::Schliessen:
      return kette("Schliessen fehlgeschlagen: ", e);
    case dateirechte::Schreibschritt::Zuruecklesen:
      return kette("Programmdatei nicht zurücklesbar: ", e);
    case dateirechte::Schreibschritt::Abweichung:
      return Error::Kette(
          "die Programmdatei ist fehlerhaft geschrieben worden (Prüfsumme weicht ab) — bitte erneut versuchen", e);
    // These steps belong to the second half of the protected write; should one turn up, its error
    // goes out unchanged. Naming them instead of using a default lets switch warnings point out a
    // newly added step.
    case dateirechte::Schreibschritt::Ersetzen:
    case dateirechte::Schreibschritt::Pruefen:
      break;
  }
  return e;
}

std::string ProgrammVerzeichnis(const plattform::Plattform& p) {
  const std::string pd = p.ProgramData();
  if (pd.empty()) return "";
  return verbinde(verbinde(pd, "VtroConnector"), "bin");
}

std::string ProgrammPfad(const plattform::Plattform& p) {
  const std::string ordner = ProgrammVerzeichnis(p);
  return ordner.empty() ? "" : verbinde(ordner, plattform::ProgrammDatei);
}

std::string ProgrammVerzeichnis() { return ProgrammVerzeichnis(plattform::System()); }
std::string ProgrammPfad() { return ProgrammPfad(plattform::System()); }

AblageUmgebung SystemUmgebung() {
  AblageUmgebung u;
  u.programmVerzeichnis = ProgrammVerzeichnis();
  u.eigenerPfad = [] { return plattform::EigenerPfad(); };
  u.eigenerInhalt = []() -> Ergebnis<std::string> {
    auto d = plattform::EigeneDateiOeffnen();
    if (!d) return d.error();
    return d->Rest();
  };
  u.ersetzen = [](const std::string& von, const std::string& nach) { return plattform::Ersetzen(von, nach); };
  return u;
}

// Checks from the top down and stops at the first refusal, so the error names the highest
// offending folder. Folders that do not exist yet have to pass, because a first placement comes
// through here before it creates them.
Status ProgrammOrtPruefen(const std::string& ordner) {
  if (ordner.empty()) return Ok();
  // Nobody but the admitted accounts may be able to change the folders on the way or the file.
  for (const std::string& o : ordnerKette(ordner))
    if (Status s = dateirechte::OrdnerSchutzPruefen(o); !s) return s.error();
  return dateirechte::EigentuemerPruefen(verbinde(ordner, plattform::ProgrammDatei));
}

Ergebnis<Selbstablage> ProgrammAblegen() { return ProgrammAblegen(SystemUmgebung()); }

// Everything that can fail early comes first: checks, reading and the verified temporary copy.
// Only then does the old program get its backup name, and the replacement is the last step that
// can fail, so an error leaves the old program in place.
Ergebnis<Selbstablage> ProgrammAblegen(const AblageUmgebung& u) {
  auto eigen = u.eigenerPfad();
  if (!eigen) return kette("eigenen Pfad nicht ermittelbar: ", eigen.error());
  Selbstablage ab;
  auto aufgeloest = plattform::VerweiseAufgeloest(*eigen);
  // A path whose links cannot be resolved is used as reported; this alone does not stop the
  // placement.
  ab.Herkunft = aufgeloest ? *aufgeloest : *eigen;

  if (u.programmVerzeichnis.empty()) {
    ab.Pfad = ab.Herkunft;
    ab.SchonAmPlatz = true;
    return ab;
  }
  const std::string& ordner = u.programmVerzeichnis;
  const std::string ziel = verbinde(ordner, plattform::ProgrammDatei);
  ab.Pfad = ziel;
  // The caller runs the program from there with the highest rights, so this holds also when
  // nothing is to be written.
  if (Status s = ProgrammOrtPruefen(ordner); !s) return s.error();

  if (dateirechte::GleicherPfad(ab.Herkunft, ziel)) {
    ab.SchonAmPlatz = true;
    return ab;
  }
  // The same file under another spelling of the path (e.g. a linked folder on the way).
  if (auto a = plattform::Abfragen(ab.Herkunft, true), b = plattform::Abfragen(ziel, false);
      a && b && b->art == plattform::Art::Datei && a->geraet == b->geraet && a->knoten == b->knoten) {
    // Device and inode agree, so both paths name one file. Going on would replace the program with
    // a copy of itself and leave a needless backup.
    ab.SchonAmPlatz = true;
    return ab;
  }

  auto inhalt = u.eigenerInhalt();
  if (!inhalt) return kette(fmt::format("eigene Datei nicht lesbar ({}): ", ab.Herkunft), inhalt.error());
  const std::string summe = sha256(*inhalt);
  // Clears what broken-off runs left behind, even if the comparison below then finds nothing to
  // copy. The prefix must match the one in TemporaerSchreiben.
  dateirechte::TempResteEntfernen(ordner, ".vtro-exe-");
  // With equal content both Kopiert and SchonAmPlatz stay false: the program ran from elsewhere,
  // but its place is up to date. A target that cannot be read, be it missing or a FIFO, counts as
  // different and gets replaced.
  if (auto vorhanden = dateiLesen(ziel); vorhanden && sha256(*vorhanden) == summe) return ab;

  if (Status s = dateirechte::AnlegenUndAbsichern(ordner, 0700); !s) return kette("Programmverzeichnis: ", s.error());

  auto tmp = TemporaerSchreiben(ordner, *inhalt);
  if (!tmp) return tmp.error();
  // Removes the temporary file on every return from here on. After a successful replacement the
  // name is already gone, so the deletion finds nothing and its result is ignored.
  struct Aufraeumen {
    std::string pfad;
    ~Aufraeumen() { (void)plattform::Loeschen(pfad); }
  } aufraeumen{*tmp};

  // The previous program keeps a second name; the program path itself never goes missing.
  std::string sicherung;
  auto alt = plattform::Abfragen(ziel, false);
  // Only ENOENT means that there is no previous program. With any other error something may be
  // there that could not be looked at, so the placement ends with that error instead of replacing
  // it without a backup.
  if (alt || !fehltNummer(alt.error(), ENOENT)) {
    // The stamp counts whole seconds and a hard link never replaces a file, so a second placement
    // within the same second fails here and leaves the earlier backup alone.
    sicherung = fmt::format("{}.bak-{}", ziel, ZeitStempel(u.jetzt()));
    Status s = alt ? plattform::HartVerweisAnlegen(ziel, sicherung) : Status(alt.error());
    if (!s)
      return Error::Kette(fmt::format("die vorhandene Programmdatei lässt sich nicht wegsichern: {}\n"
                                      "    Läuft der Dienst gerade? `vtro-connector dienst anhalten`\n"
                                      "    Die bisherige Fassung ist unverändert an ihrem Platz.",
                                      s.error().Text()),
                          s.error());
  }

  if (Status s = u.ersetzen(*tmp, ziel); !s) {
    // The old program is still in place: this run's backup name is of no use.
    if (!sicherung.empty()) (void)plattform::Loeschen(sicherung);
    return Error::Kette(fmt::format("die neue Programmdatei konnte nicht an ihren Platz: {}\n"
                                    "    Die bisherige Fassung ist unverändert an ihrem Platz.",
                                    s.error().Text()),
                        s.error());
  }
  plattform::OrdnerSichern(ordner);
  ab.Kopiert = true;
  ab.Sicherung = sicherung;
  return ab;
}

void KopieAufraeumen(const std::string& ordner, int behalten, const std::string& verschont) {
  if (ordner.empty()) return;
  auto eintraege = plattform::OrdnerLesen(ordner);
  if (!eintraege) return;
  const std::string praefix = std::string(plattform::ProgrammDatei) + ".bak-";
  std::vector<std::string> namen;
  for (const auto& e : *eintraege)
    if (e.art != plattform::Art::Ordner && e.name.starts_with(praefix) && e.name != verschont)
      namen.push_back(e.name);
  // Oldest first, thanks to the fixed-width stamp in the names.
  std::sort(namen.begin(), namen.end());
  // A negative count is treated as 0, which deletes every backup except the spared one.
  std::size_t n = behalten < 0 ? 0 : static_cast<std::size_t>(behalten);
  // The spared backup counts among those kept.
  if (!verschont.empty() && n > 0 && std::any_of(eintraege->begin(), eintraege->end(), [&](const auto& e) {
        return e.name == verschont && e.art != plattform::Art::Ordner;
      }))
    --n;
  // Deletes from the oldest end. With `behalten` 3 and five backups, i runs over 0 and 1. If one
  // of the five is spared, four names remain and n is 2, so again two go and three stay. Adding n
  // to i avoids size() - n, which would wrap when there are fewer backups than should be kept.
  for (std::size_t i = 0; i + n < namen.size(); ++i) (void)plattform::Loeschen(verbinde(ordner, namen[i]));
}

void KopieAufraeumen(int behalten) { KopieAufraeumen(ProgrammVerzeichnis(), behalten); }

}  // namespace vtro::einrichtung
