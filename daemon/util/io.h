#pragma once
// File helpers shared by every module.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace qel::util {

// Replaces path atomically: writes a temporary file in the same directory,
// flushes it to disk and renames it over path, then flushes the directory.
// A new file gets mode_on_create; an existing file keeps its mode. A crash at
// any point leaves either the old or the new content, never a mix.
Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode_on_create);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// False only when the system says the path does not exist.
bool IsFileExist(const std::string& path);

// Opens (creating with mode 0644) the pid file, takes an exclusive advisory
// lock without waiting, replaces the content with this process id in decimal
// (no line end) and flushes it. The returned descriptor holds the lock.
Result<int> LockPidFile(const std::string& path);

// Releases the lock and closes the descriptor; the file stays.
void UnlockPidFile(int fd);

}  // namespace qel::util
