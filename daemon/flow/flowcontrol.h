#pragma once
// The flow-control module "flowctl": keeps the default routes, the policy
// rules and line tables and the active balance (mark-based or ECMP) in step
// with the lines. A check pass reads the trees, the line probes' current
// verdicts (asked of the prober) and the kernel and changes what differs; it
// follows changes of the real tree (debounced), the probes' change events
// and carrier losses (at once, bounded per window), a periodic trigger and
// the three control-API operations.
//
// Threads: handlers run on the dispatch thread and alone touch the module's
// state, the configuration and the kernel. The debounce timer and the
// monitor are threads of their own that only sleep and post events; the API
// operations only validate and post.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "common/connectivity.h"
#include "eventqueue/queue.h"
#include "flow/conntrack.h"
#include "flow/iptable_rules.h"
#include "netlink/rtnetlink.h"
#include "report/lineuse.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::flow {

inline constexpr const char* FLOWCTL_NAME = eventqueue::MODULE_FLOWCTL;

enum LBMode : int { LB_UNKNOWN = 0, LB_IPTables = 1, LB_ECMP = 2 };
// "iptables", "ecmp", "unknown" for any other value.
std::string LBModeString(LBMode m);
// The mode of the configuration key balanceMode: exactly "ecmp" gives ECMP,
// anything else the mark-based mode.
LBMode LBModeFromConfig(std::string_view balanceMode);

inline constexpr const char* API_ENABLE_LBS = "/flowcontrol/enable_lbs";
inline constexpr const char* API_DISABLE_LBS = "/flowcontrol/disable_lbs";
inline constexpr const char* API_SET_LBS_MODE = "/flowcontrol/set_lbs_mode";

// The bodies of the API operations. A feature list is a JSON array of
// "tcp", "udp", "dns" or "all" (case matters), not empty; a mode body a JSON
// object of strings with "mode" "ecmp" or "iptables".
Result<std::vector<std::string>> ParseFeatureBody(std::string_view body);
Result<LBMode> ParseModeBody(std::string_view body);

inline constexpr std::chrono::seconds CHECK_DEBOUNCE{5};
// A line that stops reaching the internet is taken off sooner: its check
// waits only this long for the rest of a burst.
inline constexpr std::chrono::seconds LOST_LINE_DEBOUNCE{1};
inline constexpr std::chrono::seconds MONITOR_INTERVAL{45};
// Passes asked for at once (a carrier loss, a verdict of the line probes)
// run at once for the first event of a burst; later ones within this window
// after a pass give one pass at its end.
inline constexpr std::chrono::milliseconds QUICK_PASS_WINDOW{150};
// How often the mark-based balance lists the tracked connections of the
// lines to find one whose new connections go unanswered.
inline constexpr std::chrono::seconds CONNTRACK_WATCH_INTERVAL{1};
inline constexpr const char* SYSCTL_RP_FILTER = "net.ipv4.conf.all.rp_filter";

// The mark-based balance as the module drives it.
class MarkBalancer {
 public:
  virtual ~MarkBalancer() = default;
  // uses: how the lines are used (the line probes' vetoes), never null.
  virtual void Check(int ipVersion, const statetree::StateTree& desire, const statetree::StateTree& real,
                     const BalanceFeatures& features, const report::LineUses* uses) = 0;
  virtual Result<void> Clear(int ipVersion) = 0;
  // Bracket the balance work of one pass, which shares one time budget.
  virtual void BeginPass() {}
  virtual void EndPass() {}
};
// The iptables implementation (iptable_rules.h); a stand-in that logs and
// does nothing when this build has none.
std::shared_ptr<MarkBalancer> DefaultMarkBalancer();

struct FlowControlOptions {
  std::shared_ptr<netlink::Netlink> Netlink;  // required
  std::shared_ptr<util::Clock> Clock;         // timers; default: the system clock
  std::function<common::TimePoint()> Now;     // ages of connectivity results; default: system_clock
  std::function<Result<std::string>(const std::string&)> ReadSysctl;  // default: the file under /proc/sys
  std::function<Result<void>(const std::string&, const std::string&)> WriteSysctl;
  std::shared_ptr<MarkBalancer> Mark;         // default: DefaultMarkBalancer()
  // Deletes tracked connections whose mark (low 16 bits) is the line mark;
  // the count deleted. Default: FlushConntrackMark.
  std::function<Result<size_t>(uint32_t)> FlushConntrack;
  std::chrono::milliseconds Debounce = CHECK_DEBOUNCE;
  std::chrono::milliseconds LostLineDebounce = LOST_LINE_DEBOUNCE;
  std::chrono::milliseconds MonitorInterval = MONITOR_INTERVAL;
  std::chrono::milliseconds QuickPassWindow = QUICK_PASS_WINDOW;
  // Lists the tracked connections that carry a line mark (ListLineConns);
  // none: the lines' traffic is not watched.
  std::function<Result<std::vector<TrackedConn>>()> ListConns;
  std::chrono::milliseconds ConntrackInterval = CONNTRACK_WATCH_INTERVAL;
};

