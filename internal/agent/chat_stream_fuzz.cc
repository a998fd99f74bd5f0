// libFuzzer target for the chat stream reader: whatever a backend sends, the
// reader neither crashes nor grows beyond its line buffer, how the bytes
// happen to be cut into pieces never changes what it relays, and what it
// relays is what a plain line-by-line reading of the whole body gives.
// Every stream chunk met on the way is also checked against a full parse.
//
// Input: the first byte picks the piece size, the second the line buffer's
// size (1 to 4081 bytes, so that inputs of a few kilobytes reach the limit;
// the node's 1 MiB buffer follows the same code), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/chat_stream.h"
#include "fuzz/repeated_names.h"
#include "internal/format/ascii.h"
#include "internal/format/utf8.h"

namespace {

using talvoro::agent::ChatStreamReader;
using State = ChatStreamReader::State;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// TrimSpace returns a part of its input that has nothing left to trim.
std::string_view CheckedTrim(std::string_view s) {
  const std::string_view t = talvoro::agent::TrimSpace(s);
  Check(t.size() <= s.size(), "trim grew");
  if (!t.empty()) {
    Check(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(),
          "trim left its input");
    Check(!IsASCIISpace(t.front()) && !IsASCIISpace(t.back()), "trim left a blank");
  }
  Check(talvoro::agent::TrimSpace(t).size() == t.size(), "trim not idempotent");
  return t;
}

// The member of obj whose name folds to name; nullptr when there is none.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  for (const auto& [key, value] : obj.items()) {
    if (talvoro::format::EqualFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

// ChunkContent agrees with a full parse: what it takes is valid JSON (once
// invalid UTF-8 is replaced), and where no object repeats a member name (in
// any letter case; the full parse loses the order of such repeats) the
// content is exactly the string at
// choices[0].delta.content, when every step has the right type.
std::optional<std::string> CheckedChunk(std::string_view chunk) {
  const std::optional<std::string> got = talvoro::agent::ChunkContent(chunk);

  talvoro::fuzzing::RepeatedNameWatch names;
  const nlohmann::json::parser_callback_t watch = names.Callback();
  // Each byte that is not part of valid UTF-8 is read as U+FFFD, as the
  // reader does; the reference parse sees the same text.
  const std::string text = talvoro::format::ReplaceInvalidUTF8(chunk);
  const nlohmann::json whole =
      nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (whole.is_discarded()) {
    Check(!got, "content from broken JSON");
    return got;
  }
  if (names.found()) return got;

  std::optional<std::string> want;
  const nlohmann::json* choices = whole.is_object() ? Member(whole, "choices") : nullptr;
  if (choices && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const nlohmann::json* delta = Member((*choices)[0], "delta");
    if (delta && delta->is_object()) {
      const nlohmann::json* content = Member(*delta, "content");
      if (content && content->is_string()) want = content->get<std::string>();
    }
  }
  Check(got == want, "content differs from the full parse");
  return got;
}

struct Outcome {
  std::vector<std::string> texts;
  State state = State::kReading;
};

// The reading rules applied to the whole body at once: lines split at line
// feeds, a line of buffer bytes or more ends the reading, the rest as the
// reader handles one line.
Outcome Model(std::string_view body, size_t buffer) {
  Outcome out;
  while (true) {
    const size_t lf = body.find('\n');
    const std::string_view line = body.substr(0, lf);
    if (line.size() >= buffer) {
      out.state = State::kLineTooLong;
      return out;
    }
    const std::string_view trimmed = CheckedTrim(line);
    if (trimmed.substr(0, 5) == "data:") {
      const std::string_view payload = CheckedTrim(trimmed.substr(5));
      if (payload == "[DONE]") {
        out.state = State::kDone;
        return out;
      }
      std::optional<std::string> text = CheckedChunk(payload);
      if (text && !text->empty()) out.texts.push_back(std::move(*text));
    }
    if (lf == std::string_view::npos) return out;
    body.remove_prefix(lf + 1);
  }
}

Outcome Read(std::string_view body, size_t piece, size_t buffer) {
  Outcome out;
  ChatStreamReader reader(
      [&](std::string t) {
        Check(!t.empty(), "empty content relayed");
        out.texts.push_back(std::move(t));
      },
      buffer);
  for (size_t at = 0; at < body.size(); at += piece) {
    const auto before = out.texts.size();
    const State prior = reader.state();
    const State state = reader.Feed(body.substr(at, piece));
    Check(state == reader.state(), "Feed and state() disagree");
    if (prior != State::kReading) {
      Check(out.texts.size() == before, "text after the end");
      Check(state == prior, "state changed after the end");
    }
  }
  out.state = reader.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const size_t buffer = 1 + size_t{data[1]} * 16;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome want = Model(body, buffer);
  const Outcome whole = Read(body, body.size() + 1, buffer);
  const Outcome cut = Read(body, piece, buffer);
  Check(whole.texts == want.texts && whole.state == want.state, "reader differs from the model");
  Check(cut.texts == want.texts && cut.state == want.state, "cut reading differs");

  // The body as one chunk, for inputs that are JSON rather than a stream.
  (void)CheckedChunk(body);
  return 0;
}
