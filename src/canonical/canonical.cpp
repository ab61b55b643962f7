#include "canonical/canonical.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <cmath>
#include <cstring>
#include <optional>
#include <memory>

#include <fmt/format.h>

#include "basis/text.h"
#include "model/json.h"

namespace vtro::canonical {

namespace {

using model::JsonLeser;
using model::JsonSchreiber;

basis::Ergebnis<std::string> hashUeber(const model::SaldenUpload& u, const SaldenSchreiber* salden, bool gross);

// Writes the hash input {periode, salden, stammdaten, stichtag} straight from the upload, in
// canonical key order, without copying the upload.
basis::Status schreibeHashEingabe(JsonSchreiber& s, const model::SaldenUpload& u, const SaldenSchreiber* salden) {
  s.ObjektAuf();
  s.Schluessel("periode");
  s.Text(u.Periode);
  s.Schluessel("salden");
  if (salden != nullptr)
    (*salden)(s);
  else
    model::SchreibeWert(s, u.Salden);
  s.Schluessel("stammdaten");
  model::SchreibeWert(s, u.Stammdaten);
  s.Schluessel("stichtag");
  s.Text(u.Stichtag);
  s.ObjektZu();
  auto st = s.Ende();
  if (!st && s.Art() == JsonSchreiber::FehlerArt::NichtDarstellbar)
    return basis::Error::Umhuellen("Hash-Eingabe nicht serialisierbar: ", st.error());
  return st;
}

struct EvpLoeschen {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return s;
}

uint32_t ersteEinheit(char32_t cp) { return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10); }
uint32_t zweiteEinheit(char32_t cp) { return cp < 0x10000 ? 0 : 0xDC00 + ((cp - 0x10000) & 0x3FF); }

class Kanonisierer {
 public:
  Kanonisierer(std::string_view text, std::string& out, bool bereich) : l_(text), out_(out), bereich_(bereich) {}

  basis::Status Lauf() {
    if (wert() && l_.Ende()) return basis::Ok();
    if (fehler_) return *fehler_;
    return l_.Fehler();
  }

 private:
  struct Mitglied {
    std::size_t keyPos, keyLen;  // in arena_
    std::size_t start, ende;     // in out_
    std::size_t sicher = 0;      // in puffer_ while the members are reordered
  };

  bool fehler(std::string text) {
    if (!fehler_) fehler_ = basis::Error(std::move(text));
    return false;
  }

  // " bei <Pfad>" for the current value; nothing for the document's root, whose path is empty,
  // as the reader's own errors do.
  std::string bei() const {
    std::string p = l_.Pfad();
    return p.empty() ? std::string() : " bei " + p;
  }

  std::string_view key(const Mitglied& m) const { return std::string_view(arena_).substr(m.keyPos, m.keyLen); }

  bool wert() {
    switch (l_.Vorschau()) {
      case JsonLeser::Typ::Null:
        if (!l_.Null()) return false;
        out_ += "null";
        return true;
      case JsonLeser::Typ::Bool: {
        bool b;
        if (!l_.Bool(b)) return false;
        out_ += b ? "true" : "false";
        return true;
      }
      case JsonLeser::Typ::Zahl: {
        std::string_view z;
        if (!l_.Zahl(z)) return false;
        double d;
        if (!model::GleitAusText(z, d))
          return fehler(fmt::format("die Zahl {}{} liegt außerhalb des float64-Bereichs", z, bei()));
        const std::size_t start = out_.size();
        model::EsZahlAnhaengen(out_, d);
        if (bereich_ && std::fabs(d) > static_cast<double>(model::kMaxExakt))
          return fehler("Wert" + bei() + " überschreitet die exakte float64-Auflösung (" + out_.substr(start) +
                        " > 2^53−1). Die Cloud könnte den Upload deshalb ablehnen");
        return true;
      }
      case JsonLeser::Typ::Text:
        if (!l_.Text(text_)) return false;
        model::TextAnhaengen(out_, text_);  // the reader has checked the UTF-8
        return true;
      case JsonLeser::Typ::Array: {
        if (!l_.ArrayAuf()) return false;
        out_ += '[';
        bool fertig = false;
        std::size_t i = 0;
        while (l_.NaechstesElement(fertig)) {
          if (i > 0) out_ += ',';
          l_.PfadIndex(i++);
          if (!wert()) return false;
          l_.PfadZurueck();
        }
        if (!fertig) return false;
        out_ += ']';
        return true;
      }
      case JsonLeser::Typ::Objekt:
        return objekt();
      case JsonLeser::Typ::Ungueltig:
        break;
    }
    return l_.Ueberspringe();  // reports the syntax error
  }

