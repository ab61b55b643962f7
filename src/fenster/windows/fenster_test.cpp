// The native setup window through its own messages, as a person's clicks would send them: text
// into the entries (WM_SETTEXT), a choice in a list (CB_SETCURSEL and the list's notification),
// clicks (BM_CLICK); message boxes and file dialogs are found among the window thread's windows
// and answered by their buttons. The window lives on a thread of its own; this test's thread
// drives it. The database work is real (the test cluster over TCP); what would touch this
// machine beyond a private folder (placing the program, the service) is left out of the plan,
// the request and the certificate are files of the private folder.
//
// A PNG of every page and box lands in the build folder (VTRO_FENSTER_BILDER) for a person to
// look at.
#include "fenster/windows/fenster.h"

#include <commctrl.h>
#include <dlgs.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "db/testhilfe.h"
#include "einrichtung/marke.h"
#include "einrichtung/testordner.h"
#include "fenster/windows/ids.h"
#include "plattform/plattform.h"
#include "testhilfe/pg_admin.h"

namespace vtro::fenster {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;
using db::test::Stand;

constexpr const char* kAdmin = "vtro_fenster_win_admin";
constexpr const char* kKennwort = "Fenster-Kennwort-ÄÖ";

std::wstring breit(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string schmal(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// --- a PNG of a window: its pixels from its own drawing surface, stored uncompressed ---------

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t c = 0xffffffffu) {
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c;
}

void pngSchreiben(const std::filesystem::path& datei, int breite, int hoehe, const std::vector<std::uint8_t>& rgb) {
  std::vector<std::uint8_t> roh;  // each row: filter byte 0 and its pixels
  const std::size_t zeile = static_cast<std::size_t>(breite) * 3;
  for (int y = 0; y < hoehe; ++y) {
    roh.push_back(0);
    roh.insert(roh.end(), rgb.begin() + static_cast<std::ptrdiff_t>(zeile * static_cast<std::size_t>(y)),
               rgb.begin() + static_cast<std::ptrdiff_t>(zeile * static_cast<std::size_t>(y + 1)));
  }
  // zlib stream of stored blocks (at most 65535 bytes each) and its Adler-32.
  std::vector<std::uint8_t> z = {0x78, 0x01};
  for (std::size_t pos = 0; pos < roh.size() || roh.empty();) {
    const std::size_t n = std::min<std::size_t>(65535, roh.size() - pos);
    const bool letzter = pos + n == roh.size();
    z.push_back(letzter ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), roh.begin() + static_cast<std::ptrdiff_t>(pos), roh.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (letzter) break;
  }
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t c : roh) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) z.push_back(static_cast<std::uint8_t>(adler >> (8 * i)));

  std::ofstream aus(datei, std::ios::binary);
  const std::uint8_t kennung[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  aus.write(reinterpret_cast<const char*>(kennung), sizeof kennung);
  auto block = [&aus](const char* typ, const std::vector<std::uint8_t>& daten) {
    std::vector<std::uint8_t> inhalt(typ, typ + 4);
    inhalt.insert(inhalt.end(), daten.begin(), daten.end());
    const std::uint32_t n = static_cast<std::uint32_t>(daten.size());
    const std::uint32_t c = ~crc32(inhalt.data(), inhalt.size());
    const std::uint8_t laenge[] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const std::uint8_t pruef[] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                                  static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    aus.write(reinterpret_cast<const char*>(laenge), 4);
    aus.write(reinterpret_cast<const char*>(inhalt.data()), static_cast<std::streamsize>(inhalt.size()));
    aus.write(reinterpret_cast<const char*>(pruef), 4);
  };
  const auto w = static_cast<std::uint32_t>(breite), h = static_cast<std::uint32_t>(hoehe);
  block("IHDR", {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
                 static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                 static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), 8, 2, 0, 0, 0});
  block("IDAT", z);
  block("IEND", {});
}

