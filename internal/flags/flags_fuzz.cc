// libFuzzer target for the flag parser. The input is an argument list, the
// arguments separated by NUL bytes (as they could never contain one), parsed
// by a set like register's: text flags, boolean flags, a hidden default.
//
// Checked for every list: the outcome is one of the three kinds with a
// message of the documented forms; the arguments left over are a tail of the
// list; every text value is its default or a text the list holds; parsing
// again gives the same result; and what parsed cleanly, written out again
// as one "--name=value" per flag, "--" and the arguments left over, parses to
// the very same values. The usage listing never shows the hidden default.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/flags/flags.h"
#include "internal/format/format.h"

namespace {

using talvoro::flags::DefaultInUsage;
using talvoro::flags::FlagSet;
using talvoro::flags::ParseOutcome;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kHidden = "hidden-default-s3cret";

struct Set {
  FlagSet set{"register"};
  std::string* api = set.String("api", "http://localhost:8091", "API server base URL");
  std::string* name = set.String("name", "talvoro-node", "node name");
  std::string* password = set.String("password", std::string(kHidden), "owner password",
                                     DefaultInUsage::kHidden);
  std::string* url = set.String("realtime-base-url", "", "backend base URL");
  std::string* x = set.String("x", "", "a one-letter text flag");
  bool* realtime = set.Bool("realtime", false, "serve realtime chat");
  bool* v = set.Bool("v", true, "a one-letter boolean defaulting to true");

  std::array<const std::string*, 5> texts() const { return {api, name, password, url, x}; }
  std::array<const bool*, 2> bools() const { return {realtime, v}; }

  // Back to the defaults, so that one set serves many inputs: making sets
  // costs more than parsing under the sanitizers. Args() is replaced by
  // every TryParse.
  void Reset() {
    *api = "http://localhost:8091";
    *name = "talvoro-node";
    *password = std::string(kHidden);
    url->clear();
    x->clear();
    *realtime = false;
    *v = true;
  }
};

// The sets that check the first one's result; reset before each use.
Set& Reused(int which) {
  static Set sets[3];
  sets[which].Reset();
  return sets[which];
}

const char* const kTextNames[] = {"api", "name", "password", "realtime-base-url", "x"};
const char* const kBoolNames[] = {"realtime", "v"};

bool Same(const Set& a, const Set& b) {
  for (size_t i = 0; i < a.texts().size(); ++i) {
    if (*a.texts()[i] != *b.texts()[i]) return false;
  }
  for (size_t i = 0; i < a.bools().size(); ++i) {
    if (*a.bools()[i] != *b.bools()[i]) return false;
  }
  return a.set.Args() == b.set.Args();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A text value comes from the list: a whole argument or what follows the
// first "=" of one.
bool FromArgs(const std::string& value, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == value) return true;
    const size_t eq = a.find('=');
    if (eq != std::string::npos && std::string_view(a).substr(eq + 1) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most 32 arguments (the last one takes the rest, NULs and all): more
  // find nothing new and cost their copies.
  constexpr size_t kMaxArgs = 32;
  std::vector<std::string> args;
  args.reserve(kMaxArgs);
  if (size > 0) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    while (true) {
      const size_t nul = args.size() + 1 < kMaxArgs ? input.find('\0', from) : std::string_view::npos;
      args.emplace_back(input.substr(from, nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }

  // A new set for the parse under test, as each command makes one.
  auto first = std::make_unique<Set>();
  const ParseOutcome outcome = first->set.TryParse(args);

  // The arguments left are a tail of the list.
  const std::vector<std::string>& rest = first->set.Args();
  Check(rest.size() <= args.size(), "more arguments left than given");
  Check(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())),
        "arguments left are not a tail of the list");

  // The argument the parser stopped after, if any.
  const std::string* last_taken =
      rest.size() < args.size() ? &args[args.size() - rest.size() - 1] : nullptr;
  // Its flag name: without its dashes, up to any "=".
  std::string_view last_name;
  if (last_taken != nullptr) {
    last_name = *last_taken;
    last_name.remove_prefix(std::min({last_name.find_first_not_of('-'), size_t{2}, last_name.size()}));
    last_name = last_name.substr(0, last_name.find('='));
  }

  const std::string& m = outcome.message;
  switch (outcome.kind) {
    case ParseOutcome::Kind::kOk:
      Check(m.empty(), "message with success");
      // Flags end at an ordinary argument (a lone "-" is one) or after "--".
      if (!rest.empty()) {
        const std::string& next = rest.front();
        Check(next.size() < 2 || next[0] != '-' || (last_taken != nullptr && *last_taken == "--"),
              "flags ended at a flag");
      }
      break;
    case ParseOutcome::Kind::kHelp:
      Check(m.empty(), "message with a help request");
      Check(last_name == "h" || last_name == "help", "help without -h or -help");
      break;
    case ParseOutcome::Kind::kError:
      if (StartsWith(m, "bad flag syntax: ")) {
        Check(!rest.empty() && m == "bad flag syntax: " + rest.front(), "bad syntax names another argument");
      } else if (StartsWith(m, "flag provided but not defined: -")) {
        Check(last_taken != nullptr && m == "flag provided but not defined: -" + std::string(last_name),
              "undefined flag names another argument");
      } else if (StartsWith(m, "flag needs an argument: -")) {
        Check(rest.empty() && m == "flag needs an argument: -" + std::string(last_name),
              "argument missing but arguments left");
      } else {
        Check(last_taken != nullptr, "boolean error without a flag");
        const size_t eq = last_taken->find('=');
        Check(eq != std::string::npos &&
                  m == "invalid boolean value " + talvoro::format::Quote(last_taken->substr(eq + 1)) +
                           " for -" + std::string(last_name) + ": parse error",
              "unknown error message");
      }
      break;
  }

  const Set& defaults = Reused(0);
  for (size_t i = 0; i < first->texts().size(); ++i) {
    const std::string& got = *first->texts()[i];
    Check(got == *defaults.texts()[i] || FromArgs(got, args), "text value from nowhere");
  }

  // The same list parses the same way again.
  Set& again = Reused(1);
  const ParseOutcome second = again.set.TryParse(args);
  Check(second.kind == outcome.kind && second.message == outcome.message, "outcome changed");
  Check(Same(*first, again), "values changed");

  // The usage listing never shows the hidden default, and does not depend on
  // what was parsed.
  const std::string usage = first->set.Usage();
  Check(StartsWith(usage, "Usage of register:\n"), "usage head");
  Check(usage.find(kHidden) == std::string::npos, "hidden default shown");
  static const std::string kUsage = defaults.set.Usage();
  Check(usage == kUsage, "usage changed by parsing");

  if (outcome.kind != ParseOutcome::Kind::kOk) return 0;

  // Written out again, the values parse to the same.
  std::vector<std::string> written;
  for (size_t i = 0; i < first->texts().size(); ++i) {
    written.push_back(std::string(i % 2 == 0 ? "--" : "-") + kTextNames[i] + "=" +
                      *first->texts()[i]);
  }
  for (size_t i = 0; i < first->bools().size(); ++i) {
    written.push_back(std::string("-") + kBoolNames[i] + (*first->bools()[i] ? "=true" : "=0"));
  }
  written.emplace_back("--");
  written.insert(written.end(), rest.begin(), rest.end());
  Set& canonical = Reused(2);
  const ParseOutcome third = canonical.set.TryParse(written);
  Check(third.kind == ParseOutcome::Kind::kOk, "written flags do not parse");
  Check(Same(*first, canonical), "written flags parse to other values");
  return 0;
}
