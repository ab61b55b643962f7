// Member tables that drive reading and writing of the wire records.
//
// Each record type T describes its JSON members once, in declared order, in a specialisation
// of Felder<T> (`static constexpr std::array liste`). From that table:
//   - SchreibeWert writes the record: members in declared order, or in canonical mode sorted
//     by key (keys are ASCII, so byte order equals UTF-16 order);
//   - LiesWert reads it: unknown members are skipped, null or a missing member leaves the zero
//     value, a member of the wrong JSON type (a fraction for an integer, text for a number, …)
//     fails the whole read; a member given twice is refused as ambiguous.
//   - PruefeWert<V> checks a value exactly as LiesWert<V> reads it (same grammar, types,
//     ranges, duplicate keys, same error text) without building anything, so that a large
//     record can be judged readable at the cost of one pass over its text.
// Presence rules per member: Leer::Schreiben always writes (absent optionals as null, empty
// lists as []), Leer::Weglassen omits the member when empty or absent, Leer::NullWennLeer
// writes an empty list as null.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "basis/fehler.h"
#include "model/json.h"

namespace vtro::model {

// A JSON value kept as text, undecoded (empty = absent, written as null).
struct RohJson {
  std::string text;
  friend bool operator==(const RohJson&, const RohJson&) = default;
};

enum class Leer { Schreiben, Weglassen, NullWennLeer };

template <class T>
struct Feld {
  std::string_view key;
  bool (*weg)(const T&);  // nullptr: always written
  void (*schreibe)(JsonSchreiber&, const T&);
  bool (*lies)(JsonLeser&, T&);
  std::size_t (*umfang)(const T&) = nullptr;  // about the bytes the value takes in JSON
  bool (*pruefe)(JsonLeser&) = nullptr;        // checks a value without keeping it (PruefeWert)
  std::size_t (*laenge)(const T&) = nullptr;  // the exact bytes of the value in normal mode
};

template <class T>
struct Felder;  // specialised per record

template <class T>
concept Datensatz = requires { Felder<T>::liste; };

// ---- scalar values ---------------------------------------------------------------------

inline void SchreibeWert(JsonSchreiber& s, int64_t v) { s.Ganz(v); }
inline void SchreibeWert(JsonSchreiber& s, uint64_t v) { s.Vorzeichenlos(v); }
inline void SchreibeWert(JsonSchreiber& s, bool v) { s.Bool(v); }
inline void SchreibeWert(JsonSchreiber& s, double v) { s.Gleit(v); }
inline void SchreibeWert(JsonSchreiber& s, const std::string& v) { s.Text(v); }
inline void SchreibeWert(JsonSchreiber& s, const RohJson& v) { s.Roh(v.text); }

bool LiesGanzAllgemein(JsonLeser& l, int64_t& v);
bool LiesVorzeichenlosAllgemein(JsonLeser& l, uint64_t& v);
inline bool LiesWert(JsonLeser& l, int64_t& v) { return l.KurzeGanzeZahl(v) || LiesGanzAllgemein(l, v); }
inline bool LiesWert(JsonLeser& l, uint64_t& v) {
  int64_t w;
  if (l.KurzeGanzeZahl(w, false)) {
    v = static_cast<uint64_t>(w);
    return true;
  }
  return LiesVorzeichenlosAllgemein(l, v);
}
bool LiesWert(JsonLeser& l, bool& v);
bool LiesWert(JsonLeser& l, double& v);
bool LiesWert(JsonLeser& l, std::string& v);
bool LiesWert(JsonLeser& l, RohJson& v);

// Checking a value without keeping it: PruefeWert<V>(l) succeeds exactly when LiesWert would
// read a V there, and leaves the same error in the reader when it would not. Texts are checked
// in place (no copy unless they hold escapes); lists and records are walked, never built.
template <class V>
struct Pruefer;
template <class V>
bool PruefeWert(JsonLeser& l) {
  return Pruefer<V>::pruefe(l);
}
// A scalar is small: reading it into a local costs no more than checking it.
template <class V>
  requires std::is_arithmetic_v<V>
struct Pruefer<V> {
  static bool pruefe(JsonLeser& l) {
    V v{};
    return LiesWert(l, v);
  }
};
template <>
struct Pruefer<std::string> {
  static bool pruefe(JsonLeser& l) {
    const auto t = l.Vorschau();
    if (t == JsonLeser::Typ::Null) return l.Null();
    if (t != JsonLeser::Typ::Text) return l.TypFehler("ein Text");
    std::string_view sicht;
    return l.TextSicht(sicht);
  }
};
template <>
struct Pruefer<RohJson> {
  static bool pruefe(JsonLeser& l) { return l.Ueberspringe(); }
};

inline bool IstLeer(int64_t v) { return v == 0; }
inline bool IstLeer(uint64_t v) { return v == 0; }
inline bool IstLeer(bool v) { return !v; }
inline bool IstLeer(double v) { return v == 0; }
inline bool IstLeer(const std::string& v) { return v.empty(); }
inline bool IstLeer(const RohJson& v) { return v.text.empty(); }

// About the length of the JSON text of a value (exact for numbers up to the double form,
// text without escapes); used to size the output once.
inline std::size_t Umfang(uint64_t v) {
  static constexpr uint64_t kZehner[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                         10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                         100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                         100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
                                         100000000000000000ULL, 1000000000000000000ULL,
                                         10000000000000000000ULL};
  // log10 from the highest set bit (1233/4096 ≈ log10(2)), corrected by one comparison.
  const int bits = 64 - __builtin_clzll(v | 1);
  const int t = (bits * 1233) >> 12;
  return static_cast<std::size_t>(t) + ((v | 1) >= kZehner[t] ? 1 : 0);
}
inline std::size_t Umfang(int64_t v) {
  return v < 0 ? 1 + Umfang(static_cast<uint64_t>(0) - static_cast<uint64_t>(v)) : Umfang(static_cast<uint64_t>(v));
}
inline std::size_t Umfang(bool) { return 5; }
inline std::size_t Umfang(double) { return 24; }
inline std::size_t Umfang(const std::string& v) { return v.size() + 2; }
inline std::size_t Umfang(const RohJson& v) { return v.text.empty() ? 4 : v.text.size(); }

// The exact length of a value's JSON as the writer puts it in normal mode (Laenge), computed
// without writing it: the size of a place that is to receive the text in one piece.
inline std::size_t Laenge(int64_t v) { return Umfang(v); }
inline std::size_t Laenge(uint64_t v) { return Umfang(v); }
inline std::size_t Laenge(bool v) { return v ? 4 : 5; }
inline std::size_t Laenge(double v) {
  if (!std::isfinite(v)) return 0;  // not writable: the writer fails
  std::string z;
  EsZahlAnhaengen(z, v);
  return z.size();
}
inline std::size_t Laenge(const std::string& v) { return TextLaenge(v); }
inline std::size_t Laenge(const RohJson& v) { return v.text.empty() ? 4 : v.text.size(); }

// ---- composite values ------------------------------------------------------------------

template <class V>
std::size_t Umfang(const std::optional<V>& v);
template <class V>
std::size_t Umfang(const std::vector<V>& v);
template <Datensatz T>
std::size_t Umfang(const T& t);

template <class V>
std::size_t Laenge(const std::optional<V>& v);
template <class V>
std::size_t Laenge(const std::vector<V>& v);
template <Datensatz T>
std::size_t Laenge(const T& t);

template <class V>
std::size_t Laenge(const std::optional<V>& v) {
  return v ? Laenge(*v) : 4;
}

template <class V>
std::size_t Laenge(const std::vector<V>& v) {
  std::size_t n = v.empty() ? 2 : 1 + v.size();  // brackets and the commas between
  for (const auto& e : v) n += Laenge(e);
  return n;
}

template <class V>
std::size_t Umfang(const std::optional<V>& v) {
  return v ? Umfang(*v) : 4;
}

template <class V>
std::size_t Umfang(const std::vector<V>& v) {
  std::size_t n = 2 + v.size();
  for (const auto& e : v) n += Umfang(e);
  return n;
}

template <class V>
void SchreibeWert(JsonSchreiber& s, const std::optional<V>& v);
template <class V>
void SchreibeWert(JsonSchreiber& s, const std::vector<V>& v);
template <Datensatz T>
void SchreibeWert(JsonSchreiber& s, const T& t);

template <class V>
bool LiesWert(JsonLeser& l, std::optional<V>& v);
template <class V>
bool LiesWert(JsonLeser& l, std::vector<V>& v);
template <Datensatz T>
bool LiesWert(JsonLeser& l, T& t);

template <class V>
bool IstLeer(const std::optional<V>& v) { return !v.has_value(); }
template <class V>
bool IstLeer(const std::vector<V>& v) { return v.empty(); }

template <class V>
void SchreibeWert(JsonSchreiber& s, const std::optional<V>& v) {
  if (v)
    SchreibeWert(s, *v);
  else
    s.Null();
}

template <class V>
void SchreibeWert(JsonSchreiber& s, const std::vector<V>& v) {
  s.ArrayAuf();
  for (const auto& e : v) {
    SchreibeWert(s, e);
    if (!s.Ok()) return;
  }
  s.ArrayZu();
}

template <class V>
bool LiesWert(JsonLeser& l, std::optional<V>& v) {
  if (l.Vorschau() == JsonLeser::Typ::Null) {
    v.reset();
    return l.Null();
  }
  v.emplace();
  return LiesWert(l, *v);
}

template <class V>
bool LiesWert(JsonLeser& l, std::vector<V>& v) {
  v.clear();
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Array) return l.TypFehler("eine Liste");
  if (!l.ArrayAuf()) return false;
  // Elements are read straight into the result. (No list kept per thread for reuse: a
  // thread_local with a destructor is freed in the wrong order at thread exit by the Windows
  // toolchain's emulated TLS, which corrupts the heap.)
  bool fertig = false;
  while (l.NaechstesElement(fertig)) {
    l.PfadIndex(v.size());
    v.emplace_back();
    if (!LiesWert(l, v.back())) return false;
    l.PfadZurueck();
  }
  return fertig;
}

