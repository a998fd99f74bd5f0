// The console program's start: its standard streams and its arguments.
#pragma once

#include <string>
#include <vector>

namespace talvoro::platform {

// Sets the standard streams up for a program that writes UTF-8 bytes, once,
// before anything is written. On POSIX systems a write to a closed pipe or
// socket then comes back as an error instead of ending the process
// (SIGPIPE ignored). On Windows standard output and error are put in binary
// mode ("\n" stays a line feed) and a real console shows UTF-8 (its output
// code page is set to UTF-8 for the program's run).
void InitConsole();

// Gives the console back what InitConsole changed in it (on Windows its
// output code page), once; nothing where InitConsole changed nothing. A
// return from main does it by itself; platform::Exit, which runs no clean-up
// of the C runtime, calls it first.
void RestoreConsole();

// The program's arguments as UTF-8, the program's name first. On POSIX
// systems argv as it is; on Windows the command line read as UTF-16 and
// split by the system's rules, since argv holds it in the ANSI code page,
// which loses what that cannot show.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace talvoro::platform
