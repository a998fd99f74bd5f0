// The decision of win_acl.h fed the descriptors Windows itself makes (from
// SDDL), and CheckAdministratorsOnly on folders whose access list the test
// sets.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <span>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/trusted_path.h"
#include "internal/platform/win_acl.h"
#include "tests/support/win_test_support.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

namespace wintest = talvoro::testing::wintest;

using ::testing::HasSubstr;

// The decision on the descriptor that SDDL stands for.
Result<std::optional<UntrustedAccess>> Decide(const wchar_t* sddl, TrustedFor use) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size)) {
    return Fail("SDDL: " + win::Reason(::GetLastError()));
  }
  auto got = FindUntrustedAccess(std::span<const std::uint8_t>(static_cast<std::uint8_t*>(sd), size),
                                 use, [](std::string_view sid) { return IsBuiltinAdministratorSID(sid); });
  ::LocalFree(sd);
  return got;
}

TEST(TrustedPathWin32Test, DescriptorsAsWindowsMakesThem) {
  struct Case {
    const wchar_t* sddl;
    TrustedFor use;
    const char* sid;  // nullptr: trusted
  };
  const Case cases[] = {
      {L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", TrustedFor::kContent, nullptr},
      {L"O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)", TrustedFor::kContent, nullptr},
      {L"O:BUD:(A;;FA;;;SY)", TrustedFor::kContent, "S-1-5-32-545"},
      {L"O:BAD:(A;;FA;;;SY)(A;;FW;;;AU)", TrustedFor::kContent, "S-1-5-11"},
      {L"O:BAD:(A;OICIIO;FA;;;BU)", TrustedFor::kContent, nullptr},
      {L"O:BAD:(A;;GA;;;WD)", TrustedFor::kContent, "S-1-1-0"},
      {L"O:BA", TrustedFor::kContent, "S-1-1-0"},
      // C:\ProgramData as Windows ships it.
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       L"(A;CI;DCLCRPCR;;;BU)",
       TrustedFor::kHolding, nullptr},
      {L"O:SYD:(A;;0x1301bf;;;BU)(A;;DC;;;BU)", TrustedFor::kHolding, "S-1-5-32-545"},
  };
  for (const Case& c : cases) {
    const auto got = Decide(c.sddl, c.use);
    ASSERT_TRUE(got) << win::Narrow(c.sddl) << ": " << got.error().message();
    if (c.sid == nullptr) {
      EXPECT_FALSE(got->has_value()) << win::Narrow(c.sddl) << ": " << (*got)->sid;
    } else {
      ASSERT_TRUE(got->has_value()) << win::Narrow(c.sddl);
      EXPECT_EQ((*got)->sid, c.sid) << win::Narrow(c.sddl);
    }
  }
}

// Real folders: one that everyone may write to is refused with the path and
// the account named, and so is a path below it that does not exist yet; a
// folder of this process's own account that others may only read is
// trusted, and a file in it too. (Wine makes a file's descriptor from its
// Unix mode and keeps none that a program sets on these file systems, so
// the world-writable folder is the Unix /tmp, Z:\tmp.)
TEST(TrustedPathWin32Test, RealFolders) {
  const std::wstring open_dir = L"Z:\\tmp";
  if (::GetFileAttributesW(open_dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no Z:\\tmp: not under Wine";
  }
  const auto open = CheckAdministratorsOnly(win::Narrow(open_dir));
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().message(), HasSubstr("Z:\\tmp can be changed by "));
  EXPECT_THAT(open.error().message(), HasSubstr("(S-1-1-0), who is not an administrator"));
  const auto below_open = CheckAdministratorsOnly("Z:\\tmp\\talvoro-no-such-dir\\work");
  ASSERT_FALSE(below_open);
  EXPECT_THAT(below_open.error().message(), HasSubstr("Z:\\tmp can be changed by "));

  wintest::TempDir dir;
  const std::wstring closed_dir = dir.wpath() + L"\\closed";
  ASSERT_TRUE(::CreateDirectoryW(closed_dir.c_str(), nullptr));
  wintest::WriteBytes(closed_dir + L"\\talvoro-node.yaml", "node: {}\n");
  for (const std::wstring& p : {closed_dir, closed_dir + L"\\talvoro-node.yaml",
                                closed_dir + L"\\talvoro-work"}) {
    const auto st = CheckAdministratorsOnly(win::Narrow(p));
    EXPECT_TRUE(st) << win::Narrow(p) << ": " << st.error().message();
  }
}

// A program a service would start: refused in a folder that everyone may
// add files to (Z:\tmp, the Unix /tmp), taken from a folder of this
// process's own that others may only read.
TEST(TrustedPathWin32Test, ProgramFolders) {
  if (::GetFileAttributesW(L"Z:\\tmp") == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no Z:\\tmp: not under Wine";
  }
  const std::wstring planted = L"Z:\\tmp\\talvoro-trusted-path-test-docker.exe";
  wintest::WriteBytes(planted, "MZ");
  const auto refused = CheckTrustedProgram(win::Narrow(planted));
  ::DeleteFileW(planted.c_str());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("Z:\\tmp can be changed by "));

  wintest::TempDir dir;
  wintest::WriteBytes(dir.wpath() + L"\\docker.exe", "MZ");
  const auto taken = CheckTrustedProgram(win::Narrow(dir.wpath() + L"\\docker.exe"));
  EXPECT_TRUE(taken) << taken.error().message();
}

}  // namespace
}  // namespace talvoro::platform
