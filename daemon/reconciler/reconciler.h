#pragma once
// The reconciler drives the host towards the desired state: on its timer and
// on request it has the real tree refreshed, compares it with the desired
// tree and posts one event per node to add, remove or change. It also judges
// a new line configuration good once it settles with a line connected, and
// asks for a rollback when passes keep changing with no line connected.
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

  const std::string Name = "reconciler";

  int ReconcileCount() const { return reconcileCount_; }
  int Interval() const { return reconcilInterval_.load(); }
  bool CheckGoodConfig() const { return checkGoodConfig_; }
  bool TriggerRunning() const { return trigger_.joinable(); }

 private:
  void OnStart(const eventqueue::Event& ev);
  void OnEnable(const eventqueue::Event& ev);
  void OnDisable(const eventqueue::Event& ev);
  void OnStartReconcil(const eventqueue::Event& ev);
  void OnReconcil(const eventqueue::Event& ev);

  void StartTrigger();
  void StopTrigger();
  void ReconcileTrigger(std::stop_token st);
  void Post(eventqueue::Event ev);
  void LogTrees();

  std::shared_ptr<util::Clock> clock_;
  EnvCheck checkEnv_;
  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_{"reconciler"};
  std::jthread trigger_;
  bool checkGoodConfig_ = false;
  int reconcileCount_ = 0;
  std::optional<util::Clock::time_point> lastReconcileTime_;
  std::atomic<int> reconcilInterval_{RECONCILE_BEGIN_INTERVAL};
};

}  // namespace qel::reconciler
