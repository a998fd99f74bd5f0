// The realtime chat proxy. Each request runs on a thread of its own (started
// by readLoop) from its dispatch to its final reply; nothing ends it early,
// not even the end of the control connection: its replies then fail in send
// and are dropped.
#include "internal/agent/realtime_proxy.h"

#include <optional>
#include <string_view>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/chat_stream.h"
#include "internal/json/members.h"

namespace talvoro::agent {
namespace {

using ReplyFn = std::function<void(const json::Value&)>;

// requestId when it is a string, else the empty string.
std::string RequestID(const json::Value& request) {
  const json::Value id = json::MemberOrNull(request, "requestId");
  return id.is_string() ? id.get<std::string>() : std::string();
}

// Takes the backend's answer while it arrives and relays it. Lives on the
// request's thread only.
class Relay : public httpc::StreamHandler {
 public:
  Relay(std::string request_id, const ReplyFn& reply)
      : request_id_(std::move(request_id)),
        reply_(reply),
        token_({{"requestId", request_id_}, {"text", ""}, {"type", "realtime.chat.token"}}) {}

  void OnResponse(long status) override {
    status_ = status;
    if (status == 200) {
      // The stream starts: its line buffer is allocated now.
      reader_.emplace([this](std::string text) { Token(std::move(text)); });
    }
  }

  bool OnBody(std::string_view piece) override {
    if (reader_) return reader_->Feed(piece) == ChatStreamReader::State::kReading;
    // Any other status: only the start of the body is wanted.
    error_body_.append(piece.substr(0, kErrorBodyBytes - error_body_.size()));
    return error_body_.size() < kErrorBodyBytes;
  }

  // Sends the final reply for how the exchange ended.
  void Finish(const Status& exchange, const std::optional<std::string>& stopped) {
    if (status_ == 0 && stopped) {
      Error(*stopped);
      return;
    }
    if (status_ == 0) {
      Error("backend unreachable: " +
            (exchange ? std::string("no response") : exchange.error().message()));
      return;
    }
    if (status_ != 200) {
      // A failure while reading this body only shortens it.
      Error("backend " + std::to_string(status_) + ": " + std::string(TrimSpace(error_body_)));
      return;
    }
    // Whatever arrived before a failure is handled first, an unterminated
    // last line included.
    ChatStreamReader::State state = reader_->Finish();
    if (state == ChatStreamReader::State::kLineTooLong) {
      Error("stream read error: line too long (" +
            std::to_string(ChatStreamReader::kLineBufferSize) + " bytes or more)");
    } else if (state != ChatStreamReader::State::kDone && stopped) {
      Error(*stopped);
    } else if (state != ChatStreamReader::State::kDone && !exchange) {
      Error("stream read error: " + exchange.error().message());
    } else {
      reply_({{"requestId", request_id_},
              {"type", "realtime.chat.done"},
              {"usage", json::Value::object()}});
    }
  }

 private:
  // The token message is made once and only its text changes: a busy
  // stream sends hundreds of them a second.
  void Token(std::string text) {
    token_["text"] = std::move(text);
    reply_(token_);
  }
  void Error(std::string message) {
    reply_({{"message", std::move(message)},
            {"requestId", request_id_},
            {"type", "realtime.chat.error"}});
  }

  const std::string request_id_;
  const ReplyFn& reply_;
  json::Value token_;
  long status_ = 0;  // 0 until the final headers are in
  std::optional<ChatStreamReader> reader_;
  std::string error_body_;
};

}  // namespace

std::string ChatRequestBody(const json::Value& request) {
  const json::Value body = {
      {"messages", json::MemberOrNull(request, "messages")},
      {"model", json::MemberOrNull(request, "model")},
      {"stream", true},
  };
  return json::Write(body);
}

void RelayChat(const config::Config& cfg, const json::Value& request, const ReplyFn& reply,
               const ChatTimeouts& timeouts, std::stop_token stop,
               const std::string& stopped_text) {
  httpc::StreamRequest exchange;
  exchange.url = cfg.Realtime.BaseURL + "/chat/completions";
  exchange.headers.emplace_back("Content-Type", "application/json");
  if (!cfg.Realtime.APIKey.empty()) {
    exchange.headers.emplace_back("Authorization", "Bearer " + cfg.Realtime.APIKey);
  }
  exchange.body = ChatRequestBody(request);
  exchange.connect_timeout = timeouts.connect;
  exchange.header_timeout = timeouts.headers;
  exchange.stop = stop;

  Relay relay(RequestID(request), reply);
  const Status result = httpc::PostStream(exchange, relay);
  relay.Finish(result, stop.stop_requested() ? std::optional<std::string>(stopped_text)
                                             : std::nullopt);
}

void Agent::proxyRealtime(json::Value msg) {
  // A failed send (the connection is gone) changes nothing: the answer is
  // still read to its end.
  RelayChat(*cfg_, msg, [this](const json::Value& reply) { (void)send(reply); }, {},
            node_->endingToken(), kChatEndedByStop);
}

}  // namespace talvoro::agent
