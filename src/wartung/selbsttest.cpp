// The self-test's checks, judgements and texts.
#include "wartung/selbsttest.h"

#include <cerrno>
#include <fmt/format.h>

#include "app/waechter.h"
#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "deployment/betreiber.h"
#include "logging/logging.h"
#include "plattform/datei.h"
#include "plattform/woerter.h"
#include "plattform/zeit.h"
#include "salden/salden.h"
#include "versiongate/versiongate.h"
#include "zertifikat/zertifikat.h"

namespace vtro::wartung {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

// Holds only a view, so the text behind Woerter().Regel has to live as long as this block can be
// printed.
const std::string_view kRegel = plattform::Woerter().Regel;
// Set into longer sentences after a dash, and in the Gescheitert text a clause follows it; hence
// the small initial and no full stop.
constexpr std::string_view kOffen = "ob die Cloud das Zertifikat anerkennt, bleibt offen";
constexpr std::string_view kUploadNein = "nein — Inhalt unverändert und der letzte Upload ist jünger als der Nachschub-Takt";

std::string offenePfade(int offen) {
  return fmt::format("{} Pfad(e) liegen offen — `vtro-connector rechte` schliesst sie", offen);
}

// An error that carries no Systemfehler yields 0, which equals none of the errno values compared
// below. rechteBlock therefore reports such an error as OFFEN instead of skipping the path.
int systemfehlerNummer(const Error& e) {
  const auto* f = e.Als<plattform::Systemfehler>();
  return f == nullptr ? 0 : f->nummer;
}

// DD.MM.YYYY of a UTC reading.
std::string tagText(std::int64_t sekunden) {
  // floor rounds towards the past, so a reading before 1970 lands on the right day too: 86399
  // gives 01.01.1970 and -1 gives 31.12.1969, where truncation would give 01.01.1970.
  const auto tag = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(sekunden)));
  const std::chrono::year_month_day d(tag);
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

// DD.MM.YYYY HH:MM:SS in the machine's local time.
std::string ortszeitText(const timeutil::Zeitpunkt& t) {
  const auto o = plattform::LokaleZeit(t.sekunden);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", o.tag, o.monat, o.jahr, o.stunde, o.minute, o.sekunde);
}

// Reads a whole ordinary file of at most 1 MiB (a certificate file is a few KiB).
Ergebnis<std::string> dateiLesen(const std::string& pfad) {
  constexpr std::size_t kHoechstens = 1024 * 1024;
  // The kind of file is checked on the open handle, after opening. A blocking open of a named pipe
  // could wait for a writer before that check is ever reached.
  auto d = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NichtBlockierend);
  if (!d) return d.error();
  auto info = d->Abfragen();
  if (!info) return info.error();
  if (info->art != plattform::Art::Datei) return Error("keine gewöhnliche Datei");
  // Only an early exit: the file may still grow before or while it is read, so the bytes actually
  // read are checked again below.
  if (info->groesse > kHoechstens) return Error("größer als 1 MiB");
  // One byte more than allowed, so that exactly 1 MiB is accepted, while a filled buffer proves
  // that the file is longer.
  std::string text(kHoechstens + 1, '\0');
  std::size_t gelesen = 0;
  // A read may deliver less than was asked for; only 0 bytes mean the end of the file.
  while (gelesen < text.size()) {
    auto n = d->Lesen(text.data() + gelesen, text.size() - gelesen);
    if (!n) return n.error();
    if (*n == 0) break;
    gelesen += *n;
  }
  if (gelesen > kHoechstens) return Error("größer als 1 MiB");
  text.resize(gelesen);
  return text;
}

}  // namespace

// ---- output ----

