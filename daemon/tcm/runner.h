#pragma once
// Running the box network script: "/bin/bash -s ARGS..." with the script
// text on standard input, from the directory that holds the BPF object, with
// a deadline.
#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

namespace qel::tcm {

// A run of the script that has not finished by then is ended (its whole
// process group) and fails: a hung docker or nsenter call must not hold the
// container monitor, or an operator's command, forever. Wiring a device
// takes a few seconds on a quiet box but well over a minute on a slow, busy
// one (every docker and nsenter call then costs seconds); a run cut short
// leaves a half-built link, so the limit is generous.
inline constexpr std::chrono::seconds TCM_SCRIPT_TIMEOUT{300};
// Output lines longer than this come in pieces of at most this size.
inline constexpr size_t TCM_MAX_LINE = 4096;

struct ScriptOptions {
  // Log each standard-output line at info level.
  bool logStdout = false;
  // Working directory of the script; empty: BpfObjectDir().
  std::string dir;
  std::chrono::milliseconds timeout = TCM_SCRIPT_TIMEOUT;
};

// Runs script with args as its positional parameters. Standard-error lines
// are logged at info level. Success gives the standard-output lines; a
// failure ("exit status 1", a deadline, a start failure) gives an error
// whose text is the run error followed by the script's last message.
Result<std::vector<std::string>> RunScript(const std::string& script, const std::vector<std::string>& args,
                                           const ScriptOptions& opts = {});

// Splits text at newlines into lines of at most maxLine bytes; a trailing
// newline makes no empty last line.
std::vector<std::string> SplitLines(const std::string& text, size_t maxLine = TCM_MAX_LINE);

// The directory the script runs in: $QEL_TCM_BPF_DIR when set; else the
// directory of the running executable when the BPF object is there (a build
// tree); else the installation directory.
std::string BpfObjectDir();

// text in single quotes for bash, with every ' written as '\''.
std::string ShellQuote(const std::string& text);

}  // namespace qel::tcm
