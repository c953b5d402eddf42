// The flow-control module: API bodies, the debounce and the monitor on a
// manual clock, the pass in its order, and mode and feature switching with
// saves. The queue is not started: what the module posts stays queued and
// is counted. Runs in the sandbox: saving writes the configuration's fixed
// path.
#include "flow/flowcontrol.h"

#include <filesystem>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netlink/fake_netlink.h"
#include "prober/prober.h"
#include "report/verdicts_fake.h"
#include "support/testsupport.h"

namespace qel::flow {
namespace {

using namespace std::chrono_literals;
using eventqueue::Event;
using statetree::NetDevAttrs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(FlowApiBodies, FeatureListsAndModes) {
  struct Case {
    std::string body;
    std::string error;  // "" when accepted
  } features[] = {
      {R"(["tcp","udp","dns","all"])", ""},
      {R"(["tcp"])", ""},
      {R"([])", "no feature specified"},
      {R"(["tcp","TCP"])", "invalid feature: TCP"},
      {R"(["icmp","Udp"])", "invalid feature: icmp"},
      {R"({"tcp":true})", "json: cannot decode object into a list of features"},
      {R"(["tcp",1])", "json: cannot decode number into a feature name"},
      {R"(["tcp")", "json parse error: unexpected end of input at byte 7"},
      {"", "json parse error: unexpected end of input at byte 1"},
  };
  for (const auto& c : features) {
    auto r = ParseFeatureBody(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text, c.error) << c.body;
    }
  }
  EXPECT_THAT(*ParseFeatureBody(R"(["udp","tcp"])"), ElementsAre("udp", "tcp"));

  struct ModeCase {
    std::string body;
    LBMode want;
    std::string error;
  } modes[] = {
      {R"({"mode":"ecmp"})", LB_ECMP, ""},
      {R"({"mode":"iptables","x":"y"})", LB_IPTables, ""},
      {R"({"mode":"ECMP"})", LB_UNKNOWN, "invalid mode: ECMP"},
      {R"({"mode":""})", LB_UNKNOWN, "invalid mode: "},
      {R"({"other":"ecmp"})", LB_UNKNOWN, "no mode specified"},
      {R"({"mode":2})", LB_UNKNOWN, "json: cannot decode number into key \"mode\" of type string"},
      {R"(["ecmp"])", LB_UNKNOWN, "json: cannot decode array into a mode request"},
  };
  for (const auto& c : modes) {
    auto r = ParseModeBody(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body;
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text, c.error) << c.body;
    }
  }
}

TEST(LBModeText, ConfigWordAndText) {
  EXPECT_EQ(LBModeFromConfig("ecmp"), LB_ECMP);
  for (auto w : {"iptables", "", "ECMP", "other"}) EXPECT_EQ(LBModeFromConfig(w), LB_IPTables) << w;
  EXPECT_EQ(LBModeString(LB_ECMP), "ecmp");
  EXPECT_EQ(LBModeString(LB_IPTables), "iptables");
  EXPECT_EQ(LBModeString(static_cast<LBMode>(7)), "unknown");
}

class RecordingBalancer final : public MarkBalancer {
 public:
  std::vector<std::string> calls;
  void Check(int v, const statetree::StateTree&, const statetree::StateTree&, const BalanceFeatures& f,
             const report::LineUses* uses) override {
    std::string call = "check " + std::to_string(v) + (f.tcp ? " tcp" : "") + (f.udp ? " udp" : "") + (f.dns ? " dns" : "");
    // The vetoes the balance was given.
    if (uses)
      for (const auto& [dev, u] : *uses)
        if (u.Family(v).Veto != report::LineVeto::None) call += " " + dev + "=" + report::VetoString(u.Family(v).Veto);
    calls.push_back(call);
  }
  Result<void> Clear(int v) override {
    calls.push_back("clear " + std::to_string(v));
    return {};
  }
};

