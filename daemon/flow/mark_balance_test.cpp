// The mark-based balance against iptables held in memory: which devices are
// hooked in, what a pass that can not build the balance leaves, the time
// budget of a pass and retries after a refused batch on a backend that
// commits table by table.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flow/iptable_rules.h"
#include "flow/iptables_balance.h"
#include "flow/iptables_ruleset.h"
#include "statetree/statetree.h"
#include "support/testsupport.h"

namespace qel::flow {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// iptables-save text of tables held in memory.
std::string SaveText(const IptablesTables& tables) {
  std::string out;
  for (const auto& [name, t] : tables) {
    out += "*" + name + "\n";
    std::vector<std::string> chains = t.chains;
    for (const auto& [c, rules] : t.rules) {
      if (std::find(chains.begin(), chains.end(), c) == chains.end()) chains.push_back(c);
    }
    for (const auto& c : chains) out += ":" + c + (IsBuiltinChain(c) ? " ACCEPT" : " -") + " [0:0]\n";
    for (const auto& c : chains) {
      auto it = t.rules.find(c);
      if (it == t.rules.end()) continue;
      for (const auto& r : it->second) out += "-A " + c + " " + r + "\n";
    }
    out += "COMMIT\n";
  }
  return out;
}

// One batch line ("-A CHAIN rule", "-N CHAIN", ...) applied to an editor.
Result<> ApplyLine(IptablesEditor& ed, const std::string& table, const std::string& line) {
  std::istringstream in(line);
  std::string op, chain;
  in >> op >> chain;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  if (op == "-N") return ed.NewChain(table, chain);
  if (op == "-X") return ed.DeleteChain(table, chain);
  if (op == "-F") return ed.Flush(table, chain);
  if (op == "-A") return ed.Append(table, chain, rest);
  if (op == "-D") return ed.Delete(table, chain, rest);
  if (op == "-I") {
    size_t cut = rest.find(' ');
    return ed.Insert(table, chain, std::stoul(rest.substr(0, cut)), rest.substr(cut + 1));
  }
  return Fail("unknown op " + op);
}

// iptables in memory. perTable: a batch is committed table by table, as the
// legacy iptables does, and stops at the first refused table; otherwise all
// or nothing, as iptables-nft. A table section holding `refuse` is refused;
// timeOut makes every run overrun its deadline (timeOutRestore only the
// batches); each run takes `delay`.
class MemoryIptables : public IptablesBackend {
 public:
  Result<std::string> Save(int v, std::chrono::milliseconds) override {
    ++saves;
    std::this_thread::sleep_for(delay);
    if (timeOut) return Fail(", timed out after 6s; killed");
    return SaveText(tables[v == 6]);
  }
  Result<> Restore(int v, const std::string& batch, std::chrono::milliseconds) override {
    ++restores;
    std::this_thread::sleep_for(delay);
    if (timeOut || timeOutRestore) return Fail(", timed out after 6s; killed");
    IptablesTables work = tables[v == 6];
    std::istringstream in(batch);
    std::string line, table, section;
    std::vector<std::string> ops;
    while (std::getline(in, line)) {
      if (line.starts_with("*")) {
        table = line.substr(1);
        ops.clear();
        section.clear();
        continue;
      }
      if (line != "COMMIT") {
        ops.push_back(line);
        section += line + "\n";
        continue;
      }
      IptablesEditor ed(v, work);
      bool ok = refuse.empty() || section.find(refuse) == std::string::npos;
      for (const auto& op : ops) ok = ok && ApplyLine(ed, table, op).has_value();
      if (!ok) return Fail("iptables-restore: line 2 failed, exit status 1");
      work = ed.Tables();
      if (perTable) tables[v == 6] = work;
    }
    tables[v == 6] = work;
    return {};
  }
  // Rules of a chain as "iptables -S" shows them, without the -N line.
  std::vector<std::string> Rules(int v, const std::string& table, const std::string& chain) const {
    IptablesEditor ed(v, tables[v == 6]);
    return ed.Rules(table, chain);
  }

