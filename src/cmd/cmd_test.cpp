#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "cmd/befehl.h"

using namespace vtro;

namespace {

struct Lauf {
  int status;
  std::string aus, err;
};

Lauf starte(std::vector<std::string> args, plattform::FakePlattform& p) {
  std::ostringstream aus, err;
  std::istringstream ein;
  int st = cmd::hauptlauf(args, aus, err, ein, p);
  return {st, aus.str(), err.str()};
}

// Runs the real executable; captures stdout, and stderr into a file.
Lauf programm(const std::string& args) {
  // Tests of this binary run in parallel processes: one file per process and call.
  static int nr = 0;
  const std::string errDatei =
      ::testing::TempDir() + "/cmd_test_err_" + std::to_string(::getpid()) + "_" + std::to_string(nr++) + ".txt";
  const std::string befehl = std::string(VTRO_CONNECTOR_BIN) + " " + args + " 2>" + errDatei;
  Lauf l{};
  FILE* f = ::popen(befehl.c_str(), "r");
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) l.aus.append(buf.data(), n);
  l.status = WEXITSTATUS(::pclose(f));
  FILE* e = std::fopen(errDatei.c_str(), "r");
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), e)) > 0;) l.err.append(buf.data(), n);
  std::fclose(e);
  std::remove(errDatei.c_str());
  return l;
}

}  // namespace

TEST(Entry, VersionZweiZeilen) {
  for (const char* wort : {"version", "-v", "--version"}) {
    Lauf l = programm(wort);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.aus, cmd::ConnectorVersion() + "\n  vtro_ext-Schema:   1.4.0\n") << wort;
  }
  const std::string v = cmd::ConnectorVersion();
  ASSERT_TRUE(v.starts_with("1.1.0+"));
  // Either a short revision (7 hex digits) or the marked fallback of a build outside git.
  const std::string rev = v.substr(6);
  EXPECT_TRUE(rev == "ohne-git" || (rev.size() == 7 && rev.find_first_not_of("0123456789abcdef") == std::string::npos))
      << v;
}

TEST(Entry, UnbekannterBefehl) {
  Lauf l = programm("Version");
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.aus, cmd::Hilfetext());
  EXPECT_EQ(l.err, "Fehler: unbekannter Befehl \"Version\"\n");
}

TEST(Entry, Hilfe) {
  plattform::FakePlattform p;
  for (const char* wort : {"help", "-h", "--help"}) {
    Lauf l = starte({wort}, p);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.aus, cmd::Hilfetext());
    EXPECT_EQ(l.err, "");
  }
  const std::string_view h = cmd::Hilfetext();
  EXPECT_TRUE(h.starts_with("vtro-connector — On-Premises-Connector für Veltrano Orvena\n"));
  EXPECT_NE(h.find("\nKonfiguration — Umgebungsvariable, sonst Datei, sonst Vorgabe:\n"), std::string::npos);
  for (auto name : config::Namen) EXPECT_NE(h.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  for (const auto& b : cmd::Befehle())
    EXPECT_NE(h.find("  vtro-connector " + std::string(b.wort)), std::string::npos) << b.wort;
}

TEST(Entry, VorgabebefehlUndKonsole) {
  plattform::FakePlattform p;
  // Outside the service manager (or when that cannot be told): einrichten; no console attach.
  // The setup's dialogue reads standard input: here it ends at once.
  const int einAlt = ::dup(0);
  const int leer = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(einAlt, 0);
  ASSERT_EQ(::dup2(leer, 0), 0);
  for (basis::Ergebnis<bool> dienst : {basis::Ergebnis<bool>(false), basis::Ergebnis<bool>(basis::Error("x"))}) {
    p.alsDienst = dienst;
    Lauf l = starte({}, p);
    EXPECT_EQ(l.status, 1);
    EXPECT_TRUE(l.aus.starts_with("Veltrano Orvena — Einrichtung ")) << l.aus;
  }
  ::dup2(einAlt, 0);
  ::close(einAlt);
  ::close(leer);
  EXPECT_EQ(p.konsoleAngehaengt, 0);
  p.alsDienst = true;
  // Under the service manager: run, which takes and releases the single-instance lock (and
  // here fails on the test environment's incomplete configuration).
  Lauf l = starte({}, p);
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(p.einmaligFreigegeben, 1) << l.err;
  EXPECT_EQ(p.konsoleAngehaengt, 0);
  // With arguments the console is attached and restored afterwards.
  (void)starte({"version"}, p);
  EXPECT_EQ(p.konsoleAngehaengt, 1);
  EXPECT_EQ(p.konsoleWiederhergestellt, 1);
}

TEST(Entry, UmgebungOderStandard) {
  ::setenv("VTRO_LOG_LEVEL", "warn", 1);
  EXPECT_EQ(cmd::umgebungOderStandard("VTRO_LOG_LEVEL", [] { return std::string("std"); }), "warn");
  ::setenv("VTRO_LOG_LEVEL", "", 1);
  EXPECT_EQ(cmd::umgebungOderStandard("VTRO_LOG_LEVEL", [] { return std::string("std"); }), "std");
  ::unsetenv("VTRO_LOG_LEVEL");
}