class FlowModule : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("/opt/zuno/qel-network/conf");
    fs::remove(appctx::APP_CONFIG_PATH);
    ctx->Queue = queue;
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, queue.get());
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, queue.get());
    ctx->ConnHistory = std::make_shared<common::ConnCheckHistory>();
    ctx->Config.MarvixHost = "h";
    ctx->Config.MarvixAuth = "a";
    ctx->Config.TestV4Servers = {"x"};
    ctx->Config.TestV6Servers = {"y"};
    ctx->Config.EnableTcpBalance = true;
  }
  void TearDown() override { log::SetSink(nullptr); }

  std::shared_ptr<FlowControl> Make(LBMode mode) {
    FlowControlOptions o;
    o.Netlink = nl;
    o.Clock = clock;
    o.Mark = mark;
    o.ReadSysctl = [this](const std::string& n) -> Result<std::string> {
      sysctlReads.push_back(n);
      return sysctlValue;
    };
    o.WriteSysctl = [this](const std::string& n, const std::string& v) -> Result<void> {
      sysctlWrites.push_back(n + "=" + v);
      return {};
    };
    o.FlushConntrack = [this](uint32_t m) -> Result<size_t> {
      flushed.push_back(m);
      return 3;
    };
    auto fc = std::make_shared<FlowControl>(eventqueue::MODULE_FLOWCTL, mode, o);
    fc->Notify({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
    return fc;
  }

  // A line in both trees; its real node's changes post node events.
  statetree::NodePtr AddLine(const std::string& name, int number, bool connected) {
    NetDevAttrs a;
    a.Number = number;
    a.Type = statetree::NETDEV_ETH;
    (void)ctx->DesireTree->AddEthNode(name, a, "netconf");
    a.IPv4Addrs.push_back(*statetree::ParseIPAddress("192.0.2." + std::to_string(number) + "/24"));
    a.Gateway4 = statetree::ParseIP("192.0.2.254");
    a.IPv4Connected = connected;
    return *ctx->RealTree->AddEthNode(name, a, "hostnet");
  }

  Event RealEvent(const char* type, const statetree::NodePtr& n, statetree::NodeAttrsMask mask = 0) {
    Event e{.From = eventqueue::TREE_REAL, .To = eventqueue::TO_OTHERS, .Type = type, .Data = n};
    if (mask) e.Extra = mask;
    return e;
  }

  size_t Checks() { return queue->PendingNormal(); }

  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
  std::shared_ptr<appctx::AppContext> ctx = std::make_shared<appctx::AppContext>();
  std::shared_ptr<netlink::FakeNetlink> nl = std::make_shared<netlink::FakeNetlink>();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<RecordingBalancer> mark = std::make_shared<RecordingBalancer>();
  std::shared_ptr<testing::LogCapture> logs = [] {
    auto c = std::make_shared<testing::LogCapture>();
    log::SetSink(c);
    return c;
  }();
  std::vector<std::string> sysctlReads, sysctlWrites;
  std::string sysctlValue = "2";
  std::vector<uint32_t> flushed;
};

TEST_F(FlowModule, BurstOfRealTreeEventsGivesOneCheckAfterFiveSeconds) {
  auto fc = Make(LB_IPTables);
  auto wan1 = AddLine("wan1", 1, true);
  auto wan2 = AddLine("wan2", 2, true);
  size_t before = Checks();  // the trees' own announcements
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan1, statetree::NETDEV_ATTR_MASK_IPV4));
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ADDED, wan2));
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan2, statetree::NETDEV_ATTR_MASK_STATE));
  EXPECT_TRUE(fc->TimerArmed());
  auto text = logs->Text();
  size_t waits = 0;
  for (size_t p = text.find("flow control checking is already triggered, just wait"); p != std::string::npos;
       p = text.find("flow control checking is already triggered, just wait", p + 1))
    ++waits;
  EXPECT_EQ(waits, 2u);
  testing::WaitFor([&] { return clock->Sleepers() >= 2; }, 2s);  // monitor and timer asleep
  clock->Advance(4900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Checks(), before);
  clock->Advance(100ms);
  ASSERT_TRUE(testing::WaitFor([&] { return Checks() == before + 1; }, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Checks(), before + 1);

  // The pass stops and clears the timer; the next event arms a new one.
  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_FALSE(fc->TimerArmed());
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ADDED, wan1));
  EXPECT_TRUE(fc->TimerArmed());
}

