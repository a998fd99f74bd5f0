// The platform interface on Windows: names, processors, environment,
// program look-up, byte-exact writes and the configuration file's
// replacement with its access list.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <bit>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/platform.h"
#include "tests/support/win_test_support.h"

namespace talvoro::platform {
namespace {

using talvoro::testing::wintest::ScopedEnv;
using talvoro::testing::wintest::TempDir;
using talvoro::testing::wintest::WriteBytes;

TEST(PlatformWin32Test, Names) {
  EXPECT_EQ(OSName(), "windows");
  EXPECT_EQ(ArchName(), "amd64");
}

TEST(PlatformWin32Test, UsableCPUsFollowsTheAffinityMask) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_EQ(UsableCPUs(), std::popcount(static_cast<std::uint64_t>(process_mask)));
  if (std::popcount(static_cast<std::uint64_t>(system_mask)) < 2) {
    GTEST_SKIP() << "one processor: a narrower mask cannot be told apart";
  }
  const DWORD_PTR lowest = system_mask & (~system_mask + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  EXPECT_EQ(UsableCPUs(), 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process_mask));
}

TEST(PlatformWin32Test, GetEnvIgnoresCaseAndSpeaksUtf8) {
  {
    ScopedEnv set(L"Talvoro_Test_Var", L"caf\u00e9 \u2014 \u65e5\u672c");
    EXPECT_EQ(GetEnv("TALVORO_TEST_VAR"), "café — 日本");
    EXPECT_EQ(GetEnv("talvoro_test_var"), "café — 日本");
  }
  EXPECT_EQ(GetEnv("TALVORO_TEST_VAR"), std::nullopt);
  ScopedEnv empty(L"TALVORO_TEST_EMPTY", L"");
  EXPECT_EQ(GetEnv("talvoro_test_empty"), "");
  // Longer than the first buffer.
  ScopedEnv long_value(L"TALVORO_TEST_LONG", std::wstring(5000, L'v'));
  EXPECT_EQ(GetEnv("TALVORO_TEST_LONG"), std::string(5000, 'v'));
}

TEST(PlatformWin32Test, LookPathUsesPathAndPathext) {
  TempDir relative_hit, first, second;
  // A directory that has the name is no program; a relative entry is skipped
  // even when it holds one.
  ASSERT_TRUE(::CreateDirectoryW((first.wpath() + L"\\docker.exe").c_str(), nullptr));
  WriteBytes(second.wpath() + L"\\docker.exe", "MZ");
  WriteBytes(second.wpath() + L"\\nvidia-smi.EXE", "MZ");
  WriteBytes(second.wpath() + L"\\tool.cmd", "@echo off");
  WriteBytes(relative_hit.wpath() + L"\\other.exe", "MZ");

  wchar_t cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_TRUE(::SetCurrentDirectoryW(relative_hit.wpath().c_str()));
  {
    ScopedEnv path(L"PATH", L".;;C:\\no\\such\\dir;" + first.wpath() + L";\"" + second.wpath() +
                                L"\"");
    ScopedEnv pathext(L"PATHEXT", std::nullopt);
    EXPECT_EQ(LookPath("docker"), second.String("docker.exe"));
    EXPECT_EQ(LookPath("docker.exe"), second.String("docker.exe"));
    // The file's name matched without regard to case, the extension as
    // PATHEXT gives it, in lower case.
    EXPECT_EQ(LookPath("nvidia-smi"), second.String("nvidia-smi.exe"));
    EXPECT_EQ(LookPath("tool"), second.String("tool.cmd"));
    EXPECT_EQ(LookPath("other"), std::nullopt);
    EXPECT_EQ(LookPath(second.String("docker.exe")), std::nullopt);
    EXPECT_EQ(LookPath("sub\\docker"), std::nullopt);
    EXPECT_EQ(LookPath(""), std::nullopt);
    {
      ScopedEnv only_exe(L"PATHEXT", L".EXE");
      EXPECT_EQ(LookPath("tool"), std::nullopt);
    }
  }
  ::SetCurrentDirectoryW(cwd);
}

TEST(PlatformWin32Test, WriteAllWritesBytesNotText) {
  // A pipe in the C runtime's text mode, which would turn "\n" into "\r\n"
  // if the write went through the runtime.
  int fds[2];
  ASSERT_EQ(::_pipe(fds, 4096, _O_TEXT), 0);
  const std::string data = "line one\nline two — ✓\n\n";
  ASSERT_TRUE(WriteAll(fds[1], data));
  ::_close(fds[1]);
  HANDLE r = reinterpret_cast<HANDLE>(::_get_osfhandle(fds[0]));
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  ::_close(fds[0]);
  EXPECT_EQ(got, data);
  EXPECT_EQ(WriteAll(-1, "x").error().message().rfind("write: ", 0), 0u);
}

TEST(PlatformWin32Test, ReadFileErrorsNameThePath) {
  TempDir dir;
  WriteBytes(dir.wpath() + L"\\f.txt", "a\r\nb\n");
  EXPECT_EQ(*ReadFile(dir.String("f.txt")), "a\r\nb\n");
  const auto missing = ReadFile(dir.String("none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open " + dir.String("none.txt") + ": ", 0), 0u)
      << missing.error().message();
}

// The access list of path as (trustee SID text, mask) pairs, and whether it
// is protected from inheritance.
struct Acl {
  std::vector<std::pair<std::string, ACCESS_MASK>> entries;
  bool is_protected = false;
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = talvoro::testing::wintest::Utf8(text);
  ::LocalFree(text);
  return out;
}

Acl ReadAcl(const std::wstring& path) {
  Acl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (sd == nullptr) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.emplace_back("type " + std::to_string(allowed->Header.AceType), 0);
      continue;
    }
    out.entries.emplace_back(SidText(&allowed->SidStart), allowed->Mask);
  }
  ::LocalFree(sd);
  return out;
}

