#include "report/lineuse.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::report {
namespace {

using prober::LineState;

// Three lines with IPv4 (and wan3 with IPv6 too); the checks' flags and the
// probes' verdicts per case, the vetoes that follow.
class LineUseTest : public ::testing::Test {
 protected:
  void AddLine(const std::string& name, int number, bool connected4, bool withV6 = false, bool connected6 = false) {
    statetree::NetDevAttrs a;
    a.Number = number;
    ASSERT_TRUE(desire->AddEthNode(name, a, "test"));
    a.IPv4Addrs.push_back(*statetree::ParseIPAddress("192.0.2." + std::to_string(number) + "/24"));
    if (withV6) a.IPv6Addrs.push_back(*statetree::ParseIPAddress("2001:db8::" + std::to_string(number) + "/64"));
    a.IPv4Connected = connected4;
    a.IPv6Connected = connected6;
    ASSERT_TRUE(real->AddEthNode(name, a, "test"));
  }

  std::shared_ptr<statetree::StateTree> desire = statetree::NewStateTree("desireTree", nullptr);
  std::shared_ptr<statetree::StateTree> real = statetree::NewStateTree("realTree", nullptr);
};

// A down verdict always vetoes; a degraded one only while another line of
// the IP version is usable (its check connected, no veto): when the only
// lines left are degraded ones they are used, in the same reading that
// takes the dead line out.
TEST_F(LineUseTest, DegradedLinesAreHeldOutOnlyWhileAnotherLineIsUsable) {
  struct Case {
    const char* name;
    std::map<std::string, LineState> verdicts;  // IPv4
    std::vector<std::string> disconnected;      // checks failed
    std::map<std::string, LineVeto> want;           // IPv4 vetoes
  } cases[] = {
      {"no verdicts", {}, {}, {}},
      {"down vetoes, up does not", {{"wan1", LineState::Down}, {"wan2", LineState::Up}}, {}, {{"wan1", LineVeto::Down}}},
      {"degraded beside an up line",
       {{"wan1", LineState::Degraded}, {"wan2", LineState::Up}},
       {},
       {{"wan1", LineVeto::Degraded}}},
      {"degraded beside a line without verdict (never answered)",
       {{"wan1", LineState::Degraded}, {"wan2", LineState::Unknown}, {"wan3", LineState::Down}},
       {},
       {{"wan1", LineVeto::Degraded}, {"wan3", LineVeto::Down}}},
      {"the last usable line dies: the degraded ones are used",
       {{"wan1", LineState::Degraded}, {"wan2", LineState::Degraded}, {"wan3", LineState::Down}},
       {},
       {{"wan3", LineVeto::Down}}},
      {"the up line fails its check: not usable, the degraded one is used",
       {{"wan1", LineState::Degraded}, {"wan2", LineState::Up}, {"wan3", LineState::Down}},
       {"wan2"},
       {{"wan3", LineVeto::Down}}},
      {"every line down", {{"wan1", LineState::Down}, {"wan2", LineState::Down}, {"wan3", LineState::Down}}, {},
       {{"wan1", LineVeto::Down}, {"wan2", LineVeto::Down}, {"wan3", LineVeto::Down}}},
      {"a verdict for a device that is no line",
       {{"wan9", LineState::Down}, {"wan1", LineState::Degraded}},
       {},
       {{"wan1", LineVeto::Degraded}}},
  };
  AddLine("wan1", 1, true);
  AddLine("wan2", 2, true);
  AddLine("wan3", 3, true, true, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dev : {"wan1", "wan2", "wan3"}) {
      auto node = real->FindNodeByName(dev);
      auto a = *node->Attrs();
      a.IPv4Connected = std::find(c.disconnected.begin(), c.disconnected.end(), dev) == c.disconnected.end();
      real->ChangeNodeAttrs(node, a, "test");
    }
    std::vector<prober::LineVerdict> verdicts;
    for (const auto& [dev, st] : c.verdicts) verdicts.push_back({.Device = dev, .Family = 4, .State = st});
    // wan3's IPv6 degraded, the only IPv6 line: never vetoed.
    verdicts.push_back({.Device = "wan3", .Family = 6, .State = LineState::Degraded});
    auto uses = WorkOutLineUses(*desire, *real, verdicts);
    ASSERT_EQ(uses.size(), 3u);
    std::map<std::string, LineVeto> got;
    for (const auto& [dev, u] : uses) {
      if (u.V4.Veto != LineVeto::None) got[dev] = u.V4.Veto;
      EXPECT_EQ(u.V6.Veto, LineVeto::None) << dev;
      EXPECT_EQ(u.V4.Usable(), u.V4.Connected && u.V4.Veto == LineVeto::None);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The record: per IP version the check, the veto and why, the probes'
// distrust and missing targets; null for a version without an address and
// for a device that is no line.
TEST_F(LineUseTest, RecordPerLineAndVersion) {
  AddLine("wan1", 1, true, true, false);
  std::vector<prober::LineVerdict> verdicts = {
      {.Device = "wan1", .Family = 4, .State = LineState::Down, .Since = std::chrono::steady_clock::now() - std::chrono::seconds(3)},
      {.Device = "wan1", .Family = 6, .State = LineState::Unknown, .Distrusted = true, .NoTarget = true},
  };
  auto uses = WorkOutLineUses(*desire, *real, verdicts);
  auto j = LineUseJson(uses, "wan1");
  EXPECT_EQ(j["ipv4"]["connected"], true);
  EXPECT_EQ(j["ipv4"]["usable"], false);
  EXPECT_EQ(j["ipv4"]["veto"], "down");
  EXPECT_EQ(j["ipv4"]["vetoReason"], "the line probes find it down for 3 s");
  EXPECT_EQ(j["ipv4"]["distrusted"], false);
  EXPECT_EQ(j["ipv6"]["veto"], nullptr);
  EXPECT_EQ(j["ipv6"]["usable"], false) << "its check failed";
  EXPECT_EQ(j["ipv6"]["distrusted"], true);
  EXPECT_EQ(j["ipv6"]["noTarget"], true);
  EXPECT_EQ(LineUseJson(uses, "wan7").dump(), R"({"ipv4":null,"ipv6":null})");
}

}  // namespace
}  // namespace qel::report
