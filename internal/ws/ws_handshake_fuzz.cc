// libFuzzer target for the check of the server's answer to the opening
// handshake. The input is the answer's head (status line and header lines,
// without the blank line); the accept value is the one of RFC 6455's example.
//
// Checked: an accepted head has status 101 and holds the accept value; the
// order of the header lines and the letter case of their names do not
// matter; no head is accepted for two accept values; and the input's lines
// added to a valid answer leave it valid unless they bring a second
// Sec-WebSocket-Accept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/format/ascii.h"
#include "internal/ws/websocket_internal.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t eol = head.find("\r\n");
    lines.push_back(head.substr(0, eol));
    if (eol == std::string_view::npos) return lines;
    head.remove_prefix(eol + 2);
  }
}

std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The header name of a line, as compared: blanks and tabs around it off,
// letters in lower case; empty for a line without a colon.
std::string Name(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return talvoro::format::ToLowerASCII(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string accept(kAccept);
  const bool ok = talvoro::ws::IsUpgrade(head, accept);

  std::vector<std::string_view> lines = Lines(head);
  if (ok) {
    Check(lines[0].substr(0, 5) == "HTTP/" && lines[0].find(" 101") != std::string_view::npos,
          "accepted without status 101");
    Check(head.find(kAccept) != std::string_view::npos, "accepted without the accept value");
    Check(!talvoro::ws::IsUpgrade(head, "x" + accept), "accepted for two accept values");
  }

  // The header lines in reverse order, and with their names in capitals.
  std::reverse(lines.begin() + 1, lines.end());
  Check(talvoro::ws::IsUpgrade(Join(lines), accept) == ok, "order of the header lines counts");
  std::vector<std::string> upper;
  upper.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(lines[i]);
    const size_t colon = i == 0 ? 0 : line.find(':');
    for (size_t j = 0; j < colon && j < line.size(); ++j) {
      if (line[j] >= 'a' && line[j] <= 'z') line[j] = static_cast<char>(line[j] - 'a' + 'A');
    }
    upper.push_back(std::move(line));
  }
  Check(talvoro::ws::IsUpgrade(Join(std::vector<std::string_view>(upper.begin(), upper.end())), accept) == ok,
        "letter case of the header names counts");

  // A valid answer with the input's lines as further headers.
  const std::string valid = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
  const bool second_accept =
      std::any_of(lines.begin(), lines.end(),
                  [](std::string_view l) { return Name(l) == "sec-websocket-accept"; });
  Check(talvoro::ws::IsUpgrade(valid + std::string(head), accept) == !second_accept,
        "further header lines change a valid answer");
  return 0;
}
