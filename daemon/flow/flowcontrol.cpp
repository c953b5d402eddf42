/*
 * Keeps the default routes, the policy rules and the balance of the lines in step with the line
 * trees, by running check passes on the event queue's dispatch thread. Notify hands events to the
 * handlers, and the start event must come first because it brings the context they use. The
 * monitor, timer and conntrack threads and the API handlers do not touch the rules; they push
 * events or closures into the queue. Between passes, deadLines_, removedTables_ and appliedVetoes_
 * carry over what changed. Each pass reads the vetoes, then updates routes, rules and balance, and
 * flushes dead connections last.
 */
#include "flow/flowcontrol.h"

#include <fmt/format.h>

#include "flow/conntrack.h"
#include "flow/defroute.h"
#include "flow/ecmp.h"
#include "flow/policyroute.h"
#include "prober/prober.h"
#include "util/cmd.h"
#include "util/io.h"
#include "util/json.h"
#include "util/counters.h"

namespace qel::flow {

using eventqueue::Event;
using statetree::NodePtr;

// The text goes into Config.BalanceMode, so the two known names must stay as LBModeFromConfig and
// ParseModeBody spell them.
std::string LBModeString(LBMode m) {
  switch (m) {
    case LB_IPTables: return "iptables";
    case LB_ECMP: return "ecmp";
    default: return "unknown";
  }
}

// The match is exact: an empty text, "ECMP" or an unknown mode gives the iptables mode, never an
// error.
LBMode LBModeFromConfig(std::string_view balanceMode) { return balanceMode == "ecmp" ? LB_ECMP : LB_IPTables; }

// All or nothing: ["tcp","foo"] fails with "invalid feature: foo" and tcp is not enabled either.
// Order and duplicates are kept, which does no harm because the handlers only set flags.
Result<std::vector<std::string>> ParseFeatureBody(std::string_view body) {
  auto j = util::ParseJsonQuietly(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return std::unexpected(Error{fmt::format("json: cannot decode {} into a list of features", j->type_name())});
  std::vector<std::string> names;
  for (const auto& e : *j) {
    if (!e.is_string()) return std::unexpected(Error{fmt::format("json: cannot decode {} into a feature name", e.type_name())});
    names.push_back(e.get<std::string>());
  }
  if (names.empty()) return std::unexpected(Error{"no feature specified"});
  for (const auto& n : names)
    if (n != "tcp" && n != "udp" && n != "dns" && n != "all") return std::unexpected(Error{"invalid feature: " + n});
  return names;
}

// Unlike LBModeFromConfig, an unknown mode is an error here, so that the caller of the API hears
// of a typing mistake instead of getting iptables.
Result<LBMode> ParseModeBody(std::string_view body) {
  auto j = util::ParseJsonQuietly(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(Error{fmt::format("json: cannot decode {} into a mode request", j->type_name())});
  // The check covers unrelated keys too: {"mode":"ecmp","x":1} is refused because of x. It also
  // ensures that the get<std::string>() below can not throw.
  for (const auto& [k, v] : j->items())
    if (!v.is_string())
      return std::unexpected(Error{fmt::format("json: cannot decode {} into key \"{}\" of type string", v.type_name(), k)});
  // Must come before the [] below, which would insert a null for a missing key and make
  // get<std::string>() throw.
  if (!j->contains("mode")) return std::unexpected(Error{"no mode specified"});
  auto mode = (*j)["mode"].get<std::string>();
  if (mode == "ecmp") return LB_ECMP;
  if (mode == "iptables") return LB_IPTables;
  return std::unexpected(Error{"invalid mode: " + mode});
}

namespace {

// /proc/sys/net/ipv4/conf/all/rp_filter for net.ipv4.conf.all.rp_filter.
std::string SysctlFile(const std::string& name) {
  std::string path = "/proc/sys/";
  for (char c : name) path += c == '.' ? '/' : c;
  return path;
}

Result<std::string> ReadSysctlFile(const std::string& name) {
  auto text = util::ReadFile(SysctlFile(name));
  if (!text) return std::unexpected(text.error());
  // The kernel ends the value with a newline. CheckSysctl compares the whole text, so "2\n" has to
  // become "2" here, or the value would be written again on each pass.
  std::string v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// Writes are rare (once, or after someone changed the value): the runner's
// sysctl will do.
Result<void> WriteSysctl(const std::string& name, const std::string& value) { return util::Sysctlw(name, value); }

// The balancer of a build without QEL_HAVE_MARK_BALANCE. Check only warns, while Clear reports
// success, so switching the mode or disabling features goes on without an error in the log.
class LoggingMarkBalancer final : public MarkBalancer {
 public:
  void Check(int ipVersion, const statetree::StateTree&, const statetree::StateTree&, const BalanceFeatures&,
             const report::LineUses*) override {
    logger_.Warnf("mark-based balance is not part of this build, skip (ipv{})", ipVersion);
  }
  Result<void> Clear(int) override { return {}; }

 private:
  log::Logger logger_{FLOWCTL_NAME};
};

#ifdef QEL_HAVE_MARK_BALANCE
// Forwards to a single MarkBalance, so that BeginPass, the checks of both families and EndPass
// work on the same object.
class IptablesMarkBalancer final : public MarkBalancer {
 public:
  void Check(int ipVersion, const statetree::StateTree& desire, const statetree::StateTree& real,
             const BalanceFeatures& features, const report::LineUses* uses) override {
    impl_.Check(ipVersion, desire, real, features, uses);
  }
  Result<void> Clear(int ipVersion) override { return impl_.Clear(ipVersion); }
  void BeginPass() override { impl_.BeginPass(); }
  void EndPass() override { impl_.EndPass(); }

 private:
  MarkBalance impl_{log::Logger(FLOWCTL_NAME)};
};
#endif

}  // namespace

std::shared_ptr<MarkBalancer> DefaultMarkBalancer() {
#ifdef QEL_HAVE_MARK_BALANCE
  return std::make_shared<IptablesMarkBalancer>();
#else
  return std::make_shared<LoggingMarkBalancer>();
#endif
}

// Options left empty get the real implementation here, which lets a caller replace the clock, the
// sysctl access or the flush one by one. ListConns gets none: when it is empty, OnStart starts no
// conntrack watch.
FlowControl::FlowControl(std::string name, LBMode mode, FlowControlOptions opts)
    : Name(std::move(name)), opts_(std::move(opts)), mode_(mode), logger_(Name) {
  if (!opts_.Clock) opts_.Clock = util::DefaultClock();
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.ReadSysctl) opts_.ReadSysctl = ReadSysctlFile;
  if (!opts_.WriteSysctl) opts_.WriteSysctl = WriteSysctl;
  if (!opts_.Mark) opts_.Mark = DefaultMarkBalancer();
  if (!opts_.FlushConntrack) opts_.FlushConntrack = [](uint32_t mark) { return FlushConntrackMark(mark); };
}

// Both loops use opts_ and logger_ through this, so they are stopped and joined while the members
// still exist. Left to the destructors of the thread members, members declared after them would be
// gone first.
FlowControl::~FlowControl() {
  StopTimer();
  if (conntrack_.joinable()) {
    conntrack_.request_stop();
    conntrack_.join();
  }
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
}

void FlowControl::Notify(const Event& ev) {
  const std::string& t = ev.Type;
  if (t == eventqueue::EVENT_START) {
    OnStart(ev);
  } else if (!context_) {
    // The handlers below use context_ without checking it, so nothing may reach them before a
    // start event has set it.
    return;
  } else if (t == eventqueue::EVENT_NODE_ADDED || t == eventqueue::EVENT_NODE_REMOVED ||
             t == eventqueue::EVENT_NODE_ATTR_CHANGED) {
    OnNodeEvents(ev);
  } else if (t == eventqueue::EVENT_CHECK_FLOW_CONTROL) {
    OnCheckFlowControl(ev);
  } else if (t == eventqueue::EVENT_ENABLE_FLOW_BALANCE) {
    OnEnableFlowBalance(ev);
  } else if (t == eventqueue::EVENT_DISABLE_FLOW_BALANCE) {
    OnDisableFlowBalance(ev);
  } else if (t == eventqueue::EVENT_SET_FLOW_BALANCE_MODE) {
    OnSetLbsMode(ev);
  } else if (t == eventqueue::EVENT_LINE_PROBE_STATE) {
    OnLineProbeState(ev);
  }
}

// A failed push is not reported. What it asked for is made up by the next periodic check from
// Monitor.
void FlowControl::Post(const char* type, std::any data) {
  if (!context_ || !context_->Queue) return;
  (void)context_->Queue->PushEvent({.From = Name, .To = eventqueue::TO_ME, .Type = type, .Data = std::move(data)});
}

// --- start and the API ---

void FlowControl::OnStart(const Event& ev) {
  auto ctx = std::any_cast<std::shared_ptr<appctx::AppContext>>(&ev.Data);
  // A second start is ignored: it would register the API handlers again and replace the running
  // threads.
  if (!ctx || !*ctx || context_) return;
  context_ = *ctx;
  // 2 is the kernel's loose reverse path filter: a packet passes when its source is reachable over
  // any interface. The strict mode would drop packets that arrive over a line other than the best
  // route back to the sender.
  sysCtls_[SYSCTL_RP_FILTER] = "2";
  RegisterApi();
  logger_.Infof("flow mode: {}", LBModeString(mode_));
  CheckSysctl();
  int interval = context_->Config.ConnCheckIntervalSec;
  // Zero or a negative interval takes the default; with zero, Monitor would find the check due on
  // each round and never sleep.
  auto connInterval = std::chrono::seconds(interval > 0 ? interval : appctx::CONN_CHECK_INTERVAL_DEFAULT);
  monitor_ = std::jthread([this, connInterval](std::stop_token st) { Monitor(st, connInterval); });
  // markMode_ is the copy of the mode for the conntrack thread, mode_ itself being used on the
  // dispatch thread. It is set before that thread starts and must follow each change of mode_.
  markMode_ = mode_ == LB_IPTables;
  if (opts_.ListConns) conntrack_ = std::jthread([this](std::stop_token st) { WatchConntrack(st); });
}

void FlowControl::RegisterApi() {
  auto& api = context_->ApiService;
  if (!api) return;
  // The handlers may be called after this object is gone, so they hold a weak pointer and lock it
  // for each request. weak_from_this gives an empty pointer unless a shared_ptr owns the object,
  // and then each request would fail.
  std::weak_ptr<FlowControl> weak = weak_from_this();
  auto post = [weak](const char* type, std::any data) -> api::Reply {
    auto self = weak.lock();
    if (!self || !self->context_ || !self->context_->Queue) return api::Reply::Failed("flow control is not running");
    // A full queue loses the event; the answer is success all the same.
    (void)self->context_->Queue->PushQuickEvent(
        {.From = self->Name, .To = eventqueue::TO_ME, .Type = type, .Data = std::move(data)});
    return api::Reply::Ok();
  };
  // The handlers parse and queue, no more: a bad body is answered with its error at once, while
  // the change itself happens later in the dispatch thread. A reply of success therefore means
  // accepted, not applied.
  auto features = [post](const char* type) {
    return [post, type](const api::Request& req) {
      auto names = ParseFeatureBody(req.body);
      if (!names) return api::Reply::Failed(names.error().text);
      // The stored type must stay exactly std::vector<std::string>, since the event handlers
      // any_cast to it and treat another type as no names. The same goes for LBMode in the mode
      // handler.
      return post(type, std::move(*names));
    };
  };
  api->RegisterSimpleHandler(API_ENABLE_LBS, features(eventqueue::EVENT_ENABLE_FLOW_BALANCE));
  api->RegisterSimpleHandler(API_DISABLE_LBS, features(eventqueue::EVENT_DISABLE_FLOW_BALANCE));
  api->RegisterSimpleHandler(API_SET_LBS_MODE, [post](const api::Request& req) {
    auto mode = ParseModeBody(req.body);
    if (!mode) return api::Reply::Failed(mode.error().text);
    return post(eventqueue::EVENT_SET_FLOW_BALANCE_MODE, *mode);
  });
}

// --- triggers ---

void FlowControl::Monitor(std::stop_token st, std::chrono::seconds connCheckInterval) {
  logger_.Infof("monitor trigger is started");
  auto& clock = *opts_.Clock;
  auto queue = context_->Queue;
  auto nextCheck = clock.Now() + opts_.MonitorInterval;
  auto nextConn = clock.Now() + connCheckInterval;
  std::weak_ptr<FlowControl> weak = weak_from_this();
  while (!st.stop_requested()) {
    auto now = clock.Now();
    // One sleep serves both deadlines by ending at the earlier one. With intervals of 30 s and 45
    // s the loop wakes after 30, 45, 60 and 90 s, and the last wake serves both.
    auto wake = std::min(nextCheck, nextConn);
    if (wake > now && !clock.SleepFor(wake - now, st)) break;
    now = clock.Now();
    if (now >= nextCheck) {
      (void)queue->PushEvent({.From = Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
      // Counted from now and not from the old deadline, so a long delay leads to one late check
      // and not to a burst that catches up.
      nextCheck = now + opts_.MonitorInterval;
    }
    if (now >= nextConn) {
      // Good default routes need results younger than two minutes. While
      // reporting is off the reporter checks lines only when they change,
      // so the checks of all lines are asked for here.
      queue->RunInQueue(
          [weak] {
            // Config is read inside the queue because the handlers running there change it; the
            // monitor thread must not read it directly.
            auto self = weak.lock();
            if (!self || !self->context_ || self->context_->Config.EnableReport) return;
            (void)self->context_->Queue->PushEvent({.From = self->Name,
                                                    .To = eventqueue::MODULE_REPORTER,
                                                    .Type = eventqueue::EVENT_CHECK_ALL_CONNECTIVITY});
          },
          Name);
      nextConn = now + connCheckInterval;
    }
  }
}

// One listing per interval, taken on this thread and handed to the dispatch
// thread. ECMP connections carry no line mark: nothing to list then.
void FlowControl::WatchConntrack(std::stop_token st) {
  auto& clock = *opts_.Clock;
  auto queue = context_->Queue;
  std::weak_ptr<FlowControl> weak = weak_from_this();
  // Limits the warning to the first failure of a row; a listing that works again re-arms it.
  bool failing = false;
  while (!st.stop_requested()) {
    if (!clock.SleepFor(opts_.ConntrackInterval, st)) break;
    // The sleep comes before this test, so in ECMP mode the loop idles at the same interval and
    // picks up a switch back to iptables by itself.
    if (!markMode_) continue;
    auto listing = opts_.ListConns();
    if (!listing) {
      if (!failing) logger_.Warnf("can not watch the lines' connections: {}", listing.error().text);
      failing = true;
      continue;
    }
    failing = false;
    (void)queue->RunInQueue(
        [weak, listing = std::move(*listing)] {
          // The listing is worked on in the queue, where the trees may be read. If the object has
          // gone meanwhile, the lock fails and the listing is dropped.
          if (auto self = weak.lock()) self->OnConntrackListing(listing);
        },
        Name);
  }
}

void FlowControl::OnConntrackListing(const std::vector<TrackedConn>& listing) {
  // The mode is tested again because it may have changed between the listing and this call.
  if (mode_ != LB_IPTables || !context_->DesireTree || !context_->RealTree) return;
  // Feed is given each listing in turn and names the marks whose connections stay unanswered. The
  // mark leads to the desired line with the same LineMark, and that line's name to its real state.
  for (const auto& f : unanswered_.Feed(listing)) {
    for (const auto& leaf : context_->DesireTree->GetLeaves()) {
      auto d = leaf->AttrsView();
      if (!d || LineMark(d->Number) != f.Mark) continue;
      auto node = context_->RealTree->FindNodeByName(leaf->Name());
      auto a = node ? node->AttrsView() : nullptr;
      // Only a line in use has something to lose.
      if (!a || (!a->IPv4Connected && !a->IPv6Connected)) break;
      auto why = fmt::format("{} of its new connections went unanswered for {} ms while other lines answered theirs",
                             f.Unanswered, opts_.ConntrackInterval.count());
      logger_.Warnf("line {}: {}, ask for a check", leaf->Name(), why);
      (void)context_->Queue->PushQuickEvent({.From = Name,
                                             .To = eventqueue::MODULE_REPORTER,
                                             .Type = eventqueue::EVENT_CHECK_LINE_NOW,
                                             .Desc = why,
                                             .Data = leaf->Name()});
      // A mark stands for one line, so the search ends at the first match, whether or not a check
      // was asked for.
      break;
    }
  }
}

// Replaces a timer that is already running, so there is at most one. timerDeadline_ lets
// OnNodeEvents and QueueQuickPass judge whether the pending pass comes early enough.
void FlowControl::ArmTimer(std::chrono::milliseconds delay) {
  StopTimer();
  timerDeadline_ = opts_.Clock->Now() + delay;
  auto queue = context_->Queue;
  // The thread gets its own copies of the clock, the queue and the name and does not use this.
  timer_ = std::jthread([clock = opts_.Clock, queue, delay, name = Name](std::stop_token st) {
    // A timer stopped while it sleeps pushes nothing, so re-arming does not leave the old check
    // behind.
    if (!clock->SleepFor(delay, st)) return;
    (void)queue->PushEvent({.From = name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  });
}

// The pass calls this even when the timer started it; that thread has then pushed its event, so
// the join has next to nothing to wait for.
void FlowControl::StopTimer() {
  if (!timer_.joinable()) return;
  timer_.request_stop();
  timer_.join();
  timer_ = std::jthread();
}

void FlowControl::OnNodeEvents(const Event& ev) {
  if (!context_->RealTree || ev.From != context_->RealTree->Name()) return;
  auto node = std::any_cast<NodePtr>(&ev.Data);
  // Only leaves are lines; a node with children merely carries others.
  if (!node || !*node || (*node)->HasChildren()) return;
  if (context_->DesireTree) {
    auto desired = context_->DesireTree->FindNodeByName((*node)->Name());
    // A leaf of the real tree may still be a carrier whose children do not exist yet. The desired
    // tree tells, and such a node is no line either.
    if (desired && desired->HasChildren()) return;
  }
  const std::string& dev = (*node)->Name();
  // A line that stopped reaching the internet.
  bool lost = false;
  if (ev.Type == eventqueue::EVENT_NODE_ATTR_CHANGED) {
    auto mask = std::any_cast<statetree::NodeAttrsMask>(&ev.Extra);
    auto a = (*node)->AttrsView();
    // The mask says that the attribute changed and the value says it is now off. Both are needed,
    // or any other change of a line that is already offline would count as a new loss.
    bool v4 = mask && a && (*mask & statetree::NETDEV_ATTR_MASK_IPV4CONNECTED) && !a->IPv4Connected;
    bool v6 = mask && a && (*mask & statetree::NETDEV_ATTR_MASK_IPV6CONNECTED) && !a->IPv6Connected;
    if (v4 || v6) {
      lost = true;
      if (a->Number > 0) {
        // Losses add up until the next pass takes them: IPv4 lost in one event and IPv6 in another
        // leave one entry with both set. A line without a positive number has no mark to flush by
        // and is left out above.
        auto& d = deadLines_[(*node)->Name()];
        d.mark = LineMark(a->Number);
        d.v4 = d.v4 || v4;
        d.v6 = d.v6 || v6;
      }
    }
  }
  // A carrier loss is as sure as a probe verdict: no need to wait for more.
  if (lost) {
    auto a = (*node)->AttrsView();
    if (a && a->State == statetree::STATE_DOWN) {
      QueueQuickPass(fmt::format("line {} lost its carrier", dev));
      return;
    }
  }
  if (TimerArmed()) {
    // A loss only ever brings the pass forward. With a LostLineDebounce of 2 s, a timer with 8 s
    // left is set to 2 s, while one with 1 s left stays.
    if (lost && timerDeadline_ > opts_.Clock->Now() + opts_.LostLineDebounce) {
      logger_.Infof("line {} lost its connectivity, start flow control checking sooner", (*node)->Name());
      ArmTimer(opts_.LostLineDebounce);
      return;
    }
    // Further events do not push the deadline back, so a steady stream of changes can not hold off
    // the pass.
    logger_.Infof("flow control checking is already triggered, just wait");
    return;
  }
  if (lost) {
    ArmTimer(opts_.LostLineDebounce);
    logger_.Infof("line {} lost its connectivity, start flow control checking after {} ms...", (*node)->Name(),
                  opts_.LostLineDebounce.count());
    return;
  }
  ArmTimer(opts_.Debounce);
  logger_.Infof("start flow control checking after {} seconds...",
                std::chrono::duration_cast<std::chrono::seconds>(opts_.Debounce).count());
}

// --- the pass ---

BalanceFeatures FlowControl::Features() const {
  const auto& c = context_->Config;
  return {c.EnableTcpBalance, c.EnableUdpBalance, c.EnableDnsBalance};
}

// Runs at the start and in each full pass, so a value changed from outside is put back by the next
// one. A failed read leads to a write as well, and a failed write is logged without stopping the
// pass.
void FlowControl::CheckSysctl() {
  logger_.Infof("Check sysctl for flow control...");
  for (const auto& [name, want] : sysCtls_) {
    auto cur = opts_.ReadSysctl(name);
    if (cur && *cur == want) continue;
    logger_.Infof("sysctl: {}={}", name, want);
    if (auto w = opts_.WriteSysctl(name, want); !w) logger_.Errorf("{}", w.error().text);
  }
}

// The tables of lines that left the desired tree since the last pass.
void FlowControl::NoteRemovedLines() {
  std::set<uint32_t> now;
  for (const auto& leaf : context_->DesireTree->GetLeaves()) {
    auto a = leaf->AttrsView();
    // LineMark gives the number of the line's table as well as its mark. Kernel tables are left
    // out, or they would later be cleaned up as those of a removed line.
    if (a && !IsKernelTable(LineMark(a->Number))) now.insert(LineMark(a->Number));
  }
  // With tables 101 and 102 at the last pass and only 102 now, 101 is noted as removed. A table in
  // use now is taken out again below, so a live line's table is not among them.
  for (uint32_t t : lineTables_) {
    if (!now.contains(t)) removedTables_.insert(t);
  }
  for (uint32_t t : now) removedTables_.erase(t);
  lineTables_ = std::move(now);
}

// With no line left the pass has nothing to check, but the rules, tables
// and balance of the lines that were removed must not stay behind.
void FlowControl::ClearRemovedLines() {
  logger_.Infof("no lines left, remove the rules, tables and balance of the removed lines");
  // The line uses are left out of this environment, since without lines there is nothing to veto.
  FlowEnv env{*opts_.Netlink, *context_->DesireTree, *context_->RealTree, *context_->ConnHistory, opts_.Now(), logger_};
  CheckPolicyRoute(env, 4, removedTables_);
  CheckPolicyRoute(env, 6, removedTables_);
  ClearBalance(mode_);
  // Emptied so that the next pass over empty trees ends at its early return instead of cleaning up
  // again.
  removedTables_.clear();
}

// Runs a pass at once unless one is queued already or the last one was less than QuickPassWindow
// ago. In a burst the first event thus acts immediately and the others share one pass at the end
// of the window.
void FlowControl::QueueQuickPass(const std::string& why) {
  if (quickPassQueued_) {
    logger_.Infof("{}, flow control checking at once is already queued", why);
    return;
  }
  const auto now = opts_.Clock->Now();
  // A burst: the pass at the end of the window covers this event and the
  // rest of the burst.
  if (lastPass_ != util::Clock::time_point{} && now - lastPass_ < opts_.QuickPassWindow) {
    // With a window of 1000 ms, a pass at 5000 ms and an event at 5300 ms, the next pass is due at
    // 6000 ms, after a wait of 700 ms. A default lastPass_ means that no pass ran yet, so there is
    // no window.
    const auto due = lastPass_ + opts_.QuickPassWindow;
    if (TimerArmed() && timerDeadline_ <= due) {
      logger_.Infof("{}, flow control checking is due within {} ms", why, opts_.QuickPassWindow.count());
      return;
    }
    // Rounded up, because a wait cut to whole milliseconds could end just before the window does.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    logger_.Infof("{}, start flow control checking after {} ms (a pass ran just now)", why, wait.count());
    ArmTimer(wait);
    return;
  }
  logger_.Infof("{}, start flow control checking at once", why);
  quickPassQueued_ = true;
  if (auto r = context_->Queue->PushQuickEvent(
          {.From = Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL, .Desc = "at once"});
      !r) {
    // The flag has to go back, or later calls would rely on a pass that was never queued. The
    // timer then takes over.
    quickPassQueued_ = false;
    logger_.Warnf("can not queue flow control checking: {}", r.error().text);
    ArmTimer(opts_.LostLineDebounce);
  }
}

// Keeps only the pairs of device and IP version that have a veto, so comparing two of these maps
// tells whether the vetoes differ. A line vetoed for IPv4 alone gives one entry with key {dev, 4}.
std::map<std::pair<std::string, int>, report::LineVeto> FlowControl::Vetoes(const report::LineUses& uses) {
  std::map<std::pair<std::string, int>, report::LineVeto> out;
  for (const auto& [dev, u] : uses) {
    for (int v : {4, 6})
      if (u.Family(v).Veto != report::LineVeto::None) out[{dev, v}] = u.Family(v).Veto;
  }
  return out;
}

// A change of the line probes' verdicts is only a wake-up: the verdicts are
// read again here, and when the vetoes they give differ from those the last
// pass applied, a pass runs at once. The pass reads them once more.
void FlowControl::OnLineProbeState(const Event& ev) {
  auto st = eventqueue::EventData<prober::LineProbeState>(ev);
  if (!st || !context_->DesireTree || !context_->RealTree) return;
  auto uses = report::WorkOutLineUses(*context_->DesireTree, *context_->RealTree,
                                      report::AskLineVerdicts(context_->Queue.get(), Name));
  // Many state changes leave the vetoes as they are; those end here without a pass.
  if (Vetoes(uses) == appliedVetoes_) return;
  QueueQuickPass(fmt::format("line {} IPv{} is {} by the line probes, the vetoes changed", st->Device,
                             st->Family == 6 ? 6 : 4, prober::LineStateString(st->State)));
}

void FlowControl::OnCheckFlowControl(const Event&) {
  util::CountUp(util::Counter::FlowPasses);
  // This pass covers whatever the timer was armed for, and it also takes over from a queued quick
  // pass.
  StopTimer();
  quickPassQueued_ = false;
  auto& desire = *context_->DesireTree;
  auto& real = *context_->RealTree;
  // Must run before the test for empty trees: removing the last line is just the case where tables
  // are left to clean up.
  NoteRemovedLines();
  if (!desire.Host()->HasChildren() && !real.Host()->HasChildren()) {
    if (!removedTables_.empty()) {
      ClearRemovedLines();
      return;
    }
    logger_.Infof("Desire Tree and Real Tree are empty, skip flow control checking");
    return;
  }
  ++passes_;
  // Set only for a full pass; the early returns above do not open a quick pass window.
  lastPass_ = opts_.Clock->Now();
  auto started = std::chrono::steady_clock::now();
  CheckSysctl();
  // The line probes' verdicts as they are now: their vetoes apply to the
  // good default routes, the mark map and the ECMP next hops alike.
  const auto uses = report::WorkOutLineUses(desire, real, report::AskLineVerdicts(context_->Queue.get(), Name));
  auto vetoes = Vetoes(uses);
  // Whether any line of the IP version is usable: with none, the vetoed
  // lines keep the map (nothing better is left) and their connections.
  std::map<int, bool> anyUsable;
  for (const auto& [dev, u] : uses)
    for (int v : {4, 6}) anyUsable[v] = anyUsable[v] || u.Family(v).Usable();
  for (const auto& [key, veto] : vetoes) {
    // Compared with what the last pass applied, so that a lasting veto is logged and its
    // connections flushed once and not on each pass.
    auto before = appliedVetoes_.find(key);
    if (before == appliedVetoes_.end() || before->second != veto)
      logger_.Infof("line {} IPv{} is vetoed by the line probes: {}", key.first, key.second, report::VetoString(veto));
    // Newly down: its tracked connections go after the pass.
    if (veto != report::LineVeto::Down || (before != appliedVetoes_.end() && before->second == veto)) continue;
    if (!anyUsable[key.second]) continue;
    auto u = uses.find(key.first);
    if (u == uses.end() || u->second.Number <= 0) continue;
    auto& d = deadLines_[key.first];
    d.mark = LineMark(u->second.Number);
    (key.second == 6 ? d.v6 : d.v4) = true;
    // The trees may still show a vetoed line as connected. This flag keeps FlushDeadLines from
    // skipping it for that reason.
    d.vetoed = true;
  }
  for (const auto& [key, veto] : appliedVetoes_)
    if (!vetoes.contains(key))
      logger_.Infof("line {} IPv{} is no longer vetoed by the line probes", key.first, key.second);
  // Replaced only after both loops have compared old and new. OnLineProbeState measures later
  // verdicts against this map.
  appliedVetoes_ = std::move(vetoes);
  FlowEnv env{*opts_.Netlink, desire, real, *context_->ConnHistory, opts_.Now(), logger_, &uses};
  CheckDefRoute(env);
  CheckPolicyRoute(env, 4, removedTables_);
  CheckPolicyRoute(env, 6, removedTables_);
  // Cleared only now because both families need the set, each having its own rules and tables.
  removedTables_.clear();
  opts_.Mark->BeginPass();
  if (mode_ == LB_IPTables) {
    opts_.Mark->Check(4, desire, real, Features(), &uses);
    opts_.Mark->Check(6, desire, real, Features(), &uses);
  } else if (mode_ == LB_ECMP) {
    // One default route can not tell TCP, UDP and DNS apart, so in ECMP mode any enabled feature
    // turns on the whole balance.
    CheckEcmpBalance(env, 4, Features().Any());
    CheckEcmpBalance(env, 6, Features().Any());
  }
  opts_.Mark->EndPass();
  FlushDeadLines();
  logger_.Infof("flow control checking finished in {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// Connections already marked for a line that stopped working keep using it
// until they time out; with flushDeadLineConns their tracking entries go, so
// the next packet starts a new connection over a live line. Done after the
// pass, once the balance no longer hands the line new connections.
void FlowControl::FlushDeadLines() {
  // Taken out before the test below, so that losses noted while flushing is off or in ECMP mode
  // are dropped and do not cause a flush much later.
  auto dead = std::exchange(deadLines_, {});
  if (!context_->Config.FlushDeadLineConns || mode_ != LB_IPTables) return;
  for (const auto& [dev, d] : dead) {
    const uint32_t mark = d.mark;
    // A line missing from the real tree gives null and is flushed. So is one that lost both
    // families and got only IPv4 back, since the mark covers the line as a whole.
    auto node = context_->RealTree->FindNodeByName(dev);
    auto a = node ? node->AttrsView() : nullptr;
    // Back already in every family it lost: its connections work again.
    if (!d.vetoed && a && (!d.v4 || a->IPv4Connected) && (!d.v6 || a->IPv6Connected)) continue;
    auto n = opts_.FlushConntrack(mark);
    if (!n) {
      logger_.Errorf("can not flush the connections of line {} (mark {:#x}): {}", dev, mark, n.error().text);
      // A failure concerns this line only; the other dead lines still get their flush.
      continue;
    }
    logger_.Infof("flushed {} tracked connections of line {} (mark {:#x})", *n, dev, mark);
  }
}

// --- mode and features ---

void FlowControl::SaveConfig() { (void)context_->SaveConfig(); }

// Takes the mode as an argument because OnSetLbsMode names the one being left. An error in one
// family is logged and the other is still cleared.
void FlowControl::ClearBalance(LBMode mode) {
  // Both families share one time budget, as in a pass.
  opts_.Mark->BeginPass();
  for (int v : {4, 6}) {
    if (mode == LB_IPTables) {
      if (auto r = opts_.Mark->Clear(v); !r) logger_.Errorf("can not clear flow balance: {}", r.error().text);
    } else if (mode == LB_ECMP) {
      if (auto r = ClearEcmpFlowBalance(*opts_.Netlink, logger_, v,
                                        LineDevices(*context_->DesireTree, *context_->RealTree));
          !r)
        logger_.Errorf("can not clear ecmp flow balance: {}", r.error().text);
    }
  }
  opts_.Mark->EndPass();
}

void FlowControl::OnSetLbsMode(const Event& ev) {
  auto mode = std::any_cast<LBMode>(&ev.Data);
  if (!mode) return;
  // The old balance is removed before mode_ changes, since later passes only look after the
  // balance of the current mode. Setting the same mode again clears nothing but still saves and
  // asks for a pass.
  if (*mode == LB_IPTables && mode_ == LB_ECMP) ClearBalance(LB_ECMP);
  if (*mode == LB_ECMP && mode_ == LB_IPTables) ClearBalance(LB_IPTables);
  mode_ = *mode;
  markMode_ = mode_ == LB_IPTables;
  context_->Config.BalanceMode = LBModeString(mode_);
  SaveConfig();
  // The new balance is not built here but by the pass this event starts, which already sees the
  // new mode.
  Post(eventqueue::EVENT_CHECK_FLOW_CONTROL);
}

// In iptables mode the named features are switched on; in ECMP mode the names do not matter and
// all three flags are set.
void FlowControl::OnEnableFlowBalance(const Event& ev) {
  auto names = std::any_cast<std::vector<std::string>>(&ev.Data);
  auto& c = context_->Config;
  bool check = false;
  if (mode_ == LB_IPTables && names) {
    auto enable = [&](bool& flag, const char* what) {
      // A feature that is already on asks for no pass: ["tcp","udp"] with tcp enabled changes only
      // udp. "all" skips this test and always asks for one.
      if (flag) return;
      logger_.Infof("enable {} flow balance", what);
      flag = true;
      check = true;
    };
    for (const auto& n : *names) {
      if (n == "tcp") {
        enable(c.EnableTcpBalance, "tcp");
      } else if (n == "udp") {
        enable(c.EnableUdpBalance, "udp");
      } else if (n == "dns") {
        enable(c.EnableDnsBalance, "dns");
      } else if (n == "all") {
        logger_.Infof("force enable ALL flow balance");
        c.EnableTcpBalance = c.EnableUdpBalance = c.EnableDnsBalance = true;
        check = true;
      } else {
        logger_.Warnf("can not enable unknown feature: {}", n);
      }
    }
  } else if (mode_ == LB_ECMP) {
    logger_.Infof("force enable ALL flow balance in ecmp mode");
    c.EnableTcpBalance = c.EnableUdpBalance = c.EnableDnsBalance = true;
    check = true;
  }
  // One event however many flags changed, since the pass reads them all together.
  if (check) Post(eventqueue::EVENT_CHECK_FLOW_CONTROL);
  SaveConfig();
}

// Mirrors OnEnableFlowBalance in how names and modes are treated, but ends differently when no
// feature is left on.
void FlowControl::OnDisableFlowBalance(const Event& ev) {
  auto names = std::any_cast<std::vector<std::string>>(&ev.Data);
  auto& c = context_->Config;
  bool check = false;
  if (mode_ == LB_IPTables && names) {
    auto disable = [&](bool& flag, const char* what) {
      if (!flag) return;
      logger_.Infof("disable {} flow balance", what);
      flag = false;
      check = true;
    };
    for (const auto& n : *names) {
      if (n == "tcp") {
        disable(c.EnableTcpBalance, "tcp");
      } else if (n == "udp") {
        disable(c.EnableUdpBalance, "udp");
      } else if (n == "dns") {
        disable(c.EnableDnsBalance, "dns");
      } else if (n == "all") {
        logger_.Infof("force disable ALL flow balance");
        c.EnableTcpBalance = c.EnableUdpBalance = c.EnableDnsBalance = false;
        check = true;
      } else {
        logger_.Warnf("can not enable unknown feature: {}", n);
      }
    }
  } else if (mode_ == LB_ECMP) {
    logger_.Infof("force disable ALL flow balance in ecmp mode");
    c.EnableTcpBalance = c.EnableUdpBalance = c.EnableDnsBalance = false;
    check = true;
  }
  // With nothing left on, the balance is cleared directly, even if no flag changed just now. With
  // tcp and dns on, disabling tcp asks for a pass that keeps dns; disabling dns after that clears
  // the balance here.
  if (!Features().Any()) {
    ClearBalance(mode_);
  } else if (check) {
    Post(eventqueue::EVENT_CHECK_FLOW_CONTROL);
  }
  SaveConfig();
}

}  // namespace qel::flow
