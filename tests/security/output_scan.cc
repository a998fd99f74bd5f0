/*
 * Searches recorded output for secret values and, separately, finds the tests in a ctest listing
 * that no fixture ties to the check. FixedSecrets and RegisteredSecrets supply the values; the
 * caller joins the two lists and passes them to ScanOutput, which reports each hit with its file,
 * line and nearest header. One directory can serve both readers, since RegisteredSecrets takes
 * just the *.secrets files and ScanOutput leaves them out. A directory or file that cannot be
 * opened gives an error, so it is not mistaken for output without finds. TestsOutsideTheCheck
 * works on the JSON alone.
 */
#include "tests/security/output_scan.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tests/support/secrets.h"

namespace talvoro::security {
namespace {

namespace fs = std::filesystem;

Result<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail("cannot read " + p.string());
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Upper-case digits give -1 too, so a registration written as "6B" counts as malformed.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The names of a property's values in one test of the listing.
std::set<std::string> PropertyValues(const nlohmann::json& test, std::string_view name) {
  // A value may be a single string or an array of strings; other types are passed over. A test
  // without the property gives an empty set.
  std::set<std::string> out;
  for (const auto& p : test.value("properties", nlohmann::json::array())) {
    if (p.value("name", "") != name) continue;
    const nlohmann::json& v = p["value"];
    if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_string()) out.insert(e.get<std::string>());
      }
    } else if (v.is_string()) {
      out.insert(v.get<std::string>());
    }
  }
  return out;
}

// The "=== " lines of a record, by offset: each names the test and origin of
// what follows it.
std::vector<std::pair<size_t, std::string>> Headers(const std::string& text) {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // compare stops at the end of the text, so a last line shorter than four characters is just
    // unequal. In "a\n=== T: log\n" the header starts at offset 2 and is kept as (2, "T: log").
    if (text.compare(start, 4, "=== ") == 0) out.emplace_back(start, text.substr(start + 4, end - start - 4));
    start = end + 1;
  }
  return out;
}

// Relies on the ascending offsets Headers produces: the last header at or before the hit wins, and
// a hit inside a header line gets that header. With none before it the label is empty.
std::string LabelAt(const std::vector<std::pair<size_t, std::string>>& headers, size_t at) {
  std::string label;
  for (const auto& [offset, text] : headers) {
    if (offset > at) break;
    label = text;
  }
  return label;
}

}  // namespace

std::vector<Secret> FixedSecrets() {
  std::vector<Secret> out;
  for (const auto& s : testing::kSecrets) out.push_back({std::string(s.what), std::string(s.value)});
  return out;
}

Result<std::vector<Secret>> RegisteredSecrets(const fs::path& dir) {
  std::vector<Secret> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".secrets") continue;
    auto text = ReadWhole(entry.path());
    if (!text) return Fail(text.error().message());
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      const std::string hex = tab == std::string::npos ? "" : line.substr(tab + 1);
      Secret s{line.substr(0, tab), ""};
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        s.value += static_cast<char>(hi * 16 + lo);
      }
      // Catches a missing tab, a bad digit and an odd digit count alike: "abc" decodes to one
      // byte, and 2 != 3. An empty value must not pass, because ScanOutput would find it at each
      // position of a file.
      if (s.value.size() * 2 != hex.size() || s.value.empty()) {
        return Fail("malformed line in " + entry.path().string() + ": " + line);
      }
      out.push_back(std::move(s));
    }
  }
  // A directory that cannot be opened leaves the loop without entries, which would otherwise look
  // like no registrations.
  if (ec) return Fail("cannot list " + dir.string() + ": " + ec.message());
  return out;
}

Result<ScanReport> ScanOutput(const fs::path& dir, const std::vector<Secret>& secrets) {
  ScanReport report;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() != ".secrets") {
      files.push_back(entry.path());
    }
  }
  if (ec) return Fail("cannot list " + dir.string() + ": " + ec.message());
  // Directory order is unspecified; sorting makes the finds come by file name, then in the order
  // of secrets, then by offset.
  std::sort(files.begin(), files.end());

  for (const fs::path& file : files) {
    auto text = ReadWhole(file);
    if (!text) return Fail(text.error().message());
    ++report.files;
    report.bytes += text->size();
    const auto headers = Headers(*text);
    for (const Secret& s : secrets) {
      // Resuming one character on also counts overlapping hits: "aa" in "aaa" is found at 0 and 1.
      for (size_t at = text->find(s.value); at != std::string::npos;
           at = text->find(s.value, at + 1)) {
        Find f{file.filename().string(), 1, "", s.what};
        f.line += static_cast<size_t>(
            std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        f.label = LabelAt(headers, at);
        report.finds.push_back(std::move(f));
      }
    }
  }
  return report;
}

std::vector<std::string> TestsOutsideTheCheck(const nlohmann::json& listing,
                                              std::string_view check) {
  // Filled in a pass of its own, since the check may stand anywhere in the listing. If no test has
  // its name, both sets stay empty and each listed test is returned.
  std::set<std::string> followed;  // fixtures the check cleans up after
  std::set<std::string> within;    // fixtures the check itself runs in
  for (const auto& t : listing.value("tests", nlohmann::json::array())) {
    if (t.value("name", "") == check) {
      followed = PropertyValues(t, "FIXTURES_CLEANUP");
      within = PropertyValues(t, "FIXTURES_REQUIRED");
    }
  }
  std::vector<std::string> outside;
  for (const auto& t : listing.value("tests", nlohmann::json::array())) {
    const std::string name = t.value("name", "");
    if (name == check) continue;
    bool covered = false;
    for (const auto& set : {PropertyValues(t, "FIXTURES_REQUIRED"), PropertyValues(t, "FIXTURES_SETUP"),
                            PropertyValues(t, "FIXTURES_CLEANUP")}) {
      for (const auto& f : set) covered = covered || followed.contains(f);
    }
    // The set-up and clean-up of a fixture the check runs in (the Wine
    // prefix of the Windows build) frame the check itself: their order is
    // given, and they are no test program whose output the record holds.
    for (const auto& set : {PropertyValues(t, "FIXTURES_SETUP"), PropertyValues(t, "FIXTURES_CLEANUP")}) {
      for (const auto& f : set) covered = covered || within.contains(f);
    }
    if (!covered) outside.push_back(name);
  }
  return outside;
}

}  // namespace talvoro::security
