/*
 * Runs a work function as a service and carries out the control operations on services. Laufen
 * hands the manager two callbacks: one runs the host loop, the other queues control requests.
 * These and the work thread meet in one shared state under a mutex, where the host loop sleeps
 * until a result or a request arrives. The control operations go to the injected manager
 * interface, after a rights check where they change something.
 */
#include "dienstwirt/dienstwirt.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "basis/text.h"

namespace vtro::dienstwirt {

using basis::Error;
using basis::Ok;
using basis::Status;
using plattform::DienstMeldung;
using namespace std::chrono_literals;

std::string zustandText(int n) {
  switch (n) {
    case 1:
      return "angehalten";
    case 2:
      return "startet";
    case 3:
      return "hält an";
    case 4:
      return "läuft";
    case 5:
      return "setzt fort";
    case 6:
      return "pausiert gerade";
    case 7:
      return "pausiert";
    default:
      return fmt::format("unbekannt ({})", n);
  }
}

namespace {

class Echtzeit final : public Zeitgeber {
 public:
  std::chrono::steady_clock::time_point Jetzt() override { return std::chrono::steady_clock::now(); }
  void WarteBis(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                std::chrono::steady_clock::time_point bis) override {
    cv.wait_until(l, bis);
  }
  void Schlafen(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

// Process-wide and never cleared, because an abandoned work thread outlives the host that started
// it.
std::atomic<bool> aufgegeben{false};

// What the host, the work thread and the manager's control thread share: the control
// requests that arrived and the one slot for the work's result.
struct Lage {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> steuerung;
  // Empty while the work runs. Once filled, it holds a success or an error, so the two levels are
  // tested separately.
  std::optional<Status> ergebnis;
};

// One run of the host inside the manager's service main.
class Wirt {
 public:
  Wirt(Arbeit arbeit, Zeitgeber& uhr, const Fristen& f, std::shared_ptr<Lage> lage)
      : arbeit_(std::move(arbeit)), uhr_(uhr), f_(f), lage_(std::move(lage)) {}

  int Hauptteil(const plattform::Dienstverwalter::Melden& melden) {
    melden_ = &melden;
    melde({plattform::ZustandStartet, false, 0, f_.startHinweis});
    auto [ktx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
    // The thread captures its own copies of state, work and token instead of `this`: after a
    // detach it may still run when the Wirt is gone.
    std::thread faden([lage = lage_, arbeit = arbeit_, ktx = ktx] {
      Status r = arbeit(ktx);
      std::lock_guard l(lage->mu);
      lage->ergebnis = std::move(r);
      lage->cv.notify_all();
    });
    melde({plattform::ZustandLaeuft, true, 0, 0ms});

    std::unique_lock l(lage_->mu);
    while (true) {
      // The result is checked before the queue, so work that ended by itself decides the exit code
      // even when a stop request is already waiting.
      if (lage_->ergebnis) {
        // The work ended on its own.
        fehler_ = *lage_->ergebnis;
        l.unlock();
        abbrechen();
        faden.join();
        melde({plattform::ZustandHaeltAn, false, 0, 0ms});
        return *fehler_ ? 0 : 1;
      }
      if (!lage_->steuerung.empty()) {
        const int c = lage_->steuerung.front();
        lage_->steuerung.pop_front();
        // The lock must go before the next steps: abwarten locks the same mutex again, and the
        // control callback needs it to queue further requests.
        l.unlock();
        if (c == plattform::SteuerStopp || c == plattform::SteuerHerunterfahren) {
          abbrechen();
          fehler_ = abwarten();
          if (fertig_) {
            faden.join();
          } else {
            // A join could block without end here, and destroying a joinable std::thread
            // terminates the process. So the thread is let go, and the flag tells the caller that
            // it may still be running.
            aufgegeben = true;
            faden.detach();
          }
          // The code is 0 here even after a spent budget; the error travels to the caller of
          // Laufen in fehler_.
          return 0;
        }
        melde(aktuell_);
        l.lock();
        continue;
      }
      // Result and requests are both stored under the mutex, so none can slip in between the
      // checks above and this wait. A spurious wakeup just repeats the checks.
      lage_->cv.wait(l);
    }
  }

  std::optional<Status> fehler_;

 private:
  void melde(const DienstMeldung& m) {
    aktuell_ = m;
    (*melden_)(m);
  }

  // After the cancellation: stop-pending reports every tick until the work ends or the budget
  // is spent.
  Status abwarten() {
    // With the default Fristen, checkpoint 1 goes out at 0 s, 2 at 2 s and so on up to 8 at 14 s.
    // The tick at 16 s lies past the deadline, so the loop then waits until 15 s and returns the
    // error.
    std::uint32_t checkpoint = 1;
    melde({plattform::ZustandHaeltAn, false, checkpoint, f_.stoppHinweis});
    const auto start = uhr_.Jetzt();
    const auto frist = start + f_.budget;
    auto naechster = start + f_.takt;
    std::unique_lock l(lage_->mu);
    while (true) {
      // Checked before the deadline, so work that finishes just as the budget runs out still
      // counts as finished and is joined.
      if (lage_->ergebnis) {
        fertig_ = true;
        return *lage_->ergebnis;
      }
      if (!lage_->steuerung.empty()) {
        const int c = lage_->steuerung.front();
        lage_->steuerung.pop_front();
        // Repeated stop requests are swallowed and do not extend the budget. Other requests get
        // the last stop-pending report again, with its checkpoint unchanged.
        if (c != plattform::SteuerStopp && c != plattform::SteuerHerunterfahren) {
          l.unlock();
          melde(aktuell_);
          l.lock();
        }
        continue;
      }
      const auto jetzt = uhr_.Jetzt();
      if (naechster <= frist && naechster <= jetzt) {
        // Advances from the planned time, not from now, so a late wakeup does not shift the
        // rhythm.
        naechster += f_.takt;
        l.unlock();
        melde({plattform::ZustandHaeltAn, false, ++checkpoint, f_.stoppHinweis});
        l.lock();
        continue;
      }
      if (frist <= jetzt)
        return Error::KetteMit(
            ErrAbschaltungUnvollstaendig,
            fmt::format("Abschaltung nach {} nicht abgeschlossen — der Dienst endet trotzdem", basis::DauerText(f_.budget)),
            Error(std::string(ErrAbschaltungUnvollstaendig.text)));
      uhr_.WarteBis(l, lage_->cv, std::min(naechster, frist));
    }
  }

  Arbeit arbeit_;
  Zeitgeber& uhr_;
  Fristen f_;
  std::shared_ptr<Lage> lage_;
  const plattform::Dienstverwalter::Melden* melden_ = nullptr;
  DienstMeldung aktuell_;
  // Set only when abwarten has seen a result; Hauptteil joins the thread on true and detaches it
  // on false.
  bool fertig_ = false;
};

}  // namespace

Zeitgeber& SystemZeitgeber() {
  static Echtzeit u;
  return u;
}

bool ArbeitAufgegeben() { return aufgegeben.load(); }

Status Laufen(std::string_view name, Arbeit arbeit) {
  return Laufen(name, std::move(arbeit), plattform::SystemDienstverwalter(), SystemZeitgeber());
}

Status Laufen(std::string_view name, Arbeit arbeit, plattform::Dienstverwalter& verwalter, Zeitgeber& uhr,
              const Fristen& fristen) {
  // Shared ownership, because the control callback and an abandoned work thread each hold on to
  // this state and must find it valid even after this call has returned.
  auto lage = std::make_shared<Lage>();
  Wirt wirt(std::move(arbeit), uhr, fristen, lage);
  Status s = verwalter.Ausfuehren(
      name, [&wirt](const plattform::Dienstverwalter::Melden& m) { return wirt.Hauptteil(m); },
      [lage](int c) {
        std::lock_guard l(lage->mu);
        lage->steuerung.push_back(c);
        lage->cv.notify_all();
      });
  // An error from the manager takes precedence over the result of the work.
  if (!s) return Error::Kette(fmt::format("Dienst {}: {}", name, s.error().Text()), s.error());
  if (wirt.fehler_) return *wirt.fehler_;
  return Ok();
}

Error RechteFehler() {
  return Error("Dienstverwalter nicht erreichbar (Administratorrechte nötig): dieser Prozess läuft ohne "
               "Administratorrechte");
}

Status Installieren(std::string_view name, std::string_view anzeigename, std::string_view beschreibung,
                    const std::string& programm, const std::vector<std::string>& args,
                    plattform::Dienststeuerung& s) {
  if (!s.Erhoeht()) return RechteFehler();
  return s.Installieren(
      {std::string(name), std::string(anzeigename), std::string(beschreibung), programm, args});
}

Status Entfernen(std::string_view name, plattform::Dienststeuerung& s) {
  if (!s.Erhoeht()) return RechteFehler();
  return s.Entfernen(name);
}

Status Starten(std::string_view name, plattform::Dienststeuerung& s) {
  if (!s.Erhoeht()) return RechteFehler();
  return s.Starten(name);
}

Status Anhalten(std::string_view name, plattform::Dienststeuerung& s, Zeitgeber& uhr) {
  if (!s.Erhoeht()) return RechteFehler();
  auto stand = s.StoppSenden(name);
  if (!stand) return stand.error();
  // The wait is 4 s longer than the host's budget, which the message names.
  const auto frist = uhr.Jetzt() + 19s;
  // The reply to the stop request already carries a state, so a service that stopped at once is
  // never polled.
  while (stand->zustand != plattform::ZustandAngehalten) {
    if (uhr.Jetzt() > frist)
      return Error(fmt::format("Dienst {} steht nach {} noch nicht — Zustand {}, CheckPoint {}", name, "15s",
                               stand->zustand, stand->checkpoint));
    uhr.Schlafen(300ms);
    stand = s.Abfragen(name);
    if (!stand) return stand.error();
  }
  return Ok();
}

basis::Ergebnis<std::string> Zustand(std::string_view name, plattform::Dienststeuerung& s) {
  auto stand = s.Zustand(name);
  if (!stand) return stand.error();
  // The outer level is a failed query, the inner one an absent service.
  if (!*stand) return std::string("nicht eingerichtet");
  return zustandText((*stand)->zustand);
}

bool Erhoeht(plattform::Dienststeuerung& s) { return s.Erhoeht(); }

std::string KeinDienstHinweis(const basis::Ergebnis<std::string>& zustand) {
  // Matches the exact text that Zustand returns for an absent service; the two must change
  // together.
  if (zustand && *zustand == "nicht eingerichtet")
    return "Kein Dienst eingetragen — nachholen mit: vtro-connector dienst einrichten";
  if (!zustand && zustand.error().Ist(plattform::ErrVerwalterNichtErreichbar))
    return fmt::format("Kein Dienst eingetragen ({}) — nachholen, sobald der Dienstverwalter erreichbar ist: "
                       "vtro-connector dienst einrichten",
                       zustand.error().Text());
  return "";
}

}  // namespace vtro::dienstwirt
