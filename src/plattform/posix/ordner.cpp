#include "plattform/ordner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "basis/text.h"
#include "plattform/datei.h"

namespace vtro::plattform {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What lstat-like examination of `name` in the folder `dirfd` says: the kind, the device, and
// whether it is the root of a mount (a bind mount on the same device included).
struct Art {
  mode_t modus = 0;
  dev_t geraet = 0;
  ino_t knoten = 0;
  bool einhaengepunkt = false;
};

Ergebnis<Art> untersuchen(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) != 0)
    return SystemFehler(errno);
  Art a;
  a.modus = sx.stx_mode;
  a.geraet = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  a.knoten = sx.stx_ino;
  a.einhaengepunkt = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return a;
}

Error nichtLoeschbar(const std::string& pfad, int nummer) {
  Error ursache = SystemFehler(nummer);
  return Error::Kette(fmt::format("„{}“ lässt sich nicht löschen: {}", pfad, ursache.Text()), ursache);
}

// The names in the opened folder (without "." and "..").
Ergebnis<std::vector<std::string>> namen(int fd) {
  const int kopie = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kopie < 0) return SystemFehler(errno);
  DIR* d = ::fdopendir(kopie);
  // The copy shares the position of `fd`: start from the beginning every time.
  if (d != nullptr) ::rewinddir(d);
  if (d == nullptr) {
    const int e = errno;
    ::close(kopie);
    return SystemFehler(e);
  }
  std::vector<std::string> r;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") r.push_back(n);
    errno = 0;
  }
  const int fehler = errno;
  ::closedir(d);
  if (fehler != 0) return SystemFehler(fehler);
  return r;
}

void merken(std::optional<Error>& erster, Error e) {
  if (!erster) erster = std::move(e);
}

void leeren(int fd, dev_t geraet, const std::string& pfad, std::string_view zuletzt, std::optional<Error>& erster);

// Removes one entry of the folder `dirfd`: a link or file by unlinkat, a folder on the same
// mount after emptying it through a descriptor opened without following links.
void eintragLoeschen(int dirfd, dev_t geraet, const std::string& name, const std::string& pfad,
                     std::optional<Error>& erster) {
  auto art = untersuchen(dirfd, name.c_str());
  if (!art) {
    if (!art.error().Als<Systemfehler>() || art.error().Als<Systemfehler>()->nummer != ENOENT)
      merken(erster, Error::Kette(fmt::format("„{}“ lässt sich nicht untersuchen: {}", pfad, art.error().Text()),
                                  art.error()));
    return;
  }
  if (!S_ISDIR(art->modus)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) merken(erster, nichtLoeschbar(pfad, errno));
    return;
  }
  if (art->einhaengepunkt || art->geraet != geraet) {
    merken(erster, Error(fmt::format("„{}“ ist ein eingehängtes Dateisystem; das Programm geht dort nicht hinein",
                                     pfad)));
    return;
  }
  Fd unter{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (unter.fd < 0) {
    if (errno != ENOENT) merken(erster, nichtLoeschbar(pfad, errno));
    return;
  }
  // The name may have been swapped between the examination and the open.
  struct stat st {};
  if (::fstat(unter.fd, &st) != 0 || st.st_dev != art->geraet || st.st_ino != art->knoten) {
    merken(erster, Error(fmt::format("„{}“ hat sich während des Löschens verändert", pfad)));
    return;
  }
  std::optional<Error> drinnen;
  leeren(unter.fd, geraet, pfad, {}, drinnen);
  if (drinnen) {
    merken(erster, *drinnen);
    return;
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) merken(erster, nichtLoeschbar(pfad, errno));
}

