// For tests: a service host under the real manager whose work ignores the cancellation, with
// the budget (ms) from the first argument; with the second argument "folgsam" the work ends
// when it is cancelled. Ends like the connector's entry: the error line, then at once when the
// work was given up.
#include <atomic>
#include <cstdio>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "dienstwirt/dienstwirt.h"

namespace {

// What the work uses. Its destructor runs only on an ordinary exit; the work reports it.
struct Werkzeug {
  std::atomic<bool> weg{false};
  ~Werkzeug() { weg = true; }
};
Werkzeug werkzeug;

}  // namespace

int main(int argc, char** argv) {
  using namespace vtro;
  dienstwirt::Fristen f;
  if (argc > 1) f.budget = std::chrono::milliseconds(std::stoi(argv[1]));
  const bool folgsam = argc > 2 && std::string(argv[2]) == "folgsam";
  auto s = dienstwirt::Laufen(
      "vtro-connector",
      [folgsam](const basis::Kontext& ktx) -> basis::Status {
        while (!(folgsam && ktx.Beendet())) {
          if (werkzeug.weg) std::fputs("zerstoert\n", stderr);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return basis::Ok();
      },
      plattform::SystemDienstverwalter(), dienstwirt::SystemZeitgeber(), f);
  if (!s) std::cerr << "Fehler: " << s.error().Text() << "\n";
  const int status = s ? 0 : 1;
  if (dienstwirt::ArbeitAufgegeben()) plattform::SofortBeenden(status);
  return status;
}
