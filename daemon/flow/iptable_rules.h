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
// When the batch is refused, the rules are read again and what is still
// missing is tried part by part, within the pass's time budget.
// Each change is logged as "iptables run: <the equivalent iptables command>".
// No shell is involved: device names reach the batch only after they passed
// the interface name rule.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "report/lineuse.h"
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

// The two operations the balance needs from iptables, each ended when it
// overruns its timeout. Errors carry "<stderr>, <run error>"; an overrun's
// run error holds "timed out" (IsTimedOut).
class IptablesBackend {
 public:
  virtual ~IptablesBackend() = default;
  // The whole rule set of one family as iptables-save prints it.
  virtual Result<std::string> Save(int ipVersion, std::chrono::milliseconds timeout) = 0;
  // Applies a batch with iptables-restore --noflush. All or nothing only
  // where the backend gives it: iptables-nft applies the batch as one
  // transaction, the legacy iptables commits table by table, so a refused
  // batch may leave its first tables changed. Callers read the rules again
  // before they retry.
  virtual Result<> Restore(int ipVersion, const std::string& batch, std::chrono::milliseconds timeout) = 0;
};

bool IsTimedOut(const Error& e);

// iptables-save / iptables-restore (ip6tables-… for 6) run without a shell.
// Counts the processes it started.
class SystemIptables : public IptablesBackend {
 public:
  Result<std::string> Save(int ipVersion, std::chrono::milliseconds timeout) override;
  Result<> Restore(int ipVersion, const std::string& batch, std::chrono::milliseconds timeout) override;
  uint64_t Processes() const { return processes_.load(); }

 private:
  std::atomic<uint64_t> processes_{0};
};

// All iptables runs of one check pass share this much time (the dispatch
// thread waits for them). What does not fit, and everything after a run
// that timed out (a held xtables lock), waits for the next pass.
inline constexpr std::chrono::milliseconds PASS_IPTABLES_BUDGET{6000};

class MarkBalance {
 public:
  explicit MarkBalance(log::Logger logger);
  MarkBalance(log::Logger logger, std::shared_ptr<IptablesBackend> backend);

  // Opens a check pass: the checks and clean-ups until EndPass share one
  // time budget, and a family is cleared at most once. Outside a pass each
  // check or clean-up has a budget of its own.
  void BeginPass(std::chrono::milliseconds budget = PASS_IPTABLES_BUDGET);
  void EndPass();

  // One check for IP version 4 or 6: framework, output filter, hash
  // capacity and map, source rules, input rules. Logs and absorbs its own
  // failures. Every line device is hooked in (HookOf); a line whose device
  // name is no interface name, or whose number gives no line mark, stops
  // the check: then the hash map only hands slots to the lines that are
  // still as the balance was built for them, so no new connection goes to a
  // line that changed.
  //
  // Which lines get slots (one rule for every map): the usable ones
  // (connected and, with uses, not vetoed by the line probes); when none is
  // usable, the connected ones; when none is connected either, every slot
  // stays where it is. The map is never narrowed to one arbitrary line.
  void Check(int ipVersion, const statetree::StateTree& desire, const statetree::StateTree& real,
             const BalanceFeatures& features, const report::LineUses* uses = nullptr);

  // Removes the framework's chains and jumps; missing pieces are no error.
  // Policy rules and line tables stay.
  // Error: "clear flow balance error: <stderr>, <run error>".
  Result<void> Clear(int ipVersion);

  // The batches applied so far (for tests and benchmarks).
  uint64_t RestoreBatches() const { return batches_; }

 private:
  void Begin(std::chrono::milliseconds budget);

  log::Logger logger_;
  std::shared_ptr<IptablesBackend> backend_;
  uint64_t batches_ = 0;
  bool inPass_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  bool spent_ = false;
  std::set<int> cleared_;
};

// The clean-up run of the maintenance command: the framework of the IP
// version the caller's environment selects (IPVER, 4 when unset). Error text
// "clean up environment Error: <stderr>, <run error>". Logs nothing.
Result<void> CleanEnvironment();
Result<void> CleanEnvironment(IptablesBackend& backend, const char* ipver);

}  // namespace qel::flow
