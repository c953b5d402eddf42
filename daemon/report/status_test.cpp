/*
 * Feeds fixed response bodies, journal texts and hand-built state trees to the report code and
 * checks the exact texts, records and JSON that come back. The free-standing tests call one
 * function on literal input. The LineStatusTest cases share a desired tree, a real tree and canned
 * dial logs made anew in SetUp; each hands one desired leaf to MakeLineStatusInfo and checks both
 * the record and the error, since a record comes back partly filled when there is an error. Time
 * is a fixed instant passed in, so uptime texts do not depend on when the tests run.
 */
#include "report/status.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/conncheck.h"

namespace qel::report {
namespace {

using namespace std::chrono_literals;
using statetree::IPString;
using statetree::NetDevAttrs;
using statetree::NodePtr;
using statetree::ParseIP;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParsePublicAddress, Bodies) {
  struct Case {
    const char* body;
    const char* want;  // "" for no address
  } cases[] = {
      {"203.0.113.7:40112\n", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"  198.51.100.1 \r\n", "198.51.100.1"},
      {"2001:db8::7\n", "2001:db8::7"},
      {"[2001:db8:99:1::100]:51234\n", "2001:db8:99:1::100"},
      {"[::ffff:203.0.113.7]:80", "203.0.113.7"},
      {"<html><body>404 Not Found</body></html>", ""},
      {"garbage", ""},
      {"[garbage]:80", ""},
      {"[2001:db8::7", ""},
      {"", ""},
      {"203.0.113.7:40112:extra", "203.0.113.7"},
  };
  // An empty result is turned into "" here instead of being passed to IPString, so that refused
  // bodies match the empty string in the table.
  for (const auto& c : cases) {
    auto ip = ParsePublicAddress(c.body);
    EXPECT_EQ(ip.empty() ? "" : IPString(ip), c.want) << c.body;
  }
}

TEST(PickCheckUrls, AtMostThreeInChangingOrder) {
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back("http://test" + std::to_string(i) + "/");
  // The seed is fixed, so every run draws the same sequence and a failure can be repeated.
  std::mt19937 rng(7);
  std::map<std::string, int> firsts;
  for (int round = 0; round < 200; ++round) {
    auto picked = PickCheckUrls(seven, rng);
    ASSERT_EQ(picked.size(), CONN_CHECK_MAX_URLS);
    std::set<std::string> distinct(picked.begin(), picked.end());
    // A set drops duplicates, so equal sizes prove that no URL was picked twice in one round.
    ASSERT_EQ(distinct.size(), picked.size());
    for (auto& u : picked) ASSERT_NE(std::find(seven.begin(), seven.end(), u), seven.end());
    ++firsts[picked.front()];
  }
  // With an even draw, a given URL fails to lead in all 200 rounds with a chance of (6/7)^200,
  // about 4 in 10^14, so a missing one means the order is not really shuffled.
  EXPECT_EQ(firsts.size(), seven.size()) << "every URL comes first now and then";
  // With fewer URLs than the limit all of them are returned, and an empty list gives an empty
  // pick.
  EXPECT_EQ(PickCheckUrls({"http://a/", "http://b/"}, rng).size(), 2u);
  EXPECT_TRUE(PickCheckUrls({}, rng).empty());
}

// Once there are whole days the seconds are cut off, not rounded: 30 days 23:59:59 stays
// "30D:23H:59M". Below a day the seconds are shown only when they are not zero, so five minutes
// sharp is "00H:05M" but 59 seconds is "00H:00M:59S".
TEST(ConvertLineUptimeDuration, Texts) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1709640000));
  struct Case {
    std::chrono::seconds ago;
    const char* want;
  } cases[] = {
      {24h + 2h + 3min + 4s, "1D:02H:03M"},
      {2h + 3min + 4s, "02H:03M:04S"},
      {5min, "00H:05M"},
      {59s, "00H:00M:59S"},
      {30 * 24h + 23h + 59min + 59s, "30D:23H:59M"},
      {-10s, "00H:00M"},  // the clock went back: just up
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertLineUptimeDuration(now - c.ago, now), c.want) << c.ago.count();
  // The zero time means the line has no up time at all, which must stay apart from a line that is
  // just up ("00H:00M").
  EXPECT_EQ(ConvertLineUptimeDuration({}, now), "");
}

