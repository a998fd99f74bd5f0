#include "internal/history/event.h"

namespace talvoro::history {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kJob:
      return "job";
    case Kind::kChat:
      return "chat";
    case Kind::kPause:
      return "pause";
    case Kind::kResume:
      return "resume";
    case Kind::kConnection:
      return "connection";
  }
  return "unknown";
}

const char* OutcomeName(const Event& e) {
  switch (e.kind) {
    case Kind::kJob:
      return e.ok ? "completed" : "failed";
    case Kind::kChat:
      return e.ok ? "answered" : "failed";
    case Kind::kPause:
      return "paused";
    case Kind::kResume:
      return "resumed";
    case Kind::kConnection:
      return "lost";
  }
  return "unknown";
}

}  // namespace talvoro::history
