// Names as Windows reads them, asked of the system itself: every name that
// RefuseEntryName takes comes back from GetFullPathNameW as it went in, one
// entry directly inside the folder; the model of that join agrees with the
// system; and the names taken make entries of their own, told apart as
// SameEntryName tells them.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/entry_name.h"
#include "internal/platform/win_names.h"
#include "tests/support/win_test_support.h"

namespace talvoro::platform {
namespace {

namespace wintest = talvoro::testing::wintest;

using talvoro::testing::TempDir;

std::wstring FullPath(const std::wstring& in) {
  std::vector<wchar_t> buf(1024);
  const DWORD n =
      ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  return std::wstring(buf.data(), n < buf.size() ? n : 0);
}

// Names built from the characters the rules are about, every one of length
// 1 to 3 over a small alphabet and longer ones drawn from a fixed sequence.
std::vector<std::string> Names() {
  const std::vector<std::string> alphabet = {"a", "X", ".", " ",      "~",
                                             "1", ":", "$", "\u00e9", "\u00c9"};
  std::vector<std::string> out;
  for (const auto& a : alphabet) {
    out.push_back(a);
    for (const auto& b : alphabet) {
      out.push_back(a + b);
      for (const auto& c : alphabet) out.push_back(a + b + c);
    }
  }
  const std::vector<std::string> pieces = {"con", "AUX", "nul", "Prn", "com1", "LPT2", "conin$",
                                           ".",   " ",   "txt", "x",   "~1",   ".a",   "job"};
  std::uint32_t r = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    const int parts = 1 + static_cast<int>(r % 4);
    for (int k = 0; k < parts; ++k) {
      r = r * 1103515245u + 12345u;
      name += pieces[(r >> 16) % pieces.size()];
    }
    out.push_back(name);
  }
  return out;
}

bool HasSuperscript(const std::string& s) {
  return s.find("\u00b9") != std::string::npos || s.find("\u00b2") != std::string::npos ||
         s.find("\u00b3") != std::string::npos;
}

TEST(EntryNameWin32Test, TakenNamesAreNotRewritten) {
  const std::wstring dir = L"C:\\work";
  int taken = 0;
  for (const auto& name : Names()) {
    const std::wstring joined = dir + L"\\" + wintest::Wide(name);
    const std::wstring full = FullPath(joined);
    if (!RefuseEntryName(name)) {
      ++taken;
      EXPECT_EQ(wintest::Utf8(full), wintest::Utf8(joined)) << "[" << name << "]";
    }
    // The model of the join, for the names without a separator; the
    // superscript devices are Windows 10's, which Wine 8 does not know.
    if (name.find_first_of("/\\") == std::string::npos && !HasSuperscript(name)) {
      EXPECT_EQ(winnames::JoinFullPathModel("C:\\work", name), wintest::Utf8(full))
          << "[" << name << "]";
    }
  }
  EXPECT_GT(taken, 100);
}

TEST(EntryNameWin32Test, RewrittenNamesAreRefused) {
  // Each of these the system turns into the folder, its parent, another
  // name or a device.
  for (const char* name : {".", "..", "...", " ", "x.", "x ", "x. .", "con", "CON.txt", "aux .txt",
                           "nul.a.b", "com1", "LPT9.log", "conin$", "CONOUT$"}) {
    const std::wstring joined = L"C:\\work\\" + wintest::Wide(name);
    EXPECT_NE(FullPath(joined), joined) << name;
    EXPECT_TRUE(RefuseEntryName(name)) << name;
  }
}

TEST(EntryNameWin32Test, TakenNamesMakeEntriesOfTheirOwn) {
  TempDir dir;
  // One of each set of names that SameEntryName takes for one entry.
  std::vector<std::string> made;
  for (const auto& name : Names()) {
    if (RefuseEntryName(name)) continue;
    bool seen = false;
    for (const auto& m : made) {
      if (SameEntryName(m, name)) {
        seen = true;
        // The system agrees: the name opens the directory made for m.
        const std::wstring p = dir.wpath() + L"\\" + wintest::Wide(name);
        const DWORD a = ::GetFileAttributesW(p.c_str());
        EXPECT_TRUE(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0)
            << "[" << name << "] as [" << m << "]";
        break;
      }
    }
    if (seen) continue;
    const std::wstring p = dir.wpath() + L"\\" + wintest::Wide(name);
    ASSERT_TRUE(::CreateDirectoryW(p.c_str(), nullptr))
        << "[" << name << "]: " << ::GetLastError() << " (an earlier name took its place)";
    made.push_back(name);
  }
  // Listed back, each by its own name.
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((dir.wpath() + L"\\*").c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  size_t listed = 0;
  do {
    const std::wstring n = found.cFileName;
    if (n == L"." || n == L"..") continue;
    ++listed;
    bool known = false;
    for (const auto& m : made) known = known || wintest::Wide(m) == n;
    EXPECT_TRUE(known) << wintest::Utf8(n);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  EXPECT_EQ(listed, made.size());
}

TEST(EntryNameWin32Test, SameEntryNameIgnoresCaseOnly) {
  EXPECT_TRUE(SameEntryName("x", "X"));
  EXPECT_TRUE(SameEntryName("Job-\u00e9", "JOB-\u00c9"));
  EXPECT_FALSE(SameEntryName("x", "x1"));
  EXPECT_FALSE(SameEntryName("a b", "ab"));
}

}  // namespace
}  // namespace talvoro::platform
