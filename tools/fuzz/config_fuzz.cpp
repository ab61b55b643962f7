// Fuzz target: the configuration file reader (config::Laden), what is built from its values
// (config::LadeAus) and the redaction of the values.
//
// Properties beyond "no crash, no undefined behaviour":
//   - every value read has a listed name, is valid UTF-8, trimmed and free of control
//     characters other than the tab (the reader's own promise);
//   - whatever the reader returns can be written back with config::Inhalt, and reading the
//     written file gives the same values and no notes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "basis/text.h"
#include "befund.h"
#include "config/config.h"
#include "config/schreiben.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  static Speicherdatei datei;
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  datei.Fuellen(text);

  auto gelesen = config::Laden(datei.pfad);
  if (!gelesen) {
    Pruefe(langeZeile(text), "Laden scheitert ohne überlange Zeile: " + gelesen.error().Text());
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

  // Written back and read again: the same values, nothing left over.
  auto inhalt = config::Inhalt(gelesen->werte);
  if (!inhalt) Befund("gelesene Werte nicht schreibbar: " + inhalt.error().Text());
  datei.Fuellen(*inhalt);
  auto wieder = config::Laden(datei.pfad);
  if (!wieder) Befund("geschriebene Datei nicht lesbar: " + wieder.error().Text());
  Pruefe(wieder->werte == nichtLeer, "geschriebene Datei liest andere Werte");
  Pruefe(wieder->notizen.empty(), "geschriebene Datei erzeugt Notizen");

  // What the connector builds from the file, and the texts it may show of it.
  plattform::FakePlattform p;
  config::Quelle q;
  q.datei = gelesen->werte;
  q.pfad = datei.pfad;
  q.Unbekannt = gelesen->notizen;
  q.plattform = &p;
  auto c = config::LadeAus(q, "0.0.0-fuzz");
  if (c) Pruefe(static_cast<bool>(c->validate()), "LadeAus liefert eine ungültige Konfiguration");
  for (const auto& [name, wert] : gelesen->werte) (void)config::WertRedigiert(name, wert);
  for (const auto& notiz : gelesen->notizen) {
    Pruefe(basis::GueltigesUtf8(notiz), "Notiz ist kein UTF-8");
    (void)config::ZeileRedigiert(notiz);
  }
  (void)config::DSNRedigiert(text);
  (void)config::ZeileRedigiert(text);
  return 0;
}
