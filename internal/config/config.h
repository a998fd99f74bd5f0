// The node's configuration record and its YAML file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::config {

// A list of texts as read from the file. nullopt is a list that was never
// made (key absent or null); it behaves like an empty list everywhere except
// in the capability report, which sends an absent `modes` as JSON null.
using TextList = std::optional<std::vector<std::string>>;

struct Limits {
  int64_t MaxCpuPercent = 0;
  int64_t MaxGpuPercent = 0;
  int64_t MaxGpuTempC = 0;
  int64_t MaxPowerWatts = 0;
  int64_t MaxJobSeconds = 0;  // 0 means 300, read where jobs run
  int64_t MaxDiskMb = 0;

  bool operator==(const Limits&) const = default;
};

struct Node {
  std::string Name;
  std::string APIURL;
  std::string NodeID;
  std::string NodeKey;  // secret: never printed or logged
  TextList Modes;
  int64_t MaxConcurrentJobs = 0;
  bool AllowGpu = false;
  TextList AllowedJobTypes;
  std::string WorkingDir;
  config::Limits Limits;

  bool operator==(const Node&) const = default;
};

struct Realtime {
  bool Enabled = false;
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;  // secret: never printed or logged
  TextList Models;

  bool operator==(const Realtime&) const = default;
};

// One span of the hours the node works, in the machine's local time.
struct ScheduleSpan {
  std::vector<int> Days;   // the days the span begins on: 0 Sunday .. 6 Saturday
  int FromMinute = 0;      // minutes after local midnight, 0..1439
  int ToMinute = 0;        // 1..1440; ToMinute <= FromMinute: over midnight
  bool operator==(const ScheduleSpan&) const = default;
};

// When the node makes way for its owner's own use of the machine.
struct BackOff {
  std::vector<std::string> Programs;
  int64_t CpuPercent = 0;
  bool operator==(const BackOff&) const = default;
};

// The owner's say over the node: read from the file's `owner` section, and
// never written (a registered node's file has none).
struct Owner {
  std::vector<ScheduleSpan> Schedule;
  config::BackOff BackOff;
  std::string ActionToken;  // secret: never printed or logged
  bool operator==(const Owner&) const = default;
};

struct Config {
  config::Node Node;
  config::Realtime Realtime;
  config::Owner Owner;  // read only: Save leaves it out

  // Writes the record to path in the fixed layout, replacing the file
  // atomically (see platform::WriteFileAtomic).
  Status Save(const std::string& path) const;

  bool operator==(const Config&) const = default;
};

// Reads and decodes the file, then applies the two load-time defaults
// (empty workingDir -> "./talvoro-work", maxConcurrentJobs 0 -> 1).
Result<Config> Load(const std::string& path);

// The decoding and encoding on their own, for tests and fuzzing.
Result<Config> Decode(std::string_view yaml);  // no defaults applied
std::string Encode(const Config& cfg);

}  // namespace talvoro::config
