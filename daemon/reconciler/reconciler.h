#pragma once
// The reconciler drives the host towards the desired state: on its timer and
// on request it has the real tree refreshed, compares it with the desired
// tree and posts one event per node to add, remove or change. It also judges
// a new line configuration good once it settles with a line connected, and
// asks for a rollback when passes keep changing with no line connected.
//
// Pass requests coalesce: a request is accepted by posting a refresh and the
// pass behind it; until that pass has run, further requests (a burst of line
// configuration changes, the timer) join it instead of queueing passes of
// their own. The pass compares the trees as they are when it runs, so it
// covers every change that asked for it.
//
// The environment check of a pass runs on a task of its own, beside the
// pass: the script takes a good part of a second, and neither the pass nor
// the dispatch thread waits for it. A pass that comes while the check of an
// earlier one still runs starts none.
//
// Repairs: when the host network module reports a managed device that
// someone else changed away from the desired state, the trigger starts a
// pass after a short pause instead of at the end of its interval, and never
// sooner than RECONCILE_MIN_GAP after the last pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "statetree/statetree.h"
#include "util/clock.h"
#include "util/cmd.h"
#include "util/log.h"

namespace qel::reconciler {

inline constexpr int RECONCILE_BEGIN_INTERVAL = 30;
inline constexpr int RECONCILE_STABLE_INTERVAL = 120;
inline constexpr int RECONCILE_MAX_COUNT = 20;
// Timer passes (repairs among them) come at least this long after the last
// pass.
inline constexpr std::chrono::seconds RECONCILE_MIN_GAP{15};
// A repair pass follows its first request after this pause, so that the
// changes of one break are seen together.
inline constexpr std::chrono::seconds REPAIR_DELAY{1};

class Reconciler : public eventqueue::Subscriber {
 public:
  using EnvCheck = std::function<util::CmdResult()>;

  // interval: seconds between timer passes after changes and when calm
  // alike, in place of RECONCILE_BEGIN_INTERVAL and
  // RECONCILE_STABLE_INTERVAL; 0 keeps those.
  explicit Reconciler(std::shared_ptr<util::Clock> clock = util::DefaultClock(),
                      EnvCheck checkEnv = util::CheckEnvironment, int interval = 0);
  ~Reconciler() override;

  void Notify(const eventqueue::Event& ev) override;

  const std::string Name = eventqueue::MODULE_RECONCILER;

  int ReconcileCount() const { return reconcileCount_; }
  int Interval() const { return reconcilInterval_.load(); }
  bool CheckGoodConfig() const { return checkGoodConfig_; }
  bool TriggerRunning() const { return trigger_.joinable(); }
  // A pass has been accepted and has not run yet.
  bool PassPending() const { return passPending_; }
  // A repair pass is waiting for its time.
  bool RepairDue() const { return repairDue_.load() != NO_REPAIR; }
  // The environment check of a pass is running.
  bool EnvCheckRunning() const { return envChecking_.load(); }

 private:
  void OnStart(const eventqueue::Event& ev);
  void OnEnable(const eventqueue::Event& ev);
  void OnDisable(const eventqueue::Event& ev);
  void OnStartReconcil(const eventqueue::Event& ev);
  void OnReconcil(const eventqueue::Event& ev);
  void OnRealTreeDrift(const eventqueue::Event& ev);

  void StartTrigger();
  void StopTrigger();
  void ReconcileTrigger(std::stop_token st);
  void StartEnvCheck();
  bool Post(eventqueue::Event ev);
  void LogTrees();

  std::shared_ptr<util::Clock> clock_;
  EnvCheck checkEnv_;
  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_{eventqueue::MODULE_RECONCILER};
  std::jthread trigger_;
  bool checkGoodConfig_ = false;
  bool passPending_ = false;
  int reconcileCount_ = 0;
  std::optional<util::Clock::time_point> lastReconcileTime_;
  int beginInterval_ = RECONCILE_BEGIN_INTERVAL;
  int stableInterval_ = RECONCILE_STABLE_INTERVAL;
  std::atomic<int> reconcilInterval_{RECONCILE_BEGIN_INTERVAL};
  // When the trigger is to start a repair pass, in ticks of the clock's
  // time since its epoch; NO_REPAIR when none is due. Set on the dispatch
  // thread, taken by the trigger.
  static constexpr int64_t NO_REPAIR = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> repairDue_{NO_REPAIR};
  std::atomic<bool> envChecking_{false};
  std::jthread envCheck_;  // last: it uses the members above
};

}  // namespace qel::reconciler
