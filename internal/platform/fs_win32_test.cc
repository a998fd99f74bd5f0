// File-system access on Windows: drive, UNC and backslash paths, job
// directories made and removed (read-only files included), links refused
// or removed without being followed.
#include <windows.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "tests/support/win_test_support.h"

namespace talvoro::platform {
namespace {

namespace wintest = talvoro::testing::wintest;

using talvoro::testing::wintest::TempDir;
using talvoro::testing::wintest::WriteBytes;

// Asks about the entry itself, so a link whose target is gone still counts as there. Any failure
// of the call reads as absent, not only a missing path.
bool Exists(const std::wstring& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// rfind from position 0 can match only at the start. The tests compare the operation and path this
// way and leave the system's reason text after them open.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(FsWin32Test, AbsJoinHandlesDrivesUncAndSeparators) {
  struct Case {
    std::string dir, name, want;
  };
  const Case cases[] = {
      {"C:\\talvoro-work", "job-1", "C:\\talvoro-work\\job-1"},
      {"C:/talvoro-work/", "job-1/", "C:\\talvoro-work\\job-1"},
      {"C:\\a\\b", "..\\c", "C:\\a\\c"},
      {"C:\\a\\.\\b\\\\", ".", "C:\\a\\b"},
      {"C:\\", "", "C:\\"},
      {"C:\\a", "..\\..\\..", "C:\\"},
      {"C:\\a", "D:\\elsewhere", "D:\\elsewhere"},
      {"\\\\server\\share\\work", "job 1", "\\\\server\\share\\work\\job 1"},
      {"\\\\server\\share\\work", "..\\..\\x", "\\\\server\\share\\x"},
      {"C:\\työ", "日本", "C:\\työ\\日本"},
  };
  for (const auto& c : cases) {
    const auto got = AbsJoin(c.dir, c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dir << " + " << c.name;
  }
  // Relative against the current directory.
  TempDir dir;
  wchar_t cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.wpath().c_str()));
  const auto rel = AbsJoin("work", "job");
  ::SetCurrentDirectoryW(cwd);
  ASSERT_TRUE(rel);
  wchar_t full[MAX_PATH];
  ::GetFullPathNameW(dir.wpath().c_str(), MAX_PATH, full, nullptr);
  EXPECT_EQ(*rel, talvoro::testing::wintest::Utf8(full) + "\\work\\job");
}

TEST(FsWin32Test, MkdirAllMakesParentsAndKeepsWhatExists) {
  TempDir dir;
  const std::string deep = dir.String("a\\b/c");
  bool created = false;
  ASSERT_TRUE(MkdirAll(deep, 0755, &created));
  EXPECT_TRUE(created);
  EXPECT_TRUE(Exists(talvoro::testing::wintest::Wide(deep)));
  ASSERT_TRUE(MkdirAll(deep, 0755, &created));
  EXPECT_FALSE(created);
  ASSERT_TRUE(MkdirAll(dir.String("a\\b2"), 0755, &created));
  EXPECT_TRUE(created);

  WriteBytes(dir.wpath() + L"\\file", "x");
  const auto blocked = MkdirAll(dir.String("file\\sub"), 0755, &created);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(StartsWith(blocked.error().message(), "mkdir " + dir.String("file") + ": "))
      << blocked.error().message();
  EXPECT_FALSE(created);
}

TEST(FsWin32Test, RemoveEmptyDirRemovesOnlyAnEmptyDirectory) {
  TempDir dir;
  ASSERT_TRUE(::CreateDirectoryW((dir.wpath() + L"\\full").c_str(), nullptr));
  WriteBytes(dir.wpath() + L"\\full\\f", "x");
  WriteBytes(dir.wpath() + L"\\file", "x");
  ASSERT_TRUE(::CreateDirectoryW((dir.wpath() + L"\\empty").c_str(), nullptr));
  for (const char* name : {"full", "file", "none"}) {
    const auto st = RemoveEmptyDir(dir.String(name));
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(StartsWith(st.error().message(), "remove " + dir.String(name) + ": "))
        << st.error().message();
  }
  EXPECT_TRUE(Exists(dir.wpath() + L"\\full\\f"));
  EXPECT_TRUE(Exists(dir.wpath() + L"\\file"));
  ASSERT_TRUE(RemoveEmptyDir(dir.String("empty")));
  EXPECT_FALSE(Exists(dir.wpath() + L"\\empty"));
}

TEST(FsWin32Test, WriteFileAndReadRegularFile) {
  TempDir dir;
  const std::string path = dir.String("input.json");
  ASSERT_TRUE(WriteFile(path, "a much longer first version\n", 0644));
  ASSERT_TRUE(WriteFile(path, "{}\n", 0644));
  EXPECT_EQ(*ReadRegularFile(path), "{}\n");
  const auto missing = ReadRegularFile(dir.String("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(StartsWith(missing.error().message(), "open " + dir.String("none") + ": "));
  const auto of_dir = ReadRegularFile(dir.String());
  ASSERT_FALSE(of_dir);
  EXPECT_TRUE(StartsWith(of_dir.error().message(), "read " + dir.String() + ": "))
      << of_dir.error().message();
  const auto nowhere = WriteFile(dir.String("no\\such\\f"), "x", 0644);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(StartsWith(nowhere.error().message(), "open " + dir.String("no\\such\\f") + ": "));
}

TEST(FsWin32Test, ReadRegularFileBounded) {
  TempDir dir;
  WriteBytes(dir.wpath() + L"\\out", std::string(100, 'x'));
  EXPECT_EQ(ReadRegularFile(dir.String("out"), 100)->size(), 100u);
  const auto big = ReadRegularFile(dir.String("out"), 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + dir.String("out") + ": file too large (over 99 bytes)");
}

TEST(FsWin32Test, RemoveAllTakesReadOnlyFilesAndDirectories) {
  TempDir dir;
  const std::wstring job = dir.wpath() + L"\\job";
  ASSERT_TRUE(::CreateDirectoryW(job.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((job + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((job + L"\\sub\\deeper").c_str(), nullptr));
  for (const wchar_t* f : {L"\\output.json", L"\\sub\\a", L"\\sub\\deeper\\b"}) {
    WriteBytes(job + f, "x");
    ASSERT_TRUE(::SetFileAttributesW((job + f).c_str(), FILE_ATTRIBUTE_READONLY));
  }
  ASSERT_TRUE(::SetFileAttributesW((job + L"\\sub").c_str(),
                                   FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(RemoveAll(talvoro::testing::wintest::Utf8(job)));
  EXPECT_FALSE(Exists(job));
  // A missing path is no error; a single read-only file goes too.
  EXPECT_TRUE(RemoveAll(talvoro::testing::wintest::Utf8(job)));
  WriteBytes(dir.wpath() + L"\\lone", "x");
  ASSERT_TRUE(::SetFileAttributesW((dir.wpath() + L"\\lone").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(RemoveAll(dir.String("lone")));
  EXPECT_FALSE(Exists(dir.wpath() + L"\\lone"));
}

// Paths taken literally, as the removal takes them: no name rewritten, no
// MAX_PATH.
std::wstring Literal(const std::wstring& p) { return L"\\\\?\\" + p; }

bool ExistsLiterally(const std::wstring& p) { return Exists(Literal(p)); }

void MakeLiterally(const std::wstring& dir) {
  ASSERT_TRUE(::CreateDirectoryW(Literal(dir).c_str(), nullptr)) << wintest::Utf8(dir);
}

TEST(FsWin32Test, RemoveAllTakesNamesWindowsRewrites) {
  TempDir dir;
  const std::wstring names[] = {L"trail.", L"trail ", L"con", L"aux.txt"};
  // Each name as a job directory of its own, and all of them inside a job
  // directory, as a worker may leave them.
  const std::wstring job = dir.wpath() + L"\\job";
  MakeLiterally(job);
  for (const auto& n : names) {
    for (const auto& top : {dir.wpath() + L"\\" + n, job + L"\\" + n}) {
      MakeLiterally(top);
      MakeLiterally(top + L"\\nul.log");
      WriteBytes(Literal(top + L"\\x."), "x");
      WriteBytes(Literal(top + L"\\nul.log\\prn"), "x");
      ASSERT_TRUE(::SetFileAttributesW(Literal(top + L"\\x.").c_str(), FILE_ATTRIBUTE_READONLY));
    }
  }
  for (const auto& n : names) {
    const auto st = RemoveAll(wintest::Utf8(dir.wpath() + L"\\" + n));
    ASSERT_TRUE(st) << wintest::Utf8(n) << ": " << st.error().message();
    EXPECT_FALSE(ExistsLiterally(dir.wpath() + L"\\" + n)) << wintest::Utf8(n);
  }
  // Forward slashes and "." or ".." on the way, as a caller may join them.
  const std::string via = dir.String() + "/job/./con/../" + "aux.txt/..";
  const auto st = RemoveAll(via);
  ASSERT_TRUE(st) << via << ": " << st.error().message();
  EXPECT_FALSE(ExistsLiterally(job));
  EXPECT_TRUE(ExistsLiterally(dir.wpath()));
}

// A tree of nested folders (one with a name outside ASCII) counted level
// by level, and the cap ending the walk as incomplete.
TEST(FsWin32Test, MeasureDirCountsNestedFolders) {
  TempDir dir;
  std::wstring level = dir.wpath() + L"\\job";
  ASSERT_TRUE(::CreateDirectoryW(level.c_str(), nullptr));
  for (const wchar_t* name : {L"a", L"\u65e5\u672c", L"c"}) {
    level += L"\\";
    level += name;
    ASSERT_TRUE(::CreateDirectoryW(level.c_str(), nullptr));
    WriteBytes(level + L"\\f", std::string(100, 'x'));
  }
  const DirUsage all = MeasureDir(dir.String("job"), 1000);
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.entries, 6u);
  EXPECT_EQ(all.bytes, 300u);
  const DirUsage capped = MeasureDir(dir.String("job"), 4);
  EXPECT_FALSE(capped.complete);
  EXPECT_EQ(capped.entries, 4u);
}

TEST(FsWin32Test, RemoveAllBeyondMaxPath) {
  TempDir dir;
  std::wstring deep = dir.wpath() + L"\\job";
  MakeLiterally(deep);
  while (deep.size() < 3 * MAX_PATH) {
    deep += L"\\" + std::wstring(40, L'd');
    MakeLiterally(deep);
    WriteBytes(Literal(deep + L"\\f"), "x");
  }
  ASSERT_TRUE(RemoveAll(dir.String("job")));
  EXPECT_FALSE(ExistsLiterally(dir.wpath() + L"\\job"));
}

// A tree deeper than the removal goes (entries 256 levels below the job
// directory) is left with an error rather than taking the thread's stack;
// one within that goes whole.
TEST(FsWin32Test, RemoveAllStopsAtItsDepth) {
  TempDir dir;
  for (const auto& [levels, removed] : {std::pair{255, true}, std::pair{260, false}}) {
    SCOPED_TRACE(levels);
    const std::wstring top = dir.wpath() + L"\\job";
    std::wstring deep = top;
    MakeLiterally(deep);
    for (int i = 0; i < levels; ++i) {
      deep += L"\\d";
      MakeLiterally(deep);
    }
    WriteBytes(Literal(deep + L"\\f"), "x");
    const auto st = RemoveAll(dir.String("job"));
    EXPECT_EQ(static_cast<bool>(st), removed);
    EXPECT_EQ(ExistsLiterally(top), !removed);
    if (!removed) {
      EXPECT_TRUE(StartsWith(st.error().message(), "remove " + dir.String("job") + ": "))
          << st.error().message();
      // Nothing past the bound was touched.
      EXPECT_TRUE(ExistsLiterally(deep + L"\\f"));
      // Then the tree in two removals within the bound.
      std::wstring half = top;
      for (int i = 0; i < levels / 2; ++i) half += L"\\d";
      EXPECT_TRUE(RemoveAll(wintest::Utf8(half)));
      EXPECT_TRUE(RemoveAll(dir.String("job")));
      EXPECT_FALSE(ExistsLiterally(top));
    }
  }
}

// Unix links, as a worker on Linux leaves them and as Wine shows them (a
// link looks like what it leads to, and Wine deletes the target through
// any handle or name of the link): made by links_win32_test.sh, which names
// their folder in TALVORO_UNIX_LINKS and checks their targets afterwards.
// Such a link stays, with the directories that hold it, and the removal
// says so; everything else goes, and no target is touched.
TEST(FsWin32Test, RemoveAllLeavesUnixLinksAndTheirTargets) {
  const char* fixture = std::getenv("TALVORO_UNIX_LINKS");
  if (fixture == nullptr) GTEST_SKIP() << "run by links_win32_test.sh";
  const std::string root = fixture;
  ASSERT_TRUE(Exists(wintest::Wide(root + "\\job\\dirlink\\sub")));
  const auto st = RemoveAll(root + "\\job");
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().message(), "remove " + root + "\\job: "))
      << st.error().message();
  EXPECT_FALSE(Exists(wintest::Wide(root + "\\job\\plain")));
  EXPECT_FALSE(Exists(wintest::Wide(root + "\\job\\sub")));
  EXPECT_TRUE(Exists(wintest::Wide(root + "\\outside\\sub\\kept")));
  EXPECT_TRUE(Exists(wintest::Wide(root + "\\outside\\secret")));
  // A link standing where the job directory was: left, its target too.
  ASSERT_FALSE(RemoveAll(root + "\\joblink"));
  EXPECT_TRUE(Exists(wintest::Wide(root + "\\outside\\sub\\kept")));
}

// Links need a privilege (or developer mode) on Windows, and Wine may not
// make them: where none can be made, these checks have nothing to look at.
bool MakeLink(const std::wstring& link, const std::wstring& target, bool dir) {
  // Windows records in the link whether it leads to a directory, so the flag has to match the
  // target.
  const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Wine 8 reports success and makes nothing: the link must be there.
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0 &&
         ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(FsWin32Test, LinksAreNeverFollowed) {
  TempDir dir, outside;
  WriteBytes(outside.wpath() + L"\\secret", "keep me");
  const std::wstring job = dir.wpath() + L"\\job";
  ASSERT_TRUE(::CreateDirectoryW(job.c_str(), nullptr));
  if (!MakeLink(job + L"\\output.json", outside.wpath() + L"\\secret", false) ||
      !MakeLink(job + L"\\dirlink", outside.wpath(), true)) {
    GTEST_SKIP() << "no symbolic links here: " << ::GetLastError();
  }
  const auto read = ReadRegularFile(talvoro::testing::wintest::Utf8(job + L"\\output.json"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(StartsWith(read.error().message(), "open " + talvoro::testing::wintest::Utf8(job + L"\\output.json")))
      << read.error().message();
  const auto written = WriteFile(talvoro::testing::wintest::Utf8(job + L"\\output.json"), "overwritten", 0644);
  ASSERT_FALSE(written);
  ASSERT_TRUE(RemoveAll(talvoro::testing::wintest::Utf8(job)));
  EXPECT_FALSE(Exists(job));
  std::string secret(16, '\0');
  HANDLE h = ::CreateFileW((outside.wpath() + L"\\secret").c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ::ReadFile(h, secret.data(), 16, &n, nullptr);
  ::CloseHandle(h);
  secret.resize(n);
  EXPECT_EQ(secret, "keep me");
}

}  // namespace
}  // namespace talvoro::platform
