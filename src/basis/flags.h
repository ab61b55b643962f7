// Command-line flags of one command.
//
// A flag is written with one or two leading dashes; a value follows after "=" or as the next
// argument; a switch (boolean) takes a value only after "=". Parsing stops at the first
// argument that is not a flag, or after "--". On an unknown flag or a malformed value Parse
// writes the command's usage to `fehlerAusgabe` and returns the parser's error; "-h"/"--help"
// writes the usage and returns ErrHilfe. Not thread-safe; one instance per command call.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "basis/fehler.h"

namespace vtro::basis {

inline const Sentinel ErrHilfe{"Hilfe angefordert"};

class Flags {
 public:
  // `aufruf` is shown in the usage heading, e.g. "vtro-connector diagnose".
  explicit Flags(std::string aufruf) : aufruf_(std::move(aufruf)) {}

  void Schalter(const std::string& name, bool* ziel, std::string beschreibung);
  void Text(const std::string& name, std::string* ziel, std::string wertName, std::string beschreibung);
  void Zahl(const std::string& name, std::int64_t* ziel, std::string wertName, std::string beschreibung);

  Status Parse(const std::vector<std::string>& args, std::ostream& fehlerAusgabe);

  // Arguments after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }
  // True if the flag appeared on the command line.
  bool Gesetzt(const std::string& name) const;
  std::string Nutzung() const;

 private:
  enum class Art { Schalter, Text, Zahl };
  struct Def {
    Art art;
    void* ziel;
    std::string wertName;
    std::string beschreibung;
    std::string vorgabe;
    bool gesetzt = false;
  };
  Status setze(const std::string& name, Def& d, const std::string& wert);

  std::string aufruf_;
  std::map<std::string, Def> defs_;
  std::vector<std::string> rest_;
};

}  // namespace vtro::basis
