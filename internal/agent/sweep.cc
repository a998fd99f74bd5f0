#include "internal/agent/sweep.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/agent/containers.h"
#include "internal/format/format.h"
#include "internal/log/log.h"
#include "internal/platform/fs.h"

namespace talvoro::agent {

void sweepLeftContainers(const std::string& working_dir, platform::Deadline until,
                         std::stop_token stop) {
  // The job directories' parent as the job runner makes them.
  auto probe = platform::AbsJoin(working_dir, "job");
  if (!probe) {
    logging::Print(format::EscapeControls("start-up sweep skipped: " + probe.error().message()));
    return;
  }
  const std::string base = std::filesystem::path(*probe).parent_path().string();
  // Each command by its own bound and by the sweep's.
  const auto step = [&] {
    return std::min(until, platform::DeadlineAfter(kEngineCommandSeconds));
  };
  if (stop.stop_requested()) return;

  // Every container: the engines' volume filters disagree on whether they
  // match a bind mount's destination, so inspect says what each mounts.
  auto ids = listContainerIDs("", step(), stop);
  if (stop.stop_requested()) return;
  if (!ids) {
    logging::Print(
        format::EscapeControls("start-up sweep skipped: docker ps: " + ids.error().message()));
    return;
  }
  auto containers = inspectContainers(*ids, step(), stop);
  if (stop.stop_requested()) return;
  if (!containers) {
    logging::Print(format::EscapeControls("start-up sweep skipped: docker inspect: " +
                                          containers.error().message()));
    return;
  }

  // The id of each is one that `ps` listed: hexadecimal, never an option or
  // a name.
  std::vector<std::pair<std::string, std::string>> left;  // id, job directory
  for (const auto& c : *containers) {
    const ContainerMount* job_mount = nullptr;
    for (const auto& m : c.mounts) {
      if (m.destination != "/job") continue;
      // As the engine names the host's path: Docker Desktop in its own
      // form of a Windows drive path.
      if (!entryDirectlyInside(m.source, base).empty()) job_mount = &m;
    }
    if (job_mount != nullptr) left.emplace_back(c.id, job_mount->source);
  }

  for (size_t i = 0; i < left.size(); ++i) {
    const auto& [id, source] = left[i];
    if (platform::DeadlineAfter(0) >= until) {
      const size_t rest = left.size() - i;
      logging::Print("start-up sweep out of time: " + std::to_string(rest) +
                     (rest == 1 ? " container" : " containers") +
                     " left by an earlier run not removed");
      return;
    }
    const Status removed = removeContainer(id, step(), stop);
    if (stop.stop_requested()) return;
    // The engine's own texts: an error or a path must not start a line.
    if (removed) {
      logging::Print(format::EscapeControls("removed container " + id.substr(0, 12) +
                                            " left by an earlier run (job directory " + source +
                                            ")"));
    } else {
      logging::Print(format::EscapeControls("could not remove container " + id.substr(0, 12) +
                                            " left by an earlier run (job directory " + source +
                                            "): " + removed.error().message()));
    }
  }
}

}  // namespace talvoro::agent
