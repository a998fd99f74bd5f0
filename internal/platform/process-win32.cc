// Process execution on Windows: CreateProcessW with a quoted command line,
// the process and everything it starts in a job object, a named pipe per
// collected stream read with overlapped I/O, and one wait on the pipes, the
// process and the stop.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "internal/platform/process_run.h"
#include "internal/platform/win_cmdline.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

using Clock = Deadline::clock;
using std::chrono::milliseconds;
using win::Handle;
using win::Reason;
using win::Widen;

// Once the job has been terminated at the deadline, how long to keep
// reading output that something outside the job still holds open.
constexpr milliseconds kDrainAfterKill{5000};
// Exit code of a process terminated at the deadline or the stop.
constexpr UINT kKilledExitCode = 1;

std::atomic<unsigned> g_pipe_counter{0};

// Handles made inheritable for one CreateProcessW at a time: a program that
// another thread starts meanwhile must not inherit a pipe end of ours, or
// the end of file would never come. The attribute list below says the same
// to systems that honour it; this lock holds where one does not (Wine).
std::mutex g_inherit_mu;

// Milliseconds until t for a wait, rounded up; INFINITE for a time that
// never comes.
DWORD WaitTimeout(Clock::time_point t) {
  if (t == Clock::time_point::max()) return INFINITE;
  const auto now = Clock::now();
  if (t <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(t - now).count();
  return static_cast<DWORD>(std::min<int64_t>(left, 60 * 60 * 1000));
}

// One collected stream: the server end of a named pipe, read with one
// overlapped read outstanding at a time; the client end goes to the child.
class Reader {
 public:
  Reader(std::string& out, size_t& dropped) : out_(out), dropped_(dropped) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Stop(); }

  // Makes the pipe; child_end is the end for the child, not yet inheritable.
  Status Open(Handle& child_end) {
    wchar_t name[96];
    swprintf(name, 96, L"\\\\.\\pipe\\talvoro-%lx-%x-%llx", ::GetCurrentProcessId(),
             g_pipe_counter.fetch_add(1), static_cast<unsigned long long>(::GetTickCount64()));
    pipe_.Reset(::CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        sizeof buf_, 0, nullptr));
    if (!pipe_.valid()) return Fail("pipe: " + Reason(::GetLastError()));
    child_end.Reset(::CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!child_end.valid()) return Fail("pipe: " + Reason(::GetLastError()));
    event_.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) return Fail("pipe: " + Reason(::GetLastError()));
    open_ = true;
    return {};
  }

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Starts reads until one is pending (or the stream ends): what completes
  // at once is taken at once.
  void Start() {
    while (open_ && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      DWORD n = 0;
      if (::ReadFile(pipe_.get(), buf_, sizeof buf_, &n, &overlapped_)) {
        // Done at once; the event is set too, and reset for the next read.
        ::ResetEvent(event_.get());
        Take(n);
      } else if (::GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        Finish();
      }
    }
  }

  // The event fired: takes what the read brought and starts the next one.
  void Complete() {
    if (!pending_) return;
    DWORD n = 0;
    const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
    if (!ok && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    ::ResetEvent(event_.get());
    if (!ok) {
      Finish();  // the broken pipe: every writer has gone
      return;
    }
    Take(n);
    Start();
  }

  // Gives up on the stream: a read still pending is cancelled and waited
  // for, since it writes into this object.
  void Stop() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
      pending_ = false;
    }
    Finish();
  }

 private:
  void Take(DWORD n) {
    const size_t keep = std::min<size_t>(n, kMaxCapturedBytes - out_.size());
    out_.append(buf_, keep);
    dropped_ += n - keep;
  }
  void Finish() {
    open_ = false;
    pipe_.Reset();
  }

  std::string& out_;
  size_t& dropped_;
  Handle pipe_, event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool open_ = false;
  char buf_[16384];
};

