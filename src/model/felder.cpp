/*
 * Reads single JSON values for the member tables. Apart from the RohJson reader, each function
 * looks at the next token, accepts null without touching v, refuses a wrong type, and then reads
 * the value. On false the reason stays in the reader, where AusJson picks it up.
 */
#include "model/felder.h"

namespace vtro::model {

// Fallback for numbers that KurzeGanzeZahl does not take.
bool LiesGanzAllgemein(JsonLeser& l, int64_t& v) {
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Zahl) return l.TypFehler("eine ganze Zahl");
  std::string_view z;
  if (!l.Zahl(z)) return false;
  if (!GanzAusText(z, v)) {
    // A refused number, such as 9223372036854775808, which is one too large, leaves 0 and no
    // partial result.
    v = 0;
    return l.WertFehler("erwartet eine ganze Zahl im 64-Bit-Bereich, gefunden die Zahl " + std::string(z));
  }
  return true;
}

bool LiesVorzeichenlosAllgemein(JsonLeser& l, uint64_t& v) {
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Zahl) return l.TypFehler("eine nicht negative ganze Zahl");
  std::string_view z;
  if (!l.Zahl(z)) return false;
  if (!VorzeichenlosAusText(z, v)) {
    v = 0;
    return l.WertFehler("erwartet eine nicht negative ganze Zahl im 64-Bit-Bereich, gefunden die Zahl " + std::string(z));
  }
  return true;
}

bool LiesWert(JsonLeser& l, bool& v) {
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Bool) return l.TypFehler("ein Wahrheitswert");
  return l.Bool(v);
}

bool LiesWert(JsonLeser& l, double& v) {
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Zahl) return l.TypFehler("eine Zahl");
  std::string_view z;
  if (!l.Zahl(z)) return false;
  if (!GleitAusText(z, v)) {
    v = 0;
    return l.WertFehler("die Zahl " + std::string(z) + " liegt außerhalb des float64-Bereichs");
  }
  return true;
}

bool LiesWert(JsonLeser& l, std::string& v) {
  const auto t = l.Vorschau();
  if (t == JsonLeser::Typ::Null) return l.Null();
  if (t != JsonLeser::Typ::Text) return l.TypFehler("ein Text");
  return l.Text(v);
}

// Keeps the value as text; null gets no branch of its own here.
bool LiesWert(JsonLeser& l, RohJson& v) {
  std::string_view roh;
  if (!l.Ueberspringe(&roh)) return false;
  // Copies the text, so the record does not depend on the input buffer.
  v.text.assign(roh);
  return true;
}

}  // namespace vtro::model
