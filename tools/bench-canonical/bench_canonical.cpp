// Benchmark helper for bench-canonical.sh.
//
//   vtro-bench-canonical DIR MB
//   vtro-bench-canonical --nur-hash MB N   (ContentHash only, N times: for a profiler)
//
// Builds a payload-shaped upload of about MB megabytes of JSON (deterministic content with
// umlauts, escapes and fractional prices), writes DIR/upload.json (the whole upload) and
// DIR/hash-eingabe.json (the four members that are hashed, in their declared order), then
// measures, best of three runs each:
//   direkt     KanonischeBytes from the records (no JSON text in between)
//   allgemein  Kanonisiere over the text of hash-eingabe.json
//   hash       ContentHash of the upload (canonical form streamed into SHA-256)
//   sha256     plain SHA-256 over the canonical bytes
//   hash-cpu, sha256-cpu   the CPU time of the two (best of seven, runs alternating)
// and writes the canonical bytes to DIR/unsere.json. Output: one line per measurement,
// "name seconds bytes".
#include <chrono>
#include <ctime>
#include <utility>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "canonical/canonical.h"

using namespace vtro;

namespace {

model::SaldenUpload erzeuge(std::size_t buchungen) {
  std::mt19937_64 rng(42);
  model::SaldenUpload u;
  u.SchemaVersion = "1.2.0";
  u.UploadID = "0f8e2a44-1c3b-4d5e-9f60-7a8b9c0d1e2f";
  u.ErzeugtUm = "2026-07-01T03:00:00+02:00";
  u.Quelle = model::Quelle{"3.14", "1.2", "1.0.0", "1", 1, 1, {1, 2, 3, 4}, "2026-07-01T02:59:58+02:00"};
  u.Periode = "2026-06";
  u.Stichtag = "2026-06-30";
  u.ZusammengefasstBis = "2026-05-31";
  u.Importstand = model::Importstand{3, "2026-06-30T10:00:00+02:00", "2026-06-30T11:00:00+02:00"};
  const int64_t partner = std::max<int64_t>(2, static_cast<int64_t>(buchungen / 400));
  const int64_t traeger = 8;
  for (int64_t p = 2; p <= partner + 1; ++p)
    u.Stammdaten.Tauschpartner.push_back(model::StammdatenTP{p, "TP" + std::to_string(p), "R-" + std::to_string(p * 7),
                                                             "Spedition Müller & Söhne " + std::to_string(p),
                                                             "Werk \"Nord\"", "DE", "dispo" + std::to_string(p) + "@example.de",
                                                             p % 17 == 0, 1700000000 + p});
  for (int64_t l = 1; l <= traeger; ++l)
    u.Stammdaten.Ladungstraeger.push_back(model::StammdatenLT{l, "LT" + std::to_string(l), "", "Europalette Typ " + std::to_string(l),
                                                              "", 12.5 + static_cast<double>(l) / 4, false, std::nullopt});
  const std::size_t zeilen = static_cast<std::size_t>(partner * traeger);
  u.Salden.resize(zeilen);
  for (std::size_t i = 0; i < zeilen; ++i) {
    auto& z = u.Salden[i];
    z.PartnerTPKey = 2 + static_cast<int64_t>(i) / traeger;
    z.LtKey = 1 + static_cast<int64_t>(i) % traeger;
    z.Uebertrag = model::Uebertrag{12, 300, 280, 600, 560};
    z.Eingang = 300;
    z.Ausgang = 280;
    z.Veingang = 600;
    z.Vausgang = 560;
  }
  // Bookings are spread over the rows at random but created row by row, in the order they are
  // written: that is how the payload builder fills an upload, so their texts lie in memory in
  // writing order as they do in the service.
  std::vector<std::size_t> zeileVon(buchungen);
  for (auto& z : zeileVon) z = rng() % zeilen;
  std::vector<std::size_t> anzahl(zeilen + 1, 0);
  for (auto z : zeileVon) ++anzahl[z + 1];
  for (std::size_t i = 1; i <= zeilen; ++i) anzahl[i] += anzahl[i - 1];
  std::vector<std::size_t> reihe(buchungen);
  {
    auto naechste = anzahl;
    for (std::size_t k = 0; k < buchungen; ++k) reihe[naechste[zeileVon[k]]++] = k;
  }
  for (std::size_t i = 0; i < zeilen; ++i) u.Salden[i].Buchungen.reserve(anzahl[i + 1] - anzahl[i]);
  for (const std::size_t k : reihe) {
    auto& z = u.Salden[zeileVon[k]];
    uint64_t x = k * 0x9E3779B97F4A7C15ULL;
    auto zufall = [&x] {  // splitmix64: the same values for booking k in every run
      uint64_t r = (x += 0x9E3779B97F4A7C15ULL);
      r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ULL;
      r = (r ^ (r >> 27)) * 0x94D049BB133111EBULL;
      return r ^ (r >> 31);
    };
    model::Buchung b;
    b.BewegungKey = 1000000 + static_cast<int64_t>(k);
    b.KopfKey = 500000 + static_cast<int64_t>(k / 2);
    b.Zeit = 1780272000 + static_cast<int64_t>(zufall() % 2592000);
    b.ZeitISO = "2026-06-15T10:11:12";
    b.Belegnr = "LS-" + std::to_string(zufall() % 1000000);
    if (k % 3 == 0) b.KopfText = "Tausch an Rampe " + std::to_string(zufall() % 9) + " – Fahrer Jörg";
    if (k % 5 == 0) b.Bemerkung = "Größe \"XL\"\tgeprüft";
    b.OwnerSeite = 1 + static_cast<int64_t>(zufall() % 2);
    b.Tp1Lt = static_cast<int64_t>(zufall() % 40);
    b.Tp1LtMulti = 1;
    b.Tp2Lt = static_cast<int64_t>(zufall() % 40);
    b.Tp2LtMulti = 2;
    b.Eingang = b.OwnerSeite == 1 ? b.Tp1Lt : b.Tp2Lt;
    b.EingangMultifaktor = b.OwnerSeite == 1 ? 1 : 2;
    b.Ausgang = b.OwnerSeite == 1 ? b.Tp2Lt : b.Tp1Lt;
    b.AusgangMultifaktor = b.OwnerSeite == 1 ? 2 : 1;
    b.ValidKey = static_cast<int64_t>(k % 4 == 0 ? k : 0);
    z.Eingang += b.Eingang;
    z.Ausgang += b.Ausgang;
    z.Veingang += b.Eingang * b.EingangMultifaktor;
    z.Vausgang += b.Ausgang * b.AusgangMultifaktor;
    z.Buchungen.push_back(std::move(b));
  }
  for (auto& z : u.Salden) {
    z.Saldo = z.Eingang - z.Ausgang;
    z.Vsaldo = z.Veingang - z.Vausgang;
    z.LtPriceSaldo = static_cast<double>(z.Saldo) * 7.35;
  }
  return u;
}

template <class F>
double besteZeit(F&& f) {
  double beste = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    beste = std::min(beste, s);
  }
  return beste;
}

