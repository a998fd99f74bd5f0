/*
 * Walks the raw bytes of a Windows security descriptor and reports the first account outside the
 * caller's trusted set that owns the object or is granted a forbidden right. The owner is judged
 * first, then the DACL entries in stored order, so one call names at most one account. A
 * bounds-checked view turns binary SIDs into text, and that text is what the trusted callback and
 * the well-known SID constants are compared with. Malformed input on this path ends in an error,
 * which callers must keep apart from the empty result that means trusted.
 */
#include "internal/platform/win_acl.h"

#include <array>

namespace talvoro::platform {
namespace {

// The layout of a self-relative SECURITY_DESCRIPTOR, its ACL and its ACEs
// (winnt.h), all little-endian but the SID's identifier authority.
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint16_t kSelfRelative = 0x8000;
// Revision at byte 0, control flags at 2, then four 32-bit offsets: owner at 4, group at 8, SACL
// at 12, DACL at 16.
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::uint8_t kInheritOnly = 0x08;
constexpr std::uint8_t kAllowed = 0x00;
constexpr std::uint8_t kAllowedObject = 0x05;
constexpr std::uint8_t kAllowedCallback = 0x09;
constexpr std::uint8_t kAllowedCallbackObject = 0x0B;
constexpr std::uint32_t kObjectTypePresent = 0x1;
constexpr std::uint32_t kInheritedObjectTypePresent = 0x2;

// FILE_WRITE_DATA / FILE_ADD_FILE, FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY,
// FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL,
// GENERIC_WRITE.
constexpr std::uint32_t kChangingRights =
    0x0002 | 0x0004 | 0x0040 | 0x00010000 | 0x00040000 | 0x00080000 | 0x10000000 | 0x40000000;
// FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL.
constexpr std::uint32_t kReplacingRights = 0x0040 | 0x00010000 | 0x00040000 | 0x00080000 | 0x10000000;

constexpr std::string_view kCreatorOwner = "S-1-3-0";
constexpr std::string_view kOwnerRights = "S-1-3-4";
constexpr std::string_view kEveryone = "S-1-1-0";

struct Reader {
  std::span<const std::uint8_t> bytes;

