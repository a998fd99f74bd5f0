// libFuzzer target for the job id check together with the join that makes
// the job directory of it, on Windows semantics (the rules of
// platform/win_names.h, which the Windows build applies) and on POSIX
// semantics (the check as this build applies it). The input is two ids: the
// first byte gives the length of the first, the rest is the second.
//
// Checked for every id the check takes, in three working directories: the
// joined path, as GetFullPathNameW would make it (the model in
// win_names.h), is the working directory with exactly the id appended, so
// never the working directory, its parent or a device; on POSIX the id is
// one component that is neither "." nor "..". For two ids taken: their
// directories are the same path only when the ids are the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agent/grid_job.h"
#include "internal/platform/win_names.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kDirs[] = {"C:\\work", "C:\\", "C:\\data\\talvoro-work"};

bool TakenOnWindows(std::string_view id) {
  return !talvoro::agent::refuseJobID(id) && !talvoro::platform::winnames::RefuseName(id);
}

std::string Entry(std::string_view dir, std::string_view id) {
  std::string want(dir);
  if (want.back() != '\\') want += '\\';
  return want + std::string(id);
}

void CheckOne(std::string_view id) {
  if (!talvoro::agent::refuseJobID(id)) {
    Check(!id.empty() && id != "." && id != "..", "POSIX: not the directory or its parent");
    Check(id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos,
          "POSIX: one component");
  }
  if (!TakenOnWindows(id)) return;
  for (const auto dir : kDirs) {
    const std::string full = talvoro::platform::winnames::JoinFullPathModel(dir, id);
    Check(full == Entry(dir, id), "Windows: the join is the directory and the id, unrewritten");
    Check(full != dir && full.size() > Entry(dir, "").size(), "Windows: not the working directory");
    Check(full.rfind("\\\\.\\", 0) != 0, "Windows: no device");
  }
  Check(!talvoro::platform::winnames::IsDeviceName(id), "Windows: no device name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t first = std::min<std::size_t>(data[0], rest.size());
  const std::string_view a = rest.substr(0, first), b = rest.substr(first);
  CheckOne(a);
  CheckOne(b);
  if (TakenOnWindows(a) && TakenOnWindows(b) && a != b) {
    for (const auto dir : kDirs) {
      Check(talvoro::platform::winnames::JoinFullPathModel(dir, a) !=
                talvoro::platform::winnames::JoinFullPathModel(dir, b),
            "Windows: two ids, two entries");
    }
  }
  return 0;
}
