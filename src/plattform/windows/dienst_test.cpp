// The service host and the service control against the service control manager (run under
// wine, which is faithful for create, start, stop, query and delete and for the dispatcher
// outside the manager). Delayed start, failure actions, LocalSystem and elevation are not
// checked here: wine only imitates them.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dienst/dienst.h"

namespace vtro::dienst {
namespace {

using namespace std::chrono_literals;

// The probe's path as Windows writes it.
std::string probe() {
  std::string p = VTRO_WIRT_PROBE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

bool warteAufZustand(const std::string& name, const std::string& wort) {
  const auto ende = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < ende) {
    auto z = Zustand(name);
    if (z && *z == wort) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Off by default: wine sometimes runs the service main of a process that the manager did not
// start (seen in about half of the runs here); otherwise it answers error 1063 after 10 s, as
// Windows does at once. Run with --gtest_also_run_disabled_tests on a Windows host.
TEST(Scm, DISABLED_AusserhalbDesDienstverwaltersLaeuftNichts) {
  ASSERT_TRUE(Zustand("vtro-connector"));
  bool gerufen = false;
  auto s = Laufen("vtro-connector", [&](const basis::Kontext&) -> basis::Status {
    gerufen = true;
    return basis::Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Dienst vtro-connector: ", 0), 0u) << s.error().Text();
  EXPECT_FALSE(gerufen);
}

// Registers the probe as a plain service, as Installieren does before it sets the identity's
// further settings (delayed start, recovery), which wine does not hold.
void anlegen(const std::string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  const std::wstring n(name.begin(), name.end());
  std::wstring befehl;
  for (char c : probe() + " 15000 folgsam") befehl += static_cast<wchar_t>(c);
  SC_HANDLE d = CreateServiceW(scm, n.c_str(), n.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, befehl.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(d, nullptr) << GetLastError();
  CloseServiceHandle(d);
  CloseServiceHandle(scm);
}

TEST(Scm, EinrichtenStartenAnhaltenEntfernen) {
  const std::string name = "vtro-connector-test-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(Zustand(name).value(), "nicht eingerichtet");
  // Where the manager refuses a part of the identity, nothing stays registered.
  if (auto r = Installieren(name, Anzeigename, Beschreibung, probe(), {"15000", "folgsam"}); !r) {
    EXPECT_EQ(r.error().Text().rfind("Dienst " + name + " nicht anlegbar: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(Zustand(name).value(), "nicht eingerichtet");
    anlegen(name);
  }
  EXPECT_EQ(Zustand(name).value(), "angehalten");
  auto nochmal = Installieren(name, Anzeigename, Beschreibung, probe(), {"15000", "folgsam"});
  ASSERT_FALSE(nochmal);
  EXPECT_EQ(nochmal.error().Text(), "der Dienst " + name + " existiert bereits — erst `dienst entfernen`");

  auto stopp = Anhalten(name);
  ASSERT_FALSE(stopp);
  EXPECT_EQ(stopp.error().Text().rfind("Dienst " + name + " nicht anhaltbar: ", 0), 0u) << stopp.error().Text();

  ASSERT_TRUE(Starten(name));
  EXPECT_TRUE(warteAufZustand(name, "läuft"));
  auto zweimal = Starten(name);
  ASSERT_FALSE(zweimal);
  EXPECT_EQ(zweimal.error().Text().rfind("Dienst " + name + " nicht startbar: ", 0), 0u);
  auto angehalten = Anhalten(name);
  EXPECT_TRUE(angehalten) << angehalten.error().Text();
  EXPECT_EQ(Zustand(name).value(), "angehalten");

  ASSERT_TRUE(Entfernen(name));
  EXPECT_TRUE(warteAufZustand(name, "nicht eingerichtet"));
  auto weg = Entfernen(name);
  ASSERT_FALSE(weg);
  EXPECT_EQ(weg.error().Text(), "der Dienst " + name + " ist nicht eingerichtet");
}

}  // namespace
}  // namespace vtro::dienst
