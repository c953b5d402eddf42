// Default routes, policy rules, line tables and the ECMP route against the
// in-memory netlink, with trees the tests fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flow/defroute.h"
#include "flow/ecmp.h"
#include "flow/iptables_balance.h"
#include "flow/policyroute.h"
#include "netlink/fake_netlink.h"

namespace qel::flow {
namespace {

using namespace std::chrono_literals;
using netlink::FakeNetlink;
using netlink::Route;
using netlink::Rule;
using statetree::NetDevAttrs;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

Route Default(int ifindex, std::string gw, uint32_t metric, int family = AF_INET) {
  Route r;
  r.family = family;
  r.gateway = std::move(gw);
  r.ifindex = ifindex;
  r.priority = metric;
  return r;
}

// One line: desired leaf N, real node with address and gateway.
struct LineSpec {
  std::string name;
  int number;
  std::string addr;     // "192.0.2.10/24"; "" for none
  std::string gateway;  // "" for none
  std::string addr6 = "";
  std::string gateway6 = "";
  bool connected = false;
};

class Fixture : public ::testing::Test {
 protected:
  std::shared_ptr<statetree::StateTree> desire = statetree::NewStateTree("desireTree", nullptr);
  std::shared_ptr<statetree::StateTree> real = statetree::NewStateTree("realTree", nullptr);
  common::ConnCheckHistory history;
  common::TimePoint now = std::chrono::system_clock::now();
  FakeNetlink nl;
  log::Logger logger{"flowctl"};

  FlowEnv Env() { return FlowEnv{nl, *desire, *real, history, now, logger}; }

  int Add(const LineSpec& l) {
    NetDevAttrs d;
    d.Number = l.number;
    d.Type = statetree::NETDEV_ETH;
    EXPECT_TRUE(desire->AddEthNode(l.name, d, "").has_value());
    NetDevAttrs r = d;
    if (!l.addr.empty()) r.IPv4Addrs.push_back(*statetree::ParseIPAddress(l.addr));
    if (!l.gateway.empty()) r.Gateway4 = statetree::ParseIP(l.gateway);
    if (!l.addr6.empty()) r.IPv6Addrs.push_back(*statetree::ParseIPAddress(l.addr6));
    if (!l.gateway6.empty()) r.Gateway6 = statetree::ParseIP(l.gateway6);
    r.IPv4Connected = l.connected && !l.addr.empty();
    r.IPv6Connected = l.connected && !l.addr6.empty();
    EXPECT_TRUE(real->AddEthNode(l.name, r, "").has_value());
    return nl.AddEthernet(l.name).index;
  }

  void Connected(const std::string& dev, std::chrono::seconds ago) {
    common::ConnCheckResult res;
    res.Device = dev;
    res.Time = now - ago;
    res.V4Connected = true;
    history.PushResult(res);
  }

