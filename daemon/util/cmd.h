#pragma once
// Running external programs. Every runner goes through RunArgv: an explicit
// argument vector, no shell, a chosen environment, both output pipes drained
// together, the child always reaped. RunShell/RunShellWithEnv exist for the
// fixed script texts of this daemon; values that come from outside (device
// names, user names, paths, configuration) are passed with RunArgv so they
// never reach a shell.
#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace qel::util {

struct CmdResult {
  // The child's exit code; -1 when it was killed by a signal or did not start.
  int status = -1;
  std::string out;
  std::string err;
  // Set when the child did not start ("exec: ...") or did not exit with 0
  // ("exit status 1", "signal: killed").
  std::optional<Error> error;

  bool Ok() const { return status == 0 && !error; }
};

struct RunOptions {
  // Exact environment (NAME=value entries); none inherits the daemon's.
  std::optional<std::vector<std::string>> env;
  // Text fed to the child's standard input, which is otherwise empty.
  std::string stdin_text;
};

// Runs argv[0] (looked up in the search path when it holds no '/') with the
// given arguments. Output texts are returned as produced.
CmdResult RunArgv(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Splits command at blanks (empty pieces dropped) and runs it without a
// shell, inheriting the environment. Only for fixed command lines.
CmdResult RunCmd(const std::string& command);

// Runs /bin/bash -c script with the inherited environment; both output texts
// are trimmed of surrounding white space.
CmdResult RunShell(const std::string& script);

// Runs /bin/bash -c script with exactly envs (NAME=value) as environment;
// both output texts are trimmed.
CmdResult RunShellWithEnv(const std::string& script, const std::vector<std::string>& envs);

// Runs the environment-check script. On failure error is
// "check Environment Error: <stderr>, <run error>".
CmdResult CheckEnvironment();

// Reads a kernel parameter with "sysctl -n"; the value comes back trimmed.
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
