// The first YAML document of a text as a tree of nodes, read with libyaml's
// event parser. The nodes live in one flat array that refers by index, so
// neither building nor freeing the tree recurses, however deep the nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::config::yaml {

inline constexpr size_t kNoNode = SIZE_MAX;

// libyaml's scanner spends time proportional to the nesting depth on every
// token, so a file of nothing but "[" would take hours; no configuration
// comes near this depth.
inline constexpr size_t kMaxDepth = 10000;

enum class NodeKind : uint8_t { kScalar, kSequence, kMapping, kAlias };

struct DocNode {
  NodeKind kind = NodeKind::kScalar;
  bool plain = false;    // a scalar without quotes or block indicator
  size_t line = 0;       // 1-based line where the node starts
  size_t tag = 0;        // index into the document's tags; 0 means none
  size_t text_begin = 0;  // scalar value, or the anchor name of an alias
  size_t text_size = 0;
  // Sequence items, or mapping keys and values in turn; for an alias, the
  // anchored node it stands for.
  size_t first = kNoNode;
  size_t next = kNoNode;  // the following sibling
  size_t children = 0;
};

class Document {
 public:
  // Reads the first document of input. A syntax error stops the reading and
  // comes back as "yaml: line N: <problem>"; an alias to an anchor not yet
  // defined is an error too, and so is nesting deeper than kMaxDepth. An
  // input without a document gives an empty one.
  static Result<Document> Parse(std::string_view input);

  size_t root() const { return root_; }
  const DocNode& node(size_t id) const { return nodes_[id]; }
  std::string_view text(const DocNode& n) const {
    return std::string_view(texts_).substr(n.text_begin, n.text_size);
  }
  // The explicit tag in short form ("!!str", "!local"), or "".
  std::string_view tag(const DocNode& n) const { return tags_[n.tag]; }
  size_t text_bytes() const { return texts_.size(); }

 private:
  std::vector<DocNode> nodes_;
  std::string texts_;
  std::vector<std::string> tags_{""};
  size_t root_ = kNoNode;
};

}  // namespace talvoro::config::yaml