  std::vector<uint32_t> MetricsOf(int ifindex, int family = AF_INET) {
    std::vector<uint32_t> out;
    for (auto& r : nl.routes)
      if (r.family == family && r.table == netlink::TABLE_MAIN && r.IsDefault() && r.ifindex == ifindex)
        out.push_back(r.priority);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---------------------------------------------------------------------------
// Default routes

TEST(FreeMetric, LowestUnusedInRangeOrError) {
  std::vector<Route> routes = {Default(2, "", 10), Default(3, "", 12), Default(4, "", 400), Default(5, "", 0)};
  EXPECT_EQ(FreeMetric(routes, METRIC_GOOD), 11u);
  EXPECT_EQ(FreeMetric(routes, METRIC_BASE), 401u);
  EXPECT_EQ(FreeMetric({}, METRIC_UNMANAGED), 100u);
  std::vector<Route> full;
  for (uint32_t m = 10; m <= 99; ++m) full.push_back(Default(2, "", m));
  auto r = FreeMetric(full, METRIC_GOOD);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "no free metric between 10 and 99");
}

// The walk over one line's default routes, per metric range.
TEST(DefaultRouteWalk, KeepsFirstMatchingPerRangeAndRemovesTheRest) {
  const std::string gw = "192.0.2.1";
  struct Case {
    const char* name;
    std::vector<Route> routes;
    bool ppp;
    bool good;
    bool keptGood, keptBase;
    std::vector<std::pair<uint32_t, std::string>> removed;
  } cases[] = {
      {"good line, one of each", {Default(2, gw, 10), Default(2, gw, 400)}, false, true, true, true, {}},
      {"bad line loses its good route", {Default(2, gw, 10), Default(2, gw, 400)}, false, false, false, true,
       {{10, "Remove bad line route"}}},
      {"duplicates in both ranges",
       {Default(2, gw, 11), Default(2, gw, 12), Default(2, gw, 401), Default(2, gw, 402)}, false, true, true, true,
       {{12, "Remove duplicated good default route"}, {402, "Remove duplicated base default route"}}},
      {"changed gateway: old routes go",
       {Default(2, "192.0.2.254", 10), Default(2, "192.0.2.254", 400)}, false, true, false, false,
       {{10, "Remove duplicated good default route"}, {400, "Remove duplicated base default route"}}},
      {"ppp keeps the first whatever its gateway", {Default(2, "", 10), Default(2, "10.0.0.1", 11), Default(2, "", 500)},
       true, true, true, true, {{11, "Remove duplicated good default route"}}},
      {"other metrics are left alone", {Default(2, gw, 0), Default(2, gw, 100), Default(2, gw, 10000)}, false, true,
       false, false, {}},
  };
  for (const auto& c : cases) {
    auto w = WalkLineDefaultRoutes(c.routes, gw, c.ppp, c.good);
    EXPECT_EQ(w.keptGood, c.keptGood) << c.name;
    EXPECT_EQ(w.keptBase, c.keptBase) << c.name;
    std::vector<std::pair<uint32_t, std::string>> removed;
    for (auto& r : w.removals) removed.emplace_back(r.route.priority, r.reason);
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

TEST_F(Fixture, GoodLinesGetDistinctGoodMetricsAndStaleResultsLoseThem) {
  int w1 = Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1"});
  int w2 = Add({"wan2", 2, "198.51.100.10/24", "198.51.100.1"});
  int w3 = Add({"wan3", 3, "203.0.113.10/24", "203.0.113.1"});
  Connected("wan1", 119s);
  Connected("wan2", 1s);
  // wan3 has no results at all.
  CheckDefRoute(Env());
  EXPECT_THAT(MetricsOf(w1), ElementsAre(10, 400));
  EXPECT_THAT(MetricsOf(w2), ElementsAre(11, 401));
  EXPECT_THAT(MetricsOf(w3), ElementsAre(402));
  for (auto& r : nl.routes) {
    if (r.ifindex == w1) {
      EXPECT_EQ(r.gateway, "192.0.2.1");
      EXPECT_EQ(r.prefsrc, "192.0.2.10");
    }
  }

  // Everything in place: a second pass changes nothing.
  nl.calls.clear();
  CheckDefRoute(Env());
  EXPECT_TRUE(nl.CallsOf("AddRoute").empty());
  EXPECT_TRUE(nl.CallsOf("DeleteRoute").empty());

  // Two seconds later wan1's result is 121 s old: only its base route stays;
  // wan2 keeps its number.
  now += 2s;
  CheckDefRoute(Env());
  EXPECT_THAT(MetricsOf(w1), ElementsAre(400));
  EXPECT_THAT(MetricsOf(w2), ElementsAre(11, 401));

  // The line probes veto wan2 (down or degraded alike): its good route goes
  // at once, though its result is a second old; an IPv6 veto does not touch
  // IPv4.
  report::LineUses uses;
  auto env = Env();
  env.uses = &uses;
  for (auto veto : {report::LineVeto::Down, report::LineVeto::Degraded}) {
    uses = {};
    uses["wan2"].V4.Veto = veto;
    CheckDefRoute(env);
    EXPECT_THAT(MetricsOf(w2), ElementsAre(401)) << report::VetoString(veto);
    uses = {};
    uses["wan2"].V6.Veto = veto;
    CheckDefRoute(env);
    EXPECT_THAT(MetricsOf(w2), ElementsAre(10, 401)) << report::VetoString(veto);
  }
}

TEST_F(Fixture, LineWithoutGatewayOrDeviceGetsNothingButPppWithoutGatewayDoes) {
  Add({"wan1", 1, "192.0.2.10/24", ""});
  NetDevAttrs d;
  d.Number = 4;
  ASSERT_TRUE(desire->AddEthNode("wan4", d, "").has_value());
  d.IPv4Addrs.push_back(*statetree::ParseIPAddress("192.0.2.44/24"));
  d.Gateway4 = statetree::ParseIP("192.0.2.1");
  ASSERT_TRUE(real->AddEthNode("wan4", d, "").has_value());  // no such link
  int p = Add({"ppp2", 2, "100.64.0.2/32", ""});
  Connected("ppp2", 5s);
  CheckDefRoute(Env());
  EXPECT_THAT(MetricsOf(p), ElementsAre(10, 400));
  EXPECT_EQ(nl.routes.size(), 2u);
  for (auto& r : nl.routes) EXPECT_EQ(r.gateway, "");
}

TEST_F(Fixture, UnmanagedRoutesMovedInvalidOnesDeletedMultipathKept) {
  int w1 = Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1"});
  int mgmt = nl.AddEthernet("eth9").index;
  int other = nl.AddEthernet("eth8").index;
  nl.routes.push_back(Default(mgmt, "10.0.0.1", 0));
  nl.routes.push_back(Default(other, "10.0.1.1", 150));    // 100 or more: left alone
  nl.routes.push_back(Default(77, "10.0.2.1", 300));       // device gone
  Route mp = Default(0, "", ECMP_METRIC);
  mp.protocol = netlink::PROTO_STATIC;
  mp.nexthops = {{w1, "192.0.2.1", 1}, {mgmt, "10.0.0.1", 1}};
  nl.routes.push_back(mp);
  nl.routes.push_back(Default(mgmt, "fe80::1", 0, AF_INET6));
  CheckDefRoute(Env());
  EXPECT_THAT(MetricsOf(mgmt), ElementsAre(100));
  EXPECT_THAT(MetricsOf(mgmt, AF_INET6), ElementsAre(100));
  EXPECT_THAT(MetricsOf(other), ElementsAre(150));
  EXPECT_THAT(MetricsOf(77), ElementsAre());
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), mp), 1);
  for (auto& r : nl.routes)
    if (r.ifindex == mgmt && r.family == AF_INET) EXPECT_EQ(r.gateway, "10.0.0.1");
}

// A lookup that fails for another reason than a missing device says nothing
// about the route: it stays.
TEST_F(Fixture, DefaultRouteStaysWhenItsDeviceLookupFailsForAnotherReason) {
  int mgmt = nl.AddEthernet("eth9").index;
  nl.routes.push_back(Default(mgmt, "10.0.0.1", 150));
  nl.routes.push_back(Default(77, "10.0.2.1", 300));  // device gone
  nl.FailAlways("LinkByIndex", "Message truncated");
  CheckUnmanagedDefaultRoute(Env(), 4);
  EXPECT_THAT(MetricsOf(mgmt), ElementsAre(150));
  EXPECT_THAT(MetricsOf(77), ElementsAre(300));
  nl.ClearFailures();
  CheckUnmanagedDefaultRoute(Env(), 4);
  EXPECT_THAT(MetricsOf(mgmt), ElementsAre(150));
  EXPECT_THAT(MetricsOf(77), ElementsAre());
}

// ---------------------------------------------------------------------------
// Policy rules and line tables

TEST(DiffKeyed, RemovesStaleReplacesChangedAddsMissing) {
  std::map<int, std::string> cur = {{1, "a"}, {2, "b"}, {3, "c"}};
  std::map<int, std::string> want = {{2, "b"}, {3, "C"}, {4, "d"}};
  auto d = DiffKeyed(cur, want);
  using P = std::pair<int, std::string>;
  EXPECT_THAT(d.removals, ElementsAre(P{1, "a"}, P{3, "c"}));
  EXPECT_THAT(d.additions, ElementsAre(P{3, "C"}, P{4, "d"}));
  auto same = DiffKeyed(want, want);
  EXPECT_TRUE(same.removals.empty() && same.additions.empty());
}

TEST_F(Fixture, LineFiveGetsItsRulesAndTable) {
  int w5 = Add({"wan5", 5, "192.0.2.10/24", "192.0.2.1"});
  CheckPolicyRoute(Env(), 4);
  CheckPolicyRoute(Env(), 6);
  ASSERT_EQ(nl.rules.size(), 3u);  // two IPv4 rules and the IPv6 mark rule
  Rule mark, src, mark6;
  for (auto& r : nl.rules) (r.family == AF_INET6 ? mark6 : r.mark ? mark : src) = r;
  EXPECT_EQ(mark.priority, 200u);
  EXPECT_EQ(mark.mark, 21u);
  EXPECT_EQ(mark.table, 21u);
  EXPECT_EQ(src.priority, 300u);
  EXPECT_EQ(src.src, "192.0.2.10");
  EXPECT_EQ(src.srcLen, 32);
  EXPECT_EQ(src.table, 21u);
  EXPECT_EQ(mark6.mark, 21u);
  std::vector<std::string> table;
  for (auto& r : nl.routes) {
    ASSERT_EQ(r.table, 21u);
    EXPECT_EQ(r.ifindex, w5);
    table.push_back(r.dst + "/" + std::to_string(r.dstLen) + " via " + r.gateway + " src " + r.prefsrc +
                    " scope " + std::to_string(r.scope));
  }
  EXPECT_THAT(table, UnorderedElementsAre("/0 via 192.0.2.1 src 192.0.2.10 scope 0",
                                          "192.0.2.1/32 via  src  scope 253", "192.0.2.0/24 via  src  scope 253"));

  // In place: the next pass only reads.
  nl.calls.clear();
  CheckPolicyRoute(Env(), 4);
  CheckPolicyRoute(Env(), 6);
  for (auto& c : nl.calls) EXPECT_TRUE(c.starts_with("List") || c.starts_with("Link")) << c;
}

TEST_F(Fixture, PppLineWithHostAddressGetsDeviceRoutes) {
  int p = Add({"ppp3", 3, "100.64.0.7/32", ""});
  CheckLineRouteTable(Env(), 4, desire->GetLeaves());
  // The table only counts once a rule points at it.
  CheckPolicyRoute(Env(), 4);
  std::vector<std::string> table;
  for (auto& r : nl.routes) {
    EXPECT_EQ(r.ifindex, p);
    EXPECT_EQ(r.gateway, "");
    table.push_back(r.dst + "/" + std::to_string(r.dstLen) + " src " + r.prefsrc);
  }
  EXPECT_THAT(table, UnorderedElementsAre("/0 src 100.64.0.7", "100.64.0.7/32 src "));
}

TEST_F(Fixture, AddressChangeRebuildsPrefixChangeDoesNotForeignMarkRuleGoes) {
  Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1"});
  Add({"wan2", 2, "", ""});  // desired, no address: mark rule only
  Rule foreign;
  foreign.mark = 99;
  foreign.table = 99;
  foreign.priority = 1000;
  ASSERT_TRUE(nl.AddRule(foreign).has_value());
  CheckPolicyRoute(Env(), 4);
  auto marks = MarkRulesFromList(*nl.ListRules(AF_INET));
  EXPECT_EQ(marks, (MarkRules{{17, 17}, {18, 18}}));
  EXPECT_EQ(SourceRulesFromList(4, *nl.ListRules(AF_INET)), (SourceRules{{"192.0.2.10", 17}}));

  // In place, with an empty table 18 behind wan2's mark rule: only reads.
  nl.calls.clear();
  CheckPolicyRoute(Env(), 4);
  for (auto& c : nl.calls) EXPECT_TRUE(c.starts_with("List") || c.starts_with("Link")) << c;

  // Prefix alone changes: no rebuild.
  auto node = real->FindNodeByName("wan1");
  auto a = *node->Attrs();
  a.IPv4Addrs[0] = *statetree::ParseIPAddress("192.0.2.10/25");
  real->ChangeNodeAttrs(node, a, "");
  nl.calls.clear();
  CheckPolicyRoute(Env(), 4);
  EXPECT_TRUE(nl.CallsOf("DeleteRoute").empty());
  EXPECT_TRUE(nl.CallsOf("AddRoute").empty());

  // New address: old source rule goes, table flushed and rebuilt.
  a.IPv4Addrs[0] = *statetree::ParseIPAddress("192.0.2.20/24");
  real->ChangeNodeAttrs(node, a, "");
  CheckPolicyRoute(Env(), 4);
  EXPECT_EQ(SourceRulesFromList(4, *nl.ListRules(AF_INET)), (SourceRules{{"192.0.2.20", 17}}));
  auto tables = GetLineRouteTableFromSys(nl, 4, {17, 18});
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->size(), 2u);  // wan2's mark rule points at an empty table 18
  EXPECT_EQ(tables->at(18).device, "");
  EXPECT_EQ(tables->at(17).src, "192.0.2.20");
  EXPECT_EQ(tables->at(17).srcMask, 24u);
  EXPECT_EQ(nl.routes.size(), 3u);
}

// One numbering for marks and tables, shared by the policy rules and the
// balance; the kernel's tables are never a line's.
TEST(LineNumbers, MarkAndTableOfALine) {
  EXPECT_EQ(LineMark(3), 0x13u);
  EXPECT_EQ(ParseLineInMarkRule(LineInMarkRule("wan3", LineMark(3)))->Mark, 19u);
  for (uint32_t t : {0u, 253u, 254u, 255u}) EXPECT_TRUE(IsKernelTable(t)) << t;
  for (int n : {1, 236, 240, 4095}) EXPECT_FALSE(IsKernelTable(LineMark(n))) << n;
}

// Whatever the rules point at, the kernel's tables and tables of other
// programs are left alone: a foreign rule at preference 200 or 300, and a
// line whose number would give it the main table.
TEST_F(Fixture, KernelAndForeignTablesAreNeverFlushedOrBuilt) {
  int w1 = Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1"});
  Add({"wan238", 238, "198.51.100.10/24", "198.51.100.1"});  // table 254
  int mgmt = nl.AddEthernet("eth9").index;
  Route mainDefault = Default(mgmt, "10.0.0.1", 100);
  Route mainNet;
  mainNet.dst = "10.0.0.0";
  mainNet.dstLen = 24;
  mainNet.ifindex = mgmt;
  mainNet.scope = netlink::SCOPE_LINK;
  Route other = Default(mgmt, "10.0.0.2", 0);
  other.table = 100;
  nl.routes = {mainDefault, mainNet, other};
  Rule toMain;
  toMain.priority = 200;
  toMain.src = "203.0.113.0";
  toMain.srcLen = 24;
  toMain.table = 254;
  Rule toLocal = toMain;
  toLocal.priority = 300;
  toLocal.table = 255;
  Rule toOther = toMain;
  toOther.table = 100;
  for (const auto& r : {toMain, toLocal, toOther}) ASSERT_TRUE(nl.AddRule(r).has_value());
  for (int pass = 0; pass < 3; ++pass) {
    CheckPolicyRoute(Env(), 4);
    CheckPolicyRoute(Env(), 6);
  }
  for (auto& c : nl.CallsOf("DeleteRoute")) ADD_FAILURE() << c;
  std::vector<Route> kept;
  for (auto& r : nl.routes)
    if (r.table != 17) kept.push_back(r);
  EXPECT_THAT(kept, UnorderedElementsAre(mainDefault, mainNet, other));
  for (auto& r : nl.routes)
    if (r.table == 17) EXPECT_EQ(r.ifindex, w1);
  // Line 238 has no table and no rules; line 1 has both.
  EXPECT_EQ(MarkRulesFromList(*nl.ListRules(AF_INET)), (MarkRules{{17, 17}}));
  EXPECT_EQ(SourceRulesFromList(4, *nl.ListRules(AF_INET)), (SourceRules{{"192.0.2.10", 17}}));
}

// A removed line's rules and table go with it: after a restart with a
// shorter list (its mark rule tells the table was the daemon's), and when
// the module names the tables of lines it saw removed.
TEST_F(Fixture, RemovedLinesTakeTheirRulesAndTableAlong) {
  struct Case {
    const char* name;
    bool ruleLeft;  // the removed line's mark rule is still there
    int kept, gone;  // line numbers
    std::set<uint32_t> removed;
  } cases[] = {{"restart with a shorter list", true, 1, 2, {}}, {"removed while running", false, 3, 4, {20}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desire = statetree::NewStateTree("desireTree", nullptr);
    real = statetree::NewStateTree("realTree", nullptr);
    nl.routes.clear();
    nl.rules.clear();
    const std::string kept = "wan" + std::to_string(c.kept), gone = "wan" + std::to_string(c.gone);
    Add({kept, c.kept, "192.0.2.10/24", "192.0.2.1"});
    Add({gone, c.gone, "198.51.100.10/24", "198.51.100.1"});
    CheckPolicyRoute(Env(), 4);
    ASSERT_EQ(nl.routes.size(), 6u);
    ASSERT_TRUE(desire->RemoveNode(desire->FindNodeByName(gone), ""));
    ASSERT_TRUE(real->RemoveNode(real->FindNodeByName(gone), ""));
    if (!c.ruleLeft) {
      for (auto& r : *nl.ListRules(AF_INET))
        if (r.table == LineMark(c.gone)) ASSERT_TRUE(nl.DeleteRule(r).has_value());
    }
    CheckPolicyRoute(Env(), 4, c.removed);
    for (auto& r : nl.routes) EXPECT_EQ(r.table, LineMark(c.kept)) << r.dst << " via " << r.gateway;
    EXPECT_EQ(MarkRulesFromList(*nl.ListRules(AF_INET)), (MarkRules{{LineMark(c.kept), LineMark(c.kept)}}));
    EXPECT_EQ(SourceRulesFromList(4, *nl.ListRules(AF_INET)), (SourceRules{{"192.0.2.10", LineMark(c.kept)}}));
  }
}

TEST(LineTableFromRoutes, UnknownDeviceMakesTableAbsent) {
  Route def = Default(9, "192.0.2.1", 0);
  def.table = 20;
  def.prefsrc = "192.0.2.5";
  Route net;
  net.table = 20;
  net.dst = "192.0.2.0";
  net.dstLen = 24;
  net.ifindex = 9;
  auto known = [](int i) -> std::optional<std::string> { return i == 9 ? std::optional<std::string>("wan4") : std::nullopt; };
  auto t = LineTableFromRoutes(20, {def, net}, known);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Equal({20, "wan4", "192.0.2.1", "192.0.2.5", 0}));
  EXPECT_EQ(t->srcMask, 24u);
  EXPECT_FALSE(LineTableFromRoutes(20, {def}, [](int) { return std::nullopt; }).has_value());
  auto empty = LineTableFromRoutes(21, {}, known);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->device, "");
}

