// The console face of the setup flow: the dialogue's output goes to the stream, its questions
// are answered one line each (also through a pipe), the password hidden at a terminal. What is
// asked, in which order and in which words, the flow decides (einrichtung/ablauf.h).
#include <string>

#include "cmd/einrichten.h"
#include "einrichtung/ablauf.h"
#include "einrichtung/texte.h"

namespace vtro::cmd {

namespace {

class KonsolenSicht final : public einrichtung::Sicht {
 public:
  KonsolenSicht(const basis::Kontext& ktx, std::ostream& aus, const Zeilenleser& lesen, bool zeilenende)
      : ktx_(ktx), aus_(aus), lesen_(lesen), zeilenende_(zeilenende) {}

  void Ausgeben(std::string_view text) override {
    aus_ << text;
    aus_.flush();
  }
  basis::Ergebnis<std::string> Zeile(std::string_view frage, bool verdeckt) override {
    aus_ << frage;
    aus_.flush();
    auto z = lesen_(ktx_, verdeckt);
    // Typing at a terminal ends its own line; piped input shows no echo, and an input that
    // ended leaves the prompt's line open.
    if (!z || zeilenende_) aus_ << "\n";
    return z;
  }
  void Melden(einrichtung::Box, std::string_view titel, std::string_view text) override {
    Ausgeben(einrichtung::abgelehntText(titel, text) + "\n");
  }

  // A console has no pages, fields or buttons: the dialogue says everything in its lines.
  void SeiteZeigen(einrichtung::Seite) override {}
  void TextSetzen(einrichtung::Element, std::string_view) override {}
  void TextAnhaengen(einrichtung::Element, std::string_view) override {}
  void Freigeben(einrichtung::Element, bool) override {}
  void Sichtbar(einrichtung::Element, bool) override {}
  void ListeSetzen(einrichtung::Element, const std::vector<std::string>&) override {}
  std::string Eingabe(einrichtung::Element) override { return {}; }
  int Gewaehlt(einrichtung::Element) override { return -1; }
  void Fortschritt(int) override {}
  bool Fragen(einrichtung::Frage, std::string_view, std::string_view) override { return false; }
  std::optional<std::string> DateiWaehlen(einrichtung::Dateiwahl, std::string_view, std::string_view,
                                          std::string_view) override {
    return std::nullopt;
  }
  bool ZustandBeschaeftigt() override { return false; }
  void ZustandAbbrechen() override {}
  void Schliessen() override {}

 private:
  const basis::Kontext& ktx_;
  std::ostream& aus_;
  const Zeilenleser& lesen_;
  bool zeilenende_;
};

}  // namespace

basis::Status KonsoleFuehren(const basis::Kontext& ktx, const einrichtung::Optionen& o, std::ostream& aus,
                             const Zeilenleser& lesen, bool zeilenende) {
  KonsolenSicht sicht(ktx, aus, lesen, zeilenende);
  // The dialogue runs every action on this thread; no worker hands anything over.
  einrichtung::Ablauf ablauf(o, {}, sicht, [](std::function<void()>) {}, "\n");
  return ablauf.Durchgehen(ktx);
}

}  // namespace vtro::cmd
