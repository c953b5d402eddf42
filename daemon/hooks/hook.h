#pragma once
// Site hooks: executables under fixed names in the hook directory. A run feeds
// the hook a text on its standard input, offers it an answer channel (a FIFO
// whose path is in FIFO_PATH), collects its output lines and kills it when it
// overruns the time limit.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qel::hooks {

inline constexpr const char* hooksRoot = "/opt/zuno/qel-network/hooks";
inline constexpr std::chrono::milliseconds hooksTimeout{5000};

// How long a hook may run, and how often the watcher looks at the clock. A
// hook is killed between timeout and timeout + tick after its start.
struct HookLimits {
  std::chrono::milliseconds timeout = hooksTimeout;
  std::chrono::milliseconds tick{1000};
};

struct HookResult {
  std::vector<std::string> Stderr;  // standard-error lines
  std::vector<std::string> Stdout;  // standard-output lines
  std::string Output;               // bytes read from the answer channel
  int ExitCode = 0;
};

// Runs hooksRoot/name with args, writing input to its standard input. When
// needOutput is set, waits for the hook's answer on the FIFO. A hook that is
// not installed gives empty results and no error; a hook that fails, exits
// non-zero or is killed gives an error.
Result<HookResult> DoHookJob(const std::string& name, bool needOutput, std::string_view input,
                             const std::vector<std::string>& args, HookLimits limits = {});

}  // namespace qel::hooks