// ---------------------------------------------------------------------------
// ECMP

TEST(EcmpEntries, ConnectedLinesOnlyAllWhenNoneIs) {
  std::vector<EcmpCandidate> some = {{"wan1", true, "192.0.2.1"}, {"wan2", false, "198.51.100.1"}, {"ppp3", true, "<nil>"}};
  EXPECT_EQ(EcmpDevices(ChooseEcmpEntries(some)), (std::set<std::string>{"wan1", "ppp3"}));
  std::vector<EcmpCandidate> none = {{"wan1", false, "192.0.2.1"}, {"wan2", false, "198.51.100.1"}};
  EXPECT_EQ(EcmpDevices(ChooseEcmpEntries(none)), (std::set<std::string>{"wan1", "wan2"}));
  // A veto of the line probes takes a connected line out; with every
  // connected line vetoed the connected ones stay, never all of them.
  struct Case {
    const char* name;
    std::vector<EcmpCandidate> candidates;
    std::set<std::string> want;
  } vetoes[] = {
      {"one vetoed",
       {{"wan1", true, "a", true}, {"wan2", true, "b", false}, {"wan3", false, "c", false}},
       {"wan2"}},
      {"every connected line vetoed",
       {{"wan1", true, "a", true}, {"wan2", true, "b", true}, {"wan3", false, "c", false}},
       {"wan1", "wan2"}},
      {"the vetoed line is the only connected one",
       {{"wan1", true, "a", true}, {"wan2", false, "b", false}},
       {"wan1"}},
  };
  for (const auto& c : vetoes) EXPECT_EQ(EcmpDevices(ChooseEcmpEntries(c.candidates)), c.want) << c.name;
  // Only devices count when comparing.
  EXPECT_TRUE(SameEcmpDevices({{"wan1", "192.0.2.1", 1}, {"wan2", "x", 1}}, {{"wan2", "y", 3}, {"wan1", "192.0.2.9", 1}}));
  EXPECT_FALSE(SameEcmpDevices({{"wan1", "192.0.2.1", 1}}, {{"wan1", "192.0.2.1", 1}, {"wan2", "x", 1}}));
  EXPECT_EQ(EcmpEntry({"wan1", "192.0.2.1", 1}).String(), "ecmp nexthop: dev:wan1 via:192.0.2.1 hops:1");
}

