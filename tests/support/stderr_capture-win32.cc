// The Windows side of stderr_capture-posix.cc, linked into every
// talvoro_test program of the Windows build.
//
// Under Wine the test programs are started by cmake/wine-run.sh, which
// records their standard error on the Unix side (a `tee` into
// <TALVORO_TEST_OUTPUT_DIR>/<program>.<pid>.stderr, since a Windows program
// cannot hand its output to a Unix one) and names that file in
// TALVORO_TEST_STDERR_RECORD. This part adds a line "=== test <name>" to it
// as each test starts, so that the check can name the test of a find.
//
// It also switches standard output and standard error to binary mode before
// main: "\n" stays a line feed, as the programs under test write it (the C
// runtime's text mode would make it "\r\n", and ctest's test discovery would
// read the "\r" into every test's name).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace talvoro::testing {
namespace {

constexpr const wchar_t* kRecordVariable = L"TALVORO_TEST_STDERR_RECORD";

class TestStartMarker : public ::testing::EmptyTestEventListener {
 public:
  explicit TestStartMarker(std::wstring path) : path_(std::move(path)) {}
  void OnTestStart(const ::testing::TestInfo& t) override {
    const std::string line =
        "=== test " + std::string(t.test_suite_name()) + "." + t.name() + "\n";
    const HANDLE h = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
  }

 private:
  std::wstring path_;
};

void PrepareStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  const wchar_t* record = ::_wgetenv(kRecordVariable);
  if (record == nullptr || *record == L'\0') return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestStartMarker(record));
}

[[maybe_unused]] const bool prepared = (PrepareStandardStreams(), true);

}  // namespace
}  // namespace talvoro::testing