  IptablesTables tables[2];
  bool perTable = false;
  std::string refuse;
  bool timeOut = false;
  bool timeOutRestore = false;
  std::chrono::milliseconds delay{0};
  int saves = 0;
  int restores = 0;
};

class MemoryBalance : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(logs);
    log::SetLevel(log::Level::Info);
  }
  void TearDown() override { log::SetSink(log::StderrSink()); }

  void AddLine(const std::string& name, int number, bool connected = true) {
    statetree::NetDevAttrs a;
    a.Number = number;
    ASSERT_TRUE(desire->AddEthNode(name, a, "test"));
    a.IPv4Connected = a.IPv6Connected = connected;
    ASSERT_TRUE(real->AddEthNode(name, a, "test"));
  }
  void RemoveLine(const std::string& name) {
    ASSERT_TRUE(desire->RemoveNode(desire->FindNodeByName(name), "test"));
    ASSERT_TRUE(real->RemoveNode(real->FindNodeByName(name), "test"));
  }
  void Check(int v = 4, const report::LineUses* uses = nullptr) {
    balance.Check(v, *desire, *real, {.tcp = true, .udp = true}, uses);
  }
  void SetConnected(const std::string& name, bool connected) {
    auto node = real->FindNodeByName(name);
    auto a = *node->Attrs();
    a.IPv4Connected = a.IPv6Connected = connected;
    real->ChangeNodeAttrs(node, a, "test");
  }
  void NewTrees() {
    desire = statetree::NewStateTree("desireTree", nullptr);
    real = statetree::NewStateTree("realTree", nullptr);
  }
  // The line marks the hash map hands out, slot by slot.
  std::vector<uint32_t> Map(int v = 4) {
    std::vector<uint32_t> out;
    for (const auto& r : ipt->Rules(v, "mangle", "QEL_MARK_OUT_HASH_LINE_MAP")) out.push_back(ParseHashMapRule(r)->LineMark);
    return out;
  }

  std::shared_ptr<statetree::StateTree> desire = statetree::NewStateTree("desireTree", nullptr);
  std::shared_ptr<statetree::StateTree> real = statetree::NewStateTree("realTree", nullptr);
  std::shared_ptr<MemoryIptables> ipt = std::make_shared<MemoryIptables>();
  MarkBalance balance{log::Logger("flowctl"), ipt};
  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
};

// A MAC-VLAN line, a PPPoE line and a port used directly: each kind is
// hooked in (the patterns, the port by its tagged name), every line gets its
// share of the map; a port that is no longer a line loses its hooks, and
// the clean-up removes every hook it made but not another program's rule.
TEST_F(MemoryBalance, EveryKindOfLineIsHookedIn) {
  AddLine("wan1", 1);
  AddLine("ppp2", 2);
  AddLine("eth3", 3);
  Check();
  EXPECT_FALSE(logs->Has("can not check flow balance"));
  // Leaves are ordered shorter name first, then by name: eth3, ppp2, wan1.
  const std::string tag = " -m comment --comment qel-line";
  EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"),
              ElementsAre("-o eth3" + tag + " -j QEL_MARK_OUT", "-o ppp+ -j QEL_MARK_OUT", "-o wan+ -j QEL_MARK_OUT"));
  EXPECT_THAT(ipt->Rules(4, "mangle", "INPUT"),
              ElementsAre("-i eth3" + tag + " -j QEL_MARK_IN", "-i ppp+ -j QEL_MARK_IN", "-i wan+ -j QEL_MARK_IN"));
  EXPECT_THAT(ipt->Rules(4, "mangle", "FORWARD"),
              ElementsAre("-i eth3" + tag + " -j QEL_MARK_IN", "-i ppp+ -j QEL_MARK_IN", "-i wan+ -j QEL_MARK_IN"));
  EXPECT_THAT(ipt->Rules(4, "nat", "POSTROUTING"),
              ElementsAre("-o eth3 -m addrtype --src-type LOCAL" + tag + " -j QEL_SNAT",
                          "-o ppp+ -m addrtype --src-type LOCAL -j QEL_SNAT",
                          "-o wan+ -m addrtype --src-type LOCAL -j QEL_SNAT",
                          "-s 172.20.0.0/14 -o eth3" + tag + " -j QEL_SNAT", "-s 172.20.0.0/14 -o ppp+ -j QEL_SNAT",
                          "-s 172.20.0.0/14 -o wan+ -j QEL_SNAT"));
  EXPECT_THAT(Map(), ElementsAre(0x11, 0x12, 0x13));
  EXPECT_THAT(ipt->Rules(4, "mangle", "QEL_MARK_IN_BY_LINE"),
              ElementsAre("-i eth3 -j MARK --set-xmark 0x13/0xffff", "-i ppp2 -j MARK --set-xmark 0x12/0xffff",
                          "-i wan1 -j MARK --set-xmark 0x11/0xffff"));
  // In place: the next pass only reads.
  int restores = ipt->restores;
  Check();
  EXPECT_EQ(ipt->restores, restores);

  // The port is no longer a line: nothing of it is marked or masqueraded.
  RemoveLine("eth3");
  Check();
  for (const char* chain : {"OUTPUT", "INPUT", "FORWARD", "POSTROUTING"}) {
    for (const char* table : {"mangle", "nat"}) {
      for (const auto& r : ipt->Rules(4, table, chain)) EXPECT_EQ(r.find("eth3"), std::string::npos) << r;
    }
  }
  EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"), ElementsAre("-o ppp+ -j QEL_MARK_OUT", "-o wan+ -j QEL_MARK_OUT"));

  // Clean-up: every hook goes, another program's jump stays.
  AddLine("eth3", 3);
  Check();
  IptablesEditor foreign(4, ipt->tables[0]);
  ASSERT_TRUE(foreign.Append("mangle", "OUTPUT", "-o eth0 -j QEL_MARK_OUT"));
  ipt->tables[0] = foreign.Tables();
  ASSERT_TRUE(balance.Clear(4));
  EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"), ElementsAre("-o eth0 -j QEL_MARK_OUT"));
  for (const char* chain : {"INPUT", "FORWARD"}) EXPECT_THAT(ipt->Rules(4, "mangle", chain), IsEmpty()) << chain;
  EXPECT_THAT(ipt->Rules(4, "nat", "POSTROUTING"), IsEmpty());
}

