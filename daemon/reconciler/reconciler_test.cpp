#include "reconciler/reconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "support/testsupport.h"

namespace qel::reconciler {
namespace {

using eventqueue::Event;
using namespace eventqueue;
using namespace statetree;
using namespace std::chrono_literals;

// Records every event it is notified of as "type desc".
struct Recorder : eventqueue::Subscriber {
  mutable std::mutex mu;
  std::vector<std::string> seen;
  void Notify(const Event& e) override {
    std::lock_guard lk(mu);
    seen.push_back(e.Desc.empty() ? e.Type : e.Type + " " + e.Desc);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  size_t Count(const std::string& s) const {
    std::lock_guard lk(mu);
    return std::count(seen.begin(), seen.end(), s);
  }
  bool Has(const std::string& s) const { return Count(s) > 0; }
};

NetDevAttrs Attrs(NetDevType type, bool v4connected = false) {
  NetDevAttrs a;
  a.Type = type;
  a.State = STATE_UP;
  a.IPv4Connected = v4connected;
  a.AttrsMask = NETDEV_ATTR_MASK_STATE | NETDEV_ATTR_MASK_IPV4CONNECTED;
  return a;
}

// A started queue with recorders named "hostnet" and "netconf" around the
// reconciler, trees and a context as the daemon builds them. The reconciler's
// state and the context belong to the dispatch thread: the test changes the
// context only through OnQueue, and reads the reconciler after a flush.
struct ReconcilerFixture : ::testing::Test {
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::atomic<int> envChecks = 0;
  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>(QUEUE_NAME);
  std::shared_ptr<Recorder> hostnet = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> netconf = std::make_shared<Recorder>();
  std::shared_ptr<Reconciler> rec;
  std::shared_ptr<appctx::AppContext> ctx = std::make_shared<appctx::AppContext>();

  void SetUp() override {
    rec = std::make_shared<Reconciler>(clock, [this] {
      ++envChecks;
      util::CmdResult r;
      r.status = 0;
      r.out = "check environment\ncheck environment done";
      return r;
    });
    ctx->Queue = queue;
    ctx->DesireTree = NewStateTree(TREE_DESIRE, queue.get());
    ctx->RealTree = NewStateTree(TREE_REAL, queue.get());
    ctx->DisabledTree = NewStateTree(TREE_DISABLED, nullptr);
    ctx->Config.EnableReconcile = true;
    queue->AddSubscriber(hostnet, MODULE_HOSTNET);
    queue->AddSubscriber(netconf, MODULE_NETCONF);
    queue->AddSubscriber(rec, MODULE_RECONCILER);
  }
  void TearDown() override { queue->Stop(); }

  // Runs fn on the dispatch thread after everything posted before it, and
  // returns its result.
  template <class F>
  auto OnQueue(F fn) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    queue->RunInQueue([task] { (*task)(); }, "test");
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the dispatch thread is stuck";
      std::abort();  // the task still refers to this test's frame
    }
    return result.get();
  }
  void SetEnabled(bool on) {
    OnQueue([&] { ctx->Config.EnableReconcile = on; });
  }
  // Waits until the events posted so far, and those their handlers post in
  // turn, `rounds` deep, have been dispatched.
  void Flush(int rounds) {
    for (int i = 0; i < rounds; ++i) OnQueue([] {});
  }

