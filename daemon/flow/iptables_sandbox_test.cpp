// The mark-based balance against the real iptables of the sandbox's private
// network namespace: the chains it builds, what a second pass changes, the
// redistribution as the kernel holds it, and the clean-up.
#include <cstdlib>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flow/iptable_rules.h"
#include "flow/iptables_expected.h"
#include "statetree/statetree.h"
#include "support/testsupport.h"
#include "util/cmd.h"

namespace qel::flow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class CountingIptables : public IptablesBackend {
 public:
  Result<std::string> Save(int v, std::chrono::milliseconds t) override {
    ++saves;
    return inner.Save(v, t);
  }
  Result<> Restore(int v, const std::string& batch, std::chrono::milliseconds t) override {
    ++restores;
    return inner.Restore(v, batch, t);
  }
  SystemIptables inner;
  int saves = 0;
  int restores = 0;
};

std::string Sh(const std::vector<std::string>& argv) {
  auto r = util::RunArgv(argv);
  EXPECT_TRUE(r.Ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.out;
}

std::vector<std::string> List(int v, const std::string& table, const std::string& chain) {
  return testdata::ListChain(v, table, chain);
}

class MarkBalanceSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QEL_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs only under lab/sandbox";
    for (const char* prog : {"iptables", "ip6tables"}) {
      for (const char* table : {"nat", "mangle"}) {
        util::RunArgv({prog, "-w", "-t", table, "-F"});
        util::RunArgv({prog, "-w", "-t", table, "-X"});
      }
    }
    backend_ = std::make_shared<CountingIptables>();
    balance_ = std::make_unique<MarkBalance>(log::Logger("flowctl"), backend_);
    log::SetSink(capture_);
    log::SetLevel(log::Level::Debug);
  }
  void TearDown() override { log::SetSink(log::StderrSink()); }

  void AddLine(const std::string& name, int number, bool connected) {
    statetree::NetDevAttrs attrs;
    attrs.Number = number;
    ASSERT_TRUE(desire_.AddEthNode(name, attrs, "test"));
    attrs.IPv4Connected = connected;
    attrs.IPv6Connected = connected;
    ASSERT_TRUE(real_.AddEthNode(name, attrs, "test"));
  }
  void SetConnected(const std::string& name, bool connected) {
    auto node = real_.FindNodeByName(name);
    auto attrs = *node->Attrs();
    attrs.IPv4Connected = connected;
    attrs.IPv6Connected = connected;
    real_.ChangeNodeAttrs(node, attrs, "test");
  }
  void Check(int v, BalanceFeatures f = {.tcp = true, .udp = true}) { balance_->Check(v, desire_, real_, f); }

  statetree::StateTree desire_{"desireTree", nullptr};
  statetree::StateTree real_{"realTree", nullptr};
  std::shared_ptr<CountingIptables> backend_;
  std::unique_ptr<MarkBalance> balance_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
};

