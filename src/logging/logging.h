// The process logger: one JSON object per line, members time, level, msg, then the call's
// attributes in call order; written to standard error or to a log file that rotates by size
// and by local day.
//
// Line bytes are an interface (setup, self-update, self-test and diagnosis read the file):
// time in RFC 3339 with the machine's local offset ("Z" for zero), fraction up to nine digits
// without trailing zeros and left out when zero; strings escaped as JSON with <, > and &
// and all non-ASCII text unescaped, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
//
// Thread safety: Logger, Rotierer and the outputs may be used from any thread; a record is
// serialised completely and handed to its output in one call under a lock, so records never
// interleave. Logging never fails the caller: write errors are dropped.
//
// The message and every text attribute (errors included) pass geheim::Redigiert before they
// are written: a secret never reaches a log line at any level.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "basis/fehler.h"
#include "plattform/datei.h"

namespace vtro::logging {

using Zeitpunkt = std::chrono::system_clock::time_point;
// A replaceable clock (tests inject one).
using Uhr = std::function<Zeitpunkt()>;

enum class Stufe : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug" → Debug, "warn"/"warning" → Warn, "error" → Error, anything else → Info
// (trimmed, case-insensitive).
Stufe parseLevel(std::string_view wort);

// True when the level word lets INFO records through (it maps to DEBUG or INFO).
bool SchreibtInfo(std::string_view wort);

// The time form of the log: local time with offset, e.g. "2025-03-01T00:00:07.5+01:00".
std::string ZeitText(Zeitpunkt t);

// Appends `s` as a JSON string (with quotes) in the log's escaping.
void JsonText(std::string& aus, std::string_view s);

// One attribute: a key and its value, already in its JSON form.
class Attr {
 public:
  Attr(std::string_view schluessel, std::string_view text);
  Attr(std::string_view schluessel, const char* text) : Attr(schluessel, std::string_view(text)) {}
  Attr(std::string_view schluessel, const std::string& text) : Attr(schluessel, std::string_view(text)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view schluessel, T zahl) : schluessel_(schluessel), json_(std::to_string(zahl)) {}
  Attr(std::string_view schluessel, bool wahr) : schluessel_(schluessel), json_(wahr ? "true" : "false") {}
  Attr(std::string_view schluessel, double zahl);
  // An error as the JSON string of its text.
  Attr(std::string_view schluessel, const basis::Error& fehler) : Attr(schluessel, fehler.Text()) {}
  // A duration as a number of nanoseconds.
  template <class Rep, class Period>
  Attr(std::string_view schluessel, std::chrono::duration<Rep, Period> d)
      : schluessel_(schluessel),
        json_(std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  // A point in time in the form of `time`.
  Attr(std::string_view schluessel, Zeitpunkt t);

  const std::string& Schluessel() const { return schluessel_; }
  const std::string& Json() const { return json_; }

 private:
  std::string schluessel_;
  std::string json_;
};

// Receives whole records (one line each, LF included).
class Ausgabe {
 public:
  virtual ~Ausgabe() = default;
  virtual basis::Status Write(std::string_view satz) = 0;
};

// Closes what the logger writes to.
class Schliesser {
 public:
  virtual ~Schliesser() = default;
  virtual basis::Status Close() = 0;
};

// Standard error of the process (one write per record).
std::shared_ptr<Ausgabe> Stderr();

// Writes each record to every output in order and stops at the first that fails.
class Tee final : public Ausgabe {
 public:
  Tee(std::shared_ptr<Ausgabe> erste, std::shared_ptr<Ausgabe> zweite)
      : erste_(std::move(erste)), zweite_(std::move(zweite)) {}
  basis::Status Write(std::string_view satz) override;

 private:
  std::shared_ptr<Ausgabe> erste_, zweite_;
};

// A cheap, copyable handle on a JSON-lines handler. A default-constructed Logger discards
// everything.
class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<Ausgabe> ausgabe, Stufe mindestens, Uhr uhr = std::chrono::system_clock::now);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Stufe::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Stufe::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Stufe::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Stufe::Error, msg, attrs); }
  void Log(Stufe stufe, std::string_view msg, std::initializer_list<Attr> attrs) const;

  // True when records of that level are written.
  bool Aktiv(Stufe stufe) const;

  struct Handler;

 private:
  std::shared_ptr<Handler> h_;
};

// The rotating log file writer. Write appends one record, first rotating when the record
// would take the file beyond maxBytes or when the local day has changed since the file was
// opened; the rotated file is named <stem>-YYYY-MM-DDTHH-MM-SS<ext> after the local time of
// the rotation, and only the newest `behalten` rotated files are kept. After Close every
// Write fails (ErrGeschlossen) and nothing is reopened. The size is tracked in memory; each
// record is one unbuffered system write. Thread-safe.
class Rotierer final : public Ausgabe, public Schliesser {
 public:
  // Creates and protects the log folder, opens (creates and protects) the file for appending.
  static basis::Ergebnis<std::shared_ptr<Rotierer>> Oeffnen(std::string pfad, std::int64_t maxBytes,
                                                            int behalten, Uhr jetzt = std::chrono::system_clock::now);
  ~Rotierer() override;

  basis::Status Write(std::string_view satz) override;
  basis::Status Close() override;

 private:
  Rotierer() = default;
  basis::Status oeffnenOhneSperre(Zeitpunkt jetzt);
  basis::Status waelzen(Zeitpunkt jetzt);
  void aufraeumen();

  std::mutex mu;
  std::string pfad;
  std::int64_t maxBytes = 0;
  int behalten = 0;
  plattform::Datei datei;
  std::int64_t groesse = 0;
  std::string tag;
  bool geschlossen = false;
  Uhr jetzt;
};

// Identity of the error of a write after Close.
inline const basis::Sentinel ErrGeschlossen{"Protokolldatei ist bereits geschlossen"};

// What Neu returns: the logger and what to close last.
struct Protokoll {
  Logger log;
  std::shared_ptr<Schliesser> schliesser;
};

// JSON lines to standard error only.
Logger New(std::string_view levelWort);

// The process logger. An empty (blank) path: New and a closer that does nothing. Otherwise a
// Rotierer on the path (limit MiB × 1 048 576, 0 or less meaning 10 MiB; files kept, 0 or less
// meaning 7), teed to standard error when that is a terminal (character device). Fails with
// the Rotierer's open error ("Protokollverzeichnis: …", "Protokolldatei … nicht öffenbar: …").
basis::Ergebnis<Protokoll> Neu(std::string_view levelWort, const std::string& pfad, std::int64_t mib,
                               std::int64_t dateien);

// Neu with its surroundings replaced (tests): the clock, and whether and where the console is.
struct Umgebung {
  Uhr jetzt = std::chrono::system_clock::now;
  bool konsole = false;
  std::shared_ptr<Ausgabe> stderrAusgabe;
};
basis::Ergebnis<Protokoll> NeuMit(std::string_view levelWort, const std::string& pfad, std::int64_t mib,
                                  std::int64_t dateien, const Umgebung& u);

// A log file opened for reading; the writer may keep appending and rotate meanwhile.
// Lesen gives up to n bytes (0 at the end), Rest everything from the current position.
using LeseDatei = plattform::Datei;

// Opens an existing file read-only without creating it, never blocking in the open (a FIFO in
// its place opens at once; the caller checks the kind). Error: "open <pfad>: <cause>".
basis::Ergebnis<LeseDatei> ZumLesenOeffnen(const std::string& pfad);

}  // namespace vtro::logging
