// The parts of the access rule that are the same on every system: texts and path helpers.
#include "dateirechte/dateirechte.h"

#include <algorithm>

#include <cerrno>
#include <fmt/format.h>

#include "plattform/woerter.h"

namespace vtro::dateirechte {

using basis::Error;

std::string ErrFremderEigentuemer::Text() const {
  return fmt::format(
      "{} gehört {}.\n"
      "    Dieser Pfad gehört zum Connector, der als {} läuft. Wem er\n"
      "    gehört, der kann seine Rechte jederzeit zurücknehmen — und damit das\n"
      "    Programm austauschen, das mit höchsten Rechten ausgeführt wird.\n"
      "    Bitte den Pfad entfernen oder seinen Eigentümer auf\n"
      "    {} setzen, dann erneut ausführen.",
      Pfad, Eigentuemer, plattform::Woerter().Konto, plattform::Woerter().Verwalter);
}

Error FremdBeschreibbarFehler(const std::string& pfad, std::string_view wer) {
  return Error::KetteMit(
      ErrFremdBeschreibbar,
      fmt::format("{} ist für {} beschreibbar.\n"
                  "    Wer in diesem Ordner Einträge anlegen oder umbenennen darf, kann das\n"
                  "    Programm austauschen, das mit höchsten Rechten ausgeführt wird.\n"
                  "    Bitte die Schreibrechte auf {} beschränken,\n"
                  "    dann erneut ausführen.",
                  pfad, wer, plattform::Woerter().Schreiber),
      SystemFehler(EACCES));
}

Error VerweisFehler(const std::string& pfad) {
  return Error::KetteMit(ErrVerweis,
                         fmt::format("{} ist ein symbolischer Link — der Connector folgt keinem Link; "
                                     "erwartet ist die Datei oder das Verzeichnis selbst",
                                     pfad),
                         SystemFehler(ELOOP));
}

std::string OrdnerVon(const std::string& pfad) {
  const auto pos = pfad.find_last_of(plattform::Trenner());
  if (pos == std::string::npos) return ".";
  std::string ordner = pfad.substr(0, pos);
  while (!ordner.empty() && plattform::Trenner().find(ordner.back()) != std::string_view::npos) ordner.pop_back();
  return ordner.empty() ? std::string(1, pfad[pos]) : ordner;
}

Pfadteile PfadZerlegt(std::string_view pfad) {
  const std::string_view trenner = plattform::Trenner();
  auto istTrenner = [&](char c) { return trenner.find(c) != std::string_view::npos; };
  Pfadteile p;
  std::size_t i = 0;
  // A drive letter where the system has drives.
  if (pfad.size() >= 2 && pfad[1] == ':' && trenner.size() > 1) {
    p.wurzel = std::string(pfad.substr(0, 2));
    i = 2;
  }
  const bool absolut = i < pfad.size() && istTrenner(pfad[i]);
  if (absolut) p.wurzel += trenner.front();
  while (i < pfad.size()) {
    while (i < pfad.size() && istTrenner(pfad[i])) ++i;
    std::size_t e = i;
    while (e < pfad.size() && !istTrenner(pfad[e])) ++e;
    std::string teil(pfad.substr(i, e - i));
    i = e;
    if (teil.empty() || teil == ".") continue;
    if (teil == "..") {
      if (!p.teile.empty() && p.teile.back() != "..")
        p.teile.pop_back();
      else if (!absolut)
        p.teile.push_back(teil);
      continue;
    }
    p.teile.push_back(std::move(teil));
  }
  return p;
}

std::string PfadBereinigt(const std::string& pfad) {
  if (pfad.empty()) return pfad;
  const Pfadteile p = PfadZerlegt(pfad);
  std::string aus = p.wurzel;
  for (std::size_t k = 0; k < p.teile.size(); ++k) {
    if (k > 0) aus += plattform::Trenner().front();
    aus += p.teile[k];
  }
  return aus.empty() ? "." : aus;
}

bool GleicherPfad(const std::string& a, const std::string& b) {
  return plattform::NamenGleich(PfadBereinigt(a), PfadBereinigt(b));
}

bool LiegtIm(std::string_view pfad, std::string_view ordner) {
  if (pfad.empty() || ordner.empty()) return false;
  const Pfadteile p = PfadZerlegt(pfad);
  const Pfadteile o = PfadZerlegt(ordner);
  if (!plattform::NamenGleich(p.wurzel, o.wurzel) || o.teile.size() > p.teile.size()) return false;
  for (std::size_t i = 0; i < o.teile.size(); ++i)
    if (!plattform::NamenGleich(p.teile[i], o.teile[i])) return false;
  return true;
}

void TempResteEntfernen(const std::string& ordner, std::string_view praefix, std::string_view endung) {
  auto eintraege = plattform::OrdnerLesen(ordner);
  if (!eintraege) return;
  for (const auto& e : *eintraege) {
    if (e.art != plattform::Art::Datei && e.art != plattform::Art::Verweis) continue;
    const std::string_view n = e.name;
    if (n.size() != praefix.size() + 6 + endung.size() || !n.starts_with(praefix) || !n.ends_with(endung)) continue;
    const std::string_view zufall = n.substr(praefix.size(), 6);
    if (!std::all_of(zufall.begin(), zufall.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      continue;
    (void)plattform::Loeschen(ordner + "/" + e.name);
  }
}

namespace {

Error schrittFehler(Schreibschritt schritt, const std::string& pfad, const Error& ursache) {
  return Error::Mit(SchreibFehler{schritt, pfad}, ursache.Text(), ursache);
}

// Removes the temporary file on every way out unless it was handed on.
struct Temporaer {
  std::string pfad;
  bool behalten = false;
  ~Temporaer() {
    if (!behalten && !pfad.empty()) (void)plattform::Loeschen(pfad);
  }
};

// A new temporary file in `ordner` holding `inhalt` with the rule, flushed and closed; when
// `zuruecklesen`, read back and compared. Gone again on failure.
basis::Ergebnis<std::string> temporaerSchreiben(const std::string& ordner, std::string_view inhalt,
                                                const Schreibart& art, bool zuruecklesen) {
  auto angelegt = plattform::TempAnlegen(ordner, art.praefix);
  if (!angelegt) return schrittFehler(Schreibschritt::Anlegen, ordner, angelegt.error());
  Temporaer temp{angelegt->pfad};
  (void)angelegt->datei.Schliessen();
  // The rule is on the file before it holds a single byte.
  if (basis::Status s = Setzen(temp.pfad, art.modus); !s) return schrittFehler(Schreibschritt::Rechte, temp.pfad, s.error());
  {
    auto datei = plattform::Oeffnen(temp.pfad, plattform::Schreiben | plattform::Kuerzen | plattform::NieVerweis);
    if (!datei) return schrittFehler(Schreibschritt::Oeffnen, temp.pfad, datei.error());
    if (basis::Status s = datei->Schreiben(inhalt); !s) return schrittFehler(Schreibschritt::Schreiben, temp.pfad, s.error());
    // On the disk before the name changes, so that a power cut leaves the old or the whole new file.
    if (basis::Status s = datei->Sync(); !s) return schrittFehler(Schreibschritt::Schreiben, temp.pfad, s.error());
    if (basis::Status s = datei->Schliessen(); !s) return schrittFehler(Schreibschritt::Schliessen, temp.pfad, s.error());
  }
  if (zuruecklesen) {
    auto datei = plattform::Oeffnen(temp.pfad, plattform::Lesen | plattform::NieVerweis);
    if (!datei) return schrittFehler(Schreibschritt::Zuruecklesen, temp.pfad, datei.error());
    auto zurueck = datei->Rest();
    if (!zurueck) return schrittFehler(Schreibschritt::Zuruecklesen, temp.pfad, zurueck.error());
    if (*zurueck != inhalt) return schrittFehler(Schreibschritt::Abweichung, temp.pfad, Error("Inhalt weicht ab"));
  }
  temp.behalten = true;
  return temp.pfad;
}

}  // namespace

Error SchreibFehlerText(const Error& e) {
  const SchreibFehler* f = e.Als<SchreibFehler>();
  if (f == nullptr) return e;
  std::string vorne;
  switch (f->schritt) {
    case Schreibschritt::Anlegen:
      vorne = fmt::format("temporäre Datei in {} nicht anlegbar: ", f->pfad);
      break;
    case Schreibschritt::Rechte:
      vorne = fmt::format("Rechte auf {} nicht setzbar: ", f->pfad);
      // The rule's own error names the path already.
      if (e.Text().starts_with(vorne)) return e;
      break;
    case Schreibschritt::Oeffnen:
      vorne = fmt::format("temporäre Datei {} nicht erneut öffenbar: ", f->pfad);
      break;
    case Schreibschritt::Schreiben:
      vorne = fmt::format("Schreiben nach {} fehlgeschlagen: ", f->pfad);
      break;
    case Schreibschritt::Schliessen:
      vorne = fmt::format("Schließen von {} fehlgeschlagen: ", f->pfad);
      break;
    case Schreibschritt::Zuruecklesen:
      vorne = fmt::format("{} nicht zurücklesbar: ", f->pfad);
      break;
    case Schreibschritt::Abweichung:
      vorne = fmt::format("{} fehlerhaft geschrieben: ", f->pfad);
      break;
    case Schreibschritt::Ersetzen:
      vorne = fmt::format("Umbenennen nach {} fehlgeschlagen: ", f->pfad);
      break;
    case Schreibschritt::Pruefen:
      return e;
  }
  return Error::Umhuellen(vorne, e);
}

Error SchreibFehlerUmhuellen(const Error& e, std::string_view sonst, std::string_view rechte) {
  const SchreibFehler* f = e.Als<SchreibFehler>();
  const bool regel = f != nullptr && (f->schritt == Schreibschritt::Rechte || f->schritt == Schreibschritt::Pruefen);
  return Error::Umhuellen(regel ? rechte : sonst, e);
}

basis::Status GeschuetztSchreiben(const std::string& ziel, std::string_view inhalt, const Schreibart& art) {
  const std::string ordner = OrdnerVon(ziel);
  TempResteEntfernen(ordner, art.praefix);
  auto geschrieben = temporaerSchreiben(ordner, inhalt, art, false);
  if (!geschrieben) return geschrieben.error();
  Temporaer temp{*geschrieben};
  // A folder in the target's place is not ours to remove: the write fails and says so.
  if (basis::Status s = plattform::Ersetzen(temp.pfad, ziel); !s) return schrittFehler(Schreibschritt::Ersetzen, ziel, s.error());
  temp.behalten = true;
  // Makes the new name durable; the content is complete either way.
  plattform::OrdnerSichern(ordner);
  if (basis::Status s = Pruefen(ziel); !s) return schrittFehler(Schreibschritt::Pruefen, ziel, s.error());
  return basis::Ok();
}

basis::Ergebnis<std::string> GeschuetztVorbereiten(const std::string& ordner, std::string_view inhalt,
                                                   const Schreibart& art) {
  TempResteEntfernen(ordner, art.praefix);
  auto geschrieben = temporaerSchreiben(ordner, inhalt, art, true);
  if (!geschrieben) return geschrieben.error();
  Temporaer temp{*geschrieben};
  if (basis::Status s = Pruefen(temp.pfad); !s) return schrittFehler(Schreibschritt::Pruefen, temp.pfad, s.error());
  temp.behalten = true;
  return temp.pfad;
}

}  // namespace vtro::dateirechte
