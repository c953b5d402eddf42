#include "netconf/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace qel::netconf {
namespace {

using qel::testing::TempDir;

// A valid untagged DHCP line that each case bends into shape.
LineConfig DhcpLine(int number = 1, std::string card = "eth0") {
  LineConfig l;
  l.CardName = std::move(card);
  l.IPv4BootProto = "dhcp";
  l.IPv6BootProto = "none";
  l.LineNumber = number;
  return l;
}

std::string ErrorOf(const Result<>& r) { return r ? "" : r.error().text; }

struct LineCase {
  const char* name;
  std::function<void(LineConfig&)> edit;
  std::string want;  // empty: valid
};

TEST(ValidateLineConfig, SingleLineRules) {
  const LineCase cases[] = {
      {"plain dhcp line", [](LineConfig&) {}, ""},
      {"empty card", [](LineConfig& l) { l.CardName = ""; }, "invalid CardName"},
      {"card with slash", [](LineConfig& l) { l.CardName = "../../etc"; }, "invalid CardName"},
      {"card with colon", [](LineConfig& l) { l.CardName = "eth0:1"; }, "invalid CardName"},
      {"card with blank", [](LineConfig& l) { l.CardName = "eth 0"; }, "invalid CardName"},
      {"card with tab", [](LineConfig& l) { l.CardName = "eth\t0"; }, "invalid CardName"},
      {"card with newline", [](LineConfig& l) { l.CardName = "eth0\nx"; }, "invalid CardName"},
      {"card with quote", [](LineConfig& l) { l.CardName = "eth'0"; }, "invalid CardName"},
      {"card with double quote", [](LineConfig& l) { l.CardName = "eth\"0"; }, "invalid CardName"},
      {"card with control byte", [](LineConfig& l) { l.CardName = std::string("eth\x01", 4); }, "invalid CardName"},
      {"card dot", [](LineConfig& l) { l.CardName = "."; }, "invalid CardName"},
      {"card dot dot", [](LineConfig& l) { l.CardName = ".."; }, "invalid CardName"},
      {"card of 16 bytes", [](LineConfig& l) { l.CardName = "abcdefghijklmnop"; }, "invalid CardName"},
      {"card of 15 bytes", [](LineConfig& l) { l.CardName = "abcdefghijklmno"; }, ""},
      {"card with dash and dot", [](LineConfig& l) { l.CardName = "enp1s0-a.b"; }, ""},
      {"mac with colons", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:01"; }, ""},
      {"mac with hyphens", [](LineConfig& l) { l.Mac = "02-00-5E-10-00-01"; }, ""},
      {"mac with dots", [](LineConfig& l) { l.Mac = "0200.5e10.0001"; }, ""},
      {"mac of 8 octets", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:00:00:01"; }, ""},
      {"mac of 20 octets", [](LineConfig& l) { l.Mac = "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"; }, ""},
      {"mac of 7 octets", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:00:01"; }, "invalid MAC address: 02:00:5e:10:00:00:01"},
      {"mac mixed separators", [](LineConfig& l) { l.Mac = "02:00-5e:10:00:01"; }, "invalid MAC address: 02:00-5e:10:00:01"},
      {"mac not hex", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:zz"; }, "invalid MAC address: 02:00:5e:10:00:zz"},
      {"empty v4 proto", [](LineConfig& l) { l.IPv4BootProto = ""; }, "invalid IPv4 bootproto"},
      {"empty v6 proto", [](LineConfig& l) { l.IPv6BootProto = ""; }, "invalid IPv6 bootproto"},
      {"unknown proto word is accepted", [](LineConfig& l) { l.IPv4BootProto = "bootp"; }, ""},
      {"bad ipv4", [](LineConfig& l) { l.IPv4 = "10.0.0.300"; }, "invalid IPv4 address"},
      {"ipv4 with leading zero", [](LineConfig& l) { l.IPv4 = "10.0.0.01"; }, "invalid IPv4 address"},
      {"bad ipv6", [](LineConfig& l) { l.IPv6 = "fe80::1::2"; }, "invalid IPv6 address"},
      {"bad ipv4 gateway", [](LineConfig& l) { l.IPv4Gateway = "gw"; }, "invalid IPv4 gateway address"},
      {"bad ipv6 gateway", [](LineConfig& l) { l.IPv6Gateway = "fe80::1%eth0"; }, "invalid IPv6 gateway address"},
      {"mask of three pieces", [](LineConfig& l) { l.IPv4Mask = "255.255.0"; }, "invalid IPv4 Mask"},
      {"mask with word", [](LineConfig& l) { l.IPv4Mask = "255.255.x.0"; }, "invalid IPv4 Mask"},
      {"mask over 255 is taken modulo", [](LineConfig& l) { l.IPv4Mask = "255.255.256.0"; }, ""},
      {"vlan 4094", [](LineConfig& l) { l.VlanId = "4094"; }, ""},
      {"vlan 0 and 4094", [](LineConfig& l) { l.VlanId = "0,4094"; }, ""},
      {"vlan with blank after comma", [](LineConfig& l) { l.VlanId = "10, 20"; },
       "invalid vlan id: strconv.Atoi: parsing \" 20\": invalid syntax"},
      {"vlan with trailing comma", [](LineConfig& l) { l.VlanId = "10,"; },
       "invalid vlan id: strconv.Atoi: parsing \"\": invalid syntax"},
      {"vlan too big for any integer", [](LineConfig& l) { l.VlanId = "99999999999999999999"; },
       "invalid vlan id: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"three vlans", [](LineConfig& l) { l.VlanId = "1,2,3"; }, "invalid vlan id: 1,2,3, most 2 vlan id is available"},
      {"vlan -1", [](LineConfig& l) { l.VlanId = "-1"; }, "invalid vlan id: exceed range [0~4094]"},
      {"vlan 4095", [](LineConfig& l) { l.VlanId = "4095"; }, "invalid vlan id: exceed range [0~4094]"},
      {"second vlan out of range", [](LineConfig& l) { l.VlanId = "10,5000"; }, "invalid vlan id: exceed range [0~4094]"},
      {"static v4 without gateway", [](LineConfig& l) { l.IPv4BootProto = "static"; l.IPv4 = "10.0.0.2"; },
       "in static ipv4 method, gateway v4 must be provided"},
      {"static v4 without address", [](LineConfig& l) { l.IPv4BootProto = "static"; l.IPv4Gateway = "10.0.0.1"; },
       "in static ipv4 method, ipv4 address must be provided correctly"},
      {"static v4 complete", [](LineConfig& l) {
         l.IPv4BootProto = "static"; l.IPv4 = "10.0.0.2"; l.IPv4Gateway = "10.0.0.1"; }, ""},
      {"static v6 without gateway", [](LineConfig& l) { l.IPv6BootProto = "static"; l.IPv6 = "2001:db8::2"; },
       "in static ipv6 method, gateway v6 must be provided"},
      {"static v6 without address", [](LineConfig& l) { l.IPv6BootProto = "static"; l.IPv6Gateway = "2001:db8::1"; },
       "in static ipv6 method, ipv6 address must be provided correctly"},
      {"static with account is exempt", [](LineConfig& l) { l.IPv4BootProto = "static"; l.Account = "a"; }, ""},
      {"static with password only is exempt", [](LineConfig& l) {
         l.IPv4BootProto = "static"; l.IPv6BootProto = "static"; l.Password = "p"; }, ""},
  };
  for (const auto& c : cases) {
    LineConfig l = DhcpLine();
    c.edit(l);
    EXPECT_EQ(ErrorOf(ValidateLineConfig({l})), c.want) << c.name;
  }
}

// A line that breaks every rule at once; mending one fault at a time must
// reveal the next message in the order the rules are checked.
TEST(ValidateLineConfig, RulesAreCheckedInOrder) {
  LineConfig l;
  l.Mac = "nonsense";
  l.IPv4 = "x";
  l.IPv6 = "y";
  l.IPv4Gateway = "z";
  l.IPv6Gateway = "w";
  l.IPv4Mask = "1.2";
  l.VlanId = "1,2,3";
  const std::pair<std::string, std::function<void(LineConfig&)>> ladder[] = {
      {"invalid CardName", [](LineConfig& x) { x.CardName = "eth1"; }},
      {"invalid MAC address: nonsense", [](LineConfig& x) { x.Mac = ""; }},
      {"invalid IPv4 bootproto", [](LineConfig& x) { x.IPv4BootProto = "static"; }},
      {"invalid IPv6 bootproto", [](LineConfig& x) { x.IPv6BootProto = "static"; }},
      {"invalid IPv4 address", [](LineConfig& x) { x.IPv4 = ""; }},
      {"invalid IPv6 address", [](LineConfig& x) { x.IPv6 = ""; }},
      {"invalid IPv4 gateway address", [](LineConfig& x) { x.IPv4Gateway = ""; }},
      {"invalid IPv6 gateway address", [](LineConfig& x) { x.IPv6Gateway = ""; }},
      {"invalid IPv4 Mask", [](LineConfig& x) { x.IPv4Mask = ""; }},
      {"invalid vlan id: 1,2,3, most 2 vlan id is available", [](LineConfig& x) { x.VlanId = ""; }},
      {"in static ipv4 method, gateway v4 must be provided", [](LineConfig& x) { x.IPv4Gateway = "10.0.0.1"; }},
      {"in static ipv4 method, ipv4 address must be provided correctly", [](LineConfig& x) { x.IPv4 = "10.0.0.2"; }},
      {"in static ipv6 method, gateway v6 must be provided", [](LineConfig& x) { x.IPv6Gateway = "2001:db8::1"; }},
      {"in static ipv6 method, ipv6 address must be provided correctly", [](LineConfig& x) { x.IPv6 = "2001:db8::2"; }},
      {"", [](LineConfig&) {}},
  };
  for (const auto& [want, fix] : ladder) {
    ASSERT_EQ(ErrorOf(ValidateLineConfig({l})), want);
    fix(l);
  }
}

TEST(ValidateLineConfig, ListRulesAndDuplicates) {
  auto withMac = [](int n, std::string mac) { auto l = DhcpLine(n); l.Mac = std::move(mac); return l; };
  auto withIPv4 = [](int n, std::string ip) { auto l = DhcpLine(n); l.IPv4 = std::move(ip); return l; };
  auto withIPv6 = [](int n, std::string ip) { auto l = DhcpLine(n); l.IPv6 = std::move(ip); return l; };
  auto badCard = [](int n) { return DhcpLine(n, ""); };
  struct Case {
    const char* name;
    LineConfigs lines;
    std::string want;
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"distinct lines", {DhcpLine(1), DhcpLine(2), DhcpLine(3, "eth1")}, ""},
      {"duplicate number", {DhcpLine(3), DhcpLine(3, "eth9")}, "line number [3] is duplicated in config"},
      {"duplicate mac", {withMac(1, "02:00:00:00:00:01"), withMac(2, "02:00:00:00:00:01")},
       "mac address 02:00:00:00:00:01 is duplicated in config"},
      {"mac differing in case only", {withMac(1, "02:00:00:00:00:0a"), withMac(2, "02:00:00:00:00:0A")}, ""},
      {"duplicate ipv4", {withIPv4(1, "10.0.0.2"), withIPv4(2, "10.0.0.2")},
       "ipv4 address 10.0.0.2 is duplicated in config"},
      {"duplicate ipv6", {withIPv6(1, "2001:db8::2"), withIPv6(2, "2001:db8::2")},
       "ipv6 address 2001:db8::2 is duplicated in config"},
      {"same ipv6 in another spelling", {withIPv6(1, "2001:db8::2"), withIPv6(2, "2001:0db8::2")}, ""},
      {"number reported before mac",
       {withMac(1, "02:00:00:00:00:01"), withMac(1, "02:00:00:00:00:01")}, "line number [1] is duplicated in config"},
      {"mac reported before ipv4",
       {[&] { auto l = withMac(1, "02:00:00:00:00:01"); l.IPv4 = "10.0.0.2"; return l; }(),
        [&] { auto l = withMac(2, "02:00:00:00:00:01"); l.IPv4 = "10.0.0.2"; return l; }()},
       "mac address 02:00:00:00:00:01 is duplicated in config"},
      {"line error beats duplicates", {DhcpLine(1), DhcpLine(1), badCard(2)}, "invalid CardName"},
      {"first bad line wins",
       [] { auto a = DhcpLine(1); a.IPv4 = "bad"; auto b = DhcpLine(2, ""); return LineConfigs{a, b}; }(),
       "invalid IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ValidateLineConfig(c.lines)), c.want) << c.name;
}

TEST(GuessMode, Table) {
  struct Case {
    const char* name;
    std::function<void(LineConfig&)> edit;
    int want;
    const char* word;
  };
  const Case cases[] = {
      {"dhcp untagged", [](LineConfig&) {}, LINE_MODE_ETHER, "ethernet"},
      {"none without gateway", [](LineConfig& l) { l.IPv4BootProto = "none"; }, LINE_MODE_UNSPEC, "unspecified"},
      {"none with gateway", [](LineConfig& l) { l.IPv4BootProto = "none"; l.IPv4Gateway = "10.0.0.1"; },
       LINE_MODE_ETHER, "ethernet"},
      {"DHCP in capitals is not dhcp", [](LineConfig& l) { l.IPv4BootProto = "DHCP"; }, LINE_MODE_UNSPEC,
       "unspecified"},
      {"vlan 0 is untagged", [](LineConfig& l) { l.VlanId = "0"; }, LINE_MODE_ETHER, "ethernet"},
      {"two zero tags are tagged", [](LineConfig& l) { l.VlanId = "0,0"; }, LINE_MODE_VLAN, "vlan"},
      {"one tag", [](LineConfig& l) { l.VlanId = "100"; l.IPv4BootProto = "none"; }, LINE_MODE_VLAN, "vlan"},
      {"account untagged", [](LineConfig& l) { l.Account = "a"; }, LINE_MODE_ETHER_PPP, "ppp"},
      {"account on vlan 0", [](LineConfig& l) { l.Account = "a"; l.VlanId = "0"; }, LINE_MODE_ETHER_PPP, "ppp"},
      {"account tagged", [](LineConfig& l) { l.Account = "a"; l.VlanId = "10,20"; }, LINE_MODE_VLAN_PPP,
       "ppp on vlan"},
      {"password alone is not ppp", [](LineConfig& l) { l.Password = "p"; l.IPv4BootProto = "none"; },
       LINE_MODE_UNSPEC, "unspecified"},
  };
  for (const auto& c : cases) {
    LineConfig l = DhcpLine();
    c.edit(l);
    EXPECT_EQ(l.GuessMode(), c.want) << c.name;
    EXPECT_STREQ(LineModeString(l.GuessMode()), c.word) << c.name;
  }
}

TEST(DecodeLineConfigs, KeysMatchWithoutCase) {
  auto r = DecodeLineConfigs(
      R"([{"CARDNAME":"eth0","Number":7,"V4proto":"dhcp","v6proto":"none","VLANid":"10","UsePhysical":true,)"
      R"("DISABLED":true,"EnableV6":1,"unknownKey":{"deep":[1,2]}}])");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  const auto& l = r->front();
  EXPECT_EQ(l.CardName, "eth0");
  EXPECT_EQ(l.LineNumber, 7);
  EXPECT_EQ(l.IPv4BootProto, "dhcp");
  EXPECT_EQ(l.IPv6BootProto, "none");
  EXPECT_EQ(l.VlanId, "10");
  EXPECT_TRUE(l.UsePhysical);
  EXPECT_TRUE(l.DisableLine);
  EXPECT_EQ(l.EnableIPv6, 1);
  EXPECT_EQ(l.Mac, "");  // missing keys stay empty
}

TEST(DecodeLineConfigs, EmptyForms) {
  for (const char* text : {"null", "[]", " [ ] ", "[null]"}) {
    auto r = DecodeLineConfigs(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(r->size(), std::string(text) == "[null]" ? 1u : 0u) << text;
  }
  // A null value leaves its field empty.
  auto r = DecodeLineConfigs(R"([{"cardName":null,"number":null,"disabled":null}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), LineConfig{});
}

TEST(DecodeLineConfigs, WrongTypesFailTheWholeRead) {
  const char* cases[] = {
      R"([{"cardName":"eth0","number":"3"}])",
      R"([{"cardName":"eth0","number":3.5}])",
      R"([{"cardName":"eth0","number":1e2}])",
      R"([{"cardName":"eth0","number":true}])",
      R"([{"cardName":"eth0","number":99999999999}])",
      R"([{"cardName":"eth0","number":-99999999999}])",
      R"([{"cardName":"eth0","number":18446744073709551615}])",
      R"([{"cardName":7}])",
      R"([{"cardName":["eth0"]}])",
      R"([{"disabled":1}])",
      R"([{"usePhysical":"true"}])",
      R"([{"v6MaskLen":"64"}])",
      R"([{"Account":{}}])",
      R"([{"cardName":"eth0"}, 5])",
      R"([{"cardName":"eth0"}, "x"])",
      R"({"cardName":"eth0"})",
      R"("x")",
      R"(3)",
      R"([{"cardName":"eth0"})",
      "",
      "[{\"cardName\":\"\xff\"}]",
  };
  for (const char* text : cases) {
    auto r = DecodeLineConfigs(std::string_view(text));
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty()) << text;
    }
  }
  auto r = DecodeLineConfigs(R"([{"cardName":"eth0","number":"3"}])");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("\"number\""), std::string::npos) << r.error().text;
}

TEST(DecodeLineConfigs, IntegerLimits) {
  auto r = DecodeLineConfigs(R"([{"number":2147483647,"v6MaskLen":-2147483648,"enableV6":-1}])");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->front().LineNumber, 2147483647);
  EXPECT_EQ(r->front().IPv6MaskLen, -2147483648);
  EXPECT_EQ(r->front().EnableIPv6, -1);
  EXPECT_FALSE(DecodeLineConfigs(R"([{"number":2147483648}])"));
}

TEST(TidyLineConfigs, TrimsEveryTextAndKeepsTheRest) {
  LineConfig l;
  l.CardName = " eth0 ";
  l.Mac = "\t02:00:00:00:00:01\n";
  l.IPv4 = " 10.0.0.2";
  l.IPv4Mask = "255.0.0.0 ";
  l.IPv4Gateway = " 10.0.0.1 ";
  l.IPv4BootProto = " static ";
  l.IPv6 = " ::2 ";
  l.IPv6Gateway = " ::1 ";
  l.IPv6BootProto = "\r\nnone\v\f";
  l.VlanId = " 10 ";
  l.Account = " acc ";
  l.Password = " p w ";
  l.PppoeAC = " ac ";
  l.PppoeService = " svc ";
  l.UsePhysical = true;
  l.EnableIPv6 = 2;
  l.IPv6MaskLen = 64;
  l.LineNumber = 9;
  l.DisableLine = true;
  const LineConfigs before{l};
  auto out = TidyLineConfigs(before);
  ASSERT_EQ(out.size(), 1u);
  const auto& t = out.front();
  EXPECT_EQ(before.front().CardName, " eth0 ");  // input untouched
  EXPECT_EQ(t.CardName, "eth0");
  EXPECT_EQ(t.Mac, "02:00:00:00:00:01");
  EXPECT_EQ(t.IPv4, "10.0.0.2");
  EXPECT_EQ(t.IPv4Mask, "255.0.0.0");
  EXPECT_EQ(t.IPv4Gateway, "10.0.0.1");
  EXPECT_EQ(t.IPv4BootProto, "static");
  EXPECT_EQ(t.IPv6, "::2");
  EXPECT_EQ(t.IPv6Gateway, "::1");
  EXPECT_EQ(t.IPv6BootProto, "none");
  EXPECT_EQ(t.VlanId, "10");
  EXPECT_EQ(t.Account, "acc");
  EXPECT_EQ(t.Password, "p w");
  EXPECT_EQ(t.PppoeAC, "ac");
  EXPECT_EQ(t.PppoeService, "svc");
  EXPECT_TRUE(t.UsePhysical);
  EXPECT_EQ(t.EnableIPv6, 2);
  EXPECT_EQ(t.IPv6MaskLen, 64);
  EXPECT_EQ(t.LineNumber, 9);
  EXPECT_TRUE(t.DisableLine);
}

const char* const kOneLineFile =
    "[\n"
    " {\n"
    "  \"cardName\": \"eth0\",\n"
    "  \"mac\": \"\",\n"
    "  \"usePhysical\": false,\n"
    "  \"ip\": \"\",\n"
    "  \"mask\": \"\",\n"
    "  \"gateway\": \"\",\n"
    "  \"v4Proto\": \"dhcp\",\n"
    "  \"enableV6\": 0,\n"
    "  \"v6IP\": \"\",\n"
    "  \"v6MaskLen\": 0,\n"
    "  \"v6Gateway\": \"\",\n"
    "  \"v6Proto\": \"none\",\n"
    "  \"vlanID\": \"\",\n"
    "  \"account\": \"\",\n"
    "  \"password\": \"\",\n"
    "  \"pppoeAC\": \"\",\n"
    "  \"pppoeService\": \"\",\n"
    "  \"number\": 1,\n"
    "  \"disabled\": false\n"
    " }\n"
    "]";

TEST(SaveLineConfigFile, FileFormAndMode) {
  TempDir dir;
  const std::string path = dir / "platform-config.json";
  ASSERT_TRUE(SaveLineConfigFile(path, {DhcpLine()}));
  EXPECT_EQ(qel::testing::ReadFile(path), kOneLineFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Written and read back, a list is the same list.
  LineConfig full = DhcpLine(4, "enp1s0");
  full.Mac = "02:00:00:00:00:04";
  full.VlanId = "10,20";
  full.Account = "acc";
  full.Password = "pa\"ss\\";
  full.PppoeAC = "ac";
  full.PppoeService = "svc";
  full.EnableIPv6 = 1;
  full.IPv6MaskLen = 64;
  full.DisableLine = true;
  const LineConfigs lines{DhcpLine(), full};
  ASSERT_TRUE(SaveLineConfigFile(path, lines));
  auto back = LoadLineConfigFile(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, lines);
  std::string text = qel::testing::ReadFile(path);
  EXPECT_NE(text.back(), '\n');
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  ASSERT_TRUE(SaveLineConfigFile(path, {}));
  EXPECT_EQ(qel::testing::ReadFile(path), "[]");
}

TEST(SaveLineConfigFile, KeepsModeOfExistingFileAndFailsCleanly) {
  TempDir dir;
  const std::string path = dir / "c.json";
  qel::testing::WriteFile(path, "old", 0640);
  ASSERT_TRUE(SaveLineConfigFile(path, {DhcpLine()}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(SaveLineConfigFile((dir / "missing" / "c.json").string(), {DhcpLine()}));
}

TEST(EncodeLineConfigs, CompactForm) {
  LineConfig l = DhcpLine();
  l.CardName = "e\xff";  // not UTF-8: replaced, never a failure
  std::string text = EncodeLineConfigs({l});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("[{\"cardName\":\"e\xEF\xBF\xBD\",\"mac\":\"\",\"usePhysical\":false,", 0), 0u) << text;
  EXPECT_EQ(EncodeLineConfigs({}), "[]");
}

TEST(LoadLineConfigFile, TidiesValidatesAndPassesErrorsOn) {
  TempDir dir;
  const std::string path = dir / "c.json";
  qel::testing::WriteFile(path, R"([{"cardName":" eth0 ","v4Proto":"dhcp","v6Proto":"none","vlanID":" 10 "}])");
  auto r = LoadLineConfigFile(path);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->front().CardName, "eth0");
  EXPECT_EQ(r->front().VlanId, "10");

  qel::testing::WriteFile(path, R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","vlanID":"10, 20"}])");
  r = LoadLineConfigFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid vlan id: strconv.Atoi: parsing \" 20\": invalid syntax");

  qel::testing::WriteFile(path, R"([{"cardName":"eth0","Number":"1"}])");
  EXPECT_FALSE(LoadLineConfigFile(path));

  r = LoadLineConfigFile(dir / "absent.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("absent.json"), std::string::npos);
}

TEST(VerifyNetconfFile, Outcomes) {
  TempDir dir;
  const std::string path = dir / "c.json";
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "config file don't have any line config"},
      {"null", "config file don't have any line config"},
      {R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none"}])", ""},
      {R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1},)"
       R"({"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1}])",
       "line number [1] is duplicated in config"},
      {R"([{"cardName":"eth0 x","v4Proto":"dhcp","v6Proto":"none"}])", "invalid CardName"},
  };
  for (const auto& c : cases) {
    qel::testing::WriteFile(path, c.content);
    EXPECT_EQ(ErrorOf(VerifyNetconfFile(path)), c.want) << c.content;
  }
  EXPECT_FALSE(VerifyNetconfFile(dir / "absent.json"));
}

}  // namespace
}  // namespace qel::netconf
