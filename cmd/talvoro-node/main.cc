// talvoro-node: makes this machine a compute node of the talvoro network.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/talvoro-node/commands.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/httpc/one_shot.h"
#include "internal/log/log.h"
#include "internal/platform/console.h"
#include "internal/platform/platform.h"
#include "internal/platform/service.h"

namespace talvoro::cmd {
namespace {

void noOp(std::string_view word, const std::vector<std::string>&) {
  writeStdout(std::string(kProgramName) + " " + std::string(kVersion) + ": " +
              format::Quote(word) + " is a no-op in this build\n");
}

void testChat(std::string_view, const std::vector<std::string>&) {
  writeStdout("test-chat: start the agent and send a realtime request from the API\n");
}

// Started by the Windows service manager, `start` runs as its service
// (platform/service.h); anywhere else as it always does.
void startCommand(const std::vector<std::string>& args) {
  const Result<bool> as_service = platform::RunAsService([&] { cmdStart(args); });
  if (!as_service) logging::Fatal(as_service.error().message());
  if (!*as_service) cmdStart(args);
}

struct Command {
  std::string_view word;  // matched byte for byte: no prefixes, no case folding
  void (*run)(std::string_view word, const std::vector<std::string>& args);
};

constexpr Command kCommands[] = {
    {"register", [](std::string_view, const std::vector<std::string>& a) { cmdRegister(a); }},
    {"start", [](std::string_view, const std::vector<std::string>& a) { startCommand(a); }},
    {"status", [](std::string_view, const std::vector<std::string>& a) { cmdStatus(a); }},
    {"benchmark", noOp},
    {"warmup", noOp},
    {"test-job", noOp},
    {"update", noOp},  // accepted though the usage text does not list it
    {"test-chat", testChat},
};

}  // namespace

void usage() {
  writeStdout(std::string(kProgramName) + " " + std::string(kVersion) +
              "\n"
              "usage: talvoro-node <register|start|status|benchmark|warmup|test-job|test-chat>\n"
              "  register --realtime --realtime-base-url <url> [--realtime-models a,b]"
              "  # serve chat, earn TVR\n");
}

std::string parseConfigFlag(const char* command, const std::vector<std::string>& args) {
  flags::FlagSet set(command);
  const std::string* path = set.String("config", kDefaultConfigPath, "config path");
  set.Parse(args);
  return *path;
}

void writeStdout(std::string_view text) {
  (void)platform::WriteAll(platform::kStdoutFd, text);
}

}  // namespace talvoro::cmd

int main(int argc, char** argv) {
  // Standard streams that take UTF-8 bytes as they are, and a write to a
  // closed pipe that comes back as an error rather than ending the node.
  talvoro::platform::InitConsole();
  // libcurl's global set-up is not thread-safe everywhere: do it before any
  // thread exists.
  talvoro::httpc::GlobalInit();

  const std::vector<std::string> argv_utf8 = talvoro::platform::CommandLineArgs(argc, argv);
  if (argv_utf8.size() < 2) {
    talvoro::cmd::usage();
    return 1;
  }
  const std::string_view word = argv_utf8[1];
  const std::vector<std::string> args(argv_utf8.begin() + 2, argv_utf8.end());
  for (const auto& command : talvoro::cmd::kCommands) {
    if (command.word == word) {
      command.run(word, args);
      return 0;
    }
  }
  talvoro::cmd::usage();
  return 1;
}
