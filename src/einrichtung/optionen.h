// What the command `einrichten` hands to the setup dialogue (console or window): the values
// it gathered and the functions that touch this machine. An empty function means the
// dialogue cannot offer that action.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "basis/fehler.h"
#include "einrichtung/ablage.h"

namespace vtro::einrichtung {

struct Optionen {
  std::string Fassung;     // connector version, recorded in the mark
  std::string CloudURL;    // the cloud's base address for the plan
  std::string KonfigPfad;  // path of the configuration file
  std::string CertDatei;   // path of the client certificate (its existence means: set up)
  bool Erhoeht = false;    // the process runs with administrator rights

  // Handed into the plan of the setup run.
  std::function<basis::Ergebnis<Selbstablage>()> ProgrammAblegen;
  std::function<basis::Status(const std::string& programmPfad)> DienstAnlegen;
  std::function<std::string()> PluginOrdner;
  std::function<basis::Ergebnis<std::pair<std::string, std::string>>()> CSRErzeugen;

  // An existing signing request: its path and key fingerprint; two empty texts when none.
  std::function<basis::Ergebnis<std::pair<std::string, std::string>>()> AntragLesen;
  // Checks and installs the issued certificate from the given file.
  std::function<basis::Status(const std::string& certPfad)> ZertifikatEinlegen;
  // Starts the service.
  std::function<basis::Status()> DienstStarten;
  // What to tell when no service is registered (see dienstwirt::KeinDienstHinweis); empty when
  // one is registered.
  std::function<std::string()> KeinDienst;
};

}  // namespace vtro::einrichtung
