// The service manager on Linux: systemd.
//
// Host side: status reports are sd_notify datagrams on $NOTIFY_SOCKET (a path, or an abstract
// name written with a leading '@'); SIGTERM and SIGINT are the stop request, SIGHUP asks for
// the status again. Control side: a unit file of our own in the unit folder, written atomically
// and never through a link, and systemctl (found in PATH, no shell, --no-ask-password, with a
// time limit) for everything the manager does.
#include "plattform/dienstverwaltung.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>

#include "basis/text.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "plattform/posix/intern.h"
#include "plattform/prozess.h"

namespace vtro::plattform {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

// ---------------------------------------------------------------- host side

Ergebnis<int> notifyVerbinden(const std::string& adresse) {
  // Returns a connected datagram socket that the caller has to close. Being connected, it lets
  // later reports go out with send and no address.
  if (adresse.empty()) return Error("NOTIFY_SOCKET ist nicht gesetzt — der Prozess wurde nicht von systemd gestartet");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size test leaves at least one zero byte behind the name in sun_path, which sa{} has
  // already cleared.
  if ((adresse[0] != '/' && adresse[0] != '@') || adresse.size() >= sizeof sa.sun_path)
    return Error(fmt::format("NOTIFY_SOCKET {} ist keine brauchbare Socket-Adresse", basis::Quote(adresse)));
  std::copy(adresse.begin(), adresse.end(), sa.sun_path);
  // An abstract name starts with a zero byte instead of a character; the '@' is only its written
  // form.
  if (adresse[0] == '@') sa.sun_path[0] = '\0';
  // The exact length matters for abstract names, where every byte counted belongs to the name:
  // "@abc" gives offsetof + 4, and the full structure size would address a different socket.
  const auto laenge = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + adresse.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Kette(fmt::format("NOTIFY_SOCKET {} nicht erreichbar: ", basis::Quote(adresse)) +
                                      SystemFehler(errno).Text(),
                                  SystemFehler(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), laenge) != 0) {
    // Saved before close, which may change errno.
    const int e = errno;
    close(fd);
    return Error::Kette(fmt::format("NOTIFY_SOCKET {} nicht erreichbar: {}", basis::Quote(adresse), SystemFehler(e).Text()),
                        SystemFehler(e));
  }
  return fd;
}

// One datagram holds several assignments, one per line. READY=1 is what ends the start phase for a
// unit of Type=notify, so it is sent only with ZustandLaeuft; starting and stopped are reported as
// plain status text.
std::string notifyText(const DienstMeldung& m) {
  std::string t;
  switch (m.zustand) {
    case ZustandStartet:
      t = "STATUS=startet";
      break;
    case ZustandLaeuft:
      t = "READY=1\nSTATUS=läuft";
      break;
    case ZustandHaeltAn:
      t = "STOPPING=1\nSTATUS=hält an";
      break;
    default:
      t = "STATUS=angehalten";
  }
  // systemd expects microseconds: a hint of 20 seconds becomes EXTEND_TIMEOUT_USEC=20000000.
  // Without a positive hint the line is left out and the limit in force stays.
  if (m.warteHinweis.count() > 0)
    t += fmt::format("\nEXTEND_TIMEOUT_USEC={}", std::chrono::microseconds(m.warteHinweis).count());
  return t;
}

// Runs the main part as a systemd service: signals come in as control codes through beiSteuerung,
// states go out through the reporting function handed to hauptteil.
class Systemd final : public Dienstverwalter {
 public:
  Status Ausfuehren(std::string_view, const std::function<int(const Melden&)>& hauptteil,
                    std::function<void(int)> beiSteuerung) override {
    // Connecting comes first: without a usable socket neither the signal hooks are set nor
    // hauptteil is run, and the caller gets the error.
    auto fd = notifyVerbinden(System().Umgebung("NOTIFY_SOCKET"));
    if (!fd) return fd.error();
    // Hooked before hauptteil starts, so that a stop request during start-up reaches beiSteuerung
    // too. SIGTERM and SIGINT both become SteuerStopp.
    auto loesen = posix::SignaleHaken({SIGTERM, SIGINT, SIGHUP}, [beiSteuerung = std::move(beiSteuerung)](int sig) {
      beiSteuerung(sig == SIGHUP ? SteuerAbfrage : SteuerStopp);
    });
    // The reporting function holds only the descriptor number, which is closed below; it must not
    // be called after hauptteil has returned.
    const int s = *fd;
    // A report that does not arrive is not worth more than a lost status line: the manager
    // goes by its own time limits then.
    (void)hauptteil([s](const DienstMeldung& m) {
      const std::string t = notifyText(m);
      (void)!send(s, t.data(), t.size(), MSG_NOSIGNAL);
    });
    // The hooks are released before the socket is closed. Ok() says only that the main part ran
    // and came back; its own return value is not passed on.
    loesen();
    close(s);
    return Ok();
  }
};

