// Waiting times after failures in a row: full jitter below an exponential ceiling.
//
// Dauer(n) is a uniformly random duration in [0, ceiling), whole nanoseconds, where the
// ceiling is 2^n seconds for 0 <= n < 9 and 300 seconds from n = 9 on (n below 0 counts as 0).
// The ceiling itself never occurs. Not thread-safe on its own: the caller guards the random
// source (the engine holds one source under a lock for both of its workers).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace vtro::backoff {

inline constexpr std::chrono::seconds kObergrenze{300};

using Zufall = std::mt19937_64;

// The ceiling for failure count n.
std::chrono::nanoseconds Decke(std::int64_t n);

// A random wait below Decke(n).
std::chrono::nanoseconds Dauer(std::int64_t n, Zufall& zufall);

}  // namespace vtro::backoff
