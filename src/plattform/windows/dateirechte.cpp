// The access rule on Windows: a protected DACL for SYSTEM, the Administrators and the owner,
// set on the open handle, never through a symbolic link or junction.
#include "dateirechte/dateirechte.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "plattform/stoerung.h"
#include "plattform/windows/dacl.h"
#include "plattform/windows/intern.h"

namespace vtro::dateirechte {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using plattform::windows::Breit;
using plattform::windows::Fehler;
using plattform::windows::LetzterFehler;
using plattform::windows::Schmal;

namespace windows {

// Builds the rule as SDDL text, one allowing entry per trustee with the owner last. D:P marks the
// DACL as protected, so inheritable entries of the parent folder do not flow in. For a file owned
// by S-1-5-21-1-2-3-500 the result is D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-500); a
// folder gets OICI in each entry, so files and subfolders created in it inherit the access. The
// owner's SID goes in verbatim and must already be in string form.
std::wstring RegelSddl(std::wstring_view eigentuemerSid, bool ordner) {
  const std::wstring erben = ordner ? L"OICI" : L"";
  std::wstring sddl = L"D:P";
  for (std::wstring_view wer : {std::wstring_view(L"SY"), std::wstring_view(L"BA"), eigentuemerSid})
    sddl += L"(A;" + erben + L";FA;;;" + std::wstring(wer) + L")";
  return sddl;
}

// Falls back step by step, so a message always has something to show: "name (SID)", then the bare
// SID if the account cannot be resolved, then "?" if the SID itself cannot be converted.
std::string Anzeige(PSID sid) {
  LPWSTR text = nullptr;
  std::string sidText = "?";
  if (ConvertSidToStringSidW(sid, &text)) {
    sidText = Schmal(text);
    LocalFree(text);
  }
  wchar_t name[256], domaene[256];
  // On input these are buffer sizes. After a successful lookup nameLaenge is the length without
  // the terminator, which is why it can bound the string_view. The domain is fetched only because
  // the call wants a buffer for it.
  DWORD nameLaenge = 256, domaeneLaenge = 256;
  SID_NAME_USE art;
  if (LookupAccountSidW(nullptr, sid, name, &nameLaenge, domaene, &domaeneLaenge, &art) && nameLaenge > 0)
    return fmt::format("{} ({})", Schmal(std::wstring_view(name, nameLaenge)), sidText);
  return sidText;
}

namespace {

bool istSid(PSID sid, WELL_KNOWN_SID_TYPE art) { return IsWellKnownSid(sid, art) != FALSE; }

}  // namespace

// Returns the display text of the first trustee that should not be there, or nullopt if there is
// none. Inheritance flags are not looked at, so an entry that only applies to children, such as
// (A;OICIIO;FW;;;AU), is reported as well. With a null owner only SYSTEM and Administrators pass.
std::optional<std::string> ErsterFremder(const ACL* dacl, bool daclVorhanden, PSID eigentuemer) {
  // A missing or null DACL grants everyone full access, whereas an empty one grants nothing: with
  // AceCount 0 the loop does not run and the result is nullopt.
  if (!daclVorhanden || dacl == nullptr) return std::string("Jeder (S-1-1-0)");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* kopf = static_cast<const ACE_HEADER*>(ace);
    if (kopf->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // deny entries take nothing away from us
    const auto* erlaubt = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (erlaubt->Mask == 0) continue;
    // The SID lies inside the entry, starting at SidStart and running past the declared struct.
    // The pointer is therefore valid only as long as the ACL is.
    PSID sid = const_cast<DWORD*>(&erlaubt->SidStart);
    if (istSid(sid, WinLocalSystemSid) || istSid(sid, WinBuiltinAdministratorsSid)) continue;
    if (eigentuemer != nullptr && EqualSid(sid, eigentuemer)) continue;
    return Anzeige(sid);
  }
  return std::nullopt;
}

Ergebnis<std::wstring> EigeneSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LetzterFehler();
  DWORD n = 0;
  // This call is expected to fail: without a buffer it only reports the needed size in n.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<char> puffer(n);
  const bool ok = GetTokenInformation(token, TokenUser, puffer.data(), n, &n);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  const DWORD fehler = GetLastError();
  CloseHandle(token);
  if (!ok) return Fehler(fehler);
  LPWSTR text = nullptr;
  // User.Sid points into puffer, so the buffer must live until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(puffer.data())->User.Sid, &text)) return LetzterFehler();
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

}  // namespace windows

namespace {

// Owns a handle (moves, never copies), or memory from LocalAlloc.
struct Griff {
  HANDLE h = INVALID_HANDLE_VALUE;
  Griff() = default;
  // Empties the source, so that only one of the two destructors closes the handle.
  Griff(Griff&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
  Griff& operator=(Griff&&) = delete;
  Griff(const Griff&) = delete;
  ~Griff() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
struct Lokal {
  // Owns the security descriptor that the Windows calls allocate. Owner and DACL pointers obtained
  // along with it point into this block and die with it.
  void* p = nullptr;
  Lokal() = default;
  Lokal(const Lokal&) = delete;
  Lokal& operator=(const Lokal&) = delete;
  ~Lokal() {
    if (p != nullptr) LocalFree(p);
  }
};

// The format needs two placeholders, path first and cause second. As it is passed through
// fmt::runtime, a mismatch shows up only when the message is built.
Error mitText(std::string_view format, const std::string& pfad, Error ursache) {
  return Error::Kette(fmt::format(fmt::runtime(format), pfad, ursache.Text()), ursache);
}

struct Geoeffnet {
  Griff griff;
  // Read from the open handle; decides whether setzenAuf writes inheritable entries.
  bool ordner = false;
};

// Opens the path itself, never a link's or junction's target. The handle is the authority
// for everything that follows (owner, kind, rights), so a path swapped meanwhile cannot
// redirect the change.
Ergebnis<Geoeffnet> oeffnen(const std::string& pfad, bool schreiben) {
  Geoeffnet g;
  // WRITE_DAC is requested only for setting, so a mere check also works where the caller may read
  // the rights but not change them.
  const DWORD zugriff = READ_CONTROL | FILE_READ_ATTRIBUTES | (schreiben ? WRITE_DAC : 0);
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened at all. Sharing everything
  // lets the open succeed beside other users of the file.
  g.griff.h = CreateFileW(Breit(pfad).c_str(), zugriff, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (g.griff.h == INVALID_HANDLE_VALUE) return mitText("Eigentuemer von {} nicht lesbar: {}", pfad, LetzterFehler());
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(g.griff.h, &i)) return mitText("Eigentuemer von {} nicht lesbar: {}", pfad, LetzterFehler());
  // Because the link itself was opened, its attribute is visible here. Returning destroys g and
  // closes the handle.
  if ((i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return VerweisFehler(pfad);
  g.ordner = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return g;
}

// Reads the owner from the handle, builds the rule for that owner and replaces the DACL. The owner
// stays unchanged and need not be the account running this process.
Status setzenAuf(const Geoeffnet& g, const std::string& pfad) {
  auto nichtSetzbar = [&](Error ursache) { return mitText("Rechte auf {} nicht setzbar: {}", pfad, std::move(ursache)); };
  // A nonzero answer is reported as a system error before anything has been read or written.
  if (const int e = plattform::StoerungFragen("rechte", pfad)) return nichtSetzbar(SystemFehler(e));
  PSID eigentuemer = nullptr;
  Lokal sd;
  const DWORD r = GetSecurityInfo(g.griff.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &eigentuemer, nullptr,
                                  nullptr, nullptr, &sd.p);
  if (r != ERROR_SUCCESS) return nichtSetzbar(Fehler(r));
  LPWSTR sidText = nullptr;
  if (!ConvertSidToStringSidW(eigentuemer, &sidText)) return nichtSetzbar(LetzterFehler());
  const std::wstring sddl = windows::RegelSddl(sidText, g.ordner);
  LocalFree(sidText);
  Lokal regel;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &regel.p, nullptr))
    return mitText("ACL fuer {} nicht baubar: {}", pfad, LetzterFehler());
  // Written through the open handle as it is (the system's own call for one object): nothing is
  // passed on to existing entries of a folder, each of which gets its own rule anyway.
  if (!SetKernelObjectSecurity(g.griff.h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, regel.p))
    return nichtSetzbar(LetzterFehler());
  return Ok();
}

Status pruefenAuf(const Geoeffnet& g, const std::string& pfad) {
  PSID eigentuemer = nullptr;
  PACL dacl = nullptr;
  Lokal sd;
  const DWORD r = GetSecurityInfo(g.griff.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &eigentuemer, nullptr, &dacl, nullptr, &sd.p);
  if (r != ERROR_SUCCESS) return mitText("Rechte auf {} nicht lesbar: {}", pfad, Fehler(r));
  // The descriptor is asked whether a DACL is present at all. gelesen and vorgabe are only filled
  // because the call demands them; the check uses dacl from above.
  BOOL vorhanden = FALSE, vorgabe = FALSE;
  PACL gelesen = nullptr;
  GetSecurityDescriptorDacl(sd.p, &vorhanden, &gelesen, &vorgabe);
  if (auto fremd = windows::ErsterFremder(dacl, vorhanden != FALSE, eigentuemer))
    return Error(fmt::format(
        "{} ist fuer {} lesbar — erwartet sind nur SYSTEM, Administratoren und der Eigentuemer", pfad, *fremd));
  return Ok();
}

// Setting and checking share one handle, so the check reads back the very object that was changed,
// even if the path now names another.
Status setzenUndPruefen(const std::string& pfad) {
  auto g = oeffnen(pfad, true);
  if (!g) return g.error();
  if (Status s = setzenAuf(*g, pfad); !s) return s;
  return pruefenAuf(*g, pfad);
}

// ENOTDIR counts as missing too: if a parent component is a file, nothing can exist below it.
// Other errors, such as denied access, do not count.
bool fehlt(const Error& e) {
  const auto* f = e.Als<Systemfehler>();
  return f != nullptr && (f->nummer == ENOENT || f->nummer == ENOTDIR);
}

}  // namespace

// On Windows the owner's bits do not change the list: the three trustees get full access.
Status Setzen(const std::string& pfad, Modus) {
  auto g = oeffnen(pfad, true);
  if (!g) return g.error();
  return setzenAuf(*g, pfad);
}

Status Pruefen(const std::string& pfad) {
  auto g = oeffnen(pfad, false);
  if (!g) return g.error();
  return pruefenAuf(*g, pfad);
}

Status Absichern(const std::string& pfad, Modus) {
  auto info = plattform::Abfragen(pfad, false);
  // Only a missing path is accepted silently. After any other query error the work goes on, and
  // oeffnen reports what is wrong.
  if (!info && fehlt(info.error())) return Ok();
  return setzenUndPruefen(pfad);
}

Status AnlegenUndAbsichern(const std::string& ordner, Modus) {
  auto nichtAnlegbar = [&](Error ursache) {
    return Error::Kette(fmt::format("Verzeichnis {} nicht anlegbar: {}", ordner, ursache.Text()), ursache);
  };
  // Every prefix below the drive or share; existing ones are left as they are.
  std::size_t anfang = 0;
  // Skips the drive, so "C:" is not created. For C:\a\b the search starts at index 3, behind the
  // root separator, and yields C:\a, then C:\a\b.
  if (ordner.size() >= 2 && ordner[1] == ':') anfang = 2;
  for (std::size_t pos = anfang;;) {
    pos = ordner.find_first_of("\\/", pos + 1);
    const std::string teil = ordner.substr(0, pos);
    // Doubled or trailing separators give a prefix ending in a separator, which is skipped: it
    // names the same folder as the one before.
    if (teil.size() > anfang && teil.back() != '\\' && teil.back() != '/') {
      if (Status s = plattform::OrdnerAnlegen(teil); !s) {
        const auto* f = s.error().Als<Systemfehler>();
        if (f == nullptr || f->nummer != EEXIST) {
          // A prefix that cannot be created because access to it is denied may still exist.
          if (!plattform::Abfragen(teil, true)) return nichtAnlegbar(s.error());
        }
      }
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST was accepted above, so the path may still be a file or a link. A file ends in ENOTDIR
  // here, a link in VerweisFehler.
  auto info = plattform::Abfragen(ordner, false);
  if (!info) return nichtAnlegbar(info.error());
  if (info->art == plattform::Art::Verweis) return VerweisFehler(ordner);
  if (info->art != plattform::Art::Ordner) return nichtAnlegbar(SystemFehler(ENOTDIR));
  return setzenUndPruefen(ordner);
}

namespace {

// S-1-5-80-… of NT SERVICE\TrustedInstaller, the owner of system folders such as C:\.
bool istTrustedInstaller(PSID sid) {
  PSID ti = nullptr;
  // If the conversion fails the answer is no, so the owner is not accepted on this ground.
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti)) return false;
  const bool gleich = EqualSid(ti, sid) != FALSE;
  LocalFree(ti);
  return gleich;
}

// A missing path passes and a link is refused. Accepted owners are SYSTEM, Administrators, the
// account of this process and, only with systemOrdner, TrustedInstaller.
Status eigentuemerPruefen(const std::string& pfad, bool systemOrdner) {
  auto info = plattform::Abfragen(pfad, false);
  if (!info) {
    if (fehlt(info.error())) return Ok();
    return mitText("Eigentümer von {} nicht lesbar: {}", pfad, info.error());
  }
  if (info->art == plattform::Art::Verweis) return VerweisFehler(pfad);
  auto g = oeffnen(pfad, false);
  if (!g) return g.error();
  PSID eigentuemer = nullptr;
  Lokal sd;
  const DWORD r = GetSecurityInfo(g->griff.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &eigentuemer, nullptr,
                                  nullptr, nullptr, &sd.p);
  if (r != ERROR_SUCCESS) return mitText("Eigentümer von {} nicht lesbar: {}", pfad, Fehler(r));
  if (IsWellKnownSid(eigentuemer, WinLocalSystemSid) || IsWellKnownSid(eigentuemer, WinBuiltinAdministratorsSid))
    return Ok();
  if (systemOrdner && istTrustedInstaller(eigentuemer)) return Ok();
  // If the own SID cannot be determined or converted, control falls through and the owner is
  // reported as foreign.
  if (auto ich = windows::EigeneSid()) {
    PSID eigene = nullptr;
    if (ConvertStringSidToSidW(ich->c_str(), &eigene)) {
      const bool gleich = EqualSid(eigene, eigentuemer) != FALSE;
      LocalFree(eigene);
      if (gleich) return Ok();
    }
  }
  ErrFremderEigentuemer f{pfad, windows::Anzeige(eigentuemer)};
  // The text must be taken before f is moved from in the next line.
  std::string text = f.Text();
  return Error::Mit(std::move(f), std::move(text));
}

}  // namespace

// Passes false, so a file owned by TrustedInstaller counts as foreign here, unlike in
// OrdnerSchutzPruefen.
Status EigentuemerPruefen(const std::string& pfad) { return eigentuemerPruefen(pfad, false); }

// The owner alone: the entries of C:\ProgramData let every user create folders there, which
// belong to their creators and fail this check in their turn.
Status OrdnerSchutzPruefen(const std::string& ordner) { return eigentuemerPruefen(ordner, true); }

}  // namespace vtro::dateirechte
