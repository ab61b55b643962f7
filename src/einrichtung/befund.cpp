/*
 * Turns weights, findings and fingerprints into what the setup shows or decides, with no state
 * between calls.
 */
#include "einrichtung/befund.h"

#include <algorithm>

namespace vtro::einrichtung {

std::string_view Zeichen(Gewicht g) {
  switch (g) {
    case GewichtOK:
      return "+";
    case GewichtHinweis:
      return "!";
    case GewichtFehler:
      return "x";
  }
  return "?";
}

bool Blockiert(const Befunde& befunde) {
  return std::any_of(befunde.begin(), befunde.end(), [](const Befund& b) { return b.Gewicht == GewichtFehler; });
}

std::string AbdruckGruppieren(std::string_view abdruck) {
  std::string aus;
  const std::string_view vorn = abdruck.substr(0, 16);
  for (std::size_t i = 0; i < vorn.size(); i += 4) {
    if (i > 0) aus += ' ';
    // substr clips at the end, so a short last block is no error: "0123456789" gives "0123 4567
    // 89".
    aus += vorn.substr(i, 4);
  }
  if (abdruck.size() > 16) {
    aus += " … ";
    aus += abdruck.substr(16);
  }
  return aus;
}

}  // namespace vtro::einrichtung
