#include "internal/format/ascii.h"

#include <gtest/gtest.h>

namespace talvoro::format {
namespace {

TEST(ASCIITest, FoldsOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("WSS://Host-1.EXAMPLE:443"), "wss://host-1.example:443");
  // Bytes beyond ASCII (here the UTF-8 of "Ä") stay as they are.
  EXPECT_EQ(ToLowerASCII("\xC3\x84X"), "\xC3\x84x");
  EXPECT_EQ(ToLowerASCII(""), "");

  EXPECT_TRUE(EqualFoldASCII("Sec-WebSocket-Accept", "sec-websocket-accept"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("data", "datum"));
  EXPECT_FALSE(EqualFoldASCII("id", "ids"));
  // '@' and '`' sit next to the letters but are not letters.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));
}

}  // namespace
}  // namespace talvoro::format
