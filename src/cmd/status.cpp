// `status`: what the connector is doing. While the service runs it holds the state file, so
// the status file it writes beside it is read; otherwise the state file is opened directly
// and only read. Plain German lines for people, the document as JSON with --json.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <cerrno>
#include <ostream>

#include "app/statusdatei.h"
#include "app/waechter.h"
#include "basis/flags.h"
#include "basis/json.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "dienstwirt/dienstwirt.h"
#include "plattform/datei.h"
#include "state/state.h"
#include "timeutil/timeutil.h"
#include "zertifikat/zertifikat.h"

namespace vtro::cmd {

using basis::Error;
using basis::Status;
using nlohmann::json;

namespace {

// A status file is small; a larger one is not ours.
constexpr std::size_t kStatusHoechstens = 16u << 20;

// Reads a file whole, but refuses more than grenze bytes. The kind is asked of the opened handle,
// not of the path, so the check applies to the very file that is read; opening without blocking
// keeps a named pipe from holding up the command before that check.
basis::Ergebnis<std::string> leseHoechstens(const std::string& pfad, std::size_t grenze, bool nieVerweis) {
  auto d = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NichtBlockierend |
                                        (nieVerweis ? plattform::NieVerweis : 0u));
  if (!d) return d.error();
  auto info = d->Abfragen();
  if (!info) return info.error();
  if (info->art != plattform::Art::Datei) return Error(fmt::format("{} ist keine gewöhnliche Datei", pfad));
  std::string inhalt;
  char buf[16384];
  for (;;) {
    auto n = d->Lesen(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    inhalt.append(buf, *n);
    // Tested after each block, so the text exceeds the limit by at most one buffer. A file of
    // exactly grenze bytes is accepted, one byte more is not.
    if (inhalt.size() > grenze) return Error(fmt::format("{} ist zu groß", pfad));
  }
  return inhalt;
}

// The status file as a JSON object, or why it cannot be used.
basis::Ergebnis<json> statusdateiLesen(const std::string& pfad) {
  // Asked first to give a link or a folder its own message. The path could change before the read,
  // so leseHoechstens refuses links once more when opening.
  auto info = plattform::Abfragen(pfad, false);
  if (!info) return Error::Umhuellen(fmt::format("Statusdatei {} nicht lesbar: ", pfad), info.error());
  if (info->art == plattform::Art::Verweis)
    return Error(fmt::format("Statusdatei {} ist ein symbolischer Link und wird nicht gelesen", pfad));
  if (info->art == plattform::Art::Ordner) return Error(fmt::format("Statusdatei {} ist ein Ordner", pfad));
  auto text = leseHoechstens(pfad, kStatusHoechstens, true);
  if (!text) return Error::Umhuellen(fmt::format("Statusdatei {} nicht lesbar: ", pfad), text.error());
  // With exceptions switched off, broken text comes back as a discarded value. Valid JSON that is
  // no object, such as an array, is refused too, because the readers below look up members by
  // name.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Error(fmt::format("Statusdatei {} ist beschädigt (kein vollständiges JSON-Dokument)", pfad));
  return j;
}

// Certificate findings read directly from the file (service stopped, or no usable status file).
void zertifikatEintragen(json& doc, const config::Config& c) {
  // Both fields stay null in development mode, without a path, or when the file cannot be read or
  // parsed; no error is raised, and drucken then reports the expiry as unknown.
  json z = {{"gueltig_bis", nullptr}, {"tage_uebrig", nullptr}};
  if (!c.DevMode && !c.CertDatei.empty()) {
    if (auto text = leseHoechstens(c.CertDatei, 1u << 20, false)) {
      if (auto k = zertifikat::ErstesZertifikat(*text)) {
        z["gueltig_bis"] = app::UtcText(k->GueltigBis);
        // Whole days, cut towards zero: 36 hours left give 1, and a certificate that ended 12
        // hours ago gives 0, not -1.
        z["tage_uebrig"] = std::chrono::duration_cast<std::chrono::days>(k->GueltigBis - std::chrono::system_clock::now()).count();
      }
    }
  }
  doc["zertifikat"] = z;
}

// The state file read while the service is not running: outbox and delivery markers.
basis::Ergebnis<json> ausZustandsdatei(const std::string& pfad) {
  // BefehlStatus comes here when its lock probe found the file free. The two query results are
  // written as members of one object and parsed back, so drucken and befunde work on one kind of
  // document whatever its source.
  auto st = state::State::Open(pfad);
  if (!st) return st.error();
  auto outbox = (*st)->Uebersicht();
  if (!outbox) return outbox.error();
  auto marken = (*st)->Zustellmarken();
  if (!marken) return marken.error();
  (void)(*st)->Close();
  basis::JsonDokument j;
  j.ObjektAnfang();
  (void)app::OutboxUndZustellungen(j, *outbox, *marken, "", "");
  j.ObjektEnde();
  json doc = json::parse(j.Ergebnis(), nullptr, false);
  if (doc.is_discarded()) return Error("interner Fehler: Zustand nicht darstellbar");
  return doc;
}

// A missing member, null or another type all become the empty string, which the callers read as
// "not known".
std::string text(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The warning for a certificate within 30 days of its end (nearer than 7 days it is a finding).
std::string zertWarnung(const json& z) {
  const auto t = timeutil::ParseInstant(text(z, "gueltig_bis"));
  if (!t) return "";
  const auto rest = timeutil::Systemzeit(*t) - std::chrono::system_clock::now();
  // Only the middle stage is answered here; nearer to or past its end the certificate is reported
  // by befunde, so one expiry is not announced both ways.
  if (app::ZertBewerten(std::chrono::duration_cast<std::chrono::seconds>(rest)) != app::ZertStufe::Warnung) return "";
  return " — läuft bald ab, bitte bald bei uns melden";
}

// Everything in order? Collects the reasons why not.
std::vector<std::string> befunde(const json& doc) {
  // Judges the sections that are present; a missing one is no finding by itself. That is why
  // BefehlStatus checks separately for an absent outbox while the service runs.
  std::vector<std::string> gruende;
  if (auto t = doc.find("tor"); t != doc.end() && t->is_object()) {
    // The defaults keep silence from becoming a finding: it needs geprueft to be true and offen to
    // be false, so a gate not yet checked does not count as closed.
    if (t->value("geprueft", false) && !t->value("offen", true))
      gruende.push_back(fmt::format("Upload angehalten (Versions-Gate {}): {}", text(*t, "code"), text(*t, "grund")));
  }
  if (auto o = doc.find("outbox"); o != doc.end() && o->is_array()) {
    for (const auto& e : *o)
      if (e.is_object() && !text(e, "hindernis").empty())
        gruende.push_back(fmt::format("Upload {} wartet: {}", text(e, "periode"), text(e, "hindernis")));
  }
  if (auto z = doc.find("zertifikat"); z != doc.end() && z->is_object()) {
    const std::string bis = text(*z, "gueltig_bis");
    if (auto t = timeutil::ParseInstant(bis)) {
      const auto rest = timeutil::Systemzeit(*t) - std::chrono::system_clock::now();
      const auto stufe = app::ZertBewerten(std::chrono::duration_cast<std::chrono::seconds>(rest));
      if (stufe == app::ZertStufe::Fehler || stufe == app::ZertStufe::Abgelaufen)
        gruende.push_back(fmt::format("Client-Zertifikat gültig nur bis {}", bis));
    }
  }
  if (auto u = doc.find("uhr"); u != doc.end() && u->is_object()) {
    auto a = u->find("abweichung_s");
    if (a != u->end() && a->is_number_integer()) {
      const auto s = a->get<std::int64_t>();
      // Both directions are compared, so a clock running ahead and one running behind are treated
      // alike; a deviation of exactly the limit is still accepted.
      if (s > app::kUhrFehler.count() || -s > app::kUhrFehler.count())
        gruende.push_back(fmt::format("Systemuhr weicht {} s von der Cloud ab", s));
    }
  }
  return gruende;
}

// Leaves out sections the document does not hold, because it may carry as little as the
// certificate. dienstLaeuft chooses the heading alone.
void drucken(std::ostream& aus, const json& doc, bool dienstLaeuft) {
  aus << (dienstLaeuft ? fmt::format("Dienst läuft seit {} (Version {})\n", text(doc, "gestartet_um"), text(doc, "version"))
                       : std::string("Dienst läuft nicht — Angaben aus der Zustandsdatei\n"));
  if (auto t = doc.find("tor"); t != doc.end() && t->is_object()) {
    if (!t->value("geprueft", false))
      aus << "Versions-Gate: noch nicht geprüft\n";
    else if (t->value("offen", false))
      aus << "Versions-Gate: offen\n";
    else
      aus << fmt::format("Versions-Gate: geschlossen ({}): {}\n", text(*t, "code"), text(*t, "grund"));
  }
  if (!text(doc, "hindernis").empty()) aus << fmt::format("Hindernis: {}\n", text(doc, "hindernis"));
  if (auto o = doc.find("outbox"); o != doc.end() && o->is_array()) {
    // An empty list is stated; a missing list prints nothing, since then the outbox is unknown.
    if (o->empty()) aus << "Outbox: leer\n";
    for (const auto& e : *o) {
      if (!e.is_object()) continue;
      aus << fmt::format("Outbox: Upload {} für {} (Stichtag {}, zusammengefasst bis {}), eingereiht {}, {} Versuch(e), "
                         "nächster Versuch {}, {} Bytes, Hash {}\n",
                         e.value("id", std::int64_t{0}), text(e, "periode"), text(e, "stichtag"),
                         text(e, "zusammengefasst_bis"), text(e, "eingereiht_um"), e.value("versuche", std::int64_t{0}),
                         text(e, "naechster_versuch"), e.value("bytes", std::int64_t{0}), text(e, "hash"));
      if (!text(e, "hindernis").empty()) aus << fmt::format("        Hindernis: {}\n", text(e, "hindernis"));
    }
    if (doc.value("outbox_unlesbar", std::int64_t{0}) > 0)
      aus << fmt::format("Outbox: {} unlesbare(r) Eintrag/Einträge\n", doc.value("outbox_unlesbar", std::int64_t{0}));
  }
  if (auto z = doc.find("zustellungen"); z != doc.end() && z->is_array()) {
    for (const auto& m : *z) {
      if (!m.is_object()) continue;
      std::string cloud = text(m, "cloud_status");
      aus << fmt::format("Zuletzt zugestellt für {}: Daten von {}, Hash {}{}\n", text(m, "periode"),
                         text(m, "daten_von").empty() ? "?" : text(m, "daten_von"), text(m, "hash"),
                         cloud.empty() ? "" : ", Cloud: " + cloud);
    }
  }
  if (auto k = doc.find("kommandos"); k != doc.end() && k->is_object()) {
    const std::string letzter = text(*k, "letzter_erfolg");
    aus << fmt::format("Bestätigungen: letzter Abruf {}, {} Fehlschläge in Folge, seit dem Start {} verarbeitet, {} doppelt, "
                       "{} gescheitert\n",
                       letzter.empty() ? "noch keiner" : letzter, k->value("fehlschlaege_in_folge", std::int64_t{0}),
                       k->value("verarbeitet", std::int64_t{0}), k->value("doppelt", std::int64_t{0}),
                       k->value("gescheitert", std::int64_t{0}));
  }
  if (auto u = doc.find("uhr"); u != doc.end() && u->is_object()) {
    auto a = u->find("abweichung_s");
    if (a != u->end() && a->is_number_integer())
      aus << fmt::format("Uhr: weicht {} s von der Cloud ab (gemessen {})\n", a->get<std::int64_t>(), text(*u, "gemessen_um"));
    else
      aus << "Uhr: noch nicht mit der Cloud verglichen\n";
  }
  if (auto z = doc.find("zertifikat"); z != doc.end() && z->is_object()) {
    if (text(*z, "gueltig_bis").empty())
      aus << "Client-Zertifikat: Ablauf unbekannt\n";
    else
      aus << fmt::format("Client-Zertifikat: gültig bis {} (noch {} Tage){}\n", text(*z, "gueltig_bis"),
                         z->value("tage_uebrig", std::int64_t{0}), zertWarnung(*z));
  }
}

}  // namespace

std::string UhrAusStatusdatei(const std::string& stateFile, bool* kritisch) {
  // Set before the first return, so the caller finds a defined value even when the status file is
  // missing or unusable. The empty result stands for "no statement", not for a correct clock.
  if (kritisch != nullptr) *kritisch = false;
  auto doc = statusdateiLesen(app::StatusPfad(stateFile));
  if (!doc) return {};
  auto u = doc->find("uhr");
  if (u == doc->end() || !u->is_object()) return {};
  auto a = u->find("abweichung_s");
  if (a == u->end() || !a->is_number_integer()) return {};
  const auto s = a->get<std::int64_t>();
  const bool zuViel = s > app::kUhrFehler.count() || -s > app::kUhrFehler.count();
  if (kritisch != nullptr) *kritisch = zuViel;
  return fmt::format("weicht {} s von der Cloud ab, gemessen {} (Statusdatei des Dienstes){}", s,
                     text(*u, "gemessen_um"),
                     zuViel ? " — die Zeitsynchronisation dieses Rechners prüfen" : "");
}

// Finds out whether the state file is held, takes the document from the matching source, prints it
// and then judges it. Output comes before the verdict, so the details are there even when findings
// end the command with an error.
Status BefehlStatus(Aufruf& a) {
  bool alsJson = false;
  basis::Flags flags("vtro-connector status");
  flags.Schalter("json", &alsJson, "den Status als JSON ausgeben");
  if (Status s = flags.Parse(a.args, a.err); !s) return s;
  if (!flags.Rest().empty()) return Error(fmt::format("unerwartete Angabe {}", basis::Quote(flags.Rest().front())));

  if (const auto& f = GemeinsamerLadefehler(a.plattform)) return *f;
  auto cfg = config::LadeAus(GemeinsameQuelle(a.plattform), ConnectorVersion());
  if (!cfg) return cfg.error();
  const std::string& statePfad = cfg->StateFile;

  // Is the state file held? Trying its lock answers that without waiting.
  bool gehalten = false;
  bool vorhanden = true;
  {
    auto d = plattform::Oeffnen(statePfad, plattform::Lesen | plattform::NieVerweis | plattform::NichtBlockierend);
    if (!d) {
      const auto* f = d.error().Als<plattform::Systemfehler>();
      // Only ENOENT means that there is no state file yet. Any other failure, such as missing
      // permission, ends the command, as it would otherwise pass for a connector that never ran.
      if (f == nullptr || f->nummer != ENOENT) return Error::Umhuellen(fmt::format("Zustandsdatei {}: ", statePfad), d.error());
      vorhanden = false;
    } else {
      auto frei = d->SperreVersuchen();
      if (!frei) return Error::Umhuellen(fmt::format("Zustandsdatei {}: ", statePfad), frei.error());
      // A refused lock means another process holds the file. The handle lives only in this block,
      // so it is gone before ausZustandsdatei opens the same file.
      gehalten = !*frei;
    }
  }

  json doc;
  // Goes to standard error at the end, so standard output stays a plain JSON document with --json.
  std::vector<std::string> probleme;
  if (gehalten) {
    auto j = statusdateiLesen(app::StatusPfad(statePfad));
    if (j) {
      doc = std::move(*j);
    } else {
      probleme.push_back(j.error().Text() + " — der Dienst ersetzt sie beim nächsten Schreiben");
      // The document keeps only the certificate here. The missing outbox is what later turns into
      // the finding that the state of the service is unknown.
      doc = json::object();
      zertifikatEintragen(doc, *cfg);
    }
  } else if (vorhanden) {
    auto j = ausZustandsdatei(statePfad);
    if (!j) return Error::Umhuellen("Zustandsdatei nicht lesbar: ", j.error());
    doc = std::move(*j);
    // Expiry is added from the certificate file, since the state file supplies just outbox and
    // delivery markers.
    zertifikatEintragen(doc, *cfg);
  } else {
    doc = json::object();
    zertifikatEintragen(doc, *cfg);
    // A notice, not a finding: on a fresh setup the command can still succeed if the certificate
    // is in order.
    probleme.push_back(fmt::format("Noch keine Zustandsdatei ({}): der Connector ist hier noch nicht gelaufen", statePfad));
  }

  if (alsJson) {
    a.aus << doc.dump(2) << "\n";
  } else {
    drucken(a.aus, doc, gehalten);
    // A service that does not run may not even be registered (a setup whose service manager
    // refused): that is said, with the command that registers it.
    if (!gehalten) {
      std::string kein = dienstwirt::KeinDienstHinweis(dienstwirt::Zustand(plattform::DienstName));
      if (!kein.empty()) a.aus << kein << "\n";
    }
  }
  for (const auto& p : probleme) a.err << p << "\n";

  auto gruende = befunde(doc);
  // Without a readable status file nothing can be vouched for.
  if (gehalten && doc.find("outbox") == doc.end()) gruende.push_back("Status des laufenden Dienstes unbekannt");
  // Findings decide the exit: none gives success, several are joined with "; " into one error
  // line, as in "nicht alles in Ordnung: A; B".
  if (gruende.empty()) return basis::Ok();
  std::string liste;
  for (const auto& g : gruende) liste += (liste.empty() ? "" : "; ") + g;
  return Error("nicht alles in Ordnung: " + liste);
}

}  // namespace vtro::cmd
