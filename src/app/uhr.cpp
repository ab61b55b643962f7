/*
 * Provides the machine's clock, a clock for tests and a periodic timer that reads time and waits
 * only through the Uhr it is given, so it runs alike on both. In TestUhr one mutex guards both
 * times and the number of sleepers. Sleepers and the test thread that counts them share one
 * condition variable, so changes wake all of them and each checks its own condition.
 */
#include "app/uhr.h"

namespace vtro::app {

namespace {

class System final : public Uhr {
 public:
  std::chrono::system_clock::time_point Jetzt() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monoton() override { return std::chrono::steady_clock::now(); }
  basis::Status WarteBis(const basis::Kontext& ktx, std::chrono::steady_clock::time_point bis) override {
    // Kontext::Warte sleeps on the context's own condition, so cancellation wakes it at once.
    while (true) {
      const auto jetzt = std::chrono::steady_clock::now();
      if (jetzt >= bis) return basis::Ok();
      if (auto s = ktx.Warte(bis - jetzt); !s) return s;
    }
  }
};

}  // namespace

std::shared_ptr<Uhr> Systemuhr() {
  static const std::shared_ptr<Uhr> uhr = std::make_shared<System>();
  return uhr;
}

TestUhr::TestUhr(std::chrono::system_clock::time_point start, bool selbstVorruecken)
    : wand_(start), mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)), selbst_(selbstVorruecken) {}

std::chrono::system_clock::time_point TestUhr::Jetzt() {
  std::lock_guard lk(mu_);
  return wand_;
}

std::chrono::steady_clock::time_point TestUhr::Monoton() {
  std::lock_guard lk(mu_);
  return mono_;
}

basis::Status TestUhr::WarteBis(const basis::Kontext& ktx, std::chrono::steady_clock::time_point bis) {
  // Registered before mu_ is taken below, because the callback locks it too. Without that lock, a
  // cancellation between a sleeper's check and its wait would be lost.
  auto reg = ktx.BeiAbbruch([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (selbst_ && mono_ < bis && !ktx.Beendet()) {
    wand_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(bis - mono_);
    mono_ = bis;
  }
  ++schlaefer_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return mono_ >= bis || ktx.Beendet(); });
  --schlaefer_;
  // If the time is reached and the context has ended, the reached time wins.
  if (mono_ >= bis) return basis::Ok();
  return *ktx.Ursache();
}

void TestUhr::Vorstellen(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wand_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += d;
  cv_.notify_all();
}

bool TestUhr::WarteAufSchlaefer(int n, std::chrono::milliseconds hoechstens) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, hoechstens, [&] { return schlaefer_ >= n; });
}

Takt::Takt(Uhr& uhr, std::chrono::nanoseconds intervall)
    : uhr_(uhr), intervall_(intervall), start_(uhr.Monoton()), faellig_(start_ + intervall) {}

basis::Status Takt::Naechster(const basis::Kontext& ktx) {
  if (auto s = uhr_.WarteBis(ktx, faellig_); !s) return s;
  // The tick is taken now; every grid point up to now is used up by it.
  const auto jetzt = uhr_.Monoton();
  // The division rounds down: 90 s after the start with a 45 s interval gives 2 + 1 = 3, so the
  // next tick is due at 135 s. A grid point hit exactly counts as used.
  const auto schritte = (jetzt - start_) / intervall_ + 1;
  faellig_ = start_ + schritte * intervall_;
  return basis::Ok();
}

}  // namespace vtro::app
