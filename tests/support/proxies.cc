/*
 * Runs tinyproxy or microsocks as a child process on a loopback port and builds the URLs that lead
 * to it. Start makes a private directory, then repeats a cycle of picking a port, spawning the
 * proxy and polling until it accepts a connection or exits. The resulting ProxyProcess owns both
 * the process and the directory: a move hands over the two together, and the destructor ends the
 * process before it deletes the directory. CheckProxyTestHost stands apart and only checks how the
 * test host name resolves.
 */
#include "tests/support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/proxy/proxy.h"

extern char** environ;

namespace talvoro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long a freshly started proxy may take to accept connections. Generous:
// several test programs may start proxies at once on a busy machine.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// The time between SIGTERM and SIGKILL in Kill, and so about the longest that stopping a stubborn
// proxy delays a test.
constexpr auto kStopGrace = std::chrono::seconds(3);
// A port picked free can be taken by another process before the proxy binds
// it; then the proxy exits and the start is tried again on a new port.
constexpr int kStartAttempts = 5;

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The socket closes
// on return so that the proxy can bind the port, which means the port is not reserved in between.
Result<int> PickFreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail("socket: " + ErrnoText(errno));
  sockaddr_in addr = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("bind: " + ErrnoText(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("getsockname: " + ErrnoText(errno));
  }
  return ntohs(addr.sin_port);
}

// The probe connects and closes without sending anything, so the proxy sees one connection that
// carries no request.
bool Accepts(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr = Loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
  // still shows in the stream state tested next.
  out.close();
  if (!out) return Fail("write " + path + ": failed");
  return {};
}

// Runs argv with standard output and error appended to log_path and standard
// input from /dev/null.
Result<pid_t> Spawn(const std::vector<std::string>& args, const std::string& log_path) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open of descriptor 1, so both streams share one open file and append to the
  // same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // There is no PATH search here, so args[0] has to be a path. The result is an error number,
  // which is why errno is not read.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("spawn " + args[0] + ": " + ErrnoText(rc));
  return pid;
}

// Ends the process: politely first, then for sure. Always reaps it.
void Kill(pid_t pid) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // neither may get through. It also makes a call after the process was reaped harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so nothing remains to be ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits until the proxy accepts connections on port. Fails when it exits
// first (usually: the port was taken meanwhile; then *pid is reaped and set
// to -1 so that nobody signals a recycled id) or takes too long.
Status WaitUntilAccepting(pid_t* pid, int port) {
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    // The exit is looked at before the port, because another process that took the port would
    // accept the connection too.
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      // This is the raw wait status, not the exit code: an exit with 1 is shown as 256.
      return Fail("proxy exited before accepting connections (status " +
                  std::to_string(status) + ")");
    }
    if (Accepts(port)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Here *pid stays set, since the proxy still runs; the caller has to end it.
  return Fail("proxy did not accept connections on port " + std::to_string(port));
}

std::string TinyproxyConfig(int port, const std::string& dir,
                            const std::optional<ProxyCredentials>& credentials) {
  std::ostringstream c;
  c << "Port " << port << "\n"
    << "Listen 127.0.0.1\n"
    << "Timeout 60\n"
    << "Allow 127.0.0.1\n"
    << "LogFile \"" << dir << "/proxy.log\"\n"
    << "LogLevel Info\n"
    << "PidFile \"" << dir << "/tinyproxy.pid\"\n"
    << "MaxClients 10\n";
  // No ConnectPort lines: then CONNECT is allowed to every port, which the
  // tests need (their servers listen on ephemeral ports).
  if (credentials) {
    c << "BasicAuth " << credentials->user << " " << credentials->password << "\n";
  }
  return c.str();
}

}  // namespace

Status CheckProxyTestHost() {
  const std::string host(kProxyTestHost);
  addrinfo hints{};
  // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  bool loopback = false;
  if (rc == 0) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK) loopback = true;
    }
    ::freeaddrinfo(res);
  }
  if (!loopback) {
    return Fail("the host name " + host +
                " does not resolve to 127.0.0.1; run scripts/setup-test-hosts.sh");
  }
  return {};
}

Result<ProxyProcess> ProxyProcess::StartTinyproxy(std::optional<ProxyCredentials> credentials) {
  return Start("tinyproxy", std::move(credentials));
}

Result<ProxyProcess> ProxyProcess::StartMicrosocks(std::optional<ProxyCredentials> credentials) {
  return Start("microsocks", std::move(credentials));
}