TEST_F(FlowModule, EventsFromDesireTreeOrAboutParentsArmNothing) {
  auto fc = Make(LB_IPTables);
  NetDevAttrs a;
  a.Type = statetree::NETDEV_ETH;
  auto eth0 = *ctx->RealTree->AddEthNode("eth0", a, "hostnet");
  (void)ctx->RealTree->AddVlanNode(eth0, "wan3", a, "hostnet");
  auto line = AddLine("wan1", 1, true);
  Event fromDesire = RealEvent(eventqueue::EVENT_NODE_ADDED, line);
  fromDesire.From = eventqueue::TREE_DESIRE;
  fc->Notify(fromDesire);
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, eth0, statetree::NETDEV_ATTR_MASK_STATE));
  // A leaf of the real tree whose desired node has children.
  auto desiredParent = *ctx->DesireTree->AddEthNode("eth5", a, "netconf");
  (void)ctx->DesireTree->AddVlanNode(desiredParent, "wan5", a, "netconf");
  auto realEth5 = *ctx->RealTree->AddEthNode("eth5", a, "hostnet");
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ADDED, realEth5));
  fc->Notify({.From = eventqueue::TREE_REAL, .Type = eventqueue::EVENT_NODE_ADDED, .Data = std::string("wan1")});
  EXPECT_FALSE(fc->TimerArmed());
}

TEST_F(FlowModule, PassRunsItsStepsInOrderAndSkipsOnEmptyTrees) {
  auto fc = Make(LB_IPTables);
  sysctlReads.clear();
  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_TRUE(logs->Has("Desire Tree and Real Tree are empty, skip flow control checking"));
  EXPECT_TRUE(sysctlReads.empty());
  EXPECT_TRUE(mark->calls.empty());

  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  nl->AddEthernet("wan1");
  nl->AddEthernet("wan2");
  sysctlValue = "1";
  logs->Take();
  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_THAT(sysctlWrites, ElementsAre("net.ipv4.conf.all.rp_filter=2"));
  EXPECT_THAT(mark->calls, ElementsAre("check 4 tcp", "check 6 tcp"));
  auto text = logs->Take();
  std::vector<size_t> at;
  for (auto step : {"Check sysctl", "Check default routes", "Check mark policy route (ipv4)",
                    "Check line route tables (ipv4)", "Check mark policy route (ipv6)", "Check line route tables (ipv6)"})
    at.push_back(text.find(step));
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i) EXPECT_LT(at[i - 1], at[i]) << i;
  }

  // ECMP mode runs the multipath check instead of the marks.
  auto ecmp = Make(LB_ECMP);
  mark->calls.clear();
  ecmp->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_TRUE(mark->calls.empty());
  int multipath = 0;
  for (auto& r : nl->routes) multipath += r.IsMultipath();
  EXPECT_EQ(multipath, 1);
}

// Lines removed down to none: the pass that finds both trees empty still
// takes their rules, tables and balance away; then there is nothing to do.
TEST_F(FlowModule, RemovedLinesLeaveNoRulesTablesOrBalance) {
  auto fc = Make(LB_IPTables);
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  nl->AddEthernet("wan1");
  nl->AddEthernet("wan2");
  auto pass = [&] { fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL}); };
  pass();
  auto inTables = [&] {
    size_t n = 0;
    for (auto& r : nl->routes) n += r.table == 17 || r.table == 18;
    return n;
  };
  ASSERT_EQ(inTables(), 6u);
  ASSERT_EQ(nl->rules.size(), 6u);  // mark and source rules of IPv4, mark rules of IPv6

  for (const char* name : {"wan1", "wan2"}) {
    ASSERT_TRUE(ctx->DesireTree->RemoveNode(ctx->DesireTree->FindNodeByName(name), "netconf"));
    ASSERT_TRUE(ctx->RealTree->RemoveNode(ctx->RealTree->FindNodeByName(name), "hostnet"));
  }
  mark->calls.clear();
  logs->Take();
  pass();
  EXPECT_EQ(inTables(), 0u);
  EXPECT_THAT(nl->rules, ::testing::IsEmpty());
  EXPECT_THAT(mark->calls, ElementsAre("clear 4", "clear 6"));
  EXPECT_FALSE(logs->Has("skip flow control checking"));

  mark->calls.clear();
  pass();
  EXPECT_TRUE(logs->Has("Desire Tree and Real Tree are empty, skip flow control checking"));
  EXPECT_TRUE(mark->calls.empty());
}

