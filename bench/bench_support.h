#pragma once
// Small pieces the benchmarks share.
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// A field of /proc/self/status in kB: VmRSS now, VmHWM the peak since the
// last ResetPeakRss; -1 when the field is not there.
inline long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream s(line.substr(field.size() + 1));
      long kb = 0;
      s >> kb;
      return kb;
    }
  }
  return -1;
}

// Starts the peak (VmHWM) afresh from the resident size now.
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qel::bench