double cpuSekunden() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall clock and CPU time (all threads of the process) of one call, in seconds.
template <class F>
std::pair<double, double> zeitUndCpu(F&& f) {
  const double c0 = cpuSekunden();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {w, cpuSekunden() - c0};
}

bool schreibe(const std::string& pfad, const std::string& inhalt) {
  std::ofstream f(pfad, std::ios::binary);
  f.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
  return static_cast<bool>(f);
}

int fehler(const std::string& text) {
  std::fprintf(stderr, "Fehler: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // For profiling: only ContentHash, N times, nothing written.
  if (argc == 4 && std::string(argv[1]) == "--nur-hash") {
    const model::SaldenUpload u = erzeuge(static_cast<std::size_t>(std::stod(argv[2]) * 1e6 / 330));
    const int n = std::stoi(argv[3]);
    const auto t0 = std::chrono::steady_clock::now();
    std::string h;
    for (int i = 0; i < n; ++i) h = canonical::ContentHash(u).value_or("");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("hash %s %.6f s je Lauf\n", h.c_str(), s / n);
    return h.empty() ? 1 : 0;
  }
  if (argc != 3) return fehler("Aufruf: vtro-bench-canonical VERZEICHNIS MEGABYTE | --nur-hash MEGABYTE N");
  const std::string dir = argv[1];
  const double mb = std::stod(argv[2]);
  // About 330 bytes of upload JSON per booking in this shape.
  const auto buchungen = static_cast<std::size_t>(mb * 1e6 / 330);
  const model::SaldenUpload u = erzeuge(buchungen);

  auto normal = model::ZuJson(u);
  if (!normal) return fehler(normal.error().Text());
  std::string eingabe = "{\"periode\":";
  model::TextAnhaengen(eingabe, u.Periode);
  eingabe += ",\"stichtag\":";
  model::TextAnhaengen(eingabe, u.Stichtag);
  {
    std::string rest;
    model::JsonSchreiber s(rest);
    s.ObjektAuf();
    s.Schluessel("salden");
    model::SchreibeWert(s, u.Salden);
    s.Schluessel("stammdaten");
    model::SchreibeWert(s, u.Stammdaten);
    s.ObjektZu();
    if (auto st = s.Ende(); !st) return fehler(st.error().Text());
    eingabe += ',';
    eingabe.append(rest, 1);
  }
  if (!schreibe(dir + "/upload.json", *normal) || !schreibe(dir + "/hash-eingabe.json", eingabe))
    return fehler("Dateien in " + dir + " nicht schreibbar");

  std::string kanonisch;
  double cDirekt = 1e300;
  const double tDirekt = besteZeit([&] {
    const double c = zeitUndCpu([&] {
                       auto r = canonical::KanonischeBytes(u);
                       kanonisch = r ? std::move(*r) : std::string();
                     }).second;
    cDirekt = std::min(cDirekt, c);
  });
  if (kanonisch.empty()) return fehler("KanonischeBytes fehlgeschlagen");
  std::string allgemein;
  const double tAllgemein = besteZeit([&] {
    auto r = canonical::Kanonisiere(eingabe);
    allgemein = r ? std::move(*r) : std::string();
  });
  if (allgemein != kanonisch) return fehler("direkter und allgemeiner Weg liefern verschiedene Bytes");
  // ContentHash and bare SHA-256 alternate, run by run, so that both meet the same load on a
  // shared machine; best of seven each, wall clock and CPU time of the process (ContentHash
  // hashes on a second thread: its wall time hides the writer only when a second core is free).
  std::string h1, h2;
  double tHash = 1e300, tSha = 1e300, cHash = 1e300, cSha = 1e300;
  for (int i = 0; i < 7; ++i) {
    const auto [w1, c1] = zeitUndCpu([&] { h1 = canonical::ContentHash(u).value_or(""); });
    const auto [w2, c2] = zeitUndCpu([&] { h2 = canonical::Sha256Hex(kanonisch); });
    tHash = std::min(tHash, w1), cHash = std::min(cHash, c1);
    tSha = std::min(tSha, w2), cSha = std::min(cSha, c2);
  }
  if (h1 != h2) return fehler("ContentHash weicht vom SHA-256 der kanonischen Bytes ab");
  if (!schreibe(dir + "/unsere.json", kanonisch)) return fehler("unsere.json nicht schreibbar");

  std::printf("buchungen 0 %zu\nupload 0 %zu\neingabe 0 %zu\n", buchungen, normal->size(), eingabe.size());
  std::printf("direkt %.6f %zu\nallgemein %.6f %zu\nhash %.6f %zu\nsha256 %.6f %zu\n", tDirekt, kanonisch.size(), tAllgemein,
              kanonisch.size(), tHash, kanonisch.size(), tSha, kanonisch.size());
  std::printf("hash-cpu %.6f %zu\nsha256-cpu %.6f %zu\ndirekt-cpu %.6f %zu\n", cHash, kanonisch.size(), cSha,
              kanonisch.size(), cDirekt, kanonisch.size());
  return 0;
}
