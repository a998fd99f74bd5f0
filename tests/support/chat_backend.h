// The realtime chat backend as the tests play it: an OpenAI-compatible chat
// server (an HttpDouble, plain or TLS) whose streamed answers are scripted
// piece by piece. These helpers write the pieces such a server sends.
//
//   auto backend = HttpDouble::Start([](const HttpRequest&) {
//     return chat::Streamed(chat::Split(chat::Answer({"Hel", "lo"}), 7, 20ms));
//   });
//
// The event-stream form: "data: <chunk JSON>" lines, each followed by a blank
// line, and "data: [DONE]" at the end. Comments (": ..."), "event:", "id:"
// and "retry:" lines, CRLF line ends, odd statuses, long lines and stalls are
// written by the tests themselves with Event and the HttpResponse fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_double.h"

namespace talvoro::testing::chat {

// One stream chunk whose first choice's delta carries content, in the shape
// OpenAI-compatible servers write.
std::string TokenChunk(std::string_view content);
// The first chunk of many servers: a role and no content.
std::string RoleChunk();
// The last chunk of some servers: no choices, usage figures.
std::string UsageChunk();

// "data: <payload>" and the blank line that ends the event, eol being the
// line end ("\n" or "\r\n").
std::string Event(std::string_view payload, std::string_view eol = "\n");

// A whole answer: the role chunk, a token chunk per text, then "[DONE]".
std::string Answer(const std::vector<std::string>& tokens, std::string_view eol = "\n");

// body cut into pieces of size bytes (the last may be shorter), each sent
// after pause: the stream split at any byte.
std::vector<HttpChunk> Split(std::string_view body, size_t size,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// A 200 answer with "Content-Type: text/event-stream" sending the pieces in
// order, in the given framing.
HttpResponse Streamed(std::vector<HttpChunk> pieces, BodyFraming framing = BodyFraming::kChunked);

}  // namespace talvoro::testing::chat