void Befundliste::Ueberschrift(std::string_view text) {
  if (!ersteUeberschrift_) aus_ << "\n";
  ersteUeberschrift_ = false;
  aus_ << text << "\n";
}
void Befundliste::InOrdnung(std::string_view text) { aus_ << "  in Ordnung    " << text << "\n"; }
// Only this kind of line raises the count that zustandsfreieBefunde returns and gesperrtUrteil
// turns into an error. InOrdnung and Hinweis leave the verdict as it is.
void Befundliste::Befund(std::string_view text) {
  aus_ << "  BEFUND        " << text << "\n";
  ++befunde_;
}
void Befundliste::Hinweis(std::string_view text) { aus_ << "  Hinweis       " << text << "\n"; }

// ---- access rules ----

int rechteBlock(const std::vector<Schutzziel>& ziele, std::ostream& aus) {
  // Each path ends in exactly one outcome: missing, in order, not checkable or open. Only the open
  // ones are counted in the return value.
  aus << fmt::format("Dateirechte ({})\n", kRegel);
  int offen = 0;
  for (const Schutzziel& z : ziele) {
    // A link counts as present: the check then names it.
    auto info = plattform::Abfragen(z.pfad, false);
    if (!info) {
      const int n = systemfehlerNummer(info.error());
      // ENOTDIR means that a parent in the path is not a folder, so the path itself cannot exist
      // either.
      if (n == ENOENT || n == ENOTDIR) {
        aus << fmt::format("  übersprungen  {} — existiert noch nicht\n", z.pfad);
        continue;
      }
    }
    // A failed query becomes the status itself and runs through the same sorting as a failed
    // check: EACCES ends as not checkable, an I/O error as OFFEN.
    Status s = info ? dateirechte::Pruefen(z.pfad) : Status(info.error());
    if (s) {
      aus << fmt::format("  in Ordnung    {}\n", z.pfad);
      continue;
    }
    // Without the rights to look, nothing can be said about the rule: not open, not closed.
    if (const int n = systemfehlerNummer(s.error()); n == EACCES || n == EPERM) {
      aus << fmt::format("  übersprungen  {} — nicht prüfbar: {}\n", z.pfad, s.error().Text());
      continue;
    }
    aus << fmt::format("  OFFEN         {}\n                {}\n                {}\n", z.pfad, z.zweck,
                       s.error().Text());
    ++offen;
  }
  aus << "\n";
  return offen;
}

// ---- database ----

std::string saldocalcAbhilfe(const Error& fehler) {
  // The cause comes first and a full stop is appended here, so the error's text should not end
  // with one. Both the locked mode's finding and the error of EigenPruefen use this text.
  return fehler.Text() +
         ". Beim nächsten Neuaufbau bricht der Payload-Bau damit ab, "
         "danach lädt der Connector nichts mehr hoch (Protokoll: „Payload-Bau: …\"); "
         "die Bestätigungen betrifft das nicht. Abhilfe: im Veltrano „Datenbank "
         "Einstellungen\" öffnen, das Häkchen „Saldoberechnung: Eingang-Ausgang / "
         "Ausgang-Eingang\" einmal umschalten und wieder zurück, dann OK — erst eine "
         "Änderung lässt es speichern, und dabei schreibt es 0 oder 1.";
}

std::string gruppenHinweis(const db::SystemInfo& si) {
  // Expects at least one group to be set; datenbankBefunde asks Gruppeneinschraenkung() first.
  // With both empty the text would speak of the Ladungsträger and an empty group name.
  const bool tp = !si.OwnerTPGruppe.empty();
  const bool lt = !si.OwnerLTGruppe.empty();
  const std::string_view was = tp && lt ? "die Tauschpartner und Ladungsträger"
                               : tp     ? "die Tauschpartner"
                                        : "die Ladungsträger";
  return fmt::format(
      "{}: ausgewertet werden nur {} der Gruppe „{}\", wie im Veltrano mit gesperrtem Gruppenfilter. Was nicht zur "
      "Gruppe gehört, fehlt in den Aufstellungen.",
      "Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet", was,
      tp ? si.OwnerTPGruppe : si.OwnerLTGruppe);
}

