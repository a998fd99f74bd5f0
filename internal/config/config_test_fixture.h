// The fixture of the configuration file's tests (config_test.cc, and
// config_posix_test.cc for what only POSIX systems have): a fresh directory
// per test and a few helpers on files in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace talvoro::config {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name = "talvoro-node.yaml") const {
    return (dir_ / name).string();
  }
  void Write(const std::string& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::perms Perms(const std::string& path) const {
    return fs::status(path).permissions() & fs::perms::all;
  }
  size_t FileCount() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  ::talvoro::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

}  // namespace talvoro::config
