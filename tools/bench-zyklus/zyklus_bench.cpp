// vtro-zyklus-bench: one whole upload cycle against the server and curl doing the same transport.
//
//   vtro-zyklus-bench --dsn DSN --cloud URL --steuerung URL --zertifikate DIR [--laeufe N]
//
// Side A: Dienst::Zyklus of the engine with an empty state file, as the service runs it — version
// gate, snapshot, payload, content hash, outbox, delivery over mutual TLS to the test cloud (the
// clock stands on 2024-07-15, so the period is 2024-06). Side B: the server delivers the same
// snapshot rows with COPY … TO STDOUT, then curl uploads the very bytes A sent with the same
// client certificate. Each side runs in a child process of its own, alternating in order; A's
// memory is the rise of its resident peak over its level before the cycle.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/dienst.h"
#include "basis/flags.h"
#include "cloudclient/client.h"
#include "testdaten/seiten.h"
#include "testdaten/testdaten.h"

// Measures two ways of moving the same month and prints how they compare in time and memory. main
// first runs seiteZyklus once with a file name, so that Mitschrift saves the JSON the engine
// sends; side B later hands that file to curl, which is why the untimed run has to come first and
// has to succeed. Each measurement comes back as a Messung whose ok flag decides whether its
// figures count. A reset request goes to the cloud after each upload, so that neither side starts
// from what the other left there.
extern char** environ;

namespace {

using namespace vtro;
using namespace vtro::testdaten::bench;
using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first four come from the command line. ordner is the scratch directory main creates before
// the first measurement; the saved upload and the state directories of the cycles lie in it.
struct Vorgaben {
  std::string dsn, cloud, steuerung, zert, ordner;
};

// Forwards to the real client and notes the size of what was sent; optionally keeps the bytes.
class Mitschrift final : public cloudclient::CloudAPI {
 public:
  Mitschrift(cloudclient::CloudAPI& c, std::string datei) : c_(c), datei_(std::move(datei)) {}
  basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& k, const model::SaldenUpload& u) override {
    return c_.UploadSalden(k, u);
  }
  // Only this overload counts, because here the JSON is already serialised. The copy is written
  // and its stream closed before the delivery starts, inside the timed cycle, so the rated runs
  // pass an empty file name.
  basis::Ergebnis<model::UploadResponse> UploadSalden(const basis::Kontext& k, std::string_view json) override {
    bytes += static_cast<long long>(json.size());
    if (!datei_.empty()) std::ofstream(datei_, std::ios::binary).write(json.data(), static_cast<std::streamsize>(json.size()));
    return c_.UploadSalden(k, json);
  }
  basis::Ergebnis<std::vector<model::Command>> PollCommands(const basis::Kontext& k, std::int64_t w,
                                                            std::int64_t m) override {
    return c_.PollCommands(k, w, m);
  }
  basis::Ergebnis<std::int64_t> AckCommands(const basis::Kontext& k, const std::vector<model::Ack>& a) override {
    return c_.AckCommands(k, a);
  }
  // Adds up over calls: a cycle that sent twice would count both bodies.
  long long bytes = 0;

 private:
  // Not owned: the real client has to outlive this object. In seiteZyklus both are locals and the
  // client is declared first.
  cloudclient::CloudAPI& c_;
  std::string datei_;
};

// Runs a program found through PATH, waits for it and returns its exit status, or -1 when it could
// not be started or was ended by a signal. args is taken by value because argv points into its
// strings, which must be writable and stay in place until the spawn.
int programm(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; standard error stays connected, so the errors curl reports
  // under -sS remain visible.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void cloudLeeren(const Vorgaben& v) {
  (void)programm({"curl", "-sS", "-X", "POST", v.steuerung + "/steuerung/zuruecksetzen"});
}

