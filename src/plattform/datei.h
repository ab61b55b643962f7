// Files, folders and memory of the operating system, for the modules above the platform layer.
//
// Every operation reports a failure of the system as an error carrying Systemfehler, whose
// number uses the <cerrno> names on every system (ENOENT, EEXIST, ELOOP, EACCES, EISDIR,
// ENOTDIR, EWOULDBLOCK, …): the Windows realisation maps its error codes onto them, so callers
// ask one question on both systems. The text is the system's message for the error.
//
// Nothing here ever follows a link where the caller says NieVerweis: a symbolic link (Linux)
// or any reparse point — symbolic link or junction — (Windows) then fails with ELOOP.
//
// Paths are UTF-8 byte strings. Datei is not thread-safe; the free functions are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"

namespace vtro::plattform {

// Cause record of a failed system call.
struct Systemfehler {
  int nummer;  // an errno value (Windows codes mapped onto those)
};
// The error for `nummer`: its text German for the common errors (SystemfehlerText), else the
// system's message.
basis::Error SystemFehler(int nummer);
// German text of a common errno value; empty for others.
std::string_view SystemfehlerText(int nummer);

enum class Art { Datei, Ordner, Verweis, Zeichengeraet, Sonstiges };

// What the system says about a file: its kind, size and identity (same file = same geraet
// and knoten).
struct Info {
  Art art = Art::Sonstiges;
  std::uint64_t groesse = 0;
  std::uint64_t geraet = 0;
  std::uint64_t knoten = 0;
};

// Flags for Oeffnen.
enum Oeffnung : unsigned {
  Lesen = 1u << 0,
  Schreiben = 1u << 1,
  Anhaengen = 1u << 2,         // every write goes to the end
  Anlegen = 1u << 3,           // create when missing (owner-only rights at creation)
  Exklusiv = 1u << 4,          // with Anlegen: EEXIST when it is there already
  Kuerzen = 1u << 5,           // empty it on opening
  NieVerweis = 1u << 6,        // the last component must not be a link (ELOOP)
  NichtBlockierend = 1u << 7,  // a FIFO or device in its place must not block the open
  Oeffentlich = 1u << 8,       // with Anlegen: readable for everyone (0644, also when it existed), not owner-only
};

// An open file. Closes itself on destruction (errors of that close are lost: call Schliessen
// where they matter).
class Datei {
 public:
  Datei() = default;
  ~Datei();
  Datei(Datei&& o) noexcept : g_(o.g_) { o.g_ = kKein; }
  Datei& operator=(Datei&& o) noexcept;
  Datei(const Datei&) = delete;
  Datei& operator=(const Datei&) = delete;

  bool Offen() const { return g_ != kKein; }

  // Writes all of `daten`, continuing after short writes and interruptions; what was written
  // before a failure stays written.
  basis::Status Schreiben(std::string_view daten);
  // Reads up to n bytes; 0 at the end of the file.
  basis::Ergebnis<std::size_t> Lesen(char* puffer, std::size_t n);
  // Everything from the current position to the end.
  basis::Ergebnis<std::string> Rest();
  // Flushes content and size to the disk.
  basis::Status Sync();
  basis::Status Schliessen();
  basis::Ergebnis<Info> Abfragen() const;
  // Takes the exclusive lock of this file without waiting: true when taken, false when
  // another process holds it. The lock never hinders reading or writing the file's bytes
  // through other handles of this process, and it goes with the handle.
  basis::Ergebnis<bool> SperreVersuchen();

  // The system's handle (file descriptor / HANDLE), for the platform realisations.
  std::intptr_t Griff() const { return g_; }
  static Datei Uebernehmen(std::intptr_t griff) { return Datei(griff); }

