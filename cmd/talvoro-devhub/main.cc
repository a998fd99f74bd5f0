// talvoro-devhub: a local stand-in for the network's API server, and a
// scripted chat backend, so that a node can be run and tested on one machine.

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/talvoro-devhub/chat_backend.h"
#include "cmd/talvoro-devhub/hub.h"
#include "internal/flags/flags.h"
#include "internal/log/log.h"
#include "internal/platform/platform.h"
#include "internal/version.h"

namespace talvoro::devhub {
namespace {

// Built before main runs, so it is ready for both places in main that print it.
const std::string kUsage = std::string("talvoro-devhub ") + kProjectVersion +
    "\n"
    "usage: talvoro-devhub <serve|chat-backend> [flags]\n"
    "  serve         stand-in API server: sign-in, node registration, the control\n"
    "                channel at /ws/nodes, the admin interface under /admin and\n"
    "                its console, a web page, at /\n"
    "  chat-backend  scripted OpenAI-compatible chat server (/models, /chat/completions)\n"
    "Run a command with -h for its flags.\n";

// The result is dropped on purpose: a failed write to standard output changes neither the control
// flow nor the exit status.
void WriteStdout(std::string_view text) { (void)platform::WriteAll(STDOUT_FILENO, text); }

std::string EnvOr(const char* name, std::string fallback = "") {
  // The fallback is used just when GetEnv returns no value. It is taken by value, so moving it out
  // costs the caller nothing.
  return platform::GetEnv(name).value_or(std::move(fallback));
}

// Runs io until SIGINT or SIGTERM.
void RunUntilSignal(asio::io_context& io) {
  // Registering the signals replaces their default action, which would kill the process. With it
  // in place, run() returns and the command can end with status 0.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait also counts as work, so run() does not return for lack of work before a
  // signal comes. Capturing io by reference is fine because the caller's context outlives this
  // call.
  signals.async_wait([&io](const boost::system::error_code& ec, int signal) {
    // A wait that ended with an error, such as a cancelled one, brought no signal, so it must not
    // stop the loop.
    if (ec) return;
    logging::Print(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // stop() makes run() return without waiting for operations that are still open, so a connected
    // client cannot hold up the exit.
    io.stop();
  });
  io.run();
}

// The first line of a file, without its line end.
Result<std::string> FirstLine(const std::string& path) {
  Result<std::string> text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  // Without a newline, find gives npos and substr takes the whole text. An empty file gives an
  // empty line, not an error.
  std::string line = text->substr(0, text->find('\n'));
  // Handles files with Windows line ends: "pw\r\nrest" is cut to "pw\r" and then to "pw". Other
  // white space stays part of the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Settles the options first, then starts the hub and blocks until a signal. The code after each
// Fatal call relies on it not returning, since it goes on to use the checked result.
int Serve(const std::vector<std::string>& args) {
  HubOptions options;
  flags::FlagSet set("serve");
  // String returns a pointer to the flag's value, which is final only after Parse, so the pointers
  // are read below that call and not before.
  const std::string* listen =
      set.String("listen", options.listen,
                 "address to listen on, host:port (port 0: any free port); "
                 "0.0.0.0:PORT lets nodes of other machines in");
  // The environment value is the flag's default, so an explicit --email wins over DEVHUB_EMAIL.
  const std::string* email =
      set.String("email", EnvOr("DEVHUB_EMAIL"), "e-mail address of the account (env DEVHUB_EMAIL)");
  const std::string* password_file =
      set.String("password-file", "",
                 "file whose first line is the account's password (default: env DEVHUB_PASSWORD)");
  const std::string* state =
      set.String("state", "",
                 "file that keeps registered nodes across restarts (default: none, in memory)");
  set.Parse(args);

  options.listen = *listen;
  options.account.email = *email;
  // A password file takes precedence over DEVHUB_PASSWORD. If it can't be read the command ends
  // instead of falling back to the variable.
  if (!password_file->empty()) {
    Result<std::string> password = FirstLine(*password_file);
    if (!password) logging::Fatal("password file: " + password.error().message());
    options.account.password = std::move(*password);
  } else {
    options.account.password = EnvOr("DEVHUB_PASSWORD");
  }
  // Checked after both sources are settled, so an empty first line in the password file is refused
  // as well.
  if (options.account.email.empty() || options.account.password.empty()) {
    logging::Fatal("no account: set DEVHUB_EMAIL and DEVHUB_PASSWORD "
                   "(or --email and --password-file)");
  }
  options.state_path = *state;

  // Declared before the hub so that it is destroyed after it, as the hub is started on this
  // context.
  asio::io_context io;
  Result<std::unique_ptr<Hub>> hub = Hub::Start(io, std::move(options));
  if (!hub) logging::Fatal(hub.error().message());
  // Asked of the running hub, not taken from the flag: with port 0 the real port is known only
  // after the start.
  const std::string url = (*hub)->URL();
  logging::Print("talvoro-devhub listening on " + url + " (control channel " + url +
                 "/ws/nodes; admin interface " + url + "/admin and console " + url +
                 "/, loopback clients only)");
  if (!IsLoopback((*hub)->endpoint().address())) {
    logging::Print("warning: sign-in, registration and the control channel are open to the "
                   "network, over plain HTTP");
  }
  // The address alone on standard output, for scripts that asked for port 0.
  WriteStdout(url + "\n");
  RunUntilSignal(io);
  return 0;
}

// Follows the same course as Serve, but needs no account and checks the delay by hand because it
// arrives as a text flag.
int ChatBackendCommand(const std::vector<std::string>& args) {
  BackendOptions options;
  flags::FlagSet set("chat-backend");
  const std::string* listen =
      set.String("listen", options.listen, "address to listen on, host:port (port 0: any free port)");
  const std::string* model = set.String("model", options.model, "model id that /models reports");
  const std::string* reply = set.String("reply", options.reply, "the answer to every request");
  const bool* echo = set.Bool("echo", false, "answer with the content of the request's last message");
  const std::string* delay = set.String("token-delay-ms", std::to_string(options.token_delay.count()),
                                        "pause before each word of a streamed answer, in milliseconds");
  set.Parse(args);

  long long ms = 0;
  // from_chars stops at the first character that doesn't fit, so end has to be compared with the
  // end of the text. "250" passes; "250ms" leaves end at the "m", "soon" and a number too big for
  // long long set ec, and "-5" and "60001" fail the range check.
  const auto [end, ec] = std::from_chars(delay->data(), delay->data() + delay->size(), ms);
  if (delay->empty() || ec != std::errc() || end != delay->data() + delay->size() || ms < 0 ||
      ms > 60'000) {
    logging::Fatal("--token-delay-ms must be a number of milliseconds from 0 to 60000");
  }
  options.listen = *listen;
  options.model = *model;
  options.reply = *reply;
  options.echo = *echo;
  options.token_delay = std::chrono::milliseconds(ms);

  asio::io_context io;
  Result<std::unique_ptr<ChatBackend>> backend = ChatBackend::Start(io, std::move(options));
  if (!backend) logging::Fatal(backend.error().message());
  const std::string url = (*backend)->URL();
  // The model name is read through the flag pointer because options has been moved from by now.
  logging::Print("talvoro-devhub chat backend listening on " + url + " (base URL " + url +
                 "/v1, model " + *model + ")");
  WriteStdout(url + "\n");
  RunUntilSignal(io);
  return 0;
}

}  // namespace
}  // namespace talvoro::devhub

int main(int argc, char** argv) {
  // A client that goes away must show up as a failed write, not end the hub.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    talvoro::devhub::WriteStdout(talvoro::devhub::kUsage);
    return 1;
  }
  const std::string_view word = argv[1];
  // Skips the program name and the command word. The argc check above keeps argv + 2 within
  // bounds; with just a command word the list is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (word == "serve") return talvoro::devhub::Serve(args);
  if (word == "chat-backend") return talvoro::devhub::ChatBackendCommand(args);
  talvoro::devhub::WriteStdout(talvoro::devhub::kUsage);
  // Asking for help is a success, while an unknown command prints the same text but returns 1, so
  // scripts notice a typo.
  return word == "help" || word == "-h" || word == "--help" ? 0 : 1;
}
