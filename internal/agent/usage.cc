/*
 * Turns the ends of jobs, chats and connections into history events. A job gathers its time and
 * reason until Ended sends the event; a chat gathers its tokens and last reply until its
 * destructor does. Building an event may throw, so each sender gives the event up rather than let
 * that reach the work it describes.
 */
#include "internal/agent/usage.h"

#include <utility>

#include "internal/json/members.h"

namespace talvoro::agent {

using std::chrono::milliseconds;

void JobUsage::Ran(std::chrono::steady_clock::duration d) {
  // Cuts to whole milliseconds: 1.9 ms is kept as 1. Without this call the event carries 0.
  ran_ = std::chrono::duration_cast<milliseconds>(d);
}

void JobUsage::Ended(bool ok, std::string_view reason) {
  history::Recorder* r = node_.recorder();
  if (r == nullptr || ended_) return;
  // Set before the event is built, so a failed recording is not tried again and a second end is
  // ignored.
  ended_ = true;
  try {
    history::Event e;
    e.kind = history::Kind::kJob;
    e.ok = ok;
    e.subject = id_;
    e.detail = type_;
    e.reason = reason_ ? *reason_ : std::string(reason);
    e.duration = ran_;
    r->Record(std::move(e));
  } catch (...) {
    // A copy that could not be made: the event is lost, the job is not.
  }
}

ChatUsage::ChatUsage(Node& node, const json::Value& request)
    : node_(node), on_(node.recorder() != nullptr || node.live() != nullptr) {
  if (!on_) return;
  began_ = std::chrono::steady_clock::now();
  request_id_ = json::StringMemberOrEmpty(request, "requestId");
  model_ = json::StringMemberOrEmpty(request, "model");
  // Last, since the copies above may throw: a constructor that throws gets no destructor call, and
  // so no ChatClosed.
  if (history::Live* live = node_.live()) live->ChatOpened();
}

void ChatUsage::Saw(const json::Value& reply) noexcept {
  if (!on_) return;
  // Tokens carry "text"; the final reply (done, or an error with its
  // "message") is the last one seen.
  if (reply.contains("text")) {
    ++tokens_;
    if (history::Live* live = node_.live()) live->ChatTokens(1);
    return;
  }
  try {
    // A chat that ends without such a reply keeps ok_ false and an empty reason.
    ok_ = !reply.contains("message");
    reason_ = ok_ ? std::string() : json::StringMemberOrEmpty(reply, "message");
  } catch (...) {
  }
}

ChatUsage::~ChatUsage() {
  if (!on_) return;
  // Before the event, so whoever sees the event finds the chat already closed in the live record.
  if (history::Live* live = node_.live()) live->ChatClosed(tokens_);
  history::Recorder* r = node_.recorder();
  if (r == nullptr) return;
  try {
    history::Event e;
    e.kind = history::Kind::kChat;
    e.ok = ok_;
    e.subject = std::move(request_id_);
    e.detail = std::move(model_);
    e.reason = std::move(reason_);
    e.duration = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began_);
    e.tokens = tokens_;
    r->Record(std::move(e));
  } catch (...) {
  }
}

void ConnectionLost(Node& node, std::string_view reason) {
  history::Recorder* r = node.recorder();
  if (r == nullptr) return;
  try {
    history::Event e;
    e.kind = history::Kind::kConnection;
    e.reason = std::string(reason);
    r->Record(std::move(e));
  } catch (...) {
  }
}

}  // namespace talvoro::agent
