// The service host against a fake manager and a clock the test moves, and the control
// operations against a fake service control.
#include "dienstwirt/dienstwirt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vtro::dienstwirt {
namespace {

using namespace std::chrono_literals;
using plattform::DienstMeldung;
using plattform::DienstStand;

constexpr int START = plattform::ZustandStartet, LAEUFT = plattform::ZustandLaeuft,
              HAELT = plattform::ZustandHaeltAn;

// Polls f every millisecond against the real steady clock, not the test's clock. f is asked before
// the deadline is checked, so it runs at least once even with a zero limit; false means the time
// ran out.
bool bisWahr(const std::function<bool()>& f, std::chrono::milliseconds hoechstens = 10s) {
  const auto ende = std::chrono::steady_clock::now() + hoechstens;
  while (!f()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Time moves only by Vorstellen. Gesehen() is true once the host waits with nothing due at
// the latest time.
class TestZeitgeber final : public Zeitgeber {
 public:
  std::chrono::steady_clock::time_point Jetzt() override {
    std::lock_guard l(mu_);
    return t_;
  }
  // Returns at once when the fake time has reached `bis`. Otherwise it waits on the caller's
  // condition variable for at most 2 ms of real time, so it can come back with neither a
  // notification nor the deadline, and the caller has to check both again. This short wait is how
  // a moved clock gets noticed, as Vorstellen notifies nobody.
  void WarteBis(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                std::chrono::steady_clock::time_point bis) override {
    {
      std::lock_guard g(mu_);
      if (t_ >= bis) return;
      // Stored under the same lock as the look at t_, so it equals gen_ only if a wait found
      // nothing due at this very time.
      gesehen_ = gen_;
    }
    cv.wait_for(l, 2ms);
  }
  // Sleeping moves the clock itself, so a polling loop runs through its whole waiting time without
  // real delay.
  void Schlafen(std::chrono::steady_clock::duration d) override { Vorstellen(d); }
  void Vorstellen(std::chrono::steady_clock::duration d) {
    std::lock_guard l(mu_);
    t_ += d;
    // Makes an earlier Gesehen() stale: it turns true again only after a wait at the new time.
    ++gen_;
  }
  bool Gesehen() {
    return bisWahr([this] {
      std::lock_guard l(mu_);
      return gesehen_ == gen_;
    });
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point t_{};
  // They start unequal, so Gesehen() cannot be true before the first wait.
  long gen_ = 1, gesehen_ = 0;
};

// Runs the service main on a thread of its own, as the Windows dispatcher does, and records
// every report and the exit code.
class TestVerwalter final : public plattform::Dienstverwalter {
 public:
  // When set, Ausfuehren returns this error before it stores the control handler or starts the
  // thread.
  std::optional<basis::Error> registrierung;
  // -1 means that the service main has not returned yet.
  std::atomic<int> exitCode{-1};
  std::atomic<bool> hauptteilGerufen{false};

  // Blocks until the service main has returned. The handler is stored before the thread starts, so
  // a control sent once a report is visible finds it. The thread may capture locals by reference
  // because it is joined here.
  basis::Status Ausfuehren(std::string_view name, const std::function<int(const Melden&)>& hauptteil,
                           std::function<void(int)> beiSteuerung) override {
    name_ = std::string(name);
    if (registrierung) return *registrierung;
    {
      std::lock_guard l(mu_);
      steuern_ = std::move(beiSteuerung);
    }
    std::thread t([&] {
      hauptteilGerufen = true;
      exitCode = hauptteil([this](const DienstMeldung& m) {
        std::lock_guard l(mu_);
        meldungen_.push_back(m);
      });
    });
    t.join();
    std::lock_guard l(mu_);
    // After this a late Steuern finds an empty function and does nothing, instead of calling into
    // a run that has ended.
    steuern_ = nullptr;
    return basis::Ok();
  }
  // Calls the handler with mu_ held. The handler must therefore not report on the same thread,
  // because the report callback locks the same non-recursive mutex.
  void Steuern(int c) {
    std::lock_guard l(mu_);
    if (steuern_) steuern_(c);
  }
  std::vector<DienstMeldung> Meldungen() {
    std::lock_guard l(mu_);
    return meldungen_;
  }
  bool WarteAufMeldungen(std::size_t n) {
    return bisWahr([&] { return Meldungen().size() >= n; });
  }
  std::string name_;

 private:
  std::mutex mu_;
  std::function<void(int)> steuern_;
  std::vector<DienstMeldung> meldungen_;
};

const DienstMeldung kStart{START, false, 0, 10000ms};
const DienstMeldung kLaeuft{LAEUFT, true, 0, 0ms};
// The reports after a stop request differ only in the checkpoint, which counts up from 1.
DienstMeldung haelt(std::uint32_t cp) { return {HAELT, false, cp, 19000ms}; }

TEST(Wirt, ArbeitEndetVonSelbst) {
  struct Fall {
    const char* name;
    std::optional<std::string> fehler;
    int exitCode;
  };
  for (const Fall& f : {Fall{"mit Fehler", "Datenbank weg", 1}, Fall{"ohne Fehler", std::nullopt, 0}}) {
    SCOPED_TRACE(f.name);
    TestVerwalter v;
    TestZeitgeber uhr;
    // The work returns by itself, so Laufen comes back without a control and can run on the test's
    // own thread.
    auto s = Laufen(
        "vtro-connector",
        [&](const basis::Kontext&) -> basis::Status {
          if (f.fehler) return basis::Error(*f.fehler);
          return basis::Ok();
        },
        v, uhr);
    EXPECT_EQ(v.name_, "vtro-connector");
    EXPECT_EQ(v.exitCode, f.exitCode);
    // Work that ends unasked skips the counted reports: the last one has checkpoint 0 and 0 ms,
    // unlike haelt(n).
    EXPECT_EQ(v.Meldungen(), (std::vector<DienstMeldung>{kStart, kLaeuft, {HAELT, false, 0, 0ms}}));
    if (f.fehler) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), *f.fehler);
    } else {
      EXPECT_TRUE(s);
    }
  }
}

// The work takes 5 s of fake time to end after the cancellation. The three expected checkpoints
// fit one report at the stop and one every 2 s after it, at 0, 2 and 4 s.
TEST(Wirt, StoppWartetAufDieArbeitMitSteigendenCheckpoints) {
  for (int stopp : {plattform::SteuerStopp, plattform::SteuerHerunterfahren}) {
    SCOPED_TRACE(stopp);
    TestVerwalter v;
    TestZeitgeber uhr;
    std::atomic<bool> abbruchGesehen{false};
    auto lauf = std::async(std::launch::async, [&] {
      return Laufen(
          "vtro-connector",
          [&](const basis::Kontext& ktx) -> basis::Status {
            while (!ktx.Beendet()) std::this_thread::sleep_for(1ms);
            // Fixed before the flag is set. The test moves the clock once it sees the flag, and a
            // deadline taken after that could lie beyond the five steps.
            const auto ende = uhr.Jetzt() + 5s;
            abbruchGesehen = true;
            while (uhr.Jetzt() < ende) std::this_thread::sleep_for(1ms);
            return basis::Error("Zyklus abgebrochen");
          },
          v, uhr);
    });
    // kStart and kLaeuft are in, so the stop meets a running service and the expected list has a
    // fixed beginning.
    ASSERT_TRUE(v.WarteAufMeldungen(2));
    v.Steuern(stopp);
    ASSERT_TRUE(bisWahr([&] { return abbruchGesehen.load(); }));
    for (int s = 1; s <= 5; ++s) {
      // Waits until the host has dealt with the current time before the next second. Faster steps
      // could jump over a moment at which a report is due, and a checkpoint would be missing.
      ASSERT_TRUE(uhr.Gesehen());
      uhr.Vorstellen(1s);
    }
    ASSERT_EQ(lauf.wait_for(10s), std::future_status::ready);
    auto s = lauf.get();
    // The work's own result reaches the caller; the manager sees a clean stop.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Zyklus abgebrochen");
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.Meldungen(), (std::vector<DienstMeldung>{kStart, kLaeuft, haelt(1), haelt(2), haelt(3)}));
  }
}