// Features by mode: which flags end up set, whether a check is posted and
// whether the balance is cleared at once. The configuration is saved always.
TEST_F(FlowModule, EnableAndDisableFeatures) {
  struct Case {
    const char* name;
    LBMode mode;
    bool enable;
    std::array<bool, 3> before;  // tcp udp dns
    std::vector<std::string> names;
    std::array<bool, 3> after;
    bool check;
    std::vector<std::string> clears;
  } cases[] = {
      {"enable udp", LB_IPTables, true, {true, false, false}, {"udp"}, {true, true, false}, true, {}},
      {"enable what is on", LB_IPTables, true, {true, false, false}, {"tcp"}, {true, false, false}, false, {}},
      {"enable all", LB_IPTables, true, {true, true, true}, {"all"}, {true, true, true}, true, {}},
      {"unknown name", LB_IPTables, true, {false, false, false}, {"icmp"}, {false, false, false}, false, {}},
      {"ecmp enables all", LB_ECMP, true, {false, false, false}, {"dns"}, {true, true, true}, true, {}},
      {"disable what is off", LB_IPTables, false, {false, true, false}, {"tcp"}, {false, true, false}, false, {}},
      {"disable tcp, udp stays", LB_IPTables, false, {true, true, false}, {"tcp"}, {false, true, false}, true, {}},
      {"disable the last", LB_IPTables, false, {true, false, false}, {"tcp"}, {false, false, false}, false,
       {"clear 4", "clear 6"}},
      {"ecmp disables all", LB_ECMP, false, {true, false, false}, {"udp"}, {false, false, false}, false, {}},
  };
  for (const auto& c : cases) {
    auto fc = Make(c.mode);
    mark->calls.clear();
    fs::remove(appctx::APP_CONFIG_PATH);
    ctx->Config.EnableTcpBalance = c.before[0];
    ctx->Config.EnableUdpBalance = c.before[1];
    ctx->Config.EnableDnsBalance = c.before[2];
    size_t before = Checks();
    fc->Notify({.From = fc->Name,
                .To = eventqueue::TO_ME,
                .Type = c.enable ? eventqueue::EVENT_ENABLE_FLOW_BALANCE : eventqueue::EVENT_DISABLE_FLOW_BALANCE,
                .Data = c.names});
    std::array<bool, 3> after{ctx->Config.EnableTcpBalance, ctx->Config.EnableUdpBalance,
                              ctx->Config.EnableDnsBalance};
    EXPECT_EQ(after, c.after) << c.name;
    EXPECT_EQ(Checks() - before, c.check ? 1u : 0u) << c.name;
    EXPECT_EQ(mark->calls, c.clears) << c.name;
    EXPECT_TRUE(fs::exists(appctx::APP_CONFIG_PATH)) << c.name;
  }
}

TEST_F(FlowModule, SwitchingModesClearsTheOtherModeAndSaves) {
  auto w1 = AddLine("wan1", 1, true);
  auto w2 = AddLine("wan2", 2, true);
  int i1 = nl->AddEthernet("wan1").index;
  int i2 = nl->AddEthernet("wan2").index;
  netlink::Route mp;
  mp.priority = 5;
  mp.protocol = netlink::PROTO_STATIC;
  mp.nexthops = {{i1, "192.0.2.254", 1}, {i2, "192.0.2.254", 1}};
  nl->routes.push_back(mp);

  auto fc = Make(LB_IPTables);
  size_t before = Checks();
  fc->Notify({.From = fc->Name, .Type = eventqueue::EVENT_SET_FLOW_BALANCE_MODE, .Data = LB_ECMP});
  EXPECT_THAT(mark->calls, ElementsAre("clear 4", "clear 6"));
  EXPECT_EQ(fc->Mode(), LB_ECMP);
  EXPECT_EQ(Checks(), before + 1);
  EXPECT_THAT(testing::ReadFile(appctx::APP_CONFIG_PATH), HasSubstr("\"balanceMode\": \"ecmp\""));
  EXPECT_EQ(nl->routes.size(), 1u) << "the multipath route is not the mark mode's";

  // The same mode again clears nothing but saves and checks.
  mark->calls.clear();
  fs::remove(appctx::APP_CONFIG_PATH);
  fc->Notify({.From = fc->Name, .Type = eventqueue::EVENT_SET_FLOW_BALANCE_MODE, .Data = LB_ECMP});
  EXPECT_TRUE(mark->calls.empty());
  EXPECT_EQ(nl->routes.size(), 1u);
  EXPECT_TRUE(fs::exists(appctx::APP_CONFIG_PATH));
  EXPECT_EQ(Checks(), before + 2);

  fc->Notify({.From = fc->Name, .Type = eventqueue::EVENT_SET_FLOW_BALANCE_MODE, .Data = LB_IPTables});
  EXPECT_TRUE(nl->routes.empty()) << "ECMP route removed on the way back";
  EXPECT_TRUE(mark->calls.empty());
  EXPECT_THAT(testing::ReadFile(appctx::APP_CONFIG_PATH), HasSubstr("\"balanceMode\": \"iptables\""));
  (void)w1;
  (void)w2;
}

