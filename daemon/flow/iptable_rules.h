#pragma once
// The mark-based balance: iptables chains that hash each new outbound
// connection onto the mark of one line, save it in the connection's mark and
// mark incoming UDP connections with the line they arrived on. Policy rules
// (policyroute.h) route each line mark through its line's table.
//
// Everything lives in the kernel's tables: every check reads the chains back
// and changes only what differs. A check reads the rule set of its family
// with one iptables-save, works out every change in memory and applies them
// all in one iptables-restore --noflush batch (none when nothing differs).
// Each change is logged as "iptables run: <the equivalent iptables command>".
// No shell is involved: device names reach the batch only after they passed
// the interface name rule.
#include <atomic>
#include <memory>
#include <string>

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

// The two operations the balance needs from iptables. Errors carry
// "<stderr>, <run error>".
class IptablesBackend {
 public:
  virtual ~IptablesBackend() = default;
  // The whole rule set of one family as iptables-save prints it.
  virtual Result<std::string> Save(int ipVersion) = 0;
  // Applies a batch with iptables-restore --noflush (all or nothing).
  virtual Result<> Restore(int ipVersion, const std::string& batch) = 0;
};

// iptables-save / iptables-restore (ip6tables-… for 6) run without a shell,
// each with a deadline. Counts the processes it started.
class SystemIptables : public IptablesBackend {
 public:
  Result<std::string> Save(int ipVersion) override;
  Result<> Restore(int ipVersion, const std::string& batch) override;
  uint64_t Processes() const { return processes_.load(); }

 private:
  std::atomic<uint64_t> processes_{0};
};

class MarkBalance {
 public:
  explicit MarkBalance(log::Logger logger);
  MarkBalance(log::Logger logger, std::shared_ptr<IptablesBackend> backend);

  // One check for IP version 4 or 6: framework, output filter, hash
  // capacity and map, source rules, input rules. Logs and absorbs its own
  // failures.
  void Check(int ipVersion, const statetree::StateTree& desire, const statetree::StateTree& real,
             const BalanceFeatures& features);

  // Removes the framework's chains and jumps; missing pieces are no error.
  // Policy rules and line tables stay.
  // Error: "clear flow balance error: <stderr>, <run error>".
  Result<void> Clear(int ipVersion);

  // The batches applied so far (for tests and benchmarks).
  uint64_t RestoreBatches() const { return batches_; }

 private:
  log::Logger logger_;
  std::shared_ptr<IptablesBackend> backend_;
  uint64_t batches_ = 0;
};

// The clean-up run of the maintenance command: the framework of the IP
// version the caller's environment selects (IPVER, 4 when unset). Error text
// "clean up environment Error: <stderr>, <run error>". Logs nothing.
Result<void> CleanEnvironment();
Result<void> CleanEnvironment(IptablesBackend& backend, const char* ipver);

}  // namespace qel::flow