  bool objekt() {
    if (!l_.ObjektAuf()) return false;
    out_ += '{';
    const std::size_t basis = mitglieder_.size();
    const std::size_t arenaBasis = arena_.size();
    const std::size_t bereichStart = out_.size();
    bool fertig = false;
    while (l_.NaechsterSchluessel(text_, fertig)) {
      if (mitglieder_.size() > basis) out_ += ',';
      Mitglied m{arena_.size(), text_.size(), out_.size(), 0, 0};
      arena_ += text_;
      model::TextAnhaengen(out_, text_);
      out_ += ':';
      l_.PfadSchluessel(text_);
      if (!wert()) return false;
      l_.PfadZurueck();
      m.ende = out_.size();
      mitglieder_.push_back(m);
    }
    if (!fertig) return false;

    auto anfang = mitglieder_.begin() + static_cast<std::ptrdiff_t>(basis);
    auto kleiner = [this](const Mitglied& a, const Mitglied& b) { return VergleicheUtf16(key(a), key(b)) < 0; };
    const bool sortiert = std::is_sorted(anfang, mitglieder_.end(), kleiner);
    if (!sortiert) std::sort(anfang, mitglieder_.end(), kleiner);
    // By index: for an object without members, `anfang + 1` would point beyond the end.
    for (std::size_t i = basis; i + 1 < mitglieder_.size(); ++i)
      if (key(mitglieder_[i]) == key(mitglieder_[i + 1]))
        return fehler("doppelter Schlüssel " + basis::Quote(key(mitglieder_[i])) +
                      bei());
    if (!sortiert) {
      // Rewrite the members in sorted order within the same bytes. The largest member (in an
      // upload, the list of balances) is moved in place; only the others pass through a buffer.
      auto groesst = std::max_element(anfang, mitglieder_.end(), [](const Mitglied& a, const Mitglied& b) {
        return a.ende - a.start < b.ende - b.start;
      });
      puffer_.clear();
      std::size_t ziel = bereichStart;
      bool davor = true;
      for (auto it = anfang; it != mitglieder_.end(); ++it) {
        if (it == groesst) {
          davor = false;
          continue;
        }
        it->sicher = puffer_.size();
        puffer_.append(out_, it->start, it->ende - it->start);
        if (davor) ziel += it->ende - it->start + 1;
      }
      char* d = out_.data();
      std::memmove(d + ziel, d + groesst->start, groesst->ende - groesst->start);
      std::size_t pos = bereichStart;
      for (auto it = anfang; it != mitglieder_.end(); ++it) {
        if (it != anfang) d[pos++] = ',';
        const std::size_t n = it->ende - it->start;
        if (it != groesst) std::memcpy(d + pos, puffer_.data() + it->sicher, n);
        pos += n;
      }
    }
    out_ += '}';
    mitglieder_.resize(basis);
    arena_.resize(arenaBasis);
    return true;
  }

  JsonLeser l_;
  std::string& out_;
  bool bereich_;
  std::vector<Mitglied> mitglieder_;
  std::string arena_;
  std::string text_;
  std::string puffer_;
  std::optional<basis::Error> fehler_;
};

}  // namespace

int VergleicheUtf16(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
  if (ca < 0x80 && cb < 0x80) return ca < cb ? -1 : 1;
  // Back to the start of the differing character (the common prefix ends on the same bytes).
  std::size_t s = i;
  while (s > 0 && (static_cast<unsigned char>(a[s]) & 0xC0) == 0x80) --s;
  std::size_t ia = s, ib = s;
  const char32_t pa = basis::NaechstesZeichen(a, ia);
  const char32_t pb = basis::NaechstesZeichen(b, ib);
  const uint32_t ua = ersteEinheit(pa), ub = ersteEinheit(pb);
  if (ua != ub) return ua < ub ? -1 : 1;
  const uint32_t za = zweiteEinheit(pa), zb = zweiteEinheit(pb);
  if (za != zb) return za < zb ? -1 : 1;
  return a.compare(b) < 0 ? -1 : 1;  // not reached for well-formed UTF-8
}

basis::Ergebnis<std::string> Kanonisiere(std::string_view json, bool bereichPruefen) {
  std::string out;
  // Canonical text is no longer than its source as a rule; the slack keeps the writer's
  // worst-case room for the last texts from doubling the buffer at the very end.
  out.reserve(json.size() + (std::size_t{64} << 10));
  model::GrosseSeitenErbitten(out.data(), out.capacity());
  Kanonisierer k(json, out, bereichPruefen);
  if (auto st = k.Lauf(); !st) return st.error();
  return out;
}

