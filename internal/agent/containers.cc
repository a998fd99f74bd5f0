#include "internal/agent/containers.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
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

// Where Docker Desktop's virtual machine sees the host's drives, newer
// versions first.
constexpr std::string_view kDesktopDriveRoots[] = {"/run/desktop/mnt/host/", "/host_mnt/"};

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lowerDrive(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A host path on a Windows drive: the drive letter in lower case and the
// rest with forward slashes, without the separators at its end ("" for the
// drive's root).
struct DrivePath {
  char drive;
  std::string rest;
};

// The drive path that text names: "C:\x\y" or "c:/x/y", or one of
// Docker Desktop's forms of it; nullopt for anything else (a POSIX path, a
// drive-relative "C:x").
std::optional<DrivePath> parseDrivePath(std::string_view text) {
  std::string_view rest;
  char drive = 0;
  if (text.size() >= 3 && isDriveLetter(text[0]) && text[1] == ':' &&
      (text[2] == '\\' || text[2] == '/')) {
    drive = text[0];
    rest = text.substr(3);
  } else {
    for (std::string_view root : kDesktopDriveRoots) {
      if (text.size() > root.size() && text.compare(0, root.size(), root) == 0 &&
          isDriveLetter(text[root.size()]) &&
          (text.size() == root.size() + 1 || text[root.size() + 1] == '/')) {
        drive = text[root.size()];
        rest = text.substr(std::min(text.size(), root.size() + 2));
        break;
      }
    }
    if (drive == 0) return std::nullopt;
  }
  DrivePath p{lowerDrive(drive), std::string(rest)};
  std::replace(p.rest.begin(), p.rest.end(), '\\', '/');
  while (!p.rest.empty() && p.rest.back() == '/') p.rest.pop_back();
  return p;
}

}  // namespace

std::vector<std::string> engineSourceForms(std::string_view dir) {
  std::vector<std::string> forms = {std::string(dir)};
  // Only a drive path written as Windows writes it has Desktop's forms: a
  // POSIX directory is the engine's own path already.
  if (dir.size() < 3 || !isDriveLetter(dir[0]) || dir[1] != ':') return forms;
  const auto p = parseDrivePath(dir);
  if (!p) return forms;
  for (std::string_view root : kDesktopDriveRoots) {
    std::string form = std::string(root) + p->drive;
    if (!p->rest.empty()) form += "/" + p->rest;
    forms.push_back(std::move(form));
  }
  return forms;
}

bool sameHostPath(std::string_view source, std::string_view dir) {
  if (dir.empty()) return false;
  if (source == dir) return true;
  // A POSIX directory is matched by its own text alone.
  if (dir.size() < 3 || !isDriveLetter(dir[0]) || dir[1] != ':') return false;
  const auto want = parseDrivePath(dir);
  const auto got = parseDrivePath(source);
  return want && got && want->drive == got->drive && want->rest == got->rest;
}

std::string entryDirectlyInside(std::string_view source, std::string_view base) {
  const auto valid = [](std::string_view name) {
    return !name.empty() && name != "." && name != ".." ? std::string(name) : std::string();
  };
  if (base.size() >= 3 && isDriveLetter(base[0]) && base[1] == ':') {
    const auto want = parseDrivePath(base);
    const auto got = parseDrivePath(source);
    if (!want || !got || want->drive != got->drive) return "";
    const std::string prefix = want->rest.empty() ? "" : want->rest + "/";
    if (got->rest.size() <= prefix.size() || got->rest.compare(0, prefix.size(), prefix) != 0) {
      return "";
    }
    const std::string_view name = std::string_view(got->rest).substr(prefix.size());
    return name.find('/') == std::string_view::npos ? valid(name) : "";
  }
  const std::filesystem::path path(source);
  if (!path.is_absolute() || path.parent_path() != std::filesystem::path(base)) return "";
  return valid(path.filename().string());
}

Result<std::vector<std::string>> listContainerIDs(const std::string& filter,
                                                  platform::Deadline deadline,
                                                  std::stop_token stop) {
  return listContainerIDs(filter.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{filter},
                          deadline, std::move(stop));
}

Result<std::vector<std::string>> listContainerIDs(const std::vector<std::string>& filters,
                                                  platform::Deadline deadline,
                                                  std::stop_token stop) {
  std::vector<std::string> args = {"ps", "--quiet", "--all"};
  for (const auto& filter : filters) args.insert(args.end(), {"--filter", filter});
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
  return findContainers(filter.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{filter},
                        keep);
}

std::vector<std::string> findContainers(const std::vector<std::string>& filters,
                                        const std::function<bool(const ContainerMount&)>& keep) {
  auto ids = listContainerIDs(filters, platform::DeadlineAfter(kEngineCommandSeconds));
  if (!ids || ids->empty()) return {};
  auto found = inspectContainers(*ids, platform::DeadlineAfter(kEngineCommandSeconds));
  if (!found) return {};
  return containersWithMount(*found, keep);
}

bool mountSourceIs(const ContainerMount& mount, std::string_view dir) {
  return sameHostPath(mount.source, dir);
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
  std::vector<std::string> filters;
  for (const auto& form : engineSourceForms(dir)) filters.push_back("volume=" + form);
  removeContainers(
      findContainers(filters, [&](const ContainerMount& m) { return mountSourceIs(m, dir); }));
}

}  // namespace talvoro::agent