TEST_F(Fixture, EcmpRouteFollowsConnectedDevicesAndIsReplaced) {
  int w1 = Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1", "", "", true});
  int p2 = Add({"ppp2", 2, "100.64.0.2/32", "", "", "", true});
  int w3 = Add({"wan3", 3, "203.0.113.10/24", "203.0.113.1", "", "", false});
  nl.routes.push_back(Default(w1, "192.0.2.1", 10));
  nl.routes.push_back(Default(p2, "", 400));
  nl.routes.push_back(Default(w3, "203.0.113.1", 401));
  CheckEcmpBalance(Env(), 4, true);
  auto ecmp = [&] {
    std::vector<Route> out;
    for (auto& r : nl.routes)
      if (IsEcmpRoute(r, {w1, p2, w3})) out.push_back(r);
    return out;
  };
  ASSERT_EQ(ecmp().size(), 1u);
  auto r = ecmp()[0];
  EXPECT_EQ(r.priority, 5u);
  EXPECT_EQ(r.protocol, netlink::PROTO_STATIC);
  EXPECT_THAT(r.nexthops, UnorderedElementsAre(netlink::NextHop{w1, "192.0.2.1", 1}, netlink::NextHop{p2, "", 1}));

  // A gateway change alone leaves the route.
  nl.calls.clear();
  CheckEcmpBalance(Env(), 4, true);
  EXPECT_TRUE(nl.CallsOf("AddMultipathRoute").empty());

  // wan3 connects: one route over all three, the old one replaced in one
  // request, so there is no moment without a balance route.
  auto node = real->FindNodeByName("wan3");
  auto a = *node->Attrs();
  a.IPv4Connected = true;
  real->ChangeNodeAttrs(node, a, "");
  nl.calls.clear();
  CheckEcmpBalance(Env(), 4, true);
  ASSERT_EQ(ecmp().size(), 1u);
  EXPECT_EQ(ecmp()[0].nexthops.size(), 3u);
  EXPECT_EQ(nl.CallsOf("ReplaceRoute").size(), 1u);
  EXPECT_TRUE(nl.CallsOf("DeleteRoute").empty());
  EXPECT_TRUE(nl.CallsOf("AddMultipathRoute").empty());

  // Down to one line: the route the kernel makes of it is replaced again
  // when a second line comes back.
  for (const char* dev : {"wan1", "wan3"}) {
    auto n = real->FindNodeByName(dev);
    auto b = *n->Attrs();
    b.IPv4Connected = false;
    real->ChangeNodeAttrs(n, b, "");
  }
  CheckEcmpBalance(Env(), 4, true);
  ASSERT_EQ(ecmp().size(), 1u);
  EXPECT_EQ(ecmp()[0].nexthops.size(), 1u);
  a.IPv4Connected = true;
  real->ChangeNodeAttrs(node, a, "");
  nl.calls.clear();
  CheckEcmpBalance(Env(), 4, true);
  ASSERT_EQ(ecmp().size(), 1u);
  EXPECT_EQ(ecmp()[0].nexthops.size(), 2u);
  EXPECT_EQ(nl.CallsOf("ReplaceRoute").size(), 1u);
  EXPECT_TRUE(nl.CallsOf("DeleteRoute").empty());

  // The IPv6 check has no lines with IPv6 addresses: nothing to set.
  CheckEcmpBalance(Env(), 6, true);
  ASSERT_EQ(ecmp().size(), 1u);

  // Balance off: the route of the checked family goes, the others stay.
  CheckEcmpBalance(Env(), 4, false);
  EXPECT_TRUE(ecmp().empty());
  EXPECT_EQ(nl.routes.size(), 3u);
}

