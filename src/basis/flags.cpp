/*
 * Registers typed targets by name and fills them from a command line. Each definition keeps an
 * untyped pointer to the caller's variable together with its kind; Parse looks the definition up,
 * and setze uses the kind to cast the pointer back, check the text and store the value. The
 * variables must therefore outlive parsing. Values are stored as they are read, so those before a
 * faulty argument stay changed when Parse fails.
 */
#include "basis/flags.h"

#include <charconv>
#include <optional>
#include <fmt/format.h>

#include "basis/text.h"

namespace vtro::basis {

void Flags::Schalter(const std::string& name, bool* ziel, std::string beschreibung) {
  // The default is taken from the target at registration, so the caller must initialise the
  // variable first. Registering a name again replaces its earlier definition.
  defs_[name] = Def{Art::Schalter, ziel, "", std::move(beschreibung), *ziel ? "true" : ""};
}

void Flags::Text(const std::string& name, std::string* ziel, std::string wertName, std::string beschreibung) {
  defs_[name] = Def{Art::Text, ziel, std::move(wertName), std::move(beschreibung), *ziel};
}

void Flags::Zahl(const std::string& name, std::int64_t* ziel, std::string wertName, std::string beschreibung) {
  // A default of 0 is kept as empty text, and the usage then shows no default for this flag.
  defs_[name] = Def{Art::Zahl, ziel, std::move(wertName), std::move(beschreibung),
                    *ziel != 0 ? std::to_string(*ziel) : ""};
}

bool Flags::Gesetzt(const std::string& name) const {
  auto it = defs_.find(name);
  return it != defs_.end() && it->second.gesetzt;
}

std::string Flags::Nutzung() const {
  std::string s = fmt::format("Aufruf von {}:\n", aufruf_);
  for (const auto& [name, d] : defs_) {
    s += "  --" + name;
    if (d.art != Art::Schalter) s += " " + d.wertName;
    s += "\n      " + d.beschreibung;
    if (!d.vorgabe.empty() && d.art != Art::Schalter) s += " (Vorgabe: " + d.vorgabe + ")";
    s += "\n";
  }
  if (defs_.empty()) s += "  (keine Angaben)\n";
  return s;
}

Status Flags::setze(const std::string& name, Def& d, const std::string& wert) {
  switch (d.art) {
    case Art::Schalter: {
      const std::string w = Klein(wert);
      if (w == "1" || w == "true" || w == "t") {
        *static_cast<bool*>(d.ziel) = true;
      } else if (w == "0" || w == "false" || w == "f") {
        *static_cast<bool*>(d.ziel) = false;
      } else {
        return Error(fmt::format("ungültiger Wert {} für --{}: erwartet true oder false", Quote(wert), name));
      }
      break;
    }
    case Art::Text:
      *static_cast<std::string*>(d.ziel) = wert;
      break;
    case Art::Zahl: {
      std::int64_t v = 0;
      const char* a = wert.data();
      const char* e = a + wert.size();
      if (a != e && *a == '+') ++a;
      auto [p, ec] = std::from_chars(a, e, v);
      // Comparing p with e rejects trailing text such as "12x", and ec reports a number that does
      // not fit 64 bits. Because v is local, the target keeps its old value on failure.
      if (wert.empty() || ec != std::errc() || p != e)
        return Error(fmt::format("ungültiger Wert {} für --{}: keine ganze Zahl", Quote(wert), name));
      *static_cast<std::int64_t*>(d.ziel) = v;
      break;
    }
  }
  d.gesetzt = true;
  return Ok();
}

Status Flags::Parse(const std::vector<std::string>& args, std::ostream& fehlerAusgabe) {
  rest_.clear();
  std::size_t i = 0;
  auto fehler = [&](Error e) -> Status {
    fehlerAusgabe << Nutzung();
    return e;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag, so it ends parsing and becomes the first remaining
    // argument.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t striche = (a[1] == '-') ? 2 : 1;
    if (striche == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(striche);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fehler(Error(fmt::format("ungültige Angabe {}", Quote(a))));
    std::optional<std::string> wert;
    if (auto eq = name.find('='); eq != std::string::npos) {
      wert = name.substr(eq + 1);
      name.resize(eq);
    }
    // Tested before the lookup, so a flag registered as "h" or "help" can never be reached.
    if (name == "h" || name == "help") {
      fehlerAusgabe << Nutzung();
      return Error(ErrHilfe);
    }
    auto it = defs_.find(name);
    if (it == defs_.end()) return fehler(Error(fmt::format("unbekannte Angabe: -{}", name)));
    Def& d = it->second;
    if (d.art == Art::Schalter) {
      if (auto s = setze(name, d, wert.value_or("true")); !s) return fehler(s.error());
      continue;
    }
    if (!wert) {
      if (i + 1 >= args.size()) return fehler(Error(fmt::format("Angabe --{} braucht einen Wert", name)));
      // The next argument is taken whatever it looks like: in "--n -5" the value is "-5", not
      // another flag.
      wert = args[++i];
    }
    if (auto s = setze(name, d, *wert); !s) return fehler(s.error());
  }
  // Here i is the first argument not consumed: the one that stopped the loop, the one after "--",
  // or args.size().
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace vtro::basis
