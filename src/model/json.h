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

#include <array>
#include <charconv>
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
// The number of bytes TextAnhaengen appends for s (quotes and escapes included); for text that
// is not UTF-8, which TextAnhaengen refuses, the length its bytes would take.
std::size_t TextLaenge(std::string_view s);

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
  void Ganz(int64_t v) {
    if (!Ok()) return;
    vorWert();
    // Within ±(2^53−1) the digits are also the canonical (double) form.
    if (modus_ == Modus::Normal || (v >= -kMaxExakt && v <= kMaxExakt)) {
      ziffern(v);
      return;
    }
    zahlText(static_cast<double>(v));
  }
  void Vorzeichenlos(uint64_t v) {
    if (!Ok()) return;
    vorWert();
    if (modus_ == Modus::Normal || v <= static_cast<uint64_t>(kMaxExakt)) {
      ziffern(v);
      return;
    }
    zahlText(static_cast<double>(v));
  }
  void Gleit(double d);
  void Text(std::string_view s);
  // A JSON text written unchanged (normal mode only); empty text writes null.
  void Roh(std::string_view json);
  void ObjektAuf();
  void Schluessel(std::string_view k);
  // The same for a plain ASCII key (no quote, backslash or control character) whose written
  // form `mitKomma` (,"k":) the caller keeps ready; the comma is left out before the first
  // member. `k` must stay valid until the object is closed.
  void SchluesselFertig(std::string_view k, std::string_view mitKomma) {
    if (!Ok()) return;
    Ebene& e = ebenen_.back();
    if (e.erstes) {
      mitKomma.remove_prefix(1);
      e.erstes = false;
    }
    e.schluessel = k;
    out_.append(mitKomma);
  }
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
  void vorWert() {
    if (ebenen_.empty()) return;
    Ebene& e = ebenen_.back();
    if (e.array) {
      if (!e.erstes) out_ += ',';
      e.erstes = false;
      ++e.index;
    }
  }
  // Appends the decimal digits of an integer, written in place.
  template <class I>
  void ziffern(I v) {
    const std::size_t n = out_.size();
    out_.resize_and_overwrite(n + 24, [n, v](char* p, std::size_t) {
      return static_cast<std::size_t>(std::to_chars(p + n, p + n + 24, v).ptr - p);
    });
  }
  void zahlText(double d);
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
  [[gnu::always_inline]] Typ Vorschau() {
    leer();
    if (pos_ >= s_.size()) return Typ::Ungueltig;
    return kTypNach[static_cast<unsigned char>(s_[pos_])];
  }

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
  // The same, told which key most likely comes next (plain ASCII: no quote, backslash or
  // control character): when the input spells exactly that key, `schluessel` views
  // `vermutet` and the key's text is not decoded.
  bool NaechsterSchluessel(std::string_view& schluessel, bool& fertig, std::string_view vermutet);
  bool ArrayAuf();
  // True when another element follows; false with `fertig` at the closing bracket.
  bool NaechstesElement(bool& fertig);
  // An integer of at most 18 digits without fraction or exponent, read in one pass: true
  // with `v` set and the number consumed. False without consuming anything (and without an
  // error) for everything else; the caller then reads the value the general way.
  // With `negativErlaubt` false, a minus sign is also left to the general way.
  bool KurzeGanzeZahl(int64_t& v, bool negativErlaubt = true) {
    if (!Ok()) return false;
    leer();
    std::size_t i = pos_;
    const std::size_t n = s_.size();
    const bool minus = i < n && s_[i] == '-';
    if (minus) {
      if (!negativErlaubt) return false;
      ++i;
    }
    const std::size_t start = i;
    uint64_t w = 0;
    while (i < n && static_cast<unsigned char>(s_[i] - '0') <= 9 && i - start < 19) {
      w = w * 10 + static_cast<unsigned char>(s_[i] - '0');
      ++i;
    }
    const std::size_t ziffern = i - start;
    if (ziffern == 0 || ziffern > 18 || (ziffern > 1 && s_[start] == '0')) return false;
    if (i < n && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) return false;
    v = minus ? -static_cast<int64_t>(w) : static_cast<int64_t>(w);
    pos_ = i;
    return true;
  }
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
  [[gnu::always_inline]] void PfadSchluesselFest(std::string_view k) {
    PfadTeil& t = pfadTeil();
    t.fest = k;
    t.istIndex = false;
  }
  [[gnu::always_inline]] void PfadIndex(std::size_t i) {
    PfadTeil& t = pfadTeil();
    t.index = i;
    t.istIndex = true;
  }
  [[gnu::always_inline]] void PfadZurueck() {
    if (pfadLaenge_ > 0) --pfadLaenge_;
  }
  std::string Pfad() const;

  std::size_t Position() const { return pos_; }
  int Tiefe() const { return static_cast<int>(erstes_.size()); }

 private:
  static constexpr auto kTypNach = [] {
    std::array<Typ, 256> t{};
    t.fill(Typ::Ungueltig);
    t['n'] = Typ::Null;
    t['t'] = t['f'] = Typ::Bool;
    t['"'] = Typ::Text;
    t['{'] = Typ::Objekt;
    t['['] = Typ::Array;
    t['-'] = Typ::Zahl;
    for (int c = '0'; c <= '9'; ++c) t[c] = Typ::Zahl;
    return t;
  }();
  [[gnu::always_inline]] void leer() {
    // Mostly there is no white space at all.
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;
    leerLauf();
  }
  void leerLauf();
  struct PfadTeil;
  [[gnu::always_inline]] PfadTeil& pfadTeil() {
    if (pfadLaenge_ == pfad_.size()) pfad_.emplace_back();
    return pfad_[pfadLaenge_++];
  }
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
