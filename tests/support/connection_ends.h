// A running `talvoro-node start` (the Linux program, or the Windows one
// under Wine) whose control connections the API server double ends again
// and again, each a fresh connection of the same node, right after its
// greeting: dropped without a close frame, or closed with 1000, with 4001
// or with an empty close frame. Every end must be noticed within
// kNoticedWithin: a close answered with the same code and the end logged
// with its error ("agent stopped: ... — reconnecting in 5s"), and the node
// must dial again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api_server_double.h"
#include "tests/support/program.h"

namespace talvoro::testing {

// How soon an end must show: the reader sees a drop or a close at once, so
// this only bounds a loaded machine.
inline constexpr std::chrono::seconds kNoticedWithin{5};

struct ConnectionEnd {
  std::string name;
  std::function<void(Peer&)> end;
  std::optional<int> close_reply;  // the close code the node answers with; none for a drop
  bool close_frame = false;        // whether the node answers with a close frame at all
  std::string logged;              // the error in the log line
};

inline const std::vector<ConnectionEnd>& ConnectionEnds() {
  static const std::vector<ConnectionEnd> ends = {
      {"drop", [](Peer& p) { p.Drop(); }, std::nullopt, false, "websocket: unexpected EOF"},
      {"close 1000", [](Peer& p) { p.SendClose(1000); }, 1000, true,
       "websocket: close 1000 (normal)"},
      {"close 4001", [](Peer& p) { p.SendClose(4001); }, 4001, true, "websocket: close 4001"},
      {"empty close", [](Peer& p) { p.SendClose(std::nullopt); }, std::nullopt, true,
       "websocket: close 1005 (no status)"},
  };
  return ends;
}

// Ends `count` connections of node in turn, the kinds of ConnectionEnds()
// one after the other, each after a delay of 0, 50 or 200 ms after the
// greeting (so that the end meets the reader at different points of its
// wait). connect_wait bounds the wait for each new connection and its
// greeting (the 5 s pause and a dial). The log line of the first end is the
// first "agent stopped" line of the program's log.
inline void EndConnectionsRepeatedly(const Program& node, const ApiServerDouble& server,
                                     std::size_t count, std::chrono::milliseconds connect_wait,
                                     const std::string& label) {
  using Clock = std::chrono::steady_clock;
  static const std::regex stopped("agent stopped: .* \u2014 reconnecting in 5s");
  const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(0),
                                              std::chrono::milliseconds(50),
                                              std::chrono::milliseconds(200)};
  for (std::size_t i = 0; i < count; ++i) {
    const ConnectionEnd& kind = ConnectionEnds()[i % ConnectionEnds().size()];
    SCOPED_TRACE(label + ": end " + std::to_string(i + 1) + " of " + std::to_string(count) + ", " +
                 kind.name);
    const std::shared_ptr<Peer> peer = server.WaitForPeer(i, connect_wait);
    ASSERT_TRUE(peer) << "the node did not dial again:\n" << node.Err();
    ASSERT_TRUE(peer->WaitForMessages(1, connect_wait)) << "no greeting:\n" << node.Err();
    std::this_thread::sleep_for(delays[(i / ConnectionEnds().size()) % 3]);

    const auto ended_at = Clock::now();
    kind.end(*peer);
    if (kind.close_frame) {
      const std::optional<WsFrame> reply = peer->WaitForFrame(kOpClose, kNoticedWithin);
      ASSERT_TRUE(reply) << "the close was not answered within " << kNoticedWithin.count()
                         << " s:\n" << node.Err();
      EXPECT_EQ(reply->CloseCode(), kind.close_reply);
    }
    ASSERT_TRUE(node.WaitForLog(stopped, i + 1,
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    kNoticedWithin - (Clock::now() - ended_at))))
        << "the end was not noticed within " << kNoticedWithin.count() << " s:\n" << node.Err();
    std::vector<std::string> lines;
    for (const std::string& line : node.Log()) {
      if (std::regex_match(line, stopped)) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), i + 1);
    EXPECT_EQ(lines[i], "agent stopped: " + kind.logged + " \u2014 reconnecting in 5s");
  }
  // And it dials once more after the last end.
  EXPECT_TRUE(server.WaitForPeer(count, connect_wait)) << node.Err();
}

}  // namespace talvoro::testing
