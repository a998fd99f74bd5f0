// The decision on a security descriptor, fed descriptors built here byte by
// byte as Windows lays them out (platform_win32_test.cc feeds it the ones
// Windows itself makes from SDDL).
#include "internal/platform/win_acl.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void Put32(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// "S-1-5-32-544" in its binary form.
Bytes SidBytes(const std::string& text) {
  std::vector<std::uint64_t> parts;
  std::stringstream in(text.substr(2));  // after "S-"
  for (std::string p; std::getline(in, p, '-');) parts.push_back(std::stoull(p));
  Bytes b = {static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts.size() - 2)};
  for (int i = 5; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((parts[1] >> (8 * i)) & 0xff));
  for (std::size_t i = 2; i < parts.size(); ++i) Put32(b, parts[i]);
  return b;
}

struct Ace {
  std::uint8_t type;  // 0 allowed, 1 denied
  std::uint8_t flags;
  std::uint32_t mask;
  std::string sid;
};

// A self-relative descriptor: owner, then (unless no_dacl) the DACL.
Bytes Descriptor(const std::string& owner, const std::vector<Ace>& aces, bool no_dacl = false) {
  const Bytes owner_sid = SidBytes(owner);
  Bytes acl;
  for (const Ace& a : aces) {
    const Bytes sid = SidBytes(a.sid);
    acl.push_back(a.type);
    acl.push_back(a.flags);
    Put16(acl, 8 + sid.size());
    Put32(acl, a.mask);
    acl.insert(acl.end(), sid.begin(), sid.end());
  }
  Bytes b = {1, 0};
  Put16(b, 0x8000 | (no_dacl ? 0 : 0x0004));
  Put32(b, 20);                                      // owner
  Put32(b, 0);                                       // group
  Put32(b, 0);                                       // SACL
  Put32(b, no_dacl ? 0 : 20 + owner_sid.size());     // DACL
  b.insert(b.end(), owner_sid.begin(), owner_sid.end());
  if (!no_dacl) {
    b.push_back(2);
    b.push_back(0);
    Put16(b, 8 + acl.size());
    Put16(b, aces.size());
    Put16(b, 0);
    b.insert(b.end(), acl.begin(), acl.end());
  }
  return b;
}

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdmins[] = "S-1-5-32-544";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr char kAuthUsers[] = "S-1-5-11";
constexpr char kAlice[] = "S-1-5-21-1-2-3-1001";
constexpr char kService[] = "S-1-5-21-1-2-3-500";  // the account the service runs as
constexpr std::uint32_t kFull = 0x001F01FF;
constexpr std::uint32_t kReadExecute = 0x001200A9;

bool Trusted(std::string_view sid) { return IsBuiltinAdministratorSID(sid) || sid == kService; }

TEST(WinAclTest, WhoCanChangeTheObject) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::optional<UntrustedAccess::Kind> kind;  // nullopt: only trusted accounts
    std::string sid = "";
  };
  const Case cases[] = {
      {"admins only", Descriptor(kAdmins, {{0, 0, kFull, kSystem}, {0, 0, kFull, kAdmins}}),
       std::nullopt},
      {"owned by the service's account", Descriptor(kService, {{0, 0, kFull, kService}}),
       std::nullopt},
      {"users may read", Descriptor(kSystem, {{0, 0, kFull, kSystem}, {0, 0, kReadExecute, kUsers}}),
       std::nullopt},
      {"owned by a user", Descriptor(kAlice, {{0, 0, kFull, kSystem}}),
       UntrustedAccess::Kind::kOwns, kAlice},
      {"users may write", Descriptor(kAdmins, {{0, 0, kFull, kAdmins}, {0, 0, 0x0002, kUsers}}),
       UntrustedAccess::Kind::kCanWrite, kUsers},
      {"users may add folders (ProgramData)",
       Descriptor(kSystem, {{0, 0, kFull, kSystem}, {0, 0, 0x0004, kUsers}}),
       UntrustedAccess::Kind::kCanWrite, kUsers},
      {"users may delete children", Descriptor(kSystem, {{0, 0, 0x0040, kAuthUsers}}),
       UntrustedAccess::Kind::kCanWrite, kAuthUsers},
      {"a user may change the DACL", Descriptor(kSystem, {{0, 0, 0x00040000, kAlice}}),
       UntrustedAccess::Kind::kCanWrite, kAlice},
      {"a user may take ownership", Descriptor(kSystem, {{0, 0, 0x00080000, kAlice}}),
       UntrustedAccess::Kind::kCanWrite, kAlice},
      {"a user may delete it", Descriptor(kSystem, {{0, 0, 0x00010000, kAlice}}),
       UntrustedAccess::Kind::kCanWrite, kAlice},
      {"generic write", Descriptor(kSystem, {{0, 0, 0x40000000, kUsers}}),
       UntrustedAccess::Kind::kCanWrite, kUsers},
      {"generic all", Descriptor(kSystem, {{0, 0, 0x10000000, kUsers}}),
       UntrustedAccess::Kind::kCanWrite, kUsers},
      // Inherit-only entries apply to children, not to the object.
      {"inherit-only write", Descriptor(kSystem, {{0, 0x08 | 0x03, kFull, kUsers}}), std::nullopt},
      {"inherited write counts", Descriptor(kSystem, {{0, 0x10 | 0x03, kFull, kUsers}}),
       UntrustedAccess::Kind::kCanWrite, kUsers},
      // CREATOR OWNER and OWNER RIGHTS are the owner, checked as such.
      {"creator owner", Descriptor(kAdmins, {{0, 0, kFull, "S-1-3-0"}}), std::nullopt},
      {"owner rights", Descriptor(kAdmins, {{0, 0, kFull, "S-1-3-4"}}), std::nullopt},
      // A deny does not make a grant harmless here.
      {"deny then allow", Descriptor(kSystem, {{1, 0, kFull, kUsers}, {0, 0, kFull, kUsers}}),
       UntrustedAccess::Kind::kCanWrite, kUsers},
      {"deny alone", Descriptor(kSystem, {{1, 0, kFull, kUsers}}), std::nullopt},
      {"empty DACL", Descriptor(kSystem, {}), std::nullopt},
      {"no DACL: everyone", Descriptor(kSystem, {}, true), UntrustedAccess::Kind::kCanWrite,
       "S-1-1-0"},
  };
  for (const Case& c : cases) {
    const auto got = FindUntrustedAccess(c.descriptor, TrustedFor::kContent, Trusted);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    if (!c.kind) {
      EXPECT_FALSE(got->has_value()) << c.name << ": " << (*got)->sid;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->kind, *c.kind) << c.name;
    EXPECT_EQ((*got)->sid, c.sid) << c.name;
  }
}