// A line that stops reaching the internet is checked after the short delay,
// and with flushDeadLineConns its marked connections go after the pass.
TEST_F(FlowModule, LostLineIsCheckedSoonerAndItsConnectionsFlushed) {
  auto fc = Make(LB_IPTables);
  auto wan3 = AddLine("wan3", 3, true);
  nl->AddEthernet("wan3");
  size_t before = Checks();
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ADDED, wan3));  // 5 s timer
  auto a = *wan3->Attrs();
  a.IPv4Connected = false;
  ctx->RealTree->ChangeNodeAttrs(wan3, a, "reporter");
  before = Checks();
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan3, statetree::NETDEV_ATTR_MASK_IPV4CONNECTED));
  testing::WaitFor([&] { return clock->Sleepers() >= 2; }, 2s);
  clock->Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return Checks() == before + 1; }, 2s));

  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_TRUE(flushed.empty()) << "off by default";

  ctx->Config.FlushDeadLineConns = true;
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan3, statetree::NETDEV_ATTR_MASK_IPV4CONNECTED));
  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_THAT(flushed, ElementsAre(3u + 16u));
  EXPECT_TRUE(logs->Has("flushed 3 tracked connections of line wan3 (mark 0x13)"));

  // Once flushed, the next pass leaves the conntrack table alone.
  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_EQ(flushed.size(), 1u);

  // A line back before the pass keeps its connections.
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan3, statetree::NETDEV_ATTR_MASK_IPV4CONNECTED));
  a.IPv4Connected = true;
  ctx->RealTree->ChangeNodeAttrs(wan3, a, "reporter");
  fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
  EXPECT_EQ(flushed.size(), 1u);
}

