// The access rule on Windows. The DACL is built as SDDL and checked here without touching a
// file; the real calls run under wine too, but wine only imitates ACLs (its read-back loses
// the protection flag and the Administrators entry, and it does not enforce a DACL), so what
// the rule does on a real Windows host is not shown by these tests.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>

#include "dateirechte/dateirechte.h"
#include "plattform/windows/dacl.h"
#include "plattform/windows/unter_wine.h"

namespace vtro::dateirechte {
namespace {

const std::wstring kFremd = L"S-1-5-21-1111-2222-3333-1001";

struct Deskriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  BOOL vorhanden = FALSE;
  explicit Deskriptor(const std::wstring& sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return;
    BOOL vorgabe = FALSE;
    GetSecurityDescriptorDacl(sd, &vorhanden, &dacl, &vorgabe);
  }
  ~Deskriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
  bool geschuetzt() const {
    SECURITY_DESCRIPTOR_CONTROL c = 0;
    DWORD rev = 0;
    GetSecurityDescriptorControl(sd, &c, &rev);
    return (c & SE_DACL_PROTECTED) != 0;
  }
};

struct Sid {
  PSID p = nullptr;
  explicit Sid(const std::wstring& s) { ConvertStringSidToSidW(s.c_str(), &p); }
  ~Sid() {
    if (p != nullptr) LocalFree(p);
  }
};

TEST(RegelSddl, DreiTreuhaenderGeschuetztOrdnerVererben) {
  EXPECT_EQ(windows::RegelSddl(L"S-1-5-21-1-2-3-500", false),
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-500)");
  EXPECT_EQ(windows::RegelSddl(L"S-1-5-21-1-2-3-500", true),
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-500)");

  // What the system makes of it: protected, exactly three entries, the owner's last.
  Deskriptor d(windows::RegelSddl(kFremd, true));
  ASSERT_NE(d.sd, nullptr);
  ASSERT_TRUE(d.vorhanden);
  EXPECT_TRUE(d.geschuetzt());
  ASSERT_EQ(d.dacl->AceCount, 3u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(d.dacl, 2, &ace));
  const auto* erlaubt = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(erlaubt->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(erlaubt->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  Sid fremd(kFremd);
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&erlaubt->SidStart), fremd.p));
}

TEST(ErsterFremder, NurSystemAdministratorenUndEigentuemer) {
  Sid eigentuemer(kFremd);
  struct Fall {
    std::wstring sddl;
    std::string erwartet;  // empty: no finding; otherwise a part of the shown trustee
  };
  const Fall faelle[] = {
      {windows::RegelSddl(kFremd, false), ""},
      {windows::RegelSddl(kFremd, true), ""},
      {L"D:P(A;;FA;;;SY)(A;;FR;;;WD)", "(S-1-1-0)"},                       // Everyone may read
      {L"D:P(A;;FA;;;SY)(A;;FR;;;BU)", "(S-1-5-32-545)"},                  // Users may read
      {L"D:P(A;;FA;;;SY)(A;OICIIO;FW;;;AU)", "(S-1-5-11)"},                // passed on to children only
      {L"D:P(A;;FA;;;SY)(A;;FA;;;S-1-5-21-9-9-9-1002)", "S-1-5-21-9-9-9-1002"},  // another account
      {L"D:P(D;;FA;;;WD)(A;;FA;;;SY)", ""},                                 // deny takes nothing from us
  };
  for (const auto& f : faelle) {
    Deskriptor d(f.sddl);
    ASSERT_NE(d.sd, nullptr) << std::string(f.sddl.begin(), f.sddl.end());
    auto fremd = windows::ErsterFremder(d.dacl, d.vorhanden, eigentuemer.p);
    if (f.erwartet.empty()) {
      EXPECT_FALSE(fremd.has_value()) << *fremd;
    } else {
      ASSERT_TRUE(fremd.has_value());
      EXPECT_NE(fremd->find(f.erwartet), std::string::npos) << *fremd;
    }
  }
  // No DACL at all grants everything to everyone.
  EXPECT_EQ(windows::ErsterFremder(nullptr, false, eigentuemer.p), "Jeder (S-1-1-0)");
}

