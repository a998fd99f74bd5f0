// Decode: maps the first YAML document onto a Config. Syntax comes from
// libyaml (document.cc); what a scalar means, which keys count, and the
// collected list of type errors are decided here.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/document.h"
#include "internal/config/fields.h"
#include "internal/config/yaml_scalar.h"
#include "internal/config/text.h"
#include "internal/format/format.h"

namespace talvoro::config {
namespace {

using yaml::DocNode;
using yaml::Document;
using yaml::Kind;
using yaml::kNoNode;
using yaml::NodeKind;

// A file with thousands of copies of one key would otherwise produce a
// number of error lines quadratic in its size.
constexpr size_t kMaxErrors = 1000;

// Work done through aliases beyond the file's own size. Each use of an
// alias copies or walks the anchored node again, so a few lines of aliases
// to aliases could otherwise cost gigabytes ("billion laughs").
constexpr size_t kAliasAllowance = size_t{1} << 20;

// A scalar as the reader understands it.
struct Scalar {
  Kind kind = Kind::kStr;
  yaml::Resolved resolved;
  // For kStr: the text a text member takes (the Base64-decoded bytes of a
  // !!binary scalar, otherwise the scalar as written).
  std::string text;
};

bool IsResolvableTag(std::string_view tag) {
  return tag == "!!str" || tag == "!!bool" || tag == "!!int" || tag == "!!float" ||
         tag == "!!null" || tag == "!!timestamp";
}

class Decoder {
 public:
  explicit Decoder(const Document& doc)
      : doc_(doc), alias_budget_(kAliasAllowance + doc.text_bytes()) {}

  void Decode(Config& cfg) {
    if (doc_.root() != kNoNode) Member(doc_.root(), cfg);
  }

  Status Finish() const {
    if (fatal_) return Fail(*fatal_);
    if (errors_.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& line : errors_) msg += "\n  " + line;
    return Fail(std::move(msg));
  }

 private:
  // The tag a node reads with: its explicit tag, else !!str for a quoted or
  // block scalar, else what its plain text resolves to.
  std::string NodeTag(const DocNode& n) const {
    std::string_view explicit_tag = doc_.tag(n);
    if (!explicit_tag.empty()) return std::string(explicit_tag);
    switch (n.kind) {
      case NodeKind::kSequence: return "!!seq";
      case NodeKind::kMapping: return "!!map";
      case NodeKind::kScalar:
      case NodeKind::kAlias: break;
    }
    if (!n.plain) return "!!str";
    return std::string(yaml::ShortTag(yaml::ResolvePlain(doc_.text(n)).kind));
  }

  // The node itself, or for an alias the anchored node, charged to the
  // alias budget by what reading it again costs.
  size_t Follow(size_t id) {
    const DocNode& n = doc_.node(id);
    if (n.kind != NodeKind::kAlias) return id;
    const DocNode& target = doc_.node(n.first);
    size_t cost = 1 + target.text_size + target.children;
    if (cost > alias_budget_ && !fatal_) {
      fatal_ = Error("yaml: document contains excessive aliasing");
    }
    alias_budget_ -= std::min(cost, alias_budget_);
    return n.first;
  }

  void AddError(std::string line) {
    if (errors_.size() < kMaxErrors) errors_.push_back(std::move(line));
  }

  void TypeError(size_t id, std::string_view type_name) {
    const DocNode& n = doc_.node(id);
    std::string tag = NodeTag(n);
    std::string value;
    if (tag != "!!seq" && tag != "!!map") {
      std::string_view text = doc_.text(n);
      if (text::CountRunes(text) > 10) {
        value = " `" + std::string(text::FirstRunes(text, 7)) + "...`";
      } else {
        value = " `" + std::string(text) + "`";
      }
    }
    AddError("line " + std::to_string(n.line) + ": cannot unmarshal " + tag + value + " into " +
             std::string(type_name));
  }

