// The console start and the signal names on POSIX systems.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/console.h"
#include "internal/platform/signals.h"

namespace talvoro::platform {
namespace {

// The bytes c3 a9 are "é" in UTF-8 and must pass unchanged; the empty last argument must be kept.
TEST(ConsolePosixTest, ArgumentsAsTheyCame) {
  char a0[] = "talvoro-node", a1[] = "start", a2[] = "--config=caf\xc3\xa9 x.yaml", a3[] = "";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  EXPECT_EQ(CommandLineArgs(4, argv),
            (std::vector<std::string>{"talvoro-node", "start", "--config=café x.yaml", ""}));
}

TEST(ConsolePosixTest, InitConsoleIgnoresSigpipe) {
  const auto old = std::signal(SIGPIPE, SIG_DFL);
  InitConsole();
  // std::signal returns the handler it replaces, so this one call both restores the old handler
  // and shows what InitConsole had set.
  EXPECT_EQ(std::signal(SIGPIPE, old), SIG_IGN);
}

TEST(ConsolePosixTest, SignalNames) {
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  // A signal without a name of its own falls back to its number.
  EXPECT_EQ(SignalName(SIGHUP), "signal " + std::to_string(SIGHUP));
}

}  // namespace
}  // namespace talvoro::platform
