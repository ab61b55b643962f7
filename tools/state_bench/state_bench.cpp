// Queuing and reading back one large upload through the state file, beside writing and
// fsyncing the same bytes to a plain file.
//
//   state_bench [MB (default 100)] [rounds (default 5)] [folder (default /tmp)]
//
// Per round: a fresh state file; Einreihen (JSON encoding, LMDB commit with fsync) and Kopf
// (read and decode); the store alone with the same JSON bytes (commit, read back in place and
// compare);
// then the plain file: the same bytes written with one write call and fsync; and a plain-file
// outbox doing the same work as Einreihen + Kopf (encode the entry with the same code, write
// and fsync, read back, decode). Prints every round and the medians.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/model.h"
#include "state/json.h"
#include "state/speicher.h"
#include "state/state.h"
#include "state/testdaten.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  using namespace vtro;
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int runden = argc > 2 ? std::atoi(argv[2]) : 5;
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
  const std::string zustand = ordner + "/state_bench.db", platt = ordner + "/state_bench.plain";

  const auto u = state::testdaten::Beispielupload("2025-02", "2025-02-28", "bench", mb << 20);
  auto json = model::ZuJson(u);
  if (!json) fehler(json.error().Text());
  std::printf("Upload: %zu Bytes JSON, %zu Saldenzeilen\n", json->size(), u.Salden.size());
  const auto jetzt = *timeutil::ParseInstant("2025-03-01T08:00:00+01:00");

  std::vector<double> tKodieren, tDekodieren, tEin, tKopf, tSumme, tPlatt, tRoh, tDateiOutbox, cKodieren, cDekodieren;
  for (int r = 0; r < runden; ++r) {
    std::filesystem::remove(zustand);
    std::filesystem::remove(platt);

    // Encoding and decoding alone, to show where the time goes.
    const double c0 = cpuMs();
    auto a = Uhr::now();
    auto kodiert = model::ZuJson(u);
    auto b = Uhr::now();
    const double c1 = cpuMs();
    model::SaldenUpload zurueck;
    {
      model::JsonLeser l(*kodiert);
      if (!model::LiesWert(l, zurueck) || !l.Ende()) fehler(l.Fehler().Text());
    }
    auto c = Uhr::now();
    cKodieren.push_back(c1 - c0);
    cDekodieren.push_back(cpuMs() - c1);
    tKodieren.push_back(ms(b - a));
    tDekodieren.push_back(ms(c - b));

    auto st = state::State::Open(zustand);
    if (!st) fehler(st.error().Text());
    a = Uhr::now();
    auto ein = (*st)->Einreihen(u, jetzt);
    if (!ein) fehler(ein.error().Text());
    b = Uhr::now();
    auto kopf = (*st)->Kopf();
    if (!kopf || !*kopf) fehler("Kopf fehlt");
    c = Uhr::now();
    if (!((*kopf)->Upload == u)) fehler("zurückgelesener Upload weicht ab");
    if (auto s = (*st)->Close(); !s) fehler(s.error().Text());
    tEin.push_back(ms(b - a));
    tKopf.push_back(ms(c - b));
    tSumme.push_back(ms(c - a));

    // The store alone: the same JSON bytes written under one key, committed, read back.
    std::filesystem::remove(zustand);
    {
      auto sp = state::intern::Speicher::Oeffnen(zustand, std::chrono::seconds(5), nullptr);
      if (!sp) fehler(sp.error().Text());
      auto dbs = (*sp)->Datenbanken({"outbox"});
      if (!dbs) fehler(dbs.error().Text());
      const auto db = (*dbs)[0];
      a = Uhr::now();
      auto w = (*sp)->Schreibe(kodiert->size(), [&](state::intern::Txn& tx) {
        return tx.LegeTeile(db, "k", {*kodiert});
      });
      if (!w) fehler(w.error().Text());
      // Read back in place and compared with the original (every byte is read once).
      auto l = (*sp)->Lies([&](state::intern::Txn& tx) -> basis::Status {
        auto v = tx.Hole(db, "k");
        if (!v) return v.error();
        if (!*v || **v != *kodiert) return basis::Error("roh zurückgelesene Bytes weichen ab");
        return basis::Ok();
      });
      if (!l) fehler(l.error().Text());
      b = Uhr::now();
      tRoh.push_back(ms(b - a));
    }

    a = Uhr::now();
    int fd = ::open(platt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fehler("Vergleichsdatei nicht anlegbar");
    std::size_t geschrieben = 0;
    while (geschrieben < kodiert->size()) {
      ssize_t n = ::write(fd, kodiert->data() + geschrieben, kodiert->size() - geschrieben);
      if (n <= 0) fehler("Vergleichsdatei nicht schreibbar");
      geschrieben += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fehler("fsync gescheitert");
    ::close(fd);
    b = Uhr::now();
    tPlatt.push_back(ms(b - a));

    // A plain-file outbox doing the same work as Einreihen + Kopf: the entry encoded with the
    // same code, written with one write call and fsynced, read back with read() and decoded.
    std::filesystem::remove(platt);
    a = Uhr::now();
    {
      state::OutboxEintrag e;
      e.ID = 1;
      e.NaechsterVersuch = jetzt;
      e.EingereihtUm = jetzt;
      state::intern::Puffer uploadJSON;
      if (auto k = state::intern::UploadJSON(u, uploadJSON); !k) fehler(k.error().Text());
      auto rest = state::intern::EintragRest(e);
      if (!rest) fehler(rest.error().Text());
      const std::string kopfText = state::intern::EintragKopf(1);
      int wfd = ::open(platt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (wfd < 0) fehler("Vergleichsdatei nicht anlegbar");
      for (std::string_view teil : {std::string_view(kopfText), uploadJSON.Sicht(), std::string_view(*rest)})
        while (!teil.empty()) {
          ssize_t n = ::write(wfd, teil.data(), teil.size());
          if (n <= 0) fehler("Vergleichsdatei nicht schreibbar");
          teil.remove_prefix(static_cast<std::size_t>(n));
        }
      if (::fsync(wfd) != 0) fehler("fsync gescheitert");
      ::close(wfd);
      int rfd = ::open(platt.c_str(), O_RDONLY | O_CLOEXEC);
      if (rfd < 0) fehler("Vergleichsdatei nicht lesbar");
      // Read into a buffer backed by huge pages, as the store's own buffers are.
      const auto groesse = static_cast<std::size_t>(::lseek(rfd, 0, SEEK_END));
      std::string gelesen;
      gelesen.reserve(groesse);
      model::GrosseSeitenErbitten(gelesen.data(), gelesen.capacity());
      bool gelesenOk = true;
      gelesen.resize_and_overwrite(groesse, [&](char* p, std::size_t n) {
        gelesenOk = ::pread(rfd, p, n, 0) == static_cast<ssize_t>(n);
        return n;
      });
      if (!gelesenOk) fehler("Vergleichsdatei nicht lesbar");
      ::close(rfd);
      auto zurueckDatei = state::intern::EintragAusJSON(gelesen);
      if (!zurueckDatei || !(zurueckDatei->Upload == u)) fehler("aus der Datei zurückgelesener Upload weicht ab");
    }
    b = Uhr::now();
    tDateiOutbox.push_back(ms(b - a));

    std::printf("Runde %d: Einreihen %.0f ms + Kopf %.0f ms = %.0f ms | nur Speicher %.0f ms | "
                "Datei schreiben+fsync %.0f ms | Datei-Outbox %.0f ms | (nur JSON schreiben %.0f ms, nur JSON lesen %.0f ms)\n",
                r + 1, tEin.back(), tKopf.back(), tSumme.back(), tRoh.back(), tPlatt.back(), tDateiOutbox.back(),
                tKodieren.back(), tDekodieren.back());
  }
  std::filesystem::remove(zustand);
  std::filesystem::remove(platt);
  const double summe = median(tSumme), plattM = median(tPlatt);
  std::printf("Median: Einreihen %.0f ms, Kopf %.0f ms, zusammen %.0f ms; Datei %.0f ms; Verhältnis %.2f\n",
              median(tEin), median(tKopf), summe, plattM, summe / plattM);
  std::printf("        JSON allein: schreiben %.0f ms, lesen %.0f ms (CPU-Zeit: schreiben %.0f ms, lesen %.0f ms)\n",
              median(tKodieren), median(tDekodieren), median(cKodieren), median(cDekodieren));
  std::printf("        Datei-Outbox mit derselben Arbeit (Eintrag kodieren, schreiben+fsync, zurücklesen, dekodieren): "
              "%.0f ms; Einreihen+Kopf dagegen %.2f\n",
              median(tDateiOutbox), summe / median(tDateiOutbox));
  std::printf("        nur Speicher (dieselben Bytes unter einem Schlüssel, Commit, zurücklesen und vergleichen): %.0f ms; "
              "Verhältnis %.2f\n",
              median(tRoh), median(tRoh) / plattM);
  std::filesystem::remove(zustand);
  std::filesystem::remove(platt);
  if (argc <= 3) std::filesystem::remove(ordner);
  return 0;
}