// The two results are judged independently: when the system info cannot be read, the hardening
// still gets its line.
void datenbankBefunde(Befundliste& l, const Ergebnis<db::SystemInfo>& si, const Ergebnis<bool>& haertung) {
  if (!si) {
    l.Befund(fmt::format("vtro_ext.v_systeminfo nicht lesbar: {}", si.error().Text()));
  } else {
    const auto tor = versiongate::PruefeVersionen(si->DBVersion, si->ExtSchemaVersion);
    if (tor.Offen)
      l.InOrdnung(fmt::format("Veltrano {}, Schema {}", si->DBVersion, si->ExtSchemaVersion));
    else
      l.Befund(fmt::format("{} Der Connector pausiert damit ({}).", tor.Grund, tor.Code));

    // Only a positive key names a company: 7 is in order, while 0 (not set) and -5 (invalid) are
    // findings with different texts, because the remedy differs.
    if (si->OwnerTPKey == 0)
      l.Befund("keine Eigenfirma gesetzt (vtro_ext.config['owner_tp_key']) — der Connector pausiert damit");
    else if (si->OwnerTPKey < 0)
      l.Befund(fmt::format(
          "Eigenfirma ungültig (vtro_ext.config['owner_tp_key'] = {}) — der Connector pausiert damit", si->OwnerTPKey));
    else
      l.InOrdnung(fmt::format("Eigenfirma: Tauschpartner {}", si->OwnerTPKey));

    // A valid value prints nothing; only a violation appears, together with its remedy.
    if (Status s = salden::PruefeSaldocalc(si->Saldocalc); !s) l.Befund(saldocalcAbhilfe(s.error()));
    if (si->Gruppeneinschraenkung()) l.Hinweis(gruppenHinweis(*si));
  }

  // Two layers: !haertung means that the query failed, *haertung is its answer. Testing the result
  // alone would report a database without effective hardening as in order.
  if (!haertung)
    l.Befund(fmt::format("Härtung nicht prüfbar: {}", haertung.error().Text()));
  else if (*haertung)
    l.InOrdnung("Härtung greift — der Kern ist verschlossen");
  else
    l.Befund(
        "die Härtung greift nicht — vtro_connector kommt an das Kernschema. Sonst hält sie ein Event-Trigger, auch "
        "nach einem Update oder dem Rückweg des Veltranos; die Installationsdatei starten und „Härtung prüfen und "
        "erneuern\" wählen.");
}

// ---- certificate ----

void zertifikatBefund(Befundliste& l, const std::string& pfad, std::chrono::system_clock::time_point jetzt) {
  // Every path through this function writes exactly one line, so a certificate adds at most one to
  // the count of findings.
  auto text = dateiLesen(pfad);
  if (!text) {
    l.Befund(fmt::format("{} nicht lesbar: {}", pfad, text.error().Text()));
    return;
  }
  auto k = zertifikat::ErstesZertifikat(*text);
  if (!k) {
    // A file without any PEM block gets its own short text; every other parse failure shows its
    // cause.
    if (k.error().Ist(zertifikat::ErrKeinPem))
      l.Befund(fmt::format("{} ist kein PEM-Zertifikat", pfad));
    else
      l.Befund(fmt::format("{} nicht auswertbar: {}", pfad, k.error().Text()));
    return;
  }
  const std::string bis = tagText(k->GueltigBis.time_since_epoch().count());
  const auto rest = k->GueltigBis - std::chrono::time_point_cast<std::chrono::seconds>(jetzt);
  // Whole days, cut off, for display only: 47 hours left read as 1 Tag, 23 hours as 0 Tagen. The
  // grade comes from the remaining seconds, so this rounding cannot move a certificate into
  // another grade.
  const auto tage = std::chrono::duration_cast<std::chrono::hours>(rest).count() / 24;
  switch (app::ZertBewerten(std::chrono::duration_cast<std::chrono::seconds>(rest))) {
    case app::ZertStufe::Abgelaufen:
      l.Befund(fmt::format("ABGELAUFEN am {} — bitte bei uns melden", bis));
      break;
    case app::ZertStufe::Fehler:
      l.Befund(fmt::format("läuft in {} {} ab ({}) — bitte bei uns melden", tage, tage == 1 ? "Tag" : "Tagen", bis));
      break;
    case app::ZertStufe::Warnung:
      l.Hinweis(fmt::format("läuft in {} Tagen ab ({}) — bitte bald bei uns melden", tage, bis));
      break;
    case app::ZertStufe::Gut:
      l.InOrdnung(fmt::format("gültig bis {} ({})", bis, k->CN));
      break;
  }
}