  // Subtracting instead of testing at + n keeps a huge offset from wrapping round and passing.
  bool Has(std::size_t at, std::size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
  // U16 and U32 index without a check, so the range must have passed Has first.
  std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
  std::uint32_t U32(std::size_t at) const {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // reach the sign bit.
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  }

  // The SID at at, within limit bytes, as "S-1-..."; nullopt when it does
  // not fit.
  std::optional<std::string> Sid(std::size_t at, std::size_t limit) const {
    if (limit < 8 || !Has(at, 8)) return std::nullopt;
    const std::size_t count = bytes[at + 1];
    // Eight fixed bytes plus four per subauthority: S-1-5-32-544 has two, so 16 bytes.
    const std::size_t size = 8 + 4 * count;
    if (bytes[at] != 1 || count > 15 || size > limit || !Has(at, size)) return std::nullopt;
    std::uint64_t authority = 0;
    // The authority is big-endian: bytes 00 00 00 00 00 05 give 5.
    for (std::size_t i = 0; i < 6; ++i) authority = (authority << 8) | bytes[at + 2 + i];
    std::string text = "S-1-" + std::to_string(authority);
    for (std::size_t i = 0; i < count; ++i) text += "-" + std::to_string(U32(at + 8 + 4 * i));
    return text;
  }
};

}  // namespace

bool IsBuiltinAdministratorSID(std::string_view sid) {
  return sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

Result<std::optional<UntrustedAccess>> FindUntrustedAccess(
    std::span<const std::uint8_t> descriptor, TrustedFor use,
    const std::function<bool(std::string_view sid)>& trusted) {
  const std::uint32_t forbidden = use == TrustedFor::kContent ? kChangingRights : kReplacingRights;
  const Reader r{descriptor};
  if (!r.Has(0, kHeaderSize) || descriptor[0] != 1) return Fail("not a security descriptor");
  const std::uint16_t control = r.U16(2);
  if ((control & kSelfRelative) == 0) return Fail("not a self-relative security descriptor");
  const std::uint32_t owner_at = r.U32(4);
  const std::uint32_t dacl_at = r.U32(16);

  if (owner_at == 0) return Fail("security descriptor without an owner");
  // An offset past the end yields a limit of 0, which Sid refuses, instead of an underflowed one.
  const auto owner = r.Sid(owner_at, descriptor.size() - std::min<std::size_t>(owner_at, descriptor.size()));
  if (!owner) return Fail("security descriptor with an unreadable owner");
  // Ownership alone decides, before the DACL is read, because an owner can rewrite the DACL
  // whatever it grants.
  if (!trusted(*owner)) return UntrustedAccess{UntrustedAccess::Kind::kOwns, *owner};

  // Differs from a DACL that is present with zero entries, which grants nothing and passes the
  // loop below.
  if ((control & kDaclPresent) == 0 || dacl_at == 0) {
    return UntrustedAccess{UntrustedAccess::Kind::kCanWrite, std::string(kEveryone)};
  }
  if (!r.Has(dacl_at, kAclHeaderSize)) return Fail("security descriptor with an unreadable DACL");
  const std::size_t acl_size = r.U16(dacl_at + 2);
  const std::size_t ace_count = r.U16(dacl_at + 4);
  if (acl_size < kAclHeaderSize || !r.Has(dacl_at, acl_size)) {
    return Fail("security descriptor with an unreadable DACL");
  }
  std::size_t at = dacl_at + kAclHeaderSize;
  const std::size_t end = dacl_at + acl_size;
  // at never exceeds end: the DACL holds at least its header, and each entry's size is checked
  // against what remains, so end - at cannot underflow.
  for (std::size_t i = 0; i < ace_count; ++i) {
    if (end - at < 4) return Fail("security descriptor with an unreadable DACL entry");
    const std::uint8_t type = descriptor[at];
    const std::uint8_t flags = descriptor[at + 1];
    const std::size_t size = r.U16(at + 2);
    if (size < 4 || size > end - at) return Fail("security descriptor with an unreadable DACL entry");
    const bool allowed = type == kAllowed || type == kAllowedCallback || type == kAllowedObject ||
                         type == kAllowedCallbackObject;
    if (allowed && (flags & kInheritOnly) == 0) {
      if (size < 8) return Fail("security descriptor with an unreadable DACL entry");
      const std::uint32_t mask = r.U32(at + 4);
      std::size_t sid_at = at + 8;
      if (type == kAllowedObject || type == kAllowedCallbackObject) {
        if (size < 12) return Fail("security descriptor with an unreadable DACL entry");
        const std::uint32_t object_flags = r.U32(at + 8);
        // Object entries put up to two 16-byte GUIDs before the SID; with both present it starts
        // at byte 44 of the entry.
        sid_at = at + 12 + ((object_flags & kObjectTypePresent) ? 16 : 0) +
                 ((object_flags & kInheritedObjectTypePresent) ? 16 : 0);
      }
      if (sid_at > at + size) return Fail("security descriptor with an unreadable DACL entry");
      // Bytes after the SID, such as a callback entry's condition, are ignored, so a conditional
      // grant counts as a full one.
      const auto sid = r.Sid(sid_at, at + size - sid_at);
      if (!sid) return Fail("security descriptor with an unreadable DACL entry");
      // Users with mask 0x0006 are reported for kContent but pass for kHolding, whose rights
      // include neither bit.
      if ((mask & forbidden) != 0 && *sid != kCreatorOwner && *sid != kOwnerRights &&
          !trusted(*sid)) {
        return UntrustedAccess{UntrustedAccess::Kind::kCanWrite, *sid};
      }
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace talvoro::platform
