// The realtime chat proxy. Each request runs on a thread of its own (started
// by readLoop) from its dispatch to its final reply; nothing ends it early,
// not even the end of the control connection: its replies then fail in send
// and are dropped.
#include "internal/agent/realtime_proxy.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/chat_stream.h"
#include "internal/agent/usage.h"
#include "internal/httpc/streamed_post.h"
#include "internal/json/members.h"

namespace talvoro::agent {
namespace {

using ReplyFn = std::function<void(const json::Value&)>;
using Clock = std::chrono::steady_clock;

// requestId when it is a string, else the empty string.
std::string RequestID(const json::Value& request) {
  const json::Value id = json::MemberOrNull(request, "requestId");
  return id.is_string() ? id.get<std::string>() : std::string();
}

// Takes the backend's answer while it arrives and relays it. Used by one
// thread at a time: the request's, and while the answer streams whichever
// thread runs the exchanges' loop.
class Relay : public httpc::StreamHandler {
 public:
  Relay(std::string request_id, const ReplyFn& reply, metrics::Metrics* metrics,
        const std::function<void()>& flush)
      : request_id_(std::move(request_id)),
        reply_(reply),
        flush_(flush),
        metrics_(metrics),
        token_({{"requestId", request_id_}, {"text", ""}, {"type", "realtime.chat.token"}}) {}

  void OnResponse(long status) override {
    status_ = status;
    if (status == 200) {
      // The stream starts: its line buffer is allocated now.
      reader_.emplace([this](std::string text) { Token(std::move(text)); });
    }
  }

  bool OnBody(std::string_view piece) override {
    if (reader_) {
      const ChatStreamReader::State state = reader_->Feed(piece);
      EndPiece();
      return state == ChatStreamReader::State::kReading;
    }
    // Any other status: only the start of the body is wanted.
    error_body_.append(piece.substr(0, kErrorBodyBytes - error_body_.size()));
    return error_body_.size() < kErrorBodyBytes;
  }

  ~Relay() override { FlushTokens(); }

  // Sends the final reply for how the exchange ended.
  void Finish(const Status& exchange, const std::optional<ChatStopped>& stopped) {
    // Every token is counted before the request's outcome.
    FlushTokens();
    if (status_ == 0 && stopped) {
      Error(stopped->outcome, stopped->text);
      return;
    }
    if (status_ == 0) {
      Error(Outcome::kUnreachable, "backend unreachable: " +
            (exchange ? std::string("no response") : exchange.error().message()));
      return;
    }
    if (status_ != 200) {
      // A failure while reading this body only shortens it.
      Error(Outcome::kBackendError,
            "backend " + std::to_string(status_) + ": " + std::string(TrimSpace(error_body_)));
      return;
    }
    // Whatever arrived before a failure is handled first, an unterminated
    // last line included.
    ChatStreamReader::State state = reader_->Finish();
    EndPiece();
    if (state == ChatStreamReader::State::kLineTooLong) {
      Error(Outcome::kStreamError, "stream read error: line too long (" +
            std::to_string(ChatStreamReader::kLineBufferSize) + " bytes or more)");
    } else if (state != ChatStreamReader::State::kDone && stopped) {
      Error(stopped->outcome, stopped->text);
    } else if (state != ChatStreamReader::State::kDone && !exchange) {
      Error(Outcome::kStreamError, "stream read error: " + exchange.error().message());
    } else {
      reply_({{"requestId", request_id_},
              {"type", "realtime.chat.done"},
              {"usage", json::Value::object()}});
      if (metrics_) metrics_->chats.Inc(Outcome::kDone);
    }
  }

