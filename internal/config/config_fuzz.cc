// Decodes arbitrary bytes; whatever decodes must survive a write and a read
// unchanged (lists never made come back empty, which is how they are
// written).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"

namespace {

void MakeLists(talvoro::config::Config& cfg) {
  for (auto* list : {&cfg.Node.Modes, &cfg.Node.AllowedJobTypes, &cfg.Realtime.Models}) {
    if (!*list) *list = std::vector<std::string>{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = talvoro::config::Decode(input);
  if (!cfg) return 0;
  std::string written = talvoro::config::Encode(*cfg);
  auto back = talvoro::config::Decode(written);
  if (!back) {
    std::fprintf(stderr, "written file does not decode: %s\n%s", back.error().message().c_str(),
                 written.c_str());
    std::abort();
  }
  MakeLists(*cfg);
  if (!(*back == *cfg)) {
    std::fprintf(stderr, "round trip changed the record:\n%s", written.c_str());
    std::abort();
  }
  return 0;
}
