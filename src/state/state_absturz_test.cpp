// Crash safety of the outbox: a process killed with SIGKILL at a random moment in a long series
// of changes leaves a file that opens and whose outbox shows every change committed before the
// kill and no part of the change that was running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "state/json.h"
#include "state/state.h"
#include "state/testdaten.h"
#include "testhilfe/dateien.h"

namespace vtro::state {
namespace {

namespace fs = std::filesystem;

// What the model expects of one queued entry. The upload itself is not kept: periode, stichtag,
// marke and bytes are the arguments it was built from, so erwarteterUpload can build it again for
// comparison. marke also has to come back as the entry's ContentHash.
struct ModellEintrag {
  std::string periode, stichtag, marke;
  std::size_t bytes = 0;
  std::int64_t versuche = 0;
  timeutil::Zeitpunkt naechster, eingereiht;
  std::string hindernis;
};

// The outbox as it should look after a series of changes. It is copied freely: the child advances
// its own copy, and the parent replays on another.
struct Modell {
  std::map<std::uint64_t, ModellEintrag> eintraege;
  // Kept apart from the map because ids are not reused: after the highest entry is deleted, the
  // next one still gets a higher id.
  std::uint64_t letzteId = 0;
};

// One change, fully drawn before it runs, so the same Op can go to the store (ausfuehren) and to
// the model (anwenden). Erledigt uses only id; Fehlversuch uses id, zeit and hindernis.
struct Op {
  enum Art { Einreihen, Fehlversuch, Erledigt } art = Einreihen;
  ModellEintrag neu;  // for Einreihen
  std::uint64_t id = 0;
  timeutil::Zeitpunkt zeit;
  std::string hindernis;
};

// Advances rng by three or four draws, so adding or removing a draw here alters every value
// erzeuge draws afterwards. With nr 10 the seconds lie between 1740800070 and 1740805069. One in
// three carries nanoseconds, and the offset varies because gleich compares it separately.
timeutil::Zeitpunkt zeitpunkt(std::mt19937_64& rng, std::uint64_t nr) {
  static const std::int32_t offsets[] = {3600, 7200, 0};
  timeutil::Zeitpunkt t;
  t.sekunden = 1740800000 + static_cast<std::int64_t>(nr) * 7 + static_cast<std::int64_t>(rng() % 5000);
  t.nanos = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 1000000000 : 0);
  t.offset = offsets[rng() % 3];
  return t;
}

// The next change of a run, a function of the round, its number and the outbox before it, so
// that the parent can replay what the killed child did.
Op erzeuge(const Modell& m, std::uint64_t runde, std::uint64_t nr) {
  // A fresh generator for each change: nothing carries over from earlier calls, so parent and
  // child need only agree on the arguments. Round 2, change 5 is seeded with 2000011.
  std::mt19937_64 rng(runde * 1000003 + nr);
  static const char* perioden[][2] = {
      {"2025-01", "2025-01-31"}, {"2025-02", "2025-02-28"}, {"2025-03", "2025-03-31"}, {"2025-04", "2025-04-30"}};
  Op op;
  const auto wahl = rng() % 100;
  auto waehleId = [&]() -> std::uint64_t {
    // With letzteId 7 this names 8, 9 or 10, ids not handed out yet. Both operations accept an
    // absent id without error, and the model then stays as it is.
    if (m.eintraege.empty() || rng() % 6 == 0) return m.letzteId + 1 + rng() % 3;  // absent
    auto it = m.eintraege.begin();
    std::advance(it, static_cast<long>(rng() % m.eintraege.size()));
    return it->first;
  };
  // An empty outbox is always filled first. Otherwise wahl 0 to 44 queues, 45 to 74 records a
  // failed attempt and 75 to 99 deletes.
  if (m.eintraege.empty() || wahl < 45) {
    op.art = Op::Einreihen;
    const auto& p = perioden[rng() % 4];
    op.neu.periode = p[0];
    // The second possible stichtag lets two entries of one periode wait side by side. Four periods
    // with two dates each keep the outbox at eight entries or fewer, since queuing the same pair
    // replaces the old entry.
    op.neu.stichtag = rng() % 8 == 0 ? std::string(p[0]) + "-15" : std::string(p[1]);
    op.neu.marke = fmt::format("r{}-o{}", runde, nr);
    // About one in six uploads is large, 100000 to 599999 instead of 1000 to 20999, so that writes
    // of very different length get interrupted.
    op.neu.bytes = rng() % 6 == 0 ? 100000 + rng() % 500000 : 1000 + rng() % 20000;
    op.zeit = zeitpunkt(rng, nr);
  } else if (wahl < 75) {
    op.art = Op::Fehlversuch;
    op.id = waehleId();
    op.zeit = zeitpunkt(rng, nr);
    // An empty text is drawn on purpose: it must clear an obstacle left by an earlier attempt.
    op.hindernis = rng() % 3 == 0 ? "" : fmt::format("Cloud nicht erreichbar — Versuch {}", nr);
  } else {
    op.art = Op::Erledigt;
    op.id = waehleId();
  }
  return op;
}

// Restates in plain map operations what State promises for each change. It must stay in step with
// Einreihen, FehlversuchMitGrund and Erledigt, or the comparison after a kill fails although the
// file is sound.
void anwenden(Modell& m, const Op& op) {
  switch (op.art) {
    case Op::Einreihen: {
      std::erase_if(m.eintraege, [&](const auto& kv) {
        return kv.second.periode == op.neu.periode && kv.second.stichtag == op.neu.stichtag;
      });
      ModellEintrag e = op.neu;
      e.naechster = op.zeit;
      e.eingereiht = op.zeit;
      // The first id is 1. A queuing that was killed before its commit must not use up an id in
      // the store either, otherwise later ids would differ from the model's.
      m.eintraege[++m.letzteId] = e;
      break;
    }
    case Op::Fehlversuch:
      if (auto it = m.eintraege.find(op.id); it != m.eintraege.end()) {
        it->second.versuche += 1;
        it->second.naechster = op.zeit;
        it->second.hindernis = op.hindernis;
      }
      break;
    case Op::Erledigt:
      m.eintraege.erase(op.id);
      break;
  }
}

// Runs the change against the real store. Errors are returned, not asserted, because this runs in
// the forked child, which reports through its log.
basis::Status ausfuehren(State& st, const Op& op) {
  switch (op.art) {
    case Op::Einreihen: {
      auto r = st.Einreihen(testdaten::Beispielupload(op.neu.periode, op.neu.stichtag, op.neu.marke, op.neu.bytes),
                            op.zeit);
      if (!r) return r.error();
      // Einreihen reports only unreadable entries it removed; replaced ones are not listed. This
      // series writes none, so a report means damage.
      if (!r->empty()) return basis::Error("unerwartet unlesbare Einträge");
      return basis::Ok();
    }
    case Op::Fehlversuch:
      return st.FehlversuchMitGrund(op.id, op.zeit, op.hindernis);
    case Op::Erledigt:
      return st.Erledigt(op.id);
  }
  return basis::Ok();
}

// One direct write per line, without a buffer in the process: what was written survives SIGKILL.
// _exit skips the exit handlers inherited from the parent.
void protokolliere(int fd, const std::string& zeile) {
  const std::string z = zeile + "\n";
  if (::write(fd, z.data(), z.size()) != static_cast<ssize_t>(z.size())) ::_exit(4);
}

// The child's endless series; only the kill or an error ends it. "B" is logged before a change and
// "E" after it returned, so a kill between commit and "E" leaves a committed change with "B"
// alone. The parent therefore has to accept both outcomes for the last change.
[[noreturn]] void kind(const std::string& pfad, const std::string& protokoll, Modell m, std::uint64_t runde) {
  int fd = ::open(protokoll.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) ::_exit(4);
  auto st = State::Open(pfad);
  if (!st) {
    protokolliere(fd, "F " + st.error().Text());
    ::_exit(3);
  }
  protokolliere(fd, "O");
  for (std::uint64_t nr = 0;; ++nr) {
    const Op op = erzeuge(m, runde, nr);
    protokolliere(fd, fmt::format("B {}", nr));
    if (auto s = ausfuehren(**st, op); !s) {
      protokolliere(fd, "F " + s.error().Text());
      ::_exit(3);
    }
    // Must come before the next erzeuge, which picks its ids from this model; the parent's replay
    // advances in the same order.
    anwenden(m, op);
    protokolliere(fd, fmt::format("E {}", nr));
  }
}

// The upload queued for a model entry (each marke names one upload; built once).
const model::SaldenUpload& erwarteterUpload(const ModellEintrag& soll) {
  // Kept across rounds, since entries may outlive the round that queued them. References into a
  // std::map stay valid when more uploads are added.
  static std::map<std::string, model::SaldenUpload> erwartet;
  auto [u, neu] = erwartet.try_emplace(soll.marke);
  if (neu) u->second = testdaten::Beispielupload(soll.periode, soll.stichtag, soll.marke, soll.bytes);
  return u->second;
}

// The stored upload of every entry is the JSON of the queued upload, byte for byte (the file
// must be closed).
void uploadsSindDieEingereihten(const std::string& pfad, const Modell& m) {
  testdaten::RohDatei roh(pfad);
  for (const auto& [id, soll] : m.eintraege) {
    const auto wert = roh.Hole("outbox", testdaten::IdSchluessel(id));
    ASSERT_TRUE(wert.has_value()) << id;
    // The stored value begins with this text, directly followed by the upload. Checking it first
    // also keeps compare from starting beyond the end of a short value.
    const std::string kopf = intern::EintragKopf(id);
    const std::string upload = model::ZuJson(erwarteterUpload(soll)).value();
    EXPECT_TRUE(wert->starts_with(kopf) && wert->compare(kopf.size(), upload.size(), upload) == 0)
        << "Upload von Eintrag " << id << " ist nicht der eingereihte";
  }
}

// The outbox as the store shows it; an unreadable entry is a failure.
std::map<std::uint64_t, OutboxEintrag> ist(State& st) {
  // Uses Aufraeumen as a reader: an empty reason keeps each readable entry, while unreadable ones
  // are reported and fail the test. Entries are assigned by id because the callback may run more
  // than once per entry. Their UploadJson is empty, so the bytes are checked separately by
  // uploadsSindDieEingereihten.
  std::map<std::uint64_t, OutboxEintrag> r;
  auto v = st.Aufraeumen([&](const OutboxEintrag& e) {
    r[e.ID] = e;
    return std::string();
  });
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  if (v) {
    EXPECT_TRUE(v->empty()) << v->size() << " unlesbare Einträge nach dem Abbruch";
  }
  auto n = st.OutboxAnzahl();
  EXPECT_TRUE(n.has_value());
  if (n) {
    EXPECT_EQ(*n, r.size());
  }
  return r;
}

// Equal sizes plus every expected id found means the same set of ids. On a mismatch, abweichung
// describes the first difference.
bool gleich(const Modell& m, const std::map<std::uint64_t, OutboxEintrag>& ist, std::string& abweichung) {
  if (m.eintraege.size() != ist.size()) {
    abweichung = fmt::format("{} Einträge statt {}", ist.size(), m.eintraege.size());
    return false;
  }
  for (const auto& [id, soll] : m.eintraege) {
    auto it = ist.find(id);
    if (it == ist.end()) {
      abweichung = fmt::format("Eintrag {} fehlt", id);
      return false;
    }
    const auto& e = it->second;
    if (e.Versuche != soll.versuche || e.Hindernis != soll.hindernis || e.NaechsterVersuch != soll.naechster ||
        e.NaechsterVersuch.offset != soll.naechster.offset || e.EingereihtUm != soll.eingereiht ||
        e.Upload.ContentHash != soll.marke) {
      abweichung = fmt::format("Eintrag {} weicht ab (Versuche {} statt {}, Marke {} statt {})", id, e.Versuche,
                               soll.versuche, e.Upload.ContentHash, soll.marke);
      return false;
    }
    if (!(e.Upload == KopfVon(erwarteterUpload(soll)))) {
      abweichung = fmt::format("Upload von Eintrag {} ist nicht der eingereihte", id);
      return false;
    }
  }
  return true;
}

using ::vtro::testhilfe::Lies;

// Counts "E " only at the start of a line, so the same letters inside an error text do not count.
// "O", "B 0", "E 0", "B 1" gives 1.
std::size_t zaehleFertige(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t p = log.find("E "); p != std::string::npos; p = log.find("E ", p + 2))
    if (p == 0 || log[p - 1] == '\n') ++n;
  return n;
}

