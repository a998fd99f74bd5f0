#include "internal/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/format/utf8.h"

namespace talvoro::json {
namespace {

// Builds the value from nlohmann's SAX events. A handler of our own (rather
// than nlohmann's DOM parser) lets us refuse anything but an object at the
// top (unless any_top), stop at kMaxDepth before the value grows, and turn
// every number into a double as it arrives.
class ObjectBuilder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit ObjectBuilder(bool any_top = false) : any_top_(any_top) {}

  Value& root() { return root_; }

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  // The lexer reports a number with a minus sign through number_integer, so
  // a 0 arriving here was written "-0"; it must stay a negative zero.
  bool number_integer(Value::number_integer_t n) {
    return Put(Value(n == 0 ? -0.0 : static_cast<double>(n)));
  }
  bool number_unsigned(Value::number_unsigned_t n) {
    return Put(Value(static_cast<double>(n)));
  }
  bool number_float(Value::number_float_t d, const string_t& /*text*/) {
    return Put(Value(d));
  }
  bool string(string_t& s) { return Put(Value(std::move(s))); }
  bool binary(binary_t& /*b*/) { return false; }

  bool start_object(std::size_t /*size*/) { return Open(Value::object()); }
  bool key(string_t& k) {
    pending_key_ = &stack_.back()->operator[](std::move(k));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return Open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*e*/) {
    return false;
  }

 private:
  // Places v where the grammar says the next value goes and returns it.
  Value* Place(Value v) {
    if (stack_.empty()) return nullptr;  // a scalar at the top
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *pending_key_ = std::move(v);
    return pending_key_;
  }

  bool Put(Value v) {
    if (stack_.empty() && any_top_ && !started_) {
      started_ = true;
      root_ = std::move(v);
      return true;
    }
    return Place(std::move(v)) != nullptr;
  }

  bool Open(Value container) {
    if (stack_.empty()) {
      if (started_ || (!any_top_ && !container.is_object())) return false;
      started_ = true;
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
    Value* placed = Place(std::move(container));
    stack_.push_back(placed);
    return true;
  }

  Value root_;
  // The open containers, innermost last. Pointers stay valid: a container
  // only gains members while it is innermost, and its parent does not
  // change while it is open.
  std::vector<Value*> stack_;
  Value* pending_key_ = nullptr;
  bool any_top_;
  bool started_ = false;
};

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = format::DecodeRune(s, i, &cp);
      if (n == 0) {
        // One replacement per bad byte; the next byte gets its own chance
        // to start a valid sequence.
        out += "\\ufffd";
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Valid JSON, but line terminators in JavaScript source.
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that the text can be embedded in HTML unchanged.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// ---- numbers ----------------------------------------------------------------

template <typename Int>
void WriteInteger(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The shortest decimal digits that read back as d, with the power of ten of
// the first digit: 1234.5 gives "12345" and 3.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Decimal ShortestDecimal(double d) {
  // Scientific notation gives the shortest round-trip digits in every range;
  // the fixed notation of std::to_chars would print integers above 2^53
  // exactly instead ("1152921504606846976" where "1152921504606847000" is
  // the shortest that reads back).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  Decimal dec;
  if (!s.empty() && s.front() == '-') {
    dec.negative = true;
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') dec.digits += c;
  }
  std::string_view exp = s.substr(e + 1);
  const bool exp_negative = exp.front() == '-';
  exp.remove_prefix(1);  // the sign is always there
  int value = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), value);
  dec.exponent = exp_negative ? -value : value;
  return dec;
}

void AppendFixed(std::string& out, const Decimal& dec) {
  if (dec.negative) out += '-';
  const int n = static_cast<int>(dec.digits.size());
  if (dec.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.exponent - 1), '0');
    out += dec.digits;
    return;
  }
  const int int_digits = dec.exponent + 1;
  if (n <= int_digits) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(int_digits - n), '0');
  } else {
    out.append(dec.digits, 0, static_cast<std::size_t>(int_digits));
    out += '.';
    out.append(dec.digits, static_cast<std::size_t>(int_digits));
  }
}

// "d.ddd" + "e" + sign + exponent, with at least min_exp_digits digits.
void AppendExponent(std::string& out, const Decimal& dec, int min_exp_digits) {
  if (dec.negative) out += '-';
  out += dec.digits[0];
  if (dec.digits.size() > 1) {
    out += '.';
    out.append(dec.digits, 1);
  }
  out += 'e';
  out += dec.exponent < 0 ? '-' : '+';
  std::string exp = std::to_string(dec.exponent < 0 ? -dec.exponent : dec.exponent);
  if (static_cast<int>(exp.size()) < min_exp_digits) {
    exp.insert(0, static_cast<std::size_t>(min_exp_digits) - exp.size(), '0');
  }
  out += exp;
}

// A double as the control-message writer puts it: plain decimal from 1e-6
// up to below 1e21, exponent form outside, the way JavaScript numbers read.
void WriteJSONDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const Decimal dec = ShortestDecimal(d);
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExponent(out, dec, 1);
  } else {
    AppendFixed(out, dec);
  }
}

// A double in the general printing form (shortest %g): exponent form when
// the exponent is below -4 or 6 and above, with two exponent digits at least.
void WriteGeneralDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  const Decimal dec = ShortestDecimal(d);
  if (d != 0 && (dec.exponent < -4 || dec.exponent >= 6)) {
    AppendExponent(out, dec, 2);
  } else {
    AppendFixed(out, dec);
  }
}

void WriteScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      WriteInteger(out, v.get<Value::number_integer_t>());
      break;
    case Value::value_t::number_unsigned:
      WriteInteger(out, v.get<Value::number_unsigned_t>());
      break;
    case Value::value_t::number_float:
      WriteJSONDouble(out, v.get<double>());
      break;
    case Value::value_t::string:
      WriteString(out, v.get_ref<const Value::string_t&>());
      break;
    default:  // null; discarded and binary values have no JSON form
      out += "null";
  }
}

}  // namespace

namespace {

std::optional<Value> Parse(std::string_view text, bool any_top) {
  // nlohmann skips a leading byte-order mark; it is not white space, so the
  // text would not be exactly one value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  ObjectBuilder builder(any_top);
  try {
    if (!Value::sax_parse(text, &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(builder.root());
}

}  // namespace

std::optional<Value> ParseObject(std::string_view text) { return Parse(text, false); }

std::optional<Value> ParseValue(std::string_view text) { return Parse(text, true); }

std::string Write(const Value& v) {
  std::string out;
  // An explicit stack instead of recursion: values built from received
  // messages may be nested hundreds of levels deep.
  struct Frame {
    const Value* container;
    Value::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  const auto open = [&](const Value& value) {
    if (value.is_object() || value.is_array()) {
      out += value.is_object() ? '{' : '[';
      stack.push_back(Frame{&value, value.cbegin(), true});
    } else {
      WriteScalar(out, value);
    }
  };

  open(v);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.container->is_object()) {
      WriteString(out, top.next.key());
      out += ':';
    }
    const Value& child = *top.next;
    ++top.next;
    open(child);  // may grow the stack; top is not used after this
  }
  return out;
}

std::string FormatValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::number_float: {
      std::string out;
      WriteGeneralDouble(out, v.get<double>());
      return out;
    }
    default:
      return Write(v);
  }
}

}  // namespace talvoro::json