 private:
  static constexpr std::intptr_t kKein = -1;
  explicit Datei(std::intptr_t g) : g_(g) {}
  std::intptr_t g_ = kKein;
};

basis::Ergebnis<Datei> Oeffnen(const std::string& pfad, unsigned oeffnung);

// A new, empty file with a unique name "<ordner>/<praefix>XXXXXX<endung>", only for its owner.
struct TempDatei {
  Datei datei;
  std::string pfad;
};
basis::Ergebnis<TempDatei> TempAnlegen(const std::string& ordner, std::string_view praefix,
                                       std::string_view endung = {});

// The system's folder for temporary files (Linux: $TMPDIR, else /tmp; Windows: GetTempPath),
// without a trailing separator.
basis::Ergebnis<std::string> TempVerzeichnis();

// A new folder only for this account inside the system's folder for temporary files, named
// "<praefix>XXXXXX"; its path.
basis::Ergebnis<std::string> TempOrdnerAnlegen(std::string_view praefix);

// The number of this process.
long ProzessNummer();

// Sets an environment variable of this process (the C library's view, which libraries such as
// curl read), or removes it when `wert` is empty. Meant for tests and start-up, before threads
// read the environment.
void UmgebungSetzen(const std::string& name, const std::string& wert);

// Moves `von` onto `nach`, replacing a file there, in one step: a reader sees the old or the
// new file, never none (Windows: MoveFileExW with replace and write-through).
basis::Status Ersetzen(const std::string& von, const std::string& nach);
// The same, but EEXIST when something is at `nach`.
basis::Status UmbenennenOhneErsetzen(const std::string& von, const std::string& nach);
basis::Status Loeschen(const std::string& pfad);
// Creates one folder (owner-only at creation); EEXIST when something is there.
basis::Status OrdnerAnlegen(const std::string& pfad);
// Makes the names in a folder durable (best effort: nothing to do where the system keeps
// them durable by itself).
void OrdnerSichern(const std::string& ordner);

// Kind, size and identity of an open file given by the system's handle (one the caller does
// not own, e.g. the store library's).
basis::Ergebnis<Info> GriffAbfragen(std::intptr_t griff);

// Kind, size and identity of a path; with verweisFolgen=false a link is reported as Verweis.
basis::Ergebnis<Info> Abfragen(const std::string& pfad, bool verweisFolgen);

struct Eintrag {
  std::string name;
  Art art;  // of the entry itself, links not followed
};
// The entries of a folder without "." and "..", in no particular order; entries that vanish
// while the folder is read are left out.
basis::Ergebnis<std::vector<Eintrag>> OrdnerLesen(const std::string& ordner);

// Writes all of `daten` to standard error.
basis::Status StderrSchreiben(std::string_view daten);
// True when standard error is a terminal (console).
bool StderrIstKonsole();

// Path separators of the system, the one used for joining first: "/" on Linux, "\\/" on
// Windows.
std::string_view Trenner();
// The program's file name: "vtro-connector", on Windows "vtro-connector.exe".
extern const std::string_view ProgrammDatei;
// True when two names of the same folder entry are the same name for the system: byte for
// byte on Linux, regardless of letter case on Windows.
bool NamenGleich(std::string_view a, std::string_view b);

// The running program's own file as the system names it (Linux: /proc/self/exe; Windows: the
// module's path, long paths included).
basis::Ergebnis<std::string> EigenerPfad();
// The running program's own file opened for reading: the bytes that run, even when its name
// now holds another file.
basis::Ergebnis<Datei> EigeneDateiOeffnen();
// The path of an existing file or folder with every link resolved.
basis::Ergebnis<std::string> VerweiseAufgeloest(const std::string& pfad);
// Gives the file at `vorhanden` the second name `neu` (a hard link, no copy). Never replaces:
// EEXIST when something is at `neu`; a link at `vorhanden` is not followed.
basis::Status HartVerweisAnlegen(const std::string& vorhanden, const std::string& neu);

// Fills `ziel` from the system's secure random source.
basis::Status Zufall(void* ziel, std::size_t laenge);

// Large anonymous memory for buffers that grow: reserving, growing (keeping the content,
// possibly moving it) and releasing. nullptr when the system has no memory left.
void* GrossReservieren(std::size_t laenge);
void* GrossVergroessern(void* p, std::size_t alt, std::size_t neu);
void GrossFreigeben(void* p, std::size_t laenge);
// A hint that [anfang, anfang + laenge) is worth backing with huge pages; may do nothing.
void GrosseSeitenErbitten(void* anfang, std::size_t laenge);

}  // namespace vtro::plattform

namespace vtro::plattform {

// How the memory map of the state file's store grows on this system. On Linux the map is
// address space only, so it starts large; on Windows the store's file is extended to the
// whole map, so there the map starts small and grows in small steps to keep the file small.
struct KartenRegel {
  std::size_t start;     // smallest map
  std::size_t rundung;   // on opening: the file's size rounded up to a multiple of this …
  std::size_t zuschlag;  // … plus this much room to grow
  std::size_t reserve;   // room kept free behind the data before a change
  std::size_t raster;    // a grown map is a multiple of this
};
KartenRegel SpeicherKarte();

}  // namespace vtro::plattform
