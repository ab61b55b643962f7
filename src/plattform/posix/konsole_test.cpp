// Reading a console line on Linux: from a pipe, from a terminal with and without echo, and
// cancelled while waiting.
#include "plattform/konsole.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vtro::plattform {
namespace {

using namespace std::chrono_literals;

// Standard input replaced by `fd` for the life of this object.
struct Eingabe {
  explicit Eingabe(int fd) : alt(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~Eingabe() {
    ::dup2(alt, STDIN_FILENO);
    ::close(alt);
  }
  int alt;
};

bool echoAn(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

// What the terminal shows until nothing more comes for a moment.
std::string angezeigt(int master) {
  std::string s;
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 200) == 1) {
    char b[256];
    const ssize_t n = ::read(master, b, sizeof b);
    if (n <= 0) break;
    s.append(b, static_cast<std::size_t>(n));
  }
  return s;
}

TEST(ZeileLesen, ZeilenAusEinemRohrEinzelnUndNieUeberDasZeilenende) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string text = "erste\r\nzweite\n\nletzte ohne Umbruch";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  Eingabe e(p[0]);
  const auto ctx = basis::Kontext::Hintergrund();
  // Hidden without a terminal is one plain line.
  for (const char* erwartet : {"erste", "zweite", "", "letzte ohne Umbruch"}) {
    auto z = ZeileLesen(ctx, erwartet == std::string("zweite"));
    ASSERT_TRUE(z) << z.error().Text();
    EXPECT_EQ(*z, erwartet);
  }
  auto ende = ZeileLesen(ctx, false);
  ASSERT_FALSE(ende);
  EXPECT_TRUE(ende.error().Ist(ErrEingabeZuEnde));
  ::close(p[0]);
}

// Where only a whole line is an answer, what was typed before the end of input is none.
TEST(ZeileLesen, GanzeZeileVerlangtDenUmbruch) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string text = "ja\nja";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  Eingabe e(p[0]);
  const auto ctx = basis::Kontext::Hintergrund();
  auto erste = ZeileLesen(ctx, false, true);
  ASSERT_TRUE(erste) << erste.error().Text();
  EXPECT_EQ(*erste, "ja");
  auto ohneUmbruch = ZeileLesen(ctx, false, true);
  ASSERT_FALSE(ohneUmbruch);
  EXPECT_TRUE(ohneUmbruch.error().Ist(ErrEingabeZuEnde));
  ::close(p[0]);
}

TEST(ZeileLesen, AbbruchBeendetDasWartenUndZuLangeZeilenSindEinFehler) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Eingabe e(p[0]);
  auto [ctx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  std::thread t([&, ab = abbrechen] {
    std::this_thread::sleep_for(200ms);
    ab();
  });
  auto z = ZeileLesen(ctx, true);
  t.join();
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().Ist(basis::ErrAbgebrochen));

  const std::string lang(64 * 1024 + 1, 'x');
  std::thread schreiber([&] { (void)!::write(p[1], lang.data(), lang.size()); });
  auto zuLang = ZeileLesen(basis::Kontext::Hintergrund(), false);
  schreiber.join();
  ASSERT_FALSE(zuLang);
  EXPECT_EQ(zuLang.error().Text(), "Eingabezeile länger als 64 KiB");
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ZeileLesen, AmTerminalVerdecktOhneEchoUndDanachWieVorher) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Eingabe e(slave);
  ASSERT_TRUE(EingabeIstTerminal());
  ASSERT_TRUE(echoAn(slave));

  // The line is typed only once the echo is off, as a person would type it.
  auto verdeckt = std::async(std::launch::async, [] { return ZeileLesen(basis::Kontext::Hintergrund(), true); });
  for (int i = 0; i < 200 && echoAn(slave); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(echoAn(slave));
  ASSERT_EQ(::write(master, "geheim\n", 7), 7);
  auto z = verdeckt.get();
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(*z, "geheim");
  const std::string gezeigt = angezeigt(master);
  EXPECT_EQ(gezeigt.find("geheim"), std::string::npos) << gezeigt;
  EXPECT_NE(gezeigt.find('\n'), std::string::npos);  // the Enter still shows
  EXPECT_TRUE(echoAn(slave));

  // A visible line is shown as typed.
  ASSERT_EQ(::write(master, "offen\n", 6), 6);
  z = ZeileLesen(basis::Kontext::Hintergrund(), false);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, "offen");
  EXPECT_NE(angezeigt(master).find("offen"), std::string::npos);

  // Cancelled while hidden: the echo comes back as well.
  auto [ctx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  auto abgebrochen = std::async(std::launch::async, [c = ctx] { return ZeileLesen(c, true); });
  for (int i = 0; i < 200 && echoAn(slave); ++i) std::this_thread::sleep_for(10ms);
  abbrechen();
  EXPECT_FALSE(abgebrochen.get());
  EXPECT_TRUE(echoAn(slave));
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace vtro::plattform