// The real calls on a real file under wine: the rule is written onto the handle and what
// wine reads back has no foreign entry. (Enforcement and the full read-back are checked on a
// Windows host only.)
TEST(Regel, SetzenPruefenUndEigentuemerAufEchtenDateien) {
  auto o = plattform::TempOrdnerAnlegen("vtro-rechte.");
  ASSERT_TRUE(o) << o.error().Text();
  const std::string ordner = *o + "\\a\\b";
  ASSERT_TRUE(AnlegenUndAbsichern(ordner, 0700));
  const std::string datei = ordner + "\\client.key";
  std::ofstream(datei) << "x";
  auto s = Absichern(datei, 0600);
  EXPECT_TRUE(s) << s.error().Text();
  auto p = Pruefen(datei);
  EXPECT_TRUE(p) << p.error().Text();
  auto e = EigentuemerPruefen(datei);
  EXPECT_TRUE(e) << e.error().Text();
  // A folder and a file made by someone else, with the system's default rights: the rule
  // replaces what they had.
  const std::string fremd = *o + "\\fremd";
  std::filesystem::create_directory(fremd);
  std::ofstream(fremd + "\\x.log") << "x";
  EXPECT_TRUE(AnlegenUndAbsichern(fremd, 0700));
  EXPECT_TRUE(Absichern(fremd + "\\x.log", 0600));
  auto pf = Pruefen(fremd);
  EXPECT_TRUE(pf) << pf.error().Text();
  EXPECT_TRUE(Absichern(*o + "\\fehlt", 0600));
  EXPECT_TRUE(EigentuemerPruefen(*o + "\\fehlt"));
  // Folders on the way to the program: the own folder and a missing one pass; the owner alone
  // is checked here (write rights of other accounts are not examined on Windows).
  auto weg = OrdnerSchutzPruefen(*o);
  EXPECT_TRUE(weg) << weg.error().Text();
  EXPECT_TRUE(OrdnerSchutzPruefen(*o + "\\fehlt"));
  std::error_code ec;
  std::filesystem::remove_all(*o, ec);
}

// What a Windows host holds after the rule was set on a real file and folder: a protected DACL
// of exactly three allowing entries with full access, SYSTEM, Administrators and the owner.
TEST(Regel, AufEinemWindowsRechnerZurueckgelesen) {
  if (plattform::windows::UnterWine())
    GTEST_SKIP() << "nur auf einem Windows-Rechner: wine verliert beim Zurücklesen das Schutzflag und den "
                    "Eintrag der Administratoren";
  auto o = plattform::TempOrdnerAnlegen("vtro-rechte.");
  ASSERT_TRUE(o) << o.error().Text();
  const std::string ordner = *o + "\\geschuetzt";
  ASSERT_TRUE(AnlegenUndAbsichern(ordner, 0700));
  const std::string datei = ordner + "\\client.key";
  std::ofstream(datei) << "x";
  ASSERT_TRUE(Absichern(datei, 0600));
  auto eigen = windows::EigeneSid();
  ASSERT_TRUE(eigen) << eigen.error().Text();
  for (const auto& [pfad, ordnerArt] : {std::pair{ordner, true}, std::pair{datei, false}}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    std::wstring w(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, pfad.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, pfad.c_str(), -1, w.data(), static_cast<int>(w.size()));
    ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS))
        << pfad;
    SECURITY_DESCRIPTOR_CONTROL c = 0;
    DWORD rev = 0;
    GetSecurityDescriptorControl(sd, &c, &rev);
    EXPECT_NE(c & SE_DACL_PROTECTED, 0) << pfad;
    ASSERT_NE(dacl, nullptr) << pfad;
    ASSERT_EQ(dacl->AceCount, 3u) << pfad;
    const std::wstring erwartet[3] = {L"S-1-5-18", L"S-1-5-32-544", *eigen};
    for (DWORD i = 0; i < 3; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      EXPECT_EQ(a->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << pfad << " #" << i;
      EXPECT_EQ(a->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS)) << pfad << " #" << i;
      if (ordnerArt) {
        EXPECT_EQ(a->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      }
      LPWSTR text = nullptr;
      ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD*>(&a->SidStart), &text));
      EXPECT_EQ(std::wstring(text), erwartet[i]) << pfad << " #" << i;
      LocalFree(text);
    }
    LocalFree(sd);
  }
  std::error_code ec;
  std::filesystem::remove_all(*o, ec);
}

TEST(OrdnerVon, BeideTrenner) {
  EXPECT_EQ(OrdnerVon("C:\\ProgramData\\VtroConnector\\state.db"), "C:\\ProgramData\\VtroConnector");
  EXPECT_EQ(OrdnerVon("C:/x/y.log"), "C:/x");
  EXPECT_EQ(OrdnerVon("connector.conf"), ".");
}

}  // namespace
}  // namespace vtro::dateirechte
