# Bettet eine Textdatei als C++-Quelle ein: cmake -DEINGABE=... -DAUSGABE=... -DNAMENSRAUM=...
#   -DFUNKTION=... -P einbetten.cmake
# Die Bytes landen als Zahlenfeld im Programm, damit kein Zeichen des Textes (Anführungen,
# Backslashes, Zeilenenden) einer Quoting-Regel des Compilers begegnet.
file(READ "${EINGABE}" inhalt HEX)
string(LENGTH "${inhalt}" hexlaenge)
math(EXPR laenge "${hexlaenge} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${inhalt}")
# 16 Bytes je Zeile (die Regex von CMake kennt keine Wiederholungszahl).
set(zeile "")
foreach(i RANGE 1 16)
  string(APPEND zeile "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${zeile})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${EINGABE}" NAME)
file(WRITE "${AUSGABE}.tmp"
"// Erzeugt aus ${name}; nicht von Hand ändern.
#include <string_view>

namespace ${NAMENSRAUM} {
namespace {
const unsigned char kText[${laenge} + 1] = {
  ${bytes}
  0};
}  // namespace

std::string_view ${FUNKTION}() { return std::string_view(reinterpret_cast<const char*>(kText), ${laenge}); }

}  // namespace ${NAMENSRAUM}
")
file(COPY_FILE "${AUSGABE}.tmp" "${AUSGABE}" ONLY_IF_DIFFERENT)
file(REMOVE "${AUSGABE}.tmp")
