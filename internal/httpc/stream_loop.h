// The loop that performs every streamed exchange of the process: libcurl's
// multi interface driven by a poller of its sockets (epoll on Linux, WSAPoll
// on Windows: internal/platform/poller.h), so that one wake-up takes in whatever
// arrived on any number of streams. A thread per exchange, each in its own
// curl_easy_perform, costs a thread switch and several system calls per
// piece that arrives, which is most of a paced stream's cost. The loop has
// no thread of its own: one of the waiting callers runs it at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <stop_token>

namespace talvoro::httpc::detail {

// How often check runs for an exchange on the loop (and whenever stop is
// requested).
inline constexpr std::chrono::milliseconds kLoopCheckPeriod{100};

// While pieces arrive more often than this, the loop takes them in once per
// window instead of waking for each (stream_loop.cc, WaitForPieces): the
// longest a piece then waits for the loop beyond the handling of the others.
inline constexpr std::chrono::microseconds kGatherWindow{250};

// Runs fn at the end of the current turn's intake when called from a
// callback on the loop (httpc::AfterPieces); at once anywhere else.
void RunAfterPieces(const void* key, std::function<void()> fn);

// Performs easy (fully set up, not yet performed) on the loop: its callbacks
// run on whichever caller's thread runs the loop at the moment, one at a
// time. Returns curl's result once the transfer is over. check runs on the
// loop at least every
// kLoopCheckPeriod and at once when stop is requested; when it returns true
// the transfer ends at once with CURLE_ABORTED_BY_CALLBACK. If the loop
// cannot run (no thread, no poller), easy is performed on the calling thread
// with curl_easy_perform, whose progress callback must then do check's work.
CURLcode PerformOnLoop(CURL* easy, const std::function<bool()>& check, std::stop_token stop);

}  // namespace talvoro::httpc::detail
