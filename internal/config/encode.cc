// Encode: the fixed layout of the written file. libyaml's emitter cannot be
// told to indent sequences under their key or to pick the styles below, so
// the few shapes this file has are written directly.

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/fields.h"
#include "internal/config/yaml_scalar.h"
#include "internal/config/text.h"
#include "internal/format/utf8.h"

namespace talvoro::config {
namespace {

constexpr size_t kIndent = 4;

enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kBinary };

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether the plain form would be cut short or read as YAML syntax.
bool NeedsSingleQuotes(std::string_view s) {
  constexpr std::string_view kIndicators = "!#%&*,>@[]{}|`'\"";
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  bool alone = s.size() == 1 || s[1] == ' ';
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && alone) return true;
  if (StartsWith(s, "---") || StartsWith(s, "...")) return true;
  if (s.back() == ':' || s.find(": ") != std::string_view::npos) return true;
  return s.find(" #") != std::string_view::npos;
}

Style ChooseStyle(std::string_view s) {
  if (!format::IsValidUTF8(s)) return Style::kBinary;
  bool line_feed = false;
  bool unprintable = false;
  bool space_before_line_feed = false;
  char32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    i += format::DecodeRune(s, i, &cp);
    if (cp == '\n') {
      line_feed = true;
      if (i >= 2 && s[i - 2] == ' ') space_before_line_feed = true;
    } else if (!format::IsPrintable(cp)) {
      unprintable = true;
    }
  }
  if (line_feed) {
    // A literal block can hold neither escapes nor a space at the end of a
    // line (it would be invisible and easily lost).
    bool trailing_space = s.back() == ' ' || space_before_line_feed;
    return unprintable || trailing_space ? Style::kDoubleQuoted : Style::kLiteral;
  }
  if (yaml::ReadsAsNonText(s)) return Style::kDoubleQuoted;
  if (unprintable) return Style::kDoubleQuoted;
  if (NeedsSingleQuotes(s)) return Style::kSingleQuoted;
  return Style::kPlain;
}

void AppendEscape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  switch (cp) {
    case 0x00: out += '0'; return;
    case 0x07: out += 'a'; return;
    case 0x08: out += 'b'; return;
    case 0x09: out += 't'; return;
    case 0x0A: out += 'n'; return;
    case 0x0B: out += 'v'; return;
    case 0x0C: out += 'f'; return;
    case 0x0D: out += 'r'; return;
    case 0x1B: out += 'e'; return;
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case 0x85: out += 'N'; return;
    case 0xA0: out += '_'; return;
    case 0x2028: out += 'L'; return;
    case 0x2029: out += 'P'; return;
    default: break;
  }
  int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  char32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = format::DecodeRune(s, i, &cp);
    if (cp == '"' || cp == '\\' || !format::IsPrintable(cp)) {
      AppendEscape(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// A literal block: the header on the key's line, then the text's lines at
// indent, empty lines left empty.
void AppendLiteral(std::string& out, std::string_view s, size_t indent) {
  out += '|';
  // Leading blanks or line feeds would otherwise be taken for indentation.
  if (s.front() == ' ' || s.front() == '\n') out += static_cast<char>('0' + kIndent);
  if (s.back() != '\n') {
    out += '-';  // no final line feed
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out += '+';  // more than one final line feed to keep
  }
  out += '\n';
  bool line_start = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      line_start = true;
      continue;
    }
    if (line_start) out.append(indent, ' ');
    out += c;
    line_start = false;
  }
  if (!line_start) out += '\n';
}

// Writes a text value and ends its line; block content goes at indent.
void AppendText(std::string& out, std::string_view s, size_t indent) {
  switch (ChooseStyle(s)) {
    case Style::kPlain: out.append(s); break;
    case Style::kSingleQuoted: AppendSingleQuoted(out, s); break;
    case Style::kDoubleQuoted: AppendDoubleQuoted(out, s); break;
    case Style::kBinary: out += "!!binary " + text::Base64Encode(s); break;
    case Style::kLiteral: AppendLiteral(out, s, indent); return;
  }
  out += '\n';
}

template <typename Rec>
void AppendRecord(std::string& out, const Rec& rec, size_t indent);

void AppendMember(std::string& out, const std::string& v, size_t indent) {
  out += ": ";
  AppendText(out, v, indent + kIndent);
}

void AppendMember(std::string& out, int64_t v, size_t) {
  out += ": " + std::to_string(v) + "\n";
}

void AppendMember(std::string& out, bool v, size_t) { out += v ? ": true\n" : ": false\n"; }

void AppendMember(std::string& out, const TextList& list, size_t indent) {
  if (!list || list->empty()) {
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const auto& item : *list) {
    out.append(indent + kIndent, ' ');
    out += "- ";
    AppendText(out, item, indent + 2 * kIndent);
  }
}

template <typename Rec>
void AppendMember(std::string& out, const Rec& rec, size_t indent) {
  out += ":\n";
  AppendRecord(out, rec, indent + kIndent);
}

template <typename Rec>
void AppendRecord(std::string& out, const Rec& rec, size_t indent) {
  for (const auto& field : fields::Schema<Rec>::kFields) {
    out.append(indent, ' ');
    out += field.key;
    std::visit([&](auto member) { AppendMember(out, rec.*member, indent); }, field.member);
  }
}

}  // namespace

std::string Encode(const Config& cfg) {
  std::string out;
  AppendRecord(out, cfg, 0);
  return out;
}

}  // namespace talvoro::config
