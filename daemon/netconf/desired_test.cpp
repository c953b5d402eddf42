/*
 * Checks the path from line settings to device trees, and from there to the live desired tree and
 * its events. The builder tests compare whole path sets, attribute masks and derived MACs for
 * small line lists, and one test holds validation and builders to the same rules. The fixture
 * tests run UpdateDesireTree against a real event queue with recording subscribers. There each
 * update is followed by a flush, so events can be read without racing the dispatch, and reading
 * them clears the record for the next step.
 */
#include "netconf/desired.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "eventqueue/queue.h"
#include "support/testsupport.h"
#include "util/ifname.h"
#include "util/log.h"

namespace qel::netconf {
namespace {

using namespace statetree;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The base of the other line helpers: IPv4 by DHCP, IPv6 off, no tag and no account, which the
// builders treat as a plain ethernet line.
LineConfig Dhcp(int n, const std::string& card) {
  LineConfig l;
  l.CardName = card;
  l.IPv4BootProto = "dhcp";
  l.IPv6BootProto = "none";
  l.LineNumber = n;
  return l;
}

// The tag text is passed on as written: "10" for one tag, "100,200" for two, empty for none.
LineConfig Vlan(int n, const std::string& card, const std::string& vlan) {
  LineConfig l = Dhcp(n, card);
  l.VlanId = vlan;
  return l;
}

// Account and password carry the line number, so Ppp(3, ...) has "user3" and "secret3", which
// later expectations rely on. DHCP is switched off because the session brings the addresses.
LineConfig Ppp(int n, const std::string& card, const std::string& vlan = "") {
  LineConfig l = Vlan(n, card, vlan);
  l.IPv4BootProto = "none";
  l.Account = "user" + std::to_string(n);
  l.Password = "secret" + std::to_string(n);
  return l;
}

// The port itself becomes the line's device, with no wan above it.
LineConfig Physical(int n, const std::string& card) {
  LineConfig l = Dhcp(n, card);
  l.UsePhysical = true;
  return l;
}

// A path spells out all ancestors from the root, so comparing sets also checks which device sits
// under which. The root is included: an empty tree gives {"Host"}.
std::set<std::string> Paths(const StateTree& tree) {
  std::set<std::string> out;
  for (const auto& [path, _] : tree.DumpTree()) out.insert(path);
  return out;
}

// A missing path is recorded as a failure and yields default attributes, so the test goes on to
// its other checks instead of reading past the end.
NetDevAttrs AttrsAt(const StateTree& tree, const std::string& path) {
  auto dump = tree.DumpTree();
  auto it = dump.find(path);
  EXPECT_NE(it, dump.end()) << path;
  return it == dump.end() ? NetDevAttrs{} : it->second;
}

const BuildEnv kEnv{"3f1c0a2e9d8b4c7e", false};

// Covers the shape of the trees alone: which devices each mode builds and which ones lines share.
// Attributes are checked in the next test.
TEST(BuildDesiredTrees, ChainPerMode) {
  struct Case {
    const char* name;
    LineConfigs lines;
    // The full set for the enabled tree, so a surplus device fails the case just as a missing one
    // does.
    std::set<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"ethernet lines share the port, ppp over its own wan",
       {Dhcp(1, "eth0"), Dhcp(2, "eth0"), Ppp(3, "eth0")},
       {"Host", "Host/eth0", "Host/eth0/wan1", "Host/eth0/wan2", "Host/eth0/wan3", "Host/eth0/wan3/ppp3"}},
      {"two-tag lines share both vlans; ppp hangs under the inner vlan",
       {Vlan(1, "enp1s0", "100,200"), Vlan(2, "enp1s0", "100,200"), Ppp(3, "enp1s0", "100,200")},
       {"Host", "Host/enp1s0", "Host/enp1s0/enp1s0.100", "Host/enp1s0/enp1s0.100/enp.100.200",
        "Host/enp1s0/enp1s0.100/enp.100.200/ppp3"}},
      {"one tag: wan under the vlan, ppp under a wan",
       {Vlan(1, "eth1", "10"), Ppp(2, "eth1", "10")},
       {"Host", "Host/eth1", "Host/eth1/eth1.10", "Host/eth1/eth1.10/wan1", "Host/eth1/eth1.10/wan2",
        "Host/eth1/eth1.10/wan2/ppp2"}},
      {"short card name keeps all of it in the inner name",
       {Vlan(4, "em", "5,6")},
       {"Host", "Host/em", "Host/em/em.5", "Host/em/em.5/em.5.6"}},
      {"two zero tags make a tagged line", {Vlan(4, "eth0", "0,0")}, {"Host", "Host/eth0", "Host/eth0/eth0.0", "Host/eth0/eth0.0/eth.0.0"}},
      {"single zero tag is untagged", {Vlan(4, "eth0", "0")}, {"Host", "Host/eth0", "Host/eth0/wan4"}},
      {"physical line is the port itself", {Physical(1, "eth2")}, {"Host", "Host/eth2"}},
      {"physical line on a used card is left out",
       {Dhcp(1, "eth0"), Physical(2, "eth0")},
       {"Host", "Host/eth0", "Host/eth0/wan1"}},
      {"unspecified line builds nothing", {[] {
                                             // With DHCP off and neither tag nor account, nothing
                                             // says how the line connects, so its mode is
                                             // unspecified.
                                             LineConfig l = Dhcp(1, "eth0");
                                             l.IPv4BootProto = "none";
                                             return l;
                                           }()},
       {"Host"}},
      {"empty list", {}, {"Host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines are built in list order, which matters for the case where a physical line comes after
    // another line on the same card.
    auto trees = BuildDesiredTrees(c.lines, kEnv);
    ASSERT_TRUE(trees.has_value()) << trees.error().text;
    EXPECT_EQ(Paths(*trees->Enabled), c.paths);
    // No case disables a line, so the second tree must hold nothing but its root.
    EXPECT_EQ(Paths(*trees->Disabled), std::set<std::string>{"Host"});
  }
}

// Each device in the chain must claim exactly the attributes that its role sets. A missing or
// extra mask bit fails here even if the values are right.
TEST(BuildDesiredTrees, AttributeSetsAndMasks) {
  LineConfig phys = Physical(5, "eth9");
  LineConfig physMac = Physical(7, "eth8");
  // Two physical lines that differ in this setting show both sides of the MAC rule for ports.
  physMac.Mac = "02:11:22:33:44:55";
  auto trees = BuildDesiredTrees(
      {Dhcp(1, "eth0"), Ppp(3, "eth0"), Ppp(2, "eth1", "10"), Vlan(6, "enp1s0", "100,200"), phys, physMac}, kEnv);
  ASSERT_TRUE(trees.has_value()) << trees.error().text;
  const auto& t = *trees->Enabled;
  // What PlainDevAttrs claims; shared ports keep exactly this.
  constexpr NodeAttrsMask plain = NETDEV_ATTR_MASK_STATE | NETDEV_ATTR_MASK_IPV4METHOD;
  // What the IP layer adds for a DHCP line: method and connected for IPv4, but for IPv6, which is
  // off, just the method. No address bit appears, as that one belongs to static lines.
  constexpr NodeAttrsMask dhcpLayer = NETDEV_ATTR_MASK_IPV4METHOD | NETDEV_ATTR_MASK_IPV4CONNECTED |
                                      NETDEV_ATTR_MASK_IPV6METHOD;
  struct Want {
    std::string path;
    NetDevType type;
    int number;
    DevState state;
    NodeAttrsMask mask;
    int vlan;
  };
  // The paths cover ports, VLANs, MAC-VLANs and a session. Shared devices expect number 0; wan1,
  // wan2, ppp3 and the two physical ports expect the number of their line.
  const std::vector<Want> wants = {
      {"Host/eth0", NETDEV_ETH, 0, STATE_UP, plain, 0},
      {"Host/eth0/wan1", NETDEV_MACVLAN, 1, STATE_UP, plain | NETDEV_ATTR_MASK_MAC | dhcpLayer, 0},
      // The carrier of an untagged PPPoE line has no number and no IP layer.
      {"Host/eth0/wan3", NETDEV_MACVLAN, 0, STATE_UP, plain | NETDEV_ATTR_MASK_MAC, 0},
      {"Host/eth0/wan3/ppp3", NETDEV_PPPOE, 3, STATE_UNSPEC, 0x1E990, 0},
      {"Host/eth1/eth1.10", NETDEV_VLAN, 0, STATE_UP, plain | NETDEV_ATTR_MASK_VLANID, 10},
      // On one tag the carrier does carry the number.
      {"Host/eth1/eth1.10/wan2", NETDEV_MACVLAN, 2, STATE_UP, plain | NETDEV_ATTR_MASK_MAC, 0},
      // The inner vlan is the line's device but keeps number 0; its name
      // is made of the first three characters of the card and both tags.
      {"Host/enp1s0/enp1s0.100/enp.100.200", NETDEV_VLAN, 0, STATE_UP,
       plain | NETDEV_ATTR_MASK_VLANID | NETDEV_ATTR_MASK_MAC | dhcpLayer, 200},
      // A port addressed directly keeps its own MAC unless the line names one.
      {"Host/eth9", NETDEV_ETH, 5, STATE_UP, NETDEV_ATTR_MASK_STATE | dhcpLayer, 0},
      {"Host/eth8", NETDEV_ETH, 7, STATE_UP, NETDEV_ATTR_MASK_STATE | NETDEV_ATTR_MASK_MAC | dhcpLayer, 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    auto a = AttrsAt(t, w.path);
    EXPECT_EQ(a.Type, w.type);
    EXPECT_EQ(a.Number, w.number);
    EXPECT_EQ(a.State, w.state);
    // The mask is also printed in readable form, so a failure shows which bits differ.
    EXPECT_EQ(a.AttrsMask, w.mask) << StringOfAttrsMask(a.AttrsMask);
    EXPECT_EQ(a.VlanId, w.vlan);
  }
  // A device without a MAC of its own must leave the field empty, not just the mask bit unset.
  EXPECT_TRUE(AttrsAt(t, "Host/eth9").Mac.empty());
  EXPECT_EQ(MacString(AttrsAt(t, "Host/eth8").Mac), "02:11:22:33:44:55");
  auto ppp = AttrsAt(t, "Host/eth0/wan3/ppp3");
  EXPECT_EQ(ppp.User, "user3");
  EXPECT_EQ(ppp.Pass, "secret3");
  EXPECT_EQ(ppp.IPv4Method, IPGET_IPCP);
  EXPECT_TRUE(ppp.IPv4Connected);
  EXPECT_EQ(ppp.IPv6Method, IPGET_NONE);
  EXPECT_FALSE(ppp.IPv6Connected);
}

// Line setting and global setting combine as an "or": either one alone brings IPv6 up, and with
// neither it stays off.
TEST(BuildDesiredTrees, PppIPv6ByLineOrForce) {
  struct Case {
    int enableV6;
    bool force;
    IPGetMethod want;
  };
  for (const auto& c : std::vector<Case>{{0, false, IPGET_NONE}, {1, false, IPGET_IPCP}, {0, true, IPGET_IPCP}}) {
    SCOPED_TRACE(::testing::Message() << c.enableV6 << " " << c.force);
    LineConfig l = Ppp(3, "eth0");
    l.EnableIPv6 = c.enableV6;
    auto trees = BuildDesiredTrees({l}, BuildEnv{"m", c.force});
    ASSERT_TRUE(trees.has_value());
    auto a = AttrsAt(*trees->Enabled, "Host/eth0/wan3/ppp3");
    // Method and connected flag must move together, so the flag is derived from the expected
    // method.
    EXPECT_EQ(a.IPv6Method, c.want);
    EXPECT_EQ(a.IPv6Connected, c.want == IPGET_IPCP);
  }
}

// The derived address has to depend on the machine and the line number and on nothing else;
// otherwise a line would get a new MAC whenever the list changes.
TEST(GetMacFromConfig, DerivedAddressIsStablePerMachineAndNumber) {
  LineConfig l = Dhcp(1, "eth0");
  auto a = GetMacFromConfig(l, "machine-a").value();
  ASSERT_EQ(a.size(), 6u);
  // Bit 0 of the first byte marks a group address and bit 1 a locally administered one. A first
  // byte of 02 would leave 2 here and fail.
  EXPECT_EQ(a[0] & 0x03, 0) << "unicast, universally administered";

  // Unrelated lines and a rebuild do not move it.
  auto t1 = BuildDesiredTrees({l}, BuildEnv{"machine-a"}).value();
  // The line now comes last and shares eth0 with a PPPoE line, so neither its position nor its
  // neighbours may affect the MAC.
  auto t2 = BuildDesiredTrees({Dhcp(7, "eth3"), Ppp(2, "eth0"), l}, BuildEnv{"machine-a"}).value();
  EXPECT_EQ(AttrsAt(*t1.Enabled, "Host/eth0/wan1").Mac, a);
  EXPECT_EQ(AttrsAt(*t2.Enabled, "Host/eth0/wan1").Mac, a);

  LineConfig other = l;
  other.LineNumber = 2;
  // Changing one input at a time, first the number and then the machine, shows that both enter the
  // result.
  EXPECT_NE(GetMacFromConfig(other, "machine-a").value(), a);
  EXPECT_NE(GetMacFromConfig(l, "machine-b").value(), a);

  // Hyphens and capitals are accepted as input; the printed form has colons and lower case.
  l.Mac = "02-AA-BB-CC-DD-EE";
  EXPECT_EQ(MacString(GetMacFromConfig(l, "machine-a").value()), "02:aa:bb:cc:dd:ee");
  l.Mac = "zz";
  auto bad = GetMacFromConfig(l, "machine-a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "invalid MAC address: zz");
  // A line end in the value is escaped, not written into the log.
  l.Mac = "02:aa:bb:cc:dd:ee\n[E] forged";
  // The message must hold a backslash and an "n" in place of the line end, so the value can't
  // start a log line of its own.
  bad = GetMacFromConfig(l, "machine-a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "invalid MAC address: 02:aa:bb:cc:dd:ee\\n[E] forged");
}

// Goes straight to the IP layer, without a tree, to pin down which mask bits each combination of
// method, address, mask and gateway sets.
TEST(BuildIPLayerAttrs, AddressesMasksAndGateways) {
  struct Case {
    const char* name;
    // Applied to a DHCP line, so a case that wants IPv4 off has to say so.
    std::function<void(LineConfig&)> edit;
    std::string v4;  // IPv4Addrs.String()
    std::string v6;
    NodeAttrsMask mask;
    bool v4Connected;
    std::string gw4;
  };
  // Both method bits appear in every expected mask, because each family reports its method even
  // when that is none.
  constexpr NodeAttrsMask v4m = NETDEV_ATTR_MASK_IPV4METHOD, v6m = NETDEV_ATTR_MASK_IPV6METHOD;
  const std::vector<Case> cases = {
      {"static without mask is a host address",
       [](LineConfig& l) { l.IPv4BootProto = "static", l.IPv4 = "10.1.2.3", l.IPv4Gateway = "10.1.2.1"; },
       "[10.1.2.3/32]", "[]",
       v4m | NETDEV_ATTR_MASK_IPV4 | NETDEV_ATTR_MASK_GW4 | NETDEV_ATTR_MASK_IPV4CONNECTED | v6m, true, "10.1.2.1"},
      {"static with a dotted mask",
       [](LineConfig& l) { l.IPv4BootProto = "static", l.IPv4 = "10.1.2.3", l.IPv4Mask = "255.255.255.0"; },
       "[10.1.2.3/24]", "[]", v4m | NETDEV_ATTR_MASK_IPV4 | NETDEV_ATTR_MASK_IPV4CONNECTED | v6m, true, "<nil>"},
      {"static without address still claims the address bit",
       [](LineConfig& l) { l.IPv4BootProto = "static"; }, "[]", "[]",
       v4m | NETDEV_ATTR_MASK_IPV4 | NETDEV_ATTR_MASK_IPV4CONNECTED | v6m, true, "<nil>"},
      {"gateway on a dhcp line", [](LineConfig& l) { l.IPv4BootProto = "dhcp", l.IPv4Gateway = "192.168.9.1"; },
       "[]", "[]", v4m | NETDEV_ATTR_MASK_GW4 | NETDEV_ATTR_MASK_IPV4CONNECTED | v6m, true, "192.168.9.1"},
      {"unknown word is none, unparsable gateway is dropped",
       [](LineConfig& l) { l.IPv4BootProto = "ppp", l.IPv4Gateway = "nope", l.IPv4 = "10.0.0.1"; }, "[]", "[]",
       v4m | v6m, false, "<nil>"},
      {"v6 prefix 0 is /128",
       [](LineConfig& l) { l.IPv4BootProto = "none", l.IPv6BootProto = "static", l.IPv6 = "fd00::5"; }, "[]",
       "[fd00::5/128]", v4m | v6m | NETDEV_ATTR_MASK_IPV6 | NETDEV_ATTR_MASK_IPV6CONNECTED, false, "<nil>"},
      {"v6 prefix 64",
       [](LineConfig& l) {
         l.IPv4BootProto = "none", l.IPv6BootProto = "static", l.IPv6 = "fd00::5", l.IPv6MaskLen = 64,
         l.IPv6Gateway = "fd00::1";
       },
       "[]", "[fd00::5/64]",
       v4m | v6m | NETDEV_ATTR_MASK_IPV6 | NETDEV_ATTR_MASK_GW6 | NETDEV_ATTR_MASK_IPV6CONNECTED, false, "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig l = Dhcp(1, "eth0");
    c.edit(l);
    // Fresh attributes for each case, so the mask shows just what the IP layer set and no flag is
    // left over from the case before.
    NetDevAttrs a;
    ASSERT_TRUE(buildIPLayerAttrs(a, l).has_value());
    EXPECT_EQ(a.IPv4Addrs.String(), c.v4);
    EXPECT_EQ(a.IPv6Addrs.String(), c.v6);
    EXPECT_EQ(a.AttrsMask, c.mask) << StringOfAttrsMask(a.AttrsMask);
    EXPECT_EQ(a.IPv4Connected, c.v4Connected);
    // An absent gateway prints as "<nil>", which is how the cases spell "none expected".
    EXPECT_EQ(IPString(a.Gateway4), c.gw4);
  }

  LineConfig l = Dhcp(1, "eth0");
  // The one length past the limit. The builder accepts it without an error, and the address comes
  // out with an empty mask.
  l.IPv6BootProto = "static", l.IPv6 = "fd00::5", l.IPv6MaskLen = 129;
  auto v6 = GetIPv6FromConfig(l).value();
  ASSERT_EQ(v6.Addrs.size(), 1u);
  EXPECT_TRUE(v6.Addrs[0].Mask.empty()) << "above 128 the address has no mask";

  l = Dhcp(1, "eth0");
  // The address is parsed before the mask, so the bad address is reported first. The mask error
  // below needs an address that parses.
  l.IPv4BootProto = "static", l.IPv4 = "10.0.0.300";
  EXPECT_EQ(GetIPv4FromConfig(l).error().text, "invalid ipv4 address: 10.0.0.300");
  l.IPv4 = "10.0.0.3", l.IPv4Mask = "a.b.c.d";
  EXPECT_EQ(GetIPv4FromConfig(l).error().text, "invalid ipv4 mask: a.b.c.d");
}

// Validation refuses exactly what the builders cannot use: every value it
// refuses is listed with the reason, every value it accepts goes through the
// builder and must give devices the host can make (valid names, Ethernet
// MACs, addresses with a real prefix).
TEST(ValidationAndBuilders, Agree) {
  auto staticV4 = [](LineConfig& l) {
    l.IPv4BootProto = "static";
    l.IPv4 = "10.0.0.2";
    l.IPv4Gateway = "10.0.0.1";
  };
  // Leaves the prefix length at its default of 0, which the builder turns into /128.
  auto staticV6 = [](LineConfig& l) {
    l.IPv6BootProto = "static";
    l.IPv6 = "fd00::2";
    l.IPv6Gateway = "fd00::1";
  };
  struct Case {
    const char* name;
    std::function<void(LineConfig&)> edit;
    // Compared in full, so the wording of each refusal is fixed here too.
    std::string refusal;  // empty: accepted
  };
  // The name cases sit on both sides of the 15-byte limit: "enx00112233" plus ".100" is 11 + 4 =
  // 15 and passes, "enx001122334455" plus ".100" is 15 + 4 = 19 and is refused. The same long card
  // passes on an untagged PPPoE line, because wan1 and ppp1 don't contain the card's name.
  const std::vector<Case> cases = {
      {"vlan 5", [](LineConfig& l) { l.VlanId = "5"; }, ""},
      {"vlan +5", [](LineConfig& l) { l.VlanId = "+5"; }, "invalid vlan id: strconv.Atoi: parsing \"+5\": invalid syntax"},
      {"vlan 5,+6", [](LineConfig& l) { l.VlanId = "5,+6"; }, "invalid vlan id: strconv.Atoi: parsing \"+6\": invalid syntax"},
      {"vlan 4094", [](LineConfig& l) { l.VlanId = "4094"; }, ""},
      {"vlans 0,0", [](LineConfig& l) { l.VlanId = "0,0"; }, ""},
      {"vlans 100,200 on ppp", [](LineConfig& l) { l.VlanId = "100,200"; l.Account = "u"; }, ""},
      {"vlan 4095", [](LineConfig& l) { l.VlanId = "4095"; }, "invalid vlan id: exceed range [0~4094]"},
      {"vlan device name of 15 bytes", [](LineConfig& l) { l.CardName = "enx00112233"; l.VlanId = "100"; }, ""},
      {"vlan device name of 19 bytes", [](LineConfig& l) { l.CardName = "enx001122334455"; l.VlanId = "100"; },
       "device name enx001122334455.100 of line [1] is longer than 15 bytes"},
      {"ppp on a long card", [](LineConfig& l) { l.CardName = "enx001122334455"; l.Account = "u"; }, ""},
      {"unicast mac", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:01"; }, ""},
      {"unicast mac with dots", [](LineConfig& l) { l.Mac = "0200.5e10.0001"; }, ""},
      {"unicast mac with hyphens on ppp", [](LineConfig& l) { l.Mac = "02-00-5E-10-00-01"; l.Account = "u"; }, ""},
      {"broadcast mac", [](LineConfig& l) { l.Mac = "ff:ff:ff:ff:ff:ff"; },
       "mac address ff:ff:ff:ff:ff:ff of line [1] is a multicast or broadcast address"},
      {"multicast mac", [](LineConfig& l) { l.Mac = "01:00:5e:00:00:01"; },
       "mac address 01:00:5e:00:00:01 of line [1] is a multicast or broadcast address"},
      {"mac of 8 bytes", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:00:00:01"; },
       "mac address 02:00:5e:10:00:00:00:01 of line [1] is not 6 bytes long"},
      {"static v4 /24", [&](LineConfig& l) { staticV4(l); l.IPv4Mask = "255.255.255.0"; }, ""},
      {"static v4 host", [&](LineConfig& l) { staticV4(l); }, ""},
      {"static v4 mask with a hole", [&](LineConfig& l) { staticV4(l); l.IPv4Mask = "255.0.255.0"; },
       "invalid IPv4 Mask"},
      {"static v4 with an ipv6 address", [&](LineConfig& l) { staticV4(l); l.IPv4 = "fd00::9"; }, "invalid IPv4 address"},
      {"v4 gateway in ipv6", [](LineConfig& l) { l.IPv4Gateway = "fd00::1"; }, "invalid IPv4 gateway address"},
      {"static v6 /64", [&](LineConfig& l) { staticV6(l); l.IPv6MaskLen = 64; }, ""},
      {"static v6 /128", [&](LineConfig& l) { staticV6(l); l.IPv6MaskLen = 128; }, ""},
      {"static v6 length 0 is /128", [&](LineConfig& l) { staticV6(l); }, ""},
      {"static v6 length -1 is /128", [&](LineConfig& l) { staticV6(l); l.IPv6MaskLen = -1; }, ""},
      {"static v6 length 129", [&](LineConfig& l) { staticV6(l); l.IPv6MaskLen = 129; },
       "v6MaskLen 129 of line [1] exceeds 128"},
      {"static v6 with an ipv4 address", [&](LineConfig& l) { staticV6(l); l.IPv6 = "10.0.0.9"; }, "invalid IPv6 address"},
      {"line number 4095", [](LineConfig& l) { l.LineNumber = 4095; }, ""},
      {"line number 0", [](LineConfig& l) { l.LineNumber = 0; }, "line number [0] exceeds range [1~4095]"},
      {"line number -5", [](LineConfig& l) { l.LineNumber = -5; }, "line number [-5] exceeds range [1~4095]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a line that is valid on its own, so a refusal can come just from the
    // edit.
    LineConfig l = Dhcp(1, "eth0");
    c.edit(l);
    auto valid = ValidateLineConfig({l});
    // A refused line ends here and is not built: the builders may assume that validation has run.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().text, c.refusal);
      continue;
    }
    ASSERT_TRUE(valid.has_value()) << valid.error().text;
    auto trees = BuildDesiredTrees({l}, kEnv);
    ASSERT_TRUE(trees.has_value()) << trees.error().text;
    auto dump = trees->Enabled->DumpTree();
    // The root accounts for one entry, so more than one means that the accepted line wasn't
    // silently skipped.
    EXPECT_GT(dump.size(), 1u) << "the line builds devices";
    for (const auto& [path, a] : dump) {
      // The root stands for the host and is no device, so none of the checks on names and
      // addresses apply to it.
      if (path == "Host") continue;
      const std::string name = path.substr(path.rfind('/') + 1);
      EXPECT_TRUE(util::IsValidInterfaceName(name)) << name;
      // Ports and outer VLANs have no MAC of their own here, so an empty one is allowed. One that
      // is set must be six bytes with the group bit clear.
      if (!a.Mac.empty()) {
        EXPECT_EQ(a.Mac.size(), 6u) << name;
        EXPECT_EQ(a.Mac[0] & 1, 0) << name;
      }
      for (const auto& addr : a.IPv4Addrs) {
        EXPECT_EQ(addr.Ip.size(), 4u) << name;
        // A host address passes as well, since it counts as 32 for IPv4 and 128 for IPv6.
        EXPECT_GT(PrefixLength(addr.Mask), 0) << name;
      }
      for (const auto& addr : a.IPv6Addrs) {
        EXPECT_EQ(addr.Ip.size(), 16u) << name;
        EXPECT_GT(PrefixLength(addr.Mask), 0) << name;
      }
    }
  }
}

// Records what reaches "reconciler" and what a tree would announce to others.
struct Recorder : eventqueue::Subscriber {
  // Guards seen, because events arrive from the queue's dispatch while the test reads from its own
  // thread.
  std::mutex mu;
  std::vector<std::string> seen;
  void Notify(const eventqueue::Event& e) override {
    std::lock_guard lk(mu);
    // Sender, type and description in one string, such as "desireTree node_added eth0", so
    // expectations can be plain text.
    seen.push_back(e.From + " " + e.Type + " " + e.Desc);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // Handing out the list also empties it, so each check sees just the events since the previous
    // one.
    return std::exchange(seen, {});
  }
};

using CaptureSink = qel::testing::LogCapture;

// Sets up a context as the update needs it, with two recorders on the queue: one in place of the
// reconciler, one in place of a module that follows tree changes.
class UpdateDesireTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink);
    log::SetLevel(log::Level::Debug);
    ctx.MachineId = "3f1c0a2e9d8b4c7e";
    ctx.Queue = queue;
    // The desired tree gets the queue and so announces its changes; the disabled tree gets none
    // and stays silent.
    ctx.DesireTree = NewStateTree(eventqueue::TREE_DESIRE, queue.get());
    ctx.DisabledTree = NewStateTree(eventqueue::TREE_DISABLED, nullptr);
    // Both recorders are subscribed before the queue starts, so no event can slip past them.
    queue->AddSubscriber(reconciler, eventqueue::MODULE_RECONCILER);
    queue->AddSubscriber(others, eventqueue::MODULE_HOSTNET);
    queue->Start();
  }
  void TearDown() override {
    queue->Stop();
    // The sink was set for the whole process, so it is put back for the tests that follow.
    log::SetSink(log::StderrSink());
  }
  // Waits until everything posted so far has been dispatched.
  void Flush() {
    std::atomic<bool> done = false;
    // The closure is queued behind the events posted so far; once it has run, those have been
    // delivered. This relies on the queue working in order.
    queue->RunInQueue([&] { done = true; }, "test");
    ASSERT_TRUE(qel::testing::WaitFor([&] { return done.load(); }, 5s));
  }
  // What the module asked of the reconciler; the tree's announcements to
  // others reach it too and are left out.
  std::vector<std::string> Requests() {
    auto seen = reconciler->Take();
    // Tree announcements start with "desireTree", requests of the module with "netconf ", so the
    // prefix tells them apart.
    std::erase_if(seen, [](const std::string& e) { return !e.starts_with("netconf "); });
    return seen;
  }
  // The flush makes the recorders complete before the caller looks, which also gives meaning to a
  // check that nothing was sent.
  Result<bool> Update(const LineConfigs& lines) {
    auto r = UpdateDesireTree(ctx, lines);
    Flush();
    return r;
  }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
  std::shared_ptr<Recorder> reconciler = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> others = std::make_shared<Recorder>();
  appctx::AppContext ctx;
};

// Walks one context through four updates: first build, same list, one changed and one added line,
// empty list. Each step starts from the tree the last one left.
TEST_F(UpdateDesireTreeTest, AppliesDifferencesInPlaceAndAsksForOnePass) {
  const std::vector<std::string> oneRequest = {"netconf start_reconcile Config changed, need reconcile"};
  LineConfigs lines = {Dhcp(1, "eth0"), Ppp(3, "eth0")};
  // Comparing the result with true also fails on an error, since a result that holds an error
  // equals no value.
  ASSERT_EQ(Update(lines), true);
  EXPECT_EQ(Requests(), oneRequest);
  // Every change is announced under the module's name, so the modules that
  // follow the lines (the connectivity history) hear of them.
  EXPECT_THAT(others->Take(), UnorderedElementsAre("desireTree node_added eth0", "desireTree node_added wan1",
                                                   "desireTree node_added wan3", "desireTree node_added ppp3"));
  EXPECT_EQ(Paths(*ctx.DesireTree),
            (std::set<std::string>{"Host", "Host/eth0", "Host/eth0/wan1", "Host/eth0/wan3", "Host/eth0/wan3/ppp3"}));
  // Kept to compare node pointers after later updates, as equal names alone wouldn't show that the
  // nodes are the same objects.
  auto eth0 = ctx.DesireTree->FindNodeByName("eth0");
  auto wan1 = ctx.DesireTree->FindNodeByName("wan1");

  // The same list again changes nothing and asks for nothing.
  sink->Take();
  // An unchanged list must return false and send no request, or every reload would cost a
  // reconcile pass.
  ASSERT_EQ(Update(lines), false);
  EXPECT_THAT(sink->Take(), HasSubstr("Desire Tree is not changed"));
  EXPECT_TRUE(Requests().empty());

  // A changed line replaces only that node's attributes; the others keep
  // their identity.
  lines[1].Password = "changed";
  // The added line brings a three-level chain, eth1, eth1.7 and wan4, so the copy of a subtree is
  // tested below its root as well.
  lines.push_back(Vlan(4, "eth1", "7"));
  ASSERT_EQ(Update(lines), true);
  EXPECT_EQ(Requests(), oneRequest);
  // The new password shows up as one attribute change on ppp3, not as a removal and an addition;
  // its port and wan are not announced at all.
  EXPECT_THAT(others->Take(),
              UnorderedElementsAre(StartsWith("desireTree node_attr_changed ppp3, ChangeMask: "),
                                   "desireTree node_added eth1", "desireTree node_added eth1.7",
                                   "desireTree node_added wan4"));
  // Holds because the live tree is edited in place. Swapping in the freshly built tree would give
  // equal names but different nodes.
  EXPECT_EQ(ctx.DesireTree->FindNodeByName("eth0"), eth0);
  EXPECT_EQ(ctx.DesireTree->FindNodeByName("wan1"), wan1);
  EXPECT_EQ(ctx.DesireTree->FindNodeByName("ppp3")->Attrs()->Pass, "changed");
  EXPECT_EQ(ctx.DesireTree->FindNodeByName("eth1.7")->Parent()->Name(), "eth1");
  EXPECT_EQ(ctx.DesireTree->FindNodeByName("wan4")->Parent()->Name(), "eth1.7");

  // The desired tree now equals a fresh build of the list.
  auto fresh = BuildDesiredTrees(lines, BuildEnv{ctx.MachineId}).value();
  // Compares the edited tree with one built from nothing, which catches any attribute or position
  // that the single steps got wrong.
  EXPECT_TRUE(ctx.DesireTree->DiffNodes(*fresh.Enabled, DefaultNetDevNodeDiff).empty());

  // An empty list empties the tree.
  ASSERT_EQ(Update({}), true);
  EXPECT_EQ(Paths(*ctx.DesireTree), std::set<std::string>{"Host"});
  EXPECT_EQ(Requests(), oneRequest);
  EXPECT_THAT(others->Take(),
              UnorderedElementsAre("desireTree node_removed eth0", "desireTree node_removed wan1",
                                   "desireTree node_removed wan3", "desireTree node_removed ppp3",
                                   "desireTree node_removed eth1", "desireTree node_removed eth1.7",
                                   "desireTree node_removed wan4"));
}

// Follows one line out of the desired tree and back while another line on the same port stays
// enabled.
TEST_F(UpdateDesireTreeTest, DisablingALineMovesItsChainToTheDisabledTree) {
  LineConfigs lines = {Dhcp(1, "eth0"), Ppp(3, "eth0")};
  ASSERT_EQ(Update(lines), true);
  // Holding the old tree keeps it alive, so a new tree can't end up at the same address and the
  // comparison below is reliable.
  auto before = ctx.DisabledTree;

  lines[1].DisableLine = true;
  ASSERT_EQ(Update(lines), true);
  EXPECT_EQ(Paths(*ctx.DesireTree), (std::set<std::string>{"Host", "Host/eth0", "Host/eth0/wan1"}));
  EXPECT_NE(ctx.DisabledTree, before) << "a new disabled tree is installed";
  // The port appears here as well: the disabled tree holds the full chain of the line, including
  // devices that enabled lines use.
  EXPECT_EQ(Paths(*ctx.DisabledTree),
            (std::set<std::string>{"Host", "Host/eth0", "Host/eth0/wan3", "Host/eth0/wan3/ppp3"}));
  for (const auto& [path, attrs] : ctx.DisabledTree->DumpTree()) {
    // The shared port counts too: eth0 is disabled in this tree while its namesake in the desired
    // tree stays up.
    if (path != "Host") EXPECT_EQ(attrs.State, STATE_DISABLED) << path;
  }

  lines[1].DisableLine = false;
  ASSERT_EQ(Update(lines), true);
  // The disabled tree is built anew on each update, so enabling the line again leaves nothing
  // behind in it.
  EXPECT_EQ(Paths(*ctx.DisabledTree), std::set<std::string>{"Host"});
  EXPECT_TRUE(ctx.DesireTree->FindNodeByName("ppp3"));
}

// One unusable line must reject the whole list, with the context exactly as the last good update
// left it.
TEST_F(UpdateDesireTreeTest, BuildErrorChangesNothing) {
  ASSERT_EQ(Update({Dhcp(1, "eth0")}), true);
  // Clears the request of the first update, so the final check speaks for the failed one alone.
  Requests();
  auto disabled = ctx.DisabledTree;
  LineConfig bad = Dhcp(2, "eth1");
  bad.Mac = "not-a-mac";
  // The good line comes first, so the build is already under way when the second line fails; none
  // of that partial work may reach the context.
  auto r = Update({Dhcp(1, "eth0"), bad});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "invalid MAC address: not-a-mac");
  // The same tree object, not just an equal one: the failure comes before the new disabled tree is
  // installed.
  EXPECT_EQ(ctx.DisabledTree, disabled);
  EXPECT_EQ(Paths(*ctx.DesireTree), (std::set<std::string>{"Host", "Host/eth0", "Host/eth0/wan1"}));
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace qel::netconf
