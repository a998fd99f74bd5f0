#include "internal/agent/sweep.h"

#include <filesystem>
#include <vector>

#include "internal/agent/containers.h"
#include "internal/format/format.h"
#include "internal/log/log.h"
#include "internal/platform/fs.h"

namespace talvoro::agent {

void sweepLeftContainers(const std::string& working_dir) {
  // The job directories' parent as the job runner makes them.
  auto probe = platform::AbsJoin(working_dir, "job");
  if (!probe) {
    logging::Print(format::EscapeControls("start-up sweep skipped: " + probe.error().message()));
    return;
  }
  const std::filesystem::path base = std::filesystem::path(*probe).parent_path();

  // Every container: the engines' volume filters disagree on whether they
  // match a bind mount's destination, so inspect says what each mounts.
  auto ids = listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds));
  if (!ids) {
    logging::Print(
        format::EscapeControls("start-up sweep skipped: docker ps: " + ids.error().message()));
    return;
  }
  auto containers = inspectContainers(*ids, platform::DeadlineAfter(kEngineCommandSeconds));
  if (!containers) {
    logging::Print(format::EscapeControls("start-up sweep skipped: docker inspect: " +
                                          containers.error().message()));
    return;
  }
  for (const auto& c : *containers) {
    const ContainerMount* job_mount = nullptr;
    for (const auto& m : c.mounts) {
      if (m.destination != "/job") continue;
      const std::filesystem::path source(m.source);
      if (source.is_absolute() && source.parent_path() == base && source.filename() != "" &&
          source.filename() != "." && source.filename() != "..") {
        job_mount = &m;
      }
    }
    if (job_mount == nullptr) continue;
    removeContainers({c.id});
    // The engine's own texts: an error or a path must not start a line.
    logging::Print(format::EscapeControls("removed container " + c.id.substr(0, 12) +
                                          " left by an earlier run (job directory " +
                                          job_mount->source + ")"));
  }
}

}  // namespace talvoro::agent
