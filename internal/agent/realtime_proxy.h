// The realtime chat proxy: one chat request of the API server forwarded to
// the realtime backend (an OpenAI-compatible chat server at
// realtime.baseUrl), its streamed answer relayed back piece by piece.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/config/config.h"
#include "internal/httpc/streamed_post.h"
#include "internal/json/json.h"
#include "internal/metrics/metrics.h"

namespace talvoro::agent {

// The bounds of the backend exchange. Only tests set other values.
struct ChatTimeouts {
  std::chrono::milliseconds connect = httpc::kStreamConnectTimeout;  // 5 s
  std::chrono::milliseconds headers = httpc::kStreamHeaderTimeout;   // 30 s
};

// How much of a failed answer's body is quoted in the error reply.
inline constexpr std::size_t kErrorBodyBytes = 300;

// How a chat ended through RelayChat's stop is answered and counted.
struct ChatStopped {
  std::string text;
  metrics::ChatOutcome outcome = metrics::ChatOutcome::kStopping;
};

// The backend request body: exactly messages, model (each copied from the
// request, null when absent) and stream: true, written compactly with the
// members in name order.
std::string ChatRequestBody(const json::Value& request);

// Serves one decoded "realtime.chat.request": any number of
// "realtime.chat.token" replies, then exactly one "realtime.chat.done" or
// "realtime.chat.error", each handed to reply in order and one at a time:
// while the answer streams, on the thread that runs the streamed exchanges'
// loop at the moment (httpc::PostStream), the final reply on the calling
// thread. Reads only realtime.baseUrl and realtime.apiKey; returns when the
// answer has ended, however long that takes, or soon after a stop is
// requested through stop: the final reply is then "realtime.chat.error" with
// the text that stopped gives, asked once the exchange has ended (empty and
// counted as stopping when unset). metrics, when set, counts the request,
// its tokens and their times.
//
// flush, when set, is called after the replies made from each piece of the
// backend's answer (every token of one read), before the next read waits: a
// reply function may hold its replies until then and write them together.
// Whatever it holds when RelayChat returns is the caller's to write. The
// token times of metrics then end when flush returns.
void RelayChat(const config::Config& cfg, const json::Value& request,
               const std::function<void(const json::Value&)>& reply,
               const ChatTimeouts& timeouts = {}, std::stop_token stop = {},
               const std::function<ChatStopped()>& stopped = {},
               metrics::Metrics* metrics = nullptr,
               const std::function<void()>& flush = {});

}  // namespace talvoro::agent
