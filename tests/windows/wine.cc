/*
 * Runs Windows programs under Wine by driving a bash script for the prefix and by building launch
 * options for the harness. WinePrefix::Make looks for the launcher, has the script set up a
 * prefix, and keeps both paths for later calls. Options starts nothing itself: it turns a program,
 * its arguments and directories into a Wine command line and environment. Ending a session goes
 * back through the same script.
 */
#include "tests/windows/wine.h"

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "tests/support/search_path.h"

namespace talvoro::testing {

namespace fs = std::filesystem;

namespace {

// Making the template takes a wineboot (5-15 s, more on a loaded machine);
// a copy and its session a few seconds.
constexpr int kPrefixSeconds = 300;

fs::path TemplateDir() {
  if (const char* dir = std::getenv("TALVORO_WINE_TEMPLATE"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return TALVORO_WINE_TEMPLATE_DEFAULT;
}

// args must not be empty, since args[0] names the failed step in the error. The template directory
// goes ahead of them: bash script template --fresh prefix.
Status RunScript(const std::vector<std::string>& args) {
  std::vector<std::string> all = {TALVORO_WINE_PREFIX_SCRIPT, TemplateDir().string()};
  all.insert(all.end(), args.begin(), args.end());
  const platform::ProcessResult r = platform::RunProcess(
      platform::Command{"bash", std::move(all), false}, platform::DeadlineAfter(kPrefixSeconds));
  if (!r.status) {
    return Fail("wine-prefix.sh " + args[0] + ": " + r.status.error().message() + ": " +
                r.stderr_output);
  }
  return {};
}

}  // namespace

std::optional<fs::path> WindowsBuildDir() {
  const char* dir = std::getenv("TALVORO_WINDOWS_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::absolute(dir);
}

std::optional<fs::path> WineLauncher() {
  for (const char* name : {"wine64", "wine"}) {
    if (auto found = platform::LookPath(name)) return fs::path(*found);
  }
  if (fs::exists("/usr/lib/wine/wine64")) return fs::path("/usr/lib/wine/wine64");
  return std::nullopt;
}

std::string WindowsPath(const fs::path& unix_path) {
  // Normalizing is purely textual, so "/a/../b" becomes "Z:\b" without a look at the disk or at
  // symlinks.
  std::string p = "Z:" + unix_path.lexically_normal().string();
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

Result<std::unique_ptr<WinePrefix>> WinePrefix::Make(const fs::path& dir) {
  auto wine = WineLauncher();
  if (!wine) return Fail("no Wine launcher (wine64): scripts/install-deps.sh --windows");
  const fs::path prefix = dir / "prefix";
  if (Status made = RunScript({"--fresh", prefix.string()}); !made) return Fail(made.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WinePrefix>(new WinePrefix(*wine, prefix));
}

WinePrefix::~WinePrefix() {
  // A destructor cannot return a Status, so a failed end is recorded as a test failure. This runs
  // even after EndSession, so the script may get --end twice for one prefix.
  if (Status ended = RunScript({"--end", prefix_.string()}); !ended) {
    ADD_FAILURE() << ended.error().message();
  }
}

Status WinePrefix::EndSession() const { return RunScript({"--end", prefix_.string()}); }

ProgramOptions WinePrefix::Options(const fs::path& exe, std::vector<std::string> args,
                                   EnvChanges env, const std::vector<fs::path>& search_path) const {
  // Directories /a and /b give "Z:\a;Z:\b", in the caller's order.
  std::string winepath;
  for (const fs::path& d : search_path) {
    if (!winepath.empty()) winepath += ';';
    winepath += WindowsPath(d);
  }
  // Wine itself (its launcher scripts, wineserver) runs from the machine's
  // search path; the Windows program never sees it (below).
  env.emplace_back("PATH", MachineSearchPath());
  env.emplace_back("WINEPREFIX", prefix_.string());
  env.emplace_back("WINEDEBUG", "-all");
  env.emplace_back("WINEPATH", winepath.empty() ? std::nullopt : std::optional(winepath));
  // Taken before exe is put in front of args: tool.exe with {"run", "-v"} is named "tool.exe run".
  const std::string word = args.empty() ? "" : " " + args.front();
  args.insert(args.begin(), exe.string());
  return ProgramOptions{.program = wine_,
                        .args = std::move(args),
                        .env = std::move(env),
                        .name = exe.filename().string() + word};
}

}  // namespace talvoro::testing
