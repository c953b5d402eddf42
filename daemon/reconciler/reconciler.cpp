/*
 * Brings the real tree into line with the desired one by events: the timer thread or another
 * module asks for a pass, OnStartReconcil accepts it by posting a refresh and then the pass event,
 * and OnReconcil diffs the trees and posts the work node by node. The handlers share passPending_,
 * checkGoodConfig_ and reconcileCount_ without a lock, so Notify must be called from one thread;
 * repairDue_, reconcilInterval_ and envChecking_ are atomic because the timer and check threads
 * touch them too. EVENT_START has to come first, since it supplies the context_ that Post needs.
 */
#include "reconciler/reconciler.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/apiservice.h"
#include "util/counters.h"

namespace qel::reconciler {

using eventqueue::Event;
using namespace eventqueue;  // event and module names
using statetree::NodePtr;

Reconciler::Reconciler(std::shared_ptr<util::Clock> clock, EnvCheck checkEnv, int interval)
    : clock_(std::move(clock)), checkEnv_(std::move(checkEnv)) {
  if (interval > 0) beginInterval_ = stableInterval_ = interval;
  reconcilInterval_ = beginInterval_;
}

// The trigger has to be joined here: members declared after trigger_, among them repairDue_ and
// reconcilInterval_, are destroyed before it, and its loop still reads them.
Reconciler::~Reconciler() { StopTrigger(); }

void Reconciler::Notify(const Event& ev) {
  if (ev.Type == EVENT_START) {
    OnStart(ev);
  } else if (ev.Type == EVENT_RECONCILE_ENABLE) {
    OnEnable(ev);
  } else if (ev.Type == EVENT_RECONCILE_DISABLE) {
    OnDisable(ev);
  } else if (ev.Type == EVENT_START_RECONCILE) {
    OnStartReconcil(ev);
  } else if (ev.Type == EVENT_RECONCILE) {
    OnReconcil(ev);
  } else if (ev.Type == EVENT_REAL_TREE_DRIFT) {
    OnRealTreeDrift(ev);
  }
}

// Returns whether the queue took the event. OnStartReconcil relies on that result; the other
// callers ignore it.
bool Reconciler::Post(Event ev) {
  ev.From = Name;
  return context_->Queue->PushEvent(std::move(ev)).has_value();
}

void Reconciler::OnStart(const Event& ev) {
  auto ctx = EventData<std::shared_ptr<appctx::AppContext>>(ev);
  if (!ctx || !*ctx) return;
  context_ = *ctx;
  auto& api = context_->ApiService;
  if (api) {
    // The handlers hold the queue and the trees weakly and copy the name, so a registered handler
    // neither keeps them alive nor refers to this object.
    std::weak_ptr<eventqueue::EventQueue> wq = context_->Queue;
    auto quick = [wq, name = Name](const char* type) {
      return [wq, name, type](const api::Request&) {
        if (auto q = wq.lock()) (void)q->PushQuickEvent({.From = name, .To = TO_ME, .Type = type});
        return api::Reply::Ok();
      };
    };
    api->RegisterSimpleHandler("/reconcile/enable", quick(EVENT_RECONCILE_ENABLE));
    api->RegisterSimpleHandler("/reconcile/disable", quick(EVENT_RECONCILE_DISABLE));
    std::weak_ptr<statetree::StateTree> desire = context_->DesireTree, real = context_->RealTree;
    auto dump = [](std::weak_ptr<statetree::StateTree> wt) {
      return [wt](const api::Request&) {
        auto t = wt.lock();
        if (!t) return api::Reply::Failed("tree is not ready");
        return api::Reply::Ok(t->DumpTreeJSON());
      };
    };
    api->RegisterSimpleHandler("/reconcile/desire", dump(desire));
    api->RegisterSimpleHandler("/reconcile/real", dump(real));
  }
  Post({.To = TO_OTHERS, .Type = EVENT_REFRESH_REAL_TREE, .Desc = "Initially refresh real tree", .Data = true});
  if (context_->Config.EnableReconcile) StartTrigger();
}

void Reconciler::StartTrigger() {
  // Ending the old thread first keeps it to one trigger, and a restart does not inherit a repair
  // asked for earlier.
  StopTrigger();
  trigger_ = std::jthread([this](std::stop_token st) { ReconcileTrigger(st); });
}

void Reconciler::StopTrigger() {
  repairDue_ = NO_REPAIR;
  if (!trigger_.joinable()) return;
  // The stop makes SleepFor return false, which ends the loop. The join then waits for that, so
  // this must not be called on the trigger thread itself.
  trigger_.request_stop();
  trigger_.join();
}

void Reconciler::ReconcileTrigger(std::stop_token st) {
  logger_.Debugf("Reconciler trigger is started");
  while (true) {
    auto begin = clock_->Now();
    int64_t due = NO_REPAIR;
    bool repair = false;
    // Wakes once a second to look at both the repair time and the interval, so a new
    // reconcilInterval_ already applies to the wait in progress. The interval must be exceeded,
    // not just reached: with 30, the request goes out at second 31.
    do {
      if (!clock_->SleepFor(std::chrono::seconds(1), st)) {
        logger_.Debugf("Reconciler trigger is stopped");
        return;
      }
      due = repairDue_.load();
      repair = due != NO_REPAIR && clock_->Now().time_since_epoch().count() >= due;
    } while (!repair && clock_->Now() - begin <= std::chrono::seconds(reconcilInterval_.load()));
    // A repair asked for after this look keeps its own time.
    if (repair) repairDue_.compare_exchange_strong(due, NO_REPAIR);
    // Post stamps this with the reconciler's own name, by which OnStartReconcil knows a timer
    // request and applies the minimum gap to it.
    Post({.To = TO_ME, .Type = EVENT_START_RECONCILE, .Desc = repair ? "repair" : ""});
  }
}

void Reconciler::OnRealTreeDrift(const Event& ev) {
  if (!context_ || !context_->Config.EnableReconcile || !trigger_.joinable()) return;
  const auto* device = EventData<std::string>(ev);
  const auto now = clock_->Now();
  auto due = now + REPAIR_DELAY;
  // REPAIR_DELAY on top of the gap matters because OnStartReconcil still refuses a request at
  // exactly RECONCILE_MIN_GAP. With a pass at 0 s and a report at 3 s, the choice is between 4 s
  // and 0 + 15 + 1 = 16 s, and 16 s wins.
  if (lastReconcileTime_) due = std::max(due, *lastReconcileTime_ + RECONCILE_MIN_GAP + REPAIR_DELAY);
  int64_t want = due.time_since_epoch().count();
  // NO_REPAIR is the largest int64_t, so a first request is always earlier. When the exchange
  // fails it reloads current, and the loop ends once an equal or earlier time is stored.
  int64_t current = repairDue_.load();
  // The earliest request sets the time; later ones join it.
  while (want < current && !repairDue_.compare_exchange_weak(current, want)) {
  }
  logger_.Infof("[{}] differs from the desired state by a change from outside, repair pass in {} ms",
                device ? *device : "", std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
}

void Reconciler::OnEnable(const Event&) {
  logger_.Infof("onEnable");
  if (context_->Config.EnableReconcile) return;
  context_->Config.EnableReconcile = true;
  // A failed save is only logged; the switch still takes effect in memory.
  if (auto r = context_->SaveConfig(); !r) logger_.Warnf("can not save the config: {}", r.error().text);
  StartTrigger();
}

void Reconciler::OnDisable(const Event&) {
  logger_.Infof("onDisable");
  if (!context_->Config.EnableReconcile) return;
  context_->Config.EnableReconcile = false;
  if (auto r = context_->SaveConfig(); !r) logger_.Warnf("can not save the config: {}", r.error().text);
  // Stops new timer passes only. A pass already queued still runs, as OnReconcil does not look at
  // the switch.
  StopTrigger();
}

void Reconciler::OnStartReconcil(const Event& ev) {
  logger_.Infof("Start reconcil, requested by: {}", ev.From);
  if (!context_->Config.EnableReconcile) {
    logger_.Warnf("Reconcil is disabled!");
    return;
  }
  // Set before the checks below, so a netconf request that merely joins a pending pass still has
  // its configuration judged by that pass.
  if (ev.From == MODULE_NETCONF) checkGoodConfig_ = true;
  if (passPending_) {
    logger_.Infof("a pass is pending already, the request joins it");
    return;
  }
  if (ev.From == Name && lastReconcileTime_ && clock_->Now() - *lastReconcileTime_ <= RECONCILE_MIN_GAP) {
    logger_.Warnf("The reconciling is too frequently, ignore this round.");
    return;
  }
  StartEnvCheck();
  // The refresh is posted ahead of the pass so that the real tree is read anew before it is
  // compared.
  Post({.To = TO_OTHERS, .Type = EVENT_REFRESH_REAL_TREE});
  // A pass lost to a full queue is not waited for: the next request starts
  // one.
  passPending_ = Post({.To = TO_ME, .Type = EVENT_RECONCILE});
}

void Reconciler::StartEnvCheck() {
  logger_.Infof("Check environment... ");
  if (envChecking_.load()) {
    logger_.Infof("the environment check of an earlier pass is still running");
    return;
  }
  if (envCheck_.joinable()) envCheck_.join();  // done: it cleared the flag last
  // Raised before the thread exists; raised inside it, a request arriving in between would see no
  // check running and block in the join above.
  envChecking_ = true;
  envCheck_ = std::jthread([this] {
    auto env = checkEnv_();
    size_t start = 0;
    while (start < env.out.size()) {
      size_t end = env.out.find('\n', start);
      if (end == std::string::npos) end = env.out.size();
      logger_.Debugf("{}", env.out.substr(start, end - start));
      // Steps over the newline. For "a\nb" start goes 0, 2, 4 and the loop ends at size 3; a
      // trailing newline yields no empty last line.
      start = end + 1;
    }
    if (env.error) logger_.Errorf("check environment failed: {}", env.error->text);
    envChecking_ = false;
  });
}

void Reconciler::LogTrees() {
  if (!log::Enabled(log::Level::Info)) return;  // spare the walks and texts
  auto logTree = [&](const char* title, const statetree::StateTree* tree, bool desire) {
    logger_.Infof("{}", title);
    if (!tree) return;
    tree->WalkTreeByDeep([&](int depth, const NodePtr& node) {
      std::string indent(static_cast<size_t>(depth) * 2, ' ');
      auto attrs = node->AttrsView();
      if (!attrs) {
        logger_.Infof("{}{}: ", indent, node->Name());
      } else if (desire) {
        logger_.Infof("{}{}: {}, desire mask: {}", indent, node->Name(), attrs->String(),
                      statetree::StringOfAttrsMask(attrs->AttrsMask));
      } else {
        logger_.Infof("{}{}: {}", indent, node->Name(), attrs->String());
      }
      return false;
    });
  };
  logTree("==========DesiredTree==========", context_->DesireTree.get(), true);
  logTree("===========RealTree============", context_->RealTree.get(), false);
  logTree("==========DisabledTree=========", context_->DisabledTree.get(), false);
}

void Reconciler::OnReconcil(const Event&) {
  util::ReconcilePassTimer passTimer;
  passPending_ = false;
  // This pass sees every change reported so far.
  repairDue_ = NO_REPAIR;
  auto& desire = context_->DesireTree;
  auto& real = context_->RealTree;
  if (!desire || !real) return;
  LogTrees();
  // This return leaves the count, the interval and lastReconcileTime_ as they were, and no
  // EVENT_RECONCILE_END follows.
  if (!desire->Host()->HasChildren() && !real->Host()->HasChildren()) {
    logger_.Infof("Desire Tree and Real Tree are empty, skip reconcile");
    return;
  }

  // The diff runs from real to desired: added nodes come from the desired tree, removed ones from
  // the real tree.
  auto changes = real->DiffNodes(*desire, statetree::NetDevNodeCompare);
  logger_.Infof("----------TREE COMPARE RESULT----------");
  bool realChange = false;
  for (auto& ch : changes) {
    switch (ch.Type) {
      case statetree::NODE_CHANGE_ADDED: {
        realChange = true;
        statetree::WalkNodes(ch.New, [&](const NodePtr& n) {
          auto parent = n->Parent();
          logger_.Infof("[{}] is added under: [{}]", n->Name(), parent ? parent->Name() : "");
          Post({.To = TO_OTHERS, .Type = EVENT_RECONCILE_ADD_NODE, .Desc = n->Name() + " is added", .Data = n});
          return false;
        });
        break;
      }
      case statetree::NODE_CHANGE_REMOVED: {
        realChange = true;
        std::vector<NodePtr> nodes;
        statetree::WalkNodes(ch.Old, [&](const NodePtr& n) {
          nodes.push_back(n);
          return false;
        });
        // The walk lists parents before children, so going backwards removes children first: eth1,
        // ppp5 is posted as ppp5, eth1.
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
          auto parent = (*it)->Parent();
          logger_.Infof("[{}] is removed from [{}]", (*it)->Name(), parent ? parent->Name() : "");
          Post({.To = TO_OTHERS, .Type = EVENT_RECONCILE_REMOVE_NODE, .Desc = (*it)->Name() + " is removed", .Data = *it});
        }
        break;
      }
      case statetree::NODE_CHANGE_CHANGED: {
        std::string names = statetree::StringOfAttrsMask(ch.ChangeMask);
        logger_.Infof("[{}] is changed, mask = 0X{:X}[{}]", ch.New->Name(), ch.ChangeMask, names);
        Post({.To = TO_OTHERS, .Type = EVENT_RECONCILE_CHANGE_ATTRS, .Desc = ch.New->Name() + " desire: " + names,
              .Data = ch.New, .Extra = ch.ChangeMask});
        constexpr statetree::NodeAttrsMask connectivity =
            statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED;
        // Connected flags alone do not count as a real change, though they are still posted. A
        // mask with any other bit, such as state, does count.
        if (ch.ChangeMask & ~connectivity) realChange = true;
        break;
      }
      default: break;
    }
  }
  logger_.Infof("{}", std::string(39, '-'));
  ++reconcileCount_;
  logger_.Infof("reconcile count: {}", reconcileCount_);

  // Counts leaves of the real tree with IPv4 connected; IPv6 alone does not make a line count
  // here.
  int connected = 0;
  for (auto& leaf : real->GetLeaves()) {
    auto attrs = leaf->AttrsView();
    if (attrs && attrs->IPv4Connected) ++connected;
  }

  // The flag stays set until a pass meets all three conditions, so a configuration that needs
  // several passes to settle is still judged later.
  if (checkGoodConfig_ && !realChange && connected >= 1) {
    logger_.Infof("reconciling is stabled on this config, this is good config");
    Post({.To = MODULE_NETCONF, .Type = EVENT_GOOD_CONFIG});
    checkGoodConfig_ = false;
  }

  // The count covers passes in a row that found differences, connectivity ones included, and a
  // pass without any resets it. With a limit of 20, the 21st such pass gets here, and the count
  // restarts whether or not a rollback is asked for.
  if (changes.empty()) {
    reconcileCount_ = 0;
  } else if (reconcileCount_ > RECONCILE_MAX_COUNT) {
    if (connected == 0) {
      logger_.Infof("Continue reconcile count reach max: {}, and no any line connected, trigger net config rollback",
                    reconcileCount_);
      Post({.To = MODULE_NETCONF, .Type = EVENT_ROLLBACK_CONFIG});
    }
    reconcileCount_ = 0;
  }

  if (realChange) {
    std::weak_ptr<eventqueue::EventQueue> wq = context_->Queue;
    // Detached, so it captures the clock and a weak queue instead of this, and may outlive the
    // reconciler. The empty stop token means nothing cuts the five seconds short.
    std::thread([clock = clock_, wq, name = Name] {
      clock->SleepFor(std::chrono::seconds(5), std::stop_token{});
      if (auto q = wq.lock())
        (void)q->PushEvent(
            {.From = name, .To = TO_OTHERS, .Type = EVENT_REFRESH_REAL_TREE, .Desc = "post reconcile refresh"});
    }).detach();
  }
  // After a real change the next timer pass comes at the shorter default of 30 s, otherwise at 120
  // s.
  reconcilInterval_ = realChange ? beginInterval_ : stableInterval_;
  lastReconcileTime_ = clock_->Now();
  Post({.To = TO_OTHERS, .Type = EVENT_RECONCILE_END});
}

}  // namespace qel::reconciler
