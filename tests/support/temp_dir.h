// A fresh directory for one test, removed with everything in it (read-only
// entries too), on both systems.
#pragma once

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::testing {

class TempDir {
 public:
  // talvoro-test-XXXXXX in the system's temporary directory, made as
  // mkdtemp makes it (a name no one else holds, only the owner may enter),
  // in standard C++ so that it works on Windows too.
  TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
      ADD_FAILURE() << "no temporary directory: " << ec.message();
      return;
    }
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "talvoro-test-";
      for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
      // create_directory is false (no error) when the name is taken.
      if (std::filesystem::create_directory(base / name, ec)) {
        std::filesystem::permissions(base / name, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        path_ = base / name;
        return;
      }
      if (ec) break;
    }
    ADD_FAILURE() << "cannot make a directory in " << base.string()
                  << (ec ? ": " + ec.message() : std::string());
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // What a test made read-only (Windows refuses to remove a read-only
    // file; a directory without write permission keeps its entries).
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      if (e.is_symlink(ignored)) continue;
      const std::filesystem::perms p = e.status(ignored).permissions();
      if ((p & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }
  std::wstring wpath() const { return path_.wstring(); }
  // The path as UTF-8 text, with name after the system's separator when
  // given.
  std::string String(const std::string& name = "") const {
    const std::u8string u = path_.u8string();
    std::string p(u.begin(), u.end());
    if (!name.empty()) p += static_cast<char>(std::filesystem::path::preferred_separator) + name;
    return p;
  }

  // Writes a file name in the directory; its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a directory, sorted (none when it cannot be read).
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace talvoro::testing