// Three connected lines: every chain of both families lists exactly as the
// test data says; the pass read each family once and wrote one batch.
TEST_F(MarkBalanceSandbox, ThreeLinesBuildEveryChainInOneBatch) {
  for (int n = 1; n <= 3; ++n) AddLine("wan" + std::to_string(n), n, true);
  // Something else's rule in a built-in chain stays where it is.
  Sh({"iptables", "-w", "-t", "mangle", "-A", "OUTPUT", "-o", "eth9", "-j", "ACCEPT"});
  Check(4);
  Check(6);
  // Two readings per family agree on the changes, one batch each.
  EXPECT_EQ(backend_->saves, 4);
  EXPECT_EQ(backend_->restores, 2);
  auto expected = testdata::ParseExpectedListings(
      testing::ReadFile(testing::SourceDir() + "/daemon/flow/testdata/mark_balance_3_lines.txt"));
  ASSERT_GT(expected.size(), 20u);
  // The helper for other tests renders the same data.
  const std::vector<testdata::ExpectedLine> three = {{"wan1", 1}, {"wan2", 2}, {"wan3", 3}};
  auto rendered = testdata::ExpectedListings(4, three, true, true, false, 3, {0x11, 0x12, 0x13});
  rendered.merge(testdata::ExpectedListings(6, three, true, true, false, 3, {0x11, 0x12, 0x13}));
  EXPECT_EQ(rendered, expected);
  for (const auto& [key, lines] : expected) {
    const auto& [v, table, chain] = key;
    EXPECT_EQ(List(v, table, chain), lines) << "ipv" << v << " " << table << " " << chain;
  }
  EXPECT_THAT(Sh({"iptables", "-w", "-t", "mangle", "-S", "OUTPUT"}), HasSubstr("-A OUTPUT -o eth9 -j ACCEPT"));
  EXPECT_TRUE(capture_->Has("iptables run: iptables -w -t mangle -A QEL_MARK_IN_BY_LINE -i wan1 -j MARK"));
  EXPECT_TRUE(capture_->Has("iptables run: ip6tables -w -t nat -N QEL_SNAT"));

  // A pass over a complete set, by this object or by a restarted daemon's,
  // only reads: every rule text equals its listing.
  capture_->Take();
  for (int round = 0; round < 2; ++round) {
    Check(4);
    Check(6);
    balance_ = std::make_unique<MarkBalance>(log::Logger("flowctl"), backend_);
  }
  EXPECT_EQ(backend_->saves, 8);
  EXPECT_EQ(backend_->restores, 2);
  EXPECT_FALSE(capture_->Has("iptables run:"));
  EXPECT_TRUE(capture_->Has("Output hash mark map is not changed"));
}

// The dns filter and the filter changes: a feature switched off removes only
// its own rule and the others keep their order.
TEST_F(MarkBalanceSandbox, FilterFollowsTheFeatures) {
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  Check(4, {.tcp = true, .udp = true, .dns = true});
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_NEW_FILTER"),
              ElementsAre("-N QEL_MARK_OUT_NEW_FILTER", "-A QEL_MARK_OUT_NEW_FILTER -p tcp -g QEL_MARK_OUT_NEW",
                          "-A QEL_MARK_OUT_NEW_FILTER -p udp -g QEL_MARK_OUT_NEW",
                          "-A QEL_MARK_OUT_NEW_FILTER -p udp -m udp --dport 53 -g QEL_MARK_OUT_NEW"));
  Check(4, {.udp = true, .dns = true});
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_NEW_FILTER"),
              ElementsAre("-N QEL_MARK_OUT_NEW_FILTER", "-A QEL_MARK_OUT_NEW_FILTER -p udp -g QEL_MARK_OUT_NEW",
                          "-A QEL_MARK_OUT_NEW_FILTER -p udp -m udp --dport 53 -g QEL_MARK_OUT_NEW"));
  int restores = backend_->restores;
  Check(4, {.udp = true, .dns = true});
  EXPECT_EQ(backend_->restores, restores);
}

// A line cut hands its slot over; back, it gets its share again; the
// capacity never changes, also when a desired line goes away.
TEST_F(MarkBalanceSandbox, SlotsFollowTheConnectedLinesAndCapacityStays) {
  for (int n = 1; n <= 3; ++n) AddLine("wan" + std::to_string(n), n, true);
  Check(4);
  auto map = [] { return List(4, "mangle", "QEL_MARK_OUT_HASH_LINE_MAP"); };
  auto rule = [](int hash, int mark) {
    return "-A QEL_MARK_OUT_HASH_LINE_MAP -m mark --mark 0x" + std::to_string(hash) + "/0xffff -j MARK --set-xmark 0x" +
           std::to_string(mark) + "/0xffff";
  };
  const std::string head = "-N QEL_MARK_OUT_HASH_LINE_MAP";

  SetConnected("wan2", false);
  Check(4);
  EXPECT_THAT(map(), ElementsAre(head, rule(1010, 11), rule(1011, 11), rule(1012, 13)));

  SetConnected("wan2", true);
  Check(4);
  EXPECT_THAT(map(), ElementsAre(head, rule(1010, 11), rule(1011, 12), rule(1012, 13)));

  ASSERT_TRUE(desire_.RemoveNode(desire_.FindNodeByName("wan3"), "test"));
  Check(4);
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_NEW")[1], HasSubstr("--hmark-mod 3 "));
  // wan3 is still connected in the real tree but no longer desired: its
  // slot goes to the line with the fewest.
  EXPECT_THAT(map(), ElementsAre(head, rule(1010, 11), rule(1011, 12), rule(1012, 11)));
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_IN_BY_LINE"),
              ElementsAre("-N QEL_MARK_IN_BY_LINE", "-A QEL_MARK_IN_BY_LINE -i wan1 -j MARK --set-xmark 0x11/0xffff",
                          "-A QEL_MARK_IN_BY_LINE -i wan2 -j MARK --set-xmark 0x12/0xffff"));

  // None connected: the map stays as it is.
  SetConnected("wan1", false);
  SetConnected("wan2", false);
  int restores = backend_->restores;
  Check(4);
  EXPECT_EQ(backend_->restores, restores);
  EXPECT_TRUE(capture_->Has("no available line mark for session hash, skip"));
  EXPECT_THAT(map(), ElementsAre(head, rule(1010, 11), rule(1011, 12), rule(1012, 11)));
}

