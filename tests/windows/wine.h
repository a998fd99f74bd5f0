// The Windows build's programs run from a Linux test under Wine: each test
// in a Wine prefix of its own (wine-prefix.sh makes it from a template in
// about three seconds), started through the program harness (program.h) so
// that their output is read, compared and recorded like the Linux
// programs'.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "tests/support/program.h"

namespace talvoro::testing {

// The Windows build tree named by TALVORO_WINDOWS_BUILD_DIR (made absolute),
// or nullopt when the variable is unset or empty.
std::optional<std::filesystem::path> WindowsBuildDir();

// The Wine launcher: wine64 or wine on PATH, else Debian's
// /usr/lib/wine/wine64; nullopt when there is none.
std::optional<std::filesystem::path> WineLauncher();

// The Windows form of an absolute Unix path: drive Z: is the root of the
// Unix tree in every prefix ("/tmp/x" is "Z:\tmp\x").
std::string WindowsPath(const std::filesystem::path& unix_path);

class WinePrefix {
 public:
  // A fresh prefix in dir/prefix (a copy of the run's template, made first
  // when the run has none yet), its session up.
  static Result<std::unique_ptr<WinePrefix>> Make(const std::filesystem::path& dir);
  // Ends the session: every Windows program still running in the prefix
  // with it. The prefix's files stay for the caller to remove.
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  // Ends the session now (its registry then on disk); the next program
  // started in the prefix begins a new one, whose service manager reads
  // the system's environment afresh.
  Status EndSession() const;

  // The prefix's directory (its C: drive is drive_c in it).
  const std::filesystem::path& path() const { return prefix_; }

  // The options that run exe with args under Wine in this prefix; env is
  // added to what Wine needs (Wine itself runs from the machine's PATH),
  // search_path goes in front of the program's search path (WINEPATH:
  // Windows programs never see the Unix PATH).
  ProgramOptions Options(const std::filesystem::path& exe, std::vector<std::string> args,
                         EnvChanges env = {},
                         const std::vector<std::filesystem::path>& search_path = {}) const;

 private:
  WinePrefix(std::filesystem::path wine, std::filesystem::path prefix)
      : wine_(std::move(wine)), prefix_(std::move(prefix)) {}
  std::filesystem::path wine_;
  std::filesystem::path prefix_;
};

}  // namespace talvoro::testing
