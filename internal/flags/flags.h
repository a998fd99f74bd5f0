// Command-line flags of one command. A flag is "-name" or "--name"; a text
// flag takes its value after "=" or from the next argument, a boolean flag is
// true alone or takes 1/0/t/f/true/false (in three letter cases) after "=".
// Flags end at the first argument that does not begin with "-", at a lone
// "-", or after "--" (which is dropped).
//
// Parsing is split in two: TryParse does the work and only reports the
// outcome, so it can be tested case by case; Parse is the command-line front
// that prints and ends the process the way every command of the program does.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro::flags {

// Whether the usage listing shows a text flag's default. Secrets taken from
// the environment as defaults must never appear on the terminal.
enum class DefaultInUsage { kShown, kHidden };

struct ParseOutcome {
  enum class Kind {
    kOk,     // all flags taken; the rest is in FlagSet::Args()
    kHelp,   // -h or -help (when not defined by the set)
    kError,  // message holds the one-line description, without line feed
  };
  Kind kind = Kind::kOk;
  std::string message;
};

class FlagSet {
 public:
  // name appears in the usage listing; by convention the command word.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag and returns where its value is kept; the pointer stays
  // valid for the life of the set. Names are given without dashes. Defining
  // a name again replaces the earlier flag for parsing and listing.
  std::string* String(std::string name, std::string default_value,
                      std::string help,
                      DefaultInUsage show = DefaultInUsage::kShown);
  bool* Bool(std::string name, bool default_value, std::string help);

  // Parses args (the arguments after the command word) into the defined
  // flags. Values are stored as they are met, so after an error the flags
  // before the offending argument keep what they were given.
  ParseOutcome TryParse(const std::vector<std::string>& args);

  // TryParse, then on a help request the usage listing on standard error and
  // exit status 0; on an error the message line and the listing on standard
  // error and exit status 2. Returns only when the flags parsed cleanly.
  void Parse(const std::vector<std::string>& args);

  // Arguments left after the flags, in order.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and every flag in byte order of its name.
  std::string Usage() const;

  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool is_bool = false;
    std::string text;           // value of a text flag
    bool boolean = false;       // value of a boolean flag
    std::string default_text;   // shown in the listing unless hidden
    DefaultInUsage show = DefaultInUsage::kShown;
  };

  Flag& Define(std::string name, std::string help);

  std::string name_;
  std::deque<Flag> storage_;  // deque: values never move once handed out
  // std::string orders by unsigned bytes, which is the listing's order.
  std::map<std::string, Flag*, std::less<>> formal_;
  std::vector<std::string> rest_;
};

}  // namespace talvoro::flags
