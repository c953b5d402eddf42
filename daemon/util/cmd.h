#pragma once
// Running external programs. Every runner goes through RunArgv: an explicit
// argument vector, no shell, a chosen environment, both output pipes drained
// together, the child always reaped. Every run has a deadline: the child
// starts in a process group of its own, and when the deadline passes the whole
// group gets SIGTERM, then SIGKILL after a short grace, and is reaped; the run
// comes back with the error "timed out after 5s; killed". A run also ends when
// the child itself has ended, even while a background process it left behind
// still holds the output pipes open. RunShell/RunShellWithEnv exist for the
// fixed script texts of this daemon; values that come from outside (device
// names, user names, paths, configuration) are passed with RunArgv so they
// never reach a shell.
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace qel::util {

// How long a run may take unless the caller says otherwise.
inline constexpr std::chrono::milliseconds RUN_DEFAULT_TIMEOUT{30000};
// sysctl only reads or writes one file under /proc/sys.
inline constexpr std::chrono::milliseconds RUN_SYSCTL_TIMEOUT{5000};
// The environment check may restart and reload NetworkManager and waits 3 s
// after each.
inline constexpr std::chrono::milliseconds RUN_CHECK_ENV_TIMEOUT{60000};
// Time between SIGTERM and SIGKILL for a group that overran its deadline.
inline constexpr std::chrono::milliseconds RUN_KILL_GRACE{500};
// How long output is still read after the child has ended, for a background
// process it left holding the pipes.
inline constexpr std::chrono::milliseconds RUN_OUTPUT_DRAIN{200};

struct CmdResult {
  // The child's exit code; -1 when it was killed by a signal or did not start.
  int status = -1;
  std::string out;
  std::string err;
  // Set when the child did not start ("exec: ...") or did not exit with 0
  // ("exit status 1", "signal: killed"), or overran its deadline
  // ("timed out after 5s; killed").
  std::optional<Error> error;

  bool Ok() const { return status == 0 && !error; }
};

struct RunOptions {
  // Exact environment (NAME=value entries); none inherits the daemon's.
  std::optional<std::vector<std::string>> env;
  // Text fed to the child's standard input, which is otherwise empty.
  std::string stdin_text;
  // Deadline of the run, counted from the start of the child.
  std::chrono::milliseconds timeout = RUN_DEFAULT_TIMEOUT;
};

// Why prog cannot be started, found the way posix_spawnp finds it (PATH, or
// "/usr/bin:/bin" without one): ENOENT, EACCES, ...; 0 when it can. RunArgv
// checks it before the spawn, because where the spawn cannot hand the
// child's exec failure back (emulators that run vfork as fork) the child
// would only end with status 127.
int ProgramMissing(const std::string& prog);

// Runs argv[0] (looked up in the search path when it holds no '/') with the
// given arguments. Output texts are returned as produced.
CmdResult RunArgv(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Splits command at blanks (empty pieces dropped) and runs it without a
// shell, inheriting the environment. Only for fixed command lines.
CmdResult RunCmd(const std::string& command, std::chrono::milliseconds timeout = RUN_DEFAULT_TIMEOUT);

// Runs /bin/bash -c script with the inherited environment; both output texts
// are trimmed of surrounding white space.
CmdResult RunShell(const std::string& script, std::chrono::milliseconds timeout = RUN_DEFAULT_TIMEOUT);

// Runs /bin/bash -c script with exactly envs (NAME=value) as environment;
// both output texts are trimmed.
CmdResult RunShellWithEnv(const std::string& script, const std::vector<std::string>& envs,
                          std::chrono::milliseconds timeout = RUN_DEFAULT_TIMEOUT);

// Runs the environment-check script with the deadline RUN_CHECK_ENV_TIMEOUT.
// On failure error is "check Environment Error: <stderr>, <run error>".
CmdResult CheckEnvironment();

// Reads a kernel parameter with "sysctl -n"; the value comes back trimmed.
// Both sysctl runners have the deadline RUN_SYSCTL_TIMEOUT.
// Error: "sysctl get error: <stderr>, <run error>".
Result<std::string> Sysctl(const std::string& name);

// Writes a kernel parameter with "sysctl -w name=value".
// Error: "sysctl write error: <stderr>, <run error>".
Result<> Sysctlw(const std::string& name, const std::string& value);
template <std::integral T>
Result<> Sysctlw(const std::string& name, T value) {
  return Sysctlw(name, std::to_string(value));
}

// Removes leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace qel::util
