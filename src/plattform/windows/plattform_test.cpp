// The Windows realisation of the platform layer, run under wine where wine is faithful
// (named mutexes, files, MoveFileExW, byte-range locks, sockets).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "plattform/wecker.h"

namespace vtro::plattform {
namespace {

using E = Plattform::Einmalig;

// Gives the number of the Systemfehler held in the error, or 0 when it holds none. An error of
// another kind therefore fails a comparison with EEXIST or ENOENT instead of crashing the test.
int nummer(const basis::Error& e) {
  const auto* f = e.Als<Systemfehler>();
  return f != nullptr ? f->nummer : 0;
}

// A fresh directory for one test, removed with its contents when the test ends, also after a
// failed ASSERT. When the directory cannot be created, pfad stays empty; tests can check that
// first.
struct Ordner {
  Ordner() {
    auto o = TempOrdnerAnlegen("vtro-pl.");
    if (o) pfad = *o;
  }
  ~Ordner() {
    // The overload with an error code does not report a failed removal by exception; an exception
    // leaving the destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(pfad, ec);
  }
  std::string pfad;
  std::string datei(std::string_view name, std::string_view inhalt) const {
    const std::string p = pfad + "\\" + std::string(name);
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned. Binary mode keeps line ends as given.
    std::ofstream(p, std::ios::binary) << inhalt;
    return p;
  }
};

std::string lies(const std::string& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Einmalig, GlobalerMutexNurEinmalUndFreigabe) {
  // The process number keeps test programs running at the same time from taking each other's name.
  const std::string name = "Global\\VtroTest" + std::to_string(ProzessNummer());
  auto erste = System().EinmaligSichern(name);
  ASSERT_EQ(erste.ergebnis, E::Erhalten);
  // Asked again by the same thread while the first is held. Windows lets a thread take a mutex it
  // already owns, so ownership alone could not give Besetzt here.
  EXPECT_EQ(System().EinmaligSichern(name).ergebnis, E::Besetzt);
  erste.freigeben();
  auto zweite = System().EinmaligSichern(name);
  EXPECT_EQ(zweite.ergebnis, E::Erhalten);
  zweite.freigeben();
}

TEST(Datei, TempOrdnerIstEigenUndNeu) {
  Ordner a, b;
  ASSERT_FALSE(a.pfad.empty());
  EXPECT_NE(a.pfad, b.pfad);
  auto info = Abfragen(a.pfad, false);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->art, Art::Ordner);
}

TEST(Datei, AnlegenExklusivSchreibenLesenUndFehlernummern) {
  Ordner o;
  const std::string p = o.pfad + "\\a.txt";
  {
    auto d = Oeffnen(p, Schreiben | Anlegen | Exklusiv);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE(d->Schreiben("hallo\nwelt"));
    ASSERT_TRUE(d->Sync());
    auto info = d->Abfragen();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->art, Art::Datei);
    // Five letters, one line feed and four letters make 10; a line feed turned into CR LF would
    // give 11.
    EXPECT_EQ(info->groesse, 10u);
  }
  auto nochmal = Oeffnen(p, Schreiben | Anlegen | Exklusiv);
  ASSERT_FALSE(nochmal);
  EXPECT_EQ(nummer(nochmal.error()), EEXIST);
  auto fehlt = Oeffnen(o.pfad + "\\fehlt.txt", Lesen);
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(nummer(fehlt.error()), ENOENT);

  // Written at the start, the "!" would give "!allo\nwelt"; the content read back below shows that
  // it went to the end.
  auto anhaengen = Oeffnen(p, Schreiben | Anhaengen);
  ASSERT_TRUE(anhaengen);
  ASSERT_TRUE(anhaengen->Schreiben("!"));
  ASSERT_TRUE(anhaengen->Schliessen());
  auto lesen = Oeffnen(p, Lesen);
  ASSERT_TRUE(lesen);
  auto rest = lesen->Rest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "hallo\nwelt!");
}

TEST(Datei, ErsetzenUndUmbenennenOhneErsetzen) {
  Ordner o;
  const std::string alt = o.datei("ziel", "alt");
  const std::string neu = o.datei("neu", "neu");
  const std::string noch = o.datei("noch", "noch");
  // The source comes first, the target second: afterwards the target holds "neu" and the source
  // name is gone.
  ASSERT_TRUE(Ersetzen(neu, alt));
  EXPECT_EQ(lies(alt), "neu");
  EXPECT_FALSE(Abfragen(neu, false));
  // Here the target exists and must stay: the call fails with EEXIST and both files keep their
  // content.
  auto r = UmbenennenOhneErsetzen(noch, alt);
  ASSERT_FALSE(r);
  EXPECT_EQ(nummer(r.error()), EEXIST);
  EXPECT_EQ(lies(alt), "neu");
  EXPECT_EQ(lies(noch), "noch");
}

