// What the API server double says to a node and looks for in what the node
// said: an echo job assigned, and the first message of a type about a job or
// a chat. Header-only.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/api_server_double.h"
#include "tests/support/eventually.h"

namespace talvoro::testing {

// A job.assign of the fake worker's echo.v1 job with the given input.
inline std::string EchoJobAssign(const std::string& id, const nlohmann::json& input) {
  return nlohmann::json{{"type", "job.assign"},
                        {"job", {{"id", id}, {"type", "echo.v1"}, {"inputJson", input}}}}
      .dump();
}

// The first message of type about id (its jobId or requestId), or null when
// none arrived within timeout.
inline nlohmann::json WaitForMessage(const Peer& peer, const std::string& type, const std::string& id,
                                     std::chrono::milliseconds timeout) {
  nlohmann::json found;
  Eventually(
      [&] {
        for (const auto& m : peer.Messages()) {
          nlohmann::json v = nlohmann::json::parse(m.data, nullptr, false);
          if (v.value("type", "") == type &&
              (v.value("jobId", "") == id || v.value("requestId", "") == id)) {
            found = std::move(v);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace talvoro::testing
