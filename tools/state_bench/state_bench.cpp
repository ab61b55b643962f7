// Queuing and delivering one large upload through the state file's outbox, beside plain-file
// baselines.
//
//   state_bench [MB (default 100)] [rounds (default 5)] [folder (default: a fresh one in /tmp)]
//
// Every round works on fresh files and measures, in an order that rotates from round to round
// (so that write-back of one step does not always fall on the same next step):
//   Basis          the upload serialised once (model::ZuJson) and the bytes written to a plain
//                  file with write and fsync: what any durable queue must at least do;
//   Outbox         on the state file, each sub-step timed alone:
//                    Einreihen + Faellig  queuing the upload and taking it out again as the
//                                         bytes handed to the cloud client;
//                    FehlversuchMitGrund  a failed attempt (the entry is written back);
//                    Faellig (Wiederholung) the same waiting entry taken out again;
//                    Einreihen klein      a small upload queued beside the waiting large entry;
//                    and after reopening the file (nothing checked yet in that State):
//                    Faellig kalt, Einreihen klein kalt;
//   Datei          the entry's JSON bytes written to a plain file with write and fsync;
//   Speicher       the same bytes under one key of the store, committed, read back in place
//                  and compared;
//   Datei-Outbox   a plain-file outbox: the entry encoded to JSON (into the same kind of buffer
//                  as Einreihen uses), written and fsynced, read back and decoded in full;
//   Kodieren / Dekodieren / Pruefen   the upload's JSON encoding, full decoding and the
//                  checking pass that reading an entry does (also in CPU time);
//   an Ort         the path `run` takes: Einreihen writing the JSON straight into the value
//                  reserved in the store, then MitFaelligem handing the stored bytes as a view.
// Before every timed step the file system is synced, so that no step pays for the one before.
// One warm-up round runs first and is not counted. Prints every round and the medians with the
// ratios against Basis and the goals for the outbox.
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

#include "model/json.h"
#include "model/model.h"
#include "state/json.h"
#include "state/speicher.h"
#include "state/state.h"
#include "state/testdaten.h"

