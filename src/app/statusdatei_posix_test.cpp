// The status file's write: access rule, no writing through a link, and a writer killed in the
// middle leaves the previous document whole.
#include "app/statusdatei.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/testhilfe.h"
#include "dateirechte/dateirechte.h"
#include "testhilfe/dateien.h"

namespace vtro::app {
namespace {

using ::vtro::testhilfe::Lies;

TEST(Statusdatei, LiegtNebenDerZustandsdatei) {
  EXPECT_EQ(StatusPfad("/var/lib/vtro/state.db"), "/var/lib/vtro/status.json");
}

TEST(Statusdatei, ZugriffsregelUndErsatzStattSchreibenDurchEinenLink) {
  test::Ordner o;
  const std::string ziel = o / "status.json";
  ASSERT_TRUE(StatusDateiSchreiben(ziel, "{\"a\": 1}"));
  EXPECT_EQ(Lies(ziel), "{\"a\": 1}");
  struct stat st{};
  ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 007, 0u);  // group bits carry the ACL mask; the ACL itself is checked below
  EXPECT_TRUE(dateirechte::Pruefen(ziel));

  // A link in its place: the link is replaced, the file it pointed to stays untouched.
  const std::string fremd = o / "fremd.txt";
  { std::ofstream(fremd) << "fremd"; }
  ASSERT_EQ(::unlink(ziel.c_str()), 0);
  ASSERT_EQ(::symlink(fremd.c_str(), ziel.c_str()), 0);
  ASSERT_TRUE(StatusDateiSchreiben(ziel, "{\"b\": 2}"));
  EXPECT_EQ(Lies(fremd), "fremd");
  struct stat lst{};
  ASSERT_EQ(::lstat(ziel.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(Lies(ziel), "{\"b\": 2}");

  // A folder in its place is not removed: the write fails and says so.
  const std::string ordner = o / "ordner" ;
  ASSERT_EQ(::mkdir(ordner.c_str(), 0700), 0);
  const std::string imOrdner = ordner + "/status.json";
  ASSERT_EQ(::mkdir(imOrdner.c_str(), 0700), 0);
  auto s = StatusDateiSchreiben(imOrdner, "{}");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("Statusdatei nicht schreibbar"), std::string::npos) << s.error().Text();
}

TEST(Statusdatei, KillMittenImSchreibenLaesstDasVorigeDokumentGanz) {
  test::Ordner o;
  const std::string ziel = o / "status.json";
  // Large documents so that a kill often lands inside a write.
  const std::string alt = "{\"x\":\"" + std::string(4 << 20, 'a') + "\"}";
  const std::string neu = "{\"x\":\"" + std::string(4 << 20, 'b') + "\"}";
  ASSERT_TRUE(StatusDateiSchreiben(ziel, alt));
  for (int runde = 0; runde < 8; ++runde) {
    const pid_t kind = ::fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
      for (;;) (void)StatusDateiSchreiben(ziel, neu);
    }
    ::usleep(static_cast<useconds_t>(2000 + runde * 3000));
    ::kill(kind, SIGKILL);
    int status = 0;
    ::waitpid(kind, &status, 0);
    const std::string jetzt = Lies(ziel);
    EXPECT_TRUE(jetzt == alt || jetzt == neu) << "Runde " << runde << ": " << jetzt.size() << " Bytes";
  }
  // The next write clears what the killed writer left behind.
  ASSERT_TRUE(StatusDateiSchreiben(ziel, alt));
  auto eintraege = plattform::OrdnerLesen(o.Pfad());
  ASSERT_TRUE(eintraege);
  EXPECT_EQ(eintraege->size(), 1u);
}

}  // namespace
}  // namespace vtro::app
