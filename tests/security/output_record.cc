// The two ends of the suite's output record (tests/support/secrets.h), run by
// ctest as the set-up and the clean-ups of the fixture captured_output:
//
//   output_record reset                   empties the record before the tests
//   output_record secrets CTEST BUILD_DIR after them: looks for every secret
//                                         in every recorded output, and
//                                         checks that every test of the build
//                                         runs before this check
//   output_record secrets-listing FILE    the same, with the listing of the
//                                         tests read from FILE (the Windows
//                                         build: a Windows program cannot run
//                                         the Unix ctest; secrets_check.sh
//                                         writes the file)
//   output_record sanitizers              after them: fails on every report a
//                                         sanitizer wrote into the record (the
//                                         sanitizer test presets point
//                                         log_path there, so that reports of
//                                         programs the tests start and kill
//                                         count too)
//
// Exits 0 when all is well, 1 with one line per find, 77 (skipped) when
// TALVORO_TEST_OUTPUT_DIR is not set.
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/security/output_scan.h"
#include "tests/support/secrets.h"

namespace {

namespace fs = std::filesystem;
using namespace talvoro::security;

constexpr const char* kCheckName = "security.no_secret_in_output";

int Reset(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "cannot empty " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::cout << "output record: " << dir.string() << "\n";
  return 0;
}

// `ctest --show-only=json-v1` of the build: every test and its properties.
talvoro::Result<nlohmann::json> Listing(const std::string& ctest, const std::string& build_dir) {
  const std::string command = "'" + ctest + "' --test-dir '" + build_dir + "' --show-only=json-v1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return talvoro::Fail("cannot run " + command);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return talvoro::Fail(command + " failed (status " + std::to_string(status) + ")");
  auto listing = nlohmann::json::parse(text, nullptr, false);
  if (listing.is_discarded()) return talvoro::Fail(command + " printed no JSON");
  return listing;
}

// A listing that ctest wrote to a file.
talvoro::Result<nlohmann::json> ListingFrom(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return talvoro::Fail("cannot read the test listing " + file.string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto listing = nlohmann::json::parse(text, nullptr, false);
  if (listing.is_discarded()) return talvoro::Fail(file.string() + " holds no JSON");
  return listing;
}

// The sanitizers' log_path in the test presets: <record>/sanitizer-report.<pid>.
constexpr std::string_view kReportPrefix = "sanitizer-report.";

int CheckSanitizerReports(const fs::path& dir) {
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kReportPrefix)) reports.push_back(e.path());
  }
  std::sort(reports.begin(), reports.end());
  for (const fs::path& r : reports) {
    std::ifstream in(r, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::cout << "==== " << r.string() << "\n" << text << (text.ends_with("\n") ? "" : "\n");
  }
  std::cout << reports.size() << " sanitizer reports\n";
  return reports.empty() ? 0 : 1;
}

int CheckSecrets(const fs::path& dir, talvoro::Result<nlohmann::json> listing) {
  int status = 0;

  // The check covers the suite only if every test runs before it.
  if (!listing) {
    std::cerr << listing.error().message() << "\n";
    return 1;
  }
  for (const std::string& name : TestsOutsideTheCheck(*listing, kCheckName)) {
    std::cout << "test " << name
              << " may run after this check: give it FIXTURES_REQUIRED captured_output\n";
    status = 1;
  }

  std::vector<Secret> secrets = FixedSecrets();
  auto registered = RegisteredSecrets(dir);
  if (!registered) {
    std::cerr << registered.error().message() << "\n";
    return 1;
  }
  const size_t fixed = secrets.size();
  secrets.insert(secrets.end(), registered->begin(), registered->end());

  auto report = ScanOutput(dir, secrets);
  if (!report) {
    std::cerr << report.error().message() << "\n";
    return 1;
  }
  for (const Find& f : report->finds) {
    std::cout << (dir / f.file).string() << ":" << f.line << ": a " << f.what
              << " in the output of " << (f.label.empty() ? "(unlabelled)" : f.label) << "\n";
    status = 1;
  }
  std::cout << "scanned " << report->files << " output records (" << report->bytes
            << " bytes) for " << fixed << " fixed and " << registered->size()
            << " registered secrets: " << report->finds.size() << " found\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv(talvoro::testing::kOutputDirVariable);
  if (dir == nullptr || *dir == '\0') {
    std::cout << "SKIP: " << talvoro::testing::kOutputDirVariable
              << " is not set (the test presets set it)\n";
    return 77;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "reset" && argc == 2) return Reset(dir);
  if (command == "secrets" && argc == 4) return CheckSecrets(dir, Listing(argv[2], argv[3]));
  if (command == "secrets-listing" && argc == 3) return CheckSecrets(dir, ListingFrom(argv[2]));
  if (command == "sanitizers" && argc == 2) return CheckSanitizerReports(dir);
  std::cerr << "usage: output_record reset | secrets CTEST BUILD_DIR | secrets-listing FILE |"
               " sanitizers\n";
  return 2;
}