// The line probes' verdicts are read when the pass runs (and when a change
// event wakes the module): a vetoed line loses its good route and its map
// slots at once, on the quick queue, while its connected flag stays as its
// check set it; a down line's connections are flushed, a degraded one's are
// not. A wake-up that changes no veto runs no pass; when the probes pass
// again the line is used again in the next pass.
TEST_F(FlowModule, ProbeVetoesAreReadAtPassTime) {
  ctx->Config.FlushDeadLineConns = true;
  auto prober = report::FakeVerdicts::On(*queue);
  auto fc = Make(LB_IPTables);
  std::map<std::string, int> index;
  for (int n = 1; n <= 3; ++n) {
    const std::string dev = "wan" + std::to_string(n);
    AddLine(dev, n, true);
    index[dev] = nl->AddEthernet(dev).index;
    ctx->ConnHistory->PushResult({.Time = std::chrono::system_clock::now(), .Device = dev, .V4Connected = true});
  }
  auto pass = [&] { fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL}); };
  auto good = [&](const std::string& dev) {
    for (auto& r : nl->routes)
      if (r.ifindex == index[dev] && r.IsDefault() && r.priority >= 10 && r.priority <= 99) return true;
    return false;
  };
  auto wake = [&](const char* dev, prober::LineState st) {
    fc->Notify({.From = prober::PROBER_NAME,
                .To = eventqueue::TO_OTHERS,
                .Type = eventqueue::EVENT_LINE_PROBE_STATE,
                .Data = prober::LineProbeState{.Device = dev, .Number = 0, .Family = 4, .State = st}});
  };
  pass();
  ASSERT_TRUE(good("wan1") && good("wan2") && good("wan3"));
  clock->Advance(1s);

  prober->Set("wan1", 4, prober::LineState::Down);
  prober->Set("wan2", 4, prober::LineState::Degraded);
  prober->Set("wan3", 4, prober::LineState::Up);
  const size_t quick = queue->PendingQuick();
  wake("wan1", prober::LineState::Down);
  wake("wan2", prober::LineState::Degraded);
  EXPECT_EQ(queue->PendingQuick(), quick + 1) << "one pass for the burst";
  EXPECT_FALSE(fc->TimerArmed());
  mark->calls.clear();
  pass();
  EXPECT_THAT(mark->calls, ElementsAre("check 4 tcp wan1=down wan2=degraded", "check 6 tcp"));
  EXPECT_THAT(flushed, ElementsAre(1u + 16u)) << "the down line only";
  EXPECT_FALSE(good("wan1"));
  EXPECT_FALSE(good("wan2"));
  EXPECT_TRUE(good("wan3"));
  EXPECT_TRUE(ctx->RealTree->FindNodeByName("wan1")->AttrsView()->IPv4Connected) << "the check's flag stays";

  // The same verdicts again: nothing to do.
  clock->Advance(1s);
  wake("wan1", prober::LineState::Down);
  EXPECT_EQ(queue->PendingQuick(), quick + 1);
  EXPECT_FALSE(fc->TimerArmed());

  // wan3 dies: the degraded wan2 is the last usable line and is used again
  // in the same pass that takes wan3 out.
  prober->Set("wan3", 4, prober::LineState::Down);
  wake("wan3", prober::LineState::Down);
  EXPECT_EQ(queue->PendingQuick(), quick + 2);
  mark->calls.clear();
  pass();
  EXPECT_THAT(mark->calls, ElementsAre("check 4 tcp wan1=down wan3=down", "check 6 tcp"));
  EXPECT_TRUE(good("wan2"));
  EXPECT_FALSE(good("wan3"));
  EXPECT_THAT(flushed, ElementsAre(1u + 16u, 3u + 16u)) << "a line down since the last pass is not flushed twice";

  // The probes pass again: with its check connected the line is used at once.
  clock->Advance(1s);
  for (const char* dev : {"wan1", "wan2", "wan3"}) prober->Set(dev, 4, prober::LineState::Up);
  wake("wan1", prober::LineState::Up);
  EXPECT_EQ(queue->PendingQuick(), quick + 3);
  mark->calls.clear();
  pass();
  EXPECT_THAT(mark->calls, ElementsAre("check 4 tcp", "check 6 tcp"));
  EXPECT_TRUE(good("wan1") && good("wan2") && good("wan3"));
  EXPECT_TRUE(fc->AppliedVetoes().empty());
  EXPECT_EQ(prober->queries, 9) << "one query per pass and per wake-up";

  // Every line down at once (targets that stopped answering ping, or the
  // box's own upstream): no line is better, so none loses its connections.
  clock->Advance(1s);
  for (const char* dev : {"wan1", "wan2", "wan3"}) prober->Set(dev, 4, prober::LineState::Down);
  wake("wan2", prober::LineState::Down);
  mark->calls.clear();
  pass();
  EXPECT_THAT(mark->calls, ElementsAre("check 4 tcp wan1=down wan2=down wan3=down", "check 6 tcp"));
  EXPECT_EQ(flushed.size(), 2u);
}

// A flapping carrier: every loss asks for a pass at once, but within the
// window after a pass the losses of a burst give one pass at its end.
// Passes are counted over 10 s of flapping at several rates; the last flap
// always gets its pass.
TEST_F(FlowModule, FlappingCarrierGivesBoundedPasses) {
  struct Case {
    std::chrono::milliseconds period;  // down, then up half a period later
  } cases[] = {{200ms}, {100ms}, {40ms}, {20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period.count());
    auto fc = Make(LB_IPTables);
    if (!ctx->RealTree->FindNodeByName("wan1")) {
      AddLine("wan1", 1, true);
      AddLine("wan2", 2, true);
    }
    auto wan1 = ctx->RealTree->FindNodeByName("wan1");
    ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() >= 1; }, 2s));  // the monitor
    const int passes0 = fc->Passes();
    size_t quick = queue->PendingQuick(), normal = queue->PendingNormal();
    // Runs the passes the module asked for, as the dispatch thread would.
    auto serve = [&] {
      if (fc->TimerArmed()) ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() >= 2; }, 2s));
      if (queue->PendingQuick() > quick) {
        quick = queue->PendingQuick();
        fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
      }
    };
    auto tick = [&](std::chrono::milliseconds d) {
      bool due = fc->TimerArmed() && fc->TimerDeadline() <= clock->Now() + d;
      clock->Advance(d);
      if (due) {
        ASSERT_TRUE(testing::WaitFor([&] { return queue->PendingNormal() > normal; }, 2s));
        normal = queue->PendingNormal();
        fc->Notify({.From = fc->Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_FLOW_CONTROL});
      }
      normal = queue->PendingNormal();
    };
    auto carrier = [&](bool up) {
      auto a = *wan1->Attrs();
      a.State = up ? statetree::STATE_UP : statetree::STATE_DOWN;
      a.IPv4Connected = up;  // a loss clears it, a check passes after the carrier returns
      ctx->RealTree->ChangeNodeAttrs(wan1, a, "hostnet");
      fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan1,
                           statetree::NETDEV_ATTR_MASK_STATE | statetree::NETDEV_ATTR_MASK_IPV4CONNECTED));
      normal = queue->PendingNormal();
      serve();
    };
    const auto step = 10ms;
    int flaps = 0;
    for (auto t = 0ms; t < 10s; t += step) {
      if (t % c.period == 0ms) {
        carrier(false);
        ++flaps;
        if (flaps == 1) EXPECT_EQ(fc->Passes(), passes0 + 1) << "the first loss runs its pass at once";
      } else if (t % c.period == c.period / 2) {
        carrier(true);
      }
      tick(step);
    }
    // The window after the last loss ends with a pass.
    for (int i = 0; i < 20; ++i) tick(step);
    const int passes = fc->Passes() - passes0;
    std::cout << "[ figures ] carrier down/up every " << c.period.count() << " ms for 10 s: " << flaps
              << " losses, " << passes << " passes\n";
    EXPECT_LE(passes, 10200 / 150 + 1) << flaps << " losses";  // one per window at most
    EXPECT_GE(passes, std::min(flaps, 10 * 1000 / 200)) << "every loss is served within the window";
    carrier(true);
    tick(6s);  // the debounce of the last return
  }
}