// The window as it shows now, into `name`.png under the build folder's picture folder.
void bild(HWND h, const std::string& name) {
  const std::filesystem::path ordner = VTRO_FENSTER_BILDER;
  // Elsewhere than in the build (the host test kit) the build folder is missing: no pictures.
  std::error_code ec;
  if (h == nullptr || !std::filesystem::is_directory(ordner.parent_path(), ec)) return;
  std::filesystem::create_directories(ordner, ec);
  if (ec) return;
  RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  std::this_thread::sleep_for(300ms);
  RECT r{};
  GetWindowRect(h, &r);
  const int w = r.right - r.left, hoehe = r.bottom - r.top;
  if (w <= 0 || hoehe <= 0) return;
  HDC quelle = GetWindowDC(h);
  HDC ziel = CreateCompatibleDC(quelle);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -hoehe;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* pixel = nullptr;
  HBITMAP bm = CreateDIBSection(ziel, &bi, DIB_RGB_COLORS, &pixel, nullptr, 0);
  HGDIOBJ alt = SelectObject(ziel, bm);
  BitBlt(ziel, 0, 0, w, hoehe, quelle, 0, 0, SRCCOPY);
  GdiFlush();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(hoehe) * 3);
  const auto* bgra = static_cast<const std::uint8_t*>(pixel);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * static_cast<std::size_t>(hoehe); ++i) {
    rgb[i * 3] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4];
  }
  SelectObject(ziel, alt);
  DeleteObject(bm);
  DeleteDC(ziel);
  ReleaseDC(h, quelle);
  pngSchreiben(ordner / (name + ".png"), w, hoehe, rgb);
}

// --- driving the window from this thread ---------------------------------------------------

std::string text(HWND h) {
  const auto n = static_cast<std::size_t>(SendMessageW(h, WM_GETTEXTLENGTH, 0, 0));
  std::wstring w(n + 1, L'\0');
  const auto gelesen = static_cast<std::size_t>(SendMessageW(h, WM_GETTEXT, n + 1, reinterpret_cast<LPARAM>(w.data())));
  w.resize(gelesen);
  return schmal(w);
}

