// Reading a console line on Windows from a pipe, and cancelled while waiting. The console's
// own echo switch is only imitated by wine.
#include "plattform/konsole.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace vtro::plattform {
namespace {

using namespace std::chrono_literals;

// Standard input replaced by `h` for the life of this object.
struct Eingabe {
  explicit Eingabe(HANDLE h) : alt(GetStdHandle(STD_INPUT_HANDLE)) { SetStdHandle(STD_INPUT_HANDLE, h); }
  ~Eingabe() { SetStdHandle(STD_INPUT_HANDLE, alt); }
  HANDLE alt;
};

TEST(ZeileLesen, ZeilenAusEinemRohrEinzelnUndNieUeberDasZeilenende) {
  HANDLE lesen = nullptr, schreiben = nullptr;
  ASSERT_TRUE(CreatePipe(&lesen, &schreiben, nullptr, 0));
  const std::string text = "erste\r\nzweite\n\nletzte ohne Umbruch";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(schreiben, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  CloseHandle(schreiben);
  Eingabe e(lesen);
  EXPECT_FALSE(EingabeIstTerminal());
  const auto ctx = basis::Kontext::Hintergrund();
  for (const char* erwartet : {"erste", "zweite", "", "letzte ohne Umbruch"}) {
    auto z = ZeileLesen(ctx, erwartet == std::string("zweite"));
    ASSERT_TRUE(z) << z.error().Text();
    EXPECT_EQ(*z, erwartet);
  }
  auto ende = ZeileLesen(ctx, false);
  ASSERT_FALSE(ende);
  EXPECT_TRUE(ende.error().Ist(ErrEingabeZuEnde));
  CloseHandle(lesen);
}

TEST(ZeileLesen, AbbruchBeendetDasWarten) {
  HANDLE lesen = nullptr, schreiben = nullptr;
  ASSERT_TRUE(CreatePipe(&lesen, &schreiben, nullptr, 0));
  Eingabe e(lesen);
  auto [ctx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  std::thread t([ab = abbrechen] {
    std::this_thread::sleep_for(200ms);
    ab();
  });
  auto z = ZeileLesen(ctx, true);
  t.join();
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().Ist(basis::ErrAbgebrochen));
  CloseHandle(lesen);
  CloseHandle(schreiben);
}

}  // namespace
}  // namespace vtro::plattform