// The journal runs from oldest to newest, so when two lines name a failure the lower one decides,
// whichever kind it is. The "auth newer than peer" text has no final newline: an unterminated last
// line still counts.
TEST(FailedReasonFromJournal, NewestMatchingLineWins) {
  struct Case {
    const char* name;
    std::string journal;
    const char* want;
  } cases[] = {
      {"auth", "pppd[10]: Plugin rp-pppoe.so loaded.\npppd[10]: PAP authentication failed\n", "认证失败"},
      {"discovery", "pppd[10]: Timeout waiting for PADO packets\npppd[10]: Unable to complete PPPoE Discovery\n",
       "PPPoE发现服务失败"},
      {"ipcp", "pppd[10]: Could not determine local IP address\n", "无法获取IP"},
      {"peer newer than auth",
       "pppd[1]: PAP authentication failed\npppd[2]: Connection terminated.\npppd[2]: LCP terminated by peer\n",
       "远端主动关闭"},
      {"auth newer than peer", "pppd[1]: LCP terminated by peer\npppd[2]: CHAP authentication failed", "认证失败"},
      {"nothing known", "pppd[1]: Plugin rp-pppoe.so loaded.\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedReasonFromJournal(c.journal), c.want) << c.name;
}

// Each session line starts a new dial, so the lines before the last one belong to earlier attempts
// and are dropped. The marker is also found behind leading blanks, and the newline at the end of
// the text adds no empty entry.
TEST(LastDialLogFromText, FromTheLastSessionLine) {
  EXPECT_THAT(LastDialLogFromText("a\n  PPP session is 1\n b \nPPP session is 2\n  c  \nd\n"),
              ElementsAre("PPP session is 2", "c", "d"));
  EXPECT_THAT(LastDialLogFromText(" x\ny \n"), ElementsAre("x", "y"));
  EXPECT_THAT(LastDialLogFromText(""), IsEmpty());
}

// Dial logs fed by the test; counts the reads.
struct FakeLogs : DialLogReader {
  // Keyed by the full unit name, such as "qel-ppp3", not by the device name.
  std::map<std::string, std::string> journals;
  std::map<int, std::string> pppLogs;
  int reads = 0;
  Result<std::string> Journal(const std::string& unit) override {
    // Counted before the lookup, so a count of zero proves that no read was even tried.
    ++reads;
    // Unset logs fail, which lets a test cover a reader failure by simply not setting them. The
    // check must come before the [] below, which would insert an empty journal and make later
    // reads succeed.
    if (!journals.contains(unit)) return Fail("no journal");
    return journals[unit];
  }
  Result<std::string> PppLog(int number) override {
    ++reads;
    if (!pppLogs.contains(number)) return Fail("tail: cannot open");
    return pppLogs[number];
  }
};

// Desired: eth0 (MAC ..:01) / mv0 (MAC-VLAN, MAC ..:02) / wan1 (VLAN 100, no
// MAC), eth1 / wan2 (plain line), eth1 / ppp3 (PPPoE), eth1 / wan4 (disabled).
class LineStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto eth0 = *desired->AddEthNode("eth0", Attrs(0, "02:99:00:00:00:01"), "test");
    auto mv0 = *desired->AddMacVlanNode(eth0, "mv0", Attrs(0, "02:99:00:00:00:02"), "test");
    // This VLAN gets no MAC of its own, so the one in its record has to come from a node above it.
    NetDevAttrs vlan = Attrs(1, "");
    vlan.Type = statetree::NETDEV_VLAN;
    vlan.VlanId = 100;
    vlan.AttrsMask = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
    wan1 = *desired->AddNode(mv0, "wan1", statetree::NODE_NETDEV, vlan, "test");
    auto eth1 = *desired->AddEthNode("eth1", Attrs(0, "02:99:00:00:00:03"), "test");
    wan2 = *desired->AddMacVlanNode(eth1, "wan2", Attrs(2, "02:99:00:00:00:04"), "test");
    NetDevAttrs p = Attrs(3, "");
    p.User = "user3";
    p.Pass = "secret3";
    p.PppoeAC = "ac3";
    p.PppoeService = "svc3";
    // This is what makes EnabledIPv6 false in the record of ppp3.
    p.IPv6Method = statetree::IPGET_NONE;
    ppp3 = *desired->AddPppoeNode(eth1, "ppp3", p, "test");
    NetDevAttrs off = Attrs(4, "02:99:00:00:00:05");
    off.State = statetree::STATE_DISABLED;
    off.User = "user4";
    wan4 = *desired->AddMacVlanNode(eth1, "wan4", off, "test");

    // The real tree has wan1 right under eth0, without mv0 and without a MAC, so the expected MAC
    // ..:02 can come only from the desired tree. Nothing on eth1 exists here: a test that needs a
    // real device for such a line adds it itself.
    auto reth0 = *real->AddEthNode("eth0", Attrs(0, "02:99:00:00:00:01"), "test");
    NetDevAttrs r = Attrs(1, "");
    r.IPv4Addrs = {*statetree::ParseIPAddress("10.99.1.100/24")};
    r.Gateway4 = ParseIP("10.99.1.1");
    r.IPv4Connected = true;
    r.IPv6Addrs = {*statetree::ParseIPAddress("2001:db8:99:1::100/64")};
    r.IPv6Connected = false;
    // Taken from the fixed now, so the record must read "02H:03M:04S".
    r.RuntimeStatus.UpTime = now - (2h + 3min + 4s);
    r.RuntimeStatus.V4PublicIP = ParseIP("203.0.113.7");
    ASSERT_TRUE(real->AddNode(reth0, "wan1", statetree::NODE_NETDEV, r, "test"));
  }

  static NetDevAttrs Attrs(int number, const std::string& mac) {
    NetDevAttrs a;
    a.Number = number;
    a.State = statetree::STATE_UP;
    // An empty text leaves the MAC unset instead of parsing it.
    if (!mac.empty()) a.Mac = *statetree::ParseMAC(mac);
    return a;
  }

  const std::chrono::system_clock::time_point now{std::chrono::seconds(1709640000)};
  std::shared_ptr<statetree::StateTree> desired = statetree::NewStateTree("desireTree", nullptr);
  std::shared_ptr<statetree::StateTree> real = statetree::NewStateTree("realTree", nullptr);
  NodePtr wan1, wan2, ppp3, wan4;
  FakeLogs logs;
};

