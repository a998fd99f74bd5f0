/*
 * Counts and cuts text by code point and converts bytes to and from padded Base64. The rune
 * functions step through the text with DecodeRune, while the Base64 pair treats it as plain bytes.
 * The decoder's table is derived from the encoder's alphabet, so the two agree on each character.
 */
#include "internal/config/text.h"

#include <array>
#include <cstdint>

#include "internal/format/utf8.h"

namespace talvoro::config::text {

size_t CountRunes(std::string_view s) {
  size_t count = 0;
  char32_t cp;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = format::DecodeRune(s, i, &cp);
    // Moving on by at least one byte lets the loop end even if DecodeRune reports a length of 0.
    i += n == 0 ? 1 : n;
  }
  return count;
}

// The result is a view into s, so s must outlive it. With n beyond the number of runes it covers
// all of s.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  char32_t cp;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = format::DecodeRune(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

namespace {

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> Base64Values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return v;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps a byte such as 0xFF from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 0x3F];
    out += kBase64[(v >> 6) & 0x3F];
    out += kBase64[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The bytes FF FE give v = 0xFFFE00, whose first three groups are 63, 63 and 56: "//4" and one
    // '='.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  static constexpr auto kValues = Base64Values();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  // Only line breaks were dropped above; a space stays in and is rejected by the table's -1.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only closes the final group, and only its last two places.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v <<= 6;
        continue;
      }
      int8_t d = kValues[static_cast<unsigned char>(c)];
      if (d < 0 || pad > 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // "/w==" gives 63 and 48, then two empty places: v = 0xFF0000, so the single byte FF comes
    // out.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace talvoro::config::text
