// The diagnosis report: collectors, redaction, console text and JSON file.
#include "wartung/diagnose.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "basis/json.h"
#include "dateirechte/dateirechte.h"
#include "db/store.h"
#include "geheim/geheim.h"
#include "logging/logging.h"
#include "plattform/dienstverwaltung.h"

namespace vtro::wartung {

using basis::Error;
using basis::Status;

namespace {

// Serves both as the starting capacity of the line buffer and as the size of each read in
// LetzteZeilen.
constexpr std::size_t kZeileStart = 64 * 1024;
// Longest log line that is kept, not counting its line end. A longer one is dropped whole rather
// than cut.
constexpr std::size_t kZeileHoechstens = 1024 * 1024;
// rechteStand puts these prefixes in front of a finding, and BerichtText picks its marker from
// them. BerichtText compares against the literal "OFFEN", so a change of wording here has to be
// made there too.
constexpr std::string_view kOffen = "OFFEN: ";
constexpr std::string_view kNichtPruefbar = "nicht prüfbar: ";

// ---- redaction ------------------------------------------------------------------------------

// The body of the private key, registered with the redaction: a pasted key line shows up, for
// instance, as the name of a configuration line that is not evaluated. The database passwords
// of environment and file were registered when the configuration was read.
void schluesselMerken(const std::string& key) {
  // Opened without blocking, so that a pipe at this path cannot stall the report. Kind and size
  // are then asked of the opened file, not of the path, so the check applies to what is read. A
  // failure at any step only skips the registration; the report goes on.
  if (auto d = plattform::Oeffnen(key, plattform::Lesen | plattform::NichtBlockierend)) {
    auto info = d->Abfragen();
    if (info && info->art == plattform::Art::Datei && info->groesse <= 1024 * 1024)
      if (auto text = d->Rest()) geheim::SchluesselMerken(*text);
  }
}

// ---- collectors -----------------------------------------------------------------------------

std::string sha256Hex(plattform::Datei& d) {
  // The smart pointer frees the context on each of the early returns below. An empty string stands
  // for "no checksum" and ends up as such in the report.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<char> puffer(64 * 1024);
  for (;;) {
    auto n = d.Lesen(puffer.data(), puffer.size());
    if (!n) return "";
    // Zero bytes read means end of file.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), puffer.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int laenge = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &laenge) != 1) return "";
  std::string hex;
  // Two digits per byte with a leading zero: the byte 10 becomes "0a", so the 32 bytes of a
  // SHA-256 always give 64 characters.
  for (unsigned int k = 0; k < laenge; ++k) hex += fmt::format("{:02x}", md[k]);
  return hex;
}

BerichtProgramm programmStand(const Diagnosewelt& w) {
  BerichtProgramm b;
  b.Fassung = w.fassung;
  b.SchemaVersion = w.schemaVersion;
  b.InstallierterPfad = w.installierterPfad;
  if (auto pfad = w.eigenerPfad()) b.Pfad = std::move(*pfad);
  // Without a known installation path there is nothing to deviate from, so the program counts as
  // in place. If the installation path is known but the program's own path could not be
  // determined, it counts as not in place.
  b.AmPlatz = b.InstallierterPfad.empty() ||
              (!b.Pfad.empty() && dateirechte::GleicherPfad(b.Pfad, b.InstallierterPfad));
  // The checksum is taken from the handle that eigeneDatei supplies, not by opening b.Pfad again,
  // so it does not depend on the path having been found.
  if (auto d = w.eigeneDatei()) b.SHA256 = sha256Hex(*d);
  return b;
}

// The order of the list is the order in both outputs: first the known names, then the load error
// if there is one, then the lines that were not evaluated. The last two go in unredacted;
// BerichtSammeln redacts them afterwards.
std::vector<BerichtWert> konfigurationStand(const config::Quelle& q, const std::optional<Error>& ladefehler) {
  std::vector<BerichtWert> out;
  for (std::string_view name : config::Namen) {
    const auto w = q.Wert(name);
    out.push_back({std::string(name), geheim::WertRedigiert(name, w.wert),
                   std::string(w.wert.empty() ? config::Vorgabe : w.herkunft)});
  }
  if (ladefehler) out.push_back({"(Ladefehler)", ladefehler->Text(), "-"});
  for (const auto& z : q.Unbekannt) out.push_back({"(nicht ausgewertet)", z, "Datei"});
  return out;
}

// True only if the error carries an operating system error with one of the given numbers; an error
// of another kind gives false.
bool systemfehler(const Error& e, std::initializer_list<int> nummern) {
  const auto* f = e.Als<plattform::Systemfehler>();
  if (f == nullptr) return false;
  for (int n : nummern)
    if (f->nummer == n) return true;
  return false;
}

std::vector<BerichtPfad> rechteStand(const std::vector<Schutzziel>& ziele) {
  std::vector<BerichtPfad> out;
  for (const Schutzziel& z : ziele) {
    BerichtPfad b{z.pfad, z.zweck, "in Ordnung"};
    auto info = plattform::Abfragen(z.pfad, false);
    // The order of the cases matters: absence and missing access are settled before the rule is
    // checked, so neither is reported as a violation. ENOTDIR counts as absence because a parent
    // of the path is then not a directory. Any other query error falls through to Pruefen, whose
    // result decides.
    if (!info && systemfehler(info.error(), {ENOENT, ENOTDIR})) {
      b.Stand = "existiert nicht";
    } else if (!info && systemfehler(info.error(), {EACCES, EPERM})) {
      // Without the right to look, nothing can be said about the rule either way.
      b.Stand = std::string(kNichtPruefbar) + info.error().Text();
    } else if (Status s = dateirechte::Pruefen(z.pfad); !s) {
      // The check itself can also run into missing access; that too is "not checkable" and not an
      // open finding. If the check passes, the initial "in Ordnung" stays.
      b.Stand = (systemfehler(s.error(), {EACCES, EPERM}) ? std::string(kNichtPruefbar) : std::string(kOffen)) +
                s.error().Text();
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string dienstStand(const Diagnosewelt& w) {
  auto z = w.dienstZustand();
  if (z) return *z;
  // A manager that cannot be asked at all has no service of ours registered either.
  if (z.error().Ist(plattform::ErrVerwalterNichtErreichbar))
    return fmt::format("nicht eingerichtet ({}) — nachholen, sobald der Dienstverwalter erreichbar ist: "
                       "vtro-connector dienst einrichten",
                       z.error().Text());
  return "nicht abfragbar: " + z.error().Text();
}

BerichtDB datenbankStand(const std::string& dsn, const basis::Kontext& ktx) {
  BerichtDB b;
  if (dsn.empty()) {
    b.Meldung = "VTRO_DB_DSN ist nicht gesetzt";
    return b;
  }
  auto store = db::Store::Open(ktx, dsn);
  if (!store) {
    b.Meldung = geheim::Redigiert(store.error().Text());
    return b;
  }
  // Set as soon as the store is open. If a query below fails, the database still counts as
  // reachable, and BerichtText shows the message as a hint beside the values gathered so far.
  b.Erreichbar = true;
  // Closes the store on every return from here on. It holds a reference and is declared after the
  // store, so it is destroyed first, while the store still exists.
  struct Schliessen {
    db::Store& s;
    ~Schliessen() { s.Close(); }
  } schliessen{*store};
  auto info = store->SystemInfo(ktx);
  if (!info) {
    b.Meldung = geheim::Redigiert(info.error().Text());
    return b;
  }
  b.AppFassung = info->DBVersion;
  b.ExtSchemaVersion = info->ExtSchemaVersion;
  b.OwnerTPKey = info->OwnerTPKey;
  b.Saldocalc = info->Saldocalc;
  b.OwnerTPGruppe = info->OwnerTPGruppe;
  auto haelt = store->HaertungHaelt(ktx);
  if (!haelt) {
    b.Meldung = geheim::Redigiert(haelt.error().Text());
    // A check that failed to run is reported as not holding; the reason stands in the message.
    b.HaertungHaelt = false;
  } else {
    b.HaertungHaelt = *haelt;
  }
  return b;
}

BerichtCloud cloudStand(const Diagnosewelt& w, const std::string& url, const std::string& caDatei) {
  BerichtCloud b;
  if (url.empty()) {
    b.Meldung = "VTRO_CLOUD_URL ist nicht gesetzt";
    return b;
  }
  // Set before the probe, so the report names the address even if the probe fails.
  b.URL = url;
  auto netz = w.netz(url, caDatei);
  if (!netz) {
    b.Meldung = netz.error().Text();
    return b;
  }
  // An answer alone is not enough: the certificate must be recognised and the port must be right.
  // Otherwise the text of the probe stays as the message.
  b.Erreichbar = netz->Erreichbar && netz->Anerkannt && !netz->FalscherPort;
  b.Meldung = netz->Text;
  // The certificate text replaces the probe's text only if an expiry time is known. The first ten
  // characters of the timestamp are the date: "2030-01-31T08:00:00Z" becomes "2030-01-31". The
  // console shows no message for a reachable cloud, so this text appears only in the JSON.
  if (b.Erreichbar && !(netz->GueltigBis == einrichtung::NetzErgebnis::kKeinZeitpunkt))
    b.Meldung = fmt::format("Serverzertifikat {}, gültig bis {}", netz->ServerName,
                            timeutil::RFC3339(netz->GueltigBis).substr(0, 10));
  return b;
}

// No value means that no log file is configured, an empty list that no lines came back. The JSON
// keeps the two apart as null and []; the console leaves out the section in both cases.
std::optional<std::vector<std::string>> protokollEnde(const std::string& pfad, std::int64_t n) {
  if (pfad.empty()) return std::nullopt;
  return LetzteZeilen(pfad, n);
}

std::string erstellt(const Diagnosewelt& w) {
  return logging::ZeitText(std::chrono::time_point_cast<std::chrono::seconds>(w.jetzt()));
}

}  // namespace

// Requires w.quelle to be set, since it is dereferenced at once. Failures of the collectors become
// texts in the report, so one broken part does not keep the others from being reported.
Bericht BerichtSammeln(const Diagnosewelt& w, std::int64_t zeilen, const basis::Kontext& ktx) {
  const config::Quelle& q = *w.quelle;
  // Has to come before the collectors and the final pass, because redaction can only recognise key
  // text that is already registered.
  schluesselMerken(w.keyDatei);
  Bericht b;
  b.Erstellt = erstellt(w);
  b.Programm = programmStand(w);
  b.Dienst = dienstStand(w);
  b.Protokoll = protokollEnde(w.logDatei, zeilen);

  // From here on one of two things holds: either cfg has a value or ladefehler does. The
  // configuration is loaded only if the caller has not already brought a load error.
  std::optional<Error> ladefehler = w.ladefehler;
  std::optional<config::Config> cfg;
  if (!ladefehler) {
    auto c = config::LadeAus(q, w.fassung);
    if (c)
      cfg = std::move(*c);
    else
      ladefehler = c.error();
  }
  // Comes after the load attempt, so that an error found just now also appears in the list.
  b.Konfiguration = konfigurationStand(q, ladefehler);
  b.Dateirechte = rechteStand(w.ziele);
  if (!cfg) {
    // ladefehler has a value here, because cfg stays empty only when there was a load error.
    // Neither database nor cloud is contacted in this case.
    b.Datenbank.Meldung = ladefehler->Text();
    b.Cloud.Meldung = "Konfiguration unvollständig";
  } else {
    b.Datenbank = datenbankStand(cfg->DBDSN, ktx);
    b.Cloud = cloudStand(w, cfg->CloudURL, cfg->CADatei);
    b.Cloud.Uhr = w.uhr ? w.uhr(cfg->StateFile) : "";
  }

  // Every text passes the redaction once more: what a collector took over unchanged (a load
  // error, a path, a service or network text) may still quote a secret.
  auto r = [&](std::string& s) { s = geheim::Redigiert(s); };
  r(b.Programm.Pfad);
  r(b.Programm.InstallierterPfad);
  for (auto& wert : b.Konfiguration) {
    r(wert.Wert);
    r(wert.Name);
  }
  for (auto& pf : b.Dateirechte) {
    r(pf.Pfad);
    r(pf.Stand);
  }
  r(b.Dienst);
  r(b.Datenbank.Meldung);
  r(b.Datenbank.AppFassung);
  r(b.Datenbank.ExtSchemaVersion);
  r(b.Datenbank.Saldocalc);
  r(b.Datenbank.OwnerTPGruppe);
  r(b.Cloud.URL);
  r(b.Cloud.Meldung);
  if (b.Protokoll)
    for (auto& z : *b.Protokoll) r(z);
  return b;
}

// ---- output ---------------------------------------------------------------------------------

namespace {

// Continuation lines of a multi-line text are indented by four blanks on the console, so
// that they stay inside their section (lines that bring their own indentation keep it).
std::string eingerueckt(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // "a\nb" becomes "a\n    b", while "a\n b" stays as it is. A newline at the very end adds no
    // blanks.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != ' ') out += "    ";
  }
  return out;
}

std::string etikett(std::string_view label, std::string_view wert) {
  // The 22 columns are a minimum width: a longer label pushes its value to the right and is not
  // cut.
  return fmt::format("{:<22} {}\n", label, eingerueckt(wert));
}

}  // namespace

std::string BerichtText(const Bericht& b) {
  std::string t = fmt::format("Diagnose — {}\n", b.Erstellt);

  t += "\nPROGRAMM\n";
  t += etikett("  Fassung:", b.Programm.Fassung);
  t += etikett("  läuft aus:", b.Programm.Pfad);
  if (!b.Programm.InstallierterPfad.empty() && !b.Programm.AmPlatz)
    t += etikett("  installiert unter:", b.Programm.InstallierterPfad + "  ← ABWEICHUNG");
  const std::string& h = b.Programm.SHA256;
  // The console shows the first 16 of the 64 digits; the JSON carries the full checksum. A missing
  // checksum leaves the value empty.
  t += etikett("  SHA-256:", h.size() <= 16 ? h : h.substr(0, 16) + "…");
  t += fmt::format("  mitgeliefertes Schema: {}\n", b.Programm.SchemaVersion);

  t += fmt::format("\nDIENST\n   {}\n", eingerueckt(b.Dienst));

  t += "\nKONFIGURATION\n";
  for (const auto& w : b.Konfiguration) {
    // Settings without a value are left out on the console only; the JSON lists them with an empty
    // value.
    if (w.Wert.empty()) continue;
    t += fmt::format("  {:<22} {}\n", w.Name, eingerueckt(w.Wert));
    t += fmt::format("  {:<22}   ({})\n", "", w.Herkunft);
  }

  t += "\nDATEIRECHTE\n";
  for (const auto& pf : b.Dateirechte) {
    // "+" remains for a finding that matches none of the cases below, which is how "in Ordnung"
    // gets its marker.
    std::string_view marke = "+";
    if (pf.Stand.starts_with("OFFEN"))
      marke = "x";
    else if (pf.Stand == "existiert nicht")
      marke = "-";
    else if (pf.Stand.starts_with(kNichtPruefbar))
      marke = "?";
    t += fmt::format("  {} {}\n      {} — {}\n", marke, pf.Pfad, pf.Zweck, eingerueckt(pf.Stand));
  }

  t += "\nKUNDEN-DATENBANK\n";
  const BerichtDB& d = b.Datenbank;
  if (d.Erreichbar) {
    t += etikett("  Veltrano:", d.AppFassung);
    t += etikett("  vtro_ext:", d.ExtSchemaVersion);
    t += etikett("  Härtung hält:", d.HaertungHaelt ? "ja" : "NEIN — der Upload pausiert");
    t += etikett("  Eigenfirma (tp_key):", std::to_string(d.OwnerTPKey));
    if (!d.OwnerTPGruppe.empty()) t += fmt::format("  Gruppen-Einschränkung: {}\n", d.OwnerTPGruppe);
    if (!d.Meldung.empty()) t += etikett("  Hinweis:", d.Meldung);
  } else {
    t += fmt::format("  x nicht erreichbar: {}\n", eingerueckt(d.Meldung));
  }

  t += fmt::format("\nCLOUD\n   {}\n", b.Cloud.URL);
  t += b.Cloud.Erreichbar ? std::string("   + erreichbar\n") : fmt::format("   x {}\n", eingerueckt(b.Cloud.Meldung));
  if (!b.Cloud.Uhr.empty()) t += fmt::format("   Uhr: {}\n", b.Cloud.Uhr);

  if (b.Protokoll && !b.Protokoll->empty()) {
    t += fmt::format("\nPROTOKOLL (letzte {} Zeilen)\n", b.Protokoll->size());
    for (const auto& z : *b.Protokoll) t += "   " + z + "\n";
  }
  return t;
}

std::string BerichtJson(const Bericht& b) {
  basis::JsonDokument j;
  // Writes the key even for an empty value, whereas textWennDa below omits key and value together.
  // A reader of the JSON must therefore expect the optional keys to be absent.
  auto text = [&](std::string_view k, const std::string& v) {
    j.Schluessel(k);
    j.Text(v);
  };
  auto textWennDa = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) text(k, v);
  };
  j.ObjektAnfang();
  text("erstellt", b.Erstellt);
  j.Schluessel("programm");
  j.ObjektAnfang();
  text("fassung", b.Programm.Fassung);
  text("pfad", b.Programm.Pfad);
  text("sha256", b.Programm.SHA256);
  text("installierter_pfad", b.Programm.InstallierterPfad);
  j.Schluessel("am_platz");
  j.Wahrheit(b.Programm.AmPlatz);
  text("mitgeliefertes_schema", b.Programm.SchemaVersion);
  j.ObjektEnde();
  j.Schluessel("konfiguration");
  j.ListeAnfang();
  for (const auto& w : b.Konfiguration) {
    j.ObjektAnfang();
    text("name", w.Name);
    text("wert", w.Wert);
    text("herkunft", w.Herkunft);
    j.ObjektEnde();
  }
  j.ListeEnde();
  j.Schluessel("dateirechte");
  j.ListeAnfang();
  for (const auto& pf : b.Dateirechte) {
    j.ObjektAnfang();
    text("pfad", pf.Pfad);
    text("zweck", pf.Zweck);
    text("stand", pf.Stand);
    j.ObjektEnde();
  }
  j.ListeEnde();
  text("dienst", b.Dienst);
  j.Schluessel("datenbank");
  j.ObjektAnfang();
  j.Schluessel("erreichbar");
  j.Wahrheit(b.Datenbank.Erreichbar);
  textWennDa("meldung", b.Datenbank.Meldung);
  textWennDa("app_fassung", b.Datenbank.AppFassung);
  textWennDa("ext_schema_version", b.Datenbank.ExtSchemaVersion);
  // This flag and owner_tp_key are written even if the database could not be reached; they only
  // say something together with "erreichbar".
  j.Schluessel("haertung_haelt");
  j.Wahrheit(b.Datenbank.HaertungHaelt);
  j.Schluessel("owner_tp_key");
  j.Zahl(b.Datenbank.OwnerTPKey);
  textWennDa("saldocalc", b.Datenbank.Saldocalc);
  textWennDa("owner_tp_gruppe", b.Datenbank.OwnerTPGruppe);
  j.ObjektEnde();
  j.Schluessel("cloud");
  j.ObjektAnfang();
  text("url", b.Cloud.URL);
  j.Schluessel("erreichbar");
  j.Wahrheit(b.Cloud.Erreichbar);
  textWennDa("meldung", b.Cloud.Meldung);
  textWennDa("uhr", b.Cloud.Uhr);
  j.ObjektEnde();
  j.Schluessel("protokoll");
  if (b.Protokoll) {
    j.ListeAnfang();
    for (const auto& z : *b.Protokoll) j.Text(z);
    j.ListeEnde();
  } else {
    j.Null();
  }
  j.ObjektEnde();
  return j.Ergebnis();
}

Status BerichtSchreiben(const std::string& pfad, std::string_view inhalt) {
  // Mode 0600 leaves reading and writing to the owner alone. The content is written as passed in;
  // redaction has already happened in BerichtSammeln.
  Status s = dateirechte::GeschuetztSchreiben(pfad, inhalt, {".vtro-bericht-", 0600});
  if (s) return basis::Ok();
  return dateirechte::SchreibFehlerUmhuellen(s.error(), "Bericht nicht schreibbar: ", "Rechte auf dem Bericht: ");
}

std::string BerichtGeschrieben(const std::string& pfad) {
  // This promise to the user rests on the redaction in BerichtSammeln, so a new text field in the
  // report needs its place in that pass.
  return fmt::format("\nBericht geschrieben: {}\n", pfad) +
         "Diese Datei können Sie uns schicken — Kennwörter sind daraus entfernt.\n";
}

// Reads the file once from start to end and holds at most n lines in memory. Errors come back as a
// line of text in the result, so the caller needs no error path of its own.
std::vector<std::string> LetzteZeilen(const std::string& pfad, std::int64_t n) {
  std::vector<std::string> out;
  if (n < 1) return out;
  auto datei = logging::ZumLesenOeffnen(pfad);
  if (!datei) return std::vector<std::string>{"Protokoll nicht lesbar: " + datei.error().Text()};
  if (auto info = datei->Abfragen(); !info || info->art != plattform::Art::Datei)
    return std::vector<std::string>{
        "Protokoll nicht lesbar: " +
        (info ? fmt::format("{} ist keine gewöhnliche Datei", pfad) : info.error().Text())};

  std::deque<std::string> letzte;
  std::string zeile;
  zeile.reserve(kZeileStart);
  bool zuLang = false;
  // Completes the collected line: strips a CR, keeps the line if its length allows, and resets the
  // state for the next one. Dropped lines do not count towards n; empty lines do.
  auto fertig = [&] {
    if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
    // The length is checked again after the CR is gone. A line of 1048577 characters passes the
    // check during collection, but is kept only if the last one was a CR.
    if (!zuLang && zeile.size() <= kZeileHoechstens) {
      letzte.push_back(zeile);
      // With n = 2 and the lines a, b, c, the queue holds b and c after the third line.
      if (static_cast<std::int64_t>(letzte.size()) > n) letzte.pop_front();
    }
    zeile.clear();
    zuLang = false;
  };
  std::vector<char> puffer(kZeileStart);
  for (;;) {
    auto gelesen = datei->Lesen(puffer.data(), puffer.size());
    if (!gelesen) {
      // The lines read so far are kept, and the error joins them as an entry under the same limit.
      letzte.push_back("Protokoll nicht lesbar: " + gelesen.error().Text());
      if (static_cast<std::int64_t>(letzte.size()) > n) letzte.pop_front();
      break;
    }
    if (*gelesen == 0) break;
    std::string_view stueck(puffer.data(), *gelesen);
    while (!stueck.empty()) {
      const auto nl = stueck.find('\n');
      // Without a newline the count is npos, so the part is the whole rest of the chunk.
      const std::string_view teil = stueck.substr(0, nl);
      if (!zuLang) {
        // With 1000000 characters collected and 60000 to come, the sum exceeds 1048577. The
        // collected text is given up, its memory released, and everything up to the next newline
        // is skipped, so a file without newlines cannot fill the memory.
        if (zeile.size() + teil.size() > kZeileHoechstens + 1) {  // +1: a CR before the newline
          zuLang = true;
          zeile.clear();
          zeile.shrink_to_fit();
          zeile.reserve(kZeileStart);
        } else {
          zeile.append(teil);
        }
      }
      // The line goes on in the next chunk; zeile and zuLang carry its state across the read.
      if (nl == std::string_view::npos) break;
      fertig();
      stueck.remove_prefix(nl + 1);
    }
  }
  // Completes a last line that has no newline. A file ending in a newline has nothing pending
  // here, so no extra empty line appears.
  if (!zeile.empty() || zuLang) fertig();
  out.assign(std::make_move_iterator(letzte.begin()), std::make_move_iterator(letzte.end()));
  return out;
}

}  // namespace vtro::wartung