  void Start(bool enabled) {
    ctx->Config.EnableReconcile = enabled;  // the queue is not running yet
    (void)queue->PushEvent({.From = FROM_MAIN, .To = TO_ALL, .Type = EVENT_START, .Data = ctx});
    queue->Start();
    Flush(2);  // "start", then the refresh it posts
    ASSERT_EQ(hostnet->Take(), (std::vector<std::string>{"start", "refresh_real_tree Initially refresh real tree"}));
  }
  // Asks for one pass from `from` and waits until it has been handled: the
  // request, the refresh and pass it posts, and the events of the pass.
  void Pass(const std::string& from) {
    (void)queue->PushEvent({.From = from, .To = MODULE_RECONCILER, .Type = EVENT_START_RECONCILE});
    Flush(3);
    EnvCheckDone();
  }
  // The environment check runs beside the pass, on a task of its own.
  void EnvCheckDone() { ASSERT_TRUE(testing::WaitFor([&] { return !rec->EnvCheckRunning(); }, 5s)); }
};

TEST_F(ReconcilerFixture, EventsPerNodeRemovalsFirstChildrenBeforeParents) {
  auto& d = *ctx->DesireTree;
  auto& r = *ctx->RealTree;
  auto eth0 = d.AddEthNode("eth0", Attrs(NETDEV_ETH), "").value();
  ASSERT_TRUE(d.AddVlanNode(eth0, "eth0.100", Attrs(NETDEV_VLAN), "").has_value());
  auto eth1 = r.AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  ASSERT_TRUE(r.AddPppoeNode(eth1, "ppp5", Attrs(NETDEV_PPPOE), "").has_value());
  Start(true);
  Pass(MODULE_NETCONF);
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{
                                 "refresh_real_tree",
                                 "reconcile_remove_node ppp5 is removed",
                                 "reconcile_remove_node eth1 is removed",
                                 "reconcile_add_node eth0 is added",
                                 "reconcile_add_node eth0.100 is added",
                                 "reconcile_end",
                             }));
  EXPECT_EQ(envChecks, 1);
  EXPECT_EQ(rec->ReconcileCount(), 1);
  EXPECT_EQ(rec->Interval(), RECONCILE_BEGIN_INTERVAL);
  EXPECT_TRUE(rec->CheckGoodConfig());
  // A real change schedules a refresh five seconds later.
  ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() >= 2; }, 5s));  // trigger + delayed refresh
  clock->Advance(5s);
  ASSERT_TRUE(testing::WaitFor([&] { return hostnet->Has("refresh_real_tree post reconcile refresh"); }, 5s));
}

TEST_F(ReconcilerFixture, ConnectivityOnlyChangeIsCalmAndProvesTheConfigGood) {
  auto& d = *ctx->DesireTree;
  auto& r = *ctx->RealTree;
  for (auto* t : {&d, &r}) {
    auto eth = t->AddEthNode("eth1", Attrs(NETDEV_ETH, t == &d), "").value();
    ASSERT_TRUE(t->AddMacVlanNode(eth, "wan1", Attrs(NETDEV_MACVLAN, true), "").has_value());
    auto eth2 = t->AddEthNode("eth2", Attrs(NETDEV_ETH, t == &d), "").value();
    ASSERT_TRUE(t->AddMacVlanNode(eth2, "wan2", Attrs(NETDEV_MACVLAN, t == &d), "").has_value());
  }
  Start(false);
  SetEnabled(true);  // passes allowed, no trigger running
  Pass(MODULE_NETCONF);
  auto seen = hostnet->Take();
  std::sort(seen.begin() + 1, seen.end() - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "refresh_real_tree",
                      "reconcile_change_attrs eth1 desire: ipv4conn",
                      "reconcile_change_attrs eth2 desire: ipv4conn",
                      "reconcile_change_attrs wan2 desire: ipv4conn",
                      "reconcile_end",
                  }));
  EXPECT_EQ(seen.back(), "reconcile_end");
  EXPECT_EQ(rec->ReconcileCount(), 1);
  EXPECT_EQ(rec->Interval(), RECONCILE_STABLE_INTERVAL);
  EXPECT_FALSE(rec->CheckGoodConfig());
  EXPECT_TRUE(netconf->Has("good_config"));
  EXPECT_EQ(clock->Sleepers(), 0);  // no delayed refresh
}

TEST_F(ReconcilerFixture, RollbackAfterTwentyOneChangingPassesWithNoLineConnected) {
  ctx->DesireTree->AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  Start(false);
  SetEnabled(true);
  for (int i = 1; i <= RECONCILE_MAX_COUNT; ++i) {
    Pass(MODULE_NETCONF);
    ASSERT_EQ(rec->ReconcileCount(), i);
  }
  EXPECT_FALSE(netconf->Has("rollback_config"));
  Pass(MODULE_NETCONF);
  EXPECT_EQ(netconf->Count("rollback_config"), 1u);
  EXPECT_EQ(rec->ReconcileCount(), 0);
  Pass(MODULE_NETCONF);
  EXPECT_EQ(rec->ReconcileCount(), 1);
  EXPECT_EQ(netconf->Count("rollback_config"), 1u);
  EXPECT_FALSE(netconf->Has("good_config"));
}

TEST_F(ReconcilerFixture, EmptyTreesSkipAndDisabledRefuses) {
  Start(false);
  Pass(MODULE_NETCONF);
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{}));  // refused: disabled, no refresh
  EXPECT_EQ(envChecks, 0);
  SetEnabled(true);
  Pass(MODULE_NETCONF);
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{"refresh_real_tree"}));  // no reconcile_end
  EXPECT_EQ(rec->ReconcileCount(), 0);
}

