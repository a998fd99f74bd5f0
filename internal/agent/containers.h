// Finding and removing containers through the `docker` program, by what
// they have mounted: `docker ps` narrows the search, `docker inspect` says
// what each found container really mounts, and a predicate on those mounts
// decides. Best effort and bounded: every command has its own deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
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

// How many containers one `docker inspect` asks about: its output (and its
// argument vector) stays far below what the process runner keeps, however
// many containers the engine holds.
inline constexpr std::size_t kInspectBatch = 100;

// The container ids that `docker ps --quiet --all --filter <filter>` prints
// (every container's when filter is empty), in its order; words that are not
// hexadecimal container ids are skipped. A stop through stop ends the
// command as the deadline does.
Result<std::vector<std::string>> listContainerIDs(const std::string& filter,
                                                  platform::Deadline deadline,
                                                  std::stop_token stop = {});

// `docker inspect --type container` of ids, asking only for each one's id
// and mounts, kInspectBatch ids at a time: each container that still exists
// with its mounts. A container gone since it was listed is left out (the
// engine then exits non-zero but still prints the others). Each result's id
// is the one of ids that the engine's answer belongs to (the engine's full
// id begins with it), never a text of the engine's own; an answer that
// belongs to none is dropped. deadline bounds all the batches together.
Result<std::vector<ContainerInfo>> inspectContainers(const std::vector<std::string>& ids,
                                                     platform::Deadline deadline,
                                                     std::stop_token stop = {});

// The ids among containers with at least one mount that keep accepts.
std::vector<std::string> containersWithMount(const std::vector<ContainerInfo>& containers,
                                             const std::function<bool(const ContainerMount&)>& keep);

// listContainerIDs with filter, then inspectContainers, then
// containersWithMount: the containers the filter suggests whose mounts are
// confirmed by keep. Any failure finds nothing.
std::vector<std::string> findContainers(const std::string& filter,
                                        const std::function<bool(const ContainerMount&)>& keep);

// Several filters of `docker ps`, each as "--filter F": the engine lists
// the containers that match any of them.
Result<std::vector<std::string>> listContainerIDs(const std::vector<std::string>& filters,
                                                  platform::Deadline deadline,
                                                  std::stop_token stop = {});
std::vector<std::string> findContainers(const std::vector<std::string>& filters,
                                        const std::function<bool(const ContainerMount&)>& keep);

// The forms in which an engine may report the host directory dir as a bind
// mount's source: dir itself and, for a Windows drive path ("C:\Users\x"),
// Docker Desktop's, which names the host's drives inside its virtual
// machine: "/run/desktop/mnt/host/c/Users/x" and, from older versions,
// "/host_mnt/c/Users/x" (drive letter in lower case, forward slashes).
std::vector<std::string> engineSourceForms(std::string_view dir);

// Whether source, a bind mount's source as the engine reports it, is the
// host directory dir: the same text, or, when dir is a Windows drive path,
// the same drive and path in any of engineSourceForms, with the drive letter
// in either case and either separator.
bool sameHostPath(std::string_view source, std::string_view dir);

// The name of the entry directly inside the host directory base that
// source (as in sameHostPath) is, or "" when it is no such entry ("." and
// ".." are none).
std::string entryDirectlyInside(std::string_view source, std::string_view base);

// `docker ps --filter volume=DIR` also lists containers that mount anything
// at the path DIR inside them, so a job's containers are confirmed by this:
// the mount's source is dir (sameHostPath).
bool mountSourceIs(const ContainerMount& mount, std::string_view dir);

// `docker kill` and then `docker rm --force` of ids; nothing when empty.
// Results are ignored.
void removeContainers(const std::vector<std::string>& ids);

// `docker kill` (its result ignored: a stopped container cannot be killed)
// and then `docker rm --force` of the one container id, both by deadline:
// success once the engine removed it, else the engine's reason.
Status removeContainer(const std::string& id, platform::Deadline deadline,
                       std::stop_token stop = {});

// The containers of the job directory dir (absolute, cleaned) found and
// removed: those that `ps --filter volume=<form>` lists for a form of
// engineSourceForms and that mount dir itself. A killed docker client does not take the container it started
// along: the engine keeps it running, with its memory and CPU, for as long
// as the worker goes on.
void removeJobContainers(const std::string& dir);

}  // namespace talvoro::agent