// ---- the service's log ----

std::optional<std::string> vorigeProtokolldatei(const std::string& logDatei) {
  // Looks beside the log for files named stem, hyphen, anything, ending. For connector.log the
  // stem is "connector-" and the ending ".log", so connector-2026-01-31.log matches. The separator
  // stays part of the folder, so the name can simply be appended at the end.
  const auto schnitt = logDatei.find_last_of(plattform::Trenner());
  const std::string ordner = schnitt == std::string::npos ? "." : logDatei.substr(0, schnitt + 1);
  const std::string name = schnitt == std::string::npos ? logDatei : logDatei.substr(schnitt + 1);
  // A name without a dot has an empty ending; then every file that starts with the stem and the
  // hyphen matches.
  const auto punkt = name.rfind('.');
  const std::string stamm = (punkt == std::string::npos ? name : name.substr(0, punkt)) + "-";
  const std::string endung = punkt == std::string::npos ? "" : name.substr(punkt);

  auto eintraege = plattform::OrdnerLesen(ordner);
  // An unreadable folder counts as having no predecessor: the older file is a welcome addition,
  // not a requirement.
  if (!eintraege) return std::nullopt;
  std::optional<std::string> bester;
  for (const auto& e : *eintraege) {
    // Folders and links are left out, and so is the current log itself, which protokollLesen reads
    // separately.
    if (e.art != plattform::Art::Datei || plattform::NamenGleich(e.name, name)) continue;
    // The length is tested first: it keeps the subtraction below from wrapping around on short
    // names and stops stem and ending from sharing characters.
    if (e.name.size() < stamm.size() + endung.size() || e.name.compare(0, stamm.size(), stamm) != 0 ||
        e.name.compare(e.name.size() - endung.size(), endung.size(), endung) != 0)
      continue;
    // The greatest name in byte order wins. That is the newest file only as long as the part after
    // the hyphen sorts by time, as in 2026-02-01 after 2026-01-31; a change to the naming of
    // rotated files has to keep this.
    if (!bester || e.name > *bester) bester = e.name;
  }
  if (!bester) return std::nullopt;
  // Without a separator in the input the bare name is returned. The folder is then ".", with no
  // separator behind it, and joining the two would produce a wrong name.
  return schnitt == std::string::npos ? *bester : ordner + *bester;
}