// A hand-edited map (a rule beyond the capacity, a copy of a slot) is
// rewritten to one rule per slot.
TEST_F(MarkBalanceSandbox, StrayMapRulesAreRewritten) {
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  Check(4);
  Sh({"iptables", "-w", "-t", "mangle", "-A", "QEL_MARK_OUT_HASH_LINE_MAP", "-m", "mark", "--mark", "0x1015/0xffff",
      "-j", "MARK", "--set-xmark", "0x12/0xffff"});
  Sh({"iptables", "-w", "-t", "mangle", "-A", "QEL_MARK_OUT_HASH_LINE_MAP", "-m", "mark", "--mark", "0x1010/0xffff",
      "-j", "MARK", "--set-xmark", "0x12/0xffff"});
  Check(4);
  EXPECT_TRUE(capture_->Has("line-mark rule 5 exceed the desired cap"));
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_HASH_LINE_MAP"),
              ElementsAre("-N QEL_MARK_OUT_HASH_LINE_MAP",
                          "-A QEL_MARK_OUT_HASH_LINE_MAP -m mark --mark 0x1010/0xffff -j MARK --set-xmark 0x11/0xffff",
                          "-A QEL_MARK_OUT_HASH_LINE_MAP -m mark --mark 0x1011/0xffff -j MARK --set-xmark 0x12/0xffff"));
}

// Per-line rules set up twice by hand, or left from a line that changed its
// number, end up as one rule per line with the line's mark.
TEST_F(MarkBalanceSandbox, PerLineRulesAreOnePerLine) {
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  Check(4);
  for (int copy = 0; copy < 2; ++copy) {
    Sh({"iptables", "-w", "-t", "mangle", "-A", "QEL_MARK_IN_BY_LINE", "-i", "wan1", "-j", "MARK", "--set-xmark",
        "0x11/0xffff"});
    Sh({"iptables", "-w", "-t", "mangle", "-A", "QEL_MARK_OUT_BY_SRC", "-m", "u32", "--u32", "0xc&0xff=0x4", "-j",
        "MARK", "--set-xmark", "0x12/0xffff"});
  }
  Sh({"iptables", "-w", "-t", "mangle", "-A", "QEL_MARK_IN_BY_LINE", "-i", "wan7", "-j", "MARK", "--set-xmark",
      "0x17/0xffff"});
  Sh({"iptables", "-w", "-t", "mangle", "-R", "QEL_MARK_IN_BY_LINE", "2", "-i", "wan2", "-j", "MARK", "--set-xmark",
      "0x19/0xffff"});
  Check(4);
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_IN_BY_LINE"),
              ElementsAre("-N QEL_MARK_IN_BY_LINE", "-A QEL_MARK_IN_BY_LINE -i wan1 -j MARK --set-xmark 0x11/0xffff",
                          "-A QEL_MARK_IN_BY_LINE -i wan2 -j MARK --set-xmark 0x12/0xffff"));
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_BY_SRC"),
              ElementsAre("-N QEL_MARK_OUT_BY_SRC",
                          "-A QEL_MARK_OUT_BY_SRC -m u32 --u32 \"0xc&0xff=0x3\" -j MARK --set-xmark 0x11/0xffff",
                          "-A QEL_MARK_OUT_BY_SRC -m u32 --u32 \"0xc&0xff=0x4\" -j MARK --set-xmark 0x12/0xffff"));
}

