#include "plattform/konsole.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "basis/text.h"
#include "plattform/datei.h"

namespace vtro::plattform {

namespace {

constexpr std::size_t kHoechstens = 64 * 1024;

// Echo off for the life of this object; the earlier mode comes back in every case.
class OhneEcho {
 public:
  explicit OhneEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &alt_) != 0) {
      fehler_ = errno;
      return;
    }
    termios neu = alt_;
    // Only the echo goes: ISIG stays, so Ctrl+C still interrupts.
    neu.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    neu.c_lflag |= ECHONL;  // the Enter is still shown, so the next output starts on a new line
    aktiv_ = ::tcsetattr(fd_, TCSANOW, &neu) == 0;
    if (!aktiv_) fehler_ = errno;
  }
  // The errno of a failed switch, 0 when the echo is off.
  int fehler() const { return fehler_; }
  ~OhneEcho() {
    if (aktiv_) ::tcsetattr(fd_, TCSANOW, &alt_);
  }
  OhneEcho(const OhneEcho&) = delete;
  OhneEcho& operator=(const OhneEcho&) = delete;

 private:
  int fd_;
  termios alt_{};
  bool aktiv_ = false;
  int fehler_ = 0;
};

}  // namespace

bool EingabeIstTerminal() { return ::isatty(STDIN_FILENO) == 1; }

basis::Ergebnis<std::string> ZeileLesen(const basis::Kontext& ctx, bool verdeckt, bool ganzeZeile) {
  const int fd = STDIN_FILENO;
  std::optional<OhneEcho> ohneEcho;
  if (verdeckt && ::isatty(fd) == 1) {
    ohneEcho.emplace(fd);
    if (ohneEcho->fehler() != 0) return basis::Error::KetteMit(ErrEchoBleibt, std::string(ErrEchoBleibt.text), SystemFehler(ohneEcho->fehler()));
  }

  std::string zeile;
  // A hidden line is a secret: room for all of it at once (no copies left behind by growing),
  // and what stays unreturned is overwritten.
  struct Wischen {
    std::string& z;
    bool aktiv;
    ~Wischen() {
      if (!aktiv) return;
      basis::Wischen(z);
    }
  } wischen{zeile, verdeckt};
  if (verdeckt) zeile.reserve(kHoechstens + 1);
  bool gelesen = false;
  for (;;) {
    if (auto ursache = ctx.Ursache()) return *ursache;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);  // short turns, so that a cancellation is seen promptly
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemFehler(errno);
    }
    if (r == 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemFehler(errno);
    }
    if (n == 0) {
      if (!gelesen || ganzeZeile) return ErrEingabeZuEnde;
      break;
    }
    gelesen = true;
    if (c == '\n') break;
    if (zeile.size() >= kHoechstens) return basis::Error("Eingabezeile länger als 64 KiB");
    zeile.push_back(c);
  }
  if (!zeile.empty() && zeile.back() == '\r') zeile.pop_back();
  return zeile;  // moved: the wiper above then finds nothing left
}

}  // namespace vtro::plattform
