// The setup plan: what a setup run is to do, with the administrator's credentials, which live
// only in this record in memory and are never written anywhere. The functions that touch this
// machine come in as optional functions (empty: that step is skipped with a hint).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "basis/fehler.h"
#include "db/einrichter.h"
#include "einrichtung/ablage.h"

namespace vtro::einrichtung {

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
};

}  // namespace vtro::einrichtung
