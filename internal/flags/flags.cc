#include "internal/flags/flags.h"

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/platform/service.h"

namespace talvoro::flags {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

ParseOutcome Error(std::string message) {
  return {ParseOutcome::Kind::kError, std::move(message)};
}

// Standard error is the only place left to report to; a failed write is
// ignored.
void WriteStderr(std::string_view text) {
  (void)platform::WriteAll(platform::kStderrFd, text);
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::Define(std::string name, std::string help) {
  Flag& f = storage_.emplace_back();
  f.name = name;
  f.help = std::move(help);
  formal_[std::move(name)] = &f;
  return f;
}

std::string* FlagSet::String(std::string name, std::string default_value,
                             std::string help, DefaultInUsage show) {
  Flag& f = Define(std::move(name), std::move(help));
  f.text = default_value;
  f.default_text = std::move(default_value);
  f.show = show;
  return &f.text;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string help) {
  Flag& f = Define(std::move(name), std::move(help));
  f.is_bool = true;
  f.boolean = default_value;
  return &f.boolean;
}

ParseOutcome FlagSet::TryParse(const std::vector<std::string>& args) {
  size_t next = 0;
  auto finish = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" and anything not starting with "-" are ordinary arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish(next);
      return Error("bad flag syntax: " + arg);
    }
    ++next;

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const auto it = formal_.find(name);
    if (it == formal_.end()) {
      finish(next);
      if (name == "h" || name == "help") return {ParseOutcome::Kind::kHelp, {}};
      return Error("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = *it->second;

    if (flag.is_bool) {
      // A following word is never a boolean's value: "-v false" is the flag
      // and then the first ordinary argument.
      if (!value) {
        flag.boolean = true;
        continue;
      }
      const std::optional<bool> b = ParseBool(*value);
      if (!b) {
        finish(next);
        return Error("invalid boolean value " + format::Quote(*value) + " for -" +
                     std::string(name) + ": parse error");
      }
      flag.boolean = *b;
      continue;
    }

    if (!value) {
      if (next == args.size()) {
        finish(next);
        return Error("flag needs an argument: -" + std::string(name));
      }
      // The next argument is the value whatever it looks like ("-x", "--").
      value = args[next++];
    }
    flag.text = std::string(*value);
  }

  finish(next);
  return {};
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  const ParseOutcome outcome = TryParse(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::kOk:
      return;
    // (platform::Exit: a Windows service's manager hears the status as the
    // service's own error code, rather than seeing the process vanish.)
    case ParseOutcome::Kind::kHelp:
      WriteStderr(Usage());
      platform::Exit(0);
    case ParseOutcome::Kind::kError:
      WriteStderr(outcome.message + "\n" + Usage());
      platform::Exit(2);
  }
  platform::Exit(2);  // unreachable; keeps every compiler sure Parse ends here
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : formal_) {
    out += "  -" + name;
    if (!flag->is_bool) out += " string";
    out += "\n    \t" + flag->help;
    if (!flag->is_bool && !flag->default_text.empty() &&
        flag->show == DefaultInUsage::kShown) {
      out += " (default " + format::Quote(flag->default_text) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace talvoro::flags
