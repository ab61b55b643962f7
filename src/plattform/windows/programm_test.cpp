// The built vtro-connector.exe as Windows sees it: its manifest, subsystem, version
// information and icon read back from the file, and the exit status of a command started
// through cmd.exe. Also the entry's answer when the setup is started without a console.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/befehl.h"
#include "deployment/betreiber.h"

namespace {

// Converts UTF-8 in two calls: the first, without a buffer, returns the length needed, the second
// fills the string. The length is passed explicitly, so no terminator is counted; an empty input
// gives an empty string.
std::wstring breit(const std::string& s) {
  std::wstring w(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                 L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
  return w;
}

// The way back to UTF-8, again measured first and then filled, because the lengths differ: "ä" is
// one wide character but two bytes.
std::string schmal(const std::wstring& w) {
  std::string s(static_cast<std::size_t>(
                    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr)),
                '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), static_cast<int>(s.size()), nullptr,
                      nullptr);
  return s;
}

// The program under test: beside this test program (the test kit), else the one of the build.
std::wstring programm() {
  wchar_t eigen[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, eigen, MAX_PATH);
  std::wstring daneben(eigen, n);
  // Keeps everything up to and including the last separator: "C:\kit\test.exe" becomes "C:\kit\".
  daneben.resize(daneben.find_last_of(L"\\/") + 1);
  daneben += L"vtro-connector.exe";
  if (GetFileAttributesW(daneben.c_str()) != INVALID_FILE_ATTRIBUTES) return daneben;
  std::string p = VTRO_CONNECTOR_EXE;
  // An absolute Unix path comes from a build for wine, which shows the root directory as drive Z:
  // "/b/x.exe" becomes "Z:\b\x.exe".
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return breit(p);
}

// The program file loaded for reading its resources (not to run it).
struct Bild {
  // Stays null when loading fails, so tests check it before use. The destructor frees the module,
  // so a Bild must not be copied: both copies would free it.
  HMODULE m = LoadLibraryExW(programm().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Bild() {
    if (m != nullptr) FreeLibrary(m);
  }
};

std::optional<std::string> ressource(HMODULE m, LPCWSTR typ, LPCWSTR name) {
  // FindResourceW takes the name before the type, the reverse of this function's parameters.
  HRSRC r = FindResourceW(m, name, typ);
  if (r == nullptr) return std::nullopt;
  HGLOBAL g = LoadResource(m, r);
  if (g == nullptr) return std::nullopt;
  // Resource data has no terminator, so the length comes from SizeofResource. The copy stays valid
  // after the module is freed.
  return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
}

// The start tag of the first element `name` (with its attributes), empty when there is none.
std::string starttag(const std::string& xml, const std::string& name) {
  // A hit counts only when the name ends there, so "dpiAware" does not stop at "<dpiAwareness".
  // Elements written with a namespace prefix are not found.
  for (std::size_t p = xml.find("<" + name); p != std::string::npos; p = xml.find("<" + name, p + 1)) {
    const char folgt = xml[p + 1 + name.size()];
    if (folgt == ' ' || folgt == '>' || folgt == '/' || folgt == '\n' || folgt == '\r' || folgt == '\t')
      return xml.substr(p, xml.find('>', p) - p + 1);
  }
  return "";
}
// The start tag of the element `name` that follows the start tag of `vor`.
std::string starttagNach(const std::string& xml, const std::string& vor, const std::string& name) {
  const std::size_t p = xml.find("<" + vor);
  // Cutting off the "<" of the first hit keeps the search from finding that same tag again.
  return p == std::string::npos ? "" : starttag(xml.substr(p + 1), name);
}
std::string attribut(const std::string& tag, const std::string& name) {
  for (std::size_t p = tag.find(name + "=\""); p != std::string::npos; p = tag.find(name + "=\"", p + 1)) {
    // The name must follow white space, otherwise "name" would also match the end of a longer
    // attribute name. The tag starts with "<", so p is at least 1.
    const char davor = tag[p - 1];
    if (davor != ' ' && davor != '\n' && davor != '\r' && davor != '\t') continue;
    // Skips the name, the equals sign and the opening quote: in <a type="win32"> the name is at 3
    // and the value starts at 3 + 4 + 2 = 9.
    const std::size_t anfang = p + name.size() + 2;
    return tag.substr(anfang, tag.find('"', anfang) - anfang);
  }
  return "";
}
// The text between the start tag and the next end tag of that name, untrimmed; empty when the
// element is missing, so a comparison with the expected text fails.
std::string inhalt(const std::string& xml, const std::string& name) {
  const std::string tag = starttag(xml, name);
  if (tag.empty()) return "";
  const std::size_t anfang = xml.find(tag) + tag.size();
  return xml.substr(anfang, xml.find("</" + name + ">", anfang) - anfang);
}

TEST(Programm, ManifestVerlangtAdministratorSteuerelemente6UndDpi) {
  Bild b;
  ASSERT_NE(b.m, nullptr) << schmal(programm()) << ": " << GetLastError();
  const auto xml = ressource(b.m, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_TRUE(xml.has_value()) << "kein Manifest als Ressource 1 des Typs 24";

  // The first assemblyIdentity is the program's own; the one of the common controls is looked up
  // further down, after dependentAssembly.
  const std::string eigen = starttag(*xml, "assemblyIdentity");
  EXPECT_EQ(attribut(eigen, "type"), "win32") << eigen;
  EXPECT_EQ(attribut(eigen, "version"), "1.0.0.0") << eigen;
  EXPECT_EQ(attribut(eigen, "processorArchitecture"), "amd64") << eigen;
  EXPECT_FALSE(attribut(eigen, "name").empty()) << eigen;

  EXPECT_EQ(attribut(starttag(*xml, "requestedExecutionLevel"), "level"), "requireAdministrator");

  const std::string steuer = starttagNach(*xml, "dependentAssembly", "assemblyIdentity");
  EXPECT_EQ(attribut(steuer, "name"), "Microsoft.Windows.Common-Controls") << steuer;
  EXPECT_EQ(attribut(steuer, "version"), "6.0.0.0") << steuer;
  EXPECT_EQ(attribut(steuer, "processorArchitecture"), "amd64") << steuer;
  EXPECT_EQ(attribut(steuer, "publicKeyToken"), "6595b64144ccf1df") << steuer;

  // Windows takes the first entry of this list that it knows, so the order matters; systems that
  // do not know the element use dpiAware.
  EXPECT_EQ(inhalt(*xml, "dpiAwareness"), "PerMonitorV2, PerMonitor");
  EXPECT_EQ(inhalt(*xml, "dpiAware"), "True");

  // The system's own reader takes the manifest (an activation context of the program file).
  const std::wstring pfad = programm();
  // The string searches above would accept malformed XML; the system's parser does not.
  ACTCTXW a{};
  a.cbSize = sizeof a;
  // Without this flag lpResourceName is not taken into account. The path is held in a variable
  // because lpSource only points to it.
  a.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  a.lpSource = pfad.c_str();
  a.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE ctx = CreateActCtxW(&a);
  EXPECT_NE(ctx, INVALID_HANDLE_VALUE) << "Manifest nicht lesbar: " << GetLastError();
  if (ctx != INVALID_HANDLE_VALUE) ReleaseActCtx(ctx);
}

TEST(Programm, FensterprogrammFuer64Bit) {
  std::ifstream f(programm().c_str(), std::ios::binary);
  ASSERT_TRUE(f) << schmal(programm());
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  // Copied out rather than cast in place, since the header's position in the buffer need not be
  // aligned for the structure.
  std::memcpy(&dos, bytes.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  // e_lfanew is the offset of the NT headers; they must lie wholly inside the file before they are
  // copied.
  ASSERT_LE(static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), bytes.size());
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  // Windows opens no console window for a program of this subsystem.
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(Programm, VersionsangabenUndSymbol) {
  const std::wstring pfad = programm();
  DWORD griff = 0;
  const DWORD groesse = GetFileVersionInfoSizeW(pfad.c_str(), &griff);
  ASSERT_GT(groesse, 0u) << GetLastError();
  std::vector<char> info(groesse);
  ASSERT_TRUE(GetFileVersionInfoW(pfad.c_str(), 0, groesse, info.data()));

  // VerQueryValueW returns pointers into info, so the buffer must outlive fest, tr and the strings
  // read below.
  VS_FIXEDFILEINFO* fest = nullptr;
  UINT laenge = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fest), &laenge));
  ASSERT_EQ(fest->dwSignature, 0xFEEF04BDu);
  // "X.Y.Z+revision" gives the numbers X.Y.Z.0.
  const std::string v = vtro::cmd::ConnectorVersion();
  unsigned x = 0, y = 0, z = 0;
  // The count is 3 with or without a "+" after the numbers, because literal characters are not
  // counted.
  ASSERT_EQ(std::sscanf(v.c_str(), "%u.%u.%u+", &x, &y, &z), 3) << v;
  for (auto [ms, ls] : {std::pair{fest->dwFileVersionMS, fest->dwFileVersionLS},
                        std::pair{fest->dwProductVersionMS, fest->dwProductVersionLS}}) {
    // Each half holds two 16-bit numbers: 1.2.3 gives 0x00010002 here and 0x00030000 in the lower
    // half.
    EXPECT_EQ(ms, (x << 16) | y);
    EXPECT_EQ(ls, z << 16);
  }
  EXPECT_EQ(fest->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Uebersetzung {
    WORD sprache, zeichen;
  }* tr = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &laenge));
  ASSERT_GE(laenge, sizeof *tr);
  wchar_t block[64];
  // Builds the path of the string table from the first translation entry: language 0409 and
  // character set 04b0 give \StringFileInfo\040904b0\.
  std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", tr->sprache, tr->zeichen);
  // Reads one string of that table. The length may include the terminator, which is cut off; a
  // missing entry gives "(fehlt)", so the comparison fails and shows why.
  auto wert = [&](const wchar_t* name) -> std::string {
    wchar_t* w = nullptr;
    UINT n = 0;
    if (!VerQueryValueW(info.data(), (std::wstring(block) + name).c_str(), reinterpret_cast<void**>(&w), &n))
      return "(fehlt)";
    return schmal(std::wstring(w, n > 0 && w[n - 1] == L'\0' ? n - 1 : n));
  };
  // The strings carry the whole version with its revision, which the fixed numbers above leave
  // out.
  EXPECT_EQ(wert(L"FileVersion"), v);
  EXPECT_EQ(wert(L"ProductVersion"), v);
  EXPECT_EQ(wert(L"ProductName"), vtro::deployment::ProduktName());
  EXPECT_EQ(wert(L"CompanyName"), vtro::deployment::BetreiberName());
  EXPECT_EQ(wert(L"OriginalFilename"), "vtro-connector.exe");

