/*
 * Decides what an unquoted YAML scalar means by trying forms in a fixed order: empty text, a table
 * of exact words, floats that start with a point, timestamps, integers, decimal floats, and last
 * the integers with a sign after their prefix. The first match wins, and what matches nothing is
 * text. The syntax checks move an index past what they have matched and accept only when it
 * reaches the end of the text. ReadsAsNonText reuses this resolution for the writer and adds forms
 * that only other readers convert.
 */
#include "internal/config/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace talvoro::config::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// substr clamps its count, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Drops underscores wherever they stand, "1__0_" giving "10"; a caller that cares about their
// placement has to check it beforehand.
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Counts a run of digits starting at i, advancing i past it.
size_t DigitRun(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i - start;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (DigitRun(s, i) == 0) return false;
  } else {
    if (DigitRun(s, i) == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored here because "1." is a float, whereas a leading point needs at least
      // one digit after it.
      DigitRun(s, i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (DigitRun(s, i) == 0) return false;
  }
  return i == s.size();
}

// Digits with single underscores between them, starting at i.
bool SeparatedDigits(std::string_view s, size_t& i) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  ++i;
  while (i < s.size()) {
    if (IsDigit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && IsDigit(s[i + 1])) {
      // Underscore and digit are taken together, so "1_0" is consumed whole, while "1__0" stops at
      // its first underscore and fails the caller's end test.
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

// A float that starts with its point: \.digits([eE][-+]?digits)?, where
// digits may be separated by single underscores.
bool IsPointFloatSyntax(std::string_view s) {
  // Starts behind the point, which the caller has already seen as the first character.
  size_t i = 1;
  if (!SeparatedDigits(s, i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!SeparatedDigits(s, i)) return false;
  }
  return i == s.size();
}

// Parses text of IsDecimalFloatSyntax. A value too large for a double is no
// number (nullopt); one too small to represent becomes zero.
std::optional<double> ParseDecimalFloat(std::string_view s) {
  // from_chars accepts a minus but no plus, so the sign is cut off here and applied to the result,
  // which also keeps a negative zero negative.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && ptr == s.data() + s.size()) return negative ? -v : v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: tell overflow from underflow by the decimal magnitude of
  // the first significant digit.
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    bool exp_negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    for (char c : digits) {
      // The clamp at 2^40 keeps a very long exponent from overflowing int64 while leaving it large
      // enough to decide the direction.
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (exp_negative) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros is zero whatever its exponent says.
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // Places the first significant digit relative to the point: "123" gives 3, "0.001" gives -2. For
  // "1e400" the sum is 1 + 400, so it overflowed; for "1e-400" it is 1 - 400, so it becomes zero.
  int64_t magnitude = first < point ? static_cast<int64_t>(point - first)
                                    : -static_cast<int64_t>(first - point - 1);
  if (magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// The YAML 1.1 timestamp forms, with the one-digit fields some writers use:
// 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  // Consumes the whole run before judging its length, so a five-digit year fails instead of
  // leaving a digit behind.
  auto digits = [&](size_t min, size_t max) {
    size_t n = DigitRun(s, i);
    return n >= min && n <= max;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(4, 4) || !expect('-') || !digits(1, 2) || !expect('-') || !digits(1, 2)) {
    return false;
  }
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else {
    // Without a T, at least one blank has to separate date and time.
    size_t start = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == start) return false;
  }
  if (!digits(1, 2) || !expect(':') || !digits(1, 2) || !expect(':') || !digits(1, 2)) {
    return false;
  }
  // The length of the fraction is not tested, so it may be empty.
  if (expect('.')) DigitRun(s, i);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (expect('Z')) return i == s.size();
  if (!expect('+') && !expect('-')) return false;
  if (!digits(1, 2)) return false;
  // Once a colon follows the offset's hours, exactly two digits are required: "-5" and "-05:00"
  // pass, "-05:0" does not.
  if (expect(':') && !digits(2, 2)) return false;
  return i == s.size();
}

Resolved Str() { return Resolved{}; }

Resolved Int(int64_t v) {
  Resolved r;
  r.kind = Kind::kInt;
  r.integer = v;
  return r;
}

Resolved Uint(uint64_t v) {
  Resolved r;
  r.kind = Kind::kUint;
  r.unsigned_integer = v;
  return r;
}

Resolved Float(double v) {
  Resolved r;
  r.kind = Kind::kFloat;
  r.real = v;
  return r;
}

// Compares whole spellings, so only the listed letter cases match: "Null" is null, while "nULL"
// finds nothing.
std::optional<Resolved> Lookup(std::string_view s) {
  struct Entry {
    std::string_view text;
    Kind kind;
    bool boolean;
    double real;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  static constexpr Entry kTable[] = {
      {"true", Kind::kBool, true, 0},     {"True", Kind::kBool, true, 0},
      {"TRUE", Kind::kBool, true, 0},     {"false", Kind::kBool, false, 0},
      {"False", Kind::kBool, false, 0},   {"FALSE", Kind::kBool, false, 0},
      {"~", Kind::kNull, false, 0},       {"null", Kind::kNull, false, 0},
      {"Null", Kind::kNull, false, 0},    {"NULL", Kind::kNull, false, 0},
      {".nan", Kind::kFloat, false, kNaN}, {".NaN", Kind::kFloat, false, kNaN},
      {".NAN", Kind::kFloat, false, kNaN}, {".inf", Kind::kFloat, false, kInf},
      {".Inf", Kind::kFloat, false, kInf}, {".INF", Kind::kFloat, false, kInf},
      {"+.inf", Kind::kFloat, false, kInf}, {"+.Inf", Kind::kFloat, false, kInf},
      {"+.INF", Kind::kFloat, false, kInf}, {"-.inf", Kind::kFloat, false, -kInf},
      {"-.Inf", Kind::kFloat, false, -kInf}, {"-.INF", Kind::kFloat, false, -kInf},
      {"<<", Kind::kMerge, false, 0},
  };
  for (const Entry& e : kTable) {
    if (e.text == s) {
      Resolved r;
      r.kind = e.kind;
      r.boolean = e.boolean;
      r.real = e.real;
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view ShortTag(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt:
    case Kind::kUint: return "!!int";
    case Kind::kFloat: return "!!float";
    case Kind::kTimestamp: return "!!timestamp";
    case Kind::kMerge: return "!!merge";
    case Kind::kStr: break;
  }
  return "!!str";
}

std::optional<uint64_t> ParseUnsigned(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Setting bit 0x20 lowers the letter, so "0B11" reads like "0b11". A prefix needs a digit
      // after it, hence the length test: "0x" falls through to octal and fails on its x.
      char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
      base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
      // Plain octal loses only its zero, the other forms lose two characters: "010" parses "10" in
      // base 8 and gives 8. A lone "0" leaves nothing to loop over and yields 0.
      s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Letters count from 10 up, so this one test rejects both a g in hexadecimal and the 9 of
    // "09", which then goes on to the float form.
    if (d >= base) return std::nullopt;
    auto ub = static_cast<uint64_t>(base);
    auto ud = static_cast<uint64_t>(d);
    // Tested before multiplying, since unsigned arithmetic would wrap silently. At the last digit
    // of 18446744073709551615 both sides are 1844674407370955161 and it passes; a final 6 lowers
    // the right side by one and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - ud) / ub) return std::nullopt;
    v = v * ub + ud;
  }
  return v;
}

std::optional<int64_t> ParseSigned(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // ParseUnsigned knows no signs, so a second one, as in "+-1", is rejected there.
  auto magnitude = ParseUnsigned(s, base);
  if (!magnitude) return std::nullopt;
  // One more than the largest int64, so this magnitude is allowed only with a minus.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kLimit) return std::nullopt;
    // -2^63 has no positive counterpart; 0 - m in unsigned arithmetic
    // gives the right bits for every magnitude up to it.
    return static_cast<int64_t>(uint64_t{0} - *magnitude);
  }
  if (*magnitude >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

Resolved ResolvePlain(std::string_view s, bool try_timestamp) {
  if (s.empty()) {
    Resolved r;
    r.kind = Kind::kNull;
    return r;
  }
  // Has to precede the tests on the first character, which would send "true" and "~" straight to
  // text and ".inf" to a syntax check it fails.
  if (auto r = Lookup(s)) return *r;

  char first = s[0];
  if (first == '.') {
    // Syntax is checked with the underscores still in place: ".1_0" is a float, "._1" stays text.
    if (!IsPointFloatSyntax(s)) return Str();
    if (auto f = ParseDecimalFloat(WithoutUnderscores(s))) return Float(*f);
    return Str();
  }
  // The number and timestamp forms below start with a digit or a sign. "_1" leaves here too,
  // before dropping its underscore could turn it into 1.
  if (!IsDigit(first) && first != '+' && first != '-') return Str();

  if (try_timestamp && IsTimestamp(s)) {
    Resolved r;
    r.kind = Kind::kTimestamp;
    return r;
  }
  std::string plain = WithoutUnderscores(s);
  std::string_view p = plain;
  // The signed form goes first, which leaves kUint the values from 2^63 to 2^64 - 1. A signed text
  // outside int64 fails both and goes on to the float form.
  if (auto i = ParseSigned(p, 0)) return Int(*i);
  if (auto u = ParseUnsigned(p, 0)) return Uint(*u);
  if (IsDecimalFloatSyntax(p)) {
    if (auto f = ParseDecimalFloat(p)) {
      Resolved r = Float(*f);
      // Without point or exponent this is a whole number that base 0 refused. "09" is reread in
      // base 10 as 9 and fits; a value beyond int64 leaves literal_fits false.
      r.integer_literal = p.find_first_of(".eE") == std::string_view::npos;
      if (r.integer_literal) {
        if (auto exact = ParseSigned(p, 10)) {
          r.literal_fits = true;
          r.integer = *exact;
        }
      }
      return r;
    }
  }
  // Prefixed forms that carry a sign after the prefix ("0b-1") are read by
  // the reader too; the writer must quote them.
  if (StartsWith(p, "0b")) {
    // The prefix is gone, so the base is given explicitly: "0b-1" parses "-1" in base 2.
    if (auto i = ParseSigned(p.substr(2), 2)) return Int(*i);
    if (auto u = ParseUnsigned(p.substr(2), 2)) return Uint(*u);
  } else if (StartsWith(p, "-0b")) {
    if (auto i = ParseSigned("-" + std::string(p.substr(3)), 2)) return Int(*i);
  }
  if (StartsWith(p, "0o")) {
    if (auto i = ParseSigned(p.substr(2), 8)) return Int(*i);
    if (auto u = ParseUnsigned(p.substr(2), 8)) return Uint(*u);
  } else if (StartsWith(p, "-0o")) {
    if (auto i = ParseSigned("-" + std::string(p.substr(3)), 8)) return Int(*i);
  }
  return Str();
}

bool IsBase60Number(std::string_view s) {
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    size_t n = DigitRun(s, i);
    // A group is one digit, or two of which the first is at most 5: "1:30" passes, "1:60" and
    // "1:300" do not.
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  // Without a colon group, "12" or "12.5" is an ordinary number.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

std::optional<bool> Yaml11Bool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : kTrue) {
    if (w == s) return true;
  }
  for (auto w : kFalse) {
    if (w == s) return false;
  }
  return std::nullopt;
}

// The kind test catches what this reader converts, including empty text, which is null. The other
// tests catch words it keeps as text, such as "1:30" and "no".
bool ReadsAsNonText(std::string_view s) {
  // "=" is YAML 1.1's value key; "<<", its merge key, resolves above.
  return ResolvePlain(s).kind != Kind::kStr || IsBase60Number(s) ||
         Yaml11Bool(s).has_value() || s == "=";
}

}  // namespace talvoro::config::yaml
