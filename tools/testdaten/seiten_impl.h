// Template part of seiten.h.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

namespace vtro::testdaten::bench {

// Führt f in einem Kindprozess aus, damit jede Seite mit frischem Heap und eigener
// Speicherspitze misst.
template <class F>
Messung imKind(F&& f) {
  int leitung[2];
  if (::pipe(leitung) != 0) {
    Messung m;
    fehlerSetzen(m, "pipe fehlgeschlagen");
    return m;
  }
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(leitung[0]);
    const Messung m = f();
    [[maybe_unused]] auto n = ::write(leitung[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(leitung[1]);
  Messung m;
  if (pid < 0 || ::read(leitung[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
    m = Messung{};
    fehlerSetzen(m, "Kindprozess lieferte kein Ergebnis");
  }
  ::close(leitung[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return m;
}

}  // namespace vtro::testdaten::bench
