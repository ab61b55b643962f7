// Linux realisation of files, folders and memory (plattform/datei.h).
#include "plattform/datei.h"
#include "plattform/stoerung.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <cstring>

namespace vtro::plattform {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

// Keeps the number in the error as a Systemfehler and chooses only the wording: the text from
// SystemfehlerText when it has one, otherwise the C library's. The number is passed by value, so
// callers hand over errno directly and nothing called in here can change it.
Error SystemFehler(int nummer) {
  char puffer[256];
  // GNU strerror_r returns the text (possibly a static one instead of the buffer).
  const char* text = strerror_r(nummer, puffer, sizeof puffer);
  if (const std::string_view deutsch = SystemfehlerText(nummer); !deutsch.empty())
    return Error::Mit(Systemfehler{nummer}, std::string(deutsch));
  return Error::Mit(Systemfehler{nummer}, text);
}

namespace {

int fd(std::intptr_t g) { return static_cast<int>(g); }

// Block devices, FIFOs and sockets all end up as Sonstiges. Verweis can only come out when the
// mode was read without following links, as lstat and AT_SYMLINK_NOFOLLOW do.
Art artVon(mode_t m) {
  if (S_ISREG(m)) return Art::Datei;
  if (S_ISDIR(m)) return Art::Ordner;
  if (S_ISLNK(m)) return Art::Verweis;
  if (S_ISCHR(m)) return Art::Zeichengeraet;
  return Art::Sonstiges;
}

// Device and inode number go along because together they identify a file whatever path it was
// reached by.
Info infoVon(const struct stat& st) {
  return Info{artVon(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
              static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// A close error is lost here; a caller that needs to know about it calls Schliessen first, which
// leaves kKein behind so that nothing is closed twice.
Datei::~Datei() {
  if (g_ != kKein) ::close(fd(g_));
}

Datei& Datei::operator=(Datei&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one is taken over, and the source is set
    // to kKein, so each descriptor keeps exactly one owner.
    if (g_ != kKein) ::close(fd(g_));
    g_ = o.g_;
    o.g_ = kKein;
  }
  return *this;
}

Status Datei::Schreiben(std::string_view daten) {
  // A non-zero answer from the hook is used as an errno value and returned before the system call,
  // so a simulated failure writes nothing.
  if (const int e = StoerungFragen("schreiben", {})) return SystemFehler(e);
  while (!daten.empty()) {
    const ssize_t n = ::write(fd(g_), daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFehler(errno);
    }
    // write may take less than it was given: if 6 of 10 bytes went out, the loop goes on with the
    // remaining 4. After an error, what was already written stays in the file.
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Makes one successful read, not a full one: the count may be smaller than `n`, and 0 means the
// end of the file. Only an interruption by a signal is retried.
Ergebnis<std::size_t> Datei::Lesen(char* puffer, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd(g_), puffer, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return SystemFehler(errno);
  }
}

Status Datei::Sync() {
  if (const int e = StoerungFragen("sync", {})) return SystemFehler(e);
  if (::fsync(fd(g_)) != 0) return SystemFehler(errno);
  return Ok();
}

Status Datei::Schliessen() {
  if (g_ == kKein) return Ok();
  const int f = fd(g_);
  // Given up before the close, so that neither the destructor nor a second call closes the number
  // again, even when this call returns an error.
  g_ = kKein;
  if (const int e = StoerungFragen("schliessen", {})) {
    ::close(f);
    return SystemFehler(e);
  }
  // EINTR counts as success because Linux has already released the descriptor by then; a retry
  // could close one that another thread has just been given under the same number.
  if (::close(f) != 0 && errno != EINTR) return SystemFehler(errno);
  return Ok();
}

Ergebnis<Info> Datei::Abfragen() const {
  struct stat st {};
  if (::fstat(fd(g_), &st) != 0) return SystemFehler(errno);
  return infoVon(st);
}

Ergebnis<bool> Datei::SperreVersuchen() {
  for (;;) {
    // An flock belongs to the open file description, so a second, separate open of the same file
    // is refused too, even within this process. LOCK_NB turns waiting into EWOULDBLOCK, reported
    // as false rather than as an error.
    if (::flock(fd(g_), LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return false;
    return SystemFehler(err);
  }
}

Ergebnis<Datei> Oeffnen(const std::string& pfad, unsigned o) {
  if (const int e = StoerungFragen("öffnen", pfad)) return SystemFehler(e);
  int flags = O_CLOEXEC | O_NOCTTY;
  if ((o & Lesen) && (o & (Schreiben | Anhaengen)))
    flags |= O_RDWR;
  else if (o & (Schreiben | Anhaengen))
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (o & Anhaengen) flags |= O_APPEND;
  if (o & Anlegen) flags |= O_CREAT;
  if (o & Exklusiv) flags |= O_EXCL;
  if (o & Kuerzen) flags |= O_TRUNC;
  if (o & NieVerweis) flags |= O_NOFOLLOW;
  if (o & NichtBlockierend) flags |= O_NONBLOCK;
  // The mode matters only when the call creates the file, and the umask can still take bits away
  // from it.
  const int f = ::open(pfad.c_str(), flags, (o & Oeffentlich) ? 0644 : 0600);
  if (f < 0) return SystemFehler(errno);
  // A public file is 0644 whatever the umask or a folder's inherited access list would make
  // of it. Only a regular file is touched (never a device or FIFO opened in its place).
  if ((o & Oeffentlich) && (o & Anlegen)) {
    // Goes through the descriptor, not the path, so the file changed is the one that was opened. A
    // file that already existed is set to 0644 as well.
    struct stat st {};
    if (::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(f, 0644) != 0) {
      // Saved first because close may overwrite errno.
      const int fehler = errno;
      ::close(f);
      return SystemFehler(fehler);
    }
  }
  return Datei::Uebernehmen(f);
}

Ergebnis<TempDatei> TempAnlegen(const std::string& ordner, std::string_view praefix, std::string_view endung) {
  // The root folder is turned into an empty string to avoid a double slash: "/" with "a" and ".x"
  // gives "/aXXXXXX.x".
  std::string muster =
      (ordner == "/" ? std::string() : ordner) + "/" + std::string(praefix) + "XXXXXX" + std::string(endung);
  if (const int e = StoerungFragen("anlegen", muster)) return SystemFehler(e);
  // Replaces the six X in `muster` in place, so the string afterwards holds the real name. The
  // suffix length tells it where the X end.
  const int f = ::mkostemps(muster.data(), static_cast<int>(endung.size()), O_CLOEXEC);
  if (f < 0) return SystemFehler(errno);
  return TempDatei{Datei::Uebernehmen(f), std::move(muster)};
}

Ergebnis<std::string> TempVerzeichnis() {
  const char* tmp = std::getenv("TMPDIR");
  std::string ordner = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (ordner.size() > 1 && ordner.back() == '/') ordner.pop_back();
  return ordner;
}

Ergebnis<std::string> TempOrdnerAnlegen(std::string_view praefix) {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return SystemFehler(ec.value());
  std::string muster = (tmp / (std::string(praefix) + "XXXXXX")).string();
  if (::mkdtemp(muster.data()) == nullptr) return SystemFehler(errno);
  return muster;
}

long ProzessNummer() { return static_cast<long>(::getpid()); }

// An empty value removes the variable instead of setting it to empty. Changing the environment is
// not safe while other threads read it.
void UmgebungSetzen(const std::string& name, const std::string& wert) {
  if (wert.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), wert.c_str(), 1);
}

// rename swaps the name in one step, so a reader of `nach` sees either the old file or the new
// one. Both paths must be on the same file system, otherwise it fails with EXDEV.
Status Ersetzen(const std::string& von, const std::string& nach) {
  if (const int e = StoerungFragen("ersetzen", nach)) return SystemFehler(e);
  if (::rename(von.c_str(), nach.c_str()) != 0) return SystemFehler(errno);
  return Ok();
}

Status UmbenennenOhneErsetzen(const std::string& von, const std::string& nach) {
  if (const int e = StoerungFragen("umbenennen", nach)) return SystemFehler(e);
  // An existing target gives EEXIST, which is not among the codes that lead to the fallback and so
  // reaches the caller as an error.
  int r = ::renameat2(AT_FDCWD, von.c_str(), AT_FDCWD, nach.c_str(), RENAME_NOREPLACE);
  // File systems without RENAME_NOREPLACE: a plain rename (the caller's names are unique).
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) r = ::rename(von.c_str(), nach.c_str());
  if (r != 0) return SystemFehler(errno);
  return Ok();
}

Status Loeschen(const std::string& pfad) {
  if (const int e = StoerungFragen("löschen", pfad)) return SystemFehler(e);
  if (::unlink(pfad.c_str()) != 0) return SystemFehler(errno);
  return Ok();
}

Status OrdnerAnlegen(const std::string& pfad) {
  if (const int e = StoerungFragen("ordner anlegen", pfad)) return SystemFehler(e);
  if (::mkdir(pfad.c_str(), 0700) != 0) return SystemFehler(errno);
  return Ok();
}

// Syncing the folder makes its entries durable, such as a name just created or renamed; syncing
// the file alone does not cover that. It is best effort: failures are not reported.
void OrdnerSichern(const std::string& ordner) {
  if (StoerungFragen("ordner sichern", ordner) != 0) return;
  if (const int d = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

Ergebnis<Info> GriffAbfragen(std::intptr_t griff) {
  struct stat st {};
  if (::fstat(fd(griff), &st) != 0) return SystemFehler(errno);
  return infoVon(st);
}

Ergebnis<Info> Abfragen(const std::string& pfad, bool verweisFolgen) {
  struct stat st {};
  const int r = verweisFolgen ? ::stat(pfad.c_str(), &st) : ::lstat(pfad.c_str(), &st);
  if (r != 0) return SystemFehler(errno);
  return infoVon(st);
}

Ergebnis<std::vector<Eintrag>> OrdnerLesen(const std::string& ordner) {
  DIR* d = ::opendir(ordner.c_str());
  if (d == nullptr) return SystemFehler(errno);
  std::vector<Eintrag> eintraege;
  while (const dirent* e = ::readdir(d)) {
    // Copied because the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished meanwhile is left out.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    eintraege.push_back({name, artVon(st.st_mode)});
  }
  ::closedir(d);
  return eintraege;
}

Status StderrSchreiben(std::string_view daten) {
  while (!daten.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFehler(errno);
    }
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

bool StderrIstKonsole() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string_view Trenner() { return "/"; }
const std::string_view ProgrammDatei = "vtro-connector";

bool NamenGleich(std::string_view a, std::string_view b) { return a == b; }

// readlink neither terminates its result nor reports truncation, so a result that fills the buffer
// completely is taken as cut off. A path of 300 bytes fills the first 256, the buffer grows to
// 512, and the second round returns all 300.
Ergebnis<std::string> EigenerPfad() {
  std::string puffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", puffer.data(), puffer.size());
    if (n < 0) return SystemFehler(errno);
    if (static_cast<std::size_t>(n) < puffer.size()) {
      puffer.resize(static_cast<std::size_t>(n));
      return puffer;
    }
    puffer.resize(puffer.size() * 2);
  }
}

// Opening through /proc reaches the running program's own file even when its path has since been
// replaced or deleted.
Ergebnis<Datei> EigeneDateiOeffnen() { return Oeffnen("/proc/self/exe", Lesen); }

Ergebnis<std::string> VerweiseAufgeloest(const std::string& pfad) {
  char* echt = ::realpath(pfad.c_str(), nullptr);
  if (echt == nullptr) return SystemFehler(errno);
  std::string ergebnis = echt;
  // realpath allocated the result with malloc, so it is copied and then released here.
  std::free(echt);
  return ergebnis;
}

Status HartVerweisAnlegen(const std::string& vorhanden, const std::string& neu) {
  if (const int e = StoerungFragen("verweis", neu)) return SystemFehler(e);
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never its target.
  if (::linkat(AT_FDCWD, vorhanden.c_str(), AT_FDCWD, neu.c_str(), 0) != 0) return SystemFehler(errno);
  return Ok();
}

Status Zufall(void* ziel, std::size_t laenge) {
  auto* p = static_cast<unsigned char*>(ziel);
  std::size_t fertig = 0;
  while (fertig < laenge) {
    // With flags 0 this waits until the kernel's generator is initialised. It may deliver fewer
    // bytes than asked for, hence the running offset.
    const ssize_t n = ::getrandom(p + fertig, laenge - fertig, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    fertig += static_cast<std::size_t>(n);
  }
  return Ok();
}

void* GrossReservieren(std::size_t laenge) {
  void* p = ::mmap(nullptr, laenge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The block may move, so after success only the returned address is valid. After nullptr the old
// block is still mapped at `p` with length `alt` and still has to be freed.
void* GrossVergroessern(void* p, std::size_t alt, std::size_t neu) {
  void* q = ::mremap(p, alt, neu, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
}

void GrossFreigeben(void* p, std::size_t laenge) {
  if (p != nullptr) ::munmap(p, laenge);
}

void GrosseSeitenErbitten(void* anfang, std::size_t laenge) {
  // Only whole pages inside the range; small ranges are not worth a huge page.
  constexpr std::uintptr_t kSeite = 4096;
  // The start is rounded up and the end down. Address 5000 with length 10000 gives 8192 to 12288,
  // one page; with length 3000 the end becomes 4096, below the start, and nothing is requested.
  const auto a = (reinterpret_cast<std::uintptr_t>(anfang) + kSeite - 1) & ~(kSeite - 1);
  const auto e = (reinterpret_cast<std::uintptr_t>(anfang) + laenge) & ~(kSeite - 1);
  // The result is ignored because this is only a hint; the memory works the same without huge
  // pages.
  if (e > a) (void)::madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
}

KartenRegel SpeicherKarte() {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Address space only: the file itself grows with its data, whatever the map's size.
  return {64 * kMiB, kMiB, 64 * kMiB, 8 * kMiB, 16 * kMiB};
}

}  // namespace vtro::plattform
