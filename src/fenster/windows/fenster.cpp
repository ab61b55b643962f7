/*
 * A Win32 dialog, one frame with a stack of child pages, gives the setup and repair flows their
 * user interface. Clicks and list choices go from a page to the frame, through befehl and into the
 * flow objects, which answer through view methods such as SeiteZeigen and TextSetzen. Results from
 * worker threads reach the window thread through a locked queue and a posted message. The order of
 * building matters: frame, pages, queue target, main flow, then the state flow that borrows from
 * it. Zeigen wraps all of this in one blocking call that returns the flow's error, if there is
 * one.
 */
#include "fenster/windows/fenster.h"

#include <commctrl.h>
#include <commdlg.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "einrichtung/texte.h"
#include "fenster/windows/ids.h"
#include "geheim/geheim.h"

namespace vtro::fenster {

using basis::Error;
using einrichtung::Element;
using einrichtung::Seite;
namespace W = einrichtung::wort;

namespace {

// The message that tells the window thread to run the results handed over by the workers.
constexpr UINT WM_ZUSTELLEN = WM_APP + 1;
// Passed to both flows for their texts: a multi-line edit control breaks a line at CR LF, while
// the static labels filled in bauen get by with "\n".
constexpr std::string_view RN = "\r\n";
constexpr std::string_view FehlerTitel = "Veltrano Orvena — Fehler";

// UTF-8 to UTF-16 in two calls: the first only counts, the second fills. The explicit length keeps
// a terminating NUL out of the result, so "ä" (two bytes) becomes one wchar_t. Empty input returns
// early because the API treats a length of 0 as an error; a failed count also gives an empty
// string.
std::wstring breit(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The way back, built like breit: count, allocate, fill, with an empty string for empty input or a
// failed count.
std::string schmal(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Every text the window shows passes the redaction.
std::wstring zeigbar(std::string_view s) { return breit(geheim::Redigiert(s)); }

// Returns a control's text as UTF-8, exactly as typed and without redaction, since Eingabe passes
// it to the flows as input.
std::string fensterText(HWND h) {
  const int n = GetWindowTextLengthW(h);
  // One extra place for the NUL that GetWindowTextW writes; the resize below cuts the string to
  // the characters really copied, which can be fewer than the length announced.
  std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
  const int gelesen = GetWindowTextW(h, w.data(), n + 1);
  w.resize(static_cast<std::size_t>(gelesen > 0 ? gelesen : 0));
  std::string s = schmal(w);
  SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));  // the password's copy on the way
  return s;
}

// Turns a Windows error code into text for a message. A code the system has no text for, say
// 99999, becomes "Fehler 99999". Trailing line ends, blanks and full stops are stripped so that
// the text can be put into a longer sentence.
std::string systemfehler(DWORD code) {
  wchar_t* puffer = nullptr;
  // With ALLOCATE_BUFFER the API stores a pointer to its own buffer in puffer, hence the cast of
  // the address; that buffer must go back through LocalFree. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, as no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&puffer), 0, nullptr);
  std::string s = n > 0 ? schmal(std::wstring_view(puffer, n)) : "Fehler " + std::to_string(code);
  if (puffer != nullptr) LocalFree(puffer);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// A filter of the form "Name (*.a *.b);;Alle Dateien (*)" as the file dialogs take it: pairs of
// name and patterns ("*.a;*.b", "*" as "*.*"), each ended by a NUL, the list by a second one.
std::wstring dateifilter(std::string_view filter) {
  // For example "Antrag (*.csr *.pem);;Alle Dateien (*)" becomes the four strings "Antrag (*.csr
  // *.pem)", "*.csr;*.pem", "Alle Dateien (*)" and "*.*", each with its NUL, and then the closing
  // NUL.
  std::wstring aus;
  while (!filter.empty()) {
    const auto ende = filter.find(";;");
    const std::string_view eintrag = filter.substr(0, ende);
    filter = ende == std::string_view::npos ? std::string_view() : filter.substr(ende + 2);
    std::string muster;
    // The search runs from the end, so a name that has brackets of its own still yields the last
    // pair as the patterns.
    const auto auf = eintrag.rfind('(');
    const auto zu = eintrag.rfind(')');
    if (auf != std::string_view::npos && zu != std::string_view::npos && zu > auf) {
      std::string_view rest = eintrag.substr(auf + 1, zu - auf - 1);
      while (!rest.empty()) {
        const auto leer = rest.find(' ');
        std::string_view m = rest.substr(0, leer);
        rest = leer == std::string_view::npos ? std::string_view() : rest.substr(leer + 1);
        // Two blanks in a row produce an empty pattern; skipping it avoids a stray ";" in the
        // list.
        if (m.empty()) continue;
        if (!muster.empty()) muster += ';';
        muster += m == "*" ? std::string("*.*") : std::string(m);
      }
    }
    // An entry without brackets, or with nothing between them, shows all files, because a name
    // without a pattern would shift every pair after it.
    if (muster.empty()) muster = "*.*";
    aus += breit(eintrag);
    aus += L'\0';
    aus += breit(muster);
    aus += L'\0';
  }
  aus += L'\0';
  return aus;
}

// Where each element of the flows lives: its page's template and its control.
struct Ort {
  Element e;
  int seite;  // IDD_* of the page, IDD_FENSTER for the frame
  int id;
};
// The only link between the flows' elements and the controls. element() searches it from the top,
// and an element without a row gives nullptr, which the view methods take as nothing to do. A new
// Element therefore needs a row here, with the template that really holds the control.
constexpr Ort Orte[] = {
    {Element::Kopfzeile, IDD_FENSTER, IDC_KOPFZEILE},
    {Element::Zurueck, IDD_FENSTER, IDC_ZURUECK},
    {Element::Weiter, IDD_FENSTER, IDC_WEITER},
    {Element::RechnerListe, IDD_VORAUSSETZUNGEN, IDC_RECHNERLISTE},
    {Element::Host, IDD_ZUGANG, IDC_HOST},
    {Element::Port, IDD_ZUGANG, IDC_PORT},
    {Element::Benutzer, IDD_ZUGANG, IDC_BENUTZER},
    {Element::Kennwort, IDD_ZUGANG, IDC_KENNWORT},
    {Element::Verbinden, IDD_ZUGANG, IDC_VERBINDEN},
    {Element::DatenbankWahl, IDD_ZUGANG, IDC_WAHL_DATENBANK},
    {Element::DatenbankMeldung, IDD_ZUGANG, IDC_DB_MELDUNG},
    {Element::RolleWahl, IDD_ROLLE, IDC_WAHL_ROLLE},
    {Element::EigenfirmaWahl, IDD_ROLLE, IDC_WAHL_EIGENFIRMA},
    {Element::EigenfirmaInfo, IDD_ROLLE, IDC_EIGENFIRMA_INFO},
    {Element::Zusammenfassung, IDD_ZUSAMMENFASSUNG, IDC_ZUSAMMENFASSUNG},
    {Element::Einrichten, IDD_ZUSAMMENFASSUNG, IDC_EINRICHTEN},
    {Element::BalkenText, IDD_LAUF, IDC_BALKEN_TEXT},
    {Element::Bericht, IDD_LAUF, IDC_BERICHT},
    {Element::AntragLauf, IDD_LAUF, IDC_ANTRAG_LAUF},
    {Element::AntragStatusLauf, IDD_LAUF, IDC_ANTRAG_STATUS_LAUF},
    {Element::WeiterLauf, IDD_LAUF, IDC_WEITER_LAUF},
    {Element::Abdruck, IDD_ZERTIFIKAT, IDC_ABDRUCK},
    {Element::ZertStatus, IDD_ZERTIFIKAT, IDC_ZERT_STATUS},
    {Element::AntragZertifikat, IDD_ZERTIFIKAT, IDC_ANTRAG_ZERT},
    {Element::Zertifikat, IDD_ZERTIFIKAT, IDC_ZERTIFIKAT},
    {Element::Spaeter, IDD_ZERTIFIKAT, IDC_SPAETER},
    {Element::FertigText, IDD_FERTIG, IDC_FERTIG_TEXT},
    {Element::ZustandText, IDD_INSTALLATION, IDC_ZUSTAND_TEXT},
    {Element::ReparaturHost, IDD_INSTALLATION, IDC_R_HOST},
    {Element::ReparaturPort, IDD_INSTALLATION, IDC_R_PORT},
    {Element::ReparaturBenutzer, IDD_INSTALLATION, IDC_R_BENUTZER},
    {Element::ReparaturKennwort, IDD_INSTALLATION, IDC_R_KENNWORT},
    {Element::Reparieren, IDD_INSTALLATION, IDC_REPARIEREN},
    {Element::ZustandSchliessen, IDD_INSTALLATION, IDC_ZUSTAND_SCHLIESSEN},
    {Element::ReparaturLaeuft, IDD_INSTALLATION, IDC_REPARATUR_LAEUFT},
};

// The page templates in the order of einrichtung::Seite.
constexpr int SeitenVorlagen[einrichtung::SeitenZahl] = {IDD_VORAUSSETZUNGEN, IDD_ZUGANG,       IDD_ROLLE,
                                                         IDD_ZUSAMMENFASSUNG, IDD_LAUF,         IDD_ZERTIFIKAT,
                                                         IDD_INSTALLATION,    IDD_FERTIG};

// Position of a template in SeitenVorlagen, which is also its index in seiten_; -1 for a template
// that is not a page, such as IDD_FENSTER.
int seitenIndex(int vorlage) {
  for (int i = 0; i < einrichtung::SeitenZahl; ++i)
    if (SeitenVorlagen[i] == vorlage) return i;
  return -1;
}

}  // namespace

// The workers' results on their way to the window thread: a queue in the order they were handed
// over and one posted message per result that empties it. Once the window is gone, results
// are dropped.
struct Fenster::Briefkasten {
  // Guards both post and ziel, so that a worker cannot queue a result between the moment the
  // window goes and the moment the queue is cleared.
  std::mutex m;
  std::deque<std::function<void()>> post;
  // Null before the window is built and after it is gone; null is the sign to drop a result.
  HWND ziel = nullptr;
};

// Runs f and turns an exception into a report to the flow through Panik. The calls come from
// window procedures, and a C++ exception must not travel through the system's code that called
// them. Without a flow the exception is swallowed.
template <class F>
void Fenster::schuetzen(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (ablauf_) ablauf_->Panik(e.what());
  } catch (...) {
    if (ablauf_) ablauf_->Panik(std::string(W::UnbekannteAusnahme));
  }
}

// On a failed build the constructor leaves early with both flows unset; the reason is then in
// baufehler_ and Fehler() returns it. This is why methods that messages can reach test ablauf_
// first.
Fenster::Fenster(einrichtung::Optionen o, einrichtung::Fristen fristen)
    : o_(std::move(o)), briefkasten_(std::make_shared<Briefkasten>()) {
  if (!bauen()) return;
  {
    // The target is set before the flow exists, so that no result of the flow's first worker can
    // be dropped.
    std::lock_guard<std::mutex> l(briefkasten_->m);
    briefkasten_->ziel = rahmen_;
  }
  // Called from worker threads. It holds its own shared_ptr to the queue, so a late call finds
  // valid memory even after the Fenster is destroyed, and sees the null target. Queueing and
  // posting happen under one lock, so the target cannot be cleared in between.
  einrichtung::Zustellung zustellen = [b = briefkasten_](std::function<void()> f) {
    std::lock_guard<std::mutex> l(b->m);
    if (b->ziel == nullptr) return;
    b->post.push_back(std::move(f));
    PostMessageW(b->ziel, WM_ZUSTELLEN, 0, 0);
  };
  ablauf_ = std::make_unique<einrichtung::Ablauf>(o_, fristen, static_cast<einrichtung::Sicht&>(*this),
                                                  std::move(zustellen), std::string(RN));
  // Second, because it takes the situation and the worker from ablauf_. It must exist before the
  // flow shows the installation page, as SeiteZeigen then uses zustand_ without a test.
  zustand_ = std::make_unique<einrichtung::Zustandsablauf>(
      ablauf_->Situation(), ablauf_->Werker(), o_.KeinDienst ? o_.KeinDienst() : std::string(),
      static_cast<einrichtung::Felder&>(*this), std::string(RN), [this](bool laeuft) {
        // Once the state flow reports that it no longer runs, the main flow is told, which lets it
        // go on with whatever waited for that.
        if (!laeuft && ablauf_) schuetzen([this] { ablauf_->ZustandFertig(); });
      });
  zustand_->Beginnen();
  ablauf_->Beginnen();
  ShowWindow(rahmen_, SW_SHOW);
  SetForegroundWindow(rahmen_);
}

Fenster::~Fenster() {
  // The state page uses the flow's worker: it goes first. The flow then stops a setup run after
  // its step, cancels every other action and waits for its threads; what they still hand over
  // is dropped.
  if (zustand_) zustand_->Abbrechen();
  zustand_.reset();
  ablauf_.reset();
  {
    // The lock ends with this block, before DestroyWindow: that call sends WM_NCDESTROY to this
    // same thread, whose handler takes the same mutex, and a std::mutex cannot be locked twice by
    // one thread.
    std::lock_guard<std::mutex> l(briefkasten_->m);
    briefkasten_->ziel = nullptr;
    briefkasten_->post.clear();
  }
  // After a normal close the window is already gone and only the handle value remains, hence
  // IsWindow. Destroying the frame takes its child pages with it.
  if (rahmen_ != nullptr && IsWindow(rahmen_)) DestroyWindow(rahmen_);
  // Deleted after the window, because the title control uses the font until then.
  if (kopfSchrift_ != nullptr) DeleteObject(kopfSchrift_);
}

// An error from building comes first; there is no flow to ask in that case. Otherwise the answer
// is the flow's own.
std::optional<basis::Error> Fenster::Fehler() const {
  if (baufehler_) return baufehler_;
  if (ablauf_) return ablauf_->Fehler();
  return std::nullopt;
}

// The number of the current page in the order of einrichtung::Seite, or -1 while there is no flow.
int Fenster::Aktuell() const { return ablauf_ ? static_cast<int>(ablauf_->Aktuell()) : -1; }

// Runs until WM_NCDESTROY clears offen_, without needing WM_QUIT. GetMessageW gives 0 for WM_QUIT
// and -1 for an error, and both end the loop as well.
void Fenster::Schleife() {
  MSG m;
  while (offen_ && GetMessageW(&m, nullptr, 0, 0) > 0) {
    // Handles the dialog keys: Tab moves the focus and Escape arrives in befehl as IDCANCEL. A
    // message consumed here must not be dispatched a second time.
    if (rahmen_ != nullptr && IsDialogMessageW(rahmen_, &m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// --- building ---

bool Fenster::bauen() {
  const HINSTANCE modul = GetModuleHandleW(nullptr);
  // A modeless dialog, since the program runs its own loop. The this pointer travels as the
  // parameter of WM_INITDIALOG, where rahmenProc stores it.
  rahmen_ = CreateDialogParamW(modul, MAKEINTRESOURCEW(IDD_FENSTER), nullptr, rahmenProc, reinterpret_cast<LPARAM>(this));
  if (rahmen_ == nullptr) {
    baufehler_ = Error("Fenster: " + systemfehler(GetLastError()));
    return false;
  }
  offen_ = true;
  SetWindowTextW(rahmen_, zeigbar(einrichtung::kopfText(o_.Fassung)).c_str());
  // The page area: a placeholder of the frame's template marks where the pages go.
  RECT flaeche{};
  GetWindowRect(GetDlgItem(rahmen_, IDC_SEITEN), &flaeche);
  // The placeholder's rectangle comes in screen coordinates, but child windows are placed in
  // client coordinates of the frame. The RECT is converted as two points, top left and bottom
  // right.
  MapWindowPoints(nullptr, rahmen_, reinterpret_cast<POINT*>(&flaeche), 2);
  for (int i = 0; i < einrichtung::SeitenZahl; ++i) {
    HWND s = CreateDialogParamW(modul, MAKEINTRESOURCEW(SeitenVorlagen[i]), rahmen_, seitenProc,
                                reinterpret_cast<LPARAM>(this));
    if (s == nullptr) {
      baufehler_ = Error("Fenster: " + systemfehler(GetLastError()));
      return false;
    }
    // Gives each page its template number as control id, so that the page can be told apart among
    // the frame's children.
    SetWindowLongPtrW(s, GWLP_ID, SeitenVorlagen[i]);
    // All pages cover the same area; SeiteZeigen makes sure that only one of them is visible.
    SetWindowPos(s, HWND_TOP, flaeche.left, flaeche.top, flaeche.right - flaeche.left, flaeche.bottom - flaeche.top,
                 SWP_NOACTIVATE);
    seiten_[static_cast<std::size_t>(i)] = s;
  }

  // The fixed words of the pages.
  const std::pair<int, std::string> worte[] = {
      {IDC_KOPFZEILE, std::string(W::Platzhalter)},
      {IDC_ZURUECK, std::string(W::Zurueck)},
      {IDC_WEITER, std::string(W::Weiter)},
      {IDC_T_VORAUSSETZUNGEN, std::string(W::VoraussetzungenEinleitung)},
      {IDC_T_ZUGANG, einrichtung::zugangHinweis("\n")},
      {IDC_T_SERVER, std::string(W::FeldServer)},
      {IDC_T_PORT, std::string(W::FeldPort)},
      {IDC_T_BENUTZER, std::string(W::FeldBenutzer)},
      {IDC_T_KENNWORT, std::string(W::FeldKennwort)},
      {IDC_VERBINDEN, std::string(W::KnopfVerbinden)},
      {IDC_T_DATENBANK, std::string(W::DatenbankWahl)},
      {IDC_T_ROLLE, einrichtung::rolleHinweis("\n")},
      {IDC_T_ROLLE_FRAGE, std::string(W::RolleFrage)},
      {IDC_T_EIGENFIRMA, einrichtung::eigenfirmaFrage("\n")},
      {IDC_T_ZUSAMMENFASSUNG, std::string(W::NochNichtsVeraendert)},
      {IDC_EINRICHTEN, std::string(W::KnopfEinrichten)},
      {IDC_BALKEN_TEXT, std::string(W::Platzhalter)},
      {IDC_ANTRAG_LAUF, std::string(W::KnopfAntragSpeichern)},
      {IDC_WEITER_LAUF, std::string(W::Weiter)},
      {IDC_ANTRAG_ZERT, std::string(W::KnopfAntragSpeichern)},
      {IDC_ZERTIFIKAT, std::string(W::KnopfZertifikat)},
      {IDC_SPAETER, std::string(W::Spaeter)},
      {IDC_T_REPARATUR, std::string(W::ReparaturHinweis)},
      {IDC_T_R_SERVER, std::string(W::FeldServer)},
      {IDC_T_R_PORT, std::string(W::FeldPort)},
      {IDC_T_R_BENUTZER, std::string(W::FeldBenutzerKurz)},
      {IDC_T_R_KENNWORT, std::string(W::FeldKennwort)},
      {IDC_REPARIEREN, std::string(W::KnopfReparieren)},
      {IDC_ZUSTAND_SCHLIESSEN, std::string(W::Schliessen)},
      {IDC_FERTIG_SCHLIESSEN, std::string(W::Schliessen)},
  };
  for (const auto& [id, text] : worte) {
    HWND h = GetDlgItem(rahmen_, id);
    // GetDlgItem finds direct children only, so the frame is asked first and then each page in
    // turn. An id found nowhere is skipped.
    for (std::size_t i = 0; h == nullptr && i < seiten_.size(); ++i) h = GetDlgItem(seiten_[i], id);
    if (h != nullptr) SetWindowTextW(h, zeigbar(text).c_str());
  }

  // The title: the dialog font, 12 point, bold.
  HDC dc = GetDC(rahmen_);
  // A negative height means the height of the characters without the line's inner spacing. 12
  // points at 96 dpi give 12 * 96 / 72 = 16, so -16; at 144 dpi it is -24.
  const int hoehe = -MulDiv(12, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(rahmen_, dc);
  kopfSchrift_ = CreateFontW(hoehe, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Shell Dlg 2");
  if (kopfSchrift_ != nullptr) SendDlgItemMessageW(rahmen_, IDC_KOPFZEILE, WM_SETFONT, reinterpret_cast<WPARAM>(kopfSchrift_), TRUE);

  // Progress from 0 to 8 steps; the report fields take texts of any length.
  SendDlgItemMessageW(seiten_[static_cast<std::size_t>(Seite::Lauf)], IDC_BALKEN, PBM_SETRANGE32, 0, 8);
  for (const Ort& o : Orte) {
    // Limits are lifted for edit controls only; 0 stands for the largest size the control can
    // take. A class name longer than 15 characters is cut to fit, which cannot turn it into
    // "Edit".
    wchar_t klasse[16] = {};
    HWND h = element(o.e);
    if (h != nullptr && GetClassNameW(h, klasse, 16) > 0 && lstrcmpiW(klasse, L"Edit") == 0)
      SendMessageW(h, EM_SETLIMITTEXT, 0, 0);
  }
  return true;
}

// Looks an element up in Orte and fetches its control from the frame or its page. The handle is
// looked up anew on each call, and nullptr means that there is no such control.
HWND Fenster::element(Element e) const {
  for (const Ort& o : Orte) {
    if (o.e != e) continue;
    if (o.seite == IDD_FENSTER) return GetDlgItem(rahmen_, o.id);
    const int i = seitenIndex(o.seite);
    return i < 0 ? nullptr : GetDlgItem(seiten_[static_cast<std::size_t>(i)], o.id);
  }
  return nullptr;
}

// --- messages ---

INT_PTR CALLBACK Fenster::rahmenProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // The pointer is kept in the dialog's own data slot. Messages that arrive before WM_INITDIALOG
  // find null there and get the default handling.
  if (m == WM_INITDIALOG) {
    SetWindowLongPtrW(h, DWLP_USER, l);
    return TRUE;
  }
  auto* f = reinterpret_cast<Fenster*>(GetWindowLongPtrW(h, DWLP_USER));
  if (f == nullptr) return FALSE;
  return f->nachricht(m, w, l);
}

// The pages hand their controls' notifications to the frame.
INT_PTR CALLBACK Fenster::seitenProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // FALSE keeps the system from setting the focus to a control of a page that is only being
  // created.
  if (m == WM_INITDIALOG) return FALSE;
  if (m == WM_COMMAND) {
    // Sent and not posted, so the frame has dealt with the click before the page returns. The
    // frame gets the parameters unchanged and needs no knowledge of which page they came from.
    SendMessageW(GetParent(h), WM_COMMAND, w, l);
    return TRUE;
  }
  return FALSE;
}

INT_PTR Fenster::nachricht(UINT m, WPARAM w, LPARAM l) {
  (void)l;
  switch (m) {
    case WM_COMMAND:
      befehl(LOWORD(w), HIWORD(w));
      return TRUE;
    case WM_ZUSTELLEN:
      zustellungenAusfuehren();
      return TRUE;
    case WM_CLOSE:
      schuetzen([this] {
        // The flow decides whether the window may close; without a flow it closes at once.
        // Returning TRUE also holds off the default handling, which would turn WM_CLOSE into
        // IDCANCEL and, through befehl, into yet another WM_CLOSE.
        if (!ablauf_ || ablauf_->Schliessen()) DestroyWindow(rahmen_);
      });
      return TRUE;
    // The last message the window gets. It ends Schleife and clears the queue's target, so that
    // workers still running have their results dropped.
    case WM_NCDESTROY: {
      offen_ = false;
      std::lock_guard<std::mutex> sperre(briefkasten_->m);
      briefkasten_->ziel = nullptr;
      briefkasten_->post.clear();
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Empties the whole queue, so with three results waiting the first message runs all three and the
// other two find nothing left.
void Fenster::zustellungenAusfuehren() {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> sperre(briefkasten_->m);
      if (briefkasten_->post.empty()) return;
      // The result leaves the queue first and runs without the lock. It may open a message box,
      // whose own loop can bring the next WM_ZUSTELLEN here again; that nested call then takes the
      // following result instead of blocking or repeating this one.
      f = std::move(briefkasten_->post.front());
      briefkasten_->post.pop_front();
    }
    schuetzen([&f] { f(); });
  }
}

// Turns control notifications into calls of the flows. Nothing happens before the main flow
// exists.
void Fenster::befehl(int id, int code) {
  if (!ablauf_) return;
  schuetzen([&] {
    // Sent for a choice by the user, not for CB_SETCURSEL, so ListeSetzen triggers nothing here. A
    // change in another box, such as IDC_WAHL_ROLLE, has no immediate effect either.
    if (code == CBN_SELCHANGE) {
      if (id == IDC_WAHL_DATENBANK) ablauf_->DatenbankGewaehlt(Gewaehlt(Element::DatenbankWahl));
      if (id == IDC_WAHL_EIGENFIRMA) ablauf_->EigenfirmaGewaehlt(Gewaehlt(Element::EigenfirmaWahl));
      return;
    }
    if (code != BN_CLICKED) return;
    switch (id) {
      case IDC_ZURUECK: ablauf_->Zurueck(); break;
      case IDC_WEITER: ablauf_->Weiter(); break;
      case IDC_VERBINDEN: ablauf_->Verbinden(); break;
      case IDC_EINRICHTEN: ablauf_->Einrichten(); break;
      case IDC_ANTRAG_LAUF:
      case IDC_ANTRAG_ZERT: ablauf_->AntragSpeichern(); break;
      case IDC_WEITER_LAUF: ablauf_->WeiterNachLauf(); break;
      case IDC_ZERTIFIKAT: ablauf_->ZertifikatEinlegen(); break;
      case IDC_REPARIEREN: zustand_->Reparieren(); break;
      case IDCANCEL:  // Escape
      case IDC_SPAETER:
      case IDC_ZUSTAND_SCHLIESSEN:
      // Posted, so the window is not destroyed while its button is still handling the click. Every
      // way out goes through WM_CLOSE and thus asks the flow.
      case IDC_FERTIG_SCHLIESSEN: PostMessageW(rahmen_, WM_CLOSE, 0, 0); break;
      default: break;
    }
  });
}

// --- the view of the flows ---

void Fenster::SeiteZeigen(Seite s) {
  const auto zeigen = static_cast<std::size_t>(s);
  // The others are hidden first, because the pages lie on top of one another. The value of Seite
  // serves directly as the index into seiten_.
  for (std::size_t i = 0; i < seiten_.size(); ++i)
    if (i != zeigen) ShowWindow(seiten_[i], SW_HIDE);
  ShowWindow(seiten_[zeigen], SW_SHOW);
  if (s == Seite::Installation) zustand_->ZustandZeigen();
}

void Fenster::TextSetzen(Element e, std::string_view text) {
  if (HWND h = element(e)) SetWindowTextW(h, zeigbar(text).c_str());
}

void Fenster::TextAnhaengen(Element e, std::string_view text) {
  HWND h = element(e);
  if (h == nullptr) return;
  const int ende = GetWindowTextLengthW(h);
  // An empty selection at the end of the text makes EM_REPLACESEL insert there; without it the new
  // text would replace whatever the user has selected.
  SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(ende), static_cast<LPARAM>(ende));
  // The converted string is a temporary that lives to the end of this statement, which is enough
  // because SendMessageW returns only after the control has processed it.
  SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(zeigbar(text).c_str()));
  SendMessageW(h, EM_SCROLLCARET, 0, 0);
}

void Fenster::Freigeben(Element e, bool frei) {
  if (HWND h = element(e)) EnableWindow(h, frei ? TRUE : FALSE);
}

void Fenster::Sichtbar(Element e, bool sichtbar) {
  if (HWND h = element(e)) ShowWindow(h, sichtbar ? SW_SHOW : SW_HIDE);
}

// Replaces the entries and leaves nothing selected, so Gewaehlt gives -1 until a choice is made.
// Its index matches the position in eintraege only as long as the box does not sort.
void Fenster::ListeSetzen(Element e, const std::vector<std::string>& eintraege) {
  HWND h = element(e);
  if (h == nullptr) return;
  SendMessageW(h, CB_RESETCONTENT, 0, 0);
  for (const auto& t : eintraege) SendMessageW(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(zeigbar(t).c_str()));
  SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

std::string Fenster::Eingabe(Element e) {
  HWND h = element(e);
  return h == nullptr ? std::string() : fensterText(h);
}

// The zero-based index of the chosen entry; -1 stands both for no choice and for a missing
// control.
int Fenster::Gewaehlt(Element e) {
  HWND h = element(e);
  if (h == nullptr) return -1;
  const LRESULT i = SendMessageW(h, CB_GETCURSEL, 0, 0);
  return i == CB_ERR ? -1 : static_cast<int>(i);
}

// Moves the bar and writes the count beside it. A format such as "%v / %m" with step 3 gives "3 /
// 8"; a placeholder missing from the format is passed over.
void Fenster::Fortschritt(int schritt) {
  HWND lauf = seiten_[static_cast<std::size_t>(Seite::Lauf)];
  SendDlgItemMessageW(lauf, IDC_BALKEN, PBM_SETPOS, static_cast<WPARAM>(schritt), 0);
  std::string zahl(W::SchritteFormat);
  if (auto p = zahl.find("%v"); p != std::string::npos) zahl.replace(p, 2, std::to_string(schritt));
  // Must stay equal to the upper end of the bar's range set in bauen.
  if (auto p = zahl.find("%m"); p != std::string::npos) zahl.replace(p, 2, "8");
  SetDlgItemTextW(lauf, IDC_BALKEN_ZAHL, zeigbar(zahl).c_str());
}

// Blocks the caller until the box is closed, but the box runs a message loop of its own, so
// results from workers are still delivered meanwhile. Any kind other than Kritisch and Information
// gets the warning symbol.
void Fenster::Melden(einrichtung::Box art, std::string_view titel, std::string_view text) {
  const UINT symbol = art == einrichtung::Box::Kritisch      ? MB_ICONERROR
                      : art == einrichtung::Box::Information ? MB_ICONINFORMATION
                                                             : MB_ICONWARNING;
  MessageBoxW(rahmen_, zeigbar(text).c_str(), zeigbar(titel).c_str(), MB_OK | symbol);
}

// The kind of question makes no difference here; only Yes gives true, so a box that could not be
// opened counts as No.
bool Fenster::Fragen(einrichtung::Frage, std::string_view titel, std::string_view text) {
  return MessageBoxW(rahmen_, zeigbar(text).c_str(), zeigbar(titel).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

std::optional<std::string> Fenster::DateiWaehlen(einrichtung::Dateiwahl art, std::string_view titel,
                                                 std::string_view filter, std::string_view vorschlag) {
  // Room for a long path, and all zeros, so the suggestion copied in is terminated. A suggestion
  // that would leave no place for the NUL is dropped whole rather than cut.
  std::wstring datei(32768, L'\0');
  // Converted without redaction, as this is a file name for the dialog to work with and a changed
  // one would name another file.
  const std::wstring v = breit(vorschlag);
  if (v.size() < datei.size()) std::copy(v.begin(), v.end(), datei.begin());
  const std::wstring f = dateifilter(filter);
  const std::wstring t = zeigbar(titel);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = rahmen_;
  ofn.lpstrFilter = f.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = datei.data();
  ofn.nMaxFile = static_cast<DWORD>(datei.size());
  ofn.lpstrTitle = t.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  BOOL gewaehlt = FALSE;
  if (art == einrichtung::Dateiwahl::AntragSpeichern) {
    // Saving asks before an existing file is replaced and adds the ending when none is typed:
    // "antrag" becomes "antrag.csr". Opening accepts only files that exist.
    ofn.Flags |= OFN_OVERWRITEPROMPT;
    ofn.lpstrDefExt = L"csr";
    gewaehlt = GetSaveFileNameW(&ofn);
  } else {
    ofn.Flags |= OFN_FILEMUSTEXIST;
    gewaehlt = GetOpenFileNameW(&ofn);
  }
  // Cancelling and a dialog that fails to open look the same to the caller.
  if (!gewaehlt) return std::nullopt;
  // Cuts the buffer at the first NUL; otherwise the path would carry thousands of NUL characters
  // into the result.
  datei.resize(wcslen(datei.c_str()));
  return schmal(datei);
}

bool Fenster::ZustandBeschaeftigt() { return zustand_ && zustand_->Beschaeftigt(); }

void Fenster::ZustandAbbrechen() {
  if (zustand_) zustand_->Abbrechen();
}

// Posted, so the flow that calls this can return before the window goes down; the request then
// takes the same path as a click on the close button.
void Fenster::Schliessen() { PostMessageW(rahmen_, WM_CLOSE, 0, 0); }

// --- entry ---

bool Moeglich() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
    return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0 && IsWindow(GetDesktopWindow());
}

// Shows the window and blocks until it is closed. The result is the flow's error, or Ok if there
// is none.
basis::Status Zeigen(const einrichtung::Optionen& o, const basis::Kontext& ktx) {
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  // Must come before the dialogs are created, because a template with a progress bar fails while
  // that class is not registered.
  InitCommonControlsEx(&icc);
  std::optional<Error> fehler;
  {
    Fenster fenster(o);
    if (fenster.Griff() == nullptr) {
      const std::string text = fenster.Fehler() ? fenster.Fehler()->Text() : std::string("Fenster");
      MessageBoxW(nullptr, zeigbar(text).c_str(), zeigbar(FehlerTitel).c_str(), MB_OK | MB_ICONERROR);
      return *fenster.Fehler();
    }
    const HWND ziel = fenster.Griff();
    // Cancelling acts like a click on the close button, so the flow is still asked. The callback
    // holds only the window handle, and PostMessageW may be called from any thread.
    auto reg = ktx.BeiAbbruch([ziel] { PostMessageW(ziel, WM_CLOSE, 0, 0); });
    fenster.Schleife();
    reg.aufheben();
    // Copied out inside the block, since the error comes from the flow and the flow ends with
    // fenster.
    fehler = fenster.Fehler();
  }
  if (fehler) return *fehler;
  return basis::Ok();
}

}  // namespace vtro::fenster
