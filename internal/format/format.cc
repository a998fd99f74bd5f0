#include "internal/format/format.h"

#include <cstdint>

#include "internal/format/utf8.h"

namespace talvoro::format {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

void AppendEscaped(std::string& out, char32_t rune) {
  switch (rune) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (rune < U' ' || rune == 0x7F) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t rune = 0;
    const std::size_t width = DecodeRune(text, 0, &rune);
    if (width == 0) {
      // Each offending byte is escaped on its own; the next one may still
      // start a valid character.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (rune == U'"' || rune == U'\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintable(rune)) {
      out.append(text.substr(0, width));
    } else {
      AppendEscaped(out, rune);
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t rune = 0;
    const std::size_t width = DecodeRune(text, 0, &rune);
    if (width == 0) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    if (rune < U' ' || (rune >= 0x7F && rune <= 0x9F)) {
      AppendEscaped(out, rune);
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

namespace {

// A character that may continue a word: ASCII letters, digits and '_', and
// every byte of a multi-byte character (a letter of another script, as far
// as a secret's edge is concerned).
bool IsWordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' ||
         b >= 0x80;
}

}  // namespace

void Redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  const bool word_start = IsWordByte(secret.front());
  const bool word_end = IsWordByte(secret.back());
  for (std::size_t at = text.find(secret); at != std::string::npos;) {
    const std::size_t end = at + secret.size();
    const bool whole = !(word_start && at > 0 && IsWordByte(text[at - 1])) &&
                       !(word_end && end < text.size() && IsWordByte(text[end]));
    if (!whole) {
      at = text.find(secret, at + 1);
      continue;
    }
    text.replace(at, secret.size(), "***");
    at = text.find(secret, at + 3);
  }
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string List(const std::optional<std::vector<std::string>>& items) {
  return items ? List(*items) : std::string("[]");
}

}  // namespace talvoro::format
