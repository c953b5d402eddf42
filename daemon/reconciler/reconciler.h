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
#include <atomic>
#include <functional>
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

class Reconciler : public eventqueue::Subscriber {
 public:
  using EnvCheck = std::function<util::CmdResult()>;

  explicit Reconciler(std::shared_ptr<util::Clock> clock = util::DefaultClock(),
                      EnvCheck checkEnv = util::CheckEnvironment);
  ~Reconciler() override;

  void Notify(const eventqueue::Event& ev) override;

  const std::string Name = eventqueue::MODULE_RECONCILER;

  int ReconcileCount() const { return reconcileCount_; }
  int Interval() const { return reconcilInterval_.load(); }
  bool CheckGoodConfig() const { return checkGoodConfig_; }
  bool TriggerRunning() const { return trigger_.joinable(); }
  // A pass has been accepted and has not run yet.
  bool PassPending() const { return passPending_; }

 private:
  void OnStart(const eventqueue::Event& ev);
  void OnEnable(const eventqueue::Event& ev);
  void OnDisable(const eventqueue::Event& ev);
  void OnStartReconcil(const eventqueue::Event& ev);
  void OnReconcil(const eventqueue::Event& ev);

  void StartTrigger();
  void StopTrigger();
  void ReconcileTrigger(std::stop_token st);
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
  std::atomic<int> reconcilInterval_{RECONCILE_BEGIN_INTERVAL};
};

}  // namespace qel::reconciler