// A line number whose mark would leave the line marks (negative, or into
// the hash marks) stops the pass: nothing is built.
TEST_F(MarkBalanceSandbox, LineNumbersOutsideTheMarksStopThePass) {
  for (int number : {-1, 0x1000}) {
    SCOPED_TRACE(number);
    statetree::StateTree desire{"desireTree", nullptr};
    statetree::NetDevAttrs attrs;
    attrs.Number = 1;
    ASSERT_TRUE(desire.AddEthNode("wan1", attrs, "test"));
    attrs.Number = number;
    ASSERT_TRUE(desire.AddEthNode("wan2", attrs, "test"));
    balance_->Check(4, desire, real_, {.tcp = true});
    EXPECT_EQ(backend_->restores, 0);
    EXPECT_TRUE(capture_->Has("invalid line number " + std::to_string(number) + " of wan2"));
  }
  EXPECT_THAT(List(4, "mangle", "OUTPUT"), IsEmpty());
}

// Every kind of line device is hooked in: both patterns, and a device of
// any other name by its tagged exact name, as the real iptables lists it
// back (a second pass changes nothing). A name that is no interface name
// stops the pass before any change.
TEST_F(MarkBalanceSandbox, DevicePatterns) {
  AddLine("ppp1", 1, true);
  AddLine("wan2", 2, true);
  AddLine("eth0.100", 3, true);
  Check(4);
  Check(6);
  const std::string tag = " -m comment --comment qel-line";
  for (int v : {4, 6}) {
    SCOPED_TRACE(v);
    EXPECT_THAT(List(v, "mangle", "OUTPUT"), ElementsAre("-A OUTPUT -o ppp+ -j QEL_MARK_OUT", "-A OUTPUT -o wan+ -j QEL_MARK_OUT",
                                                         "-A OUTPUT -o eth0.100" + tag + " -j QEL_MARK_OUT"));
    EXPECT_THAT(List(v, "mangle", "INPUT"), ElementsAre("-A INPUT -i ppp+ -j QEL_MARK_IN", "-A INPUT -i wan+ -j QEL_MARK_IN",
                                                        "-A INPUT -i eth0.100" + tag + " -j QEL_MARK_IN"));
    EXPECT_THAT(List(v, "nat", "POSTROUTING"), ::testing::Contains("-A POSTROUTING -o eth0.100 -m addrtype --src-type LOCAL" + tag + " -j QEL_SNAT"));
  }
  EXPECT_THAT(List(4, "nat", "POSTROUTING"), ::testing::Contains("-A POSTROUTING -s 172.20.0.0/14 -o eth0.100" + tag + " -j QEL_SNAT"));
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_HASH_LINE_MAP"), ::testing::SizeIs(4));
  int restores = backend_->restores;
  Check(4);
  Check(6);
  EXPECT_EQ(backend_->restores, restores);
  ASSERT_TRUE(balance_->Clear(4));
  ASSERT_TRUE(balance_->Clear(6));
  for (int v : {4, 6}) EXPECT_THAT(Sh({v == 6 ? "ip6tables" : "iptables", "-w", "-t", "mangle", "-S"}), ::testing::Not(HasSubstr("qel-line")));
  EXPECT_THAT(Sh({"iptables", "-w", "-t", "nat", "-S"}), ::testing::Not(HasSubstr("qel-line")));

  statetree::StateTree desire{"desireTree", nullptr};
  statetree::NetDevAttrs attrs;
  attrs.Number = 1;
  ASSERT_TRUE(desire.AddEthNode("wan1", attrs, "test"));
  attrs.Number = 4;
  ASSERT_TRUE(desire.AddEthNode("wan3;reboot", attrs, "test"));
  restores = backend_->restores;
  balance_->Check(6, desire, real_, {.tcp = true});
  EXPECT_EQ(backend_->restores, restores);
  EXPECT_TRUE(capture_->Has("can not check flow balance: invalid device name: wan3;reboot"));
  EXPECT_THAT(List(6, "mangle", "OUTPUT"), IsEmpty());
}

