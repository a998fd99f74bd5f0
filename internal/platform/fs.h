// File-system access for the job directories: paths made absolute, a
// directory made with its parents, whole files written and read, and a tree
// removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::platform {

// dir and name joined, made absolute against the current directory and
// cleaned lexically ("." and ".." resolved, no trailing separator).
Result<std::string> AbsJoin(const std::string& dir, const std::string& name);

// Creates path and every missing parent with the permission bits mode (less
// the umask). An existing directory is fine; an existing file of that name is
// an error ("mkdir <path>: Not a directory"). With created given, it tells
// whether path itself was made by this call (and so holds nothing yet).
Status MkdirAll(const std::string& path, unsigned mode, bool* created = nullptr);

// Creates or truncates path and writes data; a new file gets the permission
// bits mode (less the umask). A symbolic link at path is not followed but is
// an error, so that a link left in a directory that a container could write
// cannot send the data elsewhere.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Reads a whole regular file. A symbolic link at path is not followed and a
// device or FIFO is refused, for the same reason. A file that holds more than
// max_bytes is refused too ("read <path>: file too large (over N bytes)"),
// whatever size it claims: memory is only taken for what is read.
Result<std::string> ReadRegularFile(const std::string& path,
                                    std::size_t max_bytes = static_cast<std::size_t>(-1));

// Removes path with everything under it. A missing path is no error;
// symbolic links inside are removed, never followed. A file, a link or an
// empty directory is removed without using a descriptor. On Windows every
// name is taken literally (a "\\?\" path: "trail.", "con", beyond
// MAX_PATH), each directory is listed and each entry deleted through a
// handle, and an entry that is not the one its directory listed is left
// alone; a link that the system shows only as what it leads to (a Unix
// link under Wine, where deleting it deletes the target) is left too, with
// the directories that hold it, and the removal fails.
Status RemoveAll(const std::string& path);

// Removes the directory path if it is empty; the error reads "remove
// <path>: <reason>" (a directory that is not empty, a file, nothing there).
Status RemoveEmptyDir(const std::string& path);

// What a directory tree holds, as a bounded walk found it.
struct DirUsage {
  uint64_t bytes = 0;    // the sizes of the files in it (their length, holes included)
  uint64_t entries = 0;  // files, links, directories and others, below path
  bool complete = true;  // false: the walk stopped at max_entries
};

// Walks the tree under path without following any link (a link counts as
// itself, whatever it points at) and adds up the sizes of its files, over
// at most max_entries entries. A missing path holds nothing; entries that
// vanish or cannot be read during the walk are skipped.
DirUsage MeasureDir(const std::string& path, uint64_t max_entries);

}  // namespace talvoro::platform