 private:
  // The token message is made once and only its text changes: a busy
  // stream sends hundreds of them a second.
  // Counted from the moment its line was read to the moment its message
  // was written.
  void Token(std::string text) {
    if (!metrics_) {
      token_["text"] = std::move(text);
      reply_(token_);
      return;
    }
    const auto read = Clock::now();
    token_["text"] = std::move(text);
    reply_(token_);
    if (flush_) {
      unwritten_.push_back(read);  // timed once its piece is written
      return;
    }
    Written(read, Clock::now());
  }
  // The replies of one piece of the answer are made: handed to the caller
  // to write, which writes them with those of every piece the loop took in
  // at the same time (httpc::AfterPieces); they are timed once that write
  // is made.
  void EndPiece() {
    if (!flush_) return;
    flush_();
    if (unwritten_.empty()) return;
    httpc::AfterPieces(this, [this] {
      const auto written = Clock::now();
      for (const auto read : unwritten_) Written(read, written);
      unwritten_.clear();
    });
  }
  void Written(Clock::time_point read, Clock::time_point written) {
    if (!first_written_) {
      first_written_ = true;
      metrics_->chat_first_token.Observe(written - began_);
      last_flush_ = written;
    }
    relayed_->Observe(written - read);
    // Counted in batches: a busy stream writes thousands of tokens a
    // second, a scrape sees them within kTokenFlush.
    if (relayed_->pending() >= kTokenBatch || written - last_flush_ >= kTokenFlush) {
      FlushTokens();
      last_flush_ = written;
    }
  }
  void FlushTokens() {
    if (!relayed_) return;
    metrics_->chat_tokens.Inc(relayed_->pending());
    relayed_->Flush();
  }
  static constexpr uint64_t kTokenBatch = 64;
  static constexpr std::chrono::milliseconds kTokenFlush{250};
  using Outcome = metrics::ChatOutcome;
  void Error(Outcome outcome, std::string message) {
    reply_({{"message", std::move(message)},
            {"requestId", request_id_},
            {"type", "realtime.chat.error"}});
    if (metrics_) metrics_->chats.Inc(outcome);
  }

  const std::string request_id_;
  const ReplyFn& reply_;
  const std::function<void()>& flush_;
  metrics::Metrics* const metrics_;
  const Clock::time_point began_ = metrics_ ? Clock::now() : Clock::time_point();
  bool first_written_ = false;
  Clock::time_point last_flush_;
  std::optional<metrics::Histogram::Batch> relayed_ =
      metrics_ ? std::make_optional<metrics::Histogram::Batch>(metrics_->chat_token_relay)
               : std::nullopt;
  json::Value token_;
  std::vector<Clock::time_point> unwritten_;  // read times of tokens not yet flushed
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
               const std::function<ChatStopped()>& stopped, metrics::Metrics* metrics,
               const std::function<void()>& flush) {
  const metrics::GaugeHold streaming(metrics ? &metrics->chats_streaming : nullptr);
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

  Relay relay(RequestID(request), reply, metrics, flush);
  const Status result = httpc::PostStream(exchange, relay);
  std::optional<ChatStopped> ended_by;
  if (stop.stop_requested()) ended_by = stopped ? stopped() : ChatStopped{};
  relay.Finish(result, ended_by);
}

void Agent::holdRelayed(std::vector<std::string>& replies) {
  bool full = false;
  {
    std::lock_guard lock(relayed_mu_);
    for (std::string& r : replies) {
      relayed_bytes_ += r.size();
      relayed_.push_back(std::move(r));
    }
    full = relayed_bytes_ >= kRelayedBytes;
  }
  replies.clear();
  if (full) {
    postRelayed();
    return;
  }
  httpc::AfterPieces(this, [this] { postRelayed(); });
}

void Agent::postRelayed() {
  std::lock_guard lock(relayed_mu_);
  if (relayed_.empty()) return;
  (void)post(relayed_);
  relayed_.clear();
  relayed_bytes_ = 0;
}

void Agent::proxyRealtime(json::Value msg) {
  // The replies made from the backend's pieces go out together with those
  // of every other stream's pieces that the loop took in at the same time,
  // as soon as all of them are handled; while another task writes they are
  // left to it and the relay goes back to reading. A failed send (the
  // connection is gone) changes nothing: the answer is still read to its
  // end.
  std::vector<std::string> held;
  const auto write_held = [this, &held] { holdRelayed(held); };
  ChatUsage usage(*node_, msg);
  // Cut short by the stop's end of work, or by the pause in force at the
  // request once its grace is over; the stop's reason wins.
  std::stop_source end_chat;
  const std::stop_callback on_ending(node_->endingToken(), [&] { end_chat.request_stop(); });
  const std::stop_callback on_pause_ending(node_->pauseEndingToken(),
                                           [&] { end_chat.request_stop(); });
  const auto stopped = [this] {
    return node_->ending() ? ChatStopped{kChatEndedByStop, metrics::ChatOutcome::kStopping}
                           : ChatStopped{kChatEndedByPause, metrics::ChatOutcome::kPaused};
  };
  RelayChat(*cfg_, msg, [&held, &usage](const json::Value& reply) {
              held.push_back(Encode(reply));
              usage.Saw(reply);
            }, {},
            end_chat.get_token(), stopped, node_->metrics(), write_held);
  // The final reply (and any token of the answer's last line) is waited
  // for: once this task ends the node may close the connection at its stop,
  // and everything the relay left in the queue before it is written first.
  (void)sendEncoded(held);
}

}  // namespace talvoro::agent
