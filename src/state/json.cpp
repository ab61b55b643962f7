#include "state/json.h"

#include <fmt/format.h>

#include "model/felder.h"
#include "basis/text.h"
#include "model/json.h"

namespace vtro::state::intern {

namespace {

using model::JsonLeser;
using model::JsonSchreiber;

// Reads an RFC 3339 text member into t; null leaves the zero instant.
bool liesZeitpunkt(JsonLeser& l, timeutil::Zeitpunkt& t) {
  const auto typ = l.Vorschau();
  if (typ == JsonLeser::Typ::Null) {
    t = {};
    return l.Null();
  }
  if (typ != JsonLeser::Typ::Text) return l.TypFehler("einen Zeitpunkt als Text");
  std::string text;
  if (!l.Text(text)) return false;
  auto z = timeutil::ParseInstant(text);
  if (!z) return l.WertFehler(z.error().Text());
  t = *z;
  return true;
}

basis::Error lesefehler(const JsonLeser& l) { return l.Fehler(); }

// Reads one document of a record type with the wire records' rules.
template <class T>
basis::Ergebnis<T> liesDokument(std::string_view json) {
  JsonLeser l(json);
  T t{};
  if (!model::LiesWert(l, t) || !l.Ende()) return lesefehler(l);
  return t;
}

}  // namespace

std::string EintragKopf(std::uint64_t id) { return fmt::format("{{\"id\":{},\"upload\":", id); }

basis::Status UploadJSON(const model::SaldenUpload& u, Puffer& ziel) {
  // Written through a small buffer that is emptied into `ziel` about every 256 KiB.
  constexpr std::size_t kTeil = std::size_t{256} << 10;
  std::string puffer;
  puffer.reserve(2 * kTeil);
  JsonSchreiber s(puffer);
  s.SetzeSenke([&ziel](std::string_view teil) { ziel.Anhaengen(teil); }, kTeil);
  model::SchreibeWert(s, u);
  return s.Ende();
}

basis::Ergebnis<std::string> EintragRest(const OutboxEintrag& e) {
  // The members that follow "id" and "upload", and the closing brace.
  std::string out = fmt::format(",\"versuche\":{},\"naechster_versuch\":\"{}\",\"eingereiht_um\":\"{}\"",
                                e.Versuche, timeutil::RFC3339Nano(e.NaechsterVersuch),
                                timeutil::RFC3339Nano(e.EingereihtUm));
  if (!e.Hindernis.empty()) {
    out += ",\"hindernis\":";
    if (!model::TextAnhaengen(out, e.Hindernis))
      return basis::Error("Hindernistext ist kein gültiges UTF-8: " + basis::Quote(e.Hindernis));
  }
  out += '}';
  return out;
}

basis::Ergebnis<GelesenerEintrag> EintragZerlegen(std::string_view json) {
  JsonLeser l(json);
  GelesenerEintrag g;
  g.upload = "null";
  OutboxEintrag& e = g.eintrag;
  auto typ = l.Vorschau();
  if (typ != JsonLeser::Typ::Objekt) {
    l.TypFehler("ein Objekt");
    return lesefehler(l);
  }
  if (!l.ObjektAuf()) return lesefehler(l);
  unsigned gesehen = 0;
  std::string key;
  bool fertig = false;
  while (l.NaechsterSchluessel(key, fertig)) {
    static constexpr std::string_view kSchluessel[] = {"id", "upload", "versuche", "naechster_versuch",
                                                       "eingereiht_um", "hindernis"};
    unsigned nr = 0;
    while (nr < std::size(kSchluessel) && kSchluessel[nr] != key) ++nr;
    if (nr == std::size(kSchluessel)) {
      if (!l.Ueberspringe()) return lesefehler(l);
      continue;
    }
    l.PfadSchluessel(key);
    if (gesehen & (1u << nr)) {
      l.WertFehler("Schlüssel mehrfach angegeben");
      return lesefehler(l);
    }
    gesehen |= 1u << nr;
    bool ok = false;
    switch (nr) {
      case 0: ok = model::LiesWert(l, e.ID); break;
      case 1: {
        l.Vorschau();  // skips white space, so the member's text starts here
        const std::size_t anfang = l.Position();
        ok = model::LiesWert(l, e.Upload);
        if (ok) g.upload = json.substr(anfang, l.Position() - anfang);
        break;
      }
      case 2: ok = model::LiesWert(l, e.Versuche); break;
      case 3: ok = liesZeitpunkt(l, e.NaechsterVersuch); break;
      case 4: ok = liesZeitpunkt(l, e.EingereihtUm); break;
      case 5: ok = model::LiesWert(l, e.Hindernis); break;
    }
    if (!ok) return lesefehler(l);
    l.PfadZurueck();
  }
  if (!fertig || !l.Ende()) return lesefehler(l);
  return g;
}

basis::Ergebnis<OutboxEintrag> EintragAusJSON(std::string_view json) {
  auto g = EintragZerlegen(json);
  if (!g) return g.error();
  return std::move(g->eintrag);
}

basis::Ergebnis<std::string> FassungJSON(const Zustellfassung& f) {
  std::string out;
  JsonSchreiber s(out);
  s.ObjektAuf();
  s.Schluessel("fassung");
  s.Text(f.Fassung);
  s.Schluessel("periode");
  s.Text(f.Periode);
  s.Schluessel("content_hash");
  s.Text(f.ContentHash);
  s.ObjektZu();
  if (auto st = s.Ende(); !st) return st.error();
  return out;
}

basis::Ergebnis<Zustellfassung> FassungAusJSON(std::string_view json) {
  JsonLeser l(json);
  Zustellfassung f;
  if (l.Vorschau() != JsonLeser::Typ::Objekt) {
    l.TypFehler("ein Objekt");
    return lesefehler(l);
  }
  if (!l.ObjektAuf()) return lesefehler(l);
  std::string key;
  bool fertig = false;
  unsigned gesehen = 0;
  while (l.NaechsterSchluessel(key, fertig)) {
    std::string* ziel = key == "fassung" ? &f.Fassung
                        : key == "periode" ? &f.Periode
                        : key == "content_hash" ? &f.ContentHash
                                                : nullptr;
    if (ziel == nullptr) {
      if (!l.Ueberspringe()) return lesefehler(l);
      continue;
    }
    const unsigned bit = ziel == &f.Fassung ? 1u : ziel == &f.Periode ? 2u : 4u;
    l.PfadSchluessel(key);
    if (gesehen & bit) {
      l.WertFehler("Schlüssel mehrfach angegeben");
      return lesefehler(l);
    }
    gesehen |= bit;
    if (!model::LiesWert(l, *ziel)) return lesefehler(l);
    l.PfadZurueck();
  }
  if (!fertig || !l.Ende()) return lesefehler(l);
  return f;
}

basis::Ergebnis<std::string> ZaehlerJSON(const model::SourceChangeCounters& z) { return model::ZuJson(z); }

basis::Ergebnis<model::SourceChangeCounters> ZaehlerAusJSON(std::string_view json) {
  return liesDokument<model::SourceChangeCounters>(json);
}

}  // namespace vtro::state::intern