TEST_F(LineStatusTest, LineOnVlanOnMacVlan) {
  auto [info, err] = MakeLineStatusInfo(wan1, *real, logs, now);
  ASSERT_FALSE(err) << err->text;
  // The whole text is compared, so key order counts as well as values. The IPv6 address without a
  // gateway shows "<nil>", and the history is an empty list, not null, because the real device
  // exists. Probe and Usage are unset, so their keys are missing.
  EXPECT_EQ(info.ToJson().dump(),
            R"({"number":1,"cardName":"eth0","ifname":"wan1","vlanid":"100","mac":"02:99:00:00:00:02",)"
            R"("ip":"10.99.1.100","user":"","pass":"","pppoeAC":"","pppoeService":"","publicIP":"203.0.113.7",)"
            R"("v4Prefix":24,"gateway4":"10.99.1.1","uptime":"02H:03M:04S","connected":true,"enabledIPv6":true,)"
            R"("v6IP":"2001:db8:99:1::100","v6Prefix":64,"gateway6":"<nil>","v6Connected":false,)"
            R"("failedReason":"","lastDialLog":null,"history":[],"disabled":false})");
  EXPECT_EQ(logs.reads, 0) << "no dial logs for an Ethernet line";
}

// A family with an address shows "<nil>" for a gateway it lacks, while a family without an address
// shows "". Here wan2 has only an IPv4 address, so its two gateway texts differ.
TEST_F(LineStatusTest, PublicAddressAndGatewayShowNilOnlyWithAnAddress) {
  NetDevAttrs r = Attrs(2, "");
  r.IPv4Addrs = {*statetree::ParseIPAddress("10.99.2.5/24")};
  auto reth1 = *real->AddEthNode("eth1", Attrs(0, ""), "test");
  ASSERT_TRUE(real->AddNode(reth1, "wan2", statetree::NODE_NETDEV, r, "test"));
  auto [info, err] = MakeLineStatusInfo(wan2, *real, logs, now);
  ASSERT_FALSE(err);
  EXPECT_EQ(info.V4PublicIP, "<nil>");
  EXPECT_EQ(info.Gateway4, "<nil>");
  EXPECT_EQ(info.Gateway6, "") << "no IPv6 address";
  EXPECT_EQ(info.Uptime, "");
  EXPECT_EQ(info.Mac, "02:99:00:00:00:04");
  EXPECT_EQ(info.VlanId, "");
}

