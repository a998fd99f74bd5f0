// The JSON requests of register: one request on the process-wide keep-alive
// client, the answer decoded into a few text fields.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/json/text_fields.h"

namespace talvoro::cmd {

// Far above any answer of the API server, low enough that a server sending
// without end cannot exhaust the machine.
inline constexpr size_t kMaxJSONResponse = size_t{64} << 20;

// Sends method to url with payload as its compact JSON body (no payload: no
// body) and "Content-Type: application/json" in any case; with a token also
// "Authorization: Bearer <token>". There is no overall time-out.
//
// A status below 300 decodes the body into result (when given) and returns
// the decoding error, if any. Any other status is the error
// "<method> <url> -> <status>: <body>" with the body as it came, also when
// the connection broke off in the middle of it, except that the token and
// each of `secrets` are replaced by "***" wherever the body echoes them.
// Without an answer, the client's error. A password in url never shows in
// an error.
Status httpJSON(std::string_view method, const std::string& url, const json::Value* payload,
                const std::string& token,
                std::optional<std::span<const json::TextField>> result,
                std::span<const std::string> secrets = {});

}  // namespace talvoro::cmd