// Hands the lines to the reader one by one in file order. After a failure the lines already handed
// over stay in the reader; protokollLesen accepts that for the older file.
Status protokollDateiLesen(const std::string& pfad, app::ProtokollLeser& leser) {
  constexpr std::size_t kAnfang = 64 * 1024;
  constexpr std::size_t kHoechstens = 1024 * 1024;
  auto d = logging::ZumLesenOeffnen(pfad);
  if (!d) return d.error();
  auto info = d->Abfragen();
  if (!info) return info.error();
  if (info->art != plattform::Art::Datei) return Error(fmt::format("{} ist keine gewöhnliche Datei", pfad));

  // The unread rest of the buffer is the start of a line whose end has not come yet.
  std::string puffer;
  puffer.reserve(kAnfang);
  std::string block(kAnfang, '\0');
  // The view points into the buffer and is valid only during the call, since the buffer is changed
  // afterwards.
  auto zeile = [&](std::string_view z) {
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    leser.Zeile(z);
  };
  while (true) {
    auto n = d->Lesen(block.data(), block.size());
    if (!n) return Error::Umhuellen(fmt::format("read {}: ", pfad), n.error());
    if (*n == 0) break;
    puffer.append(block.data(), *n);
    std::size_t anfang = 0;
    // The condition assigns `ende` before it is used. With "a\nb\nc" in the buffer the loop passes
    // on a and b and leaves `anfang` at 4, so that c waits for its newline.
    for (std::size_t ende; (ende = puffer.find('\n', anfang)) != std::string::npos; anfang = ende + 1)
      zeile(std::string_view(puffer).substr(anfang, ende - anfang));
    // Removed once per block, after the loop: erasing inside it would shift the text under
    // `anfang` and move the rest again for every line.
    puffer.erase(0, anfang);
    // At this point the buffer holds nothing but one unfinished line, so this bounds the memory
    // used. Unlike LetzteZeilen, which skips an overlong line, reading ends here with an error.
    if (puffer.size() >= kHoechstens)
      return Error(fmt::format("{}: eine Zeile ist länger als 1 MiB", pfad));
  }
  // A last line without a newline counts as well.
  if (!puffer.empty()) zeile(puffer);
  return Ok();
}

Ergebnis<app::Protokollbefund> protokollLesen(const std::string& logDatei) {
  if (logDatei.empty()) return Error("der Dienst schreibt kein Protokoll als Datei (VTRO_LOG_DATEI ist leer)");
  // One reader takes in both files, the older one first, so that the lines arrive in the order of
  // time across a rotation.
  app::ProtokollLeser leser;
  // Read first, so that a rotation shortly before leaves the newest state visible.
  if (auto vorige = vorigeProtokolldatei(logDatei)) (void)protokollDateiLesen(*vorige, leser);
  // The older file may fail without consequence, the current one may not: without it nothing could
  // be said about the service's present state.
  if (Status s = protokollDateiLesen(logDatei, leser); !s) return s.error();
  return leser.Befund();
}

void anerkennungBefunde(Befundliste& l, const Ergebnis<app::Protokollbefund>& befund) {
  // Of all outcomes here only a rejected certificate is a finding. An unreadable log, a failed
  // fetch or an empty log prove nothing about the certificate and remain hints.
  if (!befund) {
    l.Hinweis(fmt::format("Protokoll des Dienstes nicht lesbar ({}) — {}", befund.error().Text(), kOffen));
    return;
  }
  const auto& b = *befund;
  switch (b.Stand) {
    case app::Protokollstand::Anerkannt:
      l.InOrdnung(fmt::format("die Cloud hat das Zertifikat des laufenden Dienstes anerkannt (Protokoll, {})",
                              ortszeitText(b.Zeit)));
      return;
    case app::Protokollstand::Abgewiesen:
      l.Befund(fmt::format(
          "die Cloud weist das Zertifikat des laufenden Dienstes zurück (Protokoll, {}): {} — der Connector kann so "
          "weder hochladen noch Bestätigungen abholen. Bitte kurze Mail an {}",
          ortszeitText(b.Zeit), b.Fehlertext, deployment::SupportEmail()));
      return;
    case app::Protokollstand::Gescheitert:
      l.Hinweis(fmt::format("der letzte Kommando-Abruf des Dienstes scheiterte (Protokoll, {}): {} — {}, bis ein "
                            "Abruf gelingt",
                            ortszeitText(b.Zeit), b.Fehlertext, kOffen));
      return;
    case app::Protokollstand::Nichts:
      // The only state that goes on past the switch; the others have written their line and
      // returned.
      break;
  }
  // Start is optional. Where it is known, the missing fetch may just be a matter of time, so the
  // text advises looking again; otherwise the question stays open.
  if (b.Start)
    l.Hinweis(fmt::format(
        "seit dem Start des Dienstes ({}) steht noch kein Kommando-Abruf im Protokoll — in einer Minute noch einmal "
        "nachsehen",
        ortszeitText(*b.Start)));
  else
    l.Hinweis(fmt::format("im Protokoll des Dienstes steht kein Kommando-Abruf — {}", kOffen));
}

