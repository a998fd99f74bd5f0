// Token latency as the chat benchmarks measure it: timed tokens "s<k>:<i>"
// written at a steady pace, a timestamp per write and per arrival, the
// percentiles of the difference; and the yardstick they are set against, one
// plain loopback TCP hop carrying the same streams at the same pace.
//
// A failure here ends the benchmark with a message: there is nothing to
// measure without the sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_double.h"

namespace talvoro::bench {

using Clock = std::chrono::steady_clock;

// The pace of a timed stream: one token every 10 ms.
inline constexpr std::chrono::milliseconds kInterval{10};

// Now on the steady clock, in ns.
int64_t NowNs();
// CPU time of the calling thread, in ns.
int64_t ThreadCpuNs();

// "s<stream>:<index>", the content of a timed token.
std::string TokenText(size_t stream, size_t index);

// Reads stream and index back from a token message without a JSON parser
// (cheap and the same for every case): the text member is "s<k>:<i>".
bool ParseTimed(std::string_view msg, size_t* stream, size_t* index);

// When token i of stream k is due: streams are spread over one interval.
Clock::time_point Due(Clock::time_point start, size_t stream, size_t streams, size_t i);

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
  size_t samples = 0;
};

Percentiles Summarise(std::vector<int64_t> ns);

// Timestamps of the writes, one slot per token, filled by the writers and
// read by the receivers.
class Stamps {
 public:
  Stamps(size_t streams, size_t tokens);
  void Sent(size_t k, size_t i);
  // Latency of a token that arrived now; the first few of each stream (set-up)
  // are not counted.
  void Received(size_t k, size_t i) { Record(k, i, &lat_); }
  // The token reached a point on its way (the relay's reply, say): kept apart
  // from the arrivals.
  void Relayed(size_t k, size_t i) { Record(k, i, &mid_); }
  std::vector<int64_t> Latencies();
  std::vector<int64_t> RelayedLatencies();

 private:
  void Record(size_t k, size_t i, std::vector<int64_t>* into);

  size_t tokens_;
  std::unique_ptr<std::atomic<int64_t>[]> ns_;
  std::mutex mu_;
  std::vector<int64_t> lat_;
  std::vector<int64_t> mid_;
};

// A chat backend's answer to stream k (of streams): tokens timed tokens,
// each written when it is due (from start, which is read at the first
// token's write), its write stamped in stamps; then "[DONE]". start and
// stamps must outlive the answer.
testing::HttpResponse TimedAnswer(size_t k, size_t streams, size_t tokens,
                                  const Clock::time_point& start, Stamps& stamps);

// The yardstick: streams writer threads at the relay's pace, each writing
// tokens lines of line_size bytes, over one connection each or all over one
// shared connection (as the relay's last hop: one control connection), each
// connection read by a thread of its own. The first token is due lead after
// the connections are up.
Percentiles HopLatency(size_t streams, size_t tokens, size_t line_size, bool shared,
                       std::chrono::milliseconds lead);

// The floor of a relay's intake: the same streams over a connection each,
// all read by one thread that waits in epoll for whichever is ready (as the
// relay's loop does) and does nothing with a line but take its stamp. Its
// latency, and that thread's CPU time per token: what taking in one paced
// piece costs on the machine before any work is done with it.
struct IntakeResult {
  Percentiles p;
  double cpu_ns_per_token = 0;
};
IntakeResult PacedIntake(size_t streams, size_t tokens, size_t line_size,
                         std::chrono::milliseconds lead);

}  // namespace talvoro::bench
