// Child processes with a time limit: output, exit status, the kill after the limit, the cap on
// captured output, and a program that does not exist.
#include <gtest/gtest.h>
#include <signal.h>

#include "plattform/datei.h"
#include "plattform/prozess.h"

namespace vtro::plattform {
namespace {

using namespace std::chrono_literals;

TEST(ProgrammLaufen, AusgabeStatusFristUndObergrenze) {
  // Arguments reach the program unchanged, without a shell in between.
  auto r = ProgrammLaufen({"sh", {"-c", "printf '%s|' \"$@\"; echo fehler >&2; exit 3", "x", "a b", "$HOME", "*"}, 10s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->aus, "a b|$HOME|*|");
  EXPECT_EQ(r->err, "fehler\n");
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->abgelaufen);

  const auto vorher = std::chrono::steady_clock::now();
  auto lang = ProgrammLaufen({"sleep", {"30"}, 300ms});
  ASSERT_TRUE(lang);
  EXPECT_TRUE(lang->abgelaufen);
  EXPECT_EQ(lang->status, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 5s);

  // More output than kept: the program still runs to its end.
  auto viel = ProgrammLaufen({"head", {"-c", "1000000", "/dev/zero"}, 10s, 1000});
  ASSERT_TRUE(viel);
  EXPECT_EQ(viel->aus.size(), 1000u);
  EXPECT_EQ(viel->status, 0);
  EXPECT_FALSE(viel->abgelaufen);

  auto fehlt = ProgrammLaufen({"vtro-gibt-es-nicht", {}, 10s});
  ASSERT_FALSE(fehlt);
  ASSERT_NE(fehlt.error().Als<Systemfehler>(), nullptr);
  EXPECT_EQ(fehlt.error().Als<Systemfehler>()->nummer, ENOENT);
}

}  // namespace
}  // namespace vtro::plattform
