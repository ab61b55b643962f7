/*
 * Reads and writes JSON without building a tree. JsonSchreiber appends each value straight to one
 * output string and keeps a stack of open levels for commas and error paths; with a sink set,
 * finished text is handed on in portions. JsonLeser is a pull reader: the caller opens an object
 * or array, asks for the next key or element until told it is finished, and reads or skips each
 * value in between. Both keep their first error, after which further calls do nothing, so a caller
 * may check once at Ende. Both scan strings with einfacheStrecke, which finds the next byte that
 * needs attention.
 */
#include "model/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "basis/text.h"
#include "plattform/datei.h"

namespace vtro::model {

// ---- numbers ---------------------------------------------------------------------------

void EsZahlAnhaengen(std::string& out, double d) {
  // The result is laid out as JavaScript prints a Number. d must be finite: the digit loop below
  // expects a mantissa and an exponent, and Gleit turns away NaN and infinities beforehand.
  if (d == 0) {  // also -0
    out += '0';
    return;
  }
  if (d < 0) {
    out += '-';
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d.ddde±xx".
  char buf[40];
  auto [ende, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  char ziffern[24];
  int k = 0;
  const char* p = buf;
  for (; p < ende && *p != 'e'; ++p)
    if (*p != '.') ziffern[k++] = *p;
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: "e+02" gives 2, "e-07"
  // gives -7.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), ende, exp);
  const int n = exp + 1;  // position of the decimal point relative to the digits
  // Whole numbers up to 21 digits are padded with zeros: 1500 has the digits "15" (k = 2) and n =
  // 4, so two zeros follow. 1e21 has n = 22 and falls through to the exponent form.
  if (k <= n && n <= 21) {
    out.append(ziffern, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 123.45 has "12345" and n = 3, which gives "123" and "45".
    out.append(ziffern, static_cast<std::size_t>(n));
    out += '.';
    out.append(ziffern + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // Small fractions get -n zeros after the point: 0.001 has n = -2 and becomes "0." + "00" +
    // "1". 1e-7 has n = -6 and takes the exponent form instead.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(ziffern, static_cast<std::size_t>(k));
  } else {
    out += ziffern[0];
    if (k > 1) {
      out += '.';
      out.append(ziffern + 1, static_cast<std::size_t>(k - 1));
    }
    out += 'e';
    // The sign is written by hand because the plus is part of the format; the magnitude follows
    // without leading zeros, as in "1e+21" or "1.5e-7".
    out += n - 1 < 0 ? '-' : '+';
    fmt::format_to(std::back_inserter(out), "{}", n - 1 < 0 ? 1 - n : n - 1);
  }
}

std::string EsZahl(double d) {
  std::string s;
  EsZahlAnhaengen(s, d);
  return s;
}

// v counts only if the result is true: for "1.5" the conversion stores 1, stops at the point and
// the function returns false.
bool GanzAusText(std::string_view z, int64_t& v) {
  // A fraction or exponent stops the conversion before the end.
  auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), v);
  return ec == std::errc() && p == z.data() + z.size();
}

bool VorzeichenlosAusText(std::string_view z, uint64_t& v) {
  // A sign fails the conversion; a fraction or exponent stops it before the end.
  auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), v);
  return ec == std::errc() && p == z.data() + z.size();
}

// Expects the spelling that JsonLeser::Zahl lets through, without leading zeros or a plus in
// front; the range analysis below builds on that.
bool GleitAusText(std::string_view z, double& d) {
  auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), d);
  // from_chars also understands "inf" and "nan", which the finiteness check turns away.
  if (ec == std::errc()) return p == z.data() + z.size() && std::isfinite(d);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: beyond the largest double (an error) or below the smallest (reads as zero,
  // as everywhere else). Tell them apart by the power of ten of the first significant digit.
  const bool negativ = !z.empty() && z[0] == '-';
  std::size_t i = negativ ? 1 : 0;
  const std::size_t ganzStart = i;
  while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i;
  const auto ganzZiffern = static_cast<int64_t>(i - ganzStart);
  // A lone 0 before the point is not significant, so the search goes on in the fraction. Otherwise
  // the first digit counts, and its power of ten is the number of integer digits minus one: 2 for
  // "123e400".
  bool gefunden = !(ganzZiffern == 1 && z[ganzStart] == '0');
  int64_t stelle = ganzZiffern - 1;
  if (i < z.size() && z[i] == '.') {
    const std::size_t bruchStart = ++i;
    for (; i < z.size() && z[i] >= '0' && z[i] <= '9'; ++i) {
      if (!gefunden && z[i] != '0') {
        gefunden = true;
        // The first nonzero digit after the point fixes the power: in "0.00012e-400" it is the
        // fourth place, so stelle is -4 and the sum with the exponent is -404.
        stelle = -static_cast<int64_t>(i - bruchStart + 1);
      }
    }
  }
  int64_t exp = 0;
  if (i < z.size() && (z[i] == 'e' || z[i] == 'E')) {
    std::string_view e = z.substr(i + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    auto [q, ec2] = std::from_chars(e.data(), e.data() + e.size(), exp);
    (void)q;
    // The exponent itself may not fit into 64 bits. 2^40 stands in for it: large enough to
    // outweigh the digit count of texts of ordinary length, small enough that adding stelle cannot
    // overflow.
    if (ec2 == std::errc::result_out_of_range) exp = (!e.empty() && e[0] == '-') ? -(int64_t{1} << 40) : (int64_t{1} << 40);
  }
  // A negative sum means too small, so the value becomes zero with its sign kept; "123e400" has
  // the sum 402 and is reported as an error.
  if (!gefunden || stelle + exp < 0) {
    d = negativ ? -0.0 : 0.0;
    return true;
  }
  return false;
}

void GrosseSeitenErbitten(void* anfang, std::size_t laenge) {
  // Blocks under 4 MiB are left alone; only larger ones are passed on to the platform layer.
  if (laenge < (std::size_t{4} << 20)) return;
  plattform::GrosseSeitenErbitten(anfang, laenge);
}

// ---- strings ---------------------------------------------------------------------------

namespace {
// 0: byte stands as it is; 1: needs an escape; 2: start of a multi-byte sequence (check it).
constexpr std::array<unsigned char, 256> kZeichenArt = [] {
  std::array<unsigned char, 256> t{};
  // JSON demands escapes only below 0x20, so 0x7F keeps the entry 0 and is written as it is.
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();
}  // namespace

namespace {
// Bit 7 of each byte of the result is set where the byte needs attention (control character,
// quote, backslash or a byte of a multi-byte sequence). Above the lowest such byte further
// bits may be set by borrows; the lowest set bit is always exact.
inline uint64_t besondere8(const char* p) {
  constexpr uint64_t eins = 0x0101010101010101ULL, hoch = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  // Subtracting 0x20 sets the top bit of smaller bytes: 0x1F becomes 0xFF, while 0x20 becomes 0.
  // Masking with ~x leaves out bytes that had the top bit set already; x itself brings those in at
  // the end.
  const uint64_t klein = (x - eins * 0x20) & ~x;
  // The XOR turns a matching byte into zero, and the two lines below find zero bytes: 0 - 1
  // borrows into the top bit.
  const uint64_t q = x ^ (eins * '"'), r = x ^ (eins * '\\');
  const uint64_t quote = (q - eins) & ~q;
  const uint64_t rueck = (r - eins) & ~r;
  return (x | klein | quote | rueck) & hoch;
}

// Skips bytes that stand as they are; returns the first one that needs attention (or e).
inline const char* einfacheStrecke(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), rueck = _mm_set1_epi8('\\'), grenze = _mm_set1_epi8(0x20);
  // Only whole blocks are loaded, so nothing beyond e is read; the shorter loops below handle the
  // rest.
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, control characters and the bytes from 0x80 on are both below 0x20.
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, rueck)),
                                   _mm_cmplt_epi8(x, grenze));
    const int maske = _mm_movemask_epi8(m);
    // The mask has one bit per byte, the lowest for the first byte in memory, so counting trailing
    // zeros gives the offset.
    if (maske != 0) return p + __builtin_ctz(static_cast<unsigned>(maske));
    p += 16;
  }
