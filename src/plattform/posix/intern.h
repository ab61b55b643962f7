// Pieces of the Linux platform realisation, one file each.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "plattform/plattform.h"

namespace vtro::plattform::posix {

Plattform::Einmaligkeit EinmaligSichern(std::string_view name, const std::string& ordner);
std::function<void()> StopSignaleHaken(std::function<void()> beiSignal);

}  // namespace vtro::plattform::posix