// A kernel without one match or target refuses every batch that uses it:
// the parts that do not need it are still put in place, and the next pass
// tries the missing part again.
TEST_F(MarkBalanceSandbox, ARefusedPartDoesNotHoldBackTheOthers) {
  struct Refusing : IptablesBackend {
    Result<std::string> Save(int v, std::chrono::milliseconds t) override { return inner.Save(v, t); }
    Result<> Restore(int v, const std::string& batch, std::chrono::milliseconds t) override {
      ++restores;
      if (batch.find(missing) != std::string::npos) return Fail("iptables-restore: line 2 failed, exit status 1");
      return inner.Restore(v, batch, t);
    }
    SystemIptables inner;
    std::string missing;
    int restores = 0;
  };
  struct Case {
    const char* missing;
    const char* emptyChain;  // the chain whose dynamic rules are refused, if a whole chain
    const char* fullChain;   // one that must be complete anyway
  } cases[] = {
      {"-m u32", "QEL_MARK_OUT_BY_SRC", "QEL_MARK_IN_BY_LINE"},
      {"-j HMARK", nullptr, "QEL_MARK_OUT_BY_SRC"},
  };
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    SetUp();
    auto backend = std::make_shared<Refusing>();
    backend->missing = c.missing;
    MarkBalance balance(log::Logger("flowctl"), backend);
    balance.Check(4, desire_, real_, {.tcp = true});
    EXPECT_TRUE(capture_->Has("iptables restore error: iptables-restore: line 2 failed"));
    EXPECT_THAT(List(4, "mangle", c.fullChain), ::testing::SizeIs(3));
    EXPECT_THAT(List(4, "mangle", "OUTPUT"), ElementsAre("-A OUTPUT -o wan+ -j QEL_MARK_OUT"));
    if (c.emptyChain == nullptr) {
      // The filter goes in before the capacity step; the hash rule does not.
      EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_NEW_FILTER"), ::testing::SizeIs(2));
      EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_NEW"),
                  ElementsAre("-N QEL_MARK_OUT_NEW", "-A QEL_MARK_OUT_NEW -j QEL_MARK_OUT_HASH_LINE_MAP",
                              "-A QEL_MARK_OUT_NEW -j CONNMARK --save-mark --nfmask 0xffff --ctmask 0xffff"));
    } else {
      EXPECT_THAT(List(4, "mangle", c.emptyChain), ElementsAre(std::string("-N ") + c.emptyChain));
    }
    // Next pass: only the refused part is sent again.
    capture_->Take();
    backend->restores = 0;
    balance.Check(4, desire_, real_, {.tcp = true});
    EXPECT_EQ(backend->restores, 2);
  }
}

// A listing torn by a concurrent change (iptables-nft can return a table's
// chains without their rules) leads to no change of its own: changes are made
// only when two readings agree.
TEST_F(MarkBalanceSandbox, ATornListingChangesNothingOfItsOwn) {
  struct Tearing : IptablesBackend {
    Result<std::string> Save(int v, std::chrono::milliseconds t) override {
      auto text = inner.Save(v, t);
      if (!text || ++saves != tear) return text;
      std::string torn;
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("-A ")) torn += line + "\n";
      }
      return torn;
    }
    Result<> Restore(int v, const std::string& batch, std::chrono::milliseconds t) override {
      ++restores;
      return inner.Restore(v, batch, t);
    }
    SystemIptables inner;
    int tear = 0;
    int saves = 0;
    int restores = 0;
  };
  for (int n = 1; n <= 3; ++n) AddLine("wan" + std::to_string(n), n, true);
  Check(4);
  auto before = Sh({"iptables-save", "-t", "mangle"});
  auto rules = [](const std::string& save) {
    std::vector<std::string> out;
    std::istringstream in(save);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("-A ")) out.push_back(line);
    }
    return out;
  };
  const auto inPlace = rules(before);

  // Everything in place, the first reading torn: no batch.
  auto backend = std::make_shared<Tearing>();
  backend->tear = 1;
  MarkBalance balance(log::Logger("flowctl"), backend);
  balance.Check(4, desire_, real_, {.tcp = true, .udp = true});
  EXPECT_EQ(backend->restores, 0);
  EXPECT_EQ(rules(Sh({"iptables-save", "-t", "mangle"})), inPlace);

  // A line cut, the first or the second reading torn: the map changes once,
  // nothing else.
  for (int tear : {1, 2}) {
    SCOPED_TRACE(tear);
    SetConnected("wan2", tear == 1 ? false : true);
    backend->saves = 0;
    backend->restores = 0;
    backend->tear = tear;
    balance.Check(4, desire_, real_, {.tcp = true, .udp = true});
    EXPECT_EQ(backend->restores, 1);
    EXPECT_EQ(backend->saves, 3);
    auto now = rules(Sh({"iptables-save", "-t", "mangle"}));
    EXPECT_EQ(now.size(), inPlace.size());
    EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT_HASH_LINE_MAP")[2],
                HasSubstr(tear == 1 ? "--set-xmark 0x11/0xffff" : "--set-xmark 0x12/0xffff"));
  }
}

