// Windows' reading of names as pure text: which names are refused and why,
// which are devices, and the model of GetFullPathNameW's join (checked
// against the system itself under Wine in entry_name_win32_test.cc).
#include "internal/platform/win_names.h"

#include <string>

#include <gtest/gtest.h>

namespace talvoro::platform::winnames {
namespace {

constexpr const char* kTaken = nullptr;

TEST(WinNamesTest, RefuseName) {
  const struct {
    std::string name;
    const char* refusal;
  } cases[] = {
      // What Windows takes as it is: blanks and dots inside, quotes other
      // than the double quote, shell characters, non-ASCII, a leading blank.
      {"job-1", kTaken},
      {"a b", kTaken},
      {" lead", kTaken},
      {"it's $(x) & `y`;", kTaken},
      {"a.b.c", kTaken},
      {"...a", kTaken},
      {"työ 日本", kTaken},
      {"console", kTaken},
      {"conx.txt", kTaken},
      {"com10", kTaken},
      {"lpt", kTaken},
      {"a~b", kTaken},
      {"long~1name", kTaken},
      {"a~1.text", kTaken},
      {"a~1.b.c", kTaken},
      {"\x7f", kTaken},
      // Rewritten by the system: the folder itself, or another job's name.
      {".", "ends with a dot or a blank, which Windows drops"},
      {"..", "ends with a dot or a blank, which Windows drops"},
      {"...", "ends with a dot or a blank, which Windows drops"},
      {" ", "ends with a dot or a blank, which Windows drops"},
      {"x.", "ends with a dot or a blank, which Windows drops"},
      {"x ", "ends with a dot or a blank, which Windows drops"},
      {"x. .", "ends with a dot or a blank, which Windows drops"},
      // Devices, with or without an extension, in any case.
      {"CON", "names a Windows device"},
      {"con", "names a Windows device"},
      {"Prn", "names a Windows device"},
      {"aux.txt", "names a Windows device"},
      {"aux .txt", "names a Windows device"},
      {"nul.a.b", "names a Windows device"},
      {"COM1", "names a Windows device"},
      {"lpt9.log", "names a Windows device"},
      {"COM0", "names a Windows device"},
      {"lpt0", "names a Windows device"},
      {"conin$", "names a Windows device"},
      {"CONOUT$.x", "names a Windows device"},
      {"COM\u00b9", "names a Windows device"},
      {"lpt\u00b2.txt", "names a Windows device"},
      {"Com\u00b3 .x", "names a Windows device"},
      // A data stream of another name, characters Windows refuses.
      {"x:y", "contains a colon (a data stream of another name)"},
      {"x::$DATA", "contains a colon (a data stream of another name)"},
      {"a<b", "contains one of the characters <>\"|?*"},
      {"a\"b", "contains one of the characters <>\"|?*"},
      {"*", "contains one of the characters <>\"|?*"},
      {"a?", "contains one of the characters <>\"|?*"},
      {"a|b", "contains one of the characters <>\"|?*"},
      {"a\tb", "contains a control character"},
      {"a\nb", "contains a control character"},
      {std::string("a\0b", 3), "contains a control character"},
      {"a/b", "contains a path separator"},
      {"a\\b", "contains a path separator"},
      // Another entry's short name.
      {"JOBNAM~1", "has the form of a short (8.3) name"},
      {"a~1", "has the form of a short (8.3) name"},
      {"PROGRA~2.TXT", "has the form of a short (8.3) name"},
      // Texts that the conversion to UTF-16 would turn into one name.
      {"a\xff", "not valid UTF-8"},
      {"a\xc3", "not valid UTF-8"},
      {"\xc0\xaf", "not valid UTF-8"},
      {"\xed\xa0\x80", "not valid UTF-8"},
      {"\xf4\x90\x80\x80", "not valid UTF-8"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    const auto got = RefuseName(c.name);
    if (c.refusal == kTaken) {
      EXPECT_FALSE(got) << "[" << c.name << "]: " << *got;
    } else {
      EXPECT_EQ(got.value_or("taken"), c.refusal) << "[" << c.name << "]";
    }
  }
}

TEST(WinNamesTest, JoinFullPathModel) {
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"C:\\w", "job", "C:\\w\\job"},
      {"C:\\w", "...", "C:\\w\\"},
      {"C:\\w", " ", "C:\\w\\"},
      {"C:\\w", "x.", "C:\\w\\x"},
      {"C:\\w", "x. .", "C:\\w\\x"},
      {"C:\\w", "a.b.", "C:\\w\\a.b"},
      {"C:\\w", ".", "C:\\w"},
      {"C:\\w", "..", "C:\\"},
      {"C:\\a\\b", "..", "C:\\a"},
      {"C:\\", "..", "C:\\"},
      {"C:\\", "x", "C:\\x"},
      {"C:\\w", "con", "\\\\.\\con"},
      {"C:\\w", "CON.txt", "\\\\.\\CON"},
      {"C:\\w", "aux .txt", "\\\\.\\aux"},
      {"C:\\w", "nul.a.b", "\\\\.\\nul"},
      {"C:\\w", "con:", "\\\\.\\con"},
      {"C:\\w", "conin$", "\\\\.\\conin$"},
      {"C:\\w", "COM0", "C:\\w\\COM0"},
      {"C:\\w", " con", "C:\\w\\ con"},
      {"C:\\w", "x:y", "C:\\w\\x:y"},
      {"C:\\w", "clock$", "C:\\w\\clock$"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinFullPathModel(c.dir, c.name), c.want) << c.dir << " + [" << c.name << "]";
  }
}

}  // namespace
}  // namespace talvoro::platform::winnames
