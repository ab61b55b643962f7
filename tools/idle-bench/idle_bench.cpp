// vtro-idle-bench: what a running connector costs while it has nothing to do.
//
// Starts `vtro-connector run --vordergrund` against a generated customer database and the test
// cloud (both from the test fixtures), waits until the first upload is delivered, then watches
// the process for the given number of minutes: CPU time (user + system) as a share of one core,
// resident memory (sampled every second, and the kernel's high-water mark). Needs the
// VTRO_TEST_PG_* variables of a throwaway cluster (idle-bench.sh starts one).
//   vtro-idle-bench [MINUTEN]   (default 10)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dienst.h"
#include "cmd/testwelt.h"

namespace {

using namespace vtro;
using namespace vtro::cmd::test;

struct Messung {
  double cpuSekunden = 0;
  long rssKB = 0, hwmKB = 0;
};

Messung miss(pid_t pid) {
  Messung m;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string inhalt((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name in parentheses: utime and stime are fields 14 and 15.
  std::istringstream rest(inhalt.substr(inhalt.rfind(')') + 2));
  std::string feld;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> feld; ++i) {
    if (i == 14) utime = std::stol(feld);
    if (i == 15) {
      stime = std::stol(feld);
      break;
    }
  }
  m.cpuSekunden = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string z; std::getline(status, z);) {
    if (z.rfind("VmRSS:", 0) == 0) m.rssKB = std::stol(z.substr(6));
    if (z.rfind("VmHWM:", 0) == 0) m.hwmKB = std::stol(z.substr(6));
  }
  return m;
}

// Where the resident memory lies, from /proc/PID/smaps: anonymous memory (heap, arenas, stacks),
// the program, the state file, shared libraries, and among them those this measuring program
// (the same engine libraries, no setup window) does not load: the window's toolkit and what it
// draws in.
struct Aufteilung {
  long anonKB = 0, programmKB = 0, zustandKB = 0, bibliothekenKB = 0, fremdKB = 0, sonstKB = 0;
  std::vector<std::pair<long, std::string>> fremd;
};

std::set<std::string> eigeneBibliotheken() {
  std::set<std::string> b;
  std::ifstream maps("/proc/self/maps");
  for (std::string z; std::getline(maps, z);) {
    const auto pos = z.find('/');
    if (pos != std::string::npos && z.find(".so", pos) != std::string::npos) b.insert(z.substr(pos));
  }
  return b;
}

Aufteilung aufteilen(pid_t pid, const std::string& programm) {
  const auto eigene = eigeneBibliotheken();
  std::map<std::string, long> jePfad;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string pfad;
  for (std::string z; std::getline(smaps, z);) {
    if (z.rfind("Rss:", 0) == 0) {
      jePfad[pfad] += std::stol(z.substr(4));
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    if (z.empty() || !std::isxdigit(static_cast<unsigned char>(z[0])) || z.find('-') == std::string::npos ||
        z.find(':') < z.find(' '))
      continue;
    std::istringstream kopf(z);
    std::string bereich, rechte, versatz, geraet, inode;
    kopf >> bereich >> rechte >> versatz >> geraet >> inode;
    pfad.clear();
    std::getline(kopf >> std::ws, pfad);
  }
  Aufteilung a;
  for (const auto& [p, kb] : jePfad) {
    if (p.empty() || p[0] == '[')
      a.anonKB += kb;
    else if (p == programm)
      a.programmKB += kb;
    else if (p.find("state.db") != std::string::npos)
      a.zustandKB += kb;
    else if (p.find(".so") != std::string::npos) {
      a.bibliothekenKB += kb;
      if (!eigene.contains(p)) {
        a.fremdKB += kb;
        a.fremd.emplace_back(kb, p.substr(p.rfind('/') + 1));
      }
    } else
      a.sonstKB += kb;
  }
  std::sort(a.fremd.rbegin(), a.fremd.rend());
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int minuten = argc > 1 ? std::atoi(argv[1]) : 10;
  if (!testpg::FehlendeUmgebung().empty()) {
    std::fprintf(stderr, "Fehler: %s\n", testpg::FehlendeUmgebung().c_str());
    return 1;
  }
  // Bookings up to today, so that the last completed month has some and is uploaded once.
  const auto jetzt = timeutil::Jetzt(*timeutil::Zeitzone());
  const auto anfang = timeutil::PlusTage(app::LetzterAbgeschlossenerMonat(jetzt), -60);
  Welt w({.Partner = 300, .Ladungstraeger = 8, .Buchungen = 20000,
          .Start = timeutil::TageSeitEpoche(static_cast<int>(anfang.year()), static_cast<unsigned>(anfang.month()), 1) *
                   86400,
          .SpanneTage = 120});
  w.umgebung["VTRO_POLL_INTERVAL_S"] = "45";
  w.umgebung["VTRO_COMMAND_WAIT_S"] = "25";
  Prozess p(w, {"run", "--vordergrund"}, w.ordner / "err.txt");
  if (!warteAufZeile(w.log(), "Upload zugestellt", 1, std::chrono::minutes(2))) {
    std::fprintf(stderr, "Fehler: kein Upload zugestellt\n%s", Lies(w.ordner / "err.txt").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Messung vorher = miss(p.pid);
  const auto anfragenVorher = w.cloud->Anfragen().size();
  const auto start = std::chrono::steady_clock::now();
  long rssMax = vorher.rssKB;
  while (std::chrono::steady_clock::now() - start < std::chrono::minutes(minuten)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rssMax = std::max(rssMax, miss(p.pid).rssKB);
  }
  const Messung nachher = miss(p.pid);
  const Aufteilung auf = aufteilen(p.pid, std::filesystem::canonical("/proc/" + std::to_string(p.pid) + "/exe").string());
  const double sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto alle = zeilen(Lies(w.log()));
  kill(p.pid, SIGTERM);
  const int status = p.warte();

  const double cpu = nachher.cpuSekunden - vorher.cpuSekunden;
  std::printf("Leerlauf über %.0f s (nach dem ersten zugestellten Upload):\n", sekunden);
  std::printf("  CPU-Zeit:              %.2f s = %.4f %% eines Kerns (Ziel < 0,1 %%)\n", cpu, 100.0 * cpu / sekunden);
  std::printf("  Resident (am Ende):    %.1f MB\n", nachher.rssKB / 1024.0);
  std::printf("  Resident (Höchstwert): %.1f MB je Sekunde gemessen, %.1f MB Hochwassermarke des Kernels "
              "(Ziel < 30 MB)\n",
              rssMax / 1024.0, nachher.hwmKB / 1024.0);
  std::printf("  Aufteilung am Ende:    anonym (Heap, Arenen, Stapel) %.1f MB, Programm %.1f MB, Zustandsdatei %.1f MB, "
              "Bibliotheken %.1f MB, Sonstiges %.1f MB\n",
              auf.anonKB / 1024.0, auf.programmKB / 1024.0, auf.zustandKB / 1024.0, auf.bibliothekenKB / 1024.0,
              auf.sonstKB / 1024.0);
  std::printf("  davon Bibliotheken, die nur das Einrichtungsfenster braucht (dieses Messprogramm ohne Fenster lädt sie "
              "nicht): %.1f MB in %zu Dateien, voran",
              auf.fremdKB / 1024.0, auf.fremd.size());
  for (std::size_t i = 0; i < auf.fremd.size() && i < 6; ++i)
    std::printf("%s %s %.1f MB", i == 0 ? "" : ",", auf.fremd[i].second.c_str(), auf.fremd[i].first / 1024.0);
  std::printf("\n");
  std::printf("  Anfragen an die Cloud: %zu, Protokollzeilen: %zu, Ende mit Status %d\n",
              w.cloud->Anfragen().size() - anfragenVorher, alle.size(), status);
  return status == 0 ? 0 : 1;
}
