// The configuration file holds the node key. Whoever creates it, Save or
// `register`, makes it readable and writable by its owner alone, whatever the
// umask of the process says, and leaves no temporary file behind.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "internal/config/config.h"
#include "tests/security/registration_answer.h"
#include "tests/support/http_double.h"
#include "tests/support/secrets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvoro::testing::Outcome;
using talvoro::testing::RunProgram;
using talvoro::testing::TempDir;
namespace td = talvoro::testing;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Sets the process's umask for the lifetime of the object. The test process
// creates no other files meanwhile; the program it starts inherits it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(ConfigFileModeTest, CreatedPrivateWhateverTheUmask) {
  auto server = td::HttpDouble::Start(td::RegistrationAnswer);
  ASSERT_TRUE(server) << server.error().message();

  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir dir;
    {
      ScopedUmask scoped(mask);
      talvoro::config::Config cfg;
      cfg.Node.NodeKey = td::kNodeKey;
      ASSERT_TRUE(cfg.Save((dir.path() / "saved.yaml").string()));
      const Outcome o = RunProgram({"register", "--api", (*server)->URL(), "--email", "o@example.net",
                                    "--password", std::string(td::kOwnerPassword), "--config",
                                    (dir.path() / "registered.yaml").string()});
      ASSERT_EQ(o.exit, 0) << o.err;
    }
    EXPECT_EQ(Mode(dir.path() / "saved.yaml"), 0600u);
    EXPECT_EQ(Mode(dir.path() / "registered.yaml"), 0600u);
    std::vector<std::string> names = Names(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registered.yaml", "saved.yaml"}));
  }
}

}  // namespace