// ---------------------------------------------------------------- control side

constexpr auto kKurz = std::chrono::seconds(30);
// Longer than kKurz because `systemctl start` waits for a unit of Type=notify until it has sent
// READY=1 or failed.
constexpr auto kStart = std::chrono::seconds(100);

std::string einheit(std::string_view name) { return std::string(name) + ".service"; }

// The lines of a program's complaint as one line, so that it fits into a report line.
std::string eineZeile(std::string_view text) {
  std::string r;
  std::size_t pos = 0;
  // Two lines "a" and "b" with a blank one between them give "a; b". The loop also runs for pos
  // equal to size, which yields one empty piece that is dropped; after it pos is past the end, so
  // empty input gives an empty string.
  while (pos <= text.size()) {
    std::size_t ende = text.find('\n', pos);
    if (ende == std::string_view::npos) ende = text.size();
    const std::string_view z = basis::TrimSpace(text.substr(pos, ende - pos));
    if (!z.empty()) {
      if (!r.empty()) r += "; ";
      r += z;
    }
    pos = ende + 1;
  }
  return r;
}

// systemctl with the given arguments; its standard output, or what went wrong in words for
// the operator (never the command line): systemd's own complaint as one line.
Ergebnis<std::string> systemctl(std::vector<std::string> args, std::chrono::milliseconds limit = kKurz) {
  // Put in front of every call: without it systemctl might wait for a password that nobody can
  // enter here.
  args.insert(args.begin(), "--no-ask-password");
  auto lauf = ProgrammLaufen({"systemctl", args, limit, 64 * 1024});
  if (!lauf) return Error::Kette("systemctl lässt sich nicht starten: " + lauf.error().Text(), lauf.error());
  // The time limit is asked about before the exit status, so that a call cut short is reported as
  // a missing answer and not as a complaint by systemd.
  if (lauf->abgelaufen)
    return Error(fmt::format("systemd antwortet nicht innerhalb von {} Sekunden",
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (lauf->status != 0) {
    std::string grund = eineZeile(lauf->err);
    // A failure without any text on standard error still gets a reason, the exit status.
    if (grund.empty()) grund = fmt::format("ohne Begründung (Exit-Status {})", lauf->status);
    return Error("systemd meldet: " + grund);
  }
  return std::move(lauf->aus);
}

// What `systemctl show` says about a unit. A property missing from the answer stays an empty
// string, which zustandNummer maps to unknown.
struct Einheit {
  std::string ladezustand;  // LoadState
  std::string aktiv;        // ActiveState
  std::string quelle;       // FragmentPath
};

Ergebnis<Einheit> zeigen(std::string_view name) {
  // `show` also succeeds for a unit that doesn't exist and then answers LoadState=not-found.
  // Callers therefore have to look at ladezustand; an error here means that the question itself
  // failed.
  auto aus = systemctl({"show", einheit(name), "--property=LoadState", "--property=ActiveState",
                        "--property=FragmentPath"});
  if (!aus) return aus.error();
  Einheit e;
  std::size_t pos = 0;
  while (pos < aus->size()) {
    std::size_t ende = aus->find('\n', pos);
    if (ende == std::string::npos) ende = aus->size();
    const std::string_view z(aus->data() + pos, ende - pos);
    pos = ende + 1;
    // Split at the first '=' only, so a path that contains '=' itself stays whole. Keys are
    // compared by name, and the order of the lines doesn't matter.
    const auto gleich = z.find('=');
    if (gleich == std::string_view::npos) continue;
    const auto k = z.substr(0, gleich);
    const std::string v(z.substr(gleich + 1));
    if (k == "LoadState") e.ladezustand = v;
    if (k == "ActiveState") e.aktiv = v;
    if (k == "FragmentPath") e.quelle = v;
  }
  return e;
}

int zustandNummer(std::string_view aktiv) {
  if (aktiv == "active") return ZustandLaeuft;
  if (aktiv == "activating") return ZustandStartet;
  if (aktiv == "deactivating") return ZustandHaeltAn;
  // A failed unit isn't running either and so counts as stopped. States not listed, such as
  // "reloading", and an empty string come out as unknown.
  if (aktiv == "inactive" || aktiv == "failed") return ZustandAngehalten;
  return ZustandUnbekannt;
}

// A character that would let a value escape its place in the unit: quotes, backslashes and
// control characters.
bool unverfaenglich(std::string_view s) {
  if (!basis::GueltigesUtf8(s)) return false;
  for (char c : s) {
    // With a signed char the bytes of an umlaut would be negative, hence below 0x20, and be
    // refused; the cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// Specifiers (%) and, in command lines, variables ($) are written as themselves.
std::string maskiert(std::string_view s, bool befehl) {
  std::string r;
  for (char c : s) {
    // Doubling is systemd's own escape: "50%$x" becomes "50%%$$x" in a command line and "50%%$x"
    // elsewhere, where '$' has no special meaning.
    if (c == '%' || (befehl && c == '$')) r += c;
    r += c;
  }
  return r;
}

// Keeps no state but the folder: each operation asks systemd again. A unit counts as set up if
// either the manager knows it or its file lies in ordner_; only files in ordner_ are removed.
class Systemctl final : public Dienststeuerung {
 public:
  explicit Systemctl(std::string ordner) : ordner_(std::move(ordner)) {}

  Status Installieren(const DienstEintrag& e) override {
    // Read once, so that the value checked by eingabePruefen is the one written into the unit.
    const std::string pd = System().ProgramData();
    if (auto s = eingabePruefen(e, pd); !s)
      return Error::Kette(fmt::format("Dienst {} nicht anlegbar: {}", e.name, s.error().Text()), s.error());

    auto ordner = ordnerOeffnen();
    if (!ordner) return nichtAnlegbar(e.name, ordner.error());
    Fd dir{*ordner};
    struct stat st {};
    // Looked up relative to the opened folder and without following: a link is found even if its
    // target is missing, and it gets a message of its own instead of "already exists".
    if (fstatat(dir.fd, einheit(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return nichtAnlegbar(e.name, Error(fmt::format("{} ist ein symbolischer Link", pfad(e.name))));
      return existiert(e.name);
    }
    if (errno != ENOENT) return nichtAnlegbar(e.name, SystemFehler(errno));
    // The program is checked by lstat, so a link in its place is refused rather than resolved; the
    // unit would start whatever it points to as root.
    if (lstat(e.programm.c_str(), &st) != 0)
      return nichtAnlegbar(e.name, Error::Kette(fmt::format("Programm {}: {}", e.programm, SystemFehler(errno).Text()),
                                                SystemFehler(errno)));
    if (S_ISLNK(st.st_mode))
      return nichtAnlegbar(e.name, Error(fmt::format("Programm {} ist ein symbolischer Link", e.programm)));
    if (!S_ISREG(st.st_mode))
      return nichtAnlegbar(e.name, Error(fmt::format("Programm {} ist keine gewöhnliche Datei", e.programm)));

    auto stand = zeigen(e.name);
    if (!stand) return nichtErreichbar(stand.error());
    // A unit of this name may also lie in another folder systemd reads, where fstatat above
    // doesn't see it. A file in /etc/systemd/system would take precedence over a packaged one, so
    // any state but "not-found" stops the installation.
    if (stand->ladezustand != "not-found") return existiert(e.name);

    if (auto s = schreiben(dir.fd, e.name, inhalt(e, pd)); !s) return nichtAnlegbar(e.name, s.error());
    // The reload comes first so that the manager has read the new file when it is enabled.
    for (const auto& args : {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", einheit(e.name)}}) {
      auto r = systemctl(args);
      if (!r) {
        // The registration is all or nothing: the file goes again.
        (void)unlinkat(dir.fd, einheit(e.name).c_str(), 0);
        fsync(dir.fd);
        (void)systemctl({"daemon-reload"});
        // The caller gets the first failure, not the outcome of the clean-up; the second reload
        // makes the manager forget the removed file.
        return nichtAnlegbar(e.name, r.error());
      }
    }
    return Ok();
  }

  Status Entfernen(std::string_view name) override {
    auto stand = zeigen(name);
    if (!stand) return nichtErreichbar(stand.error());
    auto ordner = ordnerOeffnen();
    if (!ordner) return nichtEntfernbar(name, ordner.error());
    Fd dir{*ordner};
    struct stat st {};
    if (fstatat(dir.fd, einheit(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return nichtEntfernbar(name, SystemFehler(errno));
      // Without a file of ours there are two cases: the manager doesn't know the unit either, or
      // it comes from elsewhere. The latter is left alone, and the message names its FragmentPath
      // if there is one.
      if (stand->ladezustand == "not-found") return nichtEingerichtet(name);
      return nichtEntfernbar(name, Error(fmt::format("die Unit {} wurde nicht vom Connector angelegt",
                                                     stand->quelle.empty() ? einheit(name) : stand->quelle)));
    }
    if (!S_ISREG(st.st_mode))
      return nichtEntfernbar(name, Error(fmt::format("{} ist keine gewöhnliche Datei", pfad(name))));
    // Disabling needs the unit file and so comes before unlinkat. Neither step stops a running
    // service; that is a matter for StoppSenden.
    if (auto r = systemctl({"disable", einheit(name)}); !r) return nichtEntfernbar(name, r.error());
    if (unlinkat(dir.fd, einheit(name).c_str(), 0) != 0) return nichtEntfernbar(name, SystemFehler(errno));
    // Makes the removal itself durable; without it the name could be back after a power failure.
    fsync(dir.fd);
    if (auto r = systemctl({"daemon-reload"}); !r) return nichtEntfernbar(name, r.error());
    return Ok();
  }

  Status Starten(std::string_view name) override {
    auto stand = vorhanden(name);
    if (!stand) return stand.error();
    // Only "active" is refused; a unit that is still activating gets the start request like a
    // stopped one.
    if (stand->aktiv == "active")
      return Error(fmt::format("Dienst {} nicht startbar: der Dienst läuft bereits", name));
    if (auto r = systemctl({"start", einheit(name)}, kStart); !r)
      return Error::Kette(fmt::format("Dienst {} nicht startbar: {}", name, r.error().Text()), r.error());
    return Ok();
  }

  Ergebnis<DienstStand> StoppSenden(std::string_view name) override {
    auto stand = vorhanden(name);
    if (!stand) return stand.error();
    // A unit still starting can be stopped too. All others, including one already deactivating,
    // are refused with their state in the message.
    if (stand->aktiv != "active" && stand->aktiv != "activating")
      return Error(fmt::format("Dienst {} nicht anhaltbar: der Dienst läuft nicht (Zustand {})", name,
                               stand->aktiv.empty() ? "unbekannt" : stand->aktiv));
    if (auto r = systemctl({"stop", "--no-block", einheit(name)}); !r)
      return Error::Kette(fmt::format("Dienst {} nicht anhaltbar: {}", name, r.error().Text()), r.error());
    // Because of --no-block the stop has only been queued at this point, so the state returned may
    // still be running or stopping. Callers who need the end must ask again.
    return Abfragen(name);
  }

  Ergebnis<DienstStand> Abfragen(std::string_view name) override {
    auto stand = zeigen(name);
    if (!stand)
      return Error::Kette(fmt::format("Zustand von {} nicht abfragbar: {}", name, stand.error().Text()), stand.error());
    // Existence isn't examined here: for an unknown unit systemd answers "inactive", which comes
    // out as stopped. Zustand makes that distinction.
    return DienstStand{zustandNummer(stand->aktiv), 0};
  }

  Ergebnis<std::optional<DienstStand>> Zustand(std::string_view name) override {
    auto stand = zeigen(name);
    if (!stand) return nichtErreichbar(stand.error());
    // Three outcomes: an error if the manager can't be asked, an empty optional if there is no
    // such service, otherwise its state. A file written but not yet loaded by systemd counts as
    // set up.
    if (stand->ladezustand == "not-found" && !eigeneDatei(name)) return std::optional<DienstStand>();
    return std::optional<DienstStand>(DienstStand{zustandNummer(stand->aktiv), 0});
  }

  bool Erhoeht() override { return geteuid() == 0; }

 private:
  // Closes the descriptor at the end of the scope. It takes an open one, hence the check of
  // ordnerOeffnen's result first, and must not be copied, since each copy would close the same
  // number.
  struct Fd {
    int fd;
    ~Fd() { close(fd); }
  };

  std::string pfad(std::string_view name) const { return ordner_ + "/" + einheit(name); }

  static Error nichtErreichbar(const Error& e) {
    // Carries ErrVerwalterNichtErreichbar, so that callers can tell a failed query from a service
    // that is merely missing.
    return Error::KetteMit(ErrVerwalterNichtErreichbar, "Dienstverwalter nicht erreichbar: " + e.Text(), e);
  }
  static Error existiert(std::string_view name) {
    return Error(fmt::format("der Dienst {} existiert bereits — erst `dienst entfernen`", name));
  }
  static Error nichtEingerichtet(std::string_view name) {
    return Error(fmt::format("der Dienst {} ist nicht eingerichtet", name));
  }
  static Error nichtAnlegbar(std::string_view name, const Error& e) {
    return Error::Kette(fmt::format("Dienst {} nicht anlegbar: {}", name, e.Text()), e);
  }
  static Error nichtEntfernbar(std::string_view name, const Error& e) {
    return Error::Kette(fmt::format("Dienst {} nicht entfernbar: {}", name, e.Text()), e);
  }

  bool eigeneDatei(std::string_view name) const {
    struct stat st {};
    // Without following links, so a dangling link counts as present. A failed lstat, whatever its
    // cause, counts as not there.
    return lstat(pfad(name).c_str(), &st) == 0;
  }

  // The unit as the manager knows it; errors for an unreachable manager and a missing unit.
  Ergebnis<Einheit> vorhanden(std::string_view name) {
    auto stand = zeigen(name);
    if (!stand) return nichtErreichbar(stand.error());
    if (stand->ladezustand == "not-found" && !eigeneDatei(name)) return nichtEingerichtet(name);
    return stand;
  }

  // The unit folder itself, never through a link.
  Ergebnis<int> ordnerOeffnen() const {
    const int fd = open(ordner_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int e = errno;
    // For a link, O_NOFOLLOW together with O_DIRECTORY may report either code, and ENOTDIR also
    // means a plain file. lstat tells them apart for the message; the refusal itself has already
    // happened.
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st {};
      if (lstat(ordner_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Error(fmt::format("{} ist ein symbolischer Link", ordner_));
    }
    return Error::Kette(fmt::format("Unit-Verzeichnis {}: {}", ordner_, SystemFehler(e).Text()), SystemFehler(e));
  }

  // Keeps every value within its line of the unit: a newline in a name, for instance, would start
  // a directive of its own. inhalt relies on this check and only doubles '%' and '$'.
  static Status eingabePruefen(const DienstEintrag& e, const std::string& pd) {
    if (e.programm.empty() || e.programm.front() != '/')
      return Error(fmt::format("der Programmpfad {} ist nicht absolut", basis::Quote(e.programm)));
    if (!unverfaenglich(e.programm))
      return Error(fmt::format("der Programmpfad {} enthält Anführungszeichen, Backslash oder Steuerzeichen",
                               basis::Quote(e.programm)));
    for (const auto& a : e.args)
      if (a.empty() || !unverfaenglich(a) || a.find(' ') != std::string::npos)
        return Error(fmt::format("das Argument {} ist so nicht in eine Unit schreibbar", basis::Quote(a)));
    // An empty ProgramData is allowed; inhalt then leaves out the Environment line.
    if (!pd.empty() && (pd.front() != '/' || !unverfaenglich(pd)))
      return Error(fmt::format("ProgramData {} ist nicht absolut oder enthält Anführungszeichen, Backslash oder "
                               "Steuerzeichen",
                               basis::Quote(pd)));
    if (!unverfaenglich(e.anzeigename) || !unverfaenglich(e.beschreibung))
      return Error("Anzeigename oder Beschreibung enthält Anführungszeichen, Backslash oder Steuerzeichen");
    return Ok();
  }

  static std::string inhalt(const DienstEintrag& e, const std::string& pd) {
    // The path is quoted and may contain spaces; arguments stand bare, which is why eingabePruefen
    // refuses those that are empty or contain a space. "/opt/a b/x" with "run" gives "/opt/a b/x"
    // in quotes followed by run.
    std::string befehl = "\"" + maskiert(e.programm, true) + "\"";
    for (const auto& a : e.args) befehl += " " + maskiert(a, true);
    // Type=notify ties the unit to notifyText: the start is complete only with READY=1, and
    // NotifyAccess=main accepts it from the main process alone. StartLimitIntervalSec=0 lifts the
    // limit on starts, so that restarts after failures go on without end.
    std::string t = fmt::format(
        "# {}\n"
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "After=postgresql.service\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "User=root\n",
        e.beschreibung, maskiert(e.anzeigename, false));
    // The quotes enclose the whole assignment, as systemd needs it for a value with spaces. '$'
    // isn't expanded here and therefore isn't doubled.
    if (!pd.empty()) t += "Environment=\"ProgramData=" + maskiert(pd, false) + "\"\n";
    // on-failure leaves a service down after a clean exit and starts it again 15 seconds after a
    // failure. A stop taking longer than 19 seconds is ended by force unless the service has asked
    // for more time through warteHinweis.
    t += fmt::format(
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=15s\n"
        "TimeoutStopSec=19s\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        befehl);
    return t;
  }

  // Temporary file in the folder, 0644 root:root, content synced, then renamed onto the name
  // without replacing anything that appeared there meanwhile.
  Status schreiben(int dir, std::string_view name, const std::string& text) const {
    char zufall[8];
    if (auto s = Zufall(zufall, sizeof zufall); !s) return s;
    // The name ends in 16 hex digits instead of ".service", so systemd doesn't take a half-written
    // file for a unit.
    std::string temp = "." + einheit(name) + ".";
    for (unsigned char c : zufall) temp += fmt::format("{:02x}", c);
    // O_EXCL guarantees a file created by this call. It stays at 0600 until fchmod sets 0644,
    // which also makes the result independent of the umask.
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return SystemFehler(errno);
    // For failures while fd is open: the error number comes in as an argument, so close and
    // unlinkat can't spoil it.
    auto fehler = [&](int e) -> Status {
      close(fd);
      unlinkat(dir, temp.c_str(), 0);
      return SystemFehler(e);
    };
    // Only root can give the file to root. Without that privilege, as when working in a folder of
    // one's own, the failure is accepted and the file keeps its creator as owner.
    if (fchown(fd, 0, 0) != 0 && geteuid() == 0) return fehler(errno);
    if (fchmod(fd, 0644) != 0) return fehler(errno);
    // write may take only part of the text, so pos moves on by what was accepted; an interruption
    // by a signal repeats the same piece.
    for (std::size_t pos = 0; pos < text.size();) {
      const ssize_t n = write(fd, text.data() + pos, text.size() - pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fehler(errno);
      }
      pos += static_cast<std::size_t>(n);
    }
    // The content has to be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (fsync(fd) != 0) return fehler(errno);
    // Not through fehler, which would close the descriptor a second time; after a failed close its
    // number may already belong to another file.
    if (close(fd) != 0) {
      const int e = errno;
      unlinkat(dir, temp.c_str(), 0);
      return SystemFehler(e);
    }
    // If the name has been taken since the check in Installieren, this fails with EEXIST and
    // leaves the existing file untouched.
    if (renameat2(dir, temp.c_str(), dir, einheit(name).c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      unlinkat(dir, temp.c_str(), 0);
      return SystemFehler(e);
    }
    // Makes the rename durable. The result isn't examined, as the unit is in place under its name
    // by now.
    fsync(dir);
    return Ok();
  }

  std::string ordner_;
};

}  // namespace

// Created on first use and kept until the program ends; callers get a reference and must not
// delete it.
Dienstverwalter& SystemDienstverwalter() {
  static Systemd v;
  return v;
}

Dienststeuerung& SystemDienststeuerung() {
  static Systemctl s("/etc/systemd/system");
  return s;
}

// Only the place of the unit files changes: the systemctl calls still go to the manager of the
// running system. The caller owns the object.
std::unique_ptr<Dienststeuerung> DienststeuerungMitOrdner(const std::string& unitOrdner) {
  return std::make_unique<Systemctl>(unitOrdner);
}

void SofortBeenden(int status) {
  // _exit runs no destructors or atexit handlers and flushes nothing, so whatever is still
  // buffered in the C++ and C streams would be lost without these three calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace vtro::plattform
