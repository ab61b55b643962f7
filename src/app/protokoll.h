// Reading the running service's log back: what it says about the cloud's acceptance of the
// client certificate.
//
// ProtokollLeser takes the log's lines one by one (oldest first) and keeps the state of the
// last relevant one, except that a refusal of the certificate is not replaced by a later fetch
// that failed for another reason; a start of the command loop forgets everything before it. A line that is
// not a JSON object with a string "msg" and an RFC 3339 "time" (also one whose "fehler" is no
// text or whose "zertifikat_abgewiesen" is no boolean) is ignored as a whole. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "timeutil/timeutil.h"

namespace vtro::app {

// What the log says about the cloud's acceptance.
enum class Protokollstand : int {
  Nichts = 0,       // nothing seen since the last start
  Anerkannt = 1,    // the cloud accepted the certificate
  Abgewiesen = 2,   // the cloud rejected the certificate
  Gescheitert = 3,  // the last command fetch failed for another reason
};

struct Protokollbefund {
  Protokollstand Stand = Protokollstand::Nichts;
  timeutil::Zeitpunkt Zeit;                  // time of the line that set Stand
  std::string Fehlertext;                    // its "fehler" (empty for an acceptance)
  std::optional<timeutil::Zeitpunkt> Start;  // last start of the command loop, if any
};

class ProtokollLeser {
 public:
  // Takes one line (without its line end).
  void Zeile(std::string_view zeile);
  const Protokollbefund& Befund() const { return befund_; }

 private:
  Protokollbefund befund_;
};

}  // namespace vtro::app