// A pass that stops on a line it can not build leaves the rules, but the
// hash map hands no slot to a line that is not as the balance was built:
// neither to the line that stopped the pass nor to one whose device changed.
TEST_F(MemoryBalance, ALineThatCanNotBeBuiltGetsNoNewConnections) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> lines;  // desired after the change
    const char* error;
    std::vector<uint32_t> map;
  } cases[] = {
      {"line 3 renamed to no interface name", {{"wan1", 1}, {"wan2", 2}, {"wan 3", 3}}, "invalid device name: wan 3",
       {0x11, 0x12, 0x11}},
      {"line 3 now a port, line 4 unbuildable",
       {{"wan1", 1}, {"wan2", 2}, {"eth3", 3}, {"wan4", 0x1000}},
       "invalid line number 4096 of wan4",
       {0x11, 0x12, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewTrees();
    ipt->tables[0].clear();
    for (int n = 1; n <= 3; ++n) AddLine("wan" + std::to_string(n), n);
    Check();
    ASSERT_THAT(Map(), ElementsAre(0x11, 0x12, 0x13));
    NewTrees();
    for (const auto& [name, number] : c.lines) AddLine(name, number);
    logs->Take();
    Check();
    EXPECT_TRUE(logs->Has(std::string("can not check flow balance: ") + c.error)) << logs->Text();
    EXPECT_EQ(Map(), c.map);
    // Nothing else changes.
    EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"), ElementsAre("-o wan+ -j QEL_MARK_OUT"));
  }
}

// The line probes' vetoes: a vetoed line gives up its slots; when every
// connected line is vetoed the connected ones share the map (never one
// arbitrary line), and with none connected every slot stays where it was.
// The pass stopped by a line it can not build follows the same rule.
TEST_F(MemoryBalance, VetoedLinesGiveUpTheirSlotsButTheMapNeverNarrowsToOneLine) {
  struct Step {
    const char* name;
    std::vector<const char*> vetoed;
    std::vector<const char*> disconnected;
    std::vector<uint32_t> map;
  } steps[] = {
      {"wan2 vetoed", {"wan2"}, {}, {0x11, 0x11, 0x13}},
      {"wan2 and wan3 vetoed", {"wan2", "wan3"}, {}, {0x11, 0x11, 0x11}},
      {"every line vetoed: the connected lines share it", {"wan1", "wan2", "wan3"}, {}, {0x11, 0x12, 0x13}},
      {"every line vetoed, wan3 not connected", {"wan1", "wan2", "wan3"}, {"wan3"}, {0x11, 0x12, 0x11}},
      {"none connected: kept", {"wan1", "wan2", "wan3"}, {"wan1", "wan2", "wan3"}, {0x11, 0x12, 0x11}},
      {"vetoes gone", {}, {}, {0x11, 0x12, 0x13}},
  };
  for (bool unbuildable : {false, true}) {
    SCOPED_TRACE(unbuildable ? "a line the pass can not build" : "a full pass");
    NewTrees();
    ipt->tables[0].clear();
    for (int n = 1; n <= 3; ++n) AddLine("wan" + std::to_string(n), n);
    Check();
    ASSERT_THAT(Map(), ElementsAre(0x11, 0x12, 0x13));
    if (unbuildable) AddLine("wan 4", 4);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      report::LineUses uses;
      for (const char* dev : step.vetoed) uses[dev].V4.Veto = report::LineVeto::Down;
      for (int n = 1; n <= 3; ++n) SetConnected("wan" + std::to_string(n), true);
      for (const char* dev : step.disconnected) SetConnected(dev, false);
      Check(4, &uses);
      EXPECT_EQ(Map(), step.map);
    }
  }
}

