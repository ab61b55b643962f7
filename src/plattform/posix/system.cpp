// Linux realisation of the platform layer.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "plattform/plattform.h"

#include "plattform/posix/intern.h"

namespace vtro::plattform {
namespace {

class Posix final : public Plattform {
 public:
  std::string Umgebung(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }

  // Unset or empty: /var/lib, the place the service, sudo and a login shell agree on.
  std::string ProgramData() const override {
    std::string pd = Umgebung("ProgramData");
    return pd.empty() ? "/var/lib" : pd;
  }

  std::string Schreibtisch() const override {
    const std::string xdg = Umgebung("XDG_DESKTOP_DIR");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    const std::string heim = Umgebung("HOME");
    return heim.empty() ? "" : heim + "/Desktop";
  }

  // systemd sets INVOCATION_ID for every unit it starts and puts the process into the
  // unit's cgroup; both must point at our service.
  basis::Ergebnis<bool> AlsDienstGestartet() const override {
    if (Umgebung("INVOCATION_ID").empty()) return false;
    std::ifstream f("/proc/self/cgroup");
    if (!f) return basis::Error("Prozessgruppe nicht lesbar (/proc/self/cgroup)");
    const std::string einheit = "/" + std::string(DienstName) + ".service";
    for (std::string zeile; std::getline(f, zeile);) {
      if (zeile.size() >= einheit.size() &&
          zeile.compare(zeile.size() - einheit.size(), einheit.size(), einheit) == 0)
        return true;
    }
    return false;
  }

  std::function<void()> KonsoleAnhaengen() override {
    return [] {};
  }

  void Hinweisfenster(std::string_view titel, std::string_view text) override {
    std::cerr << titel << "\n" << text << "\n";
    std::cerr.flush();
  }

  Einmaligkeit EinmaligSichern(std::string_view name) override { return posix::EinmaligSichern(name, "/run/lock"); }

  std::function<void()> StopSignaleHaken(std::function<void()> beiSignal) override {
    return posix::StopSignaleHaken(std::move(beiSignal));
  }

  std::function<bool()> SignaleAufschieben() override {
    // A closed terminal (SIGHUP) must not cut the work off either.
    return aufschiebenMit(*this, [](std::function<void()> f) {
      return posix::SignaleHaken({SIGINT, SIGTERM, SIGHUP}, [f = std::move(f)](int) { f(); });
    });
  }
};

}  // namespace

Plattform& System() {
  static Posix p;
  return p;
}

}  // namespace vtro::plattform
