// The end of the log as the diagnosis shows it, on files of every shape.
#include "wartung/diagnose.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "einrichtung/testordner.h"

namespace vtro::wartung {
namespace {

class Protokollende : public ::testing::Test {
 protected:
  void schreibe(const std::string& inhalt) { std::ofstream(datei, std::ios::binary) << inhalt; }

  // Removed with everything in it when the test ends, also after a failure.
  einrichtung::test::PrivaterOrdner privat{"vtro-diagnose-"};
  std::string ordner = privat.Pfad();
  std::string datei = ordner + "/connector.log";
};

TEST_F(Protokollende, ZeigtDieLetztenNZeilenInDateireihenfolge) {
  std::string zehn;
  for (int i = 1; i <= 10; ++i) zehn += "z" + std::to_string(i) + "\n";
  struct Fall {
    std::string inhalt;
    std::int64_t n;
    std::vector<std::string> erwartet;
  };
  const std::string ohneSchluss = "a\nb";
  const Fall faelle[] = {
      {zehn, 3, {"z8", "z9", "z10"}},
      {"a\nb\n", 3, {"a", "b"}},
      {zehn, 0, {}},
      {zehn, -1, {}},
      // A huge n allocates nothing ahead; the result is the whole file.
      {"a\nb\n", 1000000000, {"a", "b"}},
      {ohneSchluss, 5, {"a", "b"}},
      {"a\r\nb\r\n\r\n", 5, {"a", "b", ""}},
      // Only the CR before the newline goes; one inside the line stays.
      {"a\rb\n", 5, {"a\rb"}},
      {"", 5, {}},
      // Damaged bytes are passed on as they are (the report's writer makes them valid).
      {"ok\n\xff\xfe kaputt\n", 5, {"ok", "\xff\xfe kaputt"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(::testing::PrintToString(f.inhalt) + " n=" + std::to_string(f.n));
    schreibe(f.inhalt);
    EXPECT_EQ(LetzteZeilen(datei, f.n), f.erwartet);
  }
}

TEST_F(Protokollende, UeberlangeZeileWirdUebersprungenUndDasEchteEndeGezeigt) {
  const std::string lang(2 * 1024 * 1024, 'x');
  const std::string grenze(1024 * 1024, 'g');  // exactly 1 MiB still counts
  schreibe("vorher\n" + lang + "\nmitte\n" + grenze + "\r\n" + grenze + "g\nende1\nende2\n");
  const auto z = LetzteZeilen(datei, 4);
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(z[0], "mitte");
  EXPECT_EQ(z[1], grenze);
  EXPECT_EQ(z[2], "ende1");
  EXPECT_EQ(z[3], "ende2");
  // A too long last line without newline is skipped as well.
  schreibe("a\nb\n" + lang);
  EXPECT_EQ(LetzteZeilen(datei, 5), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Protokollende, NichtLesbarIstEineZeileMitDemGrund) {
  const auto fehlt = LetzteZeilen(ordner + "/fehlt.log", 5);
  ASSERT_EQ(fehlt.size(), 1u);
  EXPECT_EQ(fehlt[0].rfind("Protokoll nicht lesbar: open " + ordner + "/fehlt.log: ", 0), 0u) << fehlt[0];
  const auto ordnerStatt = LetzteZeilen(ordner, 5);
  ASSERT_EQ(ordnerStatt.size(), 1u);
  EXPECT_EQ(ordnerStatt[0].rfind("Protokoll nicht lesbar: ", 0), 0u) << ordnerStatt[0];
}

}  // namespace
}  // namespace vtro::wartung