basis::Ergebnis<std::string> KanonischeBytes(const model::SaldenUpload& u) {
  std::string out;
  // Sized once (with room for escapes), so a large upload is not copied while it grows.
  const std::size_t n = model::Umfang(u.Salden) + model::Umfang(u.Stammdaten) + u.Periode.size() + u.Stichtag.size() + 64;
  out.reserve(n + n / 32);
  model::GrosseSeitenErbitten(out.data(), out.capacity());
  JsonSchreiber s(out, JsonSchreiber::Modus::Kanonisch, true);
  if (auto st = schreibeHashEingabe(s, u, nullptr); !st) return st.error();
  return out;
}

namespace {

// Feeds SHA-256 on a second thread while the writer produces the next block, so a large
// upload costs about the time of writing its canonical form, not writing plus hashing.
// Blocks travel through a small ring of buffers; the writer waits when all are in use.
class HashFaden {
 public:
  explicit HashFaden(EVP_MD_CTX* ctx) : ctx_(ctx) {
    for (auto& b : frei_) b.reserve(kBlock + kBlock / 4);
    anzahlFrei_ = frei_.size();
    faden_ = std::thread([this] { lauf(); });
  }
  HashFaden(const HashFaden&) = delete;
  HashFaden& operator=(const HashFaden&) = delete;
  ~HashFaden() { Beenden(); }

  static constexpr std::size_t kBlock = 1 << 20;

  // Takes the filled buffer's content and leaves an empty buffer (with capacity) in its place.
  void Uebergeben(std::string& puffer) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return anzahlFrei_ > 0; });
    std::string leer = std::move(frei_[--anzahlFrei_]);
    leer.clear();
    voll_.push_back(std::move(puffer));
    puffer = std::move(leer);
    cv_.notify_all();
  }

  // Waits until every handed block is hashed and ends the thread; true when all updates worked.
  bool Beenden() {
    if (faden_.joinable()) {
      {
        std::lock_guard lk(m_);
        ende_ = true;
      }
      cv_.notify_all();
      faden_.join();
    }
    return ok_;
  }

 private:
  void lauf() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return !voll_.empty() || ende_; });
      if (voll_.empty()) return;
      std::string block = std::move(voll_.front());
      voll_.pop_front();
      lk.unlock();
      const bool gut = EVP_DigestUpdate(ctx_, block.data(), block.size()) == 1;
      lk.lock();
      ok_ = ok_ && gut;
      frei_[anzahlFrei_++] = std::move(block);
      cv_.notify_all();
    }
  }

  EVP_MD_CTX* ctx_;
  std::mutex m_;
  std::condition_variable cv_;
  std::array<std::string, 3> frei_;
  std::size_t anzahlFrei_ = 0;
  std::deque<std::string> voll_;
  bool ende_ = false;
  bool ok_ = true;
  std::thread faden_;
};

}  // namespace

basis::Ergebnis<std::string> ContentHash(const model::SaldenUpload& u) {
  return hashUeber(u, nullptr, u.Salden.size() > 1000);
}

basis::Ergebnis<std::string> ContentHashMit(const model::SaldenUpload& u, const SaldenSchreiber& salden, bool gross) {
  return hashUeber(u, &salden, gross);
}

namespace {

basis::Ergebnis<std::string> hashUeber(const model::SaldenUpload& u, const SaldenSchreiber* salden, bool gross) {
  std::unique_ptr<EVP_MD_CTX, EvpLoeschen> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return basis::Error("SHA-256 nicht verfügbar");
  std::string puffer;
  puffer.reserve(HashFaden::kBlock + HashFaden::kBlock / 4);
  JsonSchreiber s(puffer, JsonSchreiber::Modus::Kanonisch, true);
  bool ok = true;
  std::optional<HashFaden> faden;
  // A small upload is hashed on the spot; a thread only pays off for several blocks.
  if (gross) {
    try {
      faden.emplace(ctx.get());
    } catch (const std::system_error&) {
      // No thread available: hash on this one.
    }
  }
  if (faden)
    s.SetzeSenke([&](std::string_view) { faden->Uebergeben(puffer); }, HashFaden::kBlock);
  else
    s.SetzeSenke([&](std::string_view teil) { ok = ok && EVP_DigestUpdate(ctx.get(), teil.data(), teil.size()) == 1; },
                 HashFaden::kBlock);
  const auto st = schreibeHashEingabe(s, u, salden);
  if (faden) ok = faden->Beenden();
  if (!st) return st.error();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), d, &n) != 1) return basis::Error("SHA-256-Berechnung fehlgeschlagen");
  return hex(d, n);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return hex(d, n);
}

}  // namespace vtro::canonical
