/*
 * Reads the settings from the environment and a file of name=value lines and builds a checked
 * Config. Laden splits the file into lines, and zeileAuswerten turns them into values or notes;
 * QuelleAus joins the result with the platform to a Quelle, in which the environment goes before
 * the file. LadeAus takes the settings from there, adds defaults and ends with validate.
 * Connection strings must be passed to geheim::DSNMerken before anything about them is reported,
 * so that order has to stay.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "basis/text.h"
#include "geheim/geheim.h"
#include "plattform/datei.h"

namespace vtro::config {

using basis::Error;
using basis::Quote;

namespace {

// In bytes, counted without the line feed but including a carriage return and a byte order mark.
constexpr std::size_t MaxZeile = 64 * 1024;

std::string verbinde(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  // The system's own separator: "/" on Linux, "\\" on Windows.
  return a + plattform::Trenner().front() + std::string(b);
}

// An empty result means that there is no ProgramData directory; the Default functions below then
// fall back to relative paths or, for the log, to none.
std::string programmVerzeichnis(const plattform::Plattform& p) {
  const std::string pd = p.ProgramData();
  return pd.empty() ? "" : verbinde(pd, "VtroConnector");
}

bool dateiDa(const std::string& pfad) { return !pfad.empty() && plattform::Abfragen(pfad, true).has_value(); }

// Characters that make a line unusable as a setting: invalid UTF-8, NUL and other C0 controls
// except the tab. Such a value could never be passed on unchanged.
bool zeileBrauchbar(std::string_view z) {
  if (!basis::GueltigesUtf8(z)) return false;
  // The cast matters where char is signed: bytes from 0x80 on would be negative there, and every
  // umlaut would count as a control character.
  for (char c : z)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  return true;
}

// The form of a setting's name: letters, digits, underscore. The text before "=" of the tail
// of a wrapped connection string ("ret sslmode") or of a pasted fragment has another form and
// may be part of a secret: it is never shown.
bool namensform(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A line that cannot be used costs only itself: it leaves a note in g, and reading goes on. Blank
// lines and comments leave no note.
void zeileAuswerten(std::string_view roh, int nr, Gelesen& g) {
  std::string_view z = basis::TrimSpace(roh);
  // Any line may carry a password — a connection string, a commented-out old one, the rest of
  // a broken one: the redaction learns it before anything about the file can be reported.
  geheim::DSNMerken(z);
  if (z.empty() || z.front() == '#') return;
  if (!zeileBrauchbar(z)) {
    g.notizen.push_back(
        fmt::format("Zeile {}: enthält Steuerzeichen oder ungültiges UTF-8 — wird nicht ausgewertet", nr));
    return;
  }
  // Only the first "=" separates, so a value may contain more of them: "VTRO_DB_DSN=host=db
  // port=5432" gives the value "host=db port=5432".
  const auto eq = z.find('=');
  if (eq == std::string_view::npos) {
    g.notizen.push_back(fmt::format("Zeile {}: kein `=` gefunden ({} Zeichen) — wurde eine lange Zeile umgebrochen?",
                                    nr, basis::Zeichenzahl(z)));
    return;
  }
  const std::string_view name = basis::TrimSpace(z.substr(0, eq));
  const std::string_view wert = basis::TrimSpace(z.substr(eq + 1));
  // A note never repeats a line's value: what follows "=" in a line that is not evaluated is
  // typically a value whose name was lost — a password, say.
  if (name.empty()) {
    g.notizen.push_back(fmt::format("Zeile {} ohne Namen — wird nicht ausgewertet", nr));
    return;
  }
  if (!namensform(name)) {
    g.notizen.push_back(
        fmt::format("Zeile {}: vor dem `=` steht kein Name — wurde eine lange Zeile umgebrochen?", nr));
    return;
  }
  // The name may appear in this note because namensform has already limited it to letters, digits
  // and underscores.
  if (!IstName(name)) {
    g.notizen.push_back(fmt::format("Zeile {}: {} wird nicht ausgewertet", nr, name));
    return;
  }
  // The call above saw the whole line including the name; this one registers the bare value.
  if (name == "VTRO_DB_DSN") geheim::DSNMerken(wert);
  // The last line for a name wins, even with an empty value, which Quelle::Wert then treats as not
  // set.
  g.werte.insert_or_assign(std::string(name), std::string(wert));
}

// Signed decimal integer with optional sign, nothing else.
basis::Ergebnis<std::int64_t> ganzeZahl(const std::string& s) {
  std::int64_t v = 0;
  const char* a = s.data();
  const char* e = a + s.size();
  // std::from_chars accepts a minus but no plus, so one plus is skipped by hand; the next line
  // refuses "+" alone and "++5".
  if (a != e && *a == '+') ++a;
  if (a == e || *a == '+') return Error("keine ganze Dezimalzahl");
  auto [p, ec] = std::from_chars(a, e, v);
  if (ec == std::errc::result_out_of_range) return Error("außerhalb des Wertebereichs");
  // p != e catches trailing characters: "45s" reads as 45 but stops at the "s" and is refused.
  if (ec != std::errc() || p != e) return Error("keine ganze Dezimalzahl");
  return v;
}

}  // namespace

bool IstName(std::string_view name) {
  for (auto n : Namen)
    if (n == name) return true;
  return false;
}

std::string DateiPfad(const plattform::Plattform& p) {
  const std::string d = programmVerzeichnis(p);
  return d.empty() ? "connector.conf" : verbinde(d, "connector.conf");
}
std::string DefaultZertVerzeichnis(const plattform::Plattform& p) {
  const std::string d = programmVerzeichnis(p);
  return d.empty() ? "certs" : verbinde(d, "certs");
}
std::string DefaultCertDatei(const plattform::Plattform& p) { return verbinde(DefaultZertVerzeichnis(p), "client.crt"); }
std::string DefaultKeyDatei(const plattform::Plattform& p) { return verbinde(DefaultZertVerzeichnis(p), "client.key"); }
std::string DefaultCADatei(const plattform::Plattform& p) { return verbinde(DefaultZertVerzeichnis(p), "ca.crt"); }
// The fallback without ProgramData differs in directory and file name: state/connector.db instead
// of state.db.
std::string DefaultStateFile(const plattform::Plattform& p) {
  const std::string d = programmVerzeichnis(p);
  return d.empty() ? "state/connector.db" : verbinde(d, "state.db");
}
std::string DefaultLogDatei(const plattform::Plattform& p) {
  const std::string d = programmVerzeichnis(p);
  return d.empty() ? "" : verbinde(verbinde(d, "logs"), "connector.log");
}

// A file that does not exist is no error and gives an empty Gelesen, so the environment alone can
// configure the program. Other failures to open or read discard what was read so far.
basis::Ergebnis<Gelesen> Laden(const std::string& pfad) {
  Gelesen g;
  auto unlesbar = [&](Error ursache) {
    return Error::Kette(fmt::format("Konfigurationsdatei {} nicht lesbar: {}", pfad, ursache.Text()), ursache);
  };
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen);
  if (!datei) {
    const auto* f = datei.error().Als<plattform::Systemfehler>();
    if (f != nullptr && f->nummer == ENOENT) return g;
    return unlesbar(Error(datei.error().Text()));
  }
  // Collects a line across reads, since a line may begin in one buffer and end in the next.
  std::string zeile;
  std::string rest;
  int nr = 0;
  bool erste = true;
  char buf[64 * 1024];
  for (;;) {
    auto n = datei->Lesen(buf, sizeof buf);
    if (!n) return unlesbar(Error(n.error().Text()));
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      zeile.append(chunk.substr(0, lf));
      // Checked after each piece, so a file without line feeds is stopped after at most two
      // buffers instead of filling memory. nr counts finished lines, hence the + 1.
      if (zeile.size() > MaxZeile) {
        return unlesbar(Error(fmt::format("Zeile {} ist länger als 64 KiB", nr + 1)));
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      ++nr;
      std::string_view z = zeile;
      // Some editors put a byte order mark at the start of a file. Left in place, it would become
      // part of the first name, and namensform would refuse that line.
      if (erste && z.starts_with("\xEF\xBB\xBF")) z.remove_prefix(3);
      erste = false;
      if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
      zeileAuswerten(z, nr, g);
      zeile.clear();
    }
  }
  (void)datei->Schliessen();
  // The last line need not end in a line feed; it gets the same treatment as the lines in the
  // loop.
  if (!zeile.empty()) {
    ++nr;
    std::string_view z = zeile;
    if (erste && z.starts_with("\xEF\xBB\xBF")) z.remove_prefix(3);
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    zeileAuswerten(z, nr, g);
  }
  return g;
}

// An empty value counts as not set in both places: an empty environment variable lets the file's
// value through, and an empty value there leads to Vorgabe.
Quelle::Wertangabe Quelle::Wert(std::string_view name) const {
  std::string v = plattform->Umgebung(name);
  if (!v.empty()) return {std::move(v), Umgebung};
  if (auto it = datei.find(name); it != datei.end() && !it->second.empty()) return {it->second, Datei};
  return {"", Vorgabe};
}

std::string Quelle::WertOderStandard(std::string_view name, const std::function<std::string()>& vorgabe) const {
  auto w = Wert(name);
  return w.wert.empty() ? vorgabe() : w.wert;
}

// Anything outside these four words is false, including an empty value and "on"; case does not
// matter.
bool IstWahr(std::string_view wert) {
  const std::string k = basis::Klein(wert);
  return k == "1" || k == "ja" || k == "yes" || k == "true";
}

Quelle::Wahrheit Quelle::Wahr(std::string_view name) const {
  auto w = Wert(name);
  return {IstWahr(w.wert), w.herkunft};
}

// The Quelle keeps a pointer to p, so p must outlive it. If the file cannot be read, the Quelle
// still comes back with path and platform, next to the error, and can answer from the environment.
QuelleUndFehler QuelleAus(const std::string& pfad, const plattform::Plattform& p) {
  QuelleUndFehler r;
  r.quelle.pfad = pfad;
  r.quelle.plattform = &p;
  geheim::DSNMerken(p.Umgebung("VTRO_DB_DSN"));
  auto g = Laden(pfad);
  if (!g) {
    r.fehler = g.error();
    return r;
  }
  r.quelle.datei = std::move(g->werte);
  r.quelle.Unbekannt = std::move(g->notizen);
  return r;
}

QuelleUndFehler NeueQuelle(const plattform::Plattform& p) { return QuelleAus(DateiPfad(p), p); }

basis::Status Config::validate() const {
  // Violations are collected and returned together, so one run shows all of them.
  std::vector<Error> fehler;
  if (DBDSN.empty()) fehler.emplace_back("VTRO_DB_DSN fehlt (DSN der Kunden-Postgres, Rolle vtro_connector)");
  if (CloudURL.empty()) {
    fehler.emplace_back("VTRO_CLOUD_URL fehlt");
  } else if (!CloudURL.starts_with("https://") && !DevMode) {
    fehler.emplace_back(
        fmt::format("VTRO_CLOUD_URL={} ist kein https — Plain-HTTP nur mit VTRO_DEV_MODE=1", Quote(CloudURL)));
  }
  // Both limits are inclusive: 30 and 60 seconds pass, 29 and 61 do not.
  if (PollInterval < std::chrono::seconds(30) || PollInterval > std::chrono::seconds(60))
    fehler.emplace_back(
        fmt::format("VTRO_POLL_INTERVAL_S muss zwischen {} und {} liegen (ist {})", 30, 60, PollInterval.count()));
  if (CommandWait < 0 || CommandWait > 25)
    fehler.emplace_back(fmt::format("VTRO_COMMAND_WAIT_S muss zwischen 0 und {} liegen (ist {})", 25, CommandWait));
  if (StateFile.empty()) fehler.emplace_back("VTRO_STATE_FILE fehlt");
  if (fehler.empty()) return basis::Ok();
  return Error::Verbinden(std::move(fehler));
}

basis::Ergebnis<Config> LadeAus(const Quelle& q, std::string connectorVersion) {
  const plattform::Plattform& p = *q.plattform;
  Config c;
  // Reading through this lambda also records where the value came from, so a setting fetched
  // directly from q needs its own entry in c.Herkunft, as VTRO_DEV_MODE has.
  auto wert = [&](std::string_view name) {
    auto w = q.Wert(name);
    c.Herkunft[std::string(name)] = std::string(w.herkunft);
    return w.wert;
  };
  // An unset number leaves ziel untouched, so the value it held before the call is the default.
  // Unlike the range errors in validate, the first text that is not a number ends LadeAus at once.
  auto zahl = [&](std::string_view name, std::int64_t& ziel) -> basis::Status {
    const std::string roh = wert(name);
    if (roh.empty()) return basis::Ok();
    auto z = ganzeZahl(roh);
    if (!z) return Error::Kette(fmt::format("{}={} ist keine Zahl: {}", name, Quote(roh), z.error().Text()), z.error());
    ziel = *z;
    return basis::Ok();
  };

  {
    auto w = q.Wahr("VTRO_DEV_MODE");
    c.DevMode = w.wahr;
    c.Herkunft["VTRO_DEV_MODE"] = std::string(w.herkunft);
  }
  c.DBDSN = wert("VTRO_DB_DSN");
  // Trailing slashes are removed below; a value made only of slashes ends up empty and is reported
  // as missing by validate.
  c.CloudURL = wert("VTRO_CLOUD_URL");
  while (!c.CloudURL.empty() && c.CloudURL.back() == '/') c.CloudURL.pop_back();
  c.LogLevel = wert("VTRO_LOG_LEVEL");
  if (c.LogLevel.empty()) c.LogLevel = "info";
  c.StateFile = wert("VTRO_STATE_FILE");
  if (c.StateFile.empty()) c.StateFile = DefaultStateFile(p);
  c.CertDatei = wert("VTRO_CERT_DATEI");
  c.KeyDatei = wert("VTRO_KEY_DATEI");
  c.CADatei = wert("VTRO_CA_DATEI");
  std::int64_t poll = 45;
  if (auto s = zahl("VTRO_POLL_INTERVAL_S", poll); !s) return s.error();
  c.PollInterval = std::chrono::seconds(poll);
  if (auto s = zahl("VTRO_COMMAND_WAIT_S", c.CommandWait); !s) return s.error();
  c.LogDatei = wert("VTRO_LOG_DATEI");
  if (c.LogDatei.empty()) c.LogDatei = DefaultLogDatei(p);
  if (auto s = zahl("VTRO_LOG_MAX_MB", c.LogMaxMB); !s) return s.error();
  if (auto s = zahl("VTRO_LOG_DATEIEN", c.LogDateien); !s) return s.error();

  // A default path is entered only if the file exists; otherwise the field stays empty. c.Herkunft
  // keeps Vorgabe in either case.
  if (c.CertDatei.empty() && dateiDa(DefaultCertDatei(p))) c.CertDatei = DefaultCertDatei(p);
  if (c.KeyDatei.empty() && dateiDa(DefaultKeyDatei(p))) c.KeyDatei = DefaultKeyDatei(p);
  if (c.CADatei.empty() && dateiDa(DefaultCADatei(p))) c.CADatei = DefaultCADatei(p);

  c.KonfigDatei = q.pfad;
  c.UnbekannteZeilen = q.Unbekannt;
  c.ConnectorVersion = std::move(connectorVersion);
  // Runs last because it judges the final values, with defaults filled in and slashes removed.
  if (auto s = c.validate(); !s) return s.error();
  return c;
}

}  // namespace vtro::config
