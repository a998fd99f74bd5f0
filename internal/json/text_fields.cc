#include "internal/json/text_fields.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/format/ascii.h"

namespace talvoro::json {
namespace {

using Json = nlohmann::json;

// Follows nlohmann's SAX events and keeps only what the fields want: the
// depth tells the members of the top-level object (depth 1) from everything
// nested in them, which is skipped without being built.
class FieldSink {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit FieldSink(std::span<const TextField> fields) : fields_(fields) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() { return OnValue(Kind::kNull); }
  bool boolean(bool) { return OnValue(Kind::kBoolean); }
  bool number_integer(Json::number_integer_t) { return OnValue(Kind::kNumber); }
  bool number_unsigned(Json::number_unsigned_t) { return OnValue(Kind::kNumber); }
  bool number_float(Json::number_float_t, const string_t&) { return OnValue(Kind::kNumber); }
  bool string(string_t& s) { return OnValue(Kind::kString, &s); }
  bool binary(binary_t&) { return false; }  // not in JSON text

  bool start_object(std::size_t) {
    if (!OnValue(Kind::kObject)) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1) target_ = Match(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!OnValue(Kind::kArray)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = "json: " + Describe(e.what());
    return false;
  }

 private:
  enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };

  static const char* Name(Kind k) {
    switch (k) {
      case Kind::kNull: return "null";
      case Kind::kBoolean: return "boolean";
      case Kind::kNumber: return "number";
      case Kind::kString: return "string";
      case Kind::kObject: return "object";
      case Kind::kArray: return "array";
    }
    return "value";
  }

  // A value starts: at the top, as a member of the top-level object, or
  // deeper (skipped). text is the value of a string.
  bool OnValue(Kind kind, string_t* text = nullptr) {
    if (depth_ == 0) {
      // A top-level null decodes into nothing, as a null member does.
      if (kind == Kind::kObject || kind == Kind::kNull) return true;
      return Fail(std::string("json: cannot decode ") + Article(kind) + Name(kind) +
                  " into a record");
    }
    if (depth_ != 1 || target_ == nullptr) return true;
    const TextField* field = std::exchange(target_, nullptr);
    switch (kind) {
      case Kind::kString:
        *field->value = std::move(*text);
        return true;
      case Kind::kNull:
        return true;
      default:
        return Fail("json: member \"" + std::string(field->name) + "\" is " + Article(kind) +
                    Name(kind) + ", not a string");
    }
  }

  static const char* Article(Kind k) {
    return k == Kind::kObject || k == Kind::kArray ? "an " : "a ";
  }

  const TextField* Match(std::string_view name) const {
    for (const TextField& f : fields_) {
      if (format::EqualFoldASCII(f.name, name)) return &f;
    }
    return nullptr;
  }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // nlohmann's message without its "[json.exception.parse_error.101] "
  // prefix and without the offending token it repeats ("; last read: '...'"),
  // which can be most of a huge body and need not be UTF-8.
  static std::string Describe(std::string_view what) {
    if (what.substr(0, 1) == "[") {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    std::string out(what);
    constexpr std::string_view kLastRead = "; last read: '";
    const size_t from = out.find(kLastRead);
    if (from != std::string::npos) {
      // What follows the token is one of nlohmann's fixed "; expected ..."
      // texts, which never hold this sequence themselves.
      const size_t closing = out.rfind("'; expected ");
      std::string tail;
      if (closing != std::string::npos && closing >= from + kLastRead.size()) {
        tail = out.substr(closing + 1);
      }
      out = out.substr(0, from) + tail;
    }
    // "number overflow parsing '1e500'": the number can be as long.
    if (out.rfind("number overflow", 0) == 0) out = "number overflow";
    return out;
  }

  std::span<const TextField> fields_;
  int depth_ = 0;
  const TextField* target_ = nullptr;  // field of the member whose value comes next
  std::optional<std::string> error_;
};

}  // namespace

Status DecodeTextFields(std::string_view text, std::span<const TextField> fields) {
  // nlohmann would skip a leading byte-order mark, which is not part of a
  // JSON text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Fail("json: parse error at line 1, column 1: byte-order mark before the value");
  }
  FieldSink sink(fields);
  try {
    if (Json::sax_parse(text, &sink, Json::input_format_t::json, /*strict=*/true)) return {};
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return Fail(sink.error().value_or("json: invalid JSON"));
}

}  // namespace talvoro::json