namespace {

using namespace vtro;
using state::testdaten::VollerEintrag;
using Uhr = std::chrono::steady_clock;

double ms(Uhr::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread in ms: less disturbed than wall time on a busy machine.
double cpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The text padded with blanks to 52 characters (counted as characters, not bytes).
std::string links(std::string_view text) {
  std::size_t zeichen = 0;
  for (unsigned char c : text) zeichen += (c & 0xC0) != 0x80;
  std::string s(text);
  if (zeichen < 52) s.append(52 - zeichen, ' ');
  return s;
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
  eintrag.NaechsterVersuch = jetzt;
  eintrag.EingereihtUm = jetzt;
  const model::SaldenUpload u = state::testdaten::Beispielupload("2025-02", "2025-02-28", "bench", mb << 20);
  const model::SaldenUpload klein = state::testdaten::Beispielupload("2025-03", "2025-03-31", "klein");
  const std::string uploadBytes = [&] {
    auto j = model::ZuJson(u);
    if (!j) fehler(j.error().Text());
    return std::move(*j);
  }();
  const std::string bytes = eintragJSON(eintrag, u);
  std::printf("Upload: %zu Bytes JSON, %zu Saldenzeilen; %d Runden nach einer Aufwärmrunde\n", uploadBytes.size(),
              u.Salden.size(), runden);

  std::vector<double> tBasis, tDatei, tSpeicher, tEin, tFaellig, tFehl, tWieder, tKlein, tKaltFaellig, tKaltKlein,
      tDateiOutbox, tKod, tDek, tPruef, cKod, cDek, cPruef, cBasis, cEinFaellig, tPlatz, tMitFaellig, cPlatz;

  const auto basis = [&](bool zaehlt) {
    const double cpu0 = cpuMs();
    auto a = Uhr::now();
    auto j = model::ZuJson(u);
    if (!j) fehler(j.error().Text());
    schreibeDatei(platt, {*j});
    if (zaehlt) tBasis.push_back(ms(Uhr::now() - a));
    if (zaehlt) cBasis.push_back(cpuMs() - cpu0);
  };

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

  // The entry handed out must carry exactly the upload's bytes.
  const auto pruefeFaellig = [&](const basis::Ergebnis<std::optional<state::OutboxEintrag>>& f, const char* was) {
    if (!f) fehler(std::string(was) + ": " + f.error().Text());
    if (!*f) fehler(std::string(was) + ": nichts fällig");
    if ((*f)->UploadJson != uploadBytes) fehler(std::string(was) + ": die Bytes weichen vom Upload ab");
    if ((*f)->Upload.SaldoZeilen != u.Salden.size()) fehler(std::string(was) + ": Kopf weicht ab");
  };
  const auto oeffne = [&] {
    auto st = state::State::Open(zustand);
    if (!st) fehler(st.error().Text());
    return std::move(*st);
  };

  const auto outbox = [&](bool zaehlt) {
    auto st = oeffne();
    ::sync();
    const double cpu0 = cpuMs();
    auto a = Uhr::now();
    auto ein = st->Einreihen(u, jetzt);
    if (!ein) fehler(ein.error().Text());
    auto b = Uhr::now();
    auto f = st->Faellig(jetzt);
    auto c = Uhr::now();
    if (zaehlt) cEinFaellig.push_back(cpuMs() - cpu0);
    pruefeFaellig(f, "Faellig");
    const std::uint64_t id = (*f)->ID;
    f = {};

    ::sync();
    auto d = Uhr::now();
    if (auto s = st->FehlversuchMitGrund(id, jetzt, "Cloud nicht erreichbar"); !s) fehler(s.error().Text());
    auto e = Uhr::now();
    ::sync();
    auto g = Uhr::now();
    f = st->Faellig(jetzt);
    auto h = Uhr::now();
    pruefeFaellig(f, "Faellig (Wiederholung)");
    f = {};

    ::sync();
    auto i = Uhr::now();
    auto k = st->Einreihen(klein, jetzt);
    auto j = Uhr::now();
    if (!k) fehler(k.error().Text());
    if (auto s = st->Erledigt(id + 1); !s) fehler(s.error().Text());
    if (auto s = st->Close(); !s) fehler(s.error().Text());

    // Reopened: this State has checked nothing yet, so the large entry is read in one pass.
    st = oeffne();
    ::sync();
    auto l = Uhr::now();
    f = st->Faellig(jetzt);
    auto m = Uhr::now();
    pruefeFaellig(f, "Faellig kalt");
    f = {};
    if (auto s = st->Close(); !s) fehler(s.error().Text());
    st = oeffne();
    ::sync();
    auto n = Uhr::now();
    k = st->Einreihen(klein, jetzt);
    auto o = Uhr::now();
    if (!k) fehler(k.error().Text());
    if (auto s = st->Close(); !s) fehler(s.error().Text());
    if (zaehlt) {
      tEin.push_back(ms(b - a));
      tFaellig.push_back(ms(c - b));
      tFehl.push_back(ms(e - d));
      tWieder.push_back(ms(h - g));
      tKlein.push_back(ms(j - i));
      tKaltFaellig.push_back(ms(m - l));
      tKaltKlein.push_back(ms(o - n));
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
    auto e = model::AusJson<VollerEintrag>(gelesen.Sicht());
    if (!e) fehler(e.error().Text());
    auto b = Uhr::now();
    if (!(e->Upload == u)) fehler("aus der Datei gelesener Upload weicht ab");
    if (zaehlt) tDateiOutbox.push_back(ms(b - a));
  };

  const auto json = [&](bool zaehlt) {
    const double c0 = cpuMs();
    auto a = Uhr::now();
    Kodiert k;
    kodiere(eintrag, u, k);
    auto b = Uhr::now();
    const double c1 = cpuMs();
    auto gelesen = model::AusJson<model::SaldenUpload>(uploadBytes);
    auto c = Uhr::now();
    const double c2 = cpuMs();
    auto geprueft = state::intern::EintragZerlegen(bytes);
    auto d = Uhr::now();
    const double c3 = cpuMs();
    if (!gelesen) fehler(gelesen.error().Text());
    if (!geprueft) fehler(geprueft.error().Text());
    if (k.upload.Laenge() + k.kopf.size() + k.rest.size() != bytes.size() || !(*gelesen == u) ||
        geprueft->upload != uploadBytes)
      fehler("JSON weicht ab");
    if (zaehlt) {
      tKod.push_back(ms(b - a));
      tDek.push_back(ms(c - b));
      tPruef.push_back(ms(d - c));
      cKod.push_back(c1 - c0);
      cDek.push_back(c2 - c1);
      cPruef.push_back(c3 - c2);
    }
  };

  // The path `run` takes: the JSON written straight into the value reserved in the store (its
  // length computed from the record without writing it, as the payload builder does), and the
  // due entry handed to the sender as a view of the stored bytes, every page of it touched as a
  // send would.
  const auto anOrt = [&](bool zaehlt) {
    auto st = oeffne();
    ::sync();
    const double cpu0 = cpuMs();
    auto a = Uhr::now();
    const std::size_t laenge = model::Laenge(u);
    auto ein = st->Einreihen(
        state::KopfVon(u), laenge,
        [&](std::span<char> ziel, state::UploadKopf& k) -> basis::Status {
          k.ContentHash = u.ContentHash;
          return state::intern::UploadJSONIn(u, ziel);
        },
        jetzt);
    if (!ein) fehler(ein.error().Text());
    auto b = Uhr::now();
    std::size_t gesehen = 0;
    unsigned summe = 0;
    auto f = st->MitFaelligem(jetzt, [&](const state::OutboxEintrag&, std::string_view gesendet) {
      gesehen = gesendet.size();
      for (std::size_t i = 0; i < gesendet.size(); i += 4096) summe += static_cast<unsigned char>(gesendet[i]);
    });
    auto c = Uhr::now();
    if (zaehlt) cPlatz.push_back(cpuMs() - cpu0);
    if (!f || !*f || gesehen != uploadBytes.size() || summe == 0) fehler("MitFaelligem: Eintrag fehlt oder weicht ab");
    if (auto s = st->Close(); !s) fehler(s.error().Text());
    if (zaehlt) {
      tPlatz.push_back(ms(b - a));
      tMitFaellig.push_back(ms(c - b));
    }
    std::filesystem::remove(zustand);
  };

  const std::vector<std::function<void(bool)>> schritte = {basis, outbox, datei, speicher, dateiOutbox, json, anOrt};
  for (int r = 0; r <= runden; ++r) {
    aufraeumen();
    for (std::size_t i = 0; i < schritte.size(); ++i) {
      // No step inherits unwritten data or file deletions of the one before.
      ::sync();
      schritte[(i + static_cast<std::size_t>(r)) % schritte.size()](r > 0);
    }
    if (r == 0) continue;
    std::printf("Runde %d: Basis %.0f | Einreihen %.0f + Faellig %.0f | Fehlversuch %.0f | Wiederholung %.0f | "
                "klein daneben %.0f | kalt: Faellig %.0f, klein %.0f | Datei %.0f | Speicher %.0f | Datei-Outbox %.0f | "
                "Kodieren %.0f, Dekodieren %.0f, Pruefen %.0f | an Ort: Einreihen %.0f + MitFaelligem %.0f ms\n",
                r, tBasis.back(), tEin.back(), tFaellig.back(), tFehl.back(), tWieder.back(), tKlein.back(),
                tKaltFaellig.back(), tKaltKlein.back(), tDatei.back(), tSpeicher.back(), tDateiOutbox.back(),
                tKod.back(), tDek.back(), tPruef.back(), tPlatz.back(), tMitFaellig.back());
  }
  aufraeumen();
  if (argc <= 3) std::filesystem::remove(ordner);

  std::vector<double> tEinFaellig;
  for (std::size_t i = 0; i < tEin.size(); ++i) tEinFaellig.push_back(tEin[i] + tFaellig[i]);
  const double basisM = median(tBasis);
  // Median against the median of Basis; on a shared machine the best round is shown beside it
  // (against the best Basis round), as disturbances only ever add time.
  const double basisMin = *std::min_element(tBasis.begin(), tBasis.end());
  const auto zeile = [&](const char* was, const std::vector<double>& t, double ziel) {
    const double m = median(t), best = *std::min_element(t.begin(), t.end());
    std::printf("  %s %6.0f   = %.2f x Basis  (beste Runde %.0f = %.2f x)", links(was).c_str(), m, m / basisM, best,
                best / basisMin);
    if (ziel > 0) std::printf("   Ziel höchstens %.2f x: %s", ziel, m / basisM <= ziel ? "erfüllt" : "verfehlt");
    std::printf("\n");
  };
  std::printf("\nMedian über %d Runden (ms):\n", runden);
  std::printf("  %s %6.0f                 (beste Runde %.0f)\n", links("Basis: ZuJson + Datei schreiben + fsync").c_str(),
              basisM, basisMin);
  zeile("Einreihen + Faellig (Bytes für den Client)", tEinFaellig, 1.0);
  std::printf("    CPU-Zeit dieses Fadens: Einreihen + Faellig %.0f, Basis %.0f = %.2f x (ohne das Warten auf die Platte)\n",
              median(cEinFaellig), median(cBasis), median(cEinFaellig) / median(cBasis));
  std::printf("    davon Einreihen %.0f, Faellig %.0f  (zuvor 1,16 x Basis, als Einreihen das JSON erst in einen\n"
              "    Puffer schrieb und dann in den Speicher kopierte; jetzt wird die genaue Länge aus dem Datensatz\n"
              "    berechnet und das JSON einmal an die reservierte Stelle geschrieben)\n",
              median(tEin), median(tFaellig));
  {
    std::vector<double> t;
    for (std::size_t i = 0; i < tPlatz.size(); ++i) t.push_back(tPlatz[i] + tMitFaellig[i]);
    zeile("Einreihen an Ort + MitFaelligem (Weg von run)", t, 1.0);
    std::printf("    CPU-Zeit dieses Fadens: %.0f, Basis %.0f = %.2f x; davon Einreihen %.0f, MitFaelligem %.0f\n",
                median(cPlatz), median(cBasis), median(cPlatz) / median(cBasis), median(tPlatz), median(tMitFaellig));
  }
  zeile("Faellig desselben wartenden Eintrags (Wiederholung)", tWieder, 0.25);
  zeile("Einreihen eines kleinen Uploads neben dem wartenden", tKlein, 0.25);
  zeile("FehlversuchMitGrund (Eintrag neu geschrieben)", tFehl, 0);
  zeile("Faellig nach dem Öffnen (einmalige Prüfung)", tKaltFaellig, 0);
  zeile("Einreihen klein nach dem Öffnen (einmalige Prüfung)", tKaltKlein, 0);
  zeile("Datei schreiben+fsync (Bytes des Eintrags)", tDatei, 0);
  zeile("Speicher allein (Commit, zurücklesen, vergleichen)", tSpeicher, 0);
  zeile("Datei-Outbox (kodieren, schreiben, lesen, dekodieren)", tDateiOutbox, 0);
  std::printf("  %s %6.0f   (CPU %.0f)\n", links("JSON kodieren allein").c_str(), median(tKod), median(cKod));
  std::printf("  %s %6.0f   (CPU %.0f)\n", links("JSON dekodieren allein (voller Upload)").c_str(), median(tDek),
              median(cDek));
  std::printf("  %s %6.0f   (CPU %.0f)\n", links("Eintrag prüfen allein (Kopf + Prüfdurchlauf)").c_str(),
              median(tPruef), median(cPruef));
  return 0;
}
