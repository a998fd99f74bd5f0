#include "internal/platform/win_names.h"

#include <array>
#include <cstddef>

namespace talvoro::platform::winnames {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Whether s is UTF-8 that converts to UTF-16 one to one: no overlong forms,
// no encoded surrogates, nothing above U+10FFFF, nothing cut short. Anything
// else the conversion replaces with U+FFFD, so that two different ids would
// meet in one name.
bool IsUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// The count of UTF-16 units of valid UTF-8 text.
std::size_t Utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Whether name could be a short (8.3) name that the system made for another
// entry: at most eight characters, a "~" followed by a digit among them, and
// at most one dot with at most three characters after it.
bool LooksLikeShortName(std::string_view name) {
  const std::size_t tilde = name.find('~');
  if (tilde == std::string_view::npos) return false;
  const std::size_t dot = name.find('.');
  if (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (Utf16Length(base) > 8 || Utf16Length(ext) > 3) return false;
  for (std::size_t at = base.find('~'); at != std::string_view::npos; at = base.find('~', at + 1)) {
    if (at + 1 < base.size() && base[at + 1] >= '0' && base[at + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

// The part of name that Windows compares with the device names: up to the
// first dot or colon, less trailing blanks.
std::string_view DeviceBase(std::string_view name) {
  std::string_view base = name.substr(0, name.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return base;
}

bool IsDeviceName(std::string_view name) {
  const std::string_view base = DeviceBase(name);
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN",    "AUX",
                                                              "NUL", "CONIN$", "CONOUT$"};
  for (const auto d : kFixed) {
    if (EqualsIgnoringAsciiCase(base, d)) return true;
  }
  // COM and LPT with one digit, or with a superscript 1, 2 or 3 (U+00B9,
  // U+00B2, U+00B3), which Windows takes for the digit.
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(prefix, "COM") && !EqualsIgnoringAsciiCase(prefix, "LPT")) {
    return false;
  }
  const std::string_view rest = base.substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

std::optional<std::string> RefuseName(std::string_view name) {
  if (name.empty()) return "empty";
  if (!IsUTF8(name)) return "not valid UTF-8";
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) return "contains a control character";
    if (c == '/' || c == '\\') return "contains a path separator";
    if (c == ':') return "contains a colon (a data stream of another name)";
    if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return "contains one of the characters <>\"|?*";
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "ends with a dot or a blank, which Windows drops";
  }
  // COM0 and LPT0 are no devices, but reserved names all the same.
  const std::string_view base = DeviceBase(name);
  if (IsDeviceName(name) || EqualsIgnoringAsciiCase(base, "COM0") ||
      EqualsIgnoringAsciiCase(base, "LPT0")) {
    return "names a Windows device";
  }
  if (LooksLikeShortName(name)) return "has the form of a short (8.3) name";
  return std::nullopt;
}

std::string JoinFullPathModel(std::string_view dir, std::string_view name) {
  const auto parent = [&] {
    // "C:\" is its own parent.
    const std::size_t at = dir.find_last_of('\\');
    if (at == std::string_view::npos || at <= 2) return std::string(dir.substr(0, 3));
    return std::string(dir.substr(0, at));
  };
  if (name == ".") return std::string(dir);
  if (name == "..") return parent();
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::string joined(dir);
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  if (name.empty()) return joined;
  if (IsDeviceName(name)) return "\\\\.\\" + std::string(DeviceBase(name));
  return joined + std::string(name);
}

}  // namespace talvoro::platform::winnames