bool warte(const std::function<bool()>& bedingung, std::chrono::milliseconds frist = 60s) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The window on a thread of its own, as the program runs it: created, its loop, destroyed.
class Lauf {
 public:
  explicit Lauf(einrichtung::Optionen o, einrichtung::Fristen f = {}) {
    faden_ = std::thread([this, o = std::move(o), f] {
      INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
      InitCommonControlsEx(&icc);
      Fenster fenster(o, f);
      {
        std::lock_guard<std::mutex> l(m_);
        rahmen_ = fenster.Griff();
        fadenId_ = GetCurrentThreadId();
        bereit_ = true;
      }
      cv_.notify_all();
      fenster.Schleife();
      aktuellZuletzt_ = fenster.Aktuell();
      auto f2 = fenster.Fehler();
      fehler_ = f2 ? f2->Text() : "";
      zu_ = true;
    });
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return bereit_; });
  }
  ~Lauf() {
    if (!zu_ && rahmen_ != nullptr) PostMessageW(rahmen_, WM_CLOSE, 0, 0);
    faden_.join();
  }
  HWND rahmen() const { return rahmen_; }
  bool zu() const { return zu_; }
  const std::string& fehler() const { return fehler_; }

  HWND seite(int idd) const { return GetDlgItem(rahmen_, idd); }
  HWND feld(int idd, int id) const { return id == 0 ? seite(idd) : GetDlgItem(idd == IDD_FENSTER ? rahmen_ : seite(idd), id); }
  std::string kopf() const { return text(GetDlgItem(rahmen_, IDC_KOPFZEILE)); }
  // Waits until the window thread is between two messages: what a handler changes is then
  // complete (a sent message runs only there; reading a control's text waits the same way).
  void ruhig() const { SendMessageW(rahmen_, WM_NULL, 0, 0); }
  bool sichtbar(int idd) const {
    ruhig();
    return IsWindowVisible(seite(idd)) != FALSE;
  }
  bool zeigt(HWND h) const {
    ruhig();
    return IsWindowVisible(h) != FALSE;
  }
  bool frei(HWND h) const {
    ruhig();
    return IsWindowEnabled(h) != FALSE;
  }

  // A click as the person makes it: only on a control that is shown and enabled.
  void klick(HWND knopf) const {
    ASSERT_NE(knopf, nullptr);
    ruhig();
    ASSERT_TRUE(IsWindowVisible(knopf)) << text(knopf);
    ASSERT_TRUE(IsWindowEnabled(knopf)) << text(knopf);
    PostMessageW(knopf, BM_CLICK, 0, 0);
  }
  void klick(int idd, int id) const { klick(feld(idd, id)); }
  // The same once the control is ready (while an action runs, the page holds its buttons back).
  void klickWennBereit(int idd, int id) const {
    HWND knopf = feld(idd, id);
    ASSERT_TRUE(warte([this, knopf] { return zeigt(knopf) && frei(knopf); })) << text(knopf) << " auf " << kopf();
    klick(knopf);
  }
  void tippen(int idd, int id, std::string_view t) const {
    const std::wstring w = breit(t);
    SendMessageW(feld(idd, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
  }
  // Chooses the entry `eintrag` of a list, as a person's choice: the selection and its
  // notification to the page.
  bool waehlen(int idd, int id, std::string_view eintrag) const {
    HWND liste = feld(idd, id);
    const std::wstring w = breit(eintrag);
    const LRESULT i = SendMessageW(liste, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(w.c_str()));
    if (i == CB_ERR) return false;
    SendMessageW(liste, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
    PostMessageW(seite(idd), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(liste));
    return true;
  }
  std::vector<std::string> eintraege(int idd, int id) const {
    HWND liste = feld(idd, id);
    std::vector<std::string> aus;
    const auto n = SendMessageW(liste, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      const auto laenge = static_cast<std::size_t>(SendMessageW(liste, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
      std::wstring w(laenge + 1, L'\0');
      SendMessageW(liste, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(w.data()));
      w.resize(laenge);
      aus.push_back(schmal(w));
    }
    return aus;
  }

  // A box or dialog of the window's thread with this title, once it shows.
  HWND dialog(std::string_view titel, std::chrono::milliseconds frist = 30s) const {
    HWND gefunden = nullptr;
    warte(
        [&] {
          struct Suche {
            std::wstring titel;
            HWND rahmen;
            HWND treffer;
          } s{breit(titel), rahmen_, nullptr};
          EnumThreadWindows(
              fadenId_,
              [](HWND h, LPARAM l) -> BOOL {
                auto* s2 = reinterpret_cast<Suche*>(l);
                wchar_t klasse[16] = {};
                GetClassNameW(h, klasse, 16);
                if (h == s2->rahmen || !IsWindowVisible(h) || lstrcmpW(klasse, L"#32770") != 0) return TRUE;
                if (breit(text(h)) != s2->titel) return TRUE;
                s2->treffer = h;
                return FALSE;
              },
              reinterpret_cast<LPARAM>(&s));
          gefunden = s.treffer;
          return gefunden != nullptr;
        },
        frist);
    return gefunden;
  }
  // The text of a message box.
  static std::string boxText(HWND box) { return text(GetDlgItem(box, 0xFFFF)); }
  // Answers a box or dialog by one of its buttons and waits until it is gone.
  static void antworten(HWND box, int knopf) {
    PostMessageW(GetDlgItem(box, knopf), BM_CLICK, 0, 0);
    EXPECT_TRUE(warte([box] { return !IsWindow(box) || !IsWindowVisible(box); }, 20s));
  }
  // A file dialog: the name typed into its name field, then its OK.
  static void dateiWaehlen(HWND dlg, const std::string& pfad) {
    const std::wstring w = breit(pfad);
    HWND name = GetDlgItem(dlg, cmb13);
    if (name == nullptr) name = GetDlgItem(dlg, edt1);
    ASSERT_NE(name, nullptr);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
    antworten(dlg, IDOK);
  }

 private:
  std::thread faden_;
  std::mutex m_;
  std::condition_variable cv_;
  bool bereit_ = false;
  HWND rahmen_ = nullptr;
  DWORD fadenId_ = 0;
  std::atomic<bool> zu_{false};
  int aktuellZuletzt_ = -1;
  std::string fehler_;
};

std::string pgPort() { return plattform::System().Umgebung("VTRO_TEST_PG_PORT"); }

class FensterProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    VTRO_BRAUCHT_PG();
    k_ = std::make_unique<KundenDb>(Stand::Kern);
    pruefe(testhilfe::AdminAnlegen(kAdmin, kKennwort));
    pruefe(k_->Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'"));
    pruefe(k_->Super("INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
                     "(1, 'EIGEN', 'Eigene Firma GmbH', 'dispo@eigen.example', 0), "
                     "(2, 'SPEDA', 'Spedition Anders KG', '', 0)"));
    pruefe(k_->Super(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
        "ALTER ROLE vtro_connector PASSWORD NULL; END IF; END $$"));
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& k : kopien_) std::filesystem::remove(k, ec);
    if (k_) testhilfe::AdminEntfernen(kAdmin);
  }
  static void pruefe(const std::string& fehler) { ASSERT_EQ(fehler, ""); }

  // The options of `einrichten` on a machine where nothing is set up yet, with the private
  // folder in place of the machine's folders; the cloud address refuses at once.
  einrichtung::Optionen optionen() {
    einrichtung::Optionen o;
    o.Fassung = "9.9.9";
    o.CloudURL = "https://127.0.0.1:1/";
    o.KonfigPfad = ordner_.Pfad() + "\\connector.conf";
    o.CertDatei = ordner_.Pfad() + "\\client.crt";
    o.Erhoeht = true;
    const std::string csr = ordner_.Pfad() + "\\client.csr";
    o.CSRErzeugen = [csr]() -> basis::Ergebnis<std::pair<std::string, std::string>> {
      std::ofstream(csr) << "-----BEGIN CERTIFICATE REQUEST-----\nFENSTERPROBE\n-----END CERTIFICATE REQUEST-----\n";
      return std::pair<std::string, std::string>("ab:cd:ef:01", csr);
    };
    o.AntragLesen = [csr]() -> basis::Ergebnis<std::pair<std::string, std::string>> {
      if (!std::filesystem::exists(csr)) return std::pair<std::string, std::string>();
      return std::pair<std::string, std::string>(csr, "ab:cd:ef:01");
    };
    o.ZertifikatEinlegen = [this, cert = o.CertDatei](const std::string& pfad) -> basis::Status {
      eingelegt_ = pfad;
      std::filesystem::copy_file(pfad, cert, std::filesystem::copy_options::overwrite_existing);
      return basis::Ok();
    };
    return o;
  }

  // From the first page to the summary, without stops: the test's database, the superuser
  // role, the own company.
  void bisZurZusammenfassung(const Lauf& f) {
    f.klickWennBereit(IDD_FENSTER, IDC_WEITER);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ZUGANG); }));
    f.tippen(IDD_ZUGANG, IDC_HOST, "127.0.0.1");
    f.tippen(IDD_ZUGANG, IDC_PORT, pgPort());
    f.tippen(IDD_ZUGANG, IDC_BENUTZER, kAdmin);
    f.tippen(IDD_ZUGANG, IDC_KENNWORT, kKennwort);
    f.klickWennBereit(IDD_ZUGANG, IDC_VERBINDEN);
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_ZUGANG, IDC_DB_MELDUNG)).starts_with("+  Verbunden."); }));
    ASSERT_TRUE(f.waehlen(IDD_ZUGANG, IDC_WAHL_DATENBANK, k_->Name()));
    ASSERT_TRUE(warte([&] { return f.frei(f.feld(IDD_FENSTER, IDC_WEITER)); }));
    f.klickWennBereit(IDD_FENSTER, IDC_WEITER);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ROLLE); }));
    const auto rollen = f.eintraege(IDD_ROLLE, IDC_WAHL_ROLLE);
    ASSERT_FALSE(rollen.empty());
    ASSERT_TRUE(f.waehlen(IDD_ROLLE, IDC_WAHL_ROLLE, rollen[0]));
    ASSERT_TRUE(f.waehlen(IDD_ROLLE, IDC_WAHL_EIGENFIRMA, "1 — EIGEN (Eigene Firma GmbH)"));
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_ROLLE, IDC_EIGENFIRMA_INFO)).starts_with("Antwortadresse"); }));
    f.klickWennBereit(IDD_FENSTER, IDC_WEITER);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ZUSAMMENFASSUNG); }));
  }

  einrichtung::test::PrivaterOrdner ordner_{"vtro-fenster-win."};
  std::unique_ptr<KundenDb> k_;
  std::string eingelegt_;
  std::vector<std::string> kopien_;  // files the setup put outside the private folder
};