void anerkennungPruefen(Befundliste& l, const config::Config& cfg) {
  // The judgement rests on lines the service writes at level info. With a coarser level their
  // absence would look like a service that never fetched, so the log is not read at all.
  if (!logging::SchreibtInfo(cfg.LogLevel)) {
    l.Hinweis(fmt::format("VTRO_LOG_LEVEL={} — der Dienst protokolliert Start und gelungene Abrufe erst ab Stufe info; "
                          "ob die Cloud das Zertifikat anerkennt, bleibt offen",
                          cfg.LogLevel));
    return;
  }
  anerkennungBefunde(l, protokollLesen(cfg.LogDatei));
}

// ---- the locked mode ----

int zustandsfreieBefunde(const basis::Kontext& ktx, const config::Config& cfg, const Pruefmittel& m,
                         std::ostream& aus) {
  // One limit shared by opening and both queries: if connecting takes 20 of the 30 seconds, 10
  // remain for the rest. The network check further down does not receive this context and is not
  // bounded by it.
  const basis::Kontext frist = ktx.MitZeitlimit(std::chrono::seconds(30));
  Befundliste l(aus);

  l.Ueberschrift("Datenbank");
  if (auto store = db::Store::Open(frist, cfg.DBDSN); !store) {
    l.Befund(fmt::format("nicht erreichbar: {}", store.error().Text()));
  } else {
    l.InOrdnung("Verbindung steht");
    // Both queries run before anything is judged, so a failure of the first does not hide the
    // answer of the second.
    const auto si = store->SystemInfo(frist);
    const auto haertung = store->HaertungHaelt(frist);
    datenbankBefunde(l, si, haertung);
    // Closed before the certificate and network checks, so the customer's database connection is
    // not held while those run.
    store->Close();
  }

  l.Ueberschrift("Zertifikat");
  zertifikatBefund(l, cfg.CertDatei, m.jetzt());

  l.Ueberschrift("Weg zur Cloud");
  const auto pruefung = m.netz(cfg);
  // An unusable CA file stops the service at its next start: that is a fault of this machine.
  if (!pruefung) {
    l.Befund(pruefung.error().Text());
  } else if (const einrichtung::NetzErgebnis& netz = *pruefung; netz.Anerkannt) {
    l.InOrdnung(fmt::format("{} — {}", cfg.CloudURL, netz.Text));
    if (netz.GueltigBis != einrichtung::NetzErgebnis::kKeinZeitpunkt)
      l.InOrdnung(fmt::format("Serverzertifikat gültig bis {}", tagText(netz.GueltigBis.sekunden)));
  } else if (pruefung->FalscherPort) {
    // A wrong port is a finding because the configured address has to be corrected; other failures
    // on the way to the cloud stay hints and do not raise the count.
    l.Befund(pruefung->Text);
  } else {
    l.Hinweis(pruefung->Text);
  }

  // Starts as false, so a reading that does not touch the flag is shown as in order.
  bool uhrKritisch = false;
  // The clock reading is optional, and without it or with an empty text no line appears. jetzt and
  // netz are called without such a test and therefore have to be set.
  if (const std::string uhr = m.uhr ? m.uhr(cfg.StateFile, &uhrKritisch) : ""; !uhr.empty()) {
    if (uhrKritisch)
      l.Befund("Uhr " + uhr);
    else
      l.InOrdnung("Uhr " + uhr);
  }

  l.Ueberschrift("Anerkennung durch die Cloud (laut Protokoll des Dienstes)");
  anerkennungPruefen(l, cfg);
  return l.Befunde();
}