TEST(Datei, TempDateiUndOrdnerLesen) {
  Ordner o;
  auto t1 = TempAnlegen(o.pfad, ".vtro-");
  auto t2 = TempAnlegen(o.pfad, ".vtro-");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1->pfad, t2->pfad);
  ASSERT_TRUE(OrdnerAnlegen(o.pfad + "\\sub"));
  auto eintraege = OrdnerLesen(o.pfad);
  ASSERT_TRUE(eintraege);
  // A set, because the order of a directory listing is not fixed.
  std::set<std::pair<std::string, Art>> gesehen;
  for (const auto& e : *eintraege) gesehen.insert({e.name, e.art});
  // Two temporary files and "sub" make three; reported "." and ".." entries would make it five.
  EXPECT_EQ(gesehen.size(), 3u);
  EXPECT_TRUE(gesehen.count({"sub", Art::Ordner}));
  EXPECT_TRUE(gesehen.count({std::filesystem::path(t1->pfad).filename().string(), Art::Datei}));
}

// The state file's lock: a second handle, in this process or another, does not get it; the
// holder's bytes stay readable and writable through other handles (the store has its own).
TEST(Datei, SperreAusschliesslichOhneDieBytesZuSperren) {
  Ordner o;
  const std::string p = o.datei("state.db", "0123456789");
  auto a = Oeffnen(p, Lesen | Schreiben);
  auto b = Oeffnen(p, Lesen | Schreiben);
  ASSERT_TRUE(a && b);
  auto erste = a->SperreVersuchen();
  ASSERT_TRUE(erste);
  EXPECT_TRUE(*erste);
  // A lock held elsewhere is not an error: the call itself succeeds and its value is false.
  auto zweite = b->SperreVersuchen();
  ASSERT_TRUE(zweite);
  EXPECT_FALSE(*zweite);
  // Windows enforces byte-range locks on reads and writes, so a lock covering these bytes would
  // make this write fail while a holds it.
  ASSERT_TRUE(b->Schreiben("ab"));
  char puffer[4] = {};
  auto n = b->Lesen(puffer, sizeof puffer);
  ASSERT_TRUE(n);
  // The write moved b's position to 2, so the four bytes read from there are "2345".
  EXPECT_EQ(std::string(puffer, *n), "2345");
  // Closing the holder releases the lock, so b gets it on the next attempt.
  ASSERT_TRUE(a->Schliessen());
  auto dritte = b->SperreVersuchen();
  ASSERT_TRUE(dritte);
  EXPECT_TRUE(*dritte);
}

TEST(Datei, ZufallUnterscheidetSich) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(Zufall(a, sizeof a));
  ASSERT_TRUE(Zufall(b, sizeof b));
  // Equal buffers would also mean that both were left at zero; two random draws of 32 bytes
  // practically never match.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

TEST(Datei, GrosserPufferBehaeltInhaltBeimWachsen) {
  constexpr std::size_t kMiB = 1 << 20;
  auto* p = static_cast<char*>(GrossReservieren(4 * kMiB));
  ASSERT_NE(p, nullptr);
  // Marks one byte in every 4096 with its block number, cut to a char: block 300 gets 44. The
  // check after growing uses the same cast.
  for (std::size_t i = 0; i < 4 * kMiB; i += 4096) p[i] = static_cast<char>(i / 4096);
  auto* q = static_cast<char*>(GrossVergroessern(p, 4 * kMiB, 16 * kMiB));
  ASSERT_NE(q, nullptr);
  for (std::size_t i = 0; i < 4 * kMiB; i += 4096) ASSERT_EQ(q[i], static_cast<char>(i / 4096));
  // The last byte of the new size must be writable, not only the part copied from the old buffer.
  q[16 * kMiB - 1] = 1;
  GrossFreigeben(q, 16 * kMiB);
}

