// libFuzzer target for the chat stream reader: whatever a backend sends, the
// reader neither crashes nor grows beyond its line buffer, and how the bytes
// happen to be cut into pieces never changes what it relays.
//
// The first input byte picks the piece size, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/chat_stream.h"

namespace {

using talvoro::agent::ChatStreamReader;

struct Outcome {
  std::vector<std::string> texts;
  ChatStreamReader::State state;
};

Outcome Read(std::string_view body, size_t piece) {
  Outcome out;
  ChatStreamReader reader([&](std::string t) {
    if (t.empty()) std::abort();  // empty content is never relayed
    out.texts.push_back(std::move(t));
  });
  for (size_t at = 0; at < body.size(); at += piece) {
    const auto before = out.texts.size();
    const bool was_reading = reader.state() == ChatStreamReader::State::kReading;
    reader.Feed(body.substr(at, piece));
    if (!was_reading && out.texts.size() != before) std::abort();  // nothing after the end
  }
  out.state = reader.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = Read(body, body.size() + 1);
  const Outcome cut = Read(body, piece);
  if (whole.texts != cut.texts || whole.state != cut.state) std::abort();

  (void)talvoro::agent::ChunkContent(body);
  (void)talvoro::agent::TrimSpace(body);
  return 0;
}
