#include "cmd/talvoro-node/http_json.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/format/format.h"
#include "internal/httpc/keepalive_client.h"

namespace talvoro::cmd {
namespace {

// A server may quote what it was sent, raw or in the JSON form the request
// carried it.
void RedactEchoes(std::string& body, std::string_view secret) {
  if (secret.empty()) return;
  format::Redact(body, secret);
  std::string quoted = json::Write(json::Value(std::string(secret)));
  format::Redact(body, std::string_view(quoted).substr(1, quoted.size() - 2));
}

}  // namespace

Status httpJSON(std::string_view method, const std::string& url, const json::Value* payload,
                const std::string& token,
                std::optional<std::span<const json::TextField>> result,
                std::span<const std::string> secrets) {
  httpc::Request request;
  request.method = std::string(method);
  request.url = url;
  if (payload != nullptr) request.body = json::Write(*payload);
  request.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  // No overall time-out: a server that takes its time is waited for.
  request.timeout = std::chrono::milliseconds{0};
  request.max_body = kMaxJSONResponse;

  Result<httpc::ClientResponse> response = httpc::SharedClient().Do(request);
  if (!response) return Fail(std::move(response.error()));
  // A body cut short (response->body_error) counts as what arrived of it.

  if (response->status < 300) {
    if (!result) return {};
    return json::DecodeTextFields(response->body, *result);
  }
  std::string body = std::move(response->body);
  RedactEchoes(body, token);
  for (const std::string& secret : secrets) RedactEchoes(body, secret);
  return Fail(request.method + " " + httpc::RedactedURL(url) + " -> " +
              std::to_string(response->status) + ": " + body);
}

}  // namespace talvoro::cmd