// The error does not empty the record: what the desired tree gives, such as the card and the
// number, is filled before the real device is looked up.
TEST_F(LineStatusTest, MissingRealDeviceKeepsWhatWasFilled) {
  auto [info, err] = MakeLineStatusInfo(wan2, *real, logs, now);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "can not found real attributes of the device: wan2");
  EXPECT_EQ(info.Ethernet, "eth1");
  EXPECT_EQ(info.Number, 2);
  EXPECT_FALSE(info.ConnHistory) << "history stays null without a real device";
  EXPECT_EQ(info.ToJson()["history"], nullptr);
}

// The device is missing from the real tree, so there is an error, yet the dial logs are still
// read: they are what explains the failed dial.
TEST_F(LineStatusTest, PppoeStillDialling) {
  logs.journals["qel-ppp3"] = "pppd[7]: PAP authentication failed\n";
  logs.pppLogs[3] = "old\nPPP session is 12\nsent [PAP AuthReq]\n";
  auto [info, err] = MakeLineStatusInfo(ppp3, *real, logs, now);
  ASSERT_TRUE(err);
  // The wording differs from that for an Ethernet line, which speaks of "real attributes".
  EXPECT_EQ(err->text, "can not found real node of the device: ppp3");
  EXPECT_EQ(info.FailedReason, "认证失败");
  EXPECT_THAT(*info.LastDialLog, ElementsAre("PPP session is 12", "sent [PAP AuthReq]"));
  EXPECT_FALSE(info.EnabledIPv6);
  EXPECT_EQ(info.User, "user3");
  EXPECT_EQ(info.Pass, "secret3");

  // A record that came with an error can still be condensed, and it carries its failure reason
  // into the report.
  auto report = MakeReportLineStatus(info);
  EXPECT_FALSE(report.Successed);
  EXPECT_EQ(report.FailedReason, "认证失败");
}

TEST_F(LineStatusTest, PppoeUpWithoutAddressesAndWithOne) {
  logs.journals["qel-ppp3"] = "pppd[7]: Could not determine local IP address\n";
  // The device sits directly under the host here, not under eth1 as in the desired tree, and is
  // still found by its name.
  auto rppp = *real->AddEthNode("ppp3", Attrs(3, ""), "test");
  auto [bare, err] = MakeLineStatusInfo(ppp3, *real, logs, now);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(bare.FailedReason, "无法获取IP");
  EXPECT_TRUE(bare.LastDialLog) << "a failed tail still gives a list";
  EXPECT_THAT(*bare.LastDialLog, IsEmpty());

  // The attributes are copied, changed and written back as a whole, so the number set above is
  // kept.
  NetDevAttrs up = *rppp->Attrs();
  up.IPv4Addrs = {*statetree::ParseIPAddress("100.64.0.9/32")};
  real->ChangeNodeAttrs(rppp, up, "test");
  auto [info, err2] = MakeLineStatusInfo(ppp3, *real, logs, now);
  ASSERT_FALSE(err2);
  // The journal still holds the old failure, but a line that has an address must not show it.
  EXPECT_EQ(info.FailedReason, "");
  auto report = MakeReportLineStatus(info);
  EXPECT_TRUE(report.Successed) << "dialled, though not connected";
  EXPECT_FALSE(report.Connected);
  EXPECT_FALSE(report.V6Successed);
}

