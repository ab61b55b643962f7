// The single-instance lock on Linux: an exclusive flock on /run/lock/<name>.lock. The kernel
// drops it with the last descriptor, so a killed process leaves no stale lock behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "plattform/posix/intern.h"

namespace vtro::plattform::posix {

Plattform::Einmaligkeit EinmaligSichern(std::string_view name, const std::string& ordner) {
  constexpr std::string_view global = "Global\\";
  if (name.substr(0, global.size()) == global) name.remove_prefix(global.size());
  const std::string pfad = ordner + "/" + std::string(name) + ".lock";

  // Never through a link: the folder is writable for everyone.
  const int fd = open(pfad.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return {Plattform::Einmalig::Verweigert, [] {}};
    return {Plattform::Einmalig::Unmoeglich, [] {}};
  }
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const bool besetzt = errno == EWOULDBLOCK;
    close(fd);
    return {besetzt ? Plattform::Einmalig::Besetzt : Plattform::Einmalig::Unmoeglich, [] {}};
  }
  return {Plattform::Einmalig::Erhalten, [fd] { close(fd); }};
}

}  // namespace vtro::plattform::posix
