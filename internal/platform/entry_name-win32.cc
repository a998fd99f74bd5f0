/*
 * Applies the Windows name rules: refusal reads the UTF-8 bytes, comparison needs UTF-16.
 */
#include "internal/platform/entry_name.h"

#include "internal/platform/win_names.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {

std::optional<std::string> RefuseEntryName(std::string_view name) {
  return winnames::RefuseName(name);
}

bool SameEntryName(std::string_view a, std::string_view b) {
  // Case is ignored beyond ASCII too: "é" matches "É".
  return win::SameName(win::Widen(a), win::Widen(b));
}

}  // namespace talvoro::platform
