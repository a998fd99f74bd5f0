/*
 * Parse pulls events from libyaml one at a time and appends a node for each scalar, alias and
 * opened collection. A stack of open collections tells which node is the parent of the next one,
 * and siblings are chained by index. Text, tags and anchor names are copied before their event is
 * released, so the finished document does not depend on the input or the parser. Parser and Event
 * tie libyaml's C structures to scopes, so the early returns on errors release them too.
 */
#include "internal/config/document.h"

#include <yaml.h>

#include <unordered_map>

namespace talvoro::config::yaml {
namespace {

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&p_) != 0; }
  // The C structure holds pointers to buffers libyaml allocated, so a copy would free them a
  // second time.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // The zeroed e_ is a YAML_NO_EVENT, for which the delete frees nothing, so an Event that was
  // never filled can be destroyed as well.
  ~Event() { yaml_event_delete(&e_); }
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }

 private:
  yaml_event_t e_{};
};

Error SyntaxError(const yaml_parser_t& p) {
  std::string where;
  // A reader error (bad encoding) has an offset but no line; a memory error
  // has neither.
  if (p.error != YAML_READER_ERROR && p.error != YAML_MEMORY_ERROR &&
      p.error != YAML_NO_ERROR) {
    // Marks count lines from 0, hence the + 1 below. When there is a context, its mark is used in
    // place of the problem's own.
    size_t line = p.context != nullptr ? p.context_mark.line : p.problem_mark.line;
    where = "line " + std::to_string(line + 1) + ": ";
  }
  const char* problem = p.problem;
  if (problem == nullptr || *problem == '\0') {
    return Error("yaml: " + where + "unknown problem parsing YAML content");
  }
  return Error("yaml: " + where + problem);
}

// "tag:yaml.org,2002:str" becomes "!!str"; a tag without the prefix, such as "!local", comes back
// as it is.
std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.substr(0, kPrefix.size()) == kPrefix) {
    return "!!" + std::string(tag.substr(kPrefix.size()));
  }
  return std::string(tag);
}

std::string_view View(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

Result<Document> Document::Parse(std::string_view input) {
  Parser parser;
  if (!parser.ok()) return Fail(SyntaxError(*parser.get()));
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());

  Document doc;
  // Slot 0 of tags_ stands for no tag, so the first distinct tag gets index 1 and later uses of it
  // share that index.
  std::unordered_map<std::string, size_t> tag_ids;
  std::unordered_map<std::string, size_t> anchors;
  struct Open {
    size_t node;
    size_t last_child;
  };
  std::vector<Open> open;

  // Appends a node and links it under the innermost open collection. For {a: 1, b: 2} the mapping
  // is node 0 and a, 1, b, 2 are nodes 1 to 4: the mapping has first 1 and children 4, and next
  // leads from 1 to 4.
  auto add = [&](NodeKind kind, const yaml_event_t& ev, std::string_view tag,
                 std::string_view text, std::string_view anchor) {
    size_t id = doc.nodes_.size();
    DocNode n;
    n.kind = kind;
    n.line = ev.start_mark.line + 1;
    // "!" is the non-specific tag: the node then reads as if untagged.
    if (!tag.empty() && tag != "!") {
      std::string short_tag = ShortTag(tag);
      auto [it, inserted] = tag_ids.try_emplace(short_tag, doc.tags_.size());
      if (inserted) doc.tags_.push_back(short_tag);
      n.tag = it->second;
    }
    n.text_begin = doc.texts_.size();
    n.text_size = text.size();
    doc.texts_.append(text);
    doc.nodes_.push_back(n);
    // A repeated anchor replaces the earlier one, for the aliases that follow. A collection is
    // registered before its items are read, so an alias inside it can point back to it; code that
    // follows aliases must expect cycles.
    if (!anchor.empty()) anchors[std::string(anchor)] = id;
    if (open.empty()) {
      doc.root_ = id;
    } else {
      Open& parent = open.back();
      ++doc.nodes_[parent.node].children;
      if (parent.last_child == kNoNode) {
        doc.nodes_[parent.node].first = id;
      } else {
        doc.nodes_[parent.last_child].next = id;
      }
      parent.last_child = id;
    }
    return id;
  };

  for (;;) {
    Event ev;
    if (!yaml_parser_parse(parser.get(), ev.get())) {
      return Fail(SyntaxError(*parser.get()));
    }
    const yaml_event_t& e = *ev;
    // Checked before the collection is added: kMaxDepth levels may be open at once, and the next
    // start event fails.
    if ((e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) &&
        open.size() >= kMaxDepth) {
      return Fail("yaml: line " + std::to_string(e.start_mark.line + 1) +
                  ": exceeded max depth of " + std::to_string(kMaxDepth));
    }
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value),
                               e.data.scalar.length);
        size_t id = add(NodeKind::kScalar, e, View(e.data.scalar.tag), value,
                        View(e.data.scalar.anchor));
        doc.nodes_[id].plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string_view name = View(e.data.alias.anchor);
        auto it = anchors.find(std::string(name));
        if (it == anchors.end()) {
          return Fail("yaml: unknown anchor '" + std::string(name) + "' referenced");
        }
        size_t target = it->second;
        size_t id = add(NodeKind::kAlias, e, "", name, "");
        // An alias keeps children at 0; first leads to the target, not to a child of its own.
        doc.nodes_[id].first = target;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        // The argument is evaluated before the push, so add still sees the enclosing collection on
        // top of the stack and links the new node there.
        open.push_back({add(NodeKind::kSequence, e, View(e.data.sequence_start.tag), "",
                            View(e.data.sequence_start.anchor)),
                        kNoNode});
        break;
      case YAML_MAPPING_START_EVENT:
        open.push_back({add(NodeKind::kMapping, e, View(e.data.mapping_start.tag), "",
                            View(e.data.mapping_start.anchor)),
                        kNoNode});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) open.pop_back();
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_NO_EVENT:
        // Only the first document counts; whatever follows is not read.
        return doc;
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        break;
    }
  }
}

}  // namespace talvoro::config::yaml