// A held table lock: the run that times out is the last of the pass; the
// next pass does the work.
TEST_F(MemoryBalance, ATimeOutEndsThePassesIptablesWork) {
  AddLine("wan1", 1);
  AddLine("wan2", 2);
  // The batch times out; retried part by part, each part would wait again.
  ipt->timeOutRestore = true;
  balance.BeginPass();
  Check(4);
  Check(6);
  (void)balance.Clear(4);
  balance.EndPass();
  EXPECT_EQ(ipt->restores, 1);
  EXPECT_EQ(ipt->saves, 2);  // two readings of IPv4 that agree
  EXPECT_TRUE(logs->Has("iptables (ipv4) took too long, the rest waits for the next pass")) << logs->Text();

  ipt->timeOutRestore = false;
  balance.BeginPass();
  Check(4);
  balance.EndPass();
  EXPECT_THAT(Map(), ElementsAre(0x11, 0x12));
}

// Every change refused one by one: the retries stop when the pass's time is
// spent, and the next pass goes on.
TEST_F(MemoryBalance, RetriesStayWithinThePassBudget) {
  for (int n = 1; n <= 3; ++n) AddLine("wan" + std::to_string(n), n);
  Check();
  ipt->refuse = "-";  // every section
  ipt->delay = 20ms;
  ipt->restores = 0;
  balance.BeginPass(150ms);
  auto start = std::chrono::steady_clock::now();
  (void)balance.Clear(4);
  (void)balance.Clear(6);
  balance.EndPass();
  // Alone, each of the ~30 changes of the clean-up would be tried.
  EXPECT_LT(ipt->restores, 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(logs->Has("took too long, the rest waits for the next pass")) << logs->Text();

  ipt->refuse.clear();
  ipt->delay = 0ms;
  balance.BeginPass();
  ASSERT_TRUE(balance.Clear(4));
  balance.EndPass();
  EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"), IsEmpty());
}

// Balance off: the checks of both families clear both families, but a pass
// clears each once.
TEST_F(MemoryBalance, ADisabledBalanceIsClearedOncePerPass) {
  AddLine("wan1", 1);
  AddLine("wan2", 2);
  Check(4);
  Check(6);
  ipt->saves = ipt->restores = 0;
  balance.BeginPass();
  balance.Check(4, *desire, *real, {});
  balance.Check(6, *desire, *real, {});
  balance.EndPass();
  EXPECT_EQ(ipt->restores, 2);
  // Each family read twice (two readings agree) and cleared once; a second
  // clean-up in the pass would read it again.
  EXPECT_EQ(ipt->saves, 4);
  EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"), IsEmpty());
  EXPECT_THAT(ipt->Rules(6, "mangle", "OUTPUT"), IsEmpty());
}

// The legacy iptables commits nat before it meets the refused mangle part:
// the retry reads the tables again and adds only what they still lack.
TEST_F(MemoryBalance, ARetryAfterAPartialCommitAddsNothingTwice) {
  ipt->perTable = true;
  // The chains are there, empty (a clean-up that could not delete them).
  IptablesEditor chains(4, {});
  for (const auto& [table, chain] : FrameworkChains()) ASSERT_TRUE(chains.NewChain(table, chain));
  ipt->tables[0] = chains.Tables();
  ipt->refuse = "-j HMARK";
  AddLine("wan1", 1);
  AddLine("wan2", 2);
  Check();
  EXPECT_TRUE(logs->Has("iptables restore error: iptables-restore: line 2 failed"));
  EXPECT_THAT(ipt->Rules(4, "nat", "QEL_SNAT"), ElementsAre("-j MASQUERADE"));
  EXPECT_THAT(ipt->Rules(4, "nat", "POSTROUTING"),
              ElementsAre("-o wan+ -m addrtype --src-type LOCAL -j QEL_SNAT", "-s 172.20.0.0/14 -o wan+ -j QEL_SNAT"));
  EXPECT_THAT(ipt->Rules(4, "mangle", "OUTPUT"), ElementsAre("-o wan+ -j QEL_MARK_OUT"));
  // Everything but the refused hash rule is in place, once.
  for (const auto& [table, t] : ipt->tables[0]) {
    for (const auto& [chain, rules] : t.rules) {
      std::set<std::string> seen;
      for (const auto& r : rules) EXPECT_TRUE(seen.insert(r).second) << table << " " << chain << ": " << r;
    }
  }
  EXPECT_THAT(Map(), ElementsAre(0x11, 0x12));
}

}  // namespace
}  // namespace qel::flow
