// The words of the running system in the product's texts: who the access rule admits, which
// rights a command needs, how an operator stops or starts the service. One table, realised per
// system (posix/woerter.cpp, windows/woerter.cpp); the texts around these words are the same
// everywhere. Windows keeps the product's words for its users.
#pragma once

#include <string_view>

namespace vtro::plattform {

struct Systemwoerter {
  // Who may read protected files: "nur SYSTEM, Administratoren und der Eigentuemer".
  std::string_view Regel;
  // The same after "niemandem ausser": "SYSTEM, den Administratoren und ihrem Eigentuemer".
  std::string_view RegelDativ;
  // The account the service runs as: "LocalSystem".
  std::string_view Konto;
  // Whom a foreign owner should hand a path to ("die Gruppe Administratoren").
  std::string_view Verwalter;
  // Who else may write into the program's folders ("Eigentümer und Administratoren").
  std::string_view Schreiber;
  // The uninstall without administrator rights: the whole refusal, lines broken at 72.
  std::string_view DeinstallierenOhneRechte;
  // The commands that stop and start the service.
  std::string_view DienstAnhalten;
  std::string_view DienstStarten;
  // The service as the operator knows it: "der Windows-Dienst".
  std::string_view Dienst;
  // The system's service manager after "unter": "dem Windows-Dienststeuerungs-Manager".
  std::string_view Dienstverwalter;
  // The service as the object of "Steuert": "den Windows-Dienst".
  std::string_view DienstAkkusativ;
  // Where the clock is synchronised: "NTP-Dienst bzw. Windows-Zeitdienst".
  std::string_view Zeitdienst;
  // The uninstall's advice after a failed service step (two-blank indent, lines broken at 78).
  std::string_view DienstNochmalHinweis;
};

// The words of the system this program was built for.
const Systemwoerter& Woerter();

}  // namespace vtro::plattform
