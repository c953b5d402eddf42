#pragma once
// The real iptables backend, counting the processes it starts.
#include <cstdint>
#include <string>

#include "flow/iptable_rules.h"
#include "util/cmd.h"

namespace qel::bench {

class CountingIptables : public flow::IptablesBackend {
 public:
  Result<std::string> Save(int v, std::chrono::milliseconds t) override {
    ++procs;
    return inner.Save(v, t);
  }
  Result<> Restore(int v, const std::string& batch, std::chrono::milliseconds t) override {
    ++procs;
    return inner.Restore(v, batch, t);
  }
  flow::SystemIptables inner;
  uint64_t procs = 0;
};

// Empties the nat and mangle tables of IPv4 and drops their chains.
inline void ResetIptables() {
  for (const char* table : {"nat", "mangle"}) {
    util::RunArgv({"iptables", "-w", "-t", table, "-F"});
    util::RunArgv({"iptables", "-w", "-t", table, "-X"});
  }
}

}  // namespace qel::bench