Messung seiteZyklus(const Vorgaben& v, const std::string& mitschreiben) {
  Messung m;
  // The process id is that of the child running this side, so each cycle gets a state directory of
  // its own.
  const std::string stateOrdner = v.ordner + "/zustand-" + std::to_string(getpid());
  const auto ktx = basis::Kontext::Hintergrund();
  auto store = db::Store::Open(ktx, v.dsn);
  auto st = state::State::Open(stateOrdner + "/state.db");
  auto client = cloudclient::Client::New({.CloudURL = v.cloud,
                                          .CertDatei = v.zert + "/client.crt",
                                          .KeyDatei = v.zert + "/client.key",
                                          .CADatei = v.zert + "/ca.crt",
                                          .ConnectorVersion = "bench"});
  if (!store || !st || !client) {
    fehlerSetzen(m, !store ? store.error().Text() : !st ? st.error().Text() : client.error().Text());
    return m;
  }
  Mitschrift mit(**client, mitschreiben);
  config::Config cfg;
  cfg.ConnectorVersion = "bench";
  // 10:00 UTC on 15 July 2024. June is then the last full month, which LetzterHash is asked for
  // below and main selects for side B; whoever moves this clock has to move those too.
  auto uhr = std::make_shared<app::TestUhr>(std::chrono::sys_days{std::chrono::July / 15 / 2024} + 10h);
  // Warnings and errors of the cycle (a failed delivery, say) go to standard error.
  auto dienst = app::Dienst::Neu(logging::New("warn"), *store, **st, mit, *timeutil::Zeitzone(), cfg, uhr);
  // The peak is reset only after store, state, client and service exist, so their memory belongs
  // to the starting level and not to the measured rise.
  m.rssVor = testdaten::SpitzeZuruecksetzen();
  const auto t0 = Uhr::now();
  auto s = dienst->Zyklus(ktx);
  m.sekunden = std::chrono::duration<double>(Uhr::now() - t0).count();
  // Read before the hash lookup and the teardown, so neither can raise the reported peak.
  const auto [rss, hwm] = testdaten::SpeicherJetzt();
  m.spitze = hwm, m.rssNach = rss;
  // A successful return from Zyklus is not enough: the run counts only if the state also holds a
  // hash for the month.
  auto hash = (*st)->LetzterHash("2024-06");
  m.bytes = mit.bytes;
  if (!s) fehlerSetzen(m, s.error().Text());
  else if (!hash || !*hash) fehlerSetzen(m, "der Upload wurde nicht zugestellt");
  else m.ok = true;
  // The service was built on the store, the state and mit, so it goes first; the state directory
  // is removed only after the state has been closed.
  dienst.reset();
  (void)(*st)->Close();
  store->Close();
  std::filesystem::remove_all(stateOrdner);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Vorgaben v;
  std::int64_t laeufe = 3;
  basis::Flags f("vtro-zyklus-bench");
  f.Text("dsn", &v.dsn, "VERBINDUNG", "vtro_connector über TCP (Kennwort auch aus PGPASSWORD)");
  f.Text("cloud", &v.cloud, "URL", "Adresse der Test-Cloud");
  f.Text("steuerung", &v.steuerung, "URL", "Steuer-API der Test-Cloud");
  f.Text("zertifikate", &v.zert, "DIR", "ca.crt, client.crt, client.key");
  f.Zahl("laeufe", &laeufe, "N", "Zahl der Messläufe");
  if (auto s = f.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr); !s)
    return s.error().Ist(basis::ErrHilfe) ? 0 : 2;
  std::string m = (std::filesystem::temp_directory_path() / "vtro-zyklus-bench.XXXXXX").string();
  v.ordner = mkdtemp(m.data());
  const std::string nutzlast = v.ordner + "/upload.json";

  // Untimed first cycle: its bytes are what curl sends.
  Messung vorab = imKind([&] { return seiteZyklus(v, nutzlast); });
  if (!vorab.ok) {
    std::cerr << "Fehler: " << vorab.fehler << "\n";
    return 1;
  }
  std::printf("Vorlauf (ohne Wertung): %.2f s, Upload %.1f MB\n", vorab.sekunden, vorab.bytes / 1e6);
  cloudLeeren(v);
  // StichtagCutoff gives the start of the following day, so the two cutoffs are 1 July and 1 June
  // 2024 and enclose exactly June.
  const auto anweisungen = db::SnapshotAnweisungenFuer(
      timeutil::Datum{std::chrono::year(2024), std::chrono::June, std::chrono::day(30)}, 1,
      timeutil::StichtagCutoff(timeutil::Datum{std::chrono::year(2024), std::chrono::June, std::chrono::day(30)}),
      timeutil::StichtagCutoff(timeutil::Datum{std::chrono::year(2024), std::chrono::May, std::chrono::day(31)}));
  // Side B's time is the COPY plus the curl run, including curl's start: 3.0 s and 1.5 s give 4.5
  // s. A failed COPY returns at once, without an upload.
  auto seiteB = [&] {
    Messung b = seiteCopy(v.dsn, anweisungen);
    if (!b.ok) return b;
    const auto t0 = Uhr::now();
    // --data-binary sends the file unchanged, line breaks included. --fail turns an HTTP error
    // status into a non-zero exit code, without which a refused upload would pass as a valid time.
    const int rc = programm({"curl", "-sS", "--fail", "--cert", v.zert + "/client.crt", "--key", v.zert + "/client.key",
                             "--cacert", v.zert + "/ca.crt", "-H", "Content-Type: application/json", "--data-binary",
                             "@" + nutzlast, "-o", "/dev/null", v.cloud + "/v1/salden"});
    b.sekunden += std::chrono::duration<double>(Uhr::now() - t0).count();
    if (rc != 0) {
      b.ok = false;
      fehlerSetzen(b, "curl endete mit " + std::to_string(rc));
    }
    return b;
  };

  std::printf("A = Dienst::Zyklus (Tor, Snapshot, Payload, Hash, Outbox, Zustellung über mTLS)\n"
              "B = dieselben Zeilen per COPY … TO STDOUT + curl lädt dieselben Bytes mit demselben Zertifikat hoch\n\n");
  std::printf("%-5s %-5s %8s %8s %7s %13s %12s %10s\n", "Lauf", "Folge", "A s", "B s", "A/B", "A Spitze MB",
              "Upload MB", "Spitze/JSON");
  std::vector<double> ta, tb;
  double maxFaktor = 0;
  for (std::int64_t lauf = 1; lauf <= laeufe; ++lauf) {
    // Odd runs start with A, even runs with B, so caches warmed by the first side do not favour
    // the same one each time.
    const bool aZuerst = lauf % 2 == 1;
    Messung a, b;
    if (aZuerst) {
      a = imKind([&] { return seiteZyklus(v, ""); });
      cloudLeeren(v);
      b = imKind(seiteB);
    } else {
      b = imKind(seiteB);
      cloudLeeren(v);
      a = imKind([&] { return seiteZyklus(v, ""); });
    }
    cloudLeeren(v);
    if (!a.ok || !b.ok) {
      std::cerr << "Fehler: " << (a.ok ? b.fehler : a.fehler) << "\n";
      return 1;
    }
    ta.push_back(a.sekunden);
    tb.push_back(b.sekunden);
    // Rise of the peak per uploaded byte: 200 MB before, 350 MB at the peak and a 100 MB upload
    // give 1.5.
    const double faktor = static_cast<double>(a.spitze - a.rssVor) / static_cast<double>(a.bytes);
    // Memory is judged by the worst run, time by the medians.
    maxFaktor = std::max(maxFaktor, faktor);
    std::printf("%-5lld %-5s %8.2f %8.2f %7.2f %13.1f %12.1f %10.2f\n", static_cast<long long>(lauf),
                aZuerst ? "A,B" : "B,A", a.sekunden, b.sekunden, a.sekunden / b.sekunden,
                (a.spitze - a.rssVor) / 1e6, a.bytes / 1e6, faktor);
  }
  // The earlier figures stand beside the new ones.
  std::printf("\nMedian A %.2f s, Median B %.2f s\n", median(ta), median(tb));
  std::printf("%-22s %8s %12s %12s %8s\n", "", "jetzt", "zuvor", "davor", "Ziel");
  std::printf("%-22s %8.2f %12s %12s %8s\n", "Zeit A/B", median(ta) / median(tb), "0,88–1,02", "0,88–1,02", "≤ 1,0");
  std::printf("%-22s %8.2f %12s %12s %8s\n", "Spitze / Upload-JSON", maxFaktor, "2,13", "3,04", "≤ 1,5");
  std::printf("(davor: Einreihen hielt den Datensatzbaum, das Upload-JSON in einem Puffer und die Kopie von LMDB zugleich;\n"
              " zuvor: der Datensatzbaum aus Build neben dem reservierten Wert, und Faellig kopierte den Upload;\n"
              " jetzt: die Buchungen gepackt, das JSON in einem Durchgang in den Wert, gesendet aus der Datei)\n");
  std::filesystem::remove_all(v.ordner);
  return 0;
}
