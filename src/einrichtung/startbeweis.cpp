// Proof that a (re)started service runs the expected version: its start line in the log.
#include "einrichtung/startbeweis.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "basis/text.h"
#include "einrichtung/ablage.h"
#include "logging/logging.h"
#include "timeutil/timeutil.h"

namespace vtro::einrichtung {

using basis::Error;
using basis::Status;

namespace {

// Looks in the log for proof that a service of the expected version started at or after a given
// time. AufStartWarten supplies the real pause and hands over to AufStartWartenMit, which repeats
// a full pass by StartZeileSuchen until a line matches or the limit is reached. A pass reads
// blocks, joins them into lines and lets pruefeZeile judge those that are not too long. No file
// position survives between passes; only the last version seen and the latest read error do, and
// they choose the failure text.
constexpr std::string_view StartNachricht = "vtro-connector gestartet";
// 1,048,576 bytes without the line feed; a line of exactly this length is still examined.
constexpr std::size_t MaxZeile = 1 << 20;
constexpr std::size_t Puffer = 64 * 1024;
constexpr auto Pause = std::chrono::milliseconds(500);

// A start line of the right version at or after the earliest time: true; remembers its version.
bool pruefeZeile(std::string_view zeile, const std::string& version,
                 std::chrono::system_clock::time_point fruehestens, std::string& zuletzt) {
  // A cheap search that spares parsing the other log lines. The words may also stand in another
  // field, so msg is compared exactly further down.
  if (zeile.find(StartNachricht) == std::string_view::npos) return false;
  const auto j = nlohmann::json::parse(zeile, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken JSON such as a half-written line yields a discarded value, which
  // is no object and is rejected here.
  if (!j.is_object()) return false;
  // A missing or null field becomes an empty string, while a field of another type gives nullopt
  // and rejects the line.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto msg = text("msg");
  const auto zeit = text("time");
  const auto fassung = text("version");
  if (!msg || !zeit || !fassung || *msg != StartNachricht) return false;
  auto t = timeutil::ParseInstant(*zeit);
  if (!t) return false;
  // The cast cuts off digits finer than the clock's tick. Since fruehestens is a whole number of
  // ticks, a later time after 1970 cannot fall below it this way.
  const auto punkt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t->sekunden) +
                                                                      std::chrono::nanoseconds(t->nanos)));
  if (punkt < fruehestens) return false;
  // Set before the comparison, so that a start with the wrong version is remembered for the error
  // message.
  zuletzt = *fassung;
  return *fassung == version;
}

}  // namespace

Suche StartZeileSuchen(const std::string& log, const std::string& version,
                       std::chrono::system_clock::time_point fruehestens) {
  Suche s;
  auto datei = logging::ZumLesenOeffnen(log);
  if (!datei) {
    s.fehler = datei.error();
    return s;
  }
  // A folder or a FIFO in place of the log would fail or block the reading.
  auto info = datei->Abfragen();
  if (!info) {
    s.fehler = info.error();
    return s;
  }
  if (info->art != plattform::Art::Datei) {
    s.fehler = Error::Kette(fmt::format("{} ist keine gewöhnliche Datei", log),
                            plattform::SystemFehler(info->art == plattform::Art::Ordner ? EISDIR : EINVAL));
    return s;
  }
  std::string puffer(Puffer, '\0');
  std::string zeile;
  bool ueberlang = false;  // the current line passed 1 MiB: skipped up to its end
  for (;;) {
    auto n = datei->Lesen(puffer.data(), puffer.size());
    if (!n) {
      s.fehler = n.error();
      return s;
    }
    if (*n == 0) break;
    std::string_view rest(puffer.data(), *n);
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      // Without a line feed lf is npos, and the piece is the whole remainder of the block.
      const std::string_view stueck = rest.substr(0, lf);
      if (!ueberlang) {
        // Checked before appending, so the buffered line never grows past the limit. The rest of
        // an overlong line is dropped until its line feed resets the flag.
        if (zeile.size() + stueck.size() > MaxZeile) {
          ueberlang = true;
          zeile.clear();
        } else {
          zeile.append(stueck);
        }
      }
      // The line goes on in the next block, so this must leave before zeile is cleared below.
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
      if (!ueberlang && pruefeZeile(zeile, version, fruehestens, s.zuletzt)) {
        s.gefunden = true;
        return s;
      }
      zeile.clear();
      ueberlang = false;
    }
  }
  // A last line without its line feed (the writer may be in the middle of it).
  if (!ueberlang && !zeile.empty() && pruefeZeile(zeile, version, fruehestens, s.zuletzt)) s.gefunden = true;
  return s;
}

Status AufStartWarten(const std::string& log, const std::string& version,
                      std::chrono::system_clock::time_point fruehestens, std::chrono::nanoseconds grenze) {
  // jetzt keeps its default, the steady clock. schlafen has no default and must be set, since
  // calling an empty std::function throws.
  Warteuhr uhr;
  uhr.schlafen = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return AufStartWartenMit(log, version, fruehestens, grenze, uhr);
}

Status AufStartWartenMit(const std::string& log, const std::string& version,
                         std::chrono::system_clock::time_point fruehestens, std::chrono::nanoseconds grenze,
                         const Warteuhr& uhr) {
  if (log.empty())
    return Error("ohne Protokolldatei lässt sich der Start nicht nachweisen — VTRO_LOG_DATEI ist leer");
  // The limit runs on the steady clock, so setting the system time does not shift it; fruehestens
  // is system time because it is compared with times in the log.
  const auto frist = uhr.jetzt() + grenze;
  std::string gesehen;
  std::optional<Error> letzterFehler;
  for (;;) {
    // Checked before each pass, so a limit of zero fails without reading the log. With 600 ms and
    // quick reads, passes run at about 0 and 500 ms and the failure comes at about 1000 ms.
    if (uhr.jetzt() >= frist) {
      // A start with another version outranks a read error, as it shows that the service did get
      // as far as its log.
      if (!gesehen.empty())
        return Error(fmt::format(
            "der Dienst ist gestartet, meldet aber Fassung {} statt {} — zeigt er noch auf die alte Datei?",
            basis::Quote(gesehen), basis::Quote(version)));
      std::string text = fmt::format("binnen {} keine Startzeile in {} — der Dienst läuft nicht oder kommt nicht bis zum Protokoll",
                                     DauerText(grenze), log);
      if (letzterFehler) return Error::Kette(std::move(text), *letzterFehler);
      return Error(std::move(text));
    }
    Suche s = StartZeileSuchen(log, version, fruehestens);
    if (!s.fehler && s.gefunden) return basis::Ok();
    // Read errors do not end the wait, since the log may appear only once the service runs. A
    // later clean pass clears the error again, whereas a version once seen is kept.
    letzterFehler = s.fehler;
    if (!s.zuletzt.empty()) gesehen = s.zuletzt;
    uhr.schlafen(Pause);
  }
}

}  // namespace vtro::einrichtung