// The whole setup by the window's own messages, then a new window on the state page that
// renews a dropped guard.
TEST_F(FensterProbe, EinrichtungDurchklickenUndWaechterErneuern) {
  {
    Lauf f(optionen(), einrichtung::Fristen{});
    ASSERT_NE(f.rahmen(), nullptr) << f.fehler();
    EXPECT_EQ(text(f.rahmen()), "Veltrano Orvena — Einrichtung 9.9.9");
    EXPECT_EQ(f.kopf(), "Voraussetzungen");
    ASSERT_TRUE(f.sichtbar(IDD_VORAUSSETZUNGEN));
    // The network check's answer comes back through the posted hand-over.
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_VORAUSSETZUNGEN, IDC_RECHNERLISTE)).find("wird geprüft") == std::string::npos; }));
    EXPECT_NE(text(f.feld(IDD_VORAUSSETZUNGEN, IDC_RECHNERLISTE)).find("!  Cloud-Adresse: https://127.0.0.1:1/: "),
              std::string::npos);
    // Multi-line fields hold their lines with CR LF.
    EXPECT_NE(text(f.feld(IDD_VORAUSSETZUNGEN, IDC_RECHNERLISTE)).find("\r\n"), std::string::npos);
    bild(f.rahmen(), "0-voraussetzungen");

    f.klick(IDD_FENSTER, IDC_WEITER);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ZUGANG); }));
    EXPECT_EQ(f.kopf(), "Datenbank des Veltranos");
    EXPECT_EQ(text(f.feld(IDD_ZUGANG, IDC_HOST)), "localhost");
    EXPECT_EQ(text(f.feld(IDD_ZUGANG, IDC_BENUTZER)), "postgres");
    EXPECT_NE(GetWindowLongW(f.feld(IDD_ZUGANG, IDC_KENNWORT), GWL_STYLE) & ES_PASSWORD, 0);

    // "Weiter" before connecting: the warning box.
    PostMessageW(f.feld(IDD_FENSTER, IDC_WEITER), BM_CLICK, 0, 0);
    if (HWND box = f.dialog("Noch nichts gewählt")) {
      EXPECT_EQ(Lauf::boxText(box), "Bitte zuerst verbinden und die Datenbank des Veltranos wählen.");
      bild(box, "box-noch-nichts-gewaehlt");
      Lauf::antworten(box, IDOK);
    } else {
      ADD_FAILURE() << "keine Box „Noch nichts gewählt“";
    }

    // A wrong password: the reason in the field, no way on.
    f.tippen(IDD_ZUGANG, IDC_HOST, "127.0.0.1");
    f.tippen(IDD_ZUGANG, IDC_PORT, pgPort());
    f.tippen(IDD_ZUGANG, IDC_BENUTZER, kAdmin);
    f.tippen(IDD_ZUGANG, IDC_KENNWORT, "falsch");
    f.klick(IDD_ZUGANG, IDC_VERBINDEN);
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_ZUGANG, IDC_DB_MELDUNG)).starts_with("x  Verbindung nicht aufbaubar"); }))
        << text(f.feld(IDD_ZUGANG, IDC_DB_MELDUNG));
    bild(f.rahmen(), "1-zugang-falsches-kennwort");
    EXPECT_FALSE(f.frei(f.feld(IDD_FENSTER, IDC_WEITER)));

    f.tippen(IDD_ZUGANG, IDC_KENNWORT, kKennwort);
    ASSERT_TRUE(warte([&] { return f.frei(f.feld(IDD_ZUGANG, IDC_VERBINDEN)); }));
    f.klick(IDD_ZUGANG, IDC_VERBINDEN);
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_ZUGANG, IDC_DB_MELDUNG)).starts_with("+  Verbunden."); }))
        << text(f.feld(IDD_ZUGANG, IDC_DB_MELDUNG));
    ASSERT_TRUE(f.waehlen(IDD_ZUGANG, IDC_WAHL_DATENBANK, k_->Name()));
    ASSERT_TRUE(warte([&] { return f.frei(f.feld(IDD_FENSTER, IDC_WEITER)); }))
        << text(f.feld(IDD_ZUGANG, IDC_DB_MELDUNG));
    bild(f.rahmen(), "1-zugang");

    f.klick(IDD_FENSTER, IDC_WEITER);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ROLLE); }));
    EXPECT_EQ(f.kopf(), "Rolle und Eigenfirma");
    const auto rollen = f.eintraege(IDD_ROLLE, IDC_WAHL_ROLLE);
    ASSERT_FALSE(rollen.empty());
    EXPECT_EQ(rollen[0], "postgres  (Superuser — dann ist nichts zuzuweisen)");
    // No role chosen, then no own company: a warning box each.
    f.klick(IDD_FENSTER, IDC_WEITER);
    if (HWND box = f.dialog("Rolle fehlt")) {
      EXPECT_EQ(Lauf::boxText(box), "Bitte wählen Sie, womit sich das Veltrano anmeldet.");
      bild(box, "box-rolle-fehlt");
      Lauf::antworten(box, IDOK);
    } else {
      ADD_FAILURE() << "keine Box „Rolle fehlt“";
    }
    ASSERT_TRUE(f.waehlen(IDD_ROLLE, IDC_WAHL_ROLLE, rollen[0]));
    f.klick(IDD_FENSTER, IDC_WEITER);
    if (HWND box = f.dialog("Eigenfirma fehlt")) {
      bild(box, "box-eigenfirma-fehlt");
      Lauf::antworten(box, IDOK);
    } else {
      ADD_FAILURE() << "keine Box „Eigenfirma fehlt“";
    }
    ASSERT_TRUE(f.waehlen(IDD_ROLLE, IDC_WAHL_EIGENFIRMA, "2 — SPEDA (Spedition Anders KG)"));
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_ROLLE, IDC_EIGENFIRMA_INFO)).starts_with("!  Diese Firma hat keine"); }));
    ASSERT_TRUE(f.waehlen(IDD_ROLLE, IDC_WAHL_EIGENFIRMA, "1 — EIGEN (Eigene Firma GmbH)"));
    ASSERT_TRUE(warte([&] { return text(f.feld(IDD_ROLLE, IDC_EIGENFIRMA_INFO)) == "Antwortadresse: dispo@eigen.example"; }))
        << text(f.feld(IDD_ROLLE, IDC_EIGENFIRMA_INFO));
    bild(f.rahmen(), "2-rolle-und-eigenfirma");

    f.klick(IDD_FENSTER, IDC_WEITER);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ZUSAMMENFASSUNG); }));
    EXPECT_FALSE(f.zeigt(f.feld(IDD_FENSTER, IDC_WEITER)));
    EXPECT_NE(text(f.feld(IDD_ZUSAMMENFASSUNG, IDC_ZUSAMMENFASSUNG)).find(k_->Name()), std::string::npos);
    bild(f.rahmen(), "3-zusammenfassung");

    f.klick(IDD_ZUSAMMENFASSUNG, IDC_EINRICHTEN);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_LAUF); }));
    ASSERT_TRUE(warte([&] { return f.frei(f.feld(IDD_LAUF, IDC_WEITER_LAUF)); }, 120s))
        << text(f.feld(IDD_LAUF, IDC_BERICHT));
    const std::string bericht = text(f.feld(IDD_LAUF, IDC_BERICHT));
    // Eight steps, reported in order through the posted hand-over.
    std::size_t pos = 0;
    for (int schritt = 1; schritt <= 8; ++schritt) {
      const auto p = bericht.find(fmt::format("[{}/8] ", schritt), pos);
      ASSERT_NE(p, std::string::npos) << schritt << "\n" << bericht;
      pos = p;
    }
    EXPECT_EQ(SendMessageW(f.feld(IDD_LAUF, IDC_BALKEN), PBM_GETPOS, 0, 0), 8);
    EXPECT_EQ(text(f.feld(IDD_LAUF, IDC_BALKEN_ZAHL)), "8 von 8 Schritten");
    bild(f.rahmen(), "4-lauf");

    f.klick(IDD_LAUF, IDC_WEITER_LAUF);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_ZERTIFIKAT); }));
    const std::string abdruck = text(f.feld(IDD_ZERTIFIKAT, IDC_ABDRUCK));
    EXPECT_NE(abdruck.find("Schlüssel-Abdruck:\r\n"), std::string::npos) << abdruck;
    // The request's copy on the desktop (the original stays in the private folder) goes again.
    if (const auto p = abdruck.find("Antrag:  "); p != std::string::npos) {
      const std::string kopie = abdruck.substr(p + 9, abdruck.find("\r\n", p) - p - 9);
      EXPECT_NE(abdruck.find(ordner_.Pfad()), std::string::npos) << abdruck;
      if (kopie.find(ordner_.Pfad()) == std::string::npos) kopien_.push_back(kopie);
    } else {
      ADD_FAILURE() << abdruck;
    }
    bild(f.rahmen(), "5-zertifikat");

    // The request saved through the system's save dialog.
    const std::string ziel = ordner_.Pfad() + "\\antrag-kopie.csr";
    f.klick(IDD_ZERTIFIKAT, IDC_ANTRAG_ZERT);
    HWND speichern = f.dialog("Antrag speichern");
    ASSERT_NE(speichern, nullptr);
    bild(speichern, "dialog-antrag-speichern");
    Lauf::dateiWaehlen(speichern, ziel);
    HWND gespeichert = f.dialog("Antrag gespeichert");
    ASSERT_NE(gespeichert, nullptr);
    bild(gespeichert, "box-antrag-gespeichert");
    Lauf::antworten(gespeichert, IDOK);
    EXPECT_TRUE(std::filesystem::exists(ziel));

    // The certificate through the system's open dialog; the service is not started.
    const std::string zert = ordner_.Pfad() + "\\ausgestellt.crt";
    std::ofstream(zert) << "-----BEGIN CERTIFICATE-----\nFENSTERPROBE\n-----END CERTIFICATE-----\n";
    f.klick(IDD_ZERTIFIKAT, IDC_ZERTIFIKAT);
    HWND oeffnen = f.dialog("Zertifikat wählen");
    ASSERT_NE(oeffnen, nullptr);
    bild(oeffnen, "dialog-zertifikat-waehlen");
    Lauf::dateiWaehlen(oeffnen, zert);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_FERTIG); })) << text(f.feld(IDD_ZERTIFIKAT, IDC_ABDRUCK));
    EXPECT_EQ(std::filesystem::path(eingelegt_), std::filesystem::path(zert));
    bild(f.rahmen(), "7-fertig");
    f.klick(IDD_FERTIG, IDC_FERTIG_SCHLIESSEN);
    ASSERT_TRUE(warte([&] { return f.zu(); }));
    EXPECT_EQ(f.fehler(), "");
  }

  // Set up and with its certificate: a new window opens on the state page. The guard dropped,
  // the repair renews it.
  pruefe(k_->Super("DROP EVENT TRIGGER vtro_ext_haertung_halten"));
  Lauf f(optionen());
  ASSERT_NE(f.rahmen(), nullptr) << f.fehler();
  ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_INSTALLATION); }));
  EXPECT_EQ(f.kopf(), "Diese Installation");
  EXPECT_TRUE(text(f.feld(IDD_INSTALLATION, IDC_ZUSTAND_TEXT)).starts_with("Diese Installation ist eingerichtet"));
  bild(f.rahmen(), "6-installation");
  f.tippen(IDD_INSTALLATION, IDC_R_HOST, "127.0.0.1");
  f.tippen(IDD_INSTALLATION, IDC_R_PORT, pgPort());
  f.tippen(IDD_INSTALLATION, IDC_R_BENUTZER, kAdmin);
  f.tippen(IDD_INSTALLATION, IDC_R_KENNWORT, kKennwort);
  f.klick(IDD_INSTALLATION, IDC_REPARIEREN);
  ASSERT_TRUE(warte([&] {
    return text(f.feld(IDD_INSTALLATION, IDC_ZUSTAND_TEXT)).find("+  Die Härtung steht wieder.") != std::string::npos;
  })) << text(f.feld(IDD_INSTALLATION, IDC_ZUSTAND_TEXT));
  EXPECT_NE(text(f.feld(IDD_INSTALLATION, IDC_ZUSTAND_TEXT)).find("Vorher:\r\n"), std::string::npos);
  EXPECT_EQ(text(f.feld(IDD_INSTALLATION, IDC_R_KENNWORT)), "");  // the password has left its field
  EXPECT_EQ(k_->Wert("SELECT count(*) FROM pg_event_trigger WHERE evtname = 'vtro_ext_haertung_halten'"), "1");
  bild(f.rahmen(), "6-installation-repariert");
  f.klick(IDD_INSTALLATION, IDC_ZUSTAND_SCHLIESSEN);
  ASSERT_TRUE(warte([&] { return f.zu(); }));
}

