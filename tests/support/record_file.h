// The files of the output record (secrets.h), the part that differs between
// systems: which file a program writes, and appending to it whole.
#pragma once

#include <string>

namespace talvoro::testing {

// <TALVORO_TEST_OUTPUT_DIR>/<program>.<pid><suffix> (the directory made if
// need be), or "" when no directory is named.
std::string RecordFilePath(const char* suffix);

// Appends text in one write, so that the records of several threads and
// processes stay whole; a test failure when it cannot.
void AppendToRecord(const std::string& path, const std::string& text);

}  // namespace talvoro::testing
