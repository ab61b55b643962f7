// Child processes with a time limit on Windows: arguments through the command line unchanged,
// exit status, output, the kill after the limit, the cap on captured output, a missing program.
// The child is this test program itself, running one of the Kind tests below.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "plattform/datei.h"
#include "plattform/prozess.h"

namespace vtro::plattform {
namespace {

using namespace std::chrono_literals;

bool alsKind() { return std::getenv("VTRO_PROZESS_KIND") != nullptr; }

std::string selbst() {
  wchar_t puffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, puffer, MAX_PATH);
  std::string s;
  for (DWORD i = 0; i < n; ++i) s.push_back(static_cast<char>(puffer[i]));  // the test's path is ASCII
  return s;
}

// In the child: the arguments after "--" as they arrived, separated by '|', then status 3.
TEST(Kind, ArgumenteZeigen) {
  if (!alsKind()) GTEST_SKIP();
  const auto& argv = ::testing::internal::GetArgvs();
  bool danach = false;
  for (const auto& a : argv) {
    if (danach) std::printf("%s|", a.c_str());
    if (a == "--") danach = true;
  }
  std::fprintf(stderr, "fehler\n");
  std::fflush(nullptr);
  std::_Exit(3);
}

TEST(Kind, Schlafen) {
  if (!alsKind()) GTEST_SKIP();
  std::this_thread::sleep_for(60s);
}

TEST(Kind, VielAusgeben) {
  if (!alsKind()) GTEST_SKIP();
  const std::string block(4096, 'x');
  for (int i = 0; i < 256; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(nullptr);
  std::_Exit(0);
}

TEST(ProgrammLaufen, AusgabeStatusFristUndObergrenze) {
  if (alsKind()) GTEST_SKIP();
  UmgebungSetzen("VTRO_PROZESS_KIND", "1");
  const std::string p = selbst();
  const std::string nur = "--gtest_filter=Kind.";

  // Arguments reach the program unchanged: blanks, quotes, backslashes before quotes, empty.
  const std::vector<std::string> args = {"a b", "say \"hi\"", "C:\\Pfad mit\\", "\\\\\"", "", "*", "%PATH%"};
  std::vector<std::string> aufruf = {nur + "ArgumenteZeigen", "--"};
  aufruf.insert(aufruf.end(), args.begin(), args.end());
  auto r = ProgrammLaufen({p, aufruf, 60s});
  ASSERT_TRUE(r) << r.error().Text();
  std::string erwartet;
  for (const auto& a : args) erwartet += a + "|";
  EXPECT_TRUE(r->aus.ends_with(erwartet)) << r->aus;  // after the test framework's own lines
  EXPECT_NE(r->err.find("fehler"), std::string::npos);
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->abgelaufen);

  const auto vorher = std::chrono::steady_clock::now();
  auto lang = ProgrammLaufen({p, {nur + "Schlafen"}, 2s});
  ASSERT_TRUE(lang) << lang.error().Text();
  EXPECT_TRUE(lang->abgelaufen);
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 30s);

  // More output than kept: the program still runs to its end.
  auto viel = ProgrammLaufen({p, {nur + "VielAusgeben"}, 60s, 1000});
  ASSERT_TRUE(viel) << viel.error().Text();
  EXPECT_EQ(viel->aus.size(), 1000u);
  EXPECT_EQ(viel->status, 0);
  EXPECT_FALSE(viel->abgelaufen);

  UmgebungSetzen("VTRO_PROZESS_KIND", "");
  auto fehlt = ProgrammLaufen({"vtro-gibt-es-nicht", {}, 10s});
  ASSERT_FALSE(fehlt);
  ASSERT_NE(fehlt.error().Als<Systemfehler>(), nullptr);
  EXPECT_EQ(fehlt.error().Als<Systemfehler>()->nummer, ENOENT);
}

}  // namespace
}  // namespace vtro::plattform
