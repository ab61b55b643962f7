// The setup wizard's native Windows window: the Win32 face of the setup flow
// (einrichtung/ablauf.h) and of the state page's repair (einrichtung/zustand.h). The frame and
// its eight pages are dialog templates of the resource script seiten.rc; this face fills their
// words, shows what the flows set and forwards every click and choice. The flows decide.
//
// Threads: the window, its pages and both flows live on the thread that created the window and
// runs its message loop. The workers' results are posted to that thread and run there in the
// order they were handed over.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/ablauf.h"
#include "einrichtung/optionen.h"
#include "einrichtung/zustand.h"

namespace vtro::fenster {

// Runs the wizard until its window closes and returns the error of a failed setup run (or of
// the window itself: "Fenster: …", shown in a box too). When `ktx` ends, the window is asked to
// close, as by its title bar.
basis::Status Zeigen(const einrichtung::Optionen& o, const basis::Kontext& ktx);

// Whether this process can show a window: its window station is the interactive one (not a
// service's) and a desktop window exists.
bool Moeglich();

// The window. Its pages are children of the frame with their template's number as control id
// (IDD_ZUGANG, …); their controls carry the numbers of ids.h, so tests drive them by messages.
class Fenster : private einrichtung::Sicht {
 public:
  explicit Fenster(einrichtung::Optionen o, einrichtung::Fristen fristen = {});
  ~Fenster() override;
  Fenster(const Fenster&) = delete;
  Fenster& operator=(const Fenster&) = delete;

  // The frame; null when it could not be created (Fehler() then says why).
  HWND Griff() const { return rahmen_; }
  // Until the window has been destroyed.
  bool Offen() const { return offen_; }
  // Runs the message loop of this thread until the window has closed.
  void Schleife();
  // The error of a failed setup run, of a panic, or of the window's creation; none otherwise.
  std::optional<basis::Error> Fehler() const;
  // The page shown, 0 to 7 in the order of einrichtung::Seite.
  int Aktuell() const;

 private:
  struct Briefkasten;
  static INT_PTR CALLBACK rahmenProc(HWND h, UINT m, WPARAM w, LPARAM l);
  static INT_PTR CALLBACK seitenProc(HWND h, UINT m, WPARAM w, LPARAM l);
  INT_PTR nachricht(UINT m, WPARAM w, LPARAM l);
  bool bauen();
  void befehl(int id, int code);
  void zustellungenAusfuehren();
  HWND element(einrichtung::Element e) const;
  template <class F>
  void schuetzen(F&& f);

  // einrichtung::Sicht
  void SeiteZeigen(einrichtung::Seite s) override;
  void TextSetzen(einrichtung::Element e, std::string_view text) override;
  void TextAnhaengen(einrichtung::Element e, std::string_view text) override;
  void Freigeben(einrichtung::Element e, bool frei) override;
  void Sichtbar(einrichtung::Element e, bool sichtbar) override;
  void ListeSetzen(einrichtung::Element e, const std::vector<std::string>& eintraege) override;
  std::string Eingabe(einrichtung::Element e) override;
  int Gewaehlt(einrichtung::Element e) override;
  void Fortschritt(int schritt) override;
  void Melden(einrichtung::Box art, std::string_view titel, std::string_view text) override;
  bool Fragen(einrichtung::Frage f, std::string_view titel, std::string_view text) override;
  std::optional<std::string> DateiWaehlen(einrichtung::Dateiwahl art, std::string_view titel,
                                          std::string_view filter, std::string_view vorschlag) override;
  bool ZustandBeschaeftigt() override;
  void ZustandAbbrechen() override;
  void Schliessen() override;
  // The window never leads the console's dialogue.
  void Ausgeben(std::string_view) override {}
  basis::Ergebnis<std::string> Zeile(std::string_view, bool) override { return basis::Error(basis::ErrAbgebrochen); }

  einrichtung::Optionen o_;
  HWND rahmen_ = nullptr;
  std::array<HWND, einrichtung::SeitenZahl> seiten_{};
  HFONT kopfSchrift_ = nullptr;
  bool offen_ = false;
  std::optional<basis::Error> baufehler_;
  std::shared_ptr<Briefkasten> briefkasten_;
  std::unique_ptr<einrichtung::Ablauf> ablauf_;
  std::unique_ptr<einrichtung::Zustandsablauf> zustand_;
};

}  // namespace vtro::fenster