// The work never looks at its context, so only the budget ends the run. Fifteen steps of 1 s reach
// it, and the eight checkpoints fit reports every 2 s from 0 to 14 s.
TEST(Wirt, ArbeitDieDenAbbruchUebergehtWirdNachDemBudgetAufgegeben) {
  TestVerwalter v;
  TestZeitgeber uhr;
  // Shared ownership, because the work runs on after Laufen has returned: its lambda holds its own
  // shares and refers to no local of the test.
  auto frei = std::make_shared<std::promise<void>>();
  auto fertig = std::make_shared<std::atomic<bool>>(false);
  auto lauf = std::async(std::launch::async, [&] {
    return Laufen(
        "vtro-connector",
        [frei = frei->get_future().share(), fertig](const basis::Kontext&) -> basis::Status {
          frei.wait();
          *fertig = true;
          return basis::Ok();
        },
        v, uhr);
  });
  ASSERT_TRUE(v.WarteAufMeldungen(2));
  v.Steuern(plattform::SteuerStopp);
  for (int s = 1; s <= 15; ++s) {
    ASSERT_TRUE(uhr.Gesehen());
    uhr.Vorstellen(1s);
  }
  ASSERT_EQ(lauf.wait_for(10s), std::future_status::ready);
  auto s = lauf.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Abschaltung nach 15s nicht abgeschlossen — der Dienst endet trotzdem");
  EXPECT_TRUE(s.error().Ist(ErrAbschaltungUnvollstaendig));
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_TRUE(ArbeitAufgegeben());
  std::vector<DienstMeldung> erwartet{kStart, kLaeuft};
  for (std::uint32_t cp = 1; cp <= 8; ++cp) erwartet.push_back(haelt(cp));
  EXPECT_EQ(v.Meldungen(), erwartet);
  // The abandoned work may still end; nothing it uses has gone.
  frei->set_value();
  EXPECT_TRUE(bisWahr([&] { return fertig->load(); }));
}

