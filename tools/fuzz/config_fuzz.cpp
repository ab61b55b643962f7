// Fuzz target: the configuration file reader (config::Laden), what is built from its values
// (config::LadeAus) and the redaction (geheim).
//
// The input is four control bytes and a file text. A canary password, shaped by the control
// bytes, is planted in the text as one or two more lines: in a key=value or URL connection
// string (plain, quoted with escapes, percent-encoded in the user information or the query,
// form-encoded), behind a setting's name, a lower-case name, no name at all, a comment mark,
// or none — whole or split over two lines — or in the environment's VTRO_DB_DSN.
//
// Properties beyond "no crash, no undefined behaviour":
//   - every value read has a listed name, is valid UTF-8, trimmed and free of control
//     characters other than the tab (the reader's own promise);
//   - whatever the reader returns can be written back with config::Inhalt, and reading the
//     written file gives the same values and no notes;
//   - the canary — as typed, percent-encoded or in base64 — is in no note, in no value's
//     redacted form, in no load error after redaction, and, where it stands whole in one
//     connection string, in no redacted form of that line or of the whole file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basis/text.h"
#include "befund.h"
#include "config/config.h"
#include "config/schreiben.h"
#include "geheim/geheim.h"
#include "plattform/plattform.h"

using namespace vtro;
using fuzz::Befund;
using fuzz::Pruefe;

namespace {

// The file lives in memory; the reader opens it by path like any other file.
struct Speicherdatei {
  int fd = ::memfd_create("connector.conf", MFD_CLOEXEC);
  std::string pfad = "/proc/self/fd/" + std::to_string(fd);

