// The uninstall: removes the connector from this machine in three guarded steps, asking before
// each: the service, on request the release of the database server for a new setup, and the
// folder under %ProgramData% (the setup mark last). What the connector wrote into the customer
// database stays there; nothing changes in the cloud.
//
// Every step reaches the outside world only through an `Abbau` record, so that the whole pass
// runs against a fake as well as for real; the real operations that need more than a platform
// call stand at the end of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/marke.h"
#include "plattform/plattform.h"

namespace vtro::wartung {

// What the release needs of an administrative database connection.
class RollenZugang {
 public:
  virtual ~RollenZugang() = default;
  virtual basis::Ergebnis<bool> HatKennwort(const basis::Kontext& ktx, std::string_view rolle) = 0;
  virtual basis::Status KennwortEntfernen(const basis::Kontext& ktx, std::string_view rolle) = 0;
  virtual basis::Ergebnis<bool> RolleVorhanden(const basis::Kontext& ktx, std::string_view rolle) = 0;
  virtual void Close() = 0;
};

// Tenant and short fingerprint (16 hex) of the client certificate; empty when unknown.
struct ZertInfo {
  std::string mandant;
  std::string fingerabdruck;
};

// The uninstall's access to the console, the service manager, the database, the file system
// and the clock.
struct Abbau {
  bool aufruferWartet = false;  // VTRO_AUFRUFER_WARTET is exactly "1"
  std::function<basis::Status()> konsolePruefen;
  std::function<bool()> erhoeht;
  std::function<basis::Ergebnis<std::string>()> eigenerPfad;
  std::string ordner;  // the connector's folder; empty when unknown
  std::function<basis::Ergebnis<einrichtung::Marke>()> markeLaden;
  std::function<basis::Status(const einrichtung::Marke&)> markeSchreiben;
  std::string dsn;  // configured VTRO_DB_DSN, raw
  std::function<basis::Ergebnis<ZertInfo>()> zertifikat;
  std::function<basis::Ergebnis<std::string>()> dienstZustand;
  std::function<basis::Status()> dienstAnhalten;
  std::function<basis::Status()> dienstEntfernen;
  std::function<void(std::chrono::milliseconds)> schlafen;
  // Opens the administrator's connection to the database "postgres". The password is only
  // borrowed: the caller wipes it afterwards.
  std::function<basis::Ergebnis<std::unique_ptr<RollenZugang>>(const basis::Kontext&, const std::string& host,
                                                                 const std::string& port, const std::string& benutzer,
                                                                 const std::string& kennwort)>
      adminVerbinden;
  // Pending uploads in the state file; nullopt when there is no state file.
  std::function<basis::Ergebnis<std::optional<std::uint64_t>>()> outboxZaehlen;
  std::function<basis::Status(const std::string&)> ordnerLoeschen;
  std::function<bool(const std::string&)> vorhanden;
  std::function<bool(const std::string&)> keinGewoehnlicherOrdner;
  std::function<basis::Ergebnis<std::string>()> zeileLesen;
  std::function<basis::Ergebnis<std::string>()> verdecktLesen;
  std::ostream* aus = nullptr;
};

// The whole pass; returns the command's result: "nicht alles erledigt, siehe Übersicht" when
// something stayed undone, an input error, or an entry check's refusal.
basis::Status Deinstallieren(Abbau& a);

// Whether two host/port pairs name the same server ("localhost", "127.0.0.1", "::1" and an
// empty host alike; an empty port is 5432).
bool gleichesZiel(std::string_view host1, std::string_view port1, std::string_view host2, std::string_view port2);
// The error text with every line break followed by four blanks; ohnePunkt also drops trailing
// blanks and one final full stop first.
std::string eingerueckt(const basis::Error& e);
std::string ohnePunkt(const basis::Error& e);

// ---- real operations of the record

// Standard input must be a console: the pass asks questions and reads a password.
basis::Status KonsolePruefen();

// The running program's path, links resolved, cleaned by its text.
basis::Ergebnis<std::string> EigenerPfadAufgeloest();

// The administrator's connection to the database "postgres": setup's connection string with its
// host and port checks, so that no typed value can add connection parameters; the string with
// the password is wiped as soon as the connection stands.
basis::Ergebnis<std::unique_ptr<RollenZugang>> AdminVerbinden(const basis::Kontext& ktx, const std::string& host,
                                                              const std::string& port, const std::string& benutzer,
                                                              const std::string& kennwort);

// Tenant and short fingerprint of a certificate file; a missing file gives empty values.
basis::Ergebnis<ZertInfo> zertifikatLesen(const std::string& pfad);

// Deletes `ordner` (absolute) with the setup mark last; `arbeitsOrdner`/`wechseln` are the
// process's current-folder operations.
basis::Status ordnerLoeschenMit(const std::string& ordner, const std::function<basis::Ergebnis<std::string>()>& arbeitsOrdner,
                                const std::function<basis::Status(const std::string&)>& wechseln);

// Pending uploads in the state file `stateDatei`; nullopt when there is none.
basis::Ergebnis<std::optional<std::uint64_t>> OutboxZaehlen(const std::string& stateDatei);

// One hidden line of the console. Ctrl+C during the input ends it with "mit Strg+C abgebrochen.
// An der Datenbank wurde nichts geändert."; a console whose echo cannot be switched off with the
// text that the password cannot be typed hidden here.
basis::Ergebnis<std::string> VerdecktLesen(plattform::Plattform& p);

}  // namespace vtro::wartung