// There is no real wan4, yet no error: a disabled line is answered before the real tree matters,
// with the fixed reason "Disabled" and no log reads.
TEST_F(LineStatusTest, DisabledLine) {
  auto [info, err] = MakeLineStatusInfo(wan4, *real, logs, now);
  ASSERT_FALSE(err);
  EXPECT_TRUE(info.Disabled);
  EXPECT_EQ(info.FailedReason, "Disabled");
  EXPECT_EQ(info.Number, 4);
  EXPECT_EQ(info.Ifname, "wan4");
  EXPECT_EQ(info.User, "user4");
  EXPECT_EQ(info.Ethernet, "") << "nothing past the desired settings";
  EXPECT_EQ(info.Mac, "");
  EXPECT_EQ(logs.reads, 0);
}

TEST_F(LineStatusTest, DetachedNodeIsNotBackedByACard) {
  // The node was never added to a tree, so no card can be found above it. The number is its own
  // setting and is filled before that search fails.
  NodePtr loose = std::make_shared<statetree::Node>("wan9", statetree::NODE_NETDEV, Attrs(9, ""));
  auto [info, err] = MakeLineStatusInfo(loose, *real, logs, now);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "interal error: [wan9] is not backed by any ether device");
  EXPECT_EQ(info.Number, 9);
}

// The status answer is written as text; it must read exactly as the tree
// form, also for texts that need escaping or are not valid UTF-8.
TEST(LineStatusInfo, TextFormIsTheTreeForm) {
  LineStatusInfo info;
  info.Number = 7;
  info.Ifname = "ppp7";
  // The quote, the backslash and the newline each need a JSON escape.
  info.User = "us\"er\\7\n";
  info.FailedReason = "认证失败";
  // The byte 0xff can never occur in valid UTF-8. The empty last entry must still be written as
  // "".
  info.LastDialLog = std::vector<std::string>{"PPP session is 3", "bad \xff byte", ""};
  common::ConnCheckResult r;
  r.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1709640000) + 120ms);
  r.Device = "ppp7";
  r.V4FailReason = "Get \"http://10.99.254.1/\": Timeout was reached";
  r.V6PublicIP = ParseIP("2001:db8::7");
  // The second, default result covers the separator between results and the texts of unset fields.
  info.ConnHistory = std::vector<common::ConnCheckResult>{r, {}};
  // The round with the history has to go first, because the resets below are not undone. The
  // second round covers both lists as null.
  for (bool withHistory : {true, false}) {
    if (!withHistory) {
      info.ConnHistory.reset();
      info.LastDialLog.reset();
    }
    std::string text;
    info.AppendJson(text);
    // The replace handler is needed here: with the default one dump() throws on the 0xff byte.
    // Characters outside ASCII stay as they are.
    EXPECT_EQ(text, info.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// An Ethernet line with an address but no connectivity is not a success, unlike a PPPoE line, for
// which having dialled is enough. The two IP versions are judged separately, so IPv6 succeeds here
// while IPv4 does not.
TEST(ReportLineStatus, EthernetSuccessFollowsConnectivityAndReportJson) {
  LineStatusInfo info;
  info.Ethernet = "eth1";
  info.Ifname = "wan2";
  info.Number = 2;
  info.IP = "10.99.2.5";
  info.Connected = false;
  info.V6Connected = true;
  info.IPv6 = "2001:db8::5";
  auto r = MakeReportLineStatus(info);
  EXPECT_FALSE(r.Successed);
  EXPECT_TRUE(r.V6Successed);
  EXPECT_EQ(LineStatusReportJson("m-1", {r}),
            R"({"deviceUUID":"m-1","diallingResult":[{"cardName":"eth1","ifname":"wan2","number":2,)"
            R"("ip":"10.99.2.5","connected":false,"successed":false,"failedReason":"","v6Connected":true,)"
            R"("v6Successed":true,"v6IP":"2001:db8::5"}]})");
}

}  // namespace
}  // namespace qel::report
