// Queuing and reading back one large upload through the state file, beside two plain-file
// baselines.
//
//   state_bench [MB (default 100)] [rounds (default 5)] [folder (default: a fresh one in /tmp)]
//
// Every round works on fresh files and measures, in an order that rotates from round to round
// (so that write-back of one step does not always fall on the same next step):
//   Datei          the entry's JSON bytes written to a plain file with write and fsync;
//   Speicher       the same bytes under one key of the store, committed, read back in place
//                  and compared;
//   Outbox         Einreihen and Kopf of the state file (JSON encoding, commit, reading,
//                  JSON decoding);
//   Datei-Outbox   the same work with a plain file: the entry encoded to JSON (into the same
//                  kind of buffer as Einreihen uses), written and fsynced, read back and decoded;
//   Kodieren / Dekodieren   the entry's JSON encoding and decoding alone (also in CPU time).
// Before every step the file system is synced, so that no step pays for the one before.
// One warm-up round runs first and is not counted. Prints every round and the medians with the
// ratios of the outbox against the plain file and against the plain-file outbox.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "state/json.h"
#include "state/speicher.h"
#include "state/state.h"
#include "state/testdaten.h"

namespace {

using namespace vtro;
using Uhr = std::chrono::steady_clock;

double ms(Uhr::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread in ms: less disturbed than wall time on a busy machine.
double cpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fehler(const std::string& was) {
  std::fprintf(stderr, "state_bench: %s\n", was.c_str());
  std::exit(1);
}

// The entry's JSON as the state file writes it: three pieces, the upload in a buffer that
// may use huge pages.
struct Kodiert {
  std::string kopf;
  state::intern::Puffer upload;
  std::string rest;
};

void kodiere(const state::OutboxEintrag& e, const model::SaldenUpload& u, Kodiert& k) {
  k.kopf = state::intern::EintragKopf(e.ID);
  if (auto s = state::intern::UploadJSON(u, k.upload); !s) fehler(s.error().Text());
  auto rest = state::intern::EintragRest(e);
  if (!rest) fehler(rest.error().Text());
  k.rest = std::move(*rest);
}

std::string eintragJSON(const state::OutboxEintrag& e, const model::SaldenUpload& u) {
  Kodiert k;
  kodiere(e, u, k);
  std::string json = k.kopf;
  json += k.upload.Sicht();
  json += k.rest;
  return json;
}

void schreibeDatei(const std::string& pfad, const std::vector<std::string_view>& teile) {
  int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fehler("Vergleichsdatei nicht anlegbar");
  for (auto t : teile) {
    while (!t.empty()) {
      ssize_t n = ::write(fd, t.data(), t.size());
      if (n <= 0) fehler("Vergleichsdatei nicht schreibbar");
      t.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::fsync(fd) != 0) fehler("fsync gescheitert");
  ::close(fd);
}

// Reads the file into `ziel` in pieces of 1 MiB.
void liesDatei(const std::string& pfad, state::intern::Puffer& ziel) {
  int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fehler("Vergleichsdatei nicht lesbar");
  std::string stueck(std::size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, stueck.data(), stueck.size());
    if (n < 0) fehler("Vergleichsdatei nicht lesbar");
    if (n == 0) break;
    ziel.Anhaengen(std::string_view(stueck.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int runden = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The state file protects its folder, so the benchmark works in a folder of its own and
  // never in a shared one such as /tmp.
  std::string ordner;
  if (argc > 3) {
    ordner = argv[3];
  } else {
    char vorlage[] = "/tmp/vtro-state-bench.XXXXXX";
    if (::mkdtemp(vorlage) == nullptr) fehler("kein Arbeitsordner anlegbar");
    ordner = vorlage;
  }
  const std::string zustand = ordner + "/state_bench.db", platt = ordner + "/state_bench.plain",
                    plattOutbox = ordner + "/state_bench.outbox";
  const auto aufraeumen = [&] {
    std::filesystem::remove(zustand);
    std::filesystem::remove(platt);
    std::filesystem::remove(plattOutbox);
  };

  const auto jetzt = *timeutil::ParseInstant("2025-03-01T08:00:00+01:00");
  state::OutboxEintrag eintrag;
  eintrag.ID = 1;
  const model::SaldenUpload u = state::testdaten::Beispielupload("2025-02", "2025-02-28", "bench", mb << 20);
  eintrag.NaechsterVersuch = jetzt;
  eintrag.EingereihtUm = jetzt;
  const std::string bytes = eintragJSON(eintrag, u);
  std::printf("Eintrag: %zu Bytes JSON, %zu Saldenzeilen; %d Runden nach einer Aufwärmrunde\n", bytes.size(),
              u.Salden.size(), runden);

  std::vector<double> tDatei, tSpeicher, tEin, tKopf, tOutbox, tDateiOutbox, tKod, tDek, cKod, cDek;

  const auto datei = [&](bool zaehlt) {
    auto a = Uhr::now();
    schreibeDatei(platt, {bytes});
    if (zaehlt) tDatei.push_back(ms(Uhr::now() - a));
  };

  const auto speicher = [&](bool zaehlt) {
    auto sp = state::intern::Speicher::Oeffnen(zustand, std::chrono::seconds(5), nullptr);
    if (!sp) fehler(sp.error().Text());
    auto dbs = (*sp)->Datenbanken({"outbox"});
    if (!dbs) fehler(dbs.error().Text());
    const auto db = (*dbs)[0];
    auto a = Uhr::now();
    auto w = (*sp)->Schreibe(bytes.size(), [&](state::intern::Txn& tx) { return tx.LegeTeile(db, "k", {bytes}); });
    if (!w) fehler(w.error().Text());
    // Read back in place and compared with the original (every byte is read once).
    auto l = (*sp)->Lies([&](state::intern::Txn& tx) -> basis::Status {
      auto v = tx.Hole(db, "k");
      if (!v) return v.error();
      if (!*v || **v != bytes) return basis::Error("roh zurückgelesene Bytes weichen ab");
      return basis::Ok();
    });
    if (!l) fehler(l.error().Text());
    auto b = Uhr::now();
    if (zaehlt) tSpeicher.push_back(ms(b - a));
    (void)(*sp)->Schliessen();
    std::filesystem::remove(zustand);
  };

  const auto outbox = [&](bool zaehlt) {
    auto st = state::State::Open(zustand);
    if (!st) fehler(st.error().Text());
    auto a = Uhr::now();
    auto ein = (*st)->Einreihen(u, jetzt);
    if (!ein) fehler(ein.error().Text());
    auto b = Uhr::now();
    auto kopf = (*st)->Kopf();
    if (!kopf || !*kopf) fehler("Kopf fehlt");
    auto c = Uhr::now();
    if (!(state::UploadAus(**kopf).value() == u)) fehler("zurückgelesener Upload weicht ab");
    if (auto s = (*st)->Close(); !s) fehler(s.error().Text());
    if (zaehlt) {
      tEin.push_back(ms(b - a));
      tKopf.push_back(ms(c - b));
      tOutbox.push_back(ms(c - a));
    }
    std::filesystem::remove(zustand);
  };

  const auto dateiOutbox = [&](bool zaehlt) {
    auto a = Uhr::now();
    {
      Kodiert k;
      kodiere(eintrag, u, k);
      schreibeDatei(plattOutbox, {k.kopf, k.upload.Sicht(), k.rest});
    }
    state::intern::Puffer gelesen;
    liesDatei(plattOutbox, gelesen);
    auto e = state::intern::EintragAusJSON(gelesen.Sicht());
    if (!e) fehler(e.error().Text());
    auto b = Uhr::now();
    if (!(state::UploadAus(*e).value() == u)) fehler("aus der Datei gelesener Upload weicht ab");
    if (zaehlt) tDateiOutbox.push_back(ms(b - a));
  };

  const auto json = [&](bool zaehlt) {
    const double c0 = cpuMs();
    auto a = Uhr::now();
    Kodiert k;
    kodiere(eintrag, u, k);
    auto b = Uhr::now();
    const double c1 = cpuMs();
    auto gelesen = state::intern::EintragAusJSON(bytes);
    auto c = Uhr::now();
    const double c2 = cpuMs();
    if (!gelesen) fehler(gelesen.error().Text());
    if (k.upload.Laenge() + k.kopf.size() + k.rest.size() != bytes.size() || !(state::UploadAus(*gelesen).value() == u))
      fehler("JSON weicht ab");
    if (zaehlt) {
      tKod.push_back(ms(b - a));
      tDek.push_back(ms(c - b));
      cKod.push_back(c1 - c0);
      cDek.push_back(c2 - c1);
    }
  };

  const std::vector<std::function<void(bool)>> schritte = {datei, speicher, outbox, dateiOutbox, json};
  for (int r = 0; r <= runden; ++r) {
    aufraeumen();
    for (std::size_t i = 0; i < schritte.size(); ++i) {
      // No step inherits unwritten data or file deletions of the one before.
      ::sync();
      schritte[(i + static_cast<std::size_t>(r)) % schritte.size()](r > 0);
    }
    if (r == 0) continue;
    std::printf("Runde %d: Datei %.0f | Speicher %.0f | Outbox %.0f (Einreihen %.0f + Kopf %.0f) | Datei-Outbox %.0f | "
                "Kodieren %.0f, Dekodieren %.0f ms\n",
                r, tDatei.back(), tSpeicher.back(), tOutbox.back(), tEin.back(), tKopf.back(), tDateiOutbox.back(),
                tKod.back(), tDek.back());
  }
  aufraeumen();
  if (argc <= 3) std::filesystem::remove(ordner);

  const double datM = median(tDatei), outM = median(tOutbox), dOutM = median(tDateiOutbox);
  std::printf("\nMedian über %d Runden (ms):\n", runden);
  std::printf("  Datei schreiben+fsync (Bytes des Eintrags)          %6.0f\n", datM);
  std::printf("  Speicher allein (Commit, zurücklesen, vergleichen)   %6.0f   = %.2f x Datei\n", median(tSpeicher),
              median(tSpeicher) / datM);
  std::printf("  Einreihen + Kopf                                     %6.0f   = %.2f x Datei, %.2f x Datei-Outbox\n",
              outM, outM / datM, outM / dOutM);
  std::printf("    davon Einreihen %.0f, Kopf %.0f\n", median(tEin), median(tKopf));
  std::printf("  Datei-Outbox (kodieren, schreiben+fsync, lesen, dekodieren) %6.0f\n", dOutM);
  std::printf("  JSON kodieren allein                                 %6.0f   (CPU %.0f)\n", median(tKod), median(cKod));
  std::printf("  JSON dekodieren allein                               %6.0f   (CPU %.0f)\n", median(tDek), median(cDek));
  return 0;
}
