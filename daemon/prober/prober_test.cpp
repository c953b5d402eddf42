/*
 * Tests the prober at two levels. The plain tests call the conversion functions directly with
 * hand-made configurations, trees and figures, and need no threads or sockets. The ProberModule
 * tests run the whole module on a real event queue against the loopback device: the fixture wires
 * queue, trees, prober and a recording subscriber together, the test fills the trees, and only
 * then are the modules started. Results come back on the dispatch thread, so they are guarded by
 * mutexes and waited for with a time limit.
 */
#include "prober/prober.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "eventqueue/queue.h"
#include "statetree/statetree.h"
#include "support/testsupport.h"
#include "util/timefmt.h"

namespace qel::prober {
namespace {

using namespace std::chrono_literals;
using statetree::NetDevAttrs;

// Builds a device that is up. Each address in CIDR form goes to the IPv4 or the IPv6 list,
// depending on whether it converts to IPv4. The text must parse, since the result is dereferenced
// unchecked.
NetDevAttrs Attrs(int number, statetree::NodeAttrsMask mask, std::vector<const char*> addrs = {}) {
  NetDevAttrs a;
  a.Number = number;
  a.State = statetree::STATE_UP;
  a.AttrsMask = mask;
  for (const char* cidr : addrs) {
    auto ip = *statetree::ParseIPAddress(cidr);
    (statetree::IPTo4(ip.Ip).empty() ? a.IPv6Addrs : a.IPv4Addrs).push_back(ip);
  }
  return a;
}

// Set on nodes of the desired tree, these bits mark a device as a line to be checked. Real nodes
// get a mask of 0 in these tests, because LineSpecOf reads the mask from the desired node only.
constexpr auto kWant4 = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
constexpr auto kWant6 = statetree::NETDEV_ATTR_MASK_IPV6CONNECTED;

TEST(ProberSettings, TargetsAndLines) {
  // Covers each cut UrlHost makes: scheme, path, query, user part, port and brackets, as well as a
  // bare address and an empty text.
  struct UrlCase {
    const char* url;
    const char* host;
  } urls[] = {
      {"http://10.99.254.1/ip", "10.99.254.1"},
      {"http://10.99.254.1:8080", "10.99.254.1"},
      {"https://[2001:db8:99:fe::1]:8443/ip?x=1", "2001:db8:99:fe::1"},
      {"http://user@check.example:81/", "check.example"},
      {"192.0.2.9", "192.0.2.9"},
      {"", ""},
  };
  for (const auto& c : urls) EXPECT_EQ(UrlHost(c.url), c.host) << c.url;

  // Only the servers are set, so the interval, timeout and rules checked below are the
  // configuration's defaults.
  appctx::AppConfig cfg;
  cfg.TestV4Servers = {"http://10.99.254.1/ip", "http://10.99.254.2:81/"};
  cfg.TestV6Servers = {"http://[2001:db8:99:fe::1]/ip"};
  auto s = SettingsFromConfig(cfg);
  // The order is part of the expectation: IPv4 servers first, then IPv6, each in configured order.
  EXPECT_EQ(s.Targets, (std::vector<std::string>{"10.99.254.1", "10.99.254.2", "2001:db8:99:fe::1"}));
  EXPECT_EQ(s.Interval, 200ms);
  EXPECT_EQ(s.Timeout, 1000ms);
  EXPECT_EQ(s.Rules.DownRounds, 3);
  EXPECT_EQ(s.Rules.Hold, 10s);
  cfg.ProbeTargets = {"192.0.2.1"};
  // The zero must come through unchanged, since OnStart reads it as the sign to stay off.
  cfg.ProbeIntervalMs = 0;
  s = SettingsFromConfig(cfg);
  EXPECT_EQ(s.Targets, (std::vector<std::string>{"192.0.2.1"})) << "the setting replaces the test servers";
  EXPECT_EQ(s.Interval.count(), 0);

  // Which real nodes are lines, and from which addresses they are probed.
  auto desire = statetree::NewStateTree("desireTree", nullptr);
  // Both trees are made without a queue, so building them posts no events.
  auto real = statetree::NewStateTree("realTree", nullptr);
  ASSERT_TRUE(desire->AddEthNode("wan1", Attrs(1, kWant4 | kWant6), "t"));
  ASSERT_TRUE(desire->AddEthNode("wan2", Attrs(2, 0), "t"));
  // eth3 carries the IPv4 bit as well, so it is the VLAN child below, not a missing bit, that
  // keeps it from being a line.
  auto eth3 = *desire->AddEthNode("eth3", Attrs(0, kWant4), "t");
  ASSERT_TRUE(desire->AddVlanNode(eth3, "wan3", Attrs(3, kWant4), "t"));
  // The first case lists the link-local address ahead of the global one, so it passes only if the
  // search goes on after fe80::1 and takes 2001:db8:1::5.
  struct Case {
    const char* name;
    const char* device;
    NetDevAttrs attrs;
    std::optional<LineSpec> want;
  } cases[] = {
      {"line with both families", "wan1", Attrs(1, 0, {"203.0.113.5/24", "fe80::1/64", "2001:db8:1::5/64"}),
       LineSpec{"wan1", 1, "203.0.113.5", "2001:db8:1::5"}},
      {"line with a link-local address only", "wan1", Attrs(1, 0, {"fe80::1/64"}), std::nullopt},
      {"line without addresses", "wan1", Attrs(1, 0), std::nullopt},
      {"line the configuration does not check", "wan2", Attrs(2, 0, {"203.0.113.6/24"}), std::nullopt},
      {"parent of a line", "eth3", Attrs(0, 0, {"203.0.113.7/24"}), std::nullopt},
      {"device not in the configuration", "eth9", Attrs(0, 0, {"203.0.113.8/24"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto node = real->FindNodeByName(c.device);
    // Several cases use wan1, so the node left by the case before has to go first.
    if (node) (void)real->RemoveNode(node, "t");
    node = *real->AddEthNode(c.device, c.attrs, "t");
    EXPECT_EQ(LineSpecOf(node, desire.get()), c.want) << c.name;
  }
}

// The "probe" object of the status answer: the line's state is the worst of
// its families, a family in its recovery hold reads as down, figures
// without samples are null, other devices are left out.
TEST(ProberStatus, LineProbeJson) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1797552000));  // a whole minute
  // Makes one family's entry. The line-wide fields are the same in each entry, as LineProbeJson
  // takes them from whichever comes first.
  auto family = [&](int fam, LineState st, uint32_t changes) {
    LineQuality q;
    q.Device = "wan1";
    q.Number = 1;
    q.Family = fam;
    q.State = st;
    q.Since = t0 + 90s + 250ms;
    q.Changes = changes;
    // The values are picked to show the rounding: a loss of 12.345 becomes 12.3, 20456 us become
    // 20.46 ms and 1500 us become 1.5 ms. The loss is not derived from Probes and Lost here; it
    // only has to be passed through.
    q.Last10s = {.Probes = 100, .Lost = 50, .Rounds = 50, .LossPct = 12.345, .RttMedianUs = 20456,
                 .RttP95Us = 31000, .JitterUs = 1500};
    q.LineWorst = LineState::Down;
    q.LineSince = t0 + 90s + 250ms;
    q.LineChanges = 4;
    return q;
  };
  // State and Verdict differ on purpose: the output must say "down", from Verdict, and not show
  // the recovery.
  auto v4 = family(4, LineState::Recovering, 3);
  v4.Verdict = LineState::Down;
  // One minute with answers, one with every round lost and one with nothing judged, which gives
  // two numbers, then a null RTT, then two nulls.
  v4.Hour = {{t0, 20000, 0}, {t0 + 1min, -1, 100}, {t0 + 2min, -1, -1}};
  auto v6 = family(6, LineState::Up, 1);
  v6.Verdict = LineState::Up;
  // Same figures under another device name and with another line state, so an entry that slipped
  // through the device filter would be noticed.
  LineQuality other = v6;
  other.Device = "wan2";
  other.LineWorst = LineState::Up;

  auto j = LineProbeJson({v4, v6, other}, "wan1");
  // The entries carry 250 ms more than this; the status cuts the fraction off.
  const std::string since = util::FormatRFC3339(t0 + 90s);
  const std::string t = util::FormatRFC3339(t0), t1 = util::FormatRFC3339(t0 + 1min),
                    t2 = util::FormatRFC3339(t0 + 2min);
  const std::string last10 =
      R"({"probes":100,"lost":50,"lossPct":12.3,"rttMedianMs":20.46,"rttP95Ms":31.0,"jitterMs":1.5})";
  // Last5min is left at its defaults: the RTT figures turn into null, while the loss is a plain
  // 0.0.
  const std::string empty = R"({"probes":0,"lost":0,"lossPct":0.0,"rttMedianMs":null,"rttP95Ms":null,"jitterMs":null})";
  // Comparing the dumped text, not the parsed values, also pins the order of the keys.
  EXPECT_EQ(j.dump(),
            R"({"state":"down","since":")" + since + R"(","changes":4,)" +
                R"("ipv4":{"state":"down","since":")" + since + R"(","changes":3,"last10s":)" + last10 +
                R"(,"last5min":)" + empty + R"(,"hour":[{"t":")" + t + R"(","rttMs":20.0,"lossPct":0.0},)" +
                R"({"t":")" + t1 + R"(","rttMs":null,"lossPct":100.0},{"t":")" + t2 +
                R"(","rttMs":null,"lossPct":null}],"distrusted":false,"noTarget":false},)" + R"("ipv6":{"state":"up","since":")" + since +
                R"(","changes":1,"last10s":)" + last10 + R"(,"last5min":)" + empty + R"(,"hour":[],"distrusted":false,"noTarget":false}})");

  EXPECT_EQ(LineProbeJson({v4, v6}, "wan3"), nullptr) << "a device not probed";
  EXPECT_EQ(LineProbeJson({}, "wan1"), nullptr) << "the prober off";
  // An entry with nothing but a name: unknown state, a default time point that gives an empty
  // "since", and a family that is not 6.
  LineQuality fresh;
  fresh.Device = "wan4";
  auto never = LineProbeJson({fresh}, "wan4");
  EXPECT_EQ(never["state"], "unknown");
  EXPECT_EQ(never["since"], "") << "no change yet";
  EXPECT_FALSE(never.contains("ipv6"));
}