class FlowControl : public eventqueue::Subscriber, public std::enable_shared_from_this<FlowControl> {
 public:
  FlowControl(std::string name, LBMode mode, FlowControlOptions opts);
  ~FlowControl() override;
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  const std::string Name;

  void Notify(const eventqueue::Event& ev) override;

  void OnStart(const eventqueue::Event& ev);
  void OnNodeEvents(const eventqueue::Event& ev);
  void OnCheckFlowControl(const eventqueue::Event& ev);
  void OnEnableFlowBalance(const eventqueue::Event& ev);
  void OnDisableFlowBalance(const eventqueue::Event& ev);
  void OnSetLbsMode(const eventqueue::Event& ev);
  void OnLineProbeState(const eventqueue::Event& ev);
  // One listing of the lines' tracked connections (mark-based mode): a line
  // whose new connections go unanswered while other lines answer theirs
  // gets one urgent check from the reporter; the check decides.
  void OnConntrackListing(const std::vector<TrackedConn>& listing);

  void CheckSysctl();

  LBMode Mode() const { return mode_; }
  bool TimerArmed() const { return timer_.joinable(); }
  util::Clock::time_point TimerDeadline() const { return timerDeadline_; }
  // Check passes run so far (dispatch thread).
  int Passes() const { return passes_; }
  // The vetoes of the line probes the last pass applied, per (device, IP
  // version) (dispatch thread).
  const std::map<std::pair<std::string, int>, report::LineVeto>& AppliedVetoes() const { return appliedVetoes_; }

 private:
  void RegisterApi();
  void Post(const char* type, std::any data = {});
  void ArmTimer(std::chrono::milliseconds delay);
  void StopTimer();
  void Monitor(std::stop_token st, std::chrono::seconds connCheckInterval);
  void WatchConntrack(std::stop_token st);
  BalanceFeatures Features() const;
  void ClearBalance(LBMode mode);
  void SaveConfig();
  void FlushDeadLines();
  void NoteRemovedLines();
  void ClearRemovedLines();
  // A pass at once, on the quick queue, after the events in hand (one for a
  // burst of them); within QuickPassWindow of the last pass, one pass at
  // the window's end.
  void QueueQuickPass(const std::string& why);
  // The vetoes in uses, per (device, IP version).
  static std::map<std::pair<std::string, int>, report::LineVeto> Vetoes(const report::LineUses& uses);

  FlowControlOptions opts_;
  LBMode mode_;
  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_;
  std::map<std::string, std::string> sysCtls_;
  std::jthread timer_;
  util::Clock::time_point timerDeadline_{};
  std::jthread monitor_;
  std::jthread conntrack_;
  std::atomic<bool> markMode_{false};  // mode_ is the mark-based one, for the watch thread
  UnansweredWatch unanswered_;
  // Line marks of lines that stopped reaching the internet, for the
  // conntrack flush after the next pass.
  struct DeadLine {
    uint32_t mark = 0;
    bool v4 = false;  // lost IPv4
    bool v6 = false;  // lost IPv6
    bool vetoed = false;  // found down by the line probes: flushed whatever its flags say
  };
  std::map<std::string, DeadLine> deadLines_;
  // The tables of the desired lines at the last pass, and of the lines
  // removed since whose tables are still to be flushed.
  std::set<uint32_t> lineTables_;
  std::set<uint32_t> removedTables_;
  int passes_ = 0;
  bool quickPassQueued_ = false;
  util::Clock::time_point lastPass_{};
  // What the last pass applied of the line probes' vetoes: a verdict that
  // changes none of them needs no pass.
  std::map<std::pair<std::string, int>, report::LineVeto> appliedVetoes_;
};

}  // namespace qel::flow
