// The program's application manifest, read back from the built program as
// the loader reads it: long paths declared.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ManifestWin32Test, DeclaresLongPathAwareness) {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  // With its drive: the build root comes as a Unix path.
  const std::filesystem::path exe =
      std::filesystem::absolute(std::string(bin) + "/cmd/talvoro-node/talvoro-node.exe");
  HMODULE m = ::LoadLibraryExW(exe.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(m, nullptr) << exe.string() << ": " << ::GetLastError();
  HRSRC r = ::FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(r, nullptr);
  const DWORD size = ::SizeofResource(m, r);
  const char* data = static_cast<const char*>(::LockResource(::LoadResource(m, r)));
  ASSERT_NE(data, nullptr);
  const std::string manifest(data, size);
  ::FreeLibrary(m);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                          "WindowsSettings\">true</longPathAware>"),
            std::string::npos)
      << manifest;
}

}  // namespace
