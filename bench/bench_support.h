#pragma once
// Small pieces the benchmarks share.
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/log.h"

namespace qel::bench {

// Swallows the log, so the figures measure the work and not the writing.
struct NullSink : log::Sink {
  void Write(std::string_view) override {}
};

// lab/sandbox marks the private namespaces it runs a program in.
inline bool InSandbox() {
  const char* v = std::getenv("QEL_IN_SANDBOX");
  return v && std::string(v) == "1";
}

}  // namespace qel::bench
