// The desktop application's plug-in folder and the old import plug-in that the connector
// replaces. The folder is only read.
#pragma once

#include <string>
#include <string_view>

#include "basis/fehler.h"
#include "plattform/plattform.h"

namespace vtro::einrichtung {

// The file name of the old import plug-in (matched without regard to letter case).
inline constexpr std::string_view AltesPlugin = "VtroImport.vtroplug.dll";

// %ProgramData%/Veltrano_v3/PlugIn, or empty when ProgramData is not set.
std::string PluginVerzeichnis(const plattform::Plattform& p = plattform::System());

// True when the folder holds a regular file named like the old plug-in in any letter case (a
// folder or a link of that name is not the plug-in). An empty path or a missing folder gives
// false; another listing failure is returned as error.
basis::Ergebnis<bool> AltesPluginGefunden(const std::string& ordner);

}  // namespace vtro::einrichtung
