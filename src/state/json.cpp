/*
 * Turns outbox entries, delivery versions and change counters into JSON text and back. An upload
 * is written through one streaming routine whose sink appends the pieces, counts them or copies
 * them into a span of known size, so counting first and filling afterwards relies on the same
 * upload unchanged. An entry is read by a single member loop that takes the upload handling as a
 * callback, which lets the whole entry and the part after the upload share the same rules. Read
 * failures are recorded in the reader and fetched from it when a function returns.
 */
#include "state/json.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>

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
  // The parser's message goes into the reader, so callers find it in the same place as a type
  // error.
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
  // Ende is part of the condition, so a readable value alone is not enough: the document has to
  // end after it.
  if (!model::LiesWert(l, t) || !l.Ende()) return lesefehler(l);
  return t;
}

}  // namespace

std::string EintragKopf(std::uint64_t id) { return fmt::format("{{\"id\":{},\"upload\":", id); }

namespace {

// Writes the upload's JSON through a small buffer that is handed to `senke` about every
// 256 KiB, so that the text as a whole never exists outside its destination.
basis::Status schreibeUpload(const model::SaldenUpload& u, std::function<void(std::string_view)> senke) {
  constexpr std::size_t kTeil = std::size_t{256} << 10;
  std::string puffer;
  // Twice the hand-over size leaves room for the text to run past 256 KiB before it is passed on,
  // without the buffer having to grow at once.
  puffer.reserve(2 * kTeil);
  JsonSchreiber s(puffer);
  s.SetzeSenke(std::move(senke), kTeil);
  model::SchreibeWert(s, u);
  // Failure is reported only here, when the sink may already have received pieces. On an error the
  // destination can therefore hold the beginning of a text.
  return s.Ende();
}

}  // namespace

basis::Status UploadJSON(const model::SaldenUpload& u, Puffer& ziel) {
  return schreibeUpload(u, [&ziel](std::string_view teil) { ziel.Anhaengen(teil); });
}

basis::Ergebnis<std::size_t> UploadJSONLaenge(const model::SaldenUpload& u) {
  std::size_t n = 0;
  if (auto s = schreibeUpload(u, [&n](std::string_view teil) { n += teil.size(); }); !s) return s.error();
  return n;
}

basis::Status UploadJSONIn(const model::SaldenUpload& u, std::span<char> ziel) {
  std::size_t n = 0;
  bool zuLang = false;
  auto s = schreibeUpload(u, [&](std::string_view teil) {
    // n never exceeds the size of the span, so the subtraction cannot wrap. The flag must stay set
    // once a piece did not fit: with 10 bytes and pieces of 6, 5 and 4, the 5 is refused, but the
    // 4 would fit again, bring n to 10 and pass the length check with a hole in the text.
    if (zuLang || teil.size() > ziel.size() - n) {
      zuLang = true;
      return;
    }
    std::memcpy(ziel.data() + n, teil.data(), teil.size());
    n += teil.size();
  });
  if (!s) return s;
  if (zuLang || n != ziel.size())
    return basis::Error(fmt::format("Upload-JSON hat nicht die vorab gezählte Länge von {} Bytes", ziel.size()));
  return basis::Ok();
}

basis::Ergebnis<std::string> EintragRest(const OutboxEintrag& e) {
  // The members that follow "id" and "upload", and the closing brace.
  std::string out = fmt::format(",\"versuche\":{},\"naechster_versuch\":\"{}\",\"eingereiht_um\":\"{}\"",
                                e.Versuche, timeutil::RFC3339Nano(e.NaechsterVersuch),
                                timeutil::RFC3339Nano(e.EingereihtUm));
  // An empty text is left out entirely; reading then finds no such member and the field keeps its
  // empty default.
  if (!e.Hindernis.empty()) {
    out += ",\"hindernis\":";
    if (!model::TextAnhaengen(out, e.Hindernis))
      return basis::Error("Hindernistext ist kein gültiges UTF-8: " + basis::Quote(e.Hindernis));
  }
  out += '}';
  return out;
}

