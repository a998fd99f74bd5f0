#include "internal/agent/chat_stream.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/format/ascii.h"
#include "internal/format/utf8.h"

namespace talvoro::agent {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the white-space character at the start of s, or 0.
size_t LeadingSpace(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  char32_t cp = 0;
  const size_t n = format::DecodeRune(s, 0, &cp);
  return n != 0 && IsSpace(cp) ? n : 0;
}

// The length of the white-space character at the end of s, or 0.
size_t TrailingSpace(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  // Back to the byte that may start the last character (at most 4 long).
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  const size_t n = format::DecodeRune(s, start, &cp);
  return n == s.size() - start && IsSpace(cp) ? n : 0;
}

// Follows the one path of a stream chunk that is read,
// choices[0].delta.content, through nlohmann's SAX events, so that nothing
// else of the chunk is ever built into a value: whatever its size or depth,
// the chunk costs no more than its content string.
class ChunkReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  const std::optional<std::string>& content() const { return content_; }

  bool null() override {
    // null stands for an absent value: no content along the path below.
    if (role_ == Role::kTop) return false;
    if (role_ != Role::kIgnored) content_.reset();
    return valueDone();
  }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& val) override {
    if (role_ == Role::kContent) {
      content_ = std::move(val);
      return valueDone();
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    switch (role_) {
      case Role::kTop:
        stack_.push_back(Frame::kTop);
        return true;
      case Role::kFirstChoice:
        content_.reset();
        stack_.push_back(Frame::kChoice);
        return true;
      case Role::kDelta:
        // A repeated delta member replaces the earlier one.
        content_.reset();
        stack_.push_back(Frame::kDelta);
        return true;
      case Role::kIgnored:
        stack_.push_back(Frame::kIgnored);
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    switch (role_) {
      case Role::kChoices:
        // A repeated choices member replaces the earlier one.
        content_.reset();
        stack_.push_back(Frame::kChoices);
        role_ = Role::kFirstChoice;
        return true;
      case Role::kIgnored:
        stack_.push_back(Frame::kIgnored);
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& name) override {
    switch (stack_.back()) {
      case Frame::kTop:
        role_ = format::EqualFoldASCII(name, "choices") ? Role::kChoices : Role::kIgnored;
        break;
      case Frame::kChoice:
        role_ = format::EqualFoldASCII(name, "delta") ? Role::kDelta : Role::kIgnored;
        break;
      case Frame::kDelta:
        role_ = format::EqualFoldASCII(name, "content") ? Role::kContent : Role::kIgnored;
        break;
      default:
        role_ = Role::kIgnored;
    }
    return true;
  }

  bool end_object() override { return endContainer(); }
  bool end_array() override { return endContainer(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // What the next value stands for.
  enum class Role { kTop, kChoices, kFirstChoice, kDelta, kContent, kIgnored };
  // The open containers.
  enum class Frame { kTop, kChoices, kChoice, kDelta, kIgnored };

  // A scalar is fine where nothing is read; on the path it has the wrong
  // type, and so has the chunk.
  bool scalar() { return role_ == Role::kIgnored && valueDone(); }

  bool endContainer() {
    stack_.pop_back();
    return valueDone();
  }

  // After a value: members get their role from their key, and every element
  // of choices after the first is ignored.
  bool valueDone() {
    role_ = Role::kIgnored;
    return true;
  }

  Role role_ = Role::kTop;
  std::vector<Frame> stack_;
  std::optional<std::string> content_;
};

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = LeadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::string> ChunkContent(std::string_view chunk) {
  ChunkReader reader;
  // A backend that splits a character across two tokens sends bytes that
  // are not valid UTF-8, which the parser refuses: read each of them as
  // U+FFFD instead, so that the rest of the text still reaches the user.
  std::string repaired;
  if (!format::IsValidUTF8(chunk)) {
    repaired = format::ReplaceInvalidUTF8(chunk);
    chunk = repaired;
  }
  try {
    // strict: the text must be one value and nothing after it.
    if (!nlohmann::json::sax_parse(chunk.begin(), chunk.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a huge chunk: skip it like a broken one
  }
  return reader.content();
}

ChatStreamReader::ChatStreamReader(std::function<void(std::string)> on_text,
                                   std::size_t line_buffer_size)
    : on_text_(std::move(on_text)),
      held_(std::make_unique_for_overwrite<char[]>(line_buffer_size)),
      buffer_size_(line_buffer_size) {}

ChatStreamReader::State ChatStreamReader::Feed(std::string_view bytes) {
  while (state_ == State::kReading && !bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const size_t part = lf == std::string_view::npos ? bytes.size() : lf;
    if (held_size_ + part >= buffer_size_) {
      state_ = State::kLineTooLong;
      held_size_ = 0;
      break;
    }
    if (lf == std::string_view::npos) {
      std::memcpy(held_.get() + held_size_, bytes.data(), part);
      held_size_ += part;
      break;
    }
    if (held_size_ == 0) {
      // The whole line is in this piece: no copy.
      HandleLine(bytes.substr(0, lf));
    } else {
      std::memcpy(held_.get() + held_size_, bytes.data(), part);
      const size_t size = held_size_ + part;
      held_size_ = 0;
      HandleLine(std::string_view(held_.get(), size));
    }
    bytes.remove_prefix(lf + 1);
  }
  return state_;
}

ChatStreamReader::State ChatStreamReader::Finish() {
  if (state_ == State::kReading && held_size_ > 0) {
    const size_t size = held_size_;
    held_size_ = 0;
    HandleLine(std::string_view(held_.get(), size));
  }
  return state_;
}

void ChatStreamReader::HandleLine(std::string_view line) {
  // The carriage return of a CRLF line end is white space like any other.
  line = TrimSpace(line);
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return;  // blank, comment, event, id, retry
  const std::string_view payload = TrimSpace(line.substr(kData.size()));
  if (payload == "[DONE]") {
    state_ = State::kDone;
    return;
  }
  std::optional<std::string> text = ChunkContent(payload);
  if (text && !text->empty()) on_text_(std::move(*text));
}

}  // namespace talvoro::agent