template <class V>
struct Pruefer<std::optional<V>> {
  static bool pruefe(JsonLeser& l) {
    if (l.Vorschau() == JsonLeser::Typ::Null) return l.Null();
    return PruefeWert<V>(l);
  }
};

// Checks a list of V as LiesWert reads it; `anzahl` receives the number of its elements (0 for
// null).
template <class V>
bool PruefeListe(JsonLeser& l, std::uint64_t& anzahl) {
  anzahl = 0;
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Array) return l.TypFehler("eine Liste");
  if (!l.ArrayAuf()) return false;
  bool fertig = false;
  while (l.NaechstesElement(fertig)) {
    l.PfadIndex(anzahl);
    if (!PruefeWert<V>(l)) return false;
    l.PfadZurueck();
    ++anzahl;
  }
  return fertig;
}

template <class V>
struct Pruefer<std::vector<V>> {
  static bool pruefe(JsonLeser& l) {
    std::uint64_t n;
    return PruefeListe<V>(l, n);
  }
};

// ---- records ---------------------------------------------------------------------------

template <class T, std::size_t N>
constexpr std::array<Feld<T>, N> SortiereFelder(std::array<Feld<T>, N> a) {
  std::sort(a.begin(), a.end(), [](const Feld<T>& x, const Feld<T>& y) { return x.key < y.key; });
  return a;
}