  Bild b;
  ASSERT_NE(b.m, nullptr);
  EXPECT_NE(FindResourceW(b.m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "kein Programmsymbol";
  HICON symbol = static_cast<HICON>(LoadImageW(b.m, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  EXPECT_NE(symbol, nullptr) << GetLastError();
  // The icon was loaded without LR_SHARED, so it belongs to the caller.
  if (symbol != nullptr) DestroyIcon(symbol);
}

struct Ausgang {
  // Stays at this value when the pipe or the process cannot be created, and so matches neither 0
  // nor 1 as expected below.
  DWORD status = 0xFFFFFFFF;
  std::string aus;
};

// Runs `befehl` (a command line for cmd.exe) and collects standard output and error together.
Ausgang ueberCmd(const std::wstring& befehl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE lesen = nullptr, schreiben = nullptr;
  Ausgang a;
  if (!CreatePipe(&lesen, &schreiben, &sa, 0)) return a;
  // Only the write end is meant for the child; the security attributes made both ends inheritable.
  SetHandleInformation(lesen, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = schreiben;
  si.hStdError = schreiben;
  PROCESS_INFORMATION pi{};
  // /d skips AutoRun commands from the registry, which could add output. CreateProcessW may write
  // to the command line, so it needs this modifiable string.
  std::wstring zeile = L"cmd.exe /d /c " + befehl;
  const BOOL ok = CreateProcessW(nullptr, zeile.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // While this copy of the write end is open, ReadFile would never report the end of the output
  // and the loop below would hang.
  CloseHandle(schreiben);
  if (ok) {
    char puffer[4096];
    DWORD n = 0;
    while (ReadFile(lesen, puffer, sizeof puffer, &n, nullptr) && n > 0) a.aus.append(puffer, n);
    // The wait comes after reading to the end: a child with more output than the pipe holds would
    // otherwise block and never exit.
    WaitForSingleObject(pi.hProcess, 60000);
    GetExitCodeProcess(pi.hProcess, &a.status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(lesen);
  return a;
}

// Lets the expected texts use plain "\n", whether the output has CR LF or LF.
std::string ohneCr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// cmd.exe waits for a windowed program in a batch file and with /c, and takes its exit status.
TEST(Programm, ExitStatusUeberCmd) {
  const std::wstring exe = L"\"" + programm() + L"\"";
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::wstring stapel = std::wstring(tmp) + L"vtro-programm-test-" + std::to_wstring(GetCurrentProcessId()) + L".cmd";
  {
    std::ofstream f(stapel.c_str(), std::ios::binary);
    // %* hands on all arguments; the last line makes the program's exit status that of the batch
    // file.
    f << "@echo off\r\n" << schmal(exe) << " %*\r\nexit /b %errorlevel%\r\n";
  }
  const std::string version = vtro::cmd::ConnectorVersion() + "\n  vtro_ext-Schema:   1.4.0\n";
  const std::string fehler = "Fehler: unbekannter Befehl \"gibt-es-nicht\"\n";
  struct Fall {
    std::wstring zeile;
    DWORD status;
    std::string aus;
  };
  // cmd.exe strips the outermost pair of quotes after /c, leaving the quoted path whole. In "2>&1
  // >nul" the order counts: standard error goes to the pipe first, then standard output alone is
  // dropped, so only the error message is compared.
  for (const auto& f : {Fall{L"\"" + exe + L" version\"", 0, version},
                        Fall{L"\"" + exe + L" gibt-es-nicht 2>&1 >nul\"", 1, fehler},
                        Fall{L"\"\"" + stapel + L"\" version\"", 0, version},
                        Fall{L"\"\"" + stapel + L"\" gibt-es-nicht 2>&1 >nul\"", 1, fehler}}) {
    const Ausgang a = ueberCmd(f.zeile);
    EXPECT_EQ(a.status, f.status) << schmal(f.zeile) << "\n" << a.aus;
    EXPECT_EQ(ohneCr(a.aus), f.aus) << schmal(f.zeile);
  }
  DeleteFileW(stapel.c_str());
}

}  // namespace