// The kernel makes a single-path route of a one-hop multipath request: the
// balance knows it by metric 5, protocol static and a line's device. An
// operator's static metric-5 default route on another device is not the
// balance's and survives the check and the clean-up.
TEST_F(Fixture, OperatorsMetricFiveRouteIsNotTheBalances) {
  int w1 = Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1", "", "", true});
  Add({"wan2", 2, "198.51.100.10/24", "198.51.100.1", "", "", false});
  int mgmt = nl.AddEthernet("eth9").index;
  Route operators = Default(mgmt, "10.0.0.1", ECMP_METRIC);
  operators.protocol = netlink::PROTO_STATIC;
  Route single = Default(w1, "192.0.2.1", ECMP_METRIC);
  single.protocol = netlink::PROTO_STATIC;
  nl.routes = {operators, single, Default(w1, "192.0.2.1", 10)};
  auto entries = GetEcmpEntries(Env(), 4);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(EcmpDevices(*entries), (std::set<std::string>{"wan1"}));
  // Only wan1 is connected: the balance is in place, nothing changes.
  nl.calls.clear();
  CheckEcmpBalance(Env(), 4, true);
  EXPECT_TRUE(nl.CallsOf("DeleteRoute").empty());
  CheckEcmpBalance(Env(), 4, false);
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), operators), 1);
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), single), 0);
  nl.routes.push_back(single);
  ASSERT_TRUE(ClearEcmpFlowBalance(nl, logger, 4, LineDevices(*desire, *real)).has_value());
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), operators), 1);
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), single), 0);

  // A change of the balance beside the operator's route: a replace could
  // hit the operator's route, so the balance's goes and comes anew.
  nl.routes.push_back(single);
  auto node = real->FindNodeByName("wan2");
  auto a = *node->Attrs();
  a.IPv4Connected = true;
  real->ChangeNodeAttrs(node, a, "");
  nl.calls.clear();
  CheckEcmpBalance(Env(), 4, true);
  EXPECT_TRUE(nl.CallsOf("ReplaceRoute").empty());
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), operators), 1);
  EXPECT_EQ(std::count(nl.routes.begin(), nl.routes.end(), single), 0);
  EXPECT_EQ(std::count_if(nl.routes.begin(), nl.routes.end(), [](const Route& r) { return r.nexthops.size() == 2; }),
            1);
}

TEST_F(Fixture, EcmpWithOneDesiredLineClearsAndWithForeignNamesChangesNothing) {
  int w1 = Add({"wan1", 1, "192.0.2.10/24", "192.0.2.1", "", "", true});
  Route mp = Default(0, "", ECMP_METRIC);
  mp.protocol = netlink::PROTO_STATIC;
  mp.nexthops = {{w1, "192.0.2.1", 1}, {w1, "192.0.2.2", 1}};
  nl.routes.push_back(mp);
  CheckEcmpBalance(Env(), 4, true);
  EXPECT_TRUE(nl.routes.empty());

  nl.routes.push_back(mp);
  Add({"eth7", 7, "10.7.0.2/24", "10.7.0.1", "", "", true});
  nl.calls.clear();
  CheckEcmpBalance(Env(), 4, true);
  EXPECT_EQ(nl.routes.size(), 1u);
  EXPECT_TRUE(nl.CallsOf("ListRoutes").empty());
}

}  // namespace
}  // namespace qel::flow
