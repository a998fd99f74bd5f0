#include "internal/format/space.h"

#include <cstddef>

#include "internal/format/utf8.h"

namespace talvoro::format {

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // One walk forward: the text runs from the first character that is not
  // white space to the end of the last one.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeRune(s, i, &cp);
    const bool space = n != 0 && IsSpace(cp);
    if (n == 0) n = 1;  // an invalid byte stands for itself
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

bool HasNonSpace(std::string_view s) { return !TrimSpace(s).empty(); }

}  // namespace talvoro::format