// The attribute list that names the handles a child inherits.
class HandleList {
 public:
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  bool Init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (size == 0 || !::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    ready_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                       nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

Handle OpenNul(DWORD access) {
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

const char* const detail::kSearchPathName = "%PATH%";

ProcessResult detail::RunFound(const std::string& path, const Command& cmd,
                               Deadline deadline, std::stop_token stop) {
  ProcessResult result;
  // A batch file runs in cmd.exe, which reads the command line by rules of
  // its own (% expands, quotes differ): the quoting below would not hold.
  // The name is looked at as the system opens it: without its trailing dots
  // and blanks ("x.bat." and "x.bat " start x.bat).
  {
    const std::string lower = [&] {
      std::string s = path;
      while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
      for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return s;
    }();
    if (lower.ends_with(".bat") || lower.ends_with(".cmd")) {
      result.status = Fail("fork/exec " + path + ": batch files are not started");
      return result;
    }
  }
  auto line = BuildWindowsCommandLine(path, cmd.args);
  if (!line) {
    result.status = Fail("fork/exec " + path + ": " + line.error().message());
    return result;
  }
  std::wstring wline = Widen(*line);

  Reader err_reader(result.stderr_output, result.stderr_dropped);
  Reader out_reader(result.stdout_output, result.stdout_dropped);
  Handle child_in = OpenNul(GENERIC_READ);
  Handle child_out, child_err;
  if (!child_in.valid()) {
    result.status = Fail("open NUL: " + Reason(::GetLastError()));
    return result;
  }
  if (auto st = err_reader.Open(child_err); !st) {
    result.status = st;
    return result;
  }
  if (cmd.capture_stdout) {
    if (auto st = out_reader.Open(child_out); !st) {
      result.status = st;
      return result;
    }
  } else {
    child_out = OpenNul(GENERIC_WRITE);
    if (!child_out.valid()) {
      result.status = Fail("open NUL: " + Reason(::GetLastError()));
      return result;
    }
  }

  // The job: the process and whatever it starts, ended together, at the
  // deadline or when this function leaves by any way at all (closing the
  // last handle to the job kills what is in it).
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    result.status = Fail("job object: " + Reason(::GetLastError()));
    return result;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    result.status = Fail("job object: " + Reason(::GetLastError()));
    return result;
  }

  HandleList inherit;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.get();
  si.StartupInfo.hStdOutput = child_out.get();
  si.StartupInfo.hStdError = child_err.get();
  // The same handle twice in the list is refused; stdout may be the NUL
  // handle and stdin another, never the same. Without the list the child
  // would inherit every inheritable handle of the node (the poller's wake-up
  // socket, libcurl's sockets): no start then.
  if (!inherit.Init({child_in.get(), child_out.get(), child_err.get()})) {
    result.status = Fail("fork/exec " + path + ": handle list: " + Reason(::GetLastError()));
    return result;
  }
  si.lpAttributeList = inherit.list();

  PROCESS_INFORMATION pi{};
  BOOL created;
  DWORD create_err = 0;
  {
    std::lock_guard lock(g_inherit_mu);
    for (HANDLE h : {child_in.get(), child_out.get(), child_err.get()}) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // Suspended until it is in the job, so that nothing it starts escapes.
    // No console of its own and none of ours: the console's Ctrl-C is the
    // node's to handle, as a process group of its own keeps it on POSIX.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT;
    created = ::CreateProcessW(Widen(path).c_str(), wline.data(), nullptr, nullptr, TRUE, flags,
                               nullptr, nullptr, &si.StartupInfo, &pi);
    if (!created) create_err = ::GetLastError();
    // The child has its copies; ours go now, so that end of file comes.
    child_in.Reset();
    child_out.Reset();
    child_err.Reset();
  }
  if (!created) {
    result.status = Fail("fork/exec " + path + ": " + Reason(create_err));
    return result;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), kKilledExitCode);
    ::WaitForSingleObject(process.get(), INFINITE);
    result.status = Fail("job object: " + Reason(e));
    return result;
  }
  ::ResumeThread(thread.get());
  thread.Reset();

  // A stop wakes the wait below through an event of its own.
  Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible() && stop_event.valid()) {
    HANDLE ev = stop_event.get();
    on_stop.emplace(stop, std::function<void()>([ev] { ::SetEvent(ev); }));
  }

  err_reader.Start();
  out_reader.Start();
  bool exited = false;
  bool killed = false;
  Clock::time_point drain_until = Clock::time_point::max();
  for (;;) {
    if (!exited && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) exited = true;
    if (exited && !err_reader.open() && !out_reader.open()) break;

    const auto now = Clock::now();
    if (!killed && (now >= deadline || stop.stop_requested())) {
      // Also when the process has exited already but something it started
      // still holds its output open: the job goes either way.
      ::TerminateJobObject(job.get(), kKilledExitCode);
      killed = true;
      result.killed_at_deadline = !exited;
      drain_until = now + kDrainAfterKill;
    }
    if (killed && exited && now >= drain_until) break;

    HANDLE handles[4];
    DWORD n = 0;
    if (!exited) handles[n++] = process.get();
    if (err_reader.open()) handles[n++] = err_reader.event();
    if (out_reader.open()) handles[n++] = out_reader.event();
    if (!killed && stop_event.valid()) handles[n++] = stop_event.get();

    DWORD timeout;
    if (!killed) {
      timeout = WaitTimeout(deadline);
    } else if (exited) {
      timeout = WaitTimeout(drain_until);
    } else {
      timeout = INFINITE;  // the termination is on its way
    }
    const DWORD rc = ::WaitForMultipleObjects(n, handles, FALSE, timeout);
    if (rc == WAIT_FAILED) {
      // Nothing sensible is left to wait on; closing the job ends the rest.
      result.status = Fail("wait: " + Reason(::GetLastError()));
      return result;
    }
    // Every stream is looked at, not only the one that woke the wait, so
    // that a busy stream cannot starve the other.
    err_reader.Complete();
    out_reader.Complete();
  }
  err_reader.Stop();
  out_reader.Stop();

  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    result.status = Fail("wait: " + Reason(::GetLastError()));
    return result;
  }
  // Windows has no signals: a process ended from outside is one that was
  // terminated, and the only one who does that here is the deadline.
  result.signaled = result.killed_at_deadline;
  if (result.killed_at_deadline) {
    result.status = Fail(ExitStatusText(kKilledExitCode));
  } else if (code != 0) {
    result.status = Fail(ExitStatusText(code));
  }
  return result;
}

}  // namespace talvoro::platform