// Deletes every entry of the opened folder except those named `zuletzt`.
void leeren(int fd, dev_t geraet, const std::string& pfad, std::string_view zuletzt, std::optional<Error>& erster) {
  auto liste = namen(fd);
  if (!liste) {
    merken(erster, Error::Kette(fmt::format("„{}“ lässt sich nicht lesen: {}", pfad, liste.error().Text()),
                                liste.error()));
    return;
  }
  for (const auto& n : *liste) {
    if (!zuletzt.empty() && basis::Klein(n) == basis::Klein(zuletzt)) continue;
    eintragLoeschen(fd, geraet, n, pfad + "/" + n, erster);
  }
}

// Parent folder and last element of an absolute path without trailing slashes.
std::pair<std::string, std::string> teilen(std::string pfad) {
  while (pfad.size() > 1 && pfad.back() == '/') pfad.pop_back();
  const auto i = pfad.rfind('/');
  if (i == std::string::npos) return {".", pfad};
  return {i == 0 ? "/" : pfad.substr(0, i), pfad.substr(i + 1)};
}

}  // namespace

bool KeinGewoehnlicherOrdner(const std::string& pfad) {
  if (pfad.empty()) return false;
  auto art = untersuchen(AT_FDCWD, pfad.c_str());
  if (!art) return false;
  if (!S_ISDIR(art->modus) || art->einhaengepunkt) return true;
  // Without the mount attribute: a folder on another device than its parent is a mount.
  const auto [eltern, name] = teilen(pfad);
  auto oben = untersuchen(AT_FDCWD, eltern.c_str());
  return oben && oben->geraet != art->geraet;
}

bool Vorhanden(const std::string& pfad) {
  struct stat st {};
  return ::lstat(pfad.c_str(), &st) == 0 || errno != ENOENT;
}

Ergebnis<std::string> ArbeitsOrdner() {
  std::string puffer(PATH_MAX, '\0');
  if (::getcwd(puffer.data(), puffer.size()) == nullptr) return SystemFehler(errno);
  puffer.resize(std::char_traits<char>::length(puffer.c_str()));
  return puffer;
}

Status ArbeitsOrdnerWechseln(const std::string& pfad) {
  if (::chdir(pfad.c_str()) != 0) return SystemFehler(errno);
  return Ok();
}

Status OrdnerEntfernen(const std::string& ordner, std::string_view zuletzt) {
  const auto [eltern, name] = teilen(ordner);
  if (name.empty() || name == "." || name == "..")
    return Error(ErrKeinOrdner);
  Fd oben{::open(eltern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (oben.fd < 0) {
    if (errno == ENOENT) return Ok();
    return nichtLoeschbar(eltern, errno);
  }
  auto art = untersuchen(oben.fd, name.c_str());
  if (!art) {
    if (art.error().Als<Systemfehler>() && art.error().Als<Systemfehler>()->nummer == ENOENT) return Ok();
    return art.error();
  }
  struct stat obenSt {};
  if (!S_ISDIR(art->modus) || art->einhaengepunkt || (::fstat(oben.fd, &obenSt) == 0 && obenSt.st_dev != art->geraet))
    return Error(ErrKeinOrdner);
  Fd fd{::openat(oben.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return Ok();
    if (errno == ELOOP || errno == ENOTDIR) return Error(ErrKeinOrdner);
    return nichtLoeschbar(ordner, errno);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || st.st_dev != art->geraet || st.st_ino != art->knoten) return Error(ErrKeinOrdner);

  std::optional<Error> erster;
  leeren(fd.fd, st.st_dev, ordner, zuletzt, erster);
  if (erster) return *erster;
  // Now the entries kept for last (the setup mark), then the folder itself.
  auto rest = namen(fd.fd);
  if (!rest) return rest.error();
  for (const auto& n : *rest) eintragLoeschen(fd.fd, st.st_dev, n, ordner + "/" + n, erster);
  if (erster) return *erster;
  if (::unlinkat(oben.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return nichtLoeschbar(ordner, errno);
  ::fsync(oben.fd);
  return Ok();
}

}  // namespace vtro::plattform
