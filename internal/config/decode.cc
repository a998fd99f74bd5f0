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

  // Walks a mapping's pairs, handing each key and value to take; a
  // sequence or a scalar other than null in its place is a type error, and
  // a mapping with a key given twice is taken not at all.
  template <typename Take>
  void Pairs(size_t id, std::string_view type_name, Take&& take) {
    id = Follow(id);
    const DocNode& n = doc_.node(id);
    if (n.kind == NodeKind::kSequence) return TypeError(id, type_name);
    if (n.kind == NodeKind::kScalar) {
      auto s = ReadScalar(id);
      if (s && s->kind != Kind::kNull) TypeError(id, type_name);
      return;
    }
    if (DuplicateKeys(id)) return;
    for (size_t k = n.first; k != kNoNode && !fatal_;) {
      size_t v = doc_.node(k).next;
      if (v == kNoNode) break;
      if (auto name = TextOf(Follow(k))) take(*name, v);
      k = doc_.node(v).next;
    }
  }

  template <typename Rec>
  void Member(size_t id, Rec& out) {
    using Schema = fields::Schema<Rec>;
    Pairs(id, Schema::kTypeName, [&](const std::string& name, size_t v) {
      // Keys are matched exactly; anything else is skipped with its whole
      // subtree, which is never visited.
      for (const auto& field : Schema::kFields) {
        if (field.key == name) {
          std::visit([&](auto member) { Member(v, out.*member); }, field.member);
          return;
        }
      }
      Unlisted(name, v, out);
    });
  }

  // Keys read but never written, so outside the writer's tables.
  template <typename Rec>
  void Unlisted(const std::string&, size_t, Rec&) {}
  void Unlisted(const std::string& name, size_t v, Config& out) {
    if (name == "owner") OwnerSection(v, out.Owner);
  }

  // The owner section: its own rules for days and times on top of the
  // reader's; a value that breaks them is listed like any type error.
  void OwnerSection(size_t id, Owner& out) {
    Pairs(id, "config.Owner", [&](const std::string& name, size_t v) {
      if (name == "schedule") {
        Schedule(v, out.Schedule);
      } else if (name == "backOff") {
        Pairs(v, "config.BackOff", [&](const std::string& key, size_t w) {
          if (key == "programs") {
            TextList programs;
            Member(w, programs);
            out.BackOff.Programs = programs.value_or(std::vector<std::string>{});
          } else if (key == "cpuPercent") {
            int64_t percent = out.BackOff.CpuPercent;
            const size_t errors = errors_.size();
            Member(w, percent);
            if (errors_.size() != errors) return;
            if (percent < 0 || percent > 100) return TypeError(Follow(w), "config.Percent");
            out.BackOff.CpuPercent = percent;
          }
        });
      } else if (name == "actionToken") {
        Member(v, out.ActionToken);
      }
    });
  }

  void Schedule(size_t id, std::vector<ScheduleSpan>& out) {
    id = Follow(id);
    const DocNode& n = doc_.node(id);
    if (n.kind == NodeKind::kMapping) return Collection(id, "[]config.ScheduleSpan");
    if (n.kind == NodeKind::kScalar) {
      auto s = ReadScalar(id);
      if (s && s->kind == Kind::kNull) {
        out.clear();
      } else if (s) {
        TypeError(id, "[]config.ScheduleSpan");
      }
      return;
    }
    std::vector<ScheduleSpan> spans;
    for (size_t item = n.first; item != kNoNode && !fatal_; item = doc_.node(item).next) {
      const size_t span_id = Follow(item);
      if (doc_.node(span_id).kind == NodeKind::kScalar) {
        auto s = ReadScalar(span_id);
        if (s && s->kind != Kind::kNull) TypeError(span_id, "config.ScheduleSpan");
        continue;
      }
      // Absent members: every day, from midnight to midnight.
      ScheduleSpan span{{0, 1, 2, 3, 4, 5, 6}, 0, 24 * 60};
      Pairs(span_id, "config.ScheduleSpan", [&](const std::string& key, size_t v) {
        if (key == "days") {
          Days(v, span.Days);
        } else if (key == "from") {
          if (auto minute = TimeOfDay(v, false)) span.FromMinute = *minute;
        } else if (key == "to") {
          if (auto minute = TimeOfDay(v, true)) span.ToMinute = *minute;
        }
      });
      spans.push_back(std::move(span));
    }
    out = std::move(spans);
  }

  void Days(size_t id, std::vector<int>& out) {
    id = Follow(id);
    const DocNode& n = doc_.node(id);
    if (n.kind != NodeKind::kSequence) {
      if (n.kind == NodeKind::kMapping) return Collection(id, "[]config.Weekday");
      auto s = ReadScalar(id);
      if (s && s->kind == Kind::kNull) {
        out.clear();
      } else if (s) {
        TypeError(id, "[]config.Weekday");
      }
      return;
    }
    std::vector<int> days;
    bool bad = false;
    for (size_t item = n.first; item != kNoNode && !fatal_; item = doc_.node(item).next) {
      const size_t day_id = Follow(item);
      const size_t errors = errors_.size();
      const std::optional<std::string> name = TextOf(day_id, "config.Weekday");
      if (errors_.size() != errors) bad = true;
      if (!name) continue;  // null, or listed already
      const auto day = Weekday(*name);
      if (!day) {
        TypeError(day_id, "config.Weekday");
        bad = true;
      } else if (std::find(days.begin(), days.end(), *day) == days.end()) {
        days.push_back(*day);
      }
    }
    if (!bad) out = std::move(days);
  }

  // "mon".."sun" or the whole names, in any letter case: 0 Sunday .. 6.
  static std::optional<int> Weekday(std::string_view name) {
    static constexpr std::string_view kNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                                  "thursday", "friday", "saturday"};
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (int d = 0; d < 7; ++d) {
      if (lower == kNames[d] || lower == kNames[d].substr(0, 3)) return d;
    }
    return std::nullopt;
  }

  // "HH:MM", 00:00 to 23:59; as an end also 24:00, and 00:00 as an end is
  // the midnight that ends the day (1440).
  std::optional<int> TimeOfDay(size_t id, bool end) {
    id = Follow(id);
    const std::optional<std::string> text = TextOf(id, "config.TimeOfDay");
    if (!text) return std::nullopt;
    const auto digit = [&](size_t i) { return (*text)[i] >= '0' && (*text)[i] <= '9'; };
    if (text->size() == 5 && digit(0) && digit(1) && (*text)[2] == ':' && digit(3) && digit(4)) {
      const int hours = ((*text)[0] - '0') * 10 + ((*text)[1] - '0');
      const int minutes = ((*text)[3] - '0') * 10 + ((*text)[4] - '0');
      const int at = hours * 60 + minutes;
      if (minutes < 60 && at < 24 * 60) return end && at == 0 ? 24 * 60 : at;
      if (end && at == 24 * 60) return at;
    }
    TypeError(id, "config.TimeOfDay");
    return std::nullopt;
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