// Wine keeps no access list of its own for a file: it turns the one given
// into the Unix permission bits and reads those back as one, so only what
// the bits can carry shows there.
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

TEST(PlatformWin32Test, NewFileIsForOwnerSystemAndAdministratorsOnly) {
  TempDir dir;
  const std::string path = dir.String("node.yaml");
  ASSERT_TRUE(WriteFileAtomic(path, "key: s3cret\n"));
  EXPECT_EQ(*ReadFile(path), "key: s3cret\n");
  const Acl acl = ReadAcl(talvoro::testing::wintest::Wide(path));
  if (UnderWine()) {
    // What the bits carry: the owner may do all, nobody else is let in (a
    // file made without the list would be readable by everyone).
    ASSERT_FALSE(acl.entries.empty());
    for (const auto& [sid, mask] : acl.entries) {
      EXPECT_TRUE(sid == CurrentUserSid() || sid == "S-1-5-18" || sid == "S-1-5-32-544") << sid;
      if (sid == CurrentUserSid()) {
        EXPECT_EQ(mask & FILE_GENERIC_WRITE, DWORD{FILE_GENERIC_WRITE});
      }
    }
  } else {
    EXPECT_TRUE(acl.is_protected);
    const std::vector<std::pair<std::string, ACCESS_MASK>> want = {
        {CurrentUserSid(), FILE_ALL_ACCESS}, {"S-1-5-18", FILE_ALL_ACCESS},
        {"S-1-5-32-544", FILE_ALL_ACCESS}};
    EXPECT_EQ(acl.entries, want);
  }
  // Nothing but the file is left in the directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.wpath())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(PlatformWin32Test, ExistingFileKeepsItsAccessList) {
  TempDir dir;
  const std::string path = dir.String("node.yaml");
  WriteBytes(talvoro::testing::wintest::Wide(path), "old contents that are longer\n");
  WriteBytes(dir.wpath() + L"\\plain", "x");
  // An access list the operator chose, unlike a plain new file's: everyone
  // may do all.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;WD)(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_EQ(::SetNamedSecurityInfoW(talvoro::testing::wintest::Wide(path).data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
  const Acl before = ReadAcl(talvoro::testing::wintest::Wide(path));
  ASSERT_NE(before.entries, ReadAcl(dir.wpath() + L"\\plain").entries);

  ASSERT_TRUE(WriteFileAtomic(path, "new\n"));
  EXPECT_EQ(*ReadFile(path), "new\n");
  const Acl after = ReadAcl(talvoro::testing::wintest::Wide(path));
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.is_protected, before.is_protected);
}

TEST(PlatformWin32Test, WriteFileAtomicErrors) {
  TempDir dir;
  const auto into_dir = WriteFileAtomic(dir.String(), "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().message().rfind("open " + dir.String() + ": ", 0), 0u)
      << into_dir.error().message();
  const std::string nowhere = dir.String("no\\such\\dir\\node.yaml");
  const auto missing_dir = WriteFileAtomic(nowhere, "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message().rfind("open " + nowhere + ": ", 0), 0u)
      << missing_dir.error().message();
}

TEST(PlatformWin32Test, LocalTimeConverts) {
  const auto t = LocalTime(86400 * 365);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tm_year + 1900, 1971 - (t->tm_mon == 11 ? 1 : 0));
}

TEST(PlatformWin32Test, UTCTimeConverts) {
  // 2026-12-14T19:40:02Z, whatever the local zone.
  const auto t = UTCTime(1797277202);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::make_tuple(t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min,
                            t->tm_sec),
            std::make_tuple(2026, 12, 14, 19, 40, 2));
}

}  // namespace
}  // namespace talvoro::platform
