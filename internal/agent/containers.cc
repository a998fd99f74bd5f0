#include "internal/agent/containers.h"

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

}  // namespace

Result<std::vector<std::string>> listContainerIDs(const std::string& filter,
                                                  platform::Deadline deadline) {
  std::vector<std::string> args = {"ps", "--quiet", "--all"};
  if (!filter.empty()) args.insert(args.end(), {"--filter", filter});
  auto ps = platform::RunProcess(platform::Command{"docker", std::move(args), true}, deadline);
  if (!ps.status) return tl::unexpected(ps.status.error());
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
                                                     platform::Deadline deadline) {
  if (ids.empty()) return std::vector<ContainerInfo>{};
  std::vector<std::string> args = {"inspect", "--type", "container"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto run = platform::RunProcess(platform::Command{"docker", std::move(args), true}, deadline);
  // A container removed since it was listed makes the engine exit non-zero
  // after it printed the others: what it printed counts, whatever the status.
  auto parsed = json::ParseValue(run.stdout_output);
  if (!parsed || !parsed->is_array()) {
    if (!run.status) return tl::unexpected(run.status.error());
    return Fail("docker inspect: unexpected output");
  }
  std::vector<ContainerInfo> out;
  for (const auto& c : *parsed) {
    if (!c.is_object()) continue;
    ContainerInfo info{json::StringMemberOrEmpty(c, "Id"), {}};
    if (info.id.empty()) continue;
    if (auto m = c.find("Mounts"); m != c.end() && m->is_array()) {
      for (const auto& mount : *m) {
        if (!mount.is_object()) continue;
        info.mounts.push_back({json::StringMemberOrEmpty(mount, "Source"),
                               json::StringMemberOrEmpty(mount, "Destination")});
      }
    }
    out.push_back(std::move(info));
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

void removeJobContainers(const std::string& dir) {
  removeContainers(findContainers(
      "volume=" + dir, [&](const ContainerMount& m) { return mountSourceIs(m, dir); }));
}

}  // namespace talvoro::agent