// A carrier loss takes the same quick way as a probe verdict; a failed check
// keeps its short debounce.
TEST_F(FlowModule, CarrierLossRunsThePassAtOnce) {
  auto fc = Make(LB_IPTables);
  auto wan1 = AddLine("wan1", 1, true);
  auto wan2 = AddLine("wan2", 2, true);
  const size_t quick = queue->PendingQuick();
  auto a = *wan1->Attrs();
  a.State = statetree::STATE_DOWN;
  a.IPv4Connected = false;
  ctx->RealTree->ChangeNodeAttrs(wan1, a, "reporter");
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan1, statetree::NETDEV_ATTR_MASK_IPV4CONNECTED));
  EXPECT_EQ(queue->PendingQuick(), quick + 1);
  EXPECT_FALSE(fc->TimerArmed());

  auto b = *wan2->Attrs();
  b.IPv4Connected = false;
  ctx->RealTree->ChangeNodeAttrs(wan2, b, "reporter");
  fc->Notify(RealEvent(eventqueue::EVENT_NODE_ATTR_CHANGED, wan2, statetree::NETDEV_ATTR_MASK_IPV4CONNECTED));
  EXPECT_EQ(queue->PendingQuick(), quick + 1);
  EXPECT_TRUE(fc->TimerArmed());
}