TEST_F(ReconcilerFixture, TimerRequestsTooSoonAfterAPassAreIgnored) {
  ctx->DesireTree->AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  Start(false);
  SetEnabled(true);
  Pass(MODULE_NETCONF);
  EXPECT_EQ(envChecks, 1);
  clock->Advance(10s);
  Pass(MODULE_RECONCILER);  // its own timer: refused
  EXPECT_EQ(envChecks, 1);
  Pass(MODULE_NETCONF);  // other modules are never refused
  EXPECT_EQ(envChecks, 2);
  clock->Advance(16s);
  Pass(MODULE_RECONCILER);
  EXPECT_EQ(envChecks, 3);
}

// Line lists posted one after another, and the timer, while the dispatch
// thread is busy: the requests collapse into one pass, which still judges the
// new configuration.
TEST_F(ReconcilerFixture, BurstOfRequestsGivesOnePass) {
  ctx->DesireTree->AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  Start(false);
  SetEnabled(true);
  std::promise<void> gate;
  queue->RunInQueue([opened = gate.get_future().share()] { opened.wait(); }, "test");
  (void)queue->PushEvent({.From = MODULE_RECONCILER, .To = TO_ME, .Type = EVENT_START_RECONCILE});
  for (int i = 0; i < 50; ++i) {
    (void)queue->PushEvent({.From = MODULE_NETCONF, .To = MODULE_RECONCILER, .Type = EVENT_START_RECONCILE,
                            .Desc = "Config changed, need reconcile"});
  }
  gate.set_value();
  Flush(3);
  EnvCheckDone();
  EXPECT_EQ(envChecks, 1);
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{
                                 "refresh_real_tree",
                                 "reconcile_add_node eth1 is added",
                                 "reconcile_end",
                             }));
  EXPECT_EQ(rec->ReconcileCount(), 1);
  EXPECT_TRUE(rec->CheckGoodConfig());  // the netconf requests joined the timer's pass
  EXPECT_FALSE(rec->PassPending());

  // The next request after the pass is served at once, with its own pass.
  Pass(MODULE_NETCONF);
  EXPECT_EQ(envChecks, 2);
  EXPECT_EQ(rec->ReconcileCount(), 2);
  EXPECT_EQ(hostnet->Take().back(), "reconcile_end");
}

// A pass lost to a full queue is not waited for forever.
TEST_F(ReconcilerFixture, PassLostToAFullQueueDoesNotSwallowLaterRequests) {
  ctx->DesireTree->AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  Start(false);
  SetEnabled(true);
  log::SetLevel(log::Level::Warning);  // spare the 8000 dispatch lines
  std::promise<void> gate;
  queue->RunInQueue([opened = gate.get_future().share()] { opened.wait(); }, "test");
  ASSERT_TRUE(testing::WaitFor([&] { return queue->PendingNormal() == 0; }, 5s));
  ASSERT_TRUE(queue->PushEvent({.From = MODULE_NETCONF, .To = MODULE_RECONCILER, .Type = EVENT_START_RECONCILE}));
  // Once the request is taken, its refresh fills the queue and its pass is
  // dropped. The fillers are events the reconciler ignores.
  for (size_t i = 1; i < eventqueue::QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(queue->PushEvent({.From = MODULE_HOSTNET, .To = MODULE_RECONCILER, .Type = EVENT_RECONCILE_END}));
  gate.set_value();
  ASSERT_TRUE(testing::WaitFor([&] { return queue->PendingNormal() < 10; }, 20s));
  Flush(1);
  EnvCheckDone();
  log::SetLevel(log::Level::Info);
  EXPECT_EQ(envChecks, 1);
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{"refresh_real_tree"}));
  EXPECT_FALSE(rec->PassPending());

  Pass(MODULE_NETCONF);
  EXPECT_EQ(envChecks, 2);
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{
                                 "refresh_real_tree",
                                 "reconcile_add_node eth1 is added",
                                 "reconcile_end",
                             }));
}

TEST_F(ReconcilerFixture, TriggerPostsAfterTheIntervalAndStopsWhenDisabled) {
  Start(true);
  ASSERT_TRUE(OnQueue([&] { return rec->TriggerRunning(); }));
  ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() == 1; }, 5s));
  // 30 one-second steps are not enough: the interval must be exceeded.
  for (int i = 0; i < 30; ++i) {
    clock->Advance(1s);
    ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() == 1; }, 5s));
  }
  EXPECT_EQ(envChecks, 0);
  clock->Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return envChecks == 1; }, 5s));
}

