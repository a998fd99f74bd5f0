// The members of each record with their keys, in the order the file lists
// them. The reader matches keys against these tables and the writer walks
// them, so the two can never disagree about a key or the order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "internal/config/config.h"

namespace talvoro::config::fields {

template <typename Rec>
struct Field {
  std::string_view key;
  std::variant<std::string Rec::*, int64_t Rec::*, bool Rec::*, TextList Rec::*,
               config::Limits Rec::*, config::Node Rec::*, config::Realtime Rec::*>
      member;
};

template <typename Rec>
struct Schema;

template <>
struct Schema<Limits> {
  static constexpr std::string_view kTypeName = "config.Limits";
  static constexpr std::array<Field<Limits>, 6> kFields{{
      {"maxCpuPercent", &Limits::MaxCpuPercent},
      {"maxGpuPercent", &Limits::MaxGpuPercent},
      {"maxGpuTempC", &Limits::MaxGpuTempC},
      {"maxPowerWatts", &Limits::MaxPowerWatts},
      {"maxJobSeconds", &Limits::MaxJobSeconds},
      {"maxDiskMb", &Limits::MaxDiskMb},
  }};
};

template <>
struct Schema<Node> {
  static constexpr std::string_view kTypeName = "config.Node";
  static constexpr std::array<Field<Node>, 10> kFields{{
      {"name", &Node::Name},
      {"apiUrl", &Node::APIURL},
      {"nodeId", &Node::NodeID},
      {"nodeKey", &Node::NodeKey},
      {"modes", &Node::Modes},
      {"maxConcurrentJobs", &Node::MaxConcurrentJobs},
      {"allowGpu", &Node::AllowGpu},
      {"allowedJobTypes", &Node::AllowedJobTypes},
      {"workingDir", &Node::WorkingDir},
      {"limits", &Node::Limits},
  }};
};

template <>
struct Schema<Realtime> {
  static constexpr std::string_view kTypeName = "config.Realtime";
  static constexpr std::array<Field<Realtime>, 5> kFields{{
      {"enabled", &Realtime::Enabled},
      {"provider", &Realtime::Provider},
      {"baseUrl", &Realtime::BaseURL},
      {"apiKey", &Realtime::APIKey},
      {"models", &Realtime::Models},
  }};
};

template <>
struct Schema<Config> {
  static constexpr std::string_view kTypeName = "config.Config";
  static constexpr std::array<Field<Config>, 2> kFields{{
      {"node", &Config::Node},
      {"realtime", &Config::Realtime},
  }};
};

}  // namespace talvoro::config::fields