// A descriptor cut short anywhere, or with a count or size that points
// beyond it, is an error, never a pass.
TEST(WinAclTest, MalformedDescriptorsAreErrors) {
  const Bytes whole = Descriptor(kAdmins, {{0, 0, kFull, kSystem}, {0, 0, kReadExecute, kUsers}});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const auto got = FindUntrustedAccess(cut, TrustedFor::kContent, Trusted);
    EXPECT_FALSE(got) << "cut to " << n << " bytes";
  }
  Bytes counted = whole;
  counted[20 + SidBytes(kAdmins).size() + 4] = 9;  // nine entries in a DACL of two
  EXPECT_FALSE(FindUntrustedAccess(counted, TrustedFor::kContent, Trusted));
  Bytes absolute = whole;
  absolute[3] = 0;  // not self-relative
  EXPECT_FALSE(FindUntrustedAccess(absolute, TrustedFor::kContent, Trusted));
}

// The folder that holds a trusted file: adding entries of one's own is
// harmless (every user may in C:\ProgramData), removing or renaming what it
// holds is not.
TEST(WinAclTest, TheHoldingFolder) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::optional<std::string> sid;  // nullopt: trusted
  };
  const Case cases[] = {
      {"ProgramData", Descriptor(kSystem, {{0, 0, kFull, kSystem}, {0, 0, kFull, kAdmins},
                                           {0, 0, kReadExecute, kUsers},
                                           {0, 0, 0x0002 | 0x0004, kUsers},
                                           {0, 0x0B, kFull, "S-1-3-0"}}),
       std::nullopt},
      {"users may delete children", Descriptor(kSystem, {{0, 0, 0x0040, kUsers}}), kUsers},
      {"users may change the DACL", Descriptor(kSystem, {{0, 0, 0x00040000, kUsers}}), kUsers},
      {"users have all rights", Descriptor(kSystem, {{0, 0, 0x10000000, kUsers}}), kUsers},
      {"users may modify (no delete child)",
       Descriptor(kSystem, {{0, 0, 0x001301BF & ~0x00010000u, kUsers}}), std::nullopt},
      {"owned by a user", Descriptor(kAlice, {}), kAlice},
  };
  for (const Case& c : cases) {
    const auto got = FindUntrustedAccess(c.descriptor, TrustedFor::kHolding, Trusted);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    if (!c.sid) {
      EXPECT_FALSE(got->has_value()) << c.name << ": " << (*got)->sid;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->sid, *c.sid) << c.name;
  }
  // The same ProgramData as the content of a folder: users may add to it.
  const auto content = FindUntrustedAccess(cases[0].descriptor, TrustedFor::kContent, Trusted);
  ASSERT_TRUE(content && content->has_value());
  EXPECT_EQ((*content)->sid, kUsers);
}

TEST(WinAclTest, BuiltinAdministrators) {
  EXPECT_TRUE(IsBuiltinAdministratorSID("S-1-5-18"));
  EXPECT_TRUE(IsBuiltinAdministratorSID("S-1-5-32-544"));
  EXPECT_TRUE(IsBuiltinAdministratorSID(
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"));
  EXPECT_FALSE(IsBuiltinAdministratorSID("S-1-5-32-545"));
  EXPECT_FALSE(IsBuiltinAdministratorSID("S-1-5-19"));
  EXPECT_FALSE(IsBuiltinAdministratorSID("S-1-5-21-1-2-3-500"));
}

}  // namespace
}  // namespace talvoro::platform
