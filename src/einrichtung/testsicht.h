// For tests of the setup flow without a toolkit: the view's thread as a queue the test pumps,
// and a view that records what the flow shows and answers from the test's settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "einrichtung/ablauf.h"
#include "einrichtung/arbeiter.h"
#include "plattform/konsole.h"

namespace vtro::einrichtung::test {

// The view's thread of a test: the calls handed over run inside Warten(), on the test's thread.
class Sichtfaden {
 public:
  Zustellung Zustellen() {
    return [this](std::function<void()> f) {
      std::lock_guard l(mu_);
      schlange_.push_back(std::move(f));
      cv_.notify_all();
    };
  }
  // Runs the calls handed over until `bis` holds; false after `frist` without.
  bool Warten(const std::function<bool()>& bis, std::chrono::milliseconds frist = std::chrono::seconds(5)) {
    const auto ende = std::chrono::steady_clock::now() + frist;
    while (!bis()) {
      std::function<void()> f;
      {
        std::unique_lock l(mu_);
        if (!cv_.wait_until(l, ende, [&] { return !schlange_.empty(); })) return bis();
        f = std::move(schlange_.front());
        schlange_.pop_front();
      }
      f();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> schlange_;
};

// Records every call of the flow; entries, choices and answers come from its public fields.
struct AufzeichnendeSicht : Sicht {
  std::vector<Seite> seiten;                        // every page shown, in order
  std::map<Element, std::string> texte;             // each element's text as last set (appends included)
  std::map<Element, bool> frei;                     // enabled, as last set
  std::map<Element, bool> sichtbar;                 // visible, as last set
  std::map<Element, std::vector<std::string>> listen;
  std::vector<std::string> boxen;                   // "title: text" of every box
  std::vector<Frage> fragen;                        // every question asked
  int fortschritt = -1;
  int schliessen = 0;                               // calls of Schliessen()
  // What the user typed and chose, and answers.
  std::map<Element, std::string> eingaben;
  std::map<Element, int> gewaehlt;
  bool ja = true;
  std::optional<std::string> datei;
  bool zustandBeschaeftigt = false;
  // The dialogue: its output (questions included), the questions asked, and who answers them
  // (gets the question and the output so far; none ends the input).
  std::string ausgabe;
  std::vector<std::string> zeilenFragen;
  std::function<std::optional<std::string>(std::string_view frage, const std::string& ausgabe)> antwort;

  void SeiteZeigen(Seite s) override { seiten.push_back(s); }
  void TextSetzen(Element e, std::string_view t) override { texte[e] = std::string(t); }
  void TextAnhaengen(Element e, std::string_view t) override { texte[e] += t; }
  void Freigeben(Element e, bool f) override { frei[e] = f; }
  void Sichtbar(Element e, bool s) override { sichtbar[e] = s; }
  void ListeSetzen(Element e, const std::vector<std::string>& l) override {
    listen[e] = l;
    gewaehlt[e] = -1;
  }
  std::string Eingabe(Element e) override { return eingaben.count(e) ? eingaben[e] : texte[e]; }
  int Gewaehlt(Element e) override { return gewaehlt.count(e) ? gewaehlt[e] : -1; }
  void Fortschritt(int s) override { fortschritt = s; }
  void Melden(Box, std::string_view titel, std::string_view text) override {
    boxen.push_back(std::string(titel) + ": " + std::string(text));
  }
  bool Fragen(Frage f, std::string_view, std::string_view) override {
    fragen.push_back(f);
    return ja;
  }
  std::optional<std::string> DateiWaehlen(Dateiwahl, std::string_view, std::string_view, std::string_view) override {
    return datei;
  }
  bool ZustandBeschaeftigt() override { return zustandBeschaeftigt; }
  void ZustandAbbrechen() override {}
  void Schliessen() override { ++schliessen; }
  void Ausgeben(std::string_view t) override { ausgabe += t; }
  basis::Ergebnis<std::string> Zeile(std::string_view frage, bool) override {
    zeilenFragen.emplace_back(frage);
    ausgabe += frage;
    auto a = antwort ? antwort(frage, ausgabe) : std::nullopt;
    if (!a) return basis::Error(plattform::ErrEingabeZuEnde);
    ausgabe += "\n";  // the line ends as after an answer at a terminal; the answer is not shown
    return *a;
  }
};

}  // namespace vtro::einrichtung::test
