// Fixture of the state tests: a private folder with the state file's path inside it, and
// small readers for the checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plattform/datei.h"
#include "state/state.h"
#include "state/testdaten.h"

namespace vtro::state::testhilfe {


using testdaten::VollerEintrag;

namespace fs = std::filesystem;
using testdaten::Beispielupload;
using testdaten::IdSchluessel;
using testdaten::RohDatei;

inline timeutil::Zeitpunkt Zp(std::string_view text) {
  auto z = timeutil::ParseInstant(text);
  EXPECT_TRUE(z.has_value()) << text;
  return z ? *z : timeutil::Zeitpunkt{};
}

inline std::string inhalt(const std::string& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-state.");
    ASSERT_TRUE(o) << o.error().Text();
    wurzel_ = *o;
    ordner_ = wurzel_ + "/daten/zustand";
    pfad_ = ordner_ + "/state.db";
  }
  void TearDown() override { fs::remove_all(wurzel_); }

  std::unique_ptr<State> oeffne() {
    auto s = State::Open(pfad_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  // Ids of the readable entries in queue order, read through Aufraeumen without removing any.
  static std::vector<std::uint64_t> ids(State& st) {
    std::vector<std::uint64_t> r;
    auto v = st.Aufraeumen([&](const OutboxEintrag& e) {
      r.push_back(e.ID);
      return std::string();
    });
    EXPECT_TRUE(v.has_value());
    return r;
  }

  std::string wurzel_, ordner_, pfad_;
};

}  // namespace vtro::state::testhilfe