// State file and model both live through all rounds, so each child continues from what the
// previous kill left behind.
TEST(StateAbsturz, SigkillHinterlaesstNurVollstaendigeAenderungen) {
  std::string muster = (fs::temp_directory_path() / "vtro-absturz.XXXXXX").string();
  ASSERT_NE(mkdtemp(muster.data()), nullptr);
  const std::string ordner = muster, pfad = ordner + "/state.db", protokoll = ordner + "/ops.log";

  constexpr int kRunden = 30;
  Modell modell;
  // The fixed seed repeats the chosen targets and delays; where the kill really lands still
  // depends on scheduling.
  std::mt19937 zeitwahl(20250301);
  int abgeschlossen = 0, mittendrin = 0;
  for (int runde = 0; runde < kRunden; ++runde) {
    SCOPED_TRACE(fmt::format("Runde {}", runde));
    // Otherwise the wait below could count the "E" lines of the previous round before the new
    // child truncates the log.
    fs::remove(protokoll);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The parent has the state file closed at this point; an LMDB environment must not be carried
    // across a fork.
    if (pid == 0) kind(pfad, protokoll, modell, static_cast<std::uint64_t>(runde));
    // Let the child commit a random number of changes, then kill it at a random moment of the
    // ones that follow (or while it opens the file, when that number is 0).
    const std::size_t ziel = zeitwahl() % 16;
    const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (zaehleFertige(Lies(protokoll)) < ziel && std::chrono::steady_clock::now() < frist) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) FAIL() << "Kind endete selbst:\n" << Lies(protokoll);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(zeitwahl() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string log = Lies(protokoll);
    // A child that stopped on an error of its own shows a normal exit here, even if it ended just
    // before the signal was sent.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "Kind endete selbst:\n" << log;

    // Replay: every change with "E" was committed; the one with "B" only may or may not be.
    std::istringstream zeilen(log);
    std::string z;
    std::uint64_t fertig = 0;
    bool begonnen = false;
    while (std::getline(zeilen, z)) {
      if (z.rfind("B ", 0) == 0) begonnen = true;
      if (z.rfind("E ", 0) == 0) {
        ++fertig;
        begonnen = false;
      }
    }
    Modell vorher = modell;
    // Each change is drawn from the model before it is applied, as in the child.
    for (std::uint64_t nr = 0; nr < fertig; ++nr) anwenden(vorher, erzeuge(vorher, static_cast<std::uint64_t>(runde), nr));
    std::optional<Modell> nachher;
    if (begonnen) {
      nachher = vorher;
      // Numbers start at 0, so with fertig changes completed the running one has the number
      // fertig.
      anwenden(*nachher, erzeuge(vorher, static_cast<std::uint64_t>(runde), fertig));
    }

    auto st = State::Open(pfad);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const auto outbox = ist(**st);
    std::string a1, a2;
    // If the running change named an absent id, both states are equal; the earlier one is taken
    // and mittendrin does not count it.
    if (gleich(vorher, outbox, a1)) {
      modell = std::move(vorher);
    } else if (nachher && gleich(*nachher, outbox, a2)) {
      modell = std::move(*nachher);
      ++mittendrin;
    } else {
      FAIL() << "Outbox passt zu keinem Stand: ohne die laufende Änderung: " << a1
             << (begonnen ? "; mit ihr: " + a2 : std::string("; keine lief"));
    }
    abgeschlossen += static_cast<int>(fertig);
    // The raw reader below needs the file closed.
    ASSERT_TRUE((*st)->Close());
    uploadsSindDieEingereihten(pfad, modell);
  }
  // The series must really have run: many committed changes, and kills inside changes.
  EXPECT_GT(abgeschlossen, 5 * kRunden);
  // mittendrin is only printed, not asserted: whether a kill falls between a commit and its "E" is
  // a matter of timing.
  std::printf("Absturztest: %d Änderungen in %d Runden, %d davon beim Abbruch übernommen\n", abgeschlossen, kRunden,
              mittendrin);
  fs::remove_all(ordner);
}

}  // namespace
}  // namespace vtro::state