#endif
  while (e - p >= 8) {
    const uint64_t m = besondere8(p);
    // Bit 7 of byte i is bit 8i + 7 of the word, so bit 23 means byte 2. This needs a
    // little-endian load, where the lowest bits are the first byte in memory.
    if (m != 0) return p + __builtin_ctzll(m) / 8;
    p += 8;
  }
  while (p < e && kZeichenArt[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}
}  // namespace

// Returns false at the first invalid UTF-8 byte. By then the opening quote and earlier pieces may
// already be in out, so the caller has to cut them off, as JsonSchreiber::Text does.
bool TextAnhaengen(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* e = p + s.size();
  p = einfacheStrecke(p, e);
  if (p == e) {  // the common case: nothing to escape or check
    const std::size_t n = out.size();
    out.resize(n + s.size() + 2);
    char* z = out.data() + n;
    *z = '"';
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(z + 1, s.data(), s.size());
    z[s.size() + 1] = '"';
    return true;
  }
  out += '"';
  const char* lauf = s.data();  // start of the pending run that needs no escaping
  while (p < e) {
    const auto c = static_cast<unsigned char>(*p);
    const unsigned char art = kZeichenArt[c];
    if (art == 0) {
      p = einfacheStrecke(p, e);
      continue;
    }
    if (art == 2) {
      std::size_t i = static_cast<std::size_t>(p - s.data());
      const std::size_t start = i;
      const char32_t cp = basis::NaechstesZeichen(s, i);
      if (cp == 0xFFFD && i - start == 1) return false;  // an invalid byte (a real U+FFFD has three)
      // A valid multi-byte character stays in the pending run and is copied along with it later.
      p = s.data() + i;
      continue;
    }
    // The pending run has to go out before the escape, or the order of the text would change.
    out.append(lauf, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++p;
    lauf = p;
  }
  out.append(lauf, e);
  out += '"';
  return true;
}

// Gives the number of bytes TextAnhaengen writes for a valid text, quotes included, without
// writing them. It does not check UTF-8, so invalid text still gets a length.
std::size_t TextLaenge(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  std::size_t n = s.size() + 2;
  for (p = einfacheStrecke(p, e); p < e; p = einfacheStrecke(p + 1, e)) {
    const auto c = static_cast<unsigned char>(*p);
    if (kZeichenArt[c] != 1) continue;  // a byte of a multi-byte sequence stands as it is
    const bool kurz = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    n += kurz ? 1 : 5;
  }
  return n;
}

// ---- writer ----------------------------------------------------------------------------

JsonSchreiber::JsonSchreiber(std::string& out, Modus m, bool bereichPruefen)
    : out_(out), modus_(m), bereich_(bereichPruefen) {
  ebenen_.reserve(16);
}

// With a sink set, out_ holds only what has not been handed on yet. The threshold is tested when
// an object closes, and Ende delivers the remainder.
void JsonSchreiber::SetzeSenke(std::function<void(std::string_view)> senke, std::size_t schwelle) {
  senke_ = std::move(senke);
  schwelle_ = schwelle;
}

std::string JsonSchreiber::pfad() const {
  std::string p;
  for (const auto& e : ebenen_) {
    if (e.erstes) break;  // no value of this level written yet
    if (e.array) {
      p += '[';
      // The stored index is one ahead of the element it names: 3 prints as [2]. A full path looks
      // like ".a[2].b".
      p += std::to_string(e.index - 1);
      p += ']';
    } else {
      p += '.';
      p += e.schluessel;
    }
  }
  return p;
}

void JsonSchreiber::fehlerSetzen(FehlerArt a, std::string text) {
  // The first error stays; later ones are mostly consequences and would hide the cause.
  if (art_ != FehlerArt::Keiner) return;
  art_ = a;
  fehler_ = basis::Error(std::move(text));
}

void JsonSchreiber::Null() {
  if (!Ok()) return;
  vorWert();
  out_ += "null";
}

void JsonSchreiber::Bool(bool b) {
  if (!Ok()) return;
  vorWert();
  out_ += b ? "true" : "false";
}

void JsonSchreiber::zahlText(double d) {
  const std::size_t start = out_.size();
  EsZahlAnhaengen(out_, d);
  // The number is already in out_ at this point, so its printed form can be taken from there for
  // the message. The magnitude is tested, so large negative values count too.
  if (bereich_ && std::fabs(d) > static_cast<double>(kMaxExakt)) {
    std::string zahl = out_.substr(start);
    fehlerSetzen(FehlerArt::Bereich, "Wert bei " + pfad() + " überschreitet die exakte float64-Auflösung (" + zahl +
                                         " > 2^53−1). Die Cloud könnte den Upload deshalb ablehnen");
  }
}

void JsonSchreiber::Gleit(double d) {
  if (!Ok()) return;
  vorWert();
  if (!std::isfinite(d)) {
    fehlerSetzen(FehlerArt::NichtDarstellbar,
                 fmt::format("die Zahl {} bei {} ist in JSON nicht darstellbar", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"),
                             pfad()));
    return;
  }
  zahlText(d);
}

void JsonSchreiber::Text(std::string_view s) {
  if (!Ok()) return;
  vorWert();
  const std::size_t start = out_.size();
  if (!TextAnhaengen(out_, s)) {
    // start was taken after vorWert, so this removes just the half-written text.
    out_.resize(start);
    fehlerSetzen(FehlerArt::NichtDarstellbar, "der Text bei " + pfad() + " ist kein gültiges UTF-8");
  }
}

void JsonSchreiber::Roh(std::string_view json) {
  if (!Ok()) return;
  // Raw JSON is copied byte for byte with whatever spacing and number spelling it has, so it
  // cannot be promised to be canonical. In the other case the caller answers for its validity; an
  // empty view becomes null.
  if (modus_ == Modus::Kanonisch) {
    fehlerSetzen(FehlerArt::NichtDarstellbar, "ungelesener JSON-Wert bei " + pfad() + " hat keine kanonische Form");
    return;
  }
  vorWert();
  out_ += json.empty() ? std::string_view("null") : json;
}

void JsonSchreiber::ObjektAuf() {
  if (!Ok()) return;
  vorWert();
  out_ += '{';
  // Pushed only after vorWert, which still has to see the enclosing level.
  ebenen_.push_back(Ebene{false, true, 0, {}});
}

void JsonSchreiber::Schluessel(std::string_view k) {
  if (!Ok()) return;
  // Needs an open object as the innermost level. The key is also noted there, so that pfad() can
  // name it if its value fails.
  Ebene& e = ebenen_.back();
  if (!e.erstes) out_ += ',';
  e.erstes = false;
  e.schluessel = k;
  // Keys are short and plain as a rule: written in one piece.
  if (k.size() <= 60 && einfacheStrecke(k.data(), k.data() + k.size()) == k.data() + k.size()) {
    // 60 key bytes, two quotes and the colon make 63, which fits.
    char buf[64];
    buf[0] = '"';
    std::memcpy(buf + 1, k.data(), k.size());
    buf[k.size() + 1] = '"';
    buf[k.size() + 2] = ':';
    out_.append(buf, k.size() + 3);
    return;
  }
  TextAnhaengen(out_, k);
  out_ += ':';
}

void JsonSchreiber::ObjektZu() {
  if (!Ok()) return;
  out_ += '}';
  ebenen_.pop_back();
  // Emptying out_ in mid-document does not disturb the commas between keys: Schluessel decides on
  // them from the level's erstes flag, not from the text before. Closing an array triggers no
  // delivery.
  if (senke_ && out_.size() >= schwelle_) {
    senke_(out_);
    out_.clear();
  }
}

void JsonSchreiber::ArrayAuf() {
  if (!Ok()) return;
  vorWert();
  out_ += '[';
  ebenen_.push_back(Ebene{true, true, 0, {}});
}

void JsonSchreiber::ArrayZu() {
  if (!Ok()) return;
  out_ += ']';
  ebenen_.pop_back();
}

basis::Status JsonSchreiber::Ende() {
  // After an error the remainder is not delivered, but the sink may have received earlier
  // portions, so its receiver must wait for this status before relying on them.
  if (!Ok()) return *fehler_;
  if (senke_ && !out_.empty()) {
    senke_(out_);
    out_.clear();
  }
  return basis::Ok();
}

// ---- reader ----------------------------------------------------------------------------

JsonLeser::JsonLeser(std::string_view text, int maxTiefe) : s_(text), maxTiefe_(maxTiefe) {}

void JsonLeser::leerLauf() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonLeser::SyntaxFehler(std::string_view grund) {
  // pos_ is printed as the place of the error, so callers leave it at the offending byte. The
  // constant false lets them report and return in one statement.
  if (!fehler_) fehler_ = basis::Error(fmt::format("kein gültiges JSON: {} (Byte {})", grund, pos_));
  return false;
}

// For values that are well-formed but do not suit the caller; the message therefore names the path
// instead of a byte offset.
bool JsonLeser::WertFehler(std::string_view grund) {
  if (!fehler_) {
    const std::string p = Pfad();
    fehler_ = basis::Error(p.empty() ? std::string(grund) : "bei " + p + ": " + std::string(grund));
  }
  return false;
}

std::string JsonLeser::gefunden() {
  switch (Vorschau()) {
    case Typ::Null: return "null";
    case Typ::Bool: return "ein Wahrheitswert";
    case Typ::Text: return "ein Text";
    case Typ::Objekt: return "ein Objekt";
    case Typ::Array: return "eine Liste";
    case Typ::Zahl: {
      // Looks ahead without moving pos_, and quotes at most 40 characters to keep the message
      // short.
      std::size_t e = pos_;
      while (e < s_.size() && e - pos_ < 40 && std::strchr("+-.eE0123456789", s_[e]) != nullptr) ++e;
      return "die Zahl " + std::string(s_.substr(pos_, e - pos_));
    }
    case Typ::Ungueltig: break;
  }
  return "kein gültiger Wert";
}

bool JsonLeser::TypFehler(std::string_view erwartet) {
  if (Vorschau() == Typ::Ungueltig) return Ueberspringe();  // the syntax error says more
  return WertFehler("erwartet " + std::string(erwartet) + ", gefunden " + gefunden());
}

void JsonLeser::PfadSchluessel(std::string_view k) {
  PfadTeil& t = pfadTeil();
  t.schluessel.assign(k);
  // Pfad prefers fest as long as its data pointer is not null, so an old one must be cleared or it
  // would hide the new key.
  t.fest = {};
  t.istIndex = false;
}

std::string JsonLeser::Pfad() const {
  std::string p;
  for (std::size_t i = 0; i < pfadLaenge_; ++i) {
    if (pfad_[i].istIndex) {
      p += '[' + std::to_string(pfad_[i].index) + ']';
    } else {
      p += '.';
      p += pfad_[i].fest.data() != nullptr ? pfad_[i].fest : std::string_view(pfad_[i].schluessel);
    }
  }
  return p;
}

bool JsonLeser::literal(std::string_view w) {
  // substr stops at the end of the input, so a cut-off "nul" just compares unequal. pos_ moves
  // only on a match.
  if (s_.substr(pos_, w.size()) != w) return SyntaxFehler("ungültiges Literal");
  pos_ += w.size();
  return true;
}

bool JsonLeser::Null() {
  if (!Ok()) return false;
  leer();
  return literal("null");
}

bool JsonLeser::Bool(bool& b) {
  if (!Ok()) return false;
  leer();
  // Anything not starting with t is tried as "false", so a wrong value ends in the literal's
  // syntax error, with b set to false.
  if (pos_ < s_.size() && s_[pos_] == 't') {
    b = true;
    return literal("true");
  }
  b = false;
  return literal("false");
}

// Checks the JSON grammar and returns the spelling as a view into the input. Nothing is converted,
// so the caller picks the number type and no digits are lost.
bool JsonLeser::Zahl(std::string_view& text) {
  if (!Ok()) return false;
  leer();
  const std::size_t start = pos_;
  auto ziffer = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!ziffer()) return SyntaxFehler("ungültige Zahl");
  if (s_[pos_] == '0') {
    ++pos_;
    // "0", "-0" and "0.5" pass, "012" does not.
    if (ziffer()) return SyntaxFehler("Zahl mit führender Null");
  } else {
    while (ziffer()) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!ziffer()) return SyntaxFehler("Zahl ohne Nachkommastellen");
    while (ziffer()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!ziffer()) return SyntaxFehler("Zahl ohne Exponent");
    while (ziffer()) ++pos_;
  }
  text = s_.substr(start, pos_ - start);
  return true;
}

