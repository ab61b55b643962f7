// vtro-testcloud: the local stand-in for the cloud's connector API, for the demo and for
// trying the connector by hand. Serves until interrupted (Ctrl+C or SIGTERM).
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "basis/flags.h"
#include "certs/testcerts.h"
#include "testcloud/testcloud.h"

namespace {

// Returns the process exit code: 0 after help, certificate generation or a normal stop, 1 when
// generation or server start fails, 2 for unusable flags or missing TLS files.
int lauf(const std::vector<std::string>& args) {
  using namespace vtro;
  basis::Flags flags("vtro-testcloud");
  std::int64_t port = 8443, steuerPort = -1;
  bool http = false;
  std::string cert, key, clientCA, erzeugen, schnitt;
  flags.Zahl("port", &port, "N", "Port auf 127.0.0.1 (0: frei gewählt)");
  flags.Zahl("steuer-port", &steuerPort, "N", "Port der Steuer-API auf 127.0.0.1 (-1: keine, 0: frei gewählt)");
  flags.Schalter("http", &http, "Plain-HTTP statt HTTPS (für VTRO_DEV_MODE=1)");
  flags.Text("zertifikat", &cert, "DATEI", "Serverzertifikat (PEM)");
  flags.Text("schluessel", &key, "DATEI", "Schlüssel des Serverzertifikats (PEM)");
  flags.Text("client-ca", &clientCA, "DATEI", "CA, von der Client-Zertifikate stammen müssen (PEM)");
  flags.Text("zertifikate-erzeugen", &erzeugen, "VERZEICHNIS",
             "erzeugt Test-CA, Server- und Client-Zertifikate in VERZEICHNIS und endet");
  flags.Text("schnitt", &schnitt, "YYYY-MM-DD", "zusammengefasst_bis in den Upload-Antworten");
  if (auto st = flags.Parse(args, std::cerr); !st) return st.error().Ist(basis::ErrHilfe) ? 0 : 2;

  // Generation ends the run before the TLS file check below, so it works without any of the other
  // flags.
  if (!erzeugen.empty()) {
    auto satz = testcerts::ErzeugeSatz(erzeugen);
    if (!satz) {
      std::cerr << "Fehler: " << satz.error().Text() << "\n";
      return 1;
    }
    std::cout << "Zertifikate in " << erzeugen << ":\n"
              << "  CA:     " << satz->CA.CertDatei << "\n"
              << "  Server: " << satz->Server.CertDatei << " / " << satz->Server.KeyDatei << "\n"
              << "  Client: " << satz->Client.CertDatei << " / " << satz->Client.KeyDatei << "\n";
    return 0;
  }

  testcloud::Optionen o;
  o.Tls = !http;
  o.CertDatei = cert;
  o.KeyDatei = key;
  o.ClientCADatei = clientCA;
  o.Port = static_cast<int>(port);
  o.SteuerPort = static_cast<int>(steuerPort);
  if (o.Tls && (cert.empty() || key.empty() || clientCA.empty())) {
    std::cerr << "Fehler: für HTTPS sind --zertifikat, --schluessel und --client-ca nötig (oder --http)\n";
    return 2;
  }

  // Signals are taken by sigwait below, not by handlers; block them before threads start.
  sigset_t signale;
  sigemptyset(&signale);
  sigaddset(&signale, SIGINT);
  sigaddset(&signale, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so this has to precede Starte.
  // Otherwise SIGINT could hit a server thread with its default action and end the process before
  // Stoppe runs.
  pthread_sigmask(SIG_BLOCK, &signale, nullptr);

  auto cloud = testcloud::TestCloud::Starte(o);
  if (!cloud) {
    std::cerr << "Fehler: " << cloud.error().Text() << "\n";
    return 1;
  }
  if (!schnitt.empty()) (*cloud)->NenneSchnitt(schnitt);
  // BasisURL holds the port actually bound, so with --port 0 this line is how the user learns
  // which one was chosen.
  std::cout << "vtro-testcloud hört auf " << (*cloud)->BasisURL();
  if ((*cloud)->SteuerPort() > 0) std::cout << " (Steuerung: http://127.0.0.1:" << (*cloud)->SteuerPort() << ")";
  // The flush matters: the process now sleeps in sigwait, and a script reading the output through
  // a pipe would otherwise not see the URL.
  std::cout << std::endl;

  int sig = 0;
  // Stoppe joins threads and takes locks, which a signal handler must not do; here it runs in
  // ordinary thread context.
  sigwait(&signale, &sig);
  (*cloud)->Stoppe();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return lauf(std::vector<std::string>(argv + 1, argv + argc)); }