// Records the prober's announcements.
struct Recorder : eventqueue::Subscriber {
  void Notify(const eventqueue::Event& ev) override {
    if (ev.Type != eventqueue::EVENT_LINE_PROBE_STATE) return;
    // Notify runs on the queue's dispatch thread while the test reads from its own, hence the lock
    // here and in Get.
    std::lock_guard lk(mu);
    if (auto d = eventqueue::EventData<LineProbeState>(ev)) states.push_back({ev.From, *d});
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<std::pair<std::string, LineProbeState>> Get() {
    std::lock_guard lk(mu);
    return states;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, LineProbeState>> states;
};

// Wires a complete module around the loopback device. SetUp only connects the parts and leaves the
// queue unstarted, so that a test can still change the configuration and fill the trees before
// StartModules.
class ProberModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests probe through real sockets and so run only where the sandbox sets this variable.
    // GoogleTest still calls TearDown after a skip, so Stop is then called on a queue that was
    // never started.
    if (std::getenv("QEL_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs only under lab/sandbox";
    ctx->Queue = queue;
    // The trees need the queue to post their changes, and their names matter: the prober compares
    // an event's sender with the real tree's name.
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, queue.get());
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, queue.get());
    ctx->Config.TestV4Servers = {"http://127.0.0.1/ip"};
    // A short interval and hold keep the waits small; the target set above is loopback, so answers
    // need no network.
    ctx->Config.ProbeIntervalMs = 100;
    ctx->Config.ProbeHoldSec = 1;
    queue->AddSubscriber(prober, PROBER_NAME);
    // The recorder poses as another module, since verdict changes are addressed to the others and
    // not to the prober itself.
    queue->AddSubscriber(recorder, "flowctl");
  }
  void TearDown() override { queue->Stop(); }
  void StartModules() {
    queue->Start();
    (void)queue->PushEvent({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START,
                            .Data = ctx});
  }
  // Asks through the event, as another module would.
  std::optional<std::vector<LineQuality>> AskQuality() {
    // Result and mutex are shared with the callback, not locals captured by reference: if the wait
    // gives up after 5 s, the callback may still run later and must find them alive.
    auto got = std::make_shared<std::optional<std::vector<LineQuality>>>();
    auto mu = std::make_shared<std::mutex>();
    QualityCallback cb = [got, mu](const std::vector<LineQuality>& q) {
      std::lock_guard lk(*mu);
      *got = q;
    };
    (void)queue->PushEvent({.From = "flowctl", .To = PROBER_NAME, .Type = eventqueue::EVENT_GET_LINE_QUALITY,
                                 .Data = cb});
    // No answer in time gives nullopt, which is different from an answer with an empty list.
    if (!testing::WaitFor([&] { std::lock_guard lk(*mu); return got->has_value(); }, 5s)) return std::nullopt;
    std::lock_guard lk(*mu);
    return *got;
  }

