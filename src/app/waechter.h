// The two slow dangers of a connector that runs unwatched: a client certificate nearing its end
// of validity and a machine clock that has drifted away from the cloud's.
//
// The certificate is read at start and then once a day on the engine's wall clock; within 30
// days of its end that check logs a WARN, within 7 days (or after it) an ERROR, each check one
// line. The clock is compared whenever the cloud has answered with a readable `Date`; a skew
// above 2 minutes is logged at WARN, above 5 minutes at ERROR, each level at most once an hour.
// Both findings are kept for the status file.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/uhr.h"
#include "logging/logging.h"

namespace vtro::app {

inline constexpr std::chrono::seconds kUhrWarnung{120};
inline constexpr std::chrono::seconds kUhrFehler{300};
inline constexpr std::chrono::hours kZertWarnung{30 * 24};
inline constexpr std::chrono::hours kZertFehler{7 * 24};

// How near its end the client certificate is: the one judgement the service, `status` and
// `selftest` share. A warning from 30 days left, an error from 7, expired at 0.
enum class ZertStufe { Gut, Warnung, Fehler, Abgelaufen };
constexpr ZertStufe ZertBewerten(std::chrono::seconds rest) {
  if (rest <= std::chrono::seconds(0)) return ZertStufe::Abgelaufen;
  if (rest <= kZertFehler) return ZertStufe::Fehler;
  if (rest <= kZertWarnung) return ZertStufe::Warnung;
  return ZertStufe::Gut;
}

struct ZertifikatBefund {
  bool geprueft = false;                                   // a check has run
  std::optional<std::chrono::sys_seconds> gueltigBis;      // unset: unknown
  std::int64_t tageUebrig = 0;                             // whole days left at the check (negative: days since expiry)
  bool kritisch = false;                                   // within 7 days or expired
};

struct UhrBefund {
  std::optional<std::int64_t> abweichungS;  // cloud minus own clock; unset: never measured
  std::chrono::system_clock::time_point gemessenUm;
  bool kritisch = false;  // above 5 minutes either way
};

class Waechter {
 public:
  // `certPfad` empty: there is no client certificate (development mode), nothing to watch.
  Waechter(logging::Logger log, std::shared_ptr<Uhr> uhr, std::string certPfad);

  // Checks the certificate when no check has run yet or the last one is a day old.
  void ZertifikatTaeglich();
  // Takes a skew measured on a cloud answer (cloud minus own clock).
  void UhrVergleich(std::chrono::seconds abweichung);

  ZertifikatBefund Zertifikat() const;
  UhrBefund Uhrzeit() const;

 private:
  void zertifikatPruefen(std::chrono::system_clock::time_point jetzt);

  logging::Logger log_;
  std::shared_ptr<Uhr> uhr_;
  std::string certPfad_;

  mutable std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> zertGeprueftUm_;
  ZertifikatBefund zert_;
  UhrBefund uhr_befund_;
  std::optional<std::chrono::system_clock::time_point> uhrWarnUm_, uhrFehlerUm_;
};

// The UTC text of a wall-clock instant, to the second: 2026-03-01T12:00:00Z.
std::string UtcText(std::chrono::system_clock::time_point t);

}  // namespace vtro::app
