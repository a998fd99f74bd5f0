#include "internal/agent/containers.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/json/json.h"
#include "internal/json/members.h"

namespace talvoro::agent {
namespace {

// What `ps --quiet` prints: a short or full hexadecimal container id.
bool isContainerID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What inspectContainers asks of the engine for each container.
constexpr std::string_view kInspectFormat = "{{.Id}} {{json .Mounts}}";

// The listed id (one of asked) that the engine's full id belongs to, or
// nullptr.
const std::string* listedID(std::string_view full, const std::vector<std::string>& asked) {
  for (const auto& id : asked) {
    if (full.size() >= id.size() && full.compare(0, id.size(), id) == 0) return &id;
  }
  return nullptr;
}

// The lines of kInspectFormat for the containers asked about; nullopt when a
// line is not of that form.
std::optional<std::vector<ContainerInfo>> parseInspectLines(std::string_view text,
                                                            const std::vector<std::string>& asked) {
  std::vector<ContainerInfo> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view full = line.substr(0, blank);
    auto mounts = json::ParseValue(line.substr(blank + 1));
    // A container without mounts may show them as null.
    if (!mounts || !(mounts->is_array() || mounts->is_null())) return std::nullopt;
    // An id of the engine's own that was not asked about (or not an id at
    // all) is never acted on.
    const std::string* id = isContainerID(full) ? listedID(full, asked) : nullptr;
    if (id == nullptr) continue;
    ContainerInfo info{*id, {}};
    if (mounts->is_array()) {
      for (const auto& mount : *mounts) {
        if (!mount.is_object()) continue;
        info.mounts.push_back({json::StringMemberOrEmpty(mount, "Source"),
                               json::StringMemberOrEmpty(mount, "Destination")});
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> listContainerIDs(const std::string& filter,
                                                  platform::Deadline deadline,
                                                  std::stop_token stop) {
  std::vector<std::string> args = {"ps", "--quiet", "--all"};
  if (!filter.empty()) args.insert(args.end(), {"--filter", filter});
  auto ps = platform::RunProcess(platform::Command{"docker", std::move(args), true}, deadline,
                                 std::move(stop));
  if (!ps.status) return tl::unexpected(ps.status.error());
  // Cut short, the last word may be part of an id: a prefix of another
  // container's.
  if (ps.stdout_dropped > 0) return Fail("unexpected output");
  std::vector<std::string> ids;
  size_t at = 0;
  const std::string& out = ps.stdout_output;
  while (at < out.size()) {
    const size_t end = out.find_first_of(" \t\r\n", at);
    std::string word = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (isContainerID(word)) ids.push_back(std::move(word));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

Result<std::vector<ContainerInfo>> inspectContainers(const std::vector<std::string>& ids,
                                                     platform::Deadline deadline,
                                                     std::stop_token stop) {
  std::vector<ContainerInfo> out;
  for (size_t first = 0; first < ids.size(); first += kInspectBatch) {
    const auto batch_end = ids.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(ids.size(), first + kInspectBatch));
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                         batch_end);
    // One line per container: its full id, a blank and its mounts as JSON
    // (Go's encoder escapes line feeds, so a line is one container). The
    // whole inspection, environment and labels included, is 5-10 KB a
    // container: a few hundred of them overflow what the runner keeps.
    std::vector<std::string> args = {"inspect", "--type", "container", "--format",
                                     std::string(kInspectFormat)};
    args.insert(args.end(), batch.begin(), batch.end());
    auto run = platform::RunProcess(platform::Command{"docker", std::move(args), true}, deadline,
                                    stop);
    // A container removed since it was listed makes the engine exit non-zero
    // after it printed the others: what it printed counts, whatever the
    // status, unless the command was cut short.
    if (run.killed_at_deadline) return tl::unexpected(run.status.error());
    auto lines = parseInspectLines(run.stdout_output, batch);
    if (!lines || run.stdout_dropped > 0) {
      if (!run.status) return tl::unexpected(run.status.error());
      return Fail("unexpected output");
    }
    if (lines->empty() && !run.status) return tl::unexpected(run.status.error());
    for (auto& info : *lines) out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> containersWithMount(const std::vector<ContainerInfo>& containers,
                                             const std::function<bool(const ContainerMount&)>& keep) {
  std::vector<std::string> ids;
  for (const auto& c : containers) {
    for (const auto& m : c.mounts) {
      if (keep(m)) {
        ids.push_back(c.id);
        break;
      }
    }
  }
  return ids;
}

std::vector<std::string> findContainers(const std::string& filter,
                                        const std::function<bool(const ContainerMount&)>& keep) {
  auto ids = listContainerIDs(filter, platform::DeadlineAfter(kEngineCommandSeconds));
  if (!ids || ids->empty()) return {};
  auto found = inspectContainers(*ids, platform::DeadlineAfter(kEngineCommandSeconds));
  if (!found) return {};
  return containersWithMount(*found, keep);
}

bool mountSourceIs(const ContainerMount& mount, std::string_view dir) {
  return !dir.empty() && mount.source == dir;
}

void removeContainers(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // `kill` first: Podman's `rm --force` alone waits 10 s for the stop signal
  // to work before it kills.
  std::vector<std::string> kill_args = {"kill"};
  kill_args.insert(kill_args.end(), ids.begin(), ids.end());
  (void)platform::RunProcess(platform::Command{"docker", kill_args, false},
                             platform::DeadlineAfter(kEngineCommandSeconds));
  std::vector<std::string> rm_args = {"rm", "--force"};
  rm_args.insert(rm_args.end(), ids.begin(), ids.end());
  (void)platform::RunProcess(platform::Command{"docker", rm_args, false},
                             platform::DeadlineAfter(kEngineCommandSeconds));
}

Status removeContainer(const std::string& id, platform::Deadline deadline,
                       std::stop_token stop) {
  // `kill` first, as in removeContainers.
  (void)platform::RunProcess(platform::Command{"docker", {"kill", id}, false}, deadline, stop);
  if (stop.stop_requested()) return Fail("stopped");
  auto rm = platform::RunProcess(platform::Command{"docker", {"rm", "--force", id}, false},
                                 deadline, stop);
  if (rm.status) return {};
  if (rm.killed_at_deadline) return Fail("docker rm: no answer in time");
  // The engine's own reason ("permission denied", ...), else the status.
  std::string reason = rm.stderr_output;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '\t')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = rm.status.error().message();
  return Fail("docker rm: " + reason);
}

void removeJobContainers(const std::string& dir) {
  removeContainers(findContainers(
      "volume=" + dir, [&](const ContainerMount& m) { return mountSourceIs(m, dir); }));
}

}  // namespace talvoro::agent