  void Fuellen(std::string_view inhalt) {
    if (fd < 0 || ::ftruncate(fd, 0) != 0) Befund("memfd nicht nutzbar");
    std::size_t fertig = 0;
    while (fertig < inhalt.size()) {
      const ssize_t n = ::pwrite(fd, inhalt.data() + fertig, inhalt.size() - fertig, static_cast<off_t>(fertig));
      if (n <= 0) Befund("memfd nicht beschreibbar");
      fertig += static_cast<std::size_t>(n);
    }
  }
};

bool langeZeile(std::string_view s) {
  std::size_t anfang = 0;
  for (;;) {
    const auto lf = s.find('\n', anfang);
    const std::size_t ende = lf == std::string_view::npos ? s.size() : lf;
    if (ende - anfang > 64 * 1024) return true;
    if (lf == std::string_view::npos) return false;
    anfang = lf + 1;
  }
}

// ---- the canary -----------------------------------------------------------------------------

constexpr std::string_view kStamm = "Kn4r13nV0g3l";

// The canary: the stem with up to three characters that need care in a connection string,
// at positions the control byte picks.
std::string kanarie(std::uint8_t b) {
  static constexpr std::string_view besondere = "$'\\\"%@:/?#&=+;,{}()! ";
  std::string k(kStamm);
  for (int i = 0; i < (b & 3); ++i) {
    const std::uint8_t w = static_cast<std::uint8_t>(b * 7 + i * 13);
    k.insert(static_cast<std::size_t>(w % (k.size() + 1)), 1, besondere[w % besondere.size()]);
  }
  return k;
}

std::string prozent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A key=value value the client library reads back as `s`: quoted, quote and backslash escaped.
std::string zitiert(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

bool braucheZitat(std::string_view s) {
  return s.find_first_of(" '\\") != std::string_view::npos;
}

// The connection string carrying the canary, in the form the control byte picks.
std::string dsnMit(std::string_view k, std::uint8_t form) {
  switch (form % 5) {
    case 0:
      return "host=db user=vtro_connector password=" + (braucheZitat(k) ? zitiert(k) : std::string(k)) +
             " sslmode=disable";
    case 1:
      return "host=db password = " + zitiert(k) + " dbname=kunde";
    case 2:
      return "postgresql://vtro_connector:" + prozent(k) + "@db:5432/kunde?sslmode=require";
    case 3:
      return "postgres://vtro_connector@db/kunde?sslmode=require&password=" + prozent(k);
    default: {
      std::string formular = prozent(k);
      for (std::size_t i = 0; (i = formular.find("%20", i)) != std::string::npos;) formular.replace(i, 3, "+");
      return "postgres://u@db/kunde?password=" + formular + "&application_name=x";
    }
  }
}

struct Pflanzung {
  std::string text;           // the whole file
  std::vector<std::string> zeilen;  // the planted line(s)
  std::string umgebung;       // VTRO_DB_DSN of the environment, or empty
  bool ganz = false;          // the canary stands whole in one connection string of one line
};

Pflanzung pflanzen(std::string_view rest, const std::uint8_t* steuer, std::string_view k) {
  static constexpr std::string_view vorsaetze[] = {"VTRO_DB_DSN=", "= ", "vtro_db_dsn=", " VTRO_DB_DSN = ", "",
                                                   "# VTRO_DB_DSN=", "VTRO_KENNWORT="};
  Pflanzung pf;
  const std::string dsn = dsnMit(k, steuer[0]);
  const std::size_t vorsatz = (steuer[0] / 5) % (std::size(vorsaetze) + 1);
  std::vector<std::string> neu;
  if (vorsatz == std::size(vorsaetze)) {
    pf.umgebung = dsn;
    pf.ganz = true;
  } else {
    // The setting of a password-like name carries the canary bare, not in a connection string.
    const bool nackt = vorsaetze[vorsatz] == "VTRO_KENNWORT=";
    const std::string zeile = std::string(vorsaetze[vorsatz]) + (nackt ? std::string(k) : dsn);
    // Split in two (an editor's wrap) at a place the control byte picks, or kept whole.
    if (steuer[2] & 1) {
      const std::size_t schnitt = 1 + steuer[3] % (zeile.size() - 1);
      neu = {zeile.substr(0, schnitt), zeile.substr(schnitt)};
    } else {
      neu = {zeile};
      // A bare value is no connection string that a reader of the line would recognise.
      pf.ganz = !nackt;
    }
  }
  // Inserted as whole lines between the fuzzer's lines.
  std::vector<std::string> zeilen;
  for (std::size_t a = 0;;) {
    const auto lf = rest.find('\n', a);
    zeilen.emplace_back(rest.substr(a, lf == std::string_view::npos ? std::string_view::npos : lf - a));
    if (lf == std::string_view::npos) break;
    a = lf + 1;
  }
  const std::size_t an = steuer[1] % (zeilen.size() + 1);
  zeilen.insert(zeilen.begin() + static_cast<std::ptrdiff_t>(an), neu.begin(), neu.end());
  for (std::size_t i = 0; i < zeilen.size(); ++i) pf.text += (i ? "\n" : "") + zeilen[i];
  pf.zeilen = std::move(neu);
  return pf;
}

// The canary in every spelling that must not appear.
std::vector<std::string> spuren(std::string_view k) {
  std::vector<std::string> v = {std::string(k), prozent(k)};
  for (const auto& s : geheim::Schreibweisen(k)) v.push_back(s);
  return v;
}

void ohneKanarie(std::string_view text, const std::vector<std::string>& sp, std::string_view was) {
  for (const auto& s : sp)
    if (text.find(s) != std::string_view::npos) Befund(std::string(was) + " zeigt das Kennwort: " + std::string(text));
}

// Stricter, where the canary stands whole in one line: not even four characters of its stem
// in a row are left (a masking that stops early at a quote or "&" leaves the rest behind).
void ohneStueck(std::string_view text, std::string_view was) {
  for (std::size_t i = 0; i + 4 <= kStamm.size(); ++i)
    if (text.find(kStamm.substr(i, 4)) != std::string_view::npos)
      Befund(std::string(was) + " zeigt ein Stück des Kennworts: " + std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  static Speicherdatei datei;
  if (n < 4) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(daten) + 4, n - 4);
  // The fuzzer's own text must hold no four characters of the canary's stem in a row: the
  // property is about a planted password, so any such piece in an output came from it.
  for (std::size_t i = 0; i + 4 <= kStamm.size(); ++i)
    if (rest.find(kStamm.substr(i, 4)) != std::string_view::npos) return 0;
  const std::string k = kanarie(static_cast<std::uint8_t>(daten[2] >> 1));
  const auto sp = spuren(k);
  // Nor any spelling of the canary (the fuzzer learns them from the comparisons below).
  for (const auto& s : sp)
    if (rest.find(s) != std::string_view::npos) return 0;
  const Pflanzung pf = pflanzen(rest, daten, k);
  const std::string_view text = pf.text;
  // Every input starts with a redaction that knows only what this input taught it.
  geheim::AllesVergessen();
  datei.Fuellen(text);

  plattform::FakePlattform p;
  if (!pf.umgebung.empty()) p.umgebung["VTRO_DB_DSN"] = pf.umgebung;
  auto quelle = config::QuelleAus(datei.pfad, p);
  auto gelesen = config::Laden(datei.pfad);
  if (!gelesen) {
    Pruefe(langeZeile(text), "Laden scheitert ohne überlange Zeile: " + gelesen.error().Text());
    ohneKanarie(geheim::Redigiert(gelesen.error().Text()), sp, "Ladefehler");
    return 0;
  }
  config::Werte nichtLeer;
  for (const auto& [name, wert] : gelesen->werte) {
    Pruefe(config::IstName(name), "Wert unter einem nicht gelisteten Namen: " + name);
    Pruefe(basis::GueltigesUtf8(wert), "Wert ist kein UTF-8");
    Pruefe(basis::TrimSpace(wert) == wert, "Wert nicht getrimmt");
    for (char c : wert)
      Pruefe(static_cast<unsigned char>(c) >= 0x20 || c == '\t', "Wert mit Steuerzeichen");
    if (!wert.empty()) nichtLeer.emplace(name, wert);
  }

  // No note repeats a secret, before any redaction; nor does any redacted form.
  // (A line split inside the password may leave a piece that has the form of a name before
  // its "="; that piece is shown, so the stricter test applies to whole lines only.)
  for (const auto& notiz : gelesen->notizen) {
    Pruefe(basis::GueltigesUtf8(notiz), "Notiz ist kein UTF-8");
    ohneKanarie(notiz, sp, "Notiz");
    if (pf.ganz) ohneStueck(notiz, "Notiz");
  }
  for (std::string_view name : config::Namen) {
    const auto w = quelle.quelle.Wert(name);
    ohneKanarie(geheim::WertRedigiert(name, w.wert), sp, "Wert");
    ohneKanarie(geheim::Redigiert(geheim::WertRedigiert(name, w.wert)), sp, "Wert");
    if (name == "VTRO_DB_DSN") ohneKanarie(geheim::Redigiert(w.wert), sp, "Verbindung");
    if (pf.ganz && name == "VTRO_DB_DSN") {
      ohneStueck(geheim::WertRedigiert(name, w.wert), "Verbindung");
      ohneStueck(geheim::Redigiert(w.wert), "Verbindung");
    }
  }
  if (pf.ganz) {
    for (const auto& z : pf.zeilen) ohneStueck(geheim::Redigiert(z), "Zeile");
    ohneStueck(geheim::Redigiert(text), "Datei");
    ohneStueck(geheim::Redigiert("Verbindung " + pf.umgebung + " abgelehnt"), "Meldung");
  }

  // What the connector builds from the file, and its errors.
  config::Quelle q = quelle.quelle;
  q.plattform = &p;
  auto c = config::LadeAus(q, "0.0.0-fuzz");
  if (c)
    Pruefe(static_cast<bool>(c->validate()), "LadeAus liefert eine ungültige Konfiguration");
  else
    ohneKanarie(geheim::Redigiert(c.error().Text()), sp, "Konfigurationsfehler");
  (void)geheim::DSNRedigiert(text);

  // Written back and read again: the same values, nothing left over.
  auto inhalt = config::Inhalt(gelesen->werte);
  if (!inhalt) Befund("gelesene Werte nicht schreibbar: " + inhalt.error().Text());
  datei.Fuellen(*inhalt);
  auto wieder = config::Laden(datei.pfad);
  if (!wieder) Befund("geschriebene Datei nicht lesbar: " + wieder.error().Text());
  Pruefe(wieder->werte == nichtLeer, "geschriebene Datei liest andere Werte");
  Pruefe(wieder->notizen.empty(), "geschriebene Datei erzeugt Notizen");
  return 0;
}