namespace {

// Reads the upload member: the header members into `k`, every other member checked the way
// the full decode reads it. The small members (quelle, importstand, the texts) are read through
// the record's own member table; the balance rows and the master data are only checked.
bool liesUploadKopf(JsonLeser& l, UploadKopf& k) {
  constexpr auto& felder = model::Felder<model::SaldenUpload>::liste;
  model::SaldenUpload klein;
  const bool ok = model::LiesMitglieder<felder>(l, [&](JsonLeser& leser, std::size_t i) {
    const std::string_view key = felder[i].key;
    // The rows are counted straight into the header and never stored, so klein.Salden stays empty.
    if (key == "salden") return model::PruefeListe<model::SaldoZeile>(leser, k.SaldoZeilen);
    if (key == "stammdaten") return felder[i].pruefe(leser);
    return felder[i].lies(leser, klein);
  });
  if (!ok) return false;
  // KopfVon derives the row count from klein.Salden and would overwrite the counted value with 0.
  // With three rows read, k.SaldoZeilen is 3 here, 0 after the assignment and 3 again once
  // restored.
  const std::uint64_t zeilen = k.SaldoZeilen;
  k = KopfVon(klein);
  k.SaldoZeilen = zeilen;
  return true;
}

// A key's position here is also its bit in `gesehen` and its case in liesEintrag, so the order,
// the kBit constants and the switch must change together.
constexpr std::string_view kEintragSchluessel[] = {"id", "upload", "versuche", "naechster_versuch",
                                                   "eingereiht_um", "hindernis"};
constexpr unsigned kBitID = 1u << 0, kBitUpload = 1u << 1;

// The member loop of an entry. `gesehen` marks members already read elsewhere (a repeat is
// refused); `upload` reads the upload member.
template <class F>
bool liesEintrag(JsonLeser& l, OutboxEintrag& e, unsigned gesehen, F&& upload) {
  if (l.Vorschau() != JsonLeser::Typ::Objekt) return l.TypFehler("ein Objekt");
  if (!l.ObjektAuf()) return false;
  std::string key;
  bool fertig = false;
  while (l.NaechsterSchluessel(key, fertig)) {
    unsigned nr = 0;
    while (nr < std::size(kEintragSchluessel) && kEintragSchluessel[nr] != key) ++nr;
    // Unknown members are skipped before the duplicate check and leave no mark in `gesehen`.
    if (nr == std::size(kEintragSchluessel)) {
      if (!l.Ueberspringe()) return false;
      continue;
    }
    l.PfadSchluessel(key);
    if (gesehen & (1u << nr)) return l.WertFehler("Schlüssel mehrfach angegeben");
    gesehen |= 1u << nr;
    bool ok = false;
    switch (nr) {
      case 0: ok = model::LiesWert(l, e.ID); break;
      case 1: ok = upload(l); break;
      case 2: ok = model::LiesWert(l, e.Versuche); break;
      case 3: ok = liesZeitpunkt(l, e.NaechsterVersuch); break;
      case 4: ok = liesZeitpunkt(l, e.EingereihtUm); break;
      case 5: ok = model::LiesWert(l, e.Hindernis); break;
    }
    if (!ok) return false;
    // Reached only after success; a failed member returns with its key still on the path.
    l.PfadZurueck();
  }
  // The loop stops both at the closing brace and on a read error; only `fertig` tells them apart.
  return fertig && l.Ende();
}

}  // namespace


std::string GrosseKopie(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // The hint has to come after reserve, which provides the memory, and before append, which first
  // fills it. The append stays within the reserved capacity, so the text does not move to another
  // block.
  model::GrosseSeitenErbitten(s.data(), s.capacity());
  s.append(text);
  return s;
}

basis::Ergebnis<GelesenerEintrag> EintragZerlegen(std::string_view json) {
  JsonLeser l(json);
  GelesenerEintrag g;
  g.upload = "null";
  const bool ok = liesEintrag(l, g.eintrag, 0, [&](JsonLeser& leser) {
    leser.Vorschau();  // skips white space, so the member's text starts here
    const std::size_t anfang = leser.Position();
    if (!liesUploadKopf(leser, g.eintrag.Upload)) return false;
    // For {"id":7,"upload": {}} the value starts at 18 and reading stops at 20, giving the two
    // characters {}.
    g.upload = json.substr(anfang, leser.Position() - anfang);
    return true;
  });
  if (!ok) return lesefehler(l);
  return g;
}

basis::Ergebnis<OutboxEintrag> EintragAusJSON(std::string_view json) {
  auto g = EintragZerlegen(json);
  if (!g) return g.error();
  // The view points into the caller's text, so the entry needs its own copy to outlive it.
  g->eintrag.UploadJson = GrosseKopie(g->upload);
  return std::move(g->eintrag);
}

basis::Ergebnis<OutboxEintrag> EintragRestLesen(std::uint64_t id, std::string_view rest) {
  if (rest.empty() || (rest.front() != ',' && rest.front() != '}'))
    return basis::Error("Outbox-Eintrag: nach dem Upload folgt weder ein Mitglied noch das Ende");
  std::string text = "{";
  // Restores a complete object: ,"versuche":2} becomes {"versuche":2} and a lone } becomes {}.
  text.append(rest.front() == ',' ? rest.substr(1) : rest);
  JsonLeser l(text);
  OutboxEintrag e;
  // Both bits are preset, so a repeated "id" or "upload" is refused before the switch and the
  // callback is never reached.
  if (!liesEintrag(l, e, kBitID | kBitUpload, [](JsonLeser&) { return false; })) return lesefehler(l);
  e.ID = id;
  return e;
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
  // The write calls above are not checked one by one; Ende reports for all of them before `out` is
  // handed over.
  if (auto st = s.Ende(); !st) return st.error();
  return out;
}

basis::Ergebnis<Zustellfassung> FassungAusJSON(std::string_view json) {
  JsonLeser l(json);
  Zustellfassung f;
  if (l.Vorschau() != JsonLeser::Typ::Objekt) {
    // The return value can be dropped because the error stays in the reader, where the next line
    // picks it up.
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
    // The target pointer identifies the key, so no second text comparison is needed. "periode"
    // gives bit 2; a second "periode" finds it set and is refused.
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

namespace vtro::state {

// The row count is derived from Salden, so a caller whose upload has no rows filled in must set
// SaldoZeilen itself afterwards.
UploadKopf KopfVon(const model::SaldenUpload& u) {
  return UploadKopf{.SchemaVersion = u.SchemaVersion,
                    .UploadID = u.UploadID,
                    .ContentHash = u.ContentHash,
                    .Periode = u.Periode,
                    .Stichtag = u.Stichtag,
                    .ZusammengefasstBis = u.ZusammengefasstBis,
                    .SourceChangeCounters = u.Quelle.SourceChangeCounters,
                    .SaldoZeilen = u.Salden.size()};
}

}  // namespace vtro::state
