// Pieces of the Linux platform realisation, one file each.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/plattform.h"

namespace vtro::plattform::posix {

Plattform::Einmaligkeit EinmaligSichern(std::string_view name, const std::string& ordner);
std::function<void()> StopSignaleHaken(std::function<void()> beiSignal);
// Calls `beiSignal` with the signal's number for each of `signale`; the returned action ends
// the hook and restores the previous handling.
std::function<void()> SignaleHaken(std::vector<int> signale, std::function<void(int)> beiSignal);

}  // namespace vtro::plattform::posix