  std::optional<std::vector<LineVerdict>> AskVerdicts() {
    auto got = std::make_shared<std::optional<std::vector<LineVerdict>>>();
    auto mu = std::make_shared<std::mutex>();
    VerdictCallback cb = [got, mu](const std::vector<LineVerdict>& v) {
      std::lock_guard lk(*mu);
      *got = v;
    };
    (void)queue->PushEvent({.From = "flowctl", .To = PROBER_NAME, .Type = eventqueue::EVENT_GET_LINE_VERDICTS, .Data = cb});
    if (!testing::WaitFor([&] { std::lock_guard lk(*mu); return got->has_value(); }, 5s)) return std::nullopt;
    std::lock_guard lk(*mu);
    return *got;
  }

  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>("queue");
  std::shared_ptr<appctx::AppContext> ctx = std::make_shared<appctx::AppContext>();
  std::shared_ptr<Prober> prober = std::make_shared<Prober>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// The module probes the lines the real tree holds at start and those that
// come later, announces their state to the other modules, answers quality
// questions, and lets a line go when its address or node goes.
TEST_F(ProberModule, FollowsTheLinesOfTheRealTree) {
  // lo plays the line: wanted in the desired tree, and with an address in the real one. Both nodes
  // exist before the start, so they are found by the walk in OnStart.
  ASSERT_TRUE(ctx->DesireTree->AddEthNode("lo", Attrs(7, kWant4), "netconf"));
  auto lo = *ctx->RealTree->AddEthNode("lo", Attrs(7, 0, {"127.0.0.1/8"}), "hostnet");
  // Has an address but no node in the desired tree, so it must not be probed.
  ASSERT_TRUE(ctx->RealTree->AddEthNode("eth9", Attrs(0, 0, {"127.0.0.2/8"}), "hostnet"));
  StartModules();

  ASSERT_TRUE(testing::WaitFor([&] { return !recorder->Get().empty(); }, 10s));
  // The first announcement has to be the step from unknown to up, as the loopback target answers
  // from the start.
  auto [from, st] = recorder->Get().front();
  EXPECT_EQ(from, "prober");
  EXPECT_EQ(st.Device, "lo");
  EXPECT_EQ(st.Number, 7);
  EXPECT_EQ(st.Family, 4);
  EXPECT_EQ(st.State, LineState::Up);
  EXPECT_EQ(st.Previous, LineState::Unknown);

  auto q = AskQuality();
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u) << "eth9 is no line";
  EXPECT_EQ((*q)[0].Device, "lo");
  EXPECT_EQ((*q)[0].Source, "127.0.0.1");
  auto v = AskVerdicts();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Device, "lo");
  EXPECT_EQ((*v)[0].Number, 7);
  EXPECT_EQ((*v)[0].Family, 4);
  EXPECT_EQ((*v)[0].State, LineState::Up);
  EXPECT_FALSE((*v)[0].Distrusted);
  EXPECT_NE((*v)[0].LastAnswer, std::chrono::steady_clock::time_point{});
  // A passing check of an up line changes nothing.
  (void)queue->PushEvent({.From = "reporter", .To = PROBER_NAME, .Type = eventqueue::EVENT_PROBE_DISTRUST,
                          .Data = ProbeDistrust{.Device = "lo", .Family = 4, .CheckStarted = std::chrono::steady_clock::now()}});
  // Relies on the queue delivering in order: the question was posted after the distrust event, so
  // the answer already reflects it.
  v = AskVerdicts();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].State, LineState::Up);
  auto j = QualityToJson((*q)[0]);
  EXPECT_EQ(j["state"], "up");
  EXPECT_EQ(j["number"], 7);
  EXPECT_TRUE(j["last5min"].contains("rttMedianMs"));

  // Without an address LineSpecOf yields nothing, and Follow takes the line out of the engine.
  ctx->RealTree->ChangeNodeAttrs(lo, Attrs(7, 0), "hostnet");
  EXPECT_TRUE(testing::WaitFor([&] { return prober->Quality().empty(); }, 5s)) << "no address, no probes";
  // Waited for separately, because the announcement reaches the recorder through the queue,
  // possibly after Quality is already empty.
  EXPECT_TRUE(testing::WaitFor([&] {
    auto all = recorder->Get();
    return all.back().second.State == LineState::Unknown && all.back().second.Previous == LineState::Up;
  }, 5s)) << "the path that went is announced";
  // The same node gets its address back and must be probed again, so that the removal below has a
  // line to end.
  ctx->RealTree->ChangeNodeAttrs(lo, Attrs(7, 0, {"127.0.0.1/8"}), "hostnet");
  EXPECT_TRUE(testing::WaitFor([&] { return prober->Quality().size() == 1; }, 5s));
  ASSERT_TRUE(ctx->RealTree->RemoveNode(lo, "hostnet"));
  EXPECT_TRUE(testing::WaitFor([&] { return prober->Quality().empty(); }, 5s));
}

TEST_F(ProberModule, IntervalZeroLeavesItOff) {
  // Everything else is set up as for a working line, so the zero interval alone keeps the prober
  // off.
  ctx->Config.ProbeIntervalMs = 0;
  ASSERT_TRUE(ctx->DesireTree->AddEthNode("lo", Attrs(7, kWant4), "netconf"));
  ASSERT_TRUE(ctx->RealTree->AddEthNode("lo", Attrs(7, 0, {"127.0.0.1/8"}), "hostnet"));
  StartModules();
  auto q = AskQuality();  // after the start event, on the same queue
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->empty());
  auto v = AskVerdicts();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  // No engine was made; the empty answers above came from the module itself.
  EXPECT_FALSE(prober->Running());
  // Time for about five rounds at the fixture's usual 100 ms, enough for a stray announcement to
  // show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(recorder->Get().empty());
}

}  // namespace
}  // namespace qel::prober