namespace {
int hexWert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool JsonLeser::Text(std::string& out) {
  std::string_view sicht;
  if (!textLesen(out, sicht)) return false;
  // textLesen either returns a view into the input, which must be copied, or has already built the
  // text in out and returns a view of that.
  if (sicht.data() != out.data()) out.assign(sicht);
  return true;
}

// The view points into the input or into puffer_. The next TextSicht call, also one made by
// Ueberspringe, overwrites puffer_, so use or copy the view before that.
bool JsonLeser::TextSicht(std::string_view& text) { return textLesen(puffer_, text); }

bool JsonLeser::textLesen(std::string& out, std::string_view& sicht) {
  if (!Ok()) return false;
  leer();
  out.clear();
  if (pos_ >= s_.size() || s_[pos_] != '"') return SyntaxFehler("Text erwartet");
  ++pos_;
  std::size_t lauf = pos_;
  {
    // Fast path: a text without escapes is handed out as a view into the input.
    const char* anfang = s_.data() + pos_;
    const char* ende = s_.data() + s_.size();
    const char* p = einfacheStrecke(anfang, ende);
    pos_ += static_cast<std::size_t>(p - anfang);
    // Any other stop, even at a plain non-ASCII character, goes on in the loop below; lauf still
    // marks the start, so the part already scanned is not lost.
    if (p < ende && *p == '"') {
      sicht = s_.substr(lauf, pos_ - lauf);
      ++pos_;
      return true;
    }
  }
  auto hex4 = [&](std::size_t at, char32_t& v) {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int h = hexWert(s_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return true;
  };
  while (true) {
    if (pos_ >= s_.size()) return SyntaxFehler("Text nicht abgeschlossen");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_.data() + lauf, pos_ - lauf);
      ++pos_;
      sicht = out;
      return true;
    }
    if (c < 0x20) return SyntaxFehler("Steuerzeichen im Text");
    if (c >= 0x80) {
      std::size_t i = pos_;
      const char32_t cp = basis::NaechstesZeichen(s_, i);
      if (cp == 0xFFFD && i - pos_ == 1) return SyntaxFehler("ungültiges UTF-8 im Text");
      pos_ = i;
      continue;
    }
    if (c != '\\') {
      // The current byte is known to be plain, so the scan resumes behind it; the run keeps
      // growing and nothing is copied yet.
      const char* p = einfacheStrecke(s_.data() + pos_ + 1, s_.data() + s_.size());
      pos_ = static_cast<std::size_t>(p - s_.data());
      continue;
    }
    out.append(s_.data() + lauf, pos_ - lauf);
    if (pos_ + 1 >= s_.size()) return SyntaxFehler("Text nicht abgeschlossen");
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t v;
        if (!hex4(pos_, v)) return SyntaxFehler("ungültige \\u-Sequenz");
        pos_ += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          char32_t w;
          // A high surrogate is valid only with a low one right behind it. The bounds and the
          // backslash are tested first, and w is compared only after hex4 has filled it.
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, w) && w >= 0xDC00 &&
              w <= 0xDFFF) {
            pos_ += 6;
            v = 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00);
          } else {
            return SyntaxFehler("einzelnes Surrogat im Text");
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          return SyntaxFehler("einzelnes Surrogat im Text");
        }
        basis::Utf8Anhaengen(out, v);
        break;
      }
      default:
        // Steps back so that the error names the byte of the backslash.
        pos_ -= 2;
        return SyntaxFehler("ungültige Escape-Sequenz im Text");
    }
    lauf = pos_;
  }
}