void gesperrtAbschluss(std::ostream& aus, bool mitUpload) {
  aus << "\n"
      << "Übersprungen (der Dienst hält die Zustandsdatei):\n"
      << "  Prüfzyklus und Outbox — sie leben in der Zustandsdatei\n"
      << "  eigener Kommando-Abruf — den macht gerade der Dienst; ob die Cloud das Zertifikat anerkennt, steht oben "
         "laut seinem Protokoll\n";
  if (mitUpload) aus << "  Upload-Nachweis (--mit-upload) — es wurden KEINE Salden übertragen\n";
  aus << "  Für den vollen Selbsttest zuerst:  " << plattform::Woerter().DienstAnhalten << "\n"
      << "\n";
}

// Collects all reasons into one error instead of stopping at the first: 2 findings and 1 open path
// give "2 Befund(e) — siehe oben; 1 Pfad(e) liegen offen …". With mitUpload the verdict is an
// error even without findings, because the requested proof was not delivered.
Status gesperrtUrteil(std::ostream& aus, int befunde, int offen, bool mitUpload) {
  std::vector<std::string> teile;
  if (befunde > 0) teile.push_back(fmt::format("{} Befund(e) — siehe oben", befunde));
  if (offen > 0) teile.push_back(offenePfade(offen));
  if (mitUpload)
    teile.push_back(
        fmt::format("Upload-Nachweis nicht erbracht: Der Dienst hält die Zustandsdatei, und hochladen darf nur "
                    "einer. {}, dann selftest --mit-upload, danach {}",
                    plattform::Woerter().DienstAnhalten, plattform::Woerter().DienstStarten));
  if (teile.empty()) {
    aus << "Kein Befund.\n";
    return Ok();
  }
  return Error(fmt::format("{}", fmt::join(teile, "; ")));
}

Status GesperrtPruefen(std::ostream& aus, const Ergebnis<config::Config>& cfg, bool mitUpload, int offen,
                      const Pruefmittel& m) {
  aus << "Der Dienst läuft und hält die Zustandsdatei.\n"
      << "Upload-Schleife und Kommando-Abruf bleiben deshalb aus —\n"
      << "alles Übrige wird geprüft.\n"
      << "\n";
  // Checked after the introduction, so the reader learns of the locked state even when the
  // configuration failed to load. None of the checks below can run without it.
  if (!cfg) return cfg.error();
  const int befunde = zustandsfreieBefunde(basis::Kontext::Hintergrund(), *cfg, m, aus);
  gesperrtAbschluss(aus, mitUpload);
  return gesperrtUrteil(aus, befunde, offen, mitUpload);
}

