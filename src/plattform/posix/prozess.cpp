// Child processes on Linux: posix_spawnp with pipes, a poll loop up to the deadline, SIGKILL
// after it.
#include "plattform/prozess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plattform/datei.h"

// Runs one program without a shell and captures its output and exit status. The child is spawned
// with two pipes as stdout and stderr. The parent reads them until both reach their end or the
// deadline passes, then reaps the child, after SIGKILL if time ran out. Rohr closes leftover pipe
// ends on each return path.
extern char** environ;

namespace vtro::plattform {

namespace {

struct Rohr {
  int fd[2] = {-1, -1};
  ~Rohr() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Sets the slot to -1 so that the destructor does not close the same number again, which might
  // by then belong to another file.
  void schliessen(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// An exit code passes through; death by a signal gives 128 plus its number, so SIGKILL (9) gives
// 137.
int statusVon(int w) {
  if (WIFEXITED(w)) return WEXITSTATUS(w);
  if (WIFSIGNALED(w)) return 128 + WTERMSIG(w);
  return -1;
}

}  // namespace

basis::Ergebnis<ProgrammLauf> ProgrammLaufen(const ProgrammAufruf& a) {
  Rohr aus, err;
  if (pipe2(aus.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) return SystemFehler(errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the program sees just
  // 1 and 2.
  posix_spawn_file_actions_adddup2(&fa, aus.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  // The child starts with default signal handling and an empty mask, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t alle, keine;
  sigfillset(&alle);
  sigemptyset(&keine);
  posix_spawnattr_setsigdefault(&attr, &alle);
  posix_spawnattr_setsigmask(&attr, &keine);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(a.programm.c_str()));
  for (const auto& s : a.args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int r = posix_spawnp(&pid, a.programm.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return SystemFehler(r);
  // While the parent held a write end, read() could never report the end of the output.
  aus.schliessen(1);
  err.schliessen(1);

  ProgrammLauf lauf;
  const auto frist = std::chrono::steady_clock::now() + a.zeitlimit;
  std::string* ziel[2] = {&lauf.aus, &lauf.err};
  int* fds[2] = {&aus.fd[0], &err.fd[0]};
  while (*fds[0] >= 0 || *fds[1] >= 0) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(frist - std::chrono::steady_clock::now());
    if (rest.count() <= 0) {
      lauf.abgelaufen = true;
      break;
    }
    pollfd p[2] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}};
    // The cast above rounds down, so 1 ms is added: with 1.7 ms left poll waits 2 ms instead of
    // waking early.
    const int n = poll(p, 2, static_cast<int>(std::min<long long>(rest.count() + 1, 60000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char puffer[4096];
      const ssize_t g = read(*fds[i], puffer, sizeof puffer);
      if (g > 0) {
        // With a cap of 1000, a first read of 4096 bytes appends 1000; later reads append nothing
        // but still drain the pipe.
        const std::size_t platz = a.obergrenze > ziel[i]->size() ? a.obergrenze - ziel[i]->size() : 0;
        ziel[i]->append(puffer, std::min<std::size_t>(platz, static_cast<std::size_t>(g)));
      } else if (g == 0 || errno != EINTR) {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
  }

  int w = 0;
  if (!lauf.abgelaufen) {
    // Output closed: the program is ending (or handed its pipes on; the deadline still holds).
    while (true) {
      const pid_t g = waitpid(pid, &w, WNOHANG);
      if (g == pid) break;
      if (g < 0 && errno != EINTR) return SystemFehler(errno);
      if (std::chrono::steady_clock::now() >= frist) {
        lauf.abgelaufen = true;
        break;
      }
      usleep(2000);
    }
  }
  if (lauf.abgelaufen) {
    kill(pid, SIGKILL);
    // Reaps the killed child, so no zombie remains and w holds the signal.
    while (waitpid(pid, &w, 0) < 0 && errno == EINTR) {
    }
  }
  lauf.status = statusVon(w);
  return lauf;
}

}  // namespace vtro::plattform
