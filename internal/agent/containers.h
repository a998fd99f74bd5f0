// Finding and removing containers through the `docker` program, by what
// they have mounted: `docker ps` narrows the search, `docker inspect` says
// what each found container really mounts, and a predicate on those mounts
// decides. Best effort and bounded: every command has its own deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/process.h"

namespace talvoro::agent {

struct ContainerMount {
  std::string source;       // the host path (bind mount) or volume path
  std::string destination;  // the path inside the container
};

struct ContainerInfo {
  std::string id;
  std::vector<ContainerMount> mounts;
};

// Seconds each engine command may take.
inline constexpr int64_t kEngineCommandSeconds = 30;

// The container ids that `docker ps --quiet --all --filter <filter>` prints
// (every container's when filter is empty), in its order; words that are not
// container ids are skipped.
Result<std::vector<std::string>> listContainerIDs(const std::string& filter,
                                                  platform::Deadline deadline);

// `docker inspect --type container` of ids: each container that still exists
// with its mounts. A container gone since it was listed is left out (the
// engine then exits non-zero but still prints the others).
Result<std::vector<ContainerInfo>> inspectContainers(const std::vector<std::string>& ids,
                                                     platform::Deadline deadline);

// The ids among containers with at least one mount that keep accepts.
std::vector<std::string> containersWithMount(const std::vector<ContainerInfo>& containers,
                                             const std::function<bool(const ContainerMount&)>& keep);

// listContainerIDs with filter, then inspectContainers, then
// containersWithMount: the containers the filter suggests whose mounts are
// confirmed by keep. Any failure finds nothing.
std::vector<std::string> findContainers(const std::string& filter,
                                        const std::function<bool(const ContainerMount&)>& keep);

// `docker ps --filter volume=DIR` also lists containers that mount anything
// at the path DIR inside them, so a job's containers are confirmed by this:
// the mount's source is exactly dir.
bool mountSourceIs(const ContainerMount& mount, std::string_view dir);

// `docker kill` and then `docker rm --force` of ids; nothing when empty.
// Results are ignored.
void removeContainers(const std::vector<std::string>& ids);

// The containers of the job directory dir (absolute, cleaned) found and
// removed: those that `ps --filter volume=<dir>` lists and that mount dir
// itself. A killed docker client does not take the container it started
// along: the engine keeps it running, with its memory and CPU, for as long
// as the worker goes on.
void removeJobContainers(const std::string& dir);

}  // namespace talvoro::agent