bool JsonLeser::tiefer() {
  // erstes_ has one flag per open object or array, so its size is the depth. The limit also bounds
  // the recursion of Ueberspringe.
  if (static_cast<int>(erstes_.size()) >= maxTiefe_)
    return SyntaxFehler(fmt::format("mehr als {} Ebenen verschachtelt", maxTiefe_));
  erstes_.push_back(1);
  return true;
}

bool JsonLeser::ObjektAuf() {
  if (!Ok()) return false;
  leer();
  if (pos_ >= s_.size() || s_[pos_] != '{') return SyntaxFehler("Objekt erwartet");
  if (!tiefer()) return false;
  ++pos_;
  return true;
}

bool JsonLeser::NaechsterSchluessel(std::string& schluessel, bool& fertig) {
  std::string_view k;
  if (!NaechsterSchluessel(k, fertig)) return false;
  // Copied, so the key stays valid while further keys are read.
  schluessel.assign(k);
  return true;
}

namespace {
// a[0, n) == b[0, n) for the short texts of keys, without a library call.
inline bool gleich(const char* a, const char* b, std::size_t n) {
  // Whole words first, then the last eight bytes: for n = 11 these are bytes 0 to 7 and 3 to 10,
  // so no tail loop is needed.
  if (n >= 8) {
    uint64_t x, y;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    // The last eight bytes, overlapping the words already compared.
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

bool JsonLeser::NaechsterSchluessel(std::string_view& schluessel, bool& fertig) {
  return NaechsterSchluessel(schluessel, fertig, {});
}

bool JsonLeser::NaechsterSchluessel(std::string_view& schluessel, bool& fertig, std::string_view vermutet) {
  // True means a key was read and pos_ is behind the colon; its value must be consumed before the
  // next call. False with fertig set means the object is closed, false without it means an error.
  fertig = false;
  if (!Ok()) return false;
  leer();
  if (pos_ >= s_.size()) return SyntaxFehler("Objekt nicht abgeschlossen");
  if (s_[pos_] == '}') {
    ++pos_;
    erstes_.pop_back();
    fertig = true;
    return false;
  }
  // The flag is 1 until the first key. After a comma a quote must follow, so {"a":1,} fails.
  if (!erstes_.back()) {
    if (s_[pos_] != ',') return SyntaxFehler("Komma oder } erwartet");
    ++pos_;
    leer();
  }
  erstes_.back() = 0;
  if (pos_ >= s_.size() || s_[pos_] != '"') return SyntaxFehler("Schlüssel erwartet");
  const std::size_t k = vermutet.size();
  // The guess is compared with the raw input, so it must be a key that needs no escapes. The
  // length test keeps the closing quote within the input. If the guess misses, the key is read
  // normally.
  if (!vermutet.empty() && s_.size() - pos_ > k + 1 && s_[pos_ + k + 1] == '"' &&
      gleich(s_.data() + pos_ + 1, vermutet.data(), k)) {
    schluessel = vermutet;
    pos_ += k + 2;
  } else if (!textLesen(schluesselPuffer_, schluessel)) {
    return false;
  }
  leer();
  if (pos_ >= s_.size() || s_[pos_] != ':') return SyntaxFehler("Doppelpunkt erwartet");
  ++pos_;
  return true;
}

bool JsonLeser::ArrayAuf() {
  if (!Ok()) return false;
  leer();
  if (pos_ >= s_.size() || s_[pos_] != '[') return SyntaxFehler("Liste erwartet");
  if (!tiefer()) return false;
  ++pos_;
  return true;
}

// Same protocol as for keys. The element after a comma is not looked at here, so [1,] fails only
// when the caller tries to read a value at the bracket.
bool JsonLeser::NaechstesElement(bool& fertig) {
  fertig = false;
  if (!Ok()) return false;
  leer();
  if (pos_ >= s_.size()) return SyntaxFehler("Liste nicht abgeschlossen");
  if (s_[pos_] == ']') {
    ++pos_;
    erstes_.pop_back();
    fertig = true;
    return false;
  }
  if (!erstes_.back()) {
    if (s_[pos_] != ',') return SyntaxFehler("Komma oder ] erwartet");
    ++pos_;
  }
  erstes_.back() = 0;
  return true;
}

// Skipping runs through the ordinary readers, so a skipped value is checked as strictly as one
// that is used. roh is set only on success and is a view into the input.
bool JsonLeser::Ueberspringe(std::string_view* roh) {
  if (!Ok()) return false;
  const Typ t = Vorschau();
  const std::size_t start = pos_;
  bool ok = false;
  switch (t) {
    case Typ::Null: ok = Null(); break;
    case Typ::Bool: {
      bool b;
      ok = Bool(b);
      break;
    }
    case Typ::Zahl: {
      std::string_view z;
      ok = Zahl(z);
      break;
    }
    case Typ::Text: {
      std::string_view tmp;
      ok = TextSicht(tmp);
      break;
    }
    case Typ::Objekt: {
      if (!ObjektAuf()) return false;
      std::string_view k;
      bool fertig = false;
      while (NaechsterSchluessel(k, fertig))
        if (!Ueberspringe()) return false;
      // The loop ends both at the closing brace and on an error; fertig tells them apart.
      ok = fertig;
      break;
    }
    case Typ::Array: {
      if (!ArrayAuf()) return false;
      bool fertig = false;
      while (NaechstesElement(fertig))
        if (!Ueberspringe()) return false;
      ok = fertig;
      break;
    }
    case Typ::Ungueltig:
      return SyntaxFehler(pos_ >= s_.size() ? "unerwartetes Ende" : "unerwartetes Zeichen");
  }
  if (ok && roh != nullptr) *roh = s_.substr(start, pos_ - start);
  return ok;
}

bool JsonLeser::Ende() {
  if (!Ok()) return false;
  leer();
  // Only white space may follow the document.
  if (pos_ != s_.size()) return SyntaxFehler("weitere Zeichen nach dem Dokument");
  return true;
}

}  // namespace vtro::model