// A connected loopback pair to wait on.
struct Paar {
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  Paar() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int n = sizeof s;
    // The port in s is 0, so the system picks a free one; getsockname then reads it back into s
    // for the connect.
    bind(l, reinterpret_cast<sockaddr*>(&s), sizeof s);
    getsockname(l, reinterpret_cast<sockaddr*>(&s), &n);
    // With the socket listening, the connect completes through the backlog before accept is
    // called, so one thread can build both ends.
    listen(l, 1);
    a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(a, reinterpret_cast<sockaddr*>(&s), sizeof s);
    b = accept(l, nullptr, nullptr);
    closesocket(l);
  }
  ~Paar() {
    closesocket(a);
    closesocket(b);
  }
};

TEST(Wecker, WeckenAblaufUndBereitschaft) {
  Paar p;
  ASSERT_NE(p.b, INVALID_SOCKET);
  Wecker w;
  ASSERT_TRUE(w.Bereit());
  const auto sock = static_cast<std::intptr_t>(p.b);

  // Nothing has been sent and nobody has woken it, so the wait can only run out.
  auto still = w.Warten(sock, false, 50);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, Wecker::Ergebnis::Abgelaufen);

  w.Wecken();  // before the wait: the next wait ends at once
  auto geweckt = w.Warten(sock, false, 5000);
  ASSERT_TRUE(geweckt);
  EXPECT_EQ(*geweckt, Wecker::Ergebnis::Geweckt);
  auto danach = w.Warten(sock, false, 50);  // used up
  ASSERT_TRUE(danach);
  EXPECT_EQ(*danach, Wecker::Ergebnis::Abgelaufen);

  // The byte is never received, so b stays readable after the wait and SocketLesbar still sees it.
  ASSERT_EQ(send(p.a, "x", 1, 0), 1);
  auto bereit = w.Warten(sock, false, 5000);
  ASSERT_TRUE(bereit);
  EXPECT_EQ(*bereit, Wecker::Ergebnis::Bereit);
  EXPECT_TRUE(SocketLesbar(sock));
}

TEST(System, ProgramDataAusDemBekanntenOrdner) {
  const std::string pd = System().ProgramData();
  ASSERT_FALSE(pd.empty());
  auto info = Abfragen(pd, true);
  ASSERT_TRUE(info) << pd;
  EXPECT_EQ(info->art, Art::Ordner);
}

}  // namespace
}  // namespace vtro::plattform

namespace vtro::plattform {
namespace {

TEST(EigeneDatei, PfadUndInhalt) {
  auto p = EigenerPfad();
  ASSERT_TRUE(p) << p.error().Text();
  // Ties the test to the name of its executable; only the case of the letters may differ.
  EXPECT_TRUE(NamenGleich(std::filesystem::path(*p).filename().string(), "plattform_test.exe")) << *p;
  EXPECT_EQ(p->rfind("\\\\?\\", 0), std::string::npos) << *p;
  auto d = EigeneDateiOeffnen();
  ASSERT_TRUE(d) << d.error().Text();
  auto inhalt = d->Rest();
  ASSERT_TRUE(inhalt);
  std::ifstream f(*p, std::ios::binary);
  const std::string erwartet((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(*inhalt, erwartet);
}

TEST(Namen, GrossKleinGleichVerweiseUndHarteLinks) {
  EXPECT_TRUE(NamenGleich("C:\\ProgramData\\A.exe", "c:\\programdata\\a.EXE"));
  // A letter outside ASCII: folding only A to Z would leave these two different.
  EXPECT_TRUE(NamenGleich("Ä", "ä"));
  EXPECT_FALSE(NamenGleich("a", "b"));

  Ordner o;
  ASSERT_FALSE(o.pfad.empty());
  const std::string a = o.datei("a", "a");
  const std::string b = o.datei("b", "b");
  auto echt = VerweiseAufgeloest(a);
  ASSERT_TRUE(echt) << echt.error().Text();
  EXPECT_TRUE(NamenGleich(*echt, a)) << *echt << " / " << a;
  EXPECT_EQ(nummer(VerweiseAufgeloest(o.pfad + "\\fehlt").error()), ENOENT);

  // The existing file comes first, the new name second. An existing new name, as with b below,
  // gives EEXIST.
  ASSERT_TRUE(HartVerweisAnlegen(a, o.pfad + "\\c"));
  std::ifstream c(o.pfad + "\\c", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>()), "a");
  auto besetzt = HartVerweisAnlegen(a, b);
  ASSERT_FALSE(besetzt);
  EXPECT_EQ(nummer(besetzt.error()), EEXIST);
}

}  // namespace
}  // namespace vtro::plattform
