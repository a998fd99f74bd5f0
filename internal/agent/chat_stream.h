// Reading a streamed chat completion: the answer body of an OpenAI-compatible
// backend, in the server-sent-events form, fed in as it arrives and turned
// into the pieces of text to relay.
//
// A pure unit: bytes in, text pieces out, no I/O, so that every rule can be
// shown with a table of inputs and the reader can be fuzzed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro::agent {

// White space as the Unicode White_Space property has it (ASCII blanks and
// controls \t \n \v \f \r, NEL, no-break space, the Unicode spaces, line and
// paragraph separators) removed from both ends. Bytes that are not valid
// UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// The text a stream chunk carries: the first element of `choices`, its
// `delta`, its `content`, member names matched regardless of letter case.
// nullopt when the text is not one JSON value, when a value on that path has
// another type (choices not an array, an element or delta not an object,
// content not a string), or when there is no content (choices absent, null
// or empty; delta or content absent or null). Other members and further
// elements of choices are not looked at; of repeated members the last
// counts.
std::optional<std::string> ChunkContent(std::string_view chunk);

class ChatStreamReader {
 public:
  // The line buffer, allocated whole when the reader is made and never
  // enlarged. A line of this many bytes or more before its line feed ends
  // the reading.
  static constexpr std::size_t kLineBufferSize = 1 << 20;

  enum class State {
    kReading,      // wants more
    kDone,         // "data: [DONE]" was read; the rest of the body is not
    kLineTooLong,  // a line reached the line buffer's size
  };

  // on_text receives each non-empty piece of content, at once, in order.
  // line_buffer_size (at least 1) replaces kLineBufferSize where a smaller
  // limit is wanted: the fuzz target, which makes two readers per input and
  // must reach the limit with inputs of a few kilobytes.
  explicit ChatStreamReader(std::function<void(std::string)> on_text,
                            std::size_t line_buffer_size = kLineBufferSize);

  // Takes the next bytes of the body. Lines that end in them are handled
  // before it returns. Once the state is no longer kReading, further calls
  // do nothing.
  State Feed(std::string_view bytes);
  // The body has ended, normally or broken off: handles a last line that
  // lacks its line feed.
  State Finish();

  State state() const { return state_; }

 private:
  void HandleLine(std::string_view line);

  std::function<void(std::string)> on_text_;
  // Holds the start of a line that has not ended yet. Allocated without
  // being written, so that only the pages a long line reaches ever become
  // resident.
  std::unique_ptr<char[]> held_;
  std::size_t buffer_size_;
  std::size_t held_size_ = 0;
  State state_ = State::kReading;
};

}  // namespace talvoro::agent