template <class T, std::size_t N>
constexpr bool NurAsciiSchluessel(const std::array<Feld<T>, N>& a) {
  for (const auto& f : a)
    for (char c : f.key)
      if (static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
        return false;
  return N <= 64;
}

template <Datensatz T>
inline constexpr auto kSortiert = SortiereFelder(Felder<T>::liste);

// The written keys of a member table, ready to append: ,"key": per member, in table order.
template <auto& felder>
struct Geschrieben {
  static constexpr std::size_t N = felder.size();
  static constexpr std::size_t kGesamt = [] {
    std::size_t n = 0;
    for (const auto& f : felder) n += f.key.size() + 4;
    return n;
  }();
  static constexpr auto kText = [] {
    std::array<char, kGesamt> a{};
    std::size_t p = 0;
    for (const auto& f : felder) {
      a[p++] = ',';
      a[p++] = '"';
      for (char c : f.key) a[p++] = c;
      a[p++] = '"';
      a[p++] = ':';
    }
    return a;
  }();
  static constexpr auto kAnfang = [] {
    std::array<std::size_t, N + 1> a{};
    for (std::size_t i = 0; i < N; ++i) a[i + 1] = a[i] + felder[i].key.size() + 4;
    return a;
  }();
  static constexpr std::string_view Text(std::size_t i) {
    return {kText.data() + kAnfang[i], kAnfang[i + 1] - kAnfang[i]};
  }
};

template <auto& felder, class T>
void SchreibeFelder(JsonSchreiber& s, const T& t) {
  using G = Geschrieben<felder>;
  s.ObjektAuf();
  for (std::size_t i = 0; i < felder.size(); ++i) {
    const auto& f = felder[i];
    if (f.weg != nullptr && f.weg(t)) continue;
    s.SchluesselFertig(f.key, G::Text(i));
    f.schreibe(s, t);
  }
  s.ObjektZu();
}

template <Datensatz T>
void SchreibeWert(JsonSchreiber& s, const T& t) {
  static_assert(NurAsciiSchluessel(Felder<T>::liste), "Schlüssel müssen ASCII sein (höchstens 64)");
  if (s.Kanonisch())
    SchreibeFelder<kSortiert<T>>(s, t);
  else
    SchreibeFelder<Felder<T>::liste>(s, t);
}

// Writes part of record t in the writer's member order (declared, or sorted in canonical mode):
// the members after `nach` (from the opening brace when `nach` is empty) up to the key of `bis`
// (to the closing brace when `bis` is empty), the key of `bis` included, so that the caller
// writes its value. `nach` and `bis` are always written, also when empty. Lets a caller write
// one member of a large record from elsewhere, and several writers proceed in step.
template <Datensatz T>
void SchreibeAbschnitt(JsonSchreiber& s, const T& t, std::string_view nach, std::string_view bis) {
  auto lauf = [&]<auto& felder>() {
    using G = Geschrieben<felder>;
    std::size_t i = 0;
    if (nach.empty()) {
      s.ObjektAuf();
    } else {
      while (i < felder.size() && felder[i].key != nach) ++i;
      ++i;
    }
    for (; i < felder.size(); ++i) {
      const auto& f = felder[i];
      if (f.key == bis) {
        s.SchluesselFertig(f.key, G::Text(i));
        return;
      }
      if (f.weg != nullptr && f.weg(t)) continue;
      s.SchluesselFertig(f.key, G::Text(i));
      f.schreibe(s, t);
    }
    s.ObjektZu();
  };
  if (s.Kanonisch())
    lauf.template operator()<kSortiert<T>>();
  else
    lauf.template operator()<Felder<T>::liste>();
}

template <Datensatz T>
std::size_t Umfang(const T& t) {
  std::size_t n = 2;
  for (const auto& f : Felder<T>::liste) n += f.key.size() + 4 + f.umfang(t);
  return n;
}

template <Datensatz T>
std::size_t Laenge(const T& t) {
  std::size_t n = 2, geschrieben = 0;
  for (const auto& f : Felder<T>::liste) {
    if (f.weg != nullptr && f.weg(t)) continue;
    n += f.key.size() + 3 + f.laenge(t);
    ++geschrieben;
  }
  return geschrieben > 0 ? n + geschrieben - 1 : n;
}

// The member loop of a record: `mitglied(l, index)` handles the member felder[index] (its
// path already set); unknown members are skipped, a member given twice is refused. Shared by
// LiesWert, PruefeWert and readers that keep only some members.
template <auto& felder, class F>
bool LiesMitglieder(JsonLeser& l, F&& mitglied) {
  const auto typ = l.Vorschau();
  if (typ == JsonLeser::Typ::Null) return l.Null();
  if (typ != JsonLeser::Typ::Objekt) return l.TypFehler("ein Objekt");
  if (!l.ObjektAuf()) return false;
  uint64_t gesehen = 0;
  std::size_t erwartet = 0;  // members usually arrive in declared order
  std::string_view key;
  bool fertig = false;
  while (l.NaechsterSchluessel(key, fertig, erwartet < felder.size() ? felder[erwartet].key : std::string_view())) {
    std::size_t treffer = felder.size();
    if (erwartet < felder.size() && key.data() == felder[erwartet].key.data()) {
      treffer = erwartet;
    } else {
      for (std::size_t i = 0; i < felder.size(); ++i)
        if (felder[i].key == key) {
          treffer = i;
          break;
        }
    }
    if (treffer == felder.size()) {
      if (!l.Ueberspringe()) return false;
      continue;
    }
    l.PfadSchluesselFest(felder[treffer].key);
    if (gesehen & (uint64_t{1} << treffer)) return l.WertFehler("Schlüssel mehrfach angegeben");
    gesehen |= uint64_t{1} << treffer;
    if (!mitglied(l, treffer)) return false;
    l.PfadZurueck();
    erwartet = treffer + 1;
  }
  return fertig;
}

template <Datensatz T>
bool LiesWert(JsonLeser& l, T& t) {
  return LiesMitglieder<Felder<T>::liste>(
      l, [&t](JsonLeser& leser, std::size_t i) { return Felder<T>::liste[i].lies(leser, t); });
}

template <Datensatz T>
struct Pruefer<T> {
  static bool pruefe(JsonLeser& l) {
    return LiesMitglieder<Felder<T>::liste>(
        l, [](JsonLeser& leser, std::size_t i) { return Felder<T>::liste[i].pruefe(leser); });
  }
};

// ---- member table entries --------------------------------------------------------------

template <auto M>
struct MitgliedTyp;
template <class K, class V, V K::*M>
struct MitgliedTyp<M> {
  using Klasse = K;
  using Wert = V;
};

// One member of a record: F<&Record::Field>("key") or F<&Record::Field, Leer::Weglassen>("key").
template <auto M, Leer L = Leer::Schreiben>
constexpr Feld<typename MitgliedTyp<M>::Klasse> F(std::string_view key) {
  using K = typename MitgliedTyp<M>::Klasse;
  Feld<K> f{key, nullptr, nullptr, nullptr};
  if constexpr (L == Leer::Weglassen) f.weg = +[](const K& k) { return IstLeer(k.*M); };
  if constexpr (L == Leer::NullWennLeer) {
    f.schreibe = +[](JsonSchreiber& s, const K& k) {
      if (IstLeer(k.*M))
        s.Null();
      else
        SchreibeWert(s, k.*M);
    };
  } else {
    f.schreibe = +[](JsonSchreiber& s, const K& k) { SchreibeWert(s, k.*M); };
  }
  f.lies = +[](JsonLeser& l, K& k) { return LiesWert(l, k.*M); };
  f.umfang = +[](const K& k) { return Umfang(k.*M); };
  if constexpr (L == Leer::NullWennLeer)
    f.laenge = +[](const K& k) { return IstLeer(k.*M) ? std::size_t{4} : Laenge(k.*M); };
  else
    f.laenge = +[](const K& k) { return Laenge(k.*M); };
  f.pruefe = +[](JsonLeser& l) { return PruefeWert<typename MitgliedTyp<M>::Wert>(l); };
  return f;
}

// ---- whole documents -------------------------------------------------------------------

// Writes t as one JSON document (normal mode). Fails only for values JSON cannot carry.
template <class T>
basis::Ergebnis<std::string> ZuJson(const T& t) {
  std::string out;
  if constexpr (Datensatz<T>) {
    // Sized once (with room for some escapes), so a large document is not copied while it grows.
    const std::size_t n = Umfang(t);
    out.reserve(n + n / 32 + 64);
    GrosseSeitenErbitten(out.data(), out.capacity());
  }
  JsonSchreiber s(out);
  SchreibeWert(s, t);
  if (auto st = s.Ende(); !st) return st.error();
  return out;
}

// Reads one JSON document into a fresh T; on failure the error and no partial record.
template <class T>
basis::Ergebnis<T> AusJson(std::string_view text) {
  T t{};
  JsonLeser l(text);
  if (!LiesWert(l, t) || !l.Ende()) return l.Fehler();
  return t;
}

}  // namespace vtro::model
