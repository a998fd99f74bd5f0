/*
 * Builds the text of a scripted chat stream and cuts it into timed pieces. Chunk puts choices in a
 * fixed JSON envelope, Event frames a payload, and Answer joins the events into one body. Split
 * cuts that body regardless of event bounds, and Streamed wraps the pieces in a response.
 */
#include "tests/support/chat_backend.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace talvoro::testing::chat {
namespace {

std::string Chunk(nlohmann::json choices) {
  nlohmann::json chunk = {
      {"id", "chatcmpl-test"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "test-model"},
      {"choices", std::move(choices)},
  };
  // Throws if a string is not valid UTF-8, so cut characters apart with Split, not between tokens.
  return chunk.dump();
}

}  // namespace

std::string TokenChunk(std::string_view content) {
  // The outer braces make a one-element array, the next the choice object.
  return Chunk({{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}});
}

std::string RoleChunk() {
  return Chunk({{{"index", 0}, {"delta", {{"role", "assistant"}}}, {"finish_reason", nullptr}}});
}

std::string UsageChunk() {
  nlohmann::json chunk = nlohmann::json::parse(Chunk(nlohmann::json::array()));
  chunk["usage"] = {{"prompt_tokens", 9}, {"completion_tokens", 12}, {"total_tokens", 21}};
  return chunk.dump();
}

std::string Event(std::string_view payload, std::string_view eol) {
  std::string out = "data: ";
  out += payload;
  out += eol;
  out += eol;
  return out;
}

std::string Answer(const std::vector<std::string>& tokens, std::string_view eol) {
  std::string out = Event(RoleChunk(), eol);
  for (const std::string& t : tokens) out += Event(TokenChunk(t), eol);
  out += Event("[DONE]", eol);
  return out;
}

std::vector<HttpChunk> Split(std::string_view body, size_t size, std::chrono::milliseconds pause) {
  std::vector<HttpChunk> pieces;
  // A size of 0 would never advance the loop. "abcde" with size 2 gives "ab", "cd", "e"; an empty
  // body gives no pieces.
  size = std::max<size_t>(size, 1);
  for (size_t at = 0; at < body.size(); at += size) {
    pieces.push_back({pause, std::string(body.substr(at, size))});
  }
  return pieces;
}

HttpResponse Streamed(std::vector<HttpChunk> pieces, BodyFraming framing) {
  HttpResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(pieces);
  r.framing = framing;
  return r;
}

}  // namespace talvoro::testing::chat
