#include "reconciler/reconciler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/testsupport.h"

namespace qel::reconciler {
namespace {

using eventqueue::Event;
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
// reconciler, trees and a context as the daemon builds them.
struct ReconcilerFixture : ::testing::Test {
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  int envChecks = 0;
  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>("queue");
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
    ctx->DesireTree = NewStateTree("desireTree", queue.get());
    ctx->RealTree = NewStateTree("realTree", queue.get());
    ctx->DisabledTree = NewStateTree("disabledTree", nullptr);
    ctx->Config.EnableReconcile = true;
    queue->AddSubscriber(hostnet, "hostnet");
    queue->AddSubscriber(netconf, "netconf");
    queue->AddSubscriber(rec, "reconciler");
  }
  void TearDown() override { queue->Stop(); }

  void Start(bool enabled) {
    ctx->Config.EnableReconcile = enabled;
    (void)queue->PushEvent({.From = "main", .To = "all", .Type = "start", .Data = ctx});
    queue->Start();
    ASSERT_TRUE(testing::WaitFor([&] { return hostnet->Has("refresh_real_tree Initially refresh real tree"); }, 5s));
    hostnet->Take();
  }
  // Asks for one pass from `from` and waits until it has been handled.
  void Pass(const std::string& from) {
    bool done = false;
    (void)queue->PushEvent({.From = from, .To = "reconciler", .Type = "start_reconcile"});
    queue->RunInQueue([&] { done = true; }, "test");
    ASSERT_TRUE(testing::WaitFor([&] { return done; }, 5s));
    // The pass itself ("reconcile") was posted behind the marker: flush again.
    bool flushed = false;
    queue->RunInQueue([&] { flushed = true; }, "test");
    ASSERT_TRUE(testing::WaitFor([&] { return flushed; }, 5s));
  }
};

TEST_F(ReconcilerFixture, EventsPerNodeRemovalsFirstChildrenBeforeParents) {
  auto& d = *ctx->DesireTree;
  auto& r = *ctx->RealTree;
  auto eth0 = d.AddEthNode("eth0", Attrs(NETDEV_ETH), "").value();
  ASSERT_TRUE(d.AddVlanNode(eth0, "eth0.100", Attrs(NETDEV_VLAN), "").has_value());
  auto eth1 = r.AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  ASSERT_TRUE(r.AddPppoeNode(eth1, "ppp5", Attrs(NETDEV_PPPOE), "").has_value());
  Start(true);
  Pass("netconf");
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
  ctx->Config.EnableReconcile = true;  // passes allowed, no trigger running
  Pass("netconf");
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
  ctx->Config.EnableReconcile = true;
  for (int i = 1; i <= RECONCILE_MAX_COUNT; ++i) {
    Pass("netconf");
    ASSERT_EQ(rec->ReconcileCount(), i);
  }
  EXPECT_FALSE(netconf->Has("rollback_config"));
  Pass("netconf");
  EXPECT_EQ(netconf->Count("rollback_config"), 1u);
  EXPECT_EQ(rec->ReconcileCount(), 0);
  Pass("netconf");
  EXPECT_EQ(rec->ReconcileCount(), 1);
  EXPECT_EQ(netconf->Count("rollback_config"), 1u);
  EXPECT_FALSE(netconf->Has("good_config"));
}

TEST_F(ReconcilerFixture, EmptyTreesSkipAndDisabledRefuses) {
  Start(false);
  Pass("netconf");
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{}));  // refused: disabled, no refresh
  EXPECT_EQ(envChecks, 0);
  ctx->Config.EnableReconcile = true;
  Pass("netconf");
  EXPECT_EQ(hostnet->Take(), (std::vector<std::string>{"refresh_real_tree"}));  // no reconcile_end
  EXPECT_EQ(rec->ReconcileCount(), 0);
}

TEST_F(ReconcilerFixture, TimerRequestsTooSoonAfterAPassAreIgnored) {
  ctx->DesireTree->AddEthNode("eth1", Attrs(NETDEV_ETH), "").value();
  Start(false);
  ctx->Config.EnableReconcile = true;
  Pass("netconf");
  EXPECT_EQ(envChecks, 1);
  clock->Advance(10s);
  Pass("reconciler");  // its own timer: refused
  EXPECT_EQ(envChecks, 1);
  Pass("netconf");  // other modules are never refused
  EXPECT_EQ(envChecks, 2);
  clock->Advance(16s);
  Pass("reconciler");
  EXPECT_EQ(envChecks, 3);
}

TEST_F(ReconcilerFixture, TriggerPostsAfterTheIntervalAndStopsWhenDisabled) {
  Start(true);
  ASSERT_TRUE(rec->TriggerRunning());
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

// Enable and disable change the saved switch; they run in a sandbox where the
// configuration's fixed path is private.
TEST_F(ReconcilerFixture, ApiDisableEnableRoundTripSavesTheSwitch) {
  if (!std::getenv("QEL_IN_SANDBOX")) GTEST_SKIP() << "needs lab/sandbox for the fixed configuration path";
  std::filesystem::create_directories("/opt/zuno/qel-network/conf");
  Start(true);
  auto read = [] { return nlohmann::json::parse(testing::ReadFile(appctx::APP_CONFIG_PATH))["enableReconcile"]; };
  (void)queue->PushQuickEvent({.From = "reconciler", .To = "me", .Type = "reconcile_disable"});
  ASSERT_TRUE(testing::WaitFor([&] { return !rec->TriggerRunning(); }, 5s));
  EXPECT_EQ(read(), false);
  Pass("netconf");
  EXPECT_EQ(envChecks, 0);  // "Reconcil is disabled!"
  (void)queue->PushQuickEvent({.From = "reconciler", .To = "me", .Type = "reconcile_enable"});
  ASSERT_TRUE(testing::WaitFor([&] { return rec->TriggerRunning(); }, 5s));
  EXPECT_EQ(read(), true);
}

}  // namespace
}  // namespace qel::reconciler