  // Reads a scalar node. nullopt after a fault that ends the decoding.
  std::optional<Scalar> ReadScalar(size_t id) {
    const DocNode& n = doc_.node(id);
    std::string_view raw = doc_.text(n);
    std::string_view tag = doc_.tag(n);
    Scalar s;
    if (tag.empty()) {
      if (!n.plain) {
        s.text = std::string(raw);
        return s;
      }
      s.resolved = yaml::ResolvePlain(raw);
      s.kind = s.resolved.kind;
      if (s.kind == Kind::kStr || s.kind == Kind::kMerge) s.text = std::string(raw);
      return s;
    }
    if (tag == "!!binary") {
      auto bytes = text::Base64Decode(raw);
      if (!bytes) {
        fatal_ = Error("yaml: !!binary value contains invalid base64 data");
        return std::nullopt;
      }
      s.text = std::move(*bytes);
      return s;
    }
    if (tag == "!!str" || !IsResolvableTag(tag)) {
      // A tag this reader has no meaning for leaves the text as it is.
      s.text = std::string(raw);
      return s;
    }
    s.resolved = yaml::ResolvePlain(raw, tag == "!!timestamp");
    s.kind = s.resolved.kind;
    std::string_view got = yaml::ShortTag(s.kind);
    if (got == tag) {
      if (s.kind == Kind::kStr) s.text = std::string(raw);
      return s;
    }
    if (tag == "!!float" && s.kind == Kind::kInt) {
      s.kind = Kind::kFloat;
      s.resolved.real = static_cast<double>(s.resolved.integer);
      return s;
    }
    fatal_ = Error("yaml: cannot decode " + std::string(got) + " `" + std::string(raw) +
                   "` as a " + std::string(tag));
    return std::nullopt;
  }

  // Reports every key given twice in the mapping, in the order of the pairs
  // (first occurrence, later occurrence). True when there was any.
  bool DuplicateKeys(size_t id) {
    struct Key {
      NodeKind kind;
      std::string_view text;
      size_t line;
      size_t group;
    };
    std::vector<Key> keys;
    for (size_t k = doc_.node(id).first; k != kNoNode;) {
      const DocNode& kn = doc_.node(k);
      keys.push_back({kn.kind, kn.kind == NodeKind::kScalar || kn.kind == NodeKind::kAlias
                                   ? doc_.text(kn)
                                   : std::string_view(),
                      kn.line, 0});
      if (kn.next == kNoNode) break;
      k = doc_.node(kn.next).next;
    }
    struct KeyHash {
      size_t operator()(const std::pair<NodeKind, std::string_view>& p) const {
        return std::hash<std::string_view>()(p.second) ^ static_cast<size_t>(p.first);
      }
    };
    std::unordered_map<std::pair<NodeKind, std::string_view>, size_t, KeyHash> group_of;
    std::vector<std::vector<size_t>> groups;
    std::vector<size_t> rank(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      auto [it, inserted] = group_of.try_emplace({keys[i].kind, keys[i].text}, groups.size());
      if (inserted) groups.emplace_back();
      keys[i].group = it->second;
      rank[i] = groups[it->second].size();
      groups[it->second].push_back(i);
    }
    if (groups.size() == keys.size()) return false;
    for (size_t i = 0; i < keys.size() && errors_.size() < kMaxErrors; ++i) {
      const auto& later = groups[keys[i].group];
      for (size_t r = rank[i] + 1; r < later.size() && errors_.size() < kMaxErrors; ++r) {
        const Key& again = keys[later[r]];
        AddError("line " + std::to_string(again.line) + ": mapping key " +
                 format::Quote(again.text) + " already defined at line " +
                 std::to_string(keys[i].line));
      }
    }
    return true;
  }

  // A sequence or mapping where a single value belongs.
  void Collection(size_t id, std::string_view type_name) {
    if (doc_.node(id).kind == NodeKind::kMapping && DuplicateKeys(id)) return;
    TypeError(id, type_name);
  }

  // The text of a scalar for a text member; nullopt for null (the member
  // keeps its value) or after an error.
  std::optional<std::string> TextOf(size_t id, std::string_view type_name = "string") {
    if (doc_.node(id).kind != NodeKind::kScalar) {
      Collection(id, type_name);
      return std::nullopt;
    }
    auto s = ReadScalar(id);
    if (!s || s->kind == Kind::kNull) return std::nullopt;
    if (s->kind == Kind::kStr) return std::move(s->text);
    return std::string(doc_.text(doc_.node(id)));
  }

