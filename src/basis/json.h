// A small JSON writer for documents whose bytes are fixed (the status file, the diagnosis
// report): members in the order they are written, an indentation of two blanks per level, no
// newline after the last closing bracket. The upload's compact and canonical JSON has its own
// writer (model/json.h).
//
// Strings are escaped so that the result is valid JSON whatever the input bytes are:
// ", \ and the C0 controls escaped (\n, \r, \t by name, the others as \u00XX), <, > and & as
// \u003c, \u003e and \u0026, U+2028/U+2029 escaped, every byte that is not part of valid UTF-8
// written as \ufffd. A damaged text therefore never makes a document unwritable.
//
// The writer trusts its caller for the structure (a key before each member value, matching
// ends); a JsonDokument is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtro::basis {

// Appends `s` as a JSON string, quotes included, in the escaping described above; without
// `spitzeKlammern` the characters <, > and & stay as they are (the log's line format).
void JsonTextAnhaengen(std::string& aus, std::string_view s, bool spitzeKlammern = true);

class JsonDokument {
 public:
  void ObjektAnfang();
  void ObjektEnde();
  void ListeAnfang();
  void ListeEnde();
  // The key of the next member of the open object.
  void Schluessel(std::string_view name);
  void Text(std::string_view s);
  void Zahl(std::int64_t z);
  void Wahrheit(bool w);
  void Null();

  // The document written so far.
  const std::string& Ergebnis() const { return aus_; }

 private:
  // Separator and indentation before a value or key at the current level.
  void vorWert();
  void schliessen(char zeichen);

  std::string aus_;
  std::vector<int> anzahl_;  // members written so far, per open level
  bool nachSchluessel_ = false;
};

}  // namespace vtro::basis