// The query and the code 99 each bring one more kLaeuft and leave the context alone. The clock
// stands still, so the final stop gives a single haelt(1).
TEST(Wirt, AndereAnfragenBekommenDenStandUndAendernNichts) {
  TestVerwalter v;
  TestZeitgeber uhr;
  auto lauf = std::async(std::launch::async, [&] {
    return Laufen(
        "vtro-connector",
        [](const basis::Kontext& ktx) -> basis::Status {
          while (!ktx.Beendet()) std::this_thread::sleep_for(1ms);
          return basis::Ok();
        },
        v, uhr);
  });
  ASSERT_TRUE(v.WarteAufMeldungen(2));
  v.Steuern(plattform::SteuerAbfrage);
  v.Steuern(99);
  ASSERT_TRUE(v.WarteAufMeldungen(4));
  // Real time: the run must still be going after both requests. A mistaken cancellation would let
  // the work end within a few milliseconds.
  EXPECT_EQ(lauf.wait_for(50ms), std::future_status::timeout);
  v.Steuern(plattform::SteuerStopp);
  ASSERT_EQ(lauf.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(lauf.get());
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.Meldungen(), (std::vector<DienstMeldung>{kStart, kLaeuft, kLaeuft, kLaeuft, haelt(1)}));
}

// A failed registration must come back as the run's error with the service name in front, and
// neither the service main nor the work may have started.
TEST(Wirt, OhneDienstverwalterLaeuftNichts) {
  TestVerwalter v;
  TestZeitgeber uhr;
  v.registrierung = basis::Error("NOTIFY_SOCKET ist nicht gesetzt");
  bool gerufen = false;
  auto s = Laufen(
      "vtro-connector",
      [&](const basis::Kontext&) -> basis::Status {
        gerufen = true;
        return basis::Ok();
      },
      v, uhr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Dienst vtro-connector: NOTIFY_SOCKET ist nicht gesetzt");
  EXPECT_FALSE(gerufen);
  EXPECT_FALSE(v.hauptteilGerufen);
}

TEST(Dienstzustand, Woerter) {
  // The codes 9 and 0 have no word and come back with their number, so an unexpected state stays
  // recognisable.
  const std::vector<std::pair<int, std::string>> faelle = {
      {1, "angehalten"}, {2, "startet"},         {3, "hält an"},  {4, "läuft"},          {5, "setzt fort"},
      {6, "pausiert gerade"}, {7, "pausiert"}, {9, "unbekannt (9)"}, {0, "unbekannt (0)"}};
  for (const auto& [n, wort] : faelle) EXPECT_EQ(zustandText(n), wort) << n;
}

// Answers from a script of states; records what was asked.
class TestSteuerung final : public plattform::Dienststeuerung {
 public:
  bool erhoeht = true;
  std::vector<std::string> aufrufe;
  // Fails every operation except Abfragen and Erhoeht. Abfragen has an error of its own so that a
  // wait can fail after the stop was accepted.
  std::optional<basis::Error> fehler;
  std::optional<basis::Error> abfrageFehler;
  std::vector<DienstStand> staende;  // StoppSenden takes the first, each Abfragen the next
  // An empty inner optional means not installed. The outer one has to be filled before Zustand is
  // called, unless fehler is set, because Zustand dereferences it.
  std::optional<std::optional<DienstStand>> zustand;

  basis::Status Installieren(const plattform::DienstEintrag& e) override {
    aufrufe.push_back("installieren " + e.name + " " + e.programm);
    if (fehler) return *fehler;
    return basis::Ok();
  }
  basis::Status Entfernen(std::string_view n) override { return einfach("entfernen", n); }
  basis::Status Starten(std::string_view n) override { return einfach("starten", n); }
  basis::Ergebnis<DienstStand> StoppSenden(std::string_view n) override {
    aufrufe.push_back("stopp " + std::string(n));
    if (fehler) return *fehler;
    return naechster();
  }
  basis::Ergebnis<DienstStand> Abfragen(std::string_view n) override {
    aufrufe.push_back("abfragen " + std::string(n));
    if (abfrageFehler) return *abfrageFehler;
    return naechster();
  }
  basis::Ergebnis<std::optional<DienstStand>> Zustand(std::string_view) override {
    if (fehler) return *fehler;
    return *zustand;
  }
  bool Erhoeht() override { return erhoeht; }

 private:
  // Records the call before the error is looked at, so a failed call shows up in aufrufe too.
  basis::Status einfach(const char* was, std::string_view n) {
    aufrufe.push_back(std::string(was) + " " + std::string(n));
    if (fehler) return *fehler;
    return basis::Ok();
  }
  // Stays on the last state when the script runs out: with three entries the fourth call gets the
  // third again. An empty script makes at() throw.
  DienstStand naechster() { return staende.at(std::min(i_++, staende.size() - 1)); }
  std::size_t i_ = 0;
};

TEST(Steuerung, OhneRechteWirdNichtsAngefasst) {
  TestSteuerung s;
  s.erhoeht = false;
  TestZeitgeber uhr;
  const std::string erwartet =
      "Dienstverwalter nicht erreichbar (Administratorrechte nötig): dieser Prozess läuft ohne Administratorrechte";
  for (const auto& r : {Installieren("vtro-connector", Anzeigename, Beschreibung, "/x/vtro-connector", {"run"}, s),
                        Entfernen("vtro-connector", s), Starten("vtro-connector", s),
                        Anhalten("vtro-connector", s, uhr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), erwartet);
  }
  EXPECT_TRUE(s.aufrufe.empty());
  // The query is for anyone.
  s.zustand = std::optional<DienstStand>(DienstStand{4, 0});
  EXPECT_EQ(Zustand("vtro-connector", s).value(), "läuft");
}

TEST(Steuerung, AnhaltenWartetBisZumStillstand) {
  TestSteuerung s;
  TestZeitgeber uhr;
  // The first entry answers the stop itself and still says running, which must not end the wait.
  // The polls then get 3, 3 and 1, and state 1 ends it.
  s.staende = {{4, 0}, {3, 1}, {3, 2}, {1, 0}};
  const auto vorher = uhr.Jetzt();
  ASSERT_TRUE(Anhalten("vtro-connector", s, uhr));
  EXPECT_EQ(uhr.Jetzt() - vorher, 900ms);  // three polls 300 ms apart
  EXPECT_EQ(s.aufrufe, (std::vector<std::string>{"stopp vtro-connector", "abfragen vtro-connector",
                                                 "abfragen vtro-connector", "abfragen vtro-connector"}));
}

TEST(Steuerung, AnhaltenGibtNach19SekundenAuf) {
  TestSteuerung s;
  TestZeitgeber uhr;
  // The third entry repeats for the rest of the wait, so the message shows its checkpoint 7.
  s.staende = {{3, 1}, {3, 2}, {3, 7}};
  const auto vorher = uhr.Jetzt();
  auto r = Anhalten("vtro-connector", s, uhr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Dienst vtro-connector steht nach 15s noch nicht — Zustand 3, CheckPoint 7");
  // Polls 300 ms apart put the clock at 18.9 s after 63 sleeps and at 19.2 s after 64, so a limit
  // of 19 s is first passed at 19.2 s, inside both bounds.
  EXPECT_GT(uhr.Jetzt() - vorher, 19s);
  EXPECT_LT(uhr.Jetzt() - vorher, 19s + 301ms);
}

TEST(Steuerung, FehlerDerSteuerungKommenUnveraendert) {
  TestSteuerung s;
  TestZeitgeber uhr;
  // The control's text already names the service, so Anhalten and Zustand must not add a prefix.
  s.fehler = basis::Error("Dienst vtro-connector nicht anhaltbar: der Dienst läuft nicht (Zustand inactive)");
  auto r = Anhalten("vtro-connector", s, uhr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), s.fehler->Text());
  auto z = Zustand("vtro-connector", s);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), s.fehler->Text());

  // A query that fails while waiting ends the wait with its error.
  TestSteuerung w;
  // The stop succeeds with a state that is not yet stopped, which forces the poll that fails.
  w.staende = {{4, 0}};
  w.abfrageFehler = basis::Error("Zustand von vtro-connector nicht abfragbar: weg");
  auto r2 = Anhalten("vtro-connector", w, uhr);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "Zustand von vtro-connector nicht abfragbar: weg");
}

TEST(Steuerung, NichtEingerichtetIstKeinFehler) {
  TestSteuerung s;
  // The outer optional is set and the inner one empty: the question was answered, and the answer
  // is that there is no such service.
  s.zustand = std::optional<DienstStand>();
  EXPECT_EQ(Zustand("vtro-connector", s).value(), "nicht eingerichtet");
  s.zustand = std::optional<DienstStand>(DienstStand{9, 0});
  EXPECT_EQ(Zustand("vtro-connector", s).value(), "unbekannt (9)");
}

}  // namespace
}  // namespace vtro::dienstwirt
