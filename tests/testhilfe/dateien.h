// File helpers for tests: whole files read and written as bytes, and a private folder that
// lives as long as the test needs it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vtro::testhilfe {

// The whole file as bytes; "" when it cannot be read.
std::string Lies(const std::filesystem::path& pfad);
// Replaces the file's content with `inhalt` (bytes, no translation of line ends).
void Schreibe(const std::filesystem::path& pfad, std::string_view inhalt);

// Names in the folder (not below it) that begin with ".vtro-": what an interrupted protected
// write would leave behind.
std::vector<std::string> Reste(const std::filesystem::path& ordner);

// A new folder only for this account in the system's folder for temporary files (protected
// files of a test never lie directly in /tmp), removed with everything in it on destruction.
class PrivaterOrdner {
 public:
  // Fails the running test (and leaves pfad() empty) when the folder cannot be created.
  explicit PrivaterOrdner(std::string_view praefix = "vtro-test-");
  ~PrivaterOrdner();
  PrivaterOrdner(const PrivaterOrdner&) = delete;
  PrivaterOrdner& operator=(const PrivaterOrdner&) = delete;

  const std::filesystem::path& pfad() const { return pfad_; }
  std::string str() const { return pfad_.string(); }

 private:
  std::filesystem::path pfad_;
};

}  // namespace vtro::testhilfe