// Closing mid-run: the first step waits for a table lock of the application; the window asks,
// the run stops after that step, the window closes; a new window's summary notes the earlier
// run.
TEST_F(FensterProbe, SchliessenWaehrendDesLaufs) {
  {
    Lauf f(optionen());
    ASSERT_NE(f.rahmen(), nullptr) << f.fehler();
    ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung(f));
    PGconn* halter = PQconnectdb(k_->SuperDsn().c_str());
    ASSERT_EQ(PQstatus(halter), CONNECTION_OK) << PQerrorMessage(halter);
    PQclear(PQexec(halter, "BEGIN; LOCK TABLE tauschpartner IN ACCESS EXCLUSIVE MODE"));
    f.klick(IDD_ZUSAMMENFASSUNG, IDC_EINRICHTEN);
    ASSERT_TRUE(warte([&] { return f.sichtbar(IDD_LAUF); }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(text(f.feld(IDD_LAUF, IDC_BERICHT)).find("[1/8]"), std::string::npos) << "der Schritt muss warten";

    PostMessageW(f.rahmen(), WM_CLOSE, 0, 0);
    HWND frage = f.dialog("Einrichtung anhalten?");
    ASSERT_NE(frage, nullptr);
    bild(frage, "box-einrichtung-anhalten");
    Lauf::antworten(frage, IDYES);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(f.zu()) << "das Fenster wartet auf das Ende des Schritts";
    EXPECT_EQ(text(f.feld(IDD_LAUF, IDC_BALKEN_TEXT)), "Die Einrichtung hält nach dem laufenden Schritt an …")
        << text(f.feld(IDD_LAUF, IDC_BERICHT));
    PQclear(PQexec(halter, "COMMIT"));
    PQfinish(halter);
    ASSERT_TRUE(warte([&] { return f.zu(); }, 60s)) << text(f.feld(IDD_LAUF, IDC_BERICHT));
  }
  // The mark records the one step that ran.
  auto marke = einrichtung::MarkeLaden(einrichtung::MarkePfad(optionen().KonfigPfad));
  ASSERT_TRUE(marke) << marke.error().Text();
  ASSERT_TRUE(marke->Erledigt);
  EXPECT_EQ(*marke->Erledigt, std::vector<std::string>{"schema"});
  Lauf f(optionen());
  ASSERT_NE(f.rahmen(), nullptr) << f.fehler();
  ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung(f));
  EXPECT_NE(text(f.feld(IDD_ZUSAMMENFASSUNG, IDC_ZUSAMMENFASSUNG)).find("Ein früherer Lauf ist nicht fertig geworden."),
            std::string::npos)
      << text(f.feld(IDD_ZUSAMMENFASSUNG, IDC_ZUSAMMENFASSUNG));
  bild(f.rahmen(), "3-zusammenfassung-frueherer-lauf");
}

}  // namespace
}  // namespace vtro::fenster