Result<ProxyProcess> ProxyProcess::Start(std::string_view kind,
                                         std::optional<ProxyCredentials> credentials) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one; otherwise the directory would be created at the
  // root.
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/talvoro-" + std::string(kind) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail("mkdtemp: " + ErrnoText(errno));
  }
  // From here on the destructor removes the directory on every way out.
  ProxyProcess p;
  p.dir_ = templ;
  p.log_path_ = p.dir_ + "/proxy.log";

  Error last("no attempt made");
  // Only a proxy that does not come up leads to another attempt. Failing to get a port, write the
  // configuration or spawn ends the start at once. After the fifth failure the caller gets the
  // error of the last attempt.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    Result<int> port = PickFreePort();
    if (!port) return Fail(port.error());

    std::vector<std::string> args;
    if (kind == "tinyproxy") {
      p.default_scheme_ = "http";
      const std::string conf = p.dir_ + "/tinyproxy.conf";
      if (Status s = WriteText(conf, TinyproxyConfig(*port, p.dir_, credentials)); !s) {
        return Fail(s.error());
      }
      // -d keeps tinyproxy in the foreground. As a daemon it would leave the spawned pid behind,
      // and that exit would be taken for a failed start.
      args = {"/usr/bin/tinyproxy", "-d", "-c", conf};
    } else {
      p.default_scheme_ = "socks5";
      args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(*port)};
      if (credentials) {
        args.insert(args.end(), {"-u", credentials->user, "-P", credentials->password});
      }
    }

    Result<pid_t> pid = Spawn(args, p.log_path_);
    if (!pid) return Fail(pid.error());
    // Stored before the wait, so that p owns the process from here on and WaitUntilAccepting can
    // clear the pid when it reaps the child.
    p.pid_ = *pid;
    p.port_ = *port;
    Status up = WaitUntilAccepting(&p.pid_, p.port_);
    if (up) return p;
    // Ends a proxy that ran but did not accept in time; after an early exit the pid is already -1
    // and this does nothing.
    Kill(p.pid_);
    p.pid_ = -1;
    last = Error::Wrap("start " + std::string(kind), up.error());
  }
  return Fail(last);
}

// dir_ and pid_ are what the destructor acts on, so they are exchanged for empty values; a plain
// move does not promise an empty string, and two owners would delete one directory.
ProxyProcess::ProxyProcess(ProxyProcess&& other) noexcept
    : default_scheme_(std::move(other.default_scheme_)),
      dir_(std::exchange(other.dir_, std::string())),
      log_path_(std::move(other.log_path_)),
      port_(other.port_),
      pid_(std::exchange(other.pid_, -1)) {}

ProxyProcess& ProxyProcess::operator=(ProxyProcess&& other) noexcept {
  if (this != &other) {
    // The process and directory held so far are given up first, as their only record is about to
    // be overwritten.
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    default_scheme_ = std::move(other.default_scheme_);
    dir_ = std::exchange(other.dir_, std::string());
    log_path_ = std::move(other.log_path_);
    port_ = other.port_;
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ProxyProcess::~ProxyProcess() {
  // The proxy keeps its files in the directory, so it has to end before the directory goes. A
  // failed removal is left in ec and not thrown.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// May be called repeatedly. The directory stays until destruction, so ReadLog still works
// afterwards.
void ProxyProcess::Stop() {
  Kill(pid_);
  pid_ = -1;
}

std::string ProxyProcess::URL() const { return URL(default_scheme_); }

std::string ProxyProcess::URL(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::string ProxyProcess::URLWithCredentials(const ProxyCredentials& credentials) const {
  return URLWithCredentials(default_scheme_, credentials);
}

std::string ProxyProcess::URLWithCredentials(std::string_view scheme,
                                             const ProxyCredentials& credentials) const {
  // A ':' or '@' in the user name or password would otherwise be read as a separator of the URL;
  // encoded, '@' becomes %40.
  return std::string(scheme) + "://" + proxy::PercentEncode(credentials.user) + ":" +
         proxy::PercentEncode(credentials.password) + "@127.0.0.1:" + std::to_string(port_);
}

std::string ProxyProcess::ReadLog() const {
  std::ifstream in(log_path_, std::ios::binary);
  // A log that cannot be opened looks the same to the caller as an empty one.
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace talvoro::testing
