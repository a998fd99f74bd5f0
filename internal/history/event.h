// What the node's usage history records: the end of every job and chat, and
// every pause, resume and lost connection. The agent reports through
// Recorder, which never waits on the store behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace talvoro::history {

enum class Kind { kJob, kChat, kPause, kResume, kConnection };

struct Event {
  std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
  Kind kind = Kind::kJob;
  // A job or a chat that ended well (completed, answered); false for a
  // failed one, and for the other kinds.
  bool ok = false;
  // The job's id, the chat's request id; empty for the other kinds.
  std::string subject;
  // The job's type, the chat's model; empty for the other kinds.
  std::string detail;
  // Why it failed, why the node paused, why the connection ended; one line,
  // cut to kMaxReason bytes.
  std::string reason;
  // A job's time in its container, a chat's time from request to its final
  // reply.
  std::chrono::milliseconds duration{0};
  int64_t tokens = 0;  // a chat's pieces relayed
};

// Longest reason kept: the first line of the text, cut here (never in the
// middle of a UTF-8 sequence).
inline constexpr std::size_t kMaxReason = 200;

// The words of the store and /usage.json.
const char* KindName(Kind kind);
// "completed"/"failed" for a job, "answered"/"failed" for a chat, "paused",
// "resumed", "lost".
const char* OutcomeName(const Event& e);

// What the agent reports to. Implementations never block the caller on
// storage and never throw.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(Event event) noexcept = 0;
};

}  // namespace talvoro::history
