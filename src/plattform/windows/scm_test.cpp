// The service host and the service control against the service control manager (run under
// wine, which is faithful for create, start, stop, query and delete). The registration with
// its whole identity (delayed start, failure actions, LocalSystem) and the dispatcher outside
// the manager are checked on a Windows host; under wine those cases are skipped with their
// reason.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dienstwirt/dienstwirt.h"
#include "plattform/stoerung.h"
#include "plattform/windows/unter_wine.h"

namespace vtro::dienstwirt {
namespace {

using namespace std::chrono_literals;

// The probe: beside this test program (the host test kit), else the build's, as Windows writes
// the path.
std::string probe() {
  char eigen[MAX_PATH];
  std::string daneben(eigen, GetModuleFileNameA(nullptr, eigen, MAX_PATH));
  daneben = daneben.substr(0, daneben.find_last_of("\\/") + 1) + "wirt_probe.exe";
  if (GetFileAttributesA(daneben.c_str()) != INVALID_FILE_ATTRIBUTES) return daneben;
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

// Outside the manager the dispatcher refuses at once (error 1063) and the work never runs.
TEST(Scm, AusserhalbDesDienstverwaltersLaeuftNichts) {
  if (plattform::windows::UnterWine())
    GTEST_SKIP() << "nur auf einem Windows-Rechner: wine führt den Dienst-Hauptteil eines Prozesses, den der "
                    "Dienstverwalter nicht gestartet hat, manchmal trotzdem aus (sonst Fehler 1063 nach 10 s)";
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

// Registers the probe as a plain service (own process, started on demand): the fixture for
// the control operations, not Installieren, whose identity wine does not take.
void schlichtAnlegen(const std::string& name) {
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

// The registration with the whole identity. Read back on a Windows host: LocalSystem, automatic
// start delayed, the three restarts; wine refuses the delayed start ("Invalid level").
TEST(Scm, Installieren) {
  const std::string name = "vtro-connector-test-i" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(Zustand(name).value(), "nicht eingerichtet");
  auto r = Installieren(name, Anzeigename, Beschreibung, probe(), {"15000", "folgsam"});
  if (!r && plattform::windows::UnterWine()) {
    // Where the manager refuses a part of the identity, nothing stays registered.
    EXPECT_EQ(Zustand(name).value(), "nicht eingerichtet");
    GTEST_SKIP() << "nur auf einem Windows-Rechner: wine nimmt die Dienstidentität nicht ganz an: "
                 << r.error().Text();
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Zustand(name).value(), "angehalten");
  auto nochmal = Installieren(name, Anzeigename, Beschreibung, probe(), {"15000", "folgsam"});
  ASSERT_FALSE(nochmal);
  EXPECT_EQ(nochmal.error().Text(), "der Dienst " + name + " existiert bereits — erst `dienst entfernen`");

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  const std::wstring n(name.begin(), name.end());
  SC_HANDLE d = OpenServiceW(scm, n.c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(d, nullptr);
  std::vector<char> puffer(8192);
  DWORD noetig = 0;
  ASSERT_TRUE(QueryServiceConfigW(d, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(puffer.data()),
                                  static_cast<DWORD>(puffer.size()), &noetig));
  const auto* k = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(puffer.data());
  EXPECT_EQ(k->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(k->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(k->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(std::wstring(k->lpServiceStartName), L"LocalSystem");
  SERVICE_DELAYED_AUTO_START_INFO verzoegert{};
  ASSERT_TRUE(QueryServiceConfig2W(d, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&verzoegert),
                                   sizeof verzoegert, &noetig));
  EXPECT_TRUE(verzoegert.fDelayedAutostart);
  ASSERT_TRUE(QueryServiceConfig2W(d, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(puffer.data()),
                                   static_cast<DWORD>(puffer.size()), &noetig));
  const auto* w = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(puffer.data());
  EXPECT_EQ(w->dwResetPeriod, 86400u);
  ASSERT_EQ(w->cActions, 3u);
  const DWORD warten[3] = {15000, 60000, 300000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(w->lpsaActions[i].Delay, warten[i]) << i;
  }
  CloseServiceHandle(d);
  CloseServiceHandle(scm);
  ASSERT_TRUE(Entfernen(name));
  EXPECT_TRUE(warteAufZustand(name, "nicht eingerichtet"));
}

TEST(Scm, StartenAnhaltenEntfernen) {
  const std::string name = "vtro-connector-test-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(Zustand(name).value(), "nicht eingerichtet");
  schlichtAnlegen(name);
  EXPECT_EQ(Zustand(name).value(), "angehalten");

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

// Elevation as the token tells it: Erhoeht reads the elevation flag; the integrity level of the
// same token is read here apart from it (high or above exactly when elevated).
TEST(Token, ErhoehungWieDieIntegritaetsstufe) {
  if (plattform::windows::UnterWine())
    GTEST_SKIP() << "nur auf einem Windows-Rechner: unter wine gilt jeder Prozess als erhöht";
  HANDLE t = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t));
  DWORD n = 0;
  GetTokenInformation(t, TokenIntegrityLevel, nullptr, 0, &n);
  std::vector<char> b(n);
  ASSERT_TRUE(GetTokenInformation(t, TokenIntegrityLevel, b.data(), n, &n));
  CloseHandle(t);
  const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(b.data())->Label.Sid;
  const DWORD stufe = *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
  EXPECT_EQ(Erhoeht(), stufe >= SECURITY_MANDATORY_HIGH_RID) << "Integritätsstufe " << stufe;
}

// The recovery actions refused after the service was created: the service goes again.
TEST(Scm, OhneWiederherstellungBleibtKeinHalberDienst) {
  const std::string name = "vtro-connector-test-w" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(Zustand(name).value(), "nicht eingerichtet");
  int gefragt = 0;
  plattform::StoerungSetzen([&](std::string_view vorgang, const std::string& pfad) {
    if (vorgang != "wiederherstellung" || pfad != name) return 0;
    ++gefragt;
    return EACCES;
  });
  auto r = Installieren(name, Anzeigename, Beschreibung, probe(), {"15000", "folgsam"});
  plattform::StoerungSetzen({});
  ASSERT_FALSE(r);
  if (gefragt == 0 && plattform::windows::UnterWine())
    GTEST_SKIP() << "nur auf einem Windows-Rechner: wine nimmt die Dienstidentität schon vor den Wiederherstellungsaktionen nicht an: "
                 << r.error().Text();
  EXPECT_EQ(gefragt, 1);
  EXPECT_EQ(r.error().Text().rfind("Wiederherstellungsaktionen nicht setzbar: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(Zustand(name).value(), "nicht eingerichtet");
}

}  // namespace
}  // namespace vtro::dienstwirt
