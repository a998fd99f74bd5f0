// The commands of talvoro-node and the few texts they share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/version.h"

namespace talvoro::cmd {

inline constexpr std::string_view kProgramName = "talvoro-node";
inline constexpr std::string_view kVersion = kProjectVersion;
inline constexpr const char* kDefaultConfigPath = "talvoro-node.yaml";

// Writes the three-line usage text to standard output. The caller ends the
// process (status 1).
void usage();

// Signs in at the API server, registers the node and writes its
// configuration file. Ends the process on any failure.
void cmdRegister(const std::vector<std::string>& args);

// Loads the configuration once, then runs one control connection after
// another for as long as the process lives.
[[noreturn]] void cmdStart(const std::vector<std::string>& args);

// Prints one line about the node from the configuration file.
void cmdStatus(const std::vector<std::string>& args);

// The --config flag of start and status, parsed by a flag set named after
// the command. Ends the process on a flag error or a help request; arguments
// after the flags are ignored.
std::string parseConfigFlag(const char* command, const std::vector<std::string>& args);

// Everything meant for standard output goes through here. A failed write
// (closed terminal, reader of a pipe gone) is ignored.
void writeStdout(std::string_view text);

}  // namespace talvoro::cmd
