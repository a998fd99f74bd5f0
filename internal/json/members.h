// Reading single members of a parsed control message or answer: what the
// readers of the node and the hub look up, one way for all of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace talvoro::json {

// The member name of object; nullptr when v is not an object or has no such
// member.
inline const Value* Member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// The member as a copy; null when absent (or v is not an object).
inline Value MemberOrNull(const Value& v, std::string_view name) {
  const Value* m = Member(v, name);
  return m != nullptr ? *m : Value(nullptr);
}

// The member's text when it is a string; nullopt when absent or of another
// kind.
inline std::optional<std::string> StringMember(const Value& v, std::string_view name) {
  const Value* m = Member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The member's text when it is a string, else the empty string.
inline std::string StringMemberOrEmpty(const Value& v, std::string_view name) {
  return StringMember(v, name).value_or(std::string());
}

}  // namespace talvoro::json
