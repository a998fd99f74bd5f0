// What the end-to-end tests read from the hub's admin interface: the port of
// an address it printed, the JSON lines of a streamed answer (a pushed job's
// or chat's events) and the node's control messages among them.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"

namespace talvoro::e2e {

// The port of "http://127.0.0.1:PORT" (0 when there is none).
inline int PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// Every JSON line of a streamed admin answer until it ends, each within
// timeout of the one before.
inline std::vector<nlohmann::json> ReadStream(devhub::testing::LineStream& stream,
                                              std::chrono::milliseconds timeout) {
  std::vector<nlohmann::json> lines;
  while (std::optional<std::string> line = stream.Next(timeout)) {
    lines.push_back(nlohmann::json::parse(*line));
  }
  return lines;
}

// The control message an admin event line carries (empty when none).
inline nlohmann::json Msg(const nlohmann::json& line) {
  return line.value("message", nlohmann::json::object());
}

// The types of the node's messages ("event":"message") among lines.
inline std::vector<std::string> MessageTypes(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> types;
  for (const nlohmann::json& l : lines) {
    if (l.value("event", "") == "message") types.push_back(Msg(l).value("type", ""));
  }
  return types;
}

}  // namespace talvoro::e2e