// One line left, or balance off: both families are cleared; what other
// programs put beside the framework stays, and a chain that something else
// still jumps to is emptied but kept.
TEST_F(MarkBalanceSandbox, ClearRemovesTheFrameworkOnly) {
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  Check(4);
  Check(6);
  Sh({"iptables", "-w", "-t", "nat", "-A", "POSTROUTING", "-o", "eth0", "-j", "MASQUERADE"});
  Sh({"ip6tables", "-w", "-t", "mangle", "-A", "OUTPUT", "-o", "eth0", "-j", "QEL_MARK_OUT"});
  Check(4, {});
  for (int v : {4, 6}) {
    for (const char* table : {"nat", "mangle"}) {
      auto listing = Sh({v == 6 ? "ip6tables" : "iptables", "-w", "-t", table, "-S"});
      EXPECT_THAT(listing, ::testing::Not(HasSubstr("wan+"))) << v << table;
      EXPECT_THAT(listing, ::testing::Not(HasSubstr("QEL_MARK_IN"))) << v << table;
    }
  }
  EXPECT_THAT(Sh({"iptables", "-w", "-t", "nat", "-S", "POSTROUTING"}), HasSubstr("-o eth0 -j MASQUERADE"));
  EXPECT_THAT(List(6, "mangle", "QEL_MARK_OUT"), ElementsAre("-N QEL_MARK_OUT"));
  EXPECT_THAT(List(4, "mangle", "QEL_MARK_OUT"), IsEmpty());

  // Again, with nothing left to remove: reads only.
  int restores = backend_->restores;
  ASSERT_TRUE(balance_->Clear(4));
  EXPECT_EQ(backend_->restores, restores);
}

TEST_F(MarkBalanceSandbox, CleanEnvironmentToleratesMissingPiecesAndChecksIpver) {
  SystemIptables system;
  EXPECT_TRUE(CleanEnvironment(system, nullptr));
  EXPECT_TRUE(CleanEnvironment(system, "6"));
  auto bad = CleanEnvironment(system, "5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "clean up environment Error: Bad IP Ver, must be 4 ro 6, exit status 1");

  AddLine("wan1", 1, true);
  AddLine("ppp2", 2, true);
  Check(6);
  // Half taken down by hand: a jump is gone, the chains are still there.
  // (ppp2 is the first leaf: child order puts it before wan1.)
  Sh({"ip6tables", "-w", "-t", "mangle", "-D", "OUTPUT", "-o", "ppp+", "-j", "QEL_MARK_OUT"});
  EXPECT_TRUE(CleanEnvironment(system, "6"));
  EXPECT_THAT(Sh({"ip6tables", "-w", "-t", "mangle", "-S"}), ::testing::Not(HasSubstr("QEL_")));
  EXPECT_THAT(Sh({"ip6tables", "-w", "-t", "nat", "-S"}), ::testing::Not(HasSubstr("QEL_")));
}

}  // namespace
}  // namespace qel::flow
