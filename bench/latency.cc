/*
 * Measures the delay from sending a token to reading it, for many streams that send at a fixed
 * pace. Due spaces the sends, TokenText names each token by stream and index, and a Stamps table
 * shared by writing and reading threads turns each pair of moments into a latency for Summarise.
 * TimedAnswer applies the schedule to a streamed HTTP answer, while RunHop applies it to bare
 * loopback connections with one of three reader arrangements. A token must be stamped before its
 * bytes leave, because the reader looks the stamp up on arrival.
 */
#include "bench/latency.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>
#include <utility>

#include "tests/support/chat_backend.h"

namespace talvoro::bench {

namespace {

// Named after the benchmark that runs this, as its own messages are.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Counts the calling thread alone, so both readings of a difference must be taken on the same
// thread.
int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string TokenText(size_t stream, size_t index) {
  return "s" + std::to_string(stream) + ":" + std::to_string(index);
}

// Reads back what TokenText wrote: "text":"s12:7" gives stream 12, index 7. The searched prefix is
// 9 characters long, hence the offset. On false, *stream may already have been overwritten.
bool ParseTimed(std::string_view msg, size_t* stream, size_t* index) {
  const size_t at = msg.find("\"text\":\"s");
  if (at == std::string_view::npos) return false;
  const char* p = msg.data() + at + 9;
  const char* end = msg.data() + msg.size();
  auto [colon, ec1] = std::from_chars(p, end, *stream);
  if (ec1 != std::errc() || colon == end || *colon != ':') return false;
  auto [rest, ec2] = std::from_chars(colon + 1, end, *index);
  return ec2 == std::errc();
}

// Staggers the streams within one interval so they do not all send at once: with 4 streams, stream
// 1 runs a quarter interval behind stream 0. Multiplying before dividing keeps that fraction from
// being truncated to zero. streams must not be 0.
Clock::time_point Due(Clock::time_point start, size_t stream, size_t streams, size_t i) {
  const Clock::duration interval = kInterval;  // in the clock's ticks, so that the spread is even
  return start + interval * i + interval * stream / streams;
}

// Sorts its own copy and picks by rank: 200 samples give index 100 for p50 and 198 for p99.
// Without samples the percentiles keep their defaults.
Percentiles Summarise(std::vector<int64_t> ns) {
  Percentiles p;
  p.samples = ns.size();
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.p50_us = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  p.p99_us = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
  return p;
}

// One flat table with a row of tokens per stream: token i of stream k sits at k * tokens + i.
// Indices are not checked.
Stamps::Stamps(size_t streams, size_t tokens)
    : tokens_(tokens), ns_(std::make_unique<std::atomic<int64_t>[]>(streams * tokens)) {}

void Stamps::Sent(size_t k, size_t i) {
  ns_[k * tokens_ + i].store(NowNs(), std::memory_order_release);
}

std::vector<int64_t> Stamps::Latencies() {
  std::lock_guard lock(mu_);
  return lat_;
}

std::vector<int64_t> Stamps::RelayedLatencies() {
  std::lock_guard lock(mu_);
  return mid_;
}

void Stamps::Record(size_t k, size_t i, std::vector<int64_t>* into) {
  // The clock is read before the lock, so waiting for other readers does not count as latency. The
  // first three tokens of each stream are left out of the results.
  const int64_t now = NowNs();
  if (i < 3) return;
  const int64_t sent = ns_[k * tokens_ + i].load(std::memory_order_acquire);
  std::lock_guard lock(mu_);
  into->push_back(now - sent);
}

// start and stamps are held by reference and must outlive the answer. With tokens = 2, successive
// calls yield token 0, token 1, [DONE] and then the end.
testing::HttpResponse TimedAnswer(size_t k, size_t streams, size_t tokens,
                                  const Clock::time_point& start, Stamps& stamps) {
  // Shared, so that copies of the callback advance one counter.
  auto next = std::make_shared<size_t>(0);
  testing::HttpResponse a = testing::chat::Streamed({});
  a.next_chunk = [&start, &stamps, k, streams, tokens, next]() -> std::optional<std::string> {
    const size_t i = (*next)++;
    if (i > tokens) return std::nullopt;
    if (i == tokens) return testing::chat::Event("[DONE]");
    // Built before the sleep, to keep formatting out of the measured time.
    std::string line = testing::chat::Event(testing::chat::TokenChunk(TokenText(k, i)));
    std::this_thread::sleep_until(Due(start, k, streams, i));
    stamps.Sent(k, i);
    return line;
  };
  return a;
}

namespace {

enum class Reader { kThreadPerConnection, kSharedConnection, kOneLoop };

// Takes in every line of what held holds, stamping each; leaves a partial
// last line in held. Returns the lines taken.
size_t TakeLines(std::string& held, Stamps& stamps) {
  size_t got = 0;
  size_t from = 0;
  for (size_t lf; (lf = held.find('\n', from)) != std::string::npos; from = lf + 1, ++got) {
    // The padding is all 'x', so the first 's' starts the token: "xxxs3:12" is stream 3, index 12.
    const size_t at = held.find('s', from);
    size_t k = 0, i = 0;
    auto [colon, ec] = std::from_chars(held.data() + at + 1, held.data() + lf, k);
    if (ec != std::errc() || *colon != ':') Die("hop: bad line");
    std::from_chars(colon + 1, held.data() + lf, i);
    stamps.Received(k, i);
  }
  held.erase(0, from);
  return got;
}

// Sets up all connections first, then starts writers and readers against a common start time. Only
// kOneLoop writes *reader_cpu_ns.
Percentiles RunHop(size_t streams, size_t tokens, size_t line_size, Reader reader,
                   std::chrono::milliseconds lead, int64_t* reader_cpu_ns) {
  const bool shared = reader == Reader::kSharedConnection;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("hop: listen");
  }
  const size_t connections = shared ? 1 : streams;
  std::vector<std::pair<int, int>> pairs;
  for (size_t c = 0; c < connections; ++c) {
    int w = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // from the listen backlog.
    if (::connect(w, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("hop: connect");
    int r = ::accept(listener, nullptr, nullptr);
    if (r < 0) Die("hop: accept");
    // Otherwise small lines could be held back until earlier ones are acknowledged.
    const int one = 1;
    ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pairs.emplace_back(w, r);
  }
  ::close(listener);

  Stamps stamps(streams, tokens);
  std::mutex write_mu;  // one writer at a time on a shared connection
  // lead gives the threads time to start before the first token is due.
  const Clock::time_point start = Clock::now() + lead;
  std::vector<std::thread> threads;
  for (size_t k = 0; k < streams; ++k) {
    threads.emplace_back([&, k] {
      const int fd = pairs[shared ? 0 : k].first;
      for (size_t i = 0; i < tokens; ++i) {
        std::string line = TokenText(k, i) + "\n";
        // line_size includes the newline: at 10, "s3:12\n" gets four 'x'. A longer line stays
        // whole.
        line.insert(0, line_size > line.size() ? line_size - line.size() : 0, 'x');
        std::this_thread::sleep_until(Due(start, k, streams, i));
        // Stamped ahead of the lock, so time spent waiting to write counts as latency.
        stamps.Sent(k, i);
        std::lock_guard lock(write_mu);
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size())) {
          Die("hop: send");
        }
      }
    });
  }
  if (reader == Reader::kOneLoop) {
    threads.emplace_back([&] {
      const int64_t cpu_start = ThreadCpuNs();
      const int ep = ::epoll_create1(0);
      if (ep < 0) Die("hop: epoll");
      for (size_t c = 0; c < connections; ++c) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, pairs[c].second, &ev) != 0) Die("hop: epoll_ctl");
      }
      std::vector<std::string> held(connections);
      std::array<epoll_event, 64> ready{};
      char buf[4096];
      // Ends by counting lines, since the sockets stay open until every thread is joined.
      for (size_t got = 0; got < streams * tokens;) {
        const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("hop: epoll_wait");
        for (int e = 0; e < n; ++e) {
          const size_t c = ready[static_cast<size_t>(e)].data.u64;
          // One read per event is enough: epoll is level-triggered here and reports the socket
          // again while bytes remain.
          const ssize_t r = ::recv(pairs[c].second, buf, sizeof buf, MSG_DONTWAIT);
          if (r == 0) Die("hop: recv");
          if (r < 0) continue;
          held[c].append(buf, static_cast<size_t>(r));
          got += TakeLines(held[c], stamps);
        }
      }
      ::close(ep);
      *reader_cpu_ns = ThreadCpuNs() - cpu_start;
    });
  } else {
    for (size_t c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        // With 4 streams of 100 tokens, a shared reader expects 400 lines, a separate one 100.
        const size_t want = (shared ? streams : 1) * tokens;
        std::string held;
        char buf[4096];
        for (size_t got = 0; got < want;) {
          const ssize_t n = ::recv(pairs[c].second, buf, sizeof buf, 0);
          if (n <= 0) Die("hop: recv");
          held.append(buf, static_cast<size_t>(n));
          got += TakeLines(held, stamps);
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  for (auto [w, r] : pairs) {
    ::close(w);
    ::close(r);
  }
  return Summarise(stamps.Latencies());
}

}  // namespace

Percentiles HopLatency(size_t streams, size_t tokens, size_t line_size, bool shared,
                       std::chrono::milliseconds lead) {
  int64_t unused = 0;
  return RunHop(streams, tokens, line_size,
                shared ? Reader::kSharedConnection : Reader::kThreadPerConnection, lead, &unused);
}

IntakeResult PacedIntake(size_t streams, size_t tokens, size_t line_size,
                         std::chrono::milliseconds lead) {
  int64_t cpu = 0;
  IntakeResult r;
  r.p = RunHop(streams, tokens, line_size, Reader::kOneLoop, lead, &cpu);
  // Divides by all tokens, including the early ones that the latencies skip.
  r.cpu_ns_per_token = static_cast<double>(cpu) / static_cast<double>(streams * tokens);
  return r;
}

}  // namespace talvoro::bench
