// Environment variables set for the length of a test and put back after it.
// Not thread-safe (setting the environment never is): use it before starting threads that
// read the environment, and restore before they end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_os.h"

namespace talvoro::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // In reverse, so that a variable changed twice ends at its first value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        SetEnvVar(it->first, *it->second);
      } else {
        UnsetEnvVar(it->first);
      }
    }
  }

  ScopedEnv& Set(const std::string& name, const std::string& value) {
    Save(name);
    SetEnvVar(name, value);
    return *this;
  }
  ScopedEnv& Unset(const std::string& name) {
    Save(name);
    UnsetEnvVar(name);
    return *this;
  }

  // Removes every proxy variable, so that the machine's own settings do not
  // leak into a test.
  ScopedEnv& ClearProxies() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      Unset(name);
    }
    return *this;
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace talvoro::testing
