#pragma once
// The mark-based balance: iptables chains that hash each new outbound
// connection onto the mark of one line, save it in the connection's mark and
// mark incoming UDP connections with the line they arrived on. Policy rules
// (policyroute.h) route each line mark through its line's table.
//
// Everything lives in the kernel's tables: every check reads the chains back
// and changes only what differs.
#include "statetree/statetree.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::flow {

// Which new connections are balanced.
struct BalanceFeatures {
  bool tcp = false;
  bool udp = false;
  bool dns = false;
  bool Any() const { return tcp || udp || dns; }
};

class MarkBalance {
 public:
  explicit MarkBalance(log::Logger logger);

  // One check for IP version 4 or 6: framework, output filter, hash
  // capacity and map, source rules, input rules. Logs and absorbs its own
  // failures.
  void Check(int ipVersion, const statetree::StateTree& desire, const statetree::StateTree& real,
             const BalanceFeatures& features);

  // Removes the framework's chains and jumps; missing pieces are no error.
  // Policy rules and line tables stay.
  Result<void> Clear(int ipVersion);

 private:
  log::Logger logger_;
};

// The clean-up run of the maintenance command: the framework of the IP
// version the caller's environment selects (IPVER, 4 when unset). Error text
// "clean up environment Error: <stderr>, <run error>".
Result<void> CleanEnvironment();

}  // namespace qel::flow