// Listings of the lines' tracked connections, one per second: a line whose
// connections first seen in one listing are still unanswered in the next is
// named when other lines answer theirs, once per quiet time.
TEST(UnansweredWatch, NamesALineOnlyWhileOthersAnswer) {
  // Per listing and line mark: connections new in it (ids from a counter),
  // and whether those of the listing before got their replies by now.
  struct Line {
    uint32_t mark;
    int fresh;
    bool replies;
    bool gone = false;  // those of the listing before are gone (refused, closed)
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Line>> listings;
    std::vector<std::vector<uint32_t>> named;  // per listing
  } cases[] = {
      {"a line that answers nothing beside one that answers",
       {{{0x11, 6, false}, {0x12, 6, true}}, {{0x11, 6, false}, {0x12, 6, true}}, {{0x11, 6, false}, {0x12, 6, true}}},
       {{}, {0x11}, {}}},
      {"named again after the quiet time",
       std::vector<std::vector<Line>>(8, {{0x11, 6, false}, {0x12, 6, true}, {0x13, 6, true}}),
       {{}, {0x11}, {}, {}, {}, {}, {0x11}, {}}},
      {"no line answers (the box's own upstream)",
       {{{0x11, 6, false}, {0x12, 6, false}}, {{0x11, 6, false}, {0x12, 6, false}}},
       {{}, {}}},
      {"too few unanswered", {{{0x11, 4, false}, {0x12, 6, true}}, {{0x11, 4, false}, {0x12, 6, true}}}, {{}, {}}},
      {"the other line's connections are refused and gone",
       {{{0x11, 6, false}, {0x12, 6, true}}, {{0x11, 6, false}, {0x12, 6, true, true}}},
       {{}, {0x11}}},
      {"the other line answers too few", {{{0x11, 6, false}, {0x12, 3, true}}, {{0x11, 6, false}, {0x12, 3, true}}},
       {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnansweredWatch watch;
    uint32_t nextId = 1;
    std::vector<TrackedConn> previous;
    for (size_t i = 0; i < c.listings.size(); ++i) {
      std::vector<TrackedConn> listing;
      for (const auto& line : c.listings[i]) {
        // Those of the listing before: still there, replied or not.
        for (auto conn : previous) {
          if (conn.Mark != line.mark || line.gone) continue;
          conn.Replied = conn.Replied || line.replies;
          listing.push_back(conn);
        }
        for (int k = 0; k < line.fresh; ++k) listing.push_back({nextId++, line.mark, false});
      }
      std::vector<uint32_t> named;
      for (const auto& f : watch.Feed(listing)) named.push_back(f.Mark);
      EXPECT_EQ(named, c.named[i]) << "listing " << i;
      previous = listing;
    }
  }
  // An id the kernel handed to a connection of another line is a new one.
  UnansweredWatch watch;
  std::vector<TrackedConn> a, b;
  for (uint32_t id = 1; id <= 6; ++id) {
    a.push_back({id, 0x11, false});
    a.push_back({id + 100, 0x12, false});
    b.push_back({id, 0x13, false});
    b.push_back({id + 100, 0x12, true});
  }
  watch.Feed(a);
  EXPECT_TRUE(watch.Feed(b).empty());
}

// A line named by the watch gets one urgent check asked of the reporter,
// when it is in use; in ECMP mode nothing is watched.
TEST_F(FlowModule, UnansweredConnectionsAskForACheckOfTheLine) {
  auto fc = Make(LB_IPTables);
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  AddLine("wan3", 3, false);
  auto listing = [](int round, uint32_t deadMark) {
    std::vector<TrackedConn> out;
    for (uint32_t mark : {0x11u, 0x12u, 0x13u}) {
      for (int r : {round - 1, round}) {
        if (r < 0) continue;
        for (uint32_t k = 0; k < 8; ++k)
          out.push_back({mark * 1000 + static_cast<uint32_t>(r) * 10 + k, mark, r < round && mark != deadMark});
      }
    }
    return out;
  };
  auto asked = [&] {
    std::vector<std::string> out;
    std::istringstream text(logs->Text());
    for (std::string line; std::getline(text, line);)
      if (line.find("ask for a check") != std::string::npos) out.push_back(line.substr(line.find("line ")));
    return out;
  };
  const size_t quick = queue->PendingQuick();
  fc->OnConntrackListing(listing(0, 0x12));
  fc->OnConntrackListing(listing(1, 0x12));
  EXPECT_EQ(queue->PendingQuick(), quick + 1);
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_THAT(asked()[0], HasSubstr("line wan2: 8 of its new connections went unanswered"));
  // wan3 is not connected: nothing to learn from its traffic.
  fc->OnConntrackListing(listing(2, 0x13));
  fc->OnConntrackListing(listing(3, 0x13));
  EXPECT_EQ(queue->PendingQuick(), quick + 1);

  auto ecmp = Make(LB_ECMP);
  ecmp->OnConntrackListing(listing(0, 0x12));
  ecmp->OnConntrackListing(listing(1, 0x12));
  EXPECT_EQ(queue->PendingQuick(), quick + 1);
}

// The monitor posts a check every 45 s and, while reporting is off, asks the
// reporter for checks of all lines at the connectivity interval.
TEST_F(FlowModule, MonitorPostsChecksAndConnectivityRequests) {
  ctx->Config.ConnCheckIntervalSec = 10;
  auto fc = Make(LB_IPTables);
  ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleeps() >= 1; }, 2s));
  // One turn of the monitor per step; the count is what is queued.
  auto step = [&](std::chrono::seconds d, size_t want) {
    int sleeps = clock->Sleeps();
    clock->Advance(d);
    EXPECT_TRUE(testing::WaitFor([&] { return clock->Sleeps() > sleeps; }, 2s));
    EXPECT_EQ(Checks(), want);
  };
  step(10s, 1);  // connectivity request
  step(10s, 2);
  step(10s, 3);
  step(10s, 4);
  step(5s, 5);  // the 45 s check
}

}  // namespace
}  // namespace qel::flow
