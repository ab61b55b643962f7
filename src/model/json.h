// JSON reading and writing for the wire records.
//
// JsonSchreiber writes JSON text into a string: members in the order the caller gives them,
// strings with the minimal escapes (quote, backslash, control characters; everything else as
// UTF-8), numbers in the ECMAScript form. In canonical mode (RFC 8785) records write their
// members sorted by key and integers are written as the 64-bit floating value they become; the
// optional range check refuses numbers beyond 2^53−1. A value JSON cannot carry (a non-finite
// number, text that is not UTF-8) stops the writer with an error naming the value's path
// (".salden[0].lt_price_saldo"); nothing is written after the first error.
//
// JsonLeser is a pull reader over one JSON text: strict RFC 8259 grammar, UTF-8 checked, lone
// surrogates refused, nesting limited, errors in German with the byte position or the path of
// the value. It builds no tree.
//
// Neither class is thread-safe; use one object per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"

namespace vtro::model {

inline constexpr int64_t kMaxExakt = 9007199254740991;  // 2^53 − 1
inline constexpr int kMaxTiefe = 1000;

// Appends the ECMAScript form of a finite double (Number.prototype.toString): the shortest
// digits that read back as the same value, -0 as 0, exponent form below 1e-6 and from 1e21.
void EsZahlAnhaengen(std::string& out, double d);
std::string EsZahl(double d);

// Asks the system to back a large buffer about to be filled with huge pages: filling it then
// costs far fewer page faults. A hint only; small ranges are left alone.
void GrosseSeitenErbitten(void* anfang, std::size_t laenge);

// Appends s as a JSON string with the minimal escapes. False if s is not well-formed UTF-8
// (then out is unspecified).
bool TextAnhaengen(std::string& out, std::string_view s);

class JsonSchreiber {
 public:
  enum class Modus { Normal, Kanonisch };
  // Why the writer stopped.
  enum class FehlerArt { Keiner, NichtDarstellbar, Bereich };

  explicit JsonSchreiber(std::string& out, Modus m = Modus::Normal, bool bereichPruefen = false);

  // Hands the buffer to `senke` whenever it holds at least `schwelle` bytes at the end of a
  // record, and the rest at Ende(); the buffer is emptied after each hand-over.
  void SetzeSenke(std::function<void(std::string_view)> senke, std::size_t schwelle = 1 << 20);

  bool Kanonisch() const { return modus_ == Modus::Kanonisch; }
  bool Ok() const { return art_ == FehlerArt::Keiner; }
  FehlerArt Art() const { return art_; }
  // The error after Ok() turned false.
  const basis::Error& Fehler() const { return *fehler_; }

  void Null();
  void Bool(bool b);
  void Ganz(int64_t v);
  void Vorzeichenlos(uint64_t v);
  void Gleit(double d);
  void Text(std::string_view s);
  // A JSON text written unchanged (normal mode only); empty text writes null.
  void Roh(std::string_view json);
  void ObjektAuf();
  void Schluessel(std::string_view k);
  // A key known to need no escapes (ASCII without quote, backslash or control characters).
  void SchluesselEinfach(std::string_view k);
  void ObjektZu();
  void ArrayAuf();
  void ArrayZu();

  // Hands the rest to the sink (if any) and reports the first error.
  basis::Status Ende();

 private:
  struct Ebene {
    bool array;
    bool erstes;
    std::size_t index;
    std::string_view schluessel;
  };
  // Advances the array position; true when a comma must precede the value.
  bool vorWert();
  void wort(std::string_view w);
  void zahlText(double d, bool komma);
  void fehlerSetzen(FehlerArt a, std::string text);
  std::string pfad() const;

  std::string& out_;
  Modus modus_;
  bool bereich_;
  std::vector<Ebene> ebenen_;
  FehlerArt art_ = FehlerArt::Keiner;
  std::optional<basis::Error> fehler_;
  std::function<void(std::string_view)> senke_;
  std::size_t schwelle_ = 0;
};

class JsonLeser {
 public:
  enum class Typ { Null, Bool, Zahl, Text, Objekt, Array, Ungueltig };

  explicit JsonLeser(std::string_view text, int maxTiefe = kMaxTiefe);

  // Skips white space and classifies the next value (Ungueltig at end of input or on a
  // character that starts no value; the next read reports the error).
  Typ Vorschau();

  bool Null();
  bool Bool(bool& b);
  // A number literal, checked against the grammar; `text` points into the input.
  bool Zahl(std::string_view& text);
  // A string, decoded into `out` (replacing its content).
  bool Text(std::string& out);
  // A string as a view: into the input when it has no escapes, otherwise into a buffer of the
  // reader that the next TextSicht call reuses.
  bool TextSicht(std::string_view& text);
  bool ObjektAuf();
  // Next member of the object just opened: fills `schluessel` and consumes the colon; false
  // with `fertig` set at the closing brace; false without `fertig` on error.
  bool NaechsterSchluessel(std::string& schluessel, bool& fertig);
  // The same with the key as a view, valid until the next key is read.
  bool NaechsterSchluessel(std::string_view& schluessel, bool& fertig);
  bool ArrayAuf();
  // True when another element follows; false with `fertig` at the closing bracket.
  bool NaechstesElement(bool& fertig);
  // Skips one value of any kind (checked like any other); `roh` receives its text.
  bool Ueberspringe(std::string_view* roh = nullptr);
  // Only white space may follow the document.
  bool Ende();

  bool Ok() const { return !fehler_.has_value(); }
  const basis::Error& Fehler() const { return *fehler_; }

  // Sets a syntax error at the current position; returns false.
  bool SyntaxFehler(std::string_view grund);
  // Sets "<path>: erwartet <erwartet>, gefunden <what is there>"; returns false.
  bool TypFehler(std::string_view erwartet);
  // Sets an error about the value at the current path; returns false.
  bool WertFehler(std::string_view grund);

  // Path of the value being read, for messages.
  void PfadSchluessel(std::string_view k);
  // Like PfadSchluessel without a copy: `k` must stay valid until PfadZurueck.
  void PfadSchluesselFest(std::string_view k);
  void PfadIndex(std::size_t i);
  void PfadZurueck();
  std::string Pfad() const;

  std::size_t Position() const { return pos_; }
  int Tiefe() const { return static_cast<int>(erstes_.size()); }

 private:
  void leer();
  bool literal(std::string_view w);
  bool tiefer();
  std::string gefunden();
  // Reads a string: `sicht` views the input when there are no escapes, else `out` (decoded).
  bool textLesen(std::string& out, std::string_view& sicht);

  std::string_view s_;
  std::size_t pos_ = 0;
  int maxTiefe_;
  std::vector<char> erstes_;  // per open object/array: no member read yet
  struct PfadTeil {
    std::string schluessel;
    std::string_view fest;  // set by PfadSchluesselFest, then used instead of `schluessel`
    std::size_t index;
    bool istIndex;
  };
  std::vector<PfadTeil> pfad_;
  std::size_t pfadLaenge_ = 0;
  std::string schluesselPuffer_, puffer_;
  std::optional<basis::Error> fehler_;
};

// Reads an integer literal into int64 (false for fractions, exponents and overflow).
bool GanzAusText(std::string_view zahl, int64_t& v);
bool VorzeichenlosAusText(std::string_view zahl, uint64_t& v);
// Reads a number literal as double; false if it lies beyond the finite range.
bool GleitAusText(std::string_view zahl, double& d);

}  // namespace vtro::model
