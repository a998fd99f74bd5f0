// The check that no secret a test handed to a program shows up in anything a
// program printed or logged during the suite (see tests/support/secrets.h
// for how the output is recorded).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"

namespace talvoro::security {

struct Secret {
  std::string what;   // "node key"
  std::string value;
};

// The fixed list of tests/support/secrets.h.
std::vector<Secret> FixedSecrets();

// The secrets tests registered in dir (files *.secrets).
Result<std::vector<Secret>> RegisteredSecrets(const std::filesystem::path& dir);

struct Find {
  std::string file;   // name within the directory
  std::size_t line;   // 1-based
  std::string label;  // the nearest "=== " header above: test and origin
  std::string what;   // which secret
};

struct ScanReport {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::vector<Find> finds;
};

// Looks for every secret in every recorded output file of dir (all regular
// files but *.secrets).
Result<ScanReport> ScanOutput(const std::filesystem::path& dir, const std::vector<Secret>& secrets);

// The tests of a ctest listing (`ctest --show-only=json-v1`) that may run
// after the check (the test named `check`): those that neither require, set
// up nor clean up a fixture the check cleans up after, and neither set up nor
// clean up a fixture the check itself requires.
std::vector<std::string> TestsOutsideTheCheck(const nlohmann::json& listing,
                                              std::string_view check);

}  // namespace talvoro::security
