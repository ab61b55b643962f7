// The setup plan: what a setup run is to do, with the administrator's credentials, which live
// only in this record in memory and are never written anywhere. The functions that touch this
// machine come in as optional functions (empty: that step is skipped with a hint).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "basis/fehler.h"
#include "db/einrichter.h"
#include "einrichtung/ablage.h"

namespace vtro::einrichtung {

inline const basis::Sentinel ErrUnvollstaendig{"das Vorhaben ist unvollständig"};

// The connection string "postgres://user[:password]@host:port/database" with user and password
// percent-encoded as user information and the database name as a path segment; an IPv6 literal
// is put in brackets. Host and port are trimmed of blanks. Refuses a host that is neither a
// host name nor an IP literal and a port outside 1–65535, so no entry can add parameters.
basis::Ergebnis<std::string> dsnBauen(std::string_view benutzer, std::string_view kennwort, std::string_view host,
                                      std::string_view port, std::string_view datenbank);

// Checks of a single entry; the error is a German text naming the entry.
basis::Status hostPruefen(std::string_view host);
basis::Status portPruefen(std::string_view port);

struct Vorhaben {
  std::string Host;           // database server as entered (wizard default "localhost")
  std::string Port;           // database port as entered (default "5432")
  std::string AdminBenutzer;  // PostgreSQL administrator (default "postgres")
  std::string AdminKennwort;  // the administrator's password; may be empty; never written anywhere
  std::string Datenbank;      // the application's database, chosen from the server's list
  std::string AppRolle;       // the application's login role; "postgres" when it uses the superuser
  db::Partner Eigenfirma;     // the exchange partner that is the company itself
  std::string CloudURL;       // base address of the cloud
  std::string KonfigPfad;     // path of the configuration file; the mark lies beside it

  // Places the program.
  std::function<basis::Ergebnis<Selbstablage>()> ProgrammAblegen;
  // Registers the service for the placed program's path.
  std::function<basis::Status(const std::string& programmPfad)> DienstAnlegen;
  // The desktop application's plug-in folder.
  std::function<std::string()> PluginOrdner;
  // Creates key pair and signing request: the key's fingerprint and the request's path.
  std::function<basis::Ergebnis<std::pair<std::string, std::string>>()> CSRErzeugen;

  // Every required field filled in: otherwise ErrUnvollstaendig with the missing ones named.
  basis::Status Vollstaendig() const;
  // What a run refuses before it writes anything: the connector's own role as the
  // application's role, an unusable host or port, a cloud address the configuration would
  // not accept (with VTRO_DEV_MODE as the configuration file and environment set it).
  basis::Status Zulaessig() const;
  // The administrator's connection to the chosen database, and to the database "postgres".
  basis::Ergebnis<std::string> AdminDSN() const;
  basis::Ergebnis<std::string> VerwaltungsDSN() const;
  // The connector's connection to the chosen database with the given password.
  basis::Ergebnis<std::string> ConnectorDSN(std::string_view kennwort) const;
};

}  // namespace vtro::einrichtung
