// Windows realisation of files, folders and memory (plattform/datei.h).
#include "plattform/datei.h"
#include "plattform/stoerung.h"

#include <cstdlib>
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "plattform/windows/intern.h"

namespace vtro::plattform {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using windows::Breit;
using windows::LetzterFehler;
using windows::Schmal;

namespace {

// Wraps Win32 file, folder, random and memory calls behind portable functions that take UTF-8
// paths and return error values. Paths go through Breit on the way in and Schmal on the way out,
// and a failed call is turned into an error by LetzterFehler before another call can overwrite the
// thread's last error. Operations that change files ask StoerungFragen first and stop with its
// errno if it is not 0. Datei owns its handle, while the free query functions either borrow one or
// open and close their own.
HANDLE h(std::intptr_t g) { return reinterpret_cast<HANDLE>(g); }

Info infoVon(const BY_HANDLE_FILE_INFORMATION& i, bool verweisMelden) {
  Info info;
  // The link test comes first because a link to a folder carries both attributes and would
  // otherwise be reported as a folder.
  if (verweisMelden && (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    info.art = Art::Verweis;
  else if ((i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    info.art = Art::Ordner;
  else
    info.art = Art::Datei;
  // Windows splits the size into two 32-bit halves: high 1 and low 0 give 4294967296 bytes. The
  // file index below is joined the same way, and it identifies a file only together with the
  // volume number.
  info.groesse = (static_cast<std::uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
  info.geraet = i.dwVolumeSerialNumber;
  info.knoten = (static_cast<std::uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  return info;
}

// Only disk handles have size and index; for the other kinds these fields stay 0. With
// verweisMelden false a link is classed by its folder attribute alone.
Ergebnis<Info> handleInfo(HANDLE g, bool verweisMelden) {
  switch (GetFileType(g)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      return Info{Art::Zeichengeraet, 0, 0, 0};
    case FILE_TYPE_UNKNOWN:
      // FILE_TYPE_UNKNOWN is both a valid answer and the failure value; only the last error tells
      // them apart.
      if (GetLastError() != NO_ERROR) return LetzterFehler();
      return Info{Art::Sonstiges, 0, 0, 0};
    default:
      return Info{Art::Sonstiges, 0, 0, 0};
  }
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(g, &i)) return LetzterFehler();
  return infoVon(i, verweisMelden);
}

// The security descriptor new files and folders get: a protected DACL for SYSTEM, the
// Administrators and the creating account, so nothing is ever readable by others, not even
// for a moment before the access rule is written onto it.
class EigenerSchutz {
 public:
  // Builds the descriptor from the SID in the process token. For a folder the first entry reads
  // (A;OICI;FA;;;SY), for a file (A;;FA;;;SY).
  explicit EigenerSchutz(bool ordner) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD n = 0;
    // This first call is expected to fail; it only delivers the buffer size the second one needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::string puffer(n, '\0');
    LPWSTR sid = nullptr;
    if (GetTokenInformation(token, TokenUser, puffer.data(), n, &n) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(puffer.data())->User.Sid, &sid)) {
      const std::wstring erben = ordner ? L"OICI" : L"";
      const std::wstring sddl = L"D:P(A;" + erben + L";FA;;;SY)(A;" + erben + L";FA;;;BA)(A;" + erben + L";FA;;;" +
                                sid + L")";
      // The SID text has been copied into sddl by now; the system allocated it, so LocalFree
      // releases it.
      LocalFree(sid);
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
    }
    CloseHandle(token);
    attribute_.nLength = sizeof attribute_;
    attribute_.lpSecurityDescriptor = sd_;
    attribute_.bInheritHandle = FALSE;
  }
  ~EigenerSchutz() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  // The pointer leads into this object, so the object must outlive the create call that uses it.
  SECURITY_ATTRIBUTES* attribute() { return sd_ != nullptr ? &attribute_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attribute_{};
};

}  // namespace

Datei::~Datei() {
  if (g_ != kKein) CloseHandle(h(g_));
}

Datei& Datei::operator=(Datei&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before the new one is taken over; the source is left empty,
    // so only one object closes it.
    if (g_ != kKein) CloseHandle(h(g_));
    g_ = o.g_;
    o.g_ = kKein;
  }
  return *this;
}

Status Datei::Schreiben(std::string_view daten) {
  if (const int e = StoerungFragen("schreiben", {})) return SystemFehler(e);
  while (!daten.empty()) {
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // become 1, 1 and 0.5. The loop also carries on after a partial write.
    const DWORD stueck = daten.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(daten.size());
    DWORD n = 0;
    if (!WriteFile(h(g_), daten.data(), stueck, &n, nullptr)) return LetzterFehler();
    daten.remove_prefix(n);
  }
  return Ok();
}

// May deliver fewer bytes than asked for, at most 1 GiB per call; 0 means the end.
Ergebnis<std::size_t> Datei::Lesen(char* puffer, std::size_t n) {
  const DWORD stueck = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD gelesen = 0;
  if (!ReadFile(h(g_), puffer, stueck, &gelesen, nullptr)) {
    // A pipe whose writer has closed reports an error on Windows; it is turned into an ordinary
    // end of data.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return LetzterFehler();
  }
  return static_cast<std::size_t>(gelesen);
}

Status Datei::Sync() {
  if (const int e = StoerungFragen("sync", {})) return SystemFehler(e);
  if (!FlushFileBuffers(h(g_))) return LetzterFehler();
  return Ok();
}

Status Datei::Schliessen() {
  if (g_ == kKein) return Ok();
  const HANDLE g = h(g_);
  // Cleared before closing, so that neither the destructor nor a second call closes the handle
  // again, even when this close fails. A repeated call returns Ok.
  g_ = kKein;
  if (const int e = StoerungFragen("schliessen", {})) {
    CloseHandle(g);
    return SystemFehler(e);
  }
  if (!CloseHandle(g)) return LetzterFehler();
  return Ok();
}

Ergebnis<Info> Datei::Abfragen() const { return handleInfo(h(g_), false); }

// Tries for the lock without waiting: true when obtained, false when another handle holds it, an
// error for anything else. Windows drops the lock when the handle is closed.
Ergebnis<bool> Datei::SperreVersuchen() {
  // A byte far beyond any content: Windows locks are mandatory for the bytes they cover, and
  // the store reads and writes its own bytes through a handle of its own.
  OVERLAPPED ov{};
  // Both halves form the offset 0x7FFFFFFFFFFFFFFE; a range past the end of the file may be
  // locked.
  ov.Offset = 0xFFFFFFFEu;
  ov.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(h(g_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
  const DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return windows::Fehler(e);
}

// Translates the portable open flags into access, creation mode and attributes for CreateFileW.
// Sharing is fully open, so others may read, write, rename or delete the file meanwhile.
Ergebnis<Datei> Oeffnen(const std::string& pfad, unsigned o) {
  if (const int e = StoerungFragen("öffnen", pfad)) return SystemFehler(e);
  DWORD zugriff = 0;
  if (o & Lesen) zugriff |= GENERIC_READ;
  // Append wins over write. Having FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put
  // the data at the end of the file. WRITE_DAC lets the access rule be changed through this same
  // handle.
  if (o & Anhaengen)
    zugriff |= FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | WRITE_DAC;
  else if (o & Schreiben)
    zugriff |= GENERIC_WRITE | READ_CONTROL | WRITE_DAC;
  if (zugriff == 0) zugriff = GENERIC_READ;
  DWORD anlage = OPEN_EXISTING;
  // The combined cases must precede the single ones. Anlegen with Exklusiv, as TempAnlegen passes
  // it, becomes CREATE_NEW and fails if the name exists; Anlegen alone opens or creates.
  if ((o & Anlegen) && (o & Exklusiv))
    anlage = CREATE_NEW;
  else if ((o & Anlegen) && (o & Kuerzen))
    anlage = CREATE_ALWAYS;
  else if (o & Anlegen)
    anlage = OPEN_ALWAYS;
  else if (o & Kuerzen)
    anlage = TRUNCATE_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens the link itself instead of its target, so that the check after opening can recognise it.
  if (o & NieVerweis) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Read-only opens reach folders too, as on Linux, so the caller learns "a folder" from
  // Abfragen instead of a bare "access denied".
  if (!(o & (Schreiben | Anhaengen))) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  // Passed on only when the call may create a file and Oeffentlich is not set. It has no effect on
  // a file that already exists.
  EigenerSchutz schutz(false);
  const HANDLE g = CreateFileW(Breit(pfad).c_str(), zugriff, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               (o & Anlegen) && !(o & Oeffentlich) ? schutz.attribute() : nullptr, anlage, flags,
                               nullptr);
  if (g == INVALID_HANDLE_VALUE) return LetzterFehler();
  // From here on d owns the handle, so the ELOOP return below closes it too.
  Datei d = Datei::Uebernehmen(reinterpret_cast<std::intptr_t>(g));
  if (o & NieVerweis) {
    BY_HANDLE_FILE_INFORMATION i{};
    if (GetFileType(g) == FILE_TYPE_DISK && GetFileInformationByHandle(g, &i) &&
        (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return SystemFehler(ELOOP);
  }
  return d;
}

Ergebnis<TempDatei> TempAnlegen(const std::string& ordner, std::string_view praefix, std::string_view endung) {
  static constexpr char zeichen[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int versuch = 0; versuch < 100; ++versuch) {
    unsigned char zufall[6];
    if (Status s = Zufall(zufall, sizeof zufall); !s) return s.error();
    std::string pfad = ordner + "/" + std::string(praefix);
    // The alphabet has 62 characters; the -1 leaves out the terminating zero. A byte of 200 gives
    // 200 % 62 = 14, the letter O.
    for (unsigned char z : zufall) pfad += zeichen[z % (sizeof zeichen - 1)];
    pfad += endung;
    if (const int e = StoerungFragen("anlegen", pfad)) return SystemFehler(e);
    // Exclusive creation makes the system decide whether the name is free, so no other process can
    // slip in between a check and the creation.
    auto d = Oeffnen(pfad, Lesen | Schreiben | Anlegen | Exklusiv | NieVerweis);
    if (d) return TempDatei{std::move(*d), std::move(pfad)};
    const auto* f = d.error().Als<Systemfehler>();
    // Only a name already taken leads to another attempt; any other error would just repeat, so it
    // is returned at once.
    if (f == nullptr || f->nummer != EEXIST) return d.error();
  }
  return SystemFehler(EEXIST);
}

Ergebnis<std::string> TempVerzeichnis() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0) return LetzterFehler();
  // Trailing separators are cut only down to three characters, so the root "C:\" stays whole; "C:"
  // alone would mean the current folder on that drive.
  std::string basis = Schmal(std::wstring_view(temp, n));
  while (basis.size() > 3 && (basis.back() == '\\' || basis.back() == '/')) basis.pop_back();
  return basis;
}

Ergebnis<std::string> TempOrdnerAnlegen(std::string_view praefix) {
  auto temp = TempVerzeichnis();
  if (!temp) return temp.error();
  // Here even a root loses its separator, because one is added below: "C:\" becomes "C:" and then
  // "C:\" plus the prefix.
  std::string basis = *temp;
  while (!basis.empty() && (basis.back() == '\\' || basis.back() == '/')) basis.pop_back();
  static constexpr char zeichen[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int versuch = 0; versuch < 100; ++versuch) {
    unsigned char zufall[6];
    if (Status s = Zufall(zufall, sizeof zufall); !s) return s.error();
    std::string pfad = basis + "\\" + std::string(praefix);
    for (unsigned char z : zufall) pfad += zeichen[z % (sizeof zeichen - 1)];
    // OrdnerAnlegen fails on an existing folder, which makes it the test for a free name.
    Status s = OrdnerAnlegen(pfad);
    if (s) return pfad;
    const auto* f = s.error().Als<Systemfehler>();
    if (f == nullptr || f->nummer != EEXIST) return s.error();
  }
  return SystemFehler(EEXIST);
}

long ProzessNummer() { return static_cast<long>(GetCurrentProcessId()); }

void UmgebungSetzen(const std::string& name, const std::string& wert) {
  // _putenv_s also updates the process environment block; an empty value removes the name.
  ::_putenv_s(name.c_str(), wert.c_str());
}

Status Ersetzen(const std::string& von, const std::string& nach) {
  if (const int e = StoerungFragen("ersetzen", nach)) return SystemFehler(e);
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // so both paths must lie on the same one.
  if (!MoveFileExW(Breit(von).c_str(), Breit(nach).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return LetzterFehler();
  return Ok();
}

Status UmbenennenOhneErsetzen(const std::string& von, const std::string& nach) {
  if (const int e = StoerungFragen("umbenennen", nach)) return SystemFehler(e);
  // Without the replace flag an existing target makes the call fail and stays untouched.
  if (!MoveFileExW(Breit(von).c_str(), Breit(nach).c_str(), MOVEFILE_WRITE_THROUGH)) return LetzterFehler();
  return Ok();
}

Status Loeschen(const std::string& pfad) {
  if (const int e = StoerungFragen("löschen", pfad)) return SystemFehler(e);
  if (!DeleteFileW(Breit(pfad).c_str())) return LetzterFehler();
  return Ok();
}

// Creates a single level: the parent must exist, and a folder already there is an error.
Status OrdnerAnlegen(const std::string& pfad) {
  if (const int e = StoerungFragen("ordner anlegen", pfad)) return SystemFehler(e);
  EigenerSchutz schutz(true);
  if (!CreateDirectoryW(Breit(pfad).c_str(), schutz.attribute())) return LetzterFehler();
  return Ok();
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns only when the new name is on the disk.
void OrdnerSichern(const std::string& ordner) { (void)StoerungFragen("ordner sichern", ordner); }

// The handle is only borrowed and stays open for the caller.
Ergebnis<Info> GriffAbfragen(std::intptr_t griff) { return handleInfo(h(griff), false); }

Ergebnis<Info> Abfragen(const std::string& pfad, bool verweisFolgen) {
  // CreateFileW opens folders only with this flag.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!verweisFolgen) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE g = CreateFileW(Breit(pfad).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                               nullptr);
  if (g == INVALID_HANDLE_VALUE) return LetzterFehler();
  auto info = handleInfo(g, !verweisFolgen);
  CloseHandle(g);
  return info;
}

Ergebnis<std::vector<Eintrag>> OrdnerLesen(const std::string& ordner) {
  WIN32_FIND_DATAW d{};
  const HANDLE f = FindFirstFileW(Breit(ordner + "\\*").c_str(), &d);
  if (f == INVALID_HANDLE_VALUE) return LetzterFehler();
  std::vector<Eintrag> eintraege;
  do {
    const std::string name = Schmal(d.cFileName);
    // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
    if (name == "." || name == "..") continue;
    Art art = Art::Datei;
    if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      art = Art::Verweis;
    else if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      art = Art::Ordner;
    eintraege.push_back({name, art});
  } while (FindNextFileW(f, &d));
  FindClose(f);
  return eintraege;
}

Status StderrSchreiben(std::string_view daten) {
  const HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
  // A process without a console or redirection may have no stderr; the text is then dropped and
  // counts as written.
  if (e == nullptr || e == INVALID_HANDLE_VALUE) return Ok();
  while (!daten.empty()) {
    DWORD n = 0;
    if (!WriteFile(e, daten.data(), static_cast<DWORD>(daten.size()), &n, nullptr)) return LetzterFehler();
    daten.remove_prefix(n);
  }
  return Ok();
}

bool StderrIstKonsole() {
  const HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
  return e != nullptr && e != INVALID_HANDLE_VALUE && GetFileType(e) == FILE_TYPE_CHAR;
}

std::string_view Trenner() { return "\\/"; }
const std::string_view ProgrammDatei = "vtro-connector.exe";

// NTFS keeps names case-insensitively in the ordinal sense (the file system's upcase table).
bool NamenGleich(std::string_view a, std::string_view b) {
  const std::wstring wa = Breit(a);
  const std::wstring wb = Breit(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

namespace {

// "\\?\C:\x" → "C:\x", "\\?\UNC\server\x" → "\\server\x": the form the texts show.
std::string ohneLangPraefix(std::wstring w) {
  // The longer prefix must be tested first, since it begins with the shorter one; otherwise a
  // share would come out as "UNC\server\x". The prefixes are 8 and 4 characters long.
  if (w.rfind(LR"(\\?\UNC\)", 0) == 0)
    w = LR"(\\)" + w.substr(8);
  else if (w.rfind(LR"(\\?\)", 0) == 0)
    w = w.substr(4);
  return Schmal(w);
}

}  // namespace

Ergebnis<std::string> EigenerPfad() {
  // Paths beyond MAX_PATH: the buffer grows until the name fits (up to the system's limit).
  std::wstring puffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, puffer.data(), static_cast<DWORD>(puffer.size()));
    if (n == 0) return LetzterFehler();
    // A name that was cut off is reported with n equal to the buffer size, so only a smaller n is
    // complete.
    if (n < puffer.size()) {
      puffer.resize(n);
      return ohneLangPraefix(std::move(puffer));
    }
    // The size doubles from 260 and reaches 66560 after eight rounds; if that is still too small,
    // the search ends with an error.
    if (puffer.size() >= 65536) return windows::Fehler(ERROR_INSUFFICIENT_BUFFER);
    puffer.resize(puffer.size() * 2);
  }
}

Ergebnis<Datei> EigeneDateiOeffnen() {
  auto pfad = EigenerPfad();
  if (!pfad) return pfad.error();
  return Oeffnen(*pfad, Lesen);
}

Ergebnis<std::string> VerweiseAufgeloest(const std::string& pfad) {
  const HANDLE g = CreateFileW(Breit(pfad).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (g == INVALID_HANDLE_VALUE) return LetzterFehler();
  std::wstring puffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(g, puffer.data(), static_cast<DWORD>(puffer.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      // The error is fetched before CloseHandle, which could overwrite it.
      Error e = LetzterFehler();
      CloseHandle(g);
      return e;
    }
    if (n < puffer.size()) {
      puffer.resize(n);
      CloseHandle(g);
      return ohneLangPraefix(std::move(puffer));
    }
    // When the buffer is too small, n is the size needed rather than the length written. The loop
    // asks again because the path may have changed in between.
    puffer.resize(n + 1);
  }
}

Status HartVerweisAnlegen(const std::string& vorhanden, const std::string& neu) {
  if (const int e = StoerungFragen("verweis", neu)) return SystemFehler(e);
  // CreateHardLinkW takes the new name first, the reverse of this function's parameters.
  if (!CreateHardLinkW(Breit(neu).c_str(), Breit(vorhanden).c_str(), nullptr)) return LetzterFehler();
  return Ok();
}

Status Zufall(void* ziel, std::size_t laenge) {
  auto* p = static_cast<unsigned char*>(ziel);
  // The length parameter is 32 bits wide, so large requests are filled in pieces. On an error the
  // target may be partly filled.
  while (laenge > 0) {
    const ULONG stueck = laenge > (1u << 30) ? (1u << 30) : static_cast<ULONG>(laenge);
    const NTSTATUS st = BCryptGenRandom(nullptr, p, stueck, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS means failure; this call does not report through GetLastError.
    if (st < 0) return Error(fmt::format("BCryptGenRandom: Status {:#x}", static_cast<unsigned long>(st)));
    p += stueck;
    laenge -= stueck;
  }
  return Ok();
}

void* GrossReservieren(std::size_t laenge) {
  // The pages are committed at once and read as zero; null means failure.
  return VirtualAlloc(nullptr, laenge, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* GrossVergroessern(void* p, std::size_t alt, std::size_t neu) {
  void* q = GrossReservieren(neu);
  // On failure the old block is neither freed nor changed and still belongs to the caller. On
  // success p is invalid and only the returned pointer counts.
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, alt < neu ? alt : neu);
  GrossFreigeben(p, alt);
  return q;
}

void GrossFreigeben(void* p, std::size_t) {
  // MEM_RELEASE demands size 0 and the address VirtualAlloc returned; the whole block goes at
  // once, so the length parameter is unused.
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// Large pages on Windows need the "lock pages in memory" right; without it nothing to do.
void GrosseSeitenErbitten(void*, std::size_t) {}

KartenRegel SpeicherKarte() {
  // The store extends its file to the map's size here: small start, small steps, and an
  // existing file opened at its own size.
  constexpr std::size_t kKiB = 1024;
  return {128 * kKiB, 64 * kKiB, 0, 64 * kKiB, 64 * kKiB};
}

}  // namespace vtro::plattform