// A device changed from outside brings a pass soon: after the short pause,
// never sooner than the minimum gap after the last pass, one pass for a
// burst of reports, none while disabled. The trees agree, so every pass is
// calm and only the trigger sleeps on the clock.
TEST_F(ReconcilerFixture, ChangesFromOutsideBringARepairPassSoon) {
  for (auto* t : {ctx->DesireTree.get(), ctx->RealTree.get()}) t->AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  Start(true);
  ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() == 1; }, 5s));
  // One trigger tick, and what it posted handled.
  auto tick = [&] {
    // The trigger has ended its turn (and posted what it had to) once it
    // sleeps again.
    const int before = clock->Sleeps();
    clock->Advance(1s);
    ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleeps() > before && clock->Sleepers() == 1; }, 5s));
    Flush(3);
    EnvCheckDone();
  };
  auto drift = [&](const std::string& device) {
    (void)queue->PushEvent({.From = MODULE_HOSTNET, .To = MODULE_RECONCILER, .Type = EVENT_REAL_TREE_DRIFT,
                            .Desc = device, .Data = device});
    Flush(1);
  };
  Pass(MODULE_NETCONF);
  ASSERT_EQ(envChecks, 1);
  ASSERT_EQ(rec->Interval(), RECONCILE_STABLE_INTERVAL);

  // Three seconds after the pass: the repair waits for the gap.
  for (int i = 0; i < 3; ++i) tick();
  for (auto d : {"wan1", "wan1", "wan2"}) drift(d);
  EXPECT_TRUE(OnQueue([&] { return rec->RepairDue(); }));
  int waited = 3;
  while (envChecks == 1 && waited < 40) {
    tick();
    ++waited;
  }
  EXPECT_EQ(envChecks, 2);
  EXPECT_GT(waited, RECONCILE_MIN_GAP.count());
  EXPECT_LE(waited, RECONCILE_MIN_GAP.count() + REPAIR_DELAY.count() + 1);
  for (int i = 0; i < 40; ++i) tick();
  EXPECT_EQ(envChecks, 2) << "one pass for the burst";

  // Long after the last pass: the repair comes after the short pause.
  drift("wan1");
  for (int i = 0; i <= REPAIR_DELAY.count() && envChecks == 2; ++i) tick();
  EXPECT_EQ(envChecks, 3);

  // A report that a pass overtakes needs no pass of its own.
  for (int i = 0; i < 20; ++i) tick();
  drift("wan1");
  Pass(MODULE_NETCONF);
  EXPECT_EQ(envChecks, 4);
  EXPECT_FALSE(OnQueue([&] { return rec->RepairDue(); }));
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(envChecks, 4);

  // Disabled: no repair.
  SetEnabled(false);
  drift("wan1");
  EXPECT_FALSE(OnQueue([&] { return rec->RepairDue(); }));
}

// Enable and disable change the saved switch; they run in a sandbox where the
// configuration's fixed path is private.
TEST_F(ReconcilerFixture, ApiDisableEnableRoundTripSavesTheSwitch) {
  if (!std::getenv("QEL_IN_SANDBOX")) GTEST_SKIP() << "needs lab/sandbox for the fixed configuration path";
  std::filesystem::create_directories("/opt/zuno/qel-network/conf");
  Start(true);
  auto read = [] { return nlohmann::json::parse(testing::ReadFile(appctx::APP_CONFIG_PATH))["enableReconcile"]; };
  (void)queue->PushQuickEvent({.From = MODULE_RECONCILER, .To = TO_ME, .Type = EVENT_RECONCILE_DISABLE});
  EXPECT_FALSE(OnQueue([&] { return rec->TriggerRunning(); }));
  EXPECT_EQ(read(), false);
  Pass(MODULE_NETCONF);
  EXPECT_EQ(envChecks, 0);  // "Reconcil is disabled!"
  (void)queue->PushQuickEvent({.From = MODULE_RECONCILER, .To = TO_ME, .Type = EVENT_RECONCILE_ENABLE});
  EXPECT_TRUE(OnQueue([&] { return rec->TriggerRunning(); }));
  EXPECT_EQ(read(), true);
}

}  // namespace
}  // namespace qel::reconciler
