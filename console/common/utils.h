#pragma once
// Process runners and small helpers of the console. Both runners go through
// the repository's one process runner (explicit argv, both pipes drained,
// child reaped, deadline with a group kill).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/cmd.h"

namespace corvane::common {

// Deadline of a command the console runs for a request. The console itself
// sets no time limit on what it runs; this bound only keeps a stuck child
// from holding a request thread forever.
inline constexpr std::chrono::milliseconds COMMAND_TIMEOUT{120000};

// The shell: the first existing of /usr/bin/bash, /bin/bash, /usr/bin/sh,
// /bin/sh; else $SHELL (trimmed) when a file of that name exists; else "".
std::string getShell();

// Runs `<shell> -c command`; output and error text come back trimmed.
qel::util::CmdResult RunShell(const std::string& command,
                              std::chrono::milliseconds timeout = COMMAND_TIMEOUT);

// Splits command at single spaces (empty pieces dropped) and runs it without
// a shell; output and error text come back as produced.
qel::util::CmdResult RunCmd(const std::string& command,
                            std::chrono::milliseconds timeout = COMMAND_TIMEOUT);

std::string TrimSpace(std::string_view s);

// Lower-case hex digests.
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

}  // namespace corvane::common
