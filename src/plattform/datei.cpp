// The parts of an open file that are the same on every system.
#include "plattform/datei.h"

#include <cerrno>

namespace vtro::plattform {

// Looks the number up in a constant table. Entries inside #ifdef exist only where the system
// defines that number, so the same error can have a text on one system and none on another.
std::string_view SystemfehlerText(int nummer) {
  struct Fehlertext {
    int nummer;
    std::string_view text;
  };
  // The errors a file, folder or connection of this program meets; others keep the system's text.
  static constexpr Fehlertext tabelle[] = {
      {ENOENT, "nicht vorhanden"},
      {ENOTDIR, "ein Teil des Pfades ist kein Ordner"},
      {EISDIR, "ist ein Ordner, keine Datei"},
      {EACCES, "Zugriff verweigert"},
      {EPERM, "Vorgang nicht erlaubt"},
      {EEXIST, "ist schon vorhanden"},
      {ENOSPC, "kein Platz mehr auf dem Datenträger"},
      {EROFS, "das Dateisystem ist schreibgeschützt"},
      {ENOTEMPTY, "der Ordner ist nicht leer"},
      {EBUSY, "wird gerade benutzt"},
      {EXDEV, "liegt auf einem anderen Dateisystem"},
      {ENAMETOOLONG, "der Name ist zu lang"},
      {EMFILE, "zu viele offene Dateien"},
      {EIO, "Ein-/Ausgabefehler des Datenträgers"},
      {ENOMEM, "kein Speicher mehr frei"},
      {EINVAL, "ungültige Angabe"},
#ifdef ELOOP
      {ELOOP, "zu viele symbolische Links oder ein Link, wo keiner sein darf"},
#endif
#ifdef ECONNREFUSED
      {ECONNREFUSED, "Verbindung abgewiesen"},
#endif
#ifdef ETIMEDOUT
      {ETIMEDOUT, "Zeitüberschreitung der Verbindung"},
#endif
#ifdef EHOSTUNREACH
      {EHOSTUNREACH, "Rechner nicht erreichbar"},
#endif
#ifdef ENETUNREACH
      {ENETUNREACH, "Netz nicht erreichbar"},
#endif
#ifdef ECONNRESET
      {ECONNRESET, "Verbindung von der Gegenseite getrennt"},
#endif
#ifdef EDQUOT
      {EDQUOT, "Speicherkontingent erschöpft"},
#endif
      {EPIPE, "die Gegenseite hat die Verbindung geschlossen"},
  };
  // The returned view points to a string literal and stays valid for the whole run.
  for (const auto& e : tabelle)
    if (e.nummer == nummer) return e.text;
  // Empty means no entry, so a caller needs its own fallback text.
  return {};
}

// Calls Lesen until it reports the end. 150000 bytes may arrive as 65536, 65536 and 18928,
// followed by a 0.
basis::Ergebnis<std::string> Datei::Rest() {
  std::string alles;
  char puffer[65536];
  for (;;) {
    auto n = Lesen(puffer, sizeof puffer);
    // What was read so far is dropped, but the file position has already moved on.
    if (!n) return n.error();
    // Only 0 ends the loop; a short read just leads to another one.
    if (*n == 0) return alles;
    alles.append(puffer, *n);
  }
}

}  // namespace vtro::plattform
