// The built programs (talvoro-node, talvoro-devhub) run as their user runs
// them: each in a process of its own with a clean environment, its standard
// output and error in files that the test reads while it runs, and what it
// wrote added to the suite's output record, which is checked for secrets
// (secrets.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace talvoro::testing {

// The build's own copy of a program: "talvoro-node" or "talvoro-devhub".
std::filesystem::path BuiltProgram(const std::string& name);

// Variables to set (a value) or remove (nullopt) in the child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The child's environment: ours without proxy settings, so that connections
// to loopback are made directly, without the owner's credentials of
// register and the devhub, so that only a test's own settings count, and
// with a search path of the test's own (TestSearchPath in search_path.h:
// nothing of the machine's PATH) unless changes set PATH; then `changes`.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes = {});

// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
inline const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The messages of the log lines in text, without their time stamp; a line
// without one comes back as "UNSTAMPED: <line>".
std::vector<std::string> LogMessages(std::string_view text);

struct ProgramOptions {
  std::filesystem::path program = {};  // empty: the built talvoro-node
  std::vector<std::string> args = {};
  std::optional<std::filesystem::path> cwd = {};
  EnvChanges env = {};
  // The files that take standard output and error, appended to (a restarted
  // program keeps one file); empty: files in a directory of the Program's
  // own. The same file for both takes them interleaved.
  std::filesystem::path out = {};
  std::filesystem::path err = {};
  bool one_file = false;  // with out and err empty: both to one file
  // A descriptor (a pipe, say) for standard output in place of the file;
  // the caller closes it.
  int stdout_fd = -1;
  // How the output is named in the record; default "<program> <first arg>".
  std::string name = {};
};

class Program {
 public:
  explicit Program(ProgramOptions options);
  // Kills the program when it still runs and records what it wrote.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts program with args; standard output and error go to
  // dir/<name>.out and dir/<name>.err.
  static std::unique_ptr<Program> Start(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& dir, const std::string& name,
                                        const EnvChanges& env = {},
                                        std::optional<std::filesystem::path> cwd = std::nullopt);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  // What it wrote to standard output since this start, and to standard
  // error in all its runs (both since this start when they share a file).
  std::string Out() const;
  std::string Err() const;
  // Everything in the output file since this start (with one_file: standard
  // output and error).
  std::string Output() const { return Out(); }
  // The log lines on standard error (see LogMessages).
  std::vector<std::string> Log() const { return LogMessages(Err()); }
  // How many log messages match message (as a whole).
  std::size_t CountLog(const std::regex& message) const;
  // Waits until at least count log messages match message.
  bool WaitForLog(const std::regex& message, std::size_t count,
                  std::chrono::milliseconds timeout = kEventually) const;

  // Waits until the output contains text; false after timeout.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = kEventually) const;
  // Its first line on standard output (the address the devhub commands
  // print), or "" when none came within timeout or the program ended.
  std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Whether it still runs (false once it ended or was never started).
  bool Running();
  void Signal(int sig) const;
  // The exit status (128 + signal when a signal ended it), or nullopt when
  // it did not end within timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The signal that ended it, 0 when it exited.
  int term_signal() const { return term_signal_; }
  // Kills the program (if still running) and records its output; idempotent.
  void Stop();

 private:
  void Record();

  TempDir files_;
  std::string name_;
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::size_t out_offset_ = 0;
  std::size_t err_offset_ = 0;
  std::optional<int> status_;
  int term_signal_ = 0;
  bool recorded_ = false;
};

// A command that ends by itself: how it ended and what it wrote.
struct Outcome {
  std::optional<int> exit;  // nullopt: killed by a signal or after 30 s
  std::string out;
  std::string err;
};

// Runs the built talvoro-node with args and waits for its end; a program
// that hangs is killed after 30 s and fails the test, and so does one that a
// signal ends.
Outcome RunProgram(const std::vector<std::string>& args,
                   std::optional<std::filesystem::path> cwd = std::nullopt, EnvChanges env = {});

// The built talvoro-node left running (start): standard output and error
// go to one file; the destructor kills it and records what it wrote.
class Running : public Program {
 public:
  explicit Running(std::vector<std::string> args,
                   std::optional<std::filesystem::path> cwd = std::nullopt, EnvChanges env = {})
      : Program({.args = std::move(args), .cwd = std::move(cwd), .env = std::move(env),
                 .one_file = true}) {}
};

}  // namespace talvoro::testing
