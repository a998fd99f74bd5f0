#include "tests/support/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/record_file.h"

namespace talvoro::testing {
namespace {

std::string CurrentTest() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (t == nullptr) return "(outside a test)";
  return std::string(t->test_suite_name()) + "." + t->name();
}

}  // namespace

void RecordOutput(std::string_view origin, std::string_view text) {
  const std::string path = RecordFilePath(".out");
  if (path.empty() || text.empty()) return;
  // The check names the test and origin of a find by the header above it.
  std::string block = "=== " + CurrentTest() + ": " + std::string(origin) + "\n";
  block += text;
  if (block.back() != '\n') block += '\n';
  AppendToRecord(path, block);
}

void RegisterSecret(std::string_view what, std::string_view value) {
  if (value.size() < 8) {
    ADD_FAILURE() << "secret \"" << what << "\" too short to look for: " << value.size()
                  << " bytes";
    return;
  }
  const std::string path = RecordFilePath(".secrets");
  if (path.empty()) return;
  // Hexadecimal, so that any byte fits on the line.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line(what);
  line += '\t';
  for (unsigned char c : value) {
    line += kHex[c >> 4];
    line += kHex[c & 15];
  }
  line += '\n';
  AppendToRecord(path, line);
}

}  // namespace talvoro::testing
