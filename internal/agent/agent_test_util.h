// Helpers shared by the agent's tests: log capture, a temporary directory,
// and a recorder for the work the agent hands to its tasks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/log/log.h"
#include "tests/support/secrets.h"

namespace talvoro::agent::testutil {

// Sends log lines to a temporary file for the lifetime of the object, and
// then to the suite's output record (tests/support/secrets.h).
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    if (file_ != nullptr) logging::SetOutputFdForTest(fileno(file_));
  }
  ~LogCapture() {
    logging::SetOutputFdForTest(2);
    ::talvoro::testing::RecordOutput("log", Text());
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return file_ != nullptr; }

  // Everything logged so far.
  std::string Text() const {
    std::string out;
    if (file_ == nullptr) return out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // The messages of the lines, without the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Messages() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
      lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
      start = end + 1;
    }
    return lines;
  }

 private:
  std::FILE* file_;
};

// A fresh directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Records what the agent hands to a task. While the gate is closed every
// task blocks inside, which shows that the reader does not wait for it.
class TaskRecorder : public std::enable_shared_from_this<TaskRecorder> {
 public:
  static std::shared_ptr<TaskRecorder> Make(bool gate_open = true) {
    auto r = std::make_shared<TaskRecorder>();
    r->open_ = gate_open;
    return r;
  }

  // A work handler for Agent::Options; it keeps the recorder alive.
  Agent::Handler AsHandler() {
    return [self = shared_from_this()](Agent&, json::Value v) { self->Run(std::move(v)); };
  }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  bool WaitStarted(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
  }
  std::vector<json::Value> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  void Run(json::Value v) {
    std::unique_lock lock(mu_);
    started_.push_back(std::move(v));
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    ++finished_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<json::Value> started_;
  size_t finished_ = 0;
};

}  // namespace talvoro::agent::testutil