// Unlike the locked mode this stops at the first failure. It drives the service's own steps, so
// they take real effect: fetched commands are processed, and with mitUpload balances are
// transferred.
Status EigenPruefen(std::ostream& aus, Laufteile& lz, bool mitUpload, int offen) {
  app::Dienst& d = lz.dienst;
  const std::string& cloud = lz.cloudURL;
  if (Status s = d.Pruefzyklus(lz.ktx); !s) return s;
  // Asked separately, because a check cycle can succeed and still leave the upload paused.
  if (auto [pausiert, grund] = d.Pausiert(); pausiert) return Error("Selbsttest: Upload ist angehalten — " + grund);

  auto si = lz.store.SystemInfo(lz.ktx);
  if (!si) return Error::Umhuellen("Selbsttest: ", si.error());
  // Kette takes the complete text and keeps the cause behind it. saldocalcAbhilfe already begins
  // with the cause's text, so wrapping it with a prefix would show it twice.
  if (Status s = salden::PruefeSaldocalc(si->Saldocalc); !s)
    return Error::Kette("Selbsttest: " + saldocalcAbhilfe(s.error()), s.error());

  auto verarbeitet = d.HoleUndVerarbeite(lz.ktx);
  if (!verarbeitet)
    return Error::Umhuellen(
        fmt::format("Selbsttest: Cloud unter {} nicht erreichbar oder Zertifikat nicht anerkannt: ", cloud),
        verarbeitet.error());

  std::string hochgeladen = "nein";
  if (mitUpload) {
    // Has to be read before the cycle; it is the mark against which a new delivery is recognised.
    auto vorher = d.LetzteZustellung();
    if (!vorher) return vorher.error();
    // Success of the cycle alone does not prove a delivery. The pause, the obstacle and the
    // waiting outbox are therefore asked afterwards, each with its own message.
    if (Status s = d.Zyklus(lz.ktx); !s) return s;
    if (auto [pausiert, grund] = d.Pausiert(); pausiert)
      return Error("Selbsttest: Upload wurde angehalten — " + grund);
    if (const std::string h = d.Hindernis(); !h.empty()) return Error("Selbsttest: Upload nicht zugestellt — " + h);
    auto wartend = lz.zustand.OutboxAnzahl();
    if (!wartend) return wartend.error();
    if (*wartend > 0)
      return Error(fmt::format(
          "Selbsttest: {} Upload(s) konnten nicht zugestellt werden — Cloud unter {} erreichbar? (Details im "
          "Protokoll oberhalb)",
          *wartend, cloud));
    auto nachher = d.LetzteZustellung();
    if (!nachher) return nachher.error();
    // The first star opens the result, the second the optional time. No delivery before and one
    // now counts as new; with both present the later must be strictly newer. Equal times mean that
    // nothing was sent, which is reported but does not fail the test.
    const bool neu = nachher->has_value() && (!vorher->has_value() || **nachher > **vorher);
    hochgeladen = neu ? "ja" : std::string(kUploadNein);
  }

  // Judged last, so open paths do not keep the database, the cloud and the upload from being
  // tried; a failure in those is reported in its place.
  if (offen > 0) return Error("Selbsttest: " + offenePfade(offen));

  // The fixed values below are true only because every failure above has already returned. A new
  // check that merely warns would need a value of its own here and in the console text.
  lz.log.Info("Selbsttest bestanden",
              {logging::Attr("dateirechte", "in Ordnung"), logging::Attr("kunden_db", "gelesen"),
               logging::Attr("versions_gate", "offen"), logging::Attr("cloud", "erreichbar, Zertifikat anerkannt"),
               logging::Attr("kommandos_verarbeitet", *verarbeitet),
               logging::Attr("salden_hochgeladen", hochgeladen)});
  aus << "Selbsttest bestanden.\n"
        << "  Dateirechte:     in Ordnung\n"
        << "  Kunden-DB:       gelesen, Härtung geprüft\n"
        << "  Versions-Gate:   offen\n"
        << "  Cloud:           erreichbar, Zertifikat anerkannt\n"
        << fmt::format("  Kommandos:       {} verarbeitet\n", *verarbeitet)
        << fmt::format("  Salden hochgeladen: {}\n", hochgeladen);
  // Shown once the cloud has named its time (the Date of its answers).
  if (auto ab = lz.cloud.Uhrabweichung()) {
    const auto s = ab->count();
    // The deviation may have either sign, so both directions are compared: for -700 it is 700 that
    // is held against the limit. A large deviation adds advice but does not fail the test.
    aus << fmt::format("  Uhr:             weicht {} s von der Cloud ab{}\n", s,
                         (s > app::kUhrFehler.count() || -s > app::kUhrFehler.count())
                             ? " — die Zeitsynchronisation dieses Rechners prüfen"
                             : "");
  }
  if (!mitUpload)
    aus << "\n"
          << "Es wurden KEINE Salden übertragen. Der volle Nachweis inklusive Upload: vtro-connector selftest "
             "--mit-upload\n";
  return Ok();
}

}  // namespace vtro::wartung