  void Member(size_t id, std::string& out) {
    if (auto t = TextOf(Follow(id))) out = std::move(*t);
  }

  void Member(size_t id, int64_t& out) {
    id = Follow(id);
    if (doc_.node(id).kind != NodeKind::kScalar) return Collection(id, "int64");
    auto s = ReadScalar(id);
    if (!s) return;
    constexpr double kTwo63 = 9223372036854775808.0;
    switch (s->kind) {
      case Kind::kNull:
        return;
      case Kind::kInt:
        out = s->resolved.integer;
        return;
      case Kind::kFloat: {
        if (s->resolved.integer_literal) {
          if (!s->resolved.literal_fits) break;
          out = s->resolved.integer;
          return;
        }
        double f = s->resolved.real;
        // Cut toward zero; NaN fails both comparisons.
        if (f >= -kTwo63 && f < kTwo63) {
          out = static_cast<int64_t>(f);
          return;
        }
        break;
      }
      default:
        break;
    }
    TypeError(id, "int64");
  }

  void Member(size_t id, bool& out) {
    id = Follow(id);
    if (doc_.node(id).kind != NodeKind::kScalar) return Collection(id, "bool");
    auto s = ReadScalar(id);
    if (!s) return;
    if (s->kind == Kind::kNull) return;
    if (s->kind == Kind::kBool) {
      out = s->resolved.boolean;
      return;
    }
    if (s->kind == Kind::kStr || s->kind == Kind::kMerge) {
      // The YAML 1.1 words, taken only where a boolean is expected.
      if (const std::optional<bool> word = yaml::Yaml11Bool(s->text)) {
        out = *word;
        return;
      }
    }
    TypeError(id, "bool");
  }

  void Member(size_t id, TextList& out) {
    id = Follow(id);
    const DocNode& n = doc_.node(id);
    if (n.kind == NodeKind::kMapping) return Collection(id, "[]string");
    if (n.kind == NodeKind::kScalar) {
      auto s = ReadScalar(id);
      if (!s) return;
      if (s->kind == Kind::kNull) {
        out = std::nullopt;
        return;
      }
      return TypeError(id, "[]string");
    }
    std::vector<std::string> items;
    for (size_t item = n.first; item != kNoNode && !fatal_; item = doc_.node(item).next) {
      // Null items and items of the wrong kind are left out.
      if (auto t = TextOf(Follow(item))) items.push_back(std::move(*t));
    }
    out = std::move(items);
  }

  template <typename Rec>
  void Member(size_t id, Rec& out) {
    using Schema = fields::Schema<Rec>;
    id = Follow(id);
    const DocNode& n = doc_.node(id);
    if (n.kind == NodeKind::kSequence) return TypeError(id, Schema::kTypeName);
    if (n.kind == NodeKind::kScalar) {
      auto s = ReadScalar(id);
      if (s && s->kind != Kind::kNull) TypeError(id, Schema::kTypeName);
      return;
    }
    if (DuplicateKeys(id)) return;
    for (size_t k = n.first; k != kNoNode && !fatal_;) {
      size_t v = doc_.node(k).next;
      if (v == kNoNode) break;
      if (auto name = TextOf(Follow(k))) {
        // Keys are matched exactly; anything else is skipped with its whole
        // subtree, which is never visited.
        for (const auto& field : Schema::kFields) {
          if (field.key == *name) {
            std::visit([&](auto member) { Member(v, out.*member); }, field.member);
            break;
          }
        }
      }
      k = doc_.node(v).next;
    }
  }

  const Document& doc_;
  std::vector<std::string> errors_;
  std::optional<Error> fatal_;
  size_t alias_budget_;
};

}  // namespace

Result<Config> Decode(std::string_view yaml) {
  auto doc = yaml::Document::Parse(yaml);
  if (!doc) return Fail(std::move(doc.error()));
  Config cfg;
  Decoder decoder(*doc);
  decoder.Decode(cfg);
  if (auto st = decoder.Finish(); !st) return Fail(std::move(st.error()));
  return cfg;
}

}  // namespace talvoro::config
