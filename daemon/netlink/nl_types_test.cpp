/*
 * Checks the pure helpers of the netlink types with tables of inputs and expected results, without
 * opening a netlink socket. Each table is walked by a loop that hands a row to the helpers;
 * failure messages mostly carry the row's input, so the row can be found. EXPECT lets the
 * remaining rows run, while ASSERT stops a test before it would read the value of a failed Result.
 * In the address tables a null expected text marks input that must be rejected.
 */
#include "netlink/nl_types.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>

namespace qel::netlink {
namespace {

TEST(LinkStateTest, FromOperState) {
  struct Case {
    uint8_t oper;
    LinkState want;
    const char* name;
  };
  // One row for each named state, then 7 and 255, which have no constant: they must give Unspec
  // and keep their number in the name.
  const Case cases[] = {
      {OPER_UP, LinkState::Up, "up"},
      {OPER_NOTPRESENT, LinkState::Down, "notpresent"},
      {OPER_DOWN, LinkState::Down, "down"},
      {OPER_LOWERLAYERDOWN, LinkState::Down, "lowerlayerdown"},
      {OPER_DORMANT, LinkState::Down, "dormant"},
      {OPER_UNKNOWN, LinkState::Unspec, "unknown"},
      {OPER_TESTING, LinkState::Unspec, "testing"},
      {7, LinkState::Unspec, "oper(7)"},
      {255, LinkState::Unspec, "oper(255)"},
  };
  for (const auto& c : cases) {
    // The cast makes the failure message show a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(StateFromOperState(c.oper), c.want) << int(c.oper);
    EXPECT_EQ(OperStateName(c.oper), c.name);
  }
}

TEST(LinkStateTest, FromFlags) {
  // Defined again because the constant in nl_types.cpp sits in an unnamed namespace and cannot be
  // seen from here.
  constexpr unsigned LOWER_UP = 1u << 16;
  struct Case {
    unsigned flags;
    LinkState want;
  };
  // The rows try the carrier bits without IFF_UP, IFF_UP without them, and IFF_UP with each one
  // alone, so neither bit may become a requirement for Up.
  const Case cases[] = {
      {0, LinkState::Down},
      {IFF_RUNNING | LOWER_UP, LinkState::Down},  // carrier without admin up
      {IFF_UP, LinkState::Down},                  // admin up, no carrier
      {IFF_UP | LOWER_UP, LinkState::Up},
      {IFF_UP | IFF_RUNNING, LinkState::Up},
      {IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_NOARP | LOWER_UP, LinkState::Up},  // a ppp unit
  };
  for (const auto& c : cases) EXPECT_EQ(StateFromFlags(c.flags), c.want) << std::hex << c.flags;
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(LinkStateName(LinkState::Up), "up");
  EXPECT_STREQ(LinkStateName(LinkState::Down), "down");
  EXPECT_STREQ(LinkStateName(LinkState::Unspec), "unspec");
}

TEST(LinkKindTest, Detect) {
  struct Case {
    const char* kind;
    unsigned arp;
    LinkKind want;
  };
  // Rows with an empty kind are settled by the hardware type. "dummy" and "macvtap" share
  // ARPHRD_ETHER with the plain device, so they would turn into Device if an unknown kind fell
  // through to that step.
  const Case cases[] = {
      {"", ARPHRD_ETHER, LinkKind::Device},
      {"veth", ARPHRD_ETHER, LinkKind::Veth},
      {"macvlan", ARPHRD_ETHER, LinkKind::Macvlan},
      {"vlan", ARPHRD_ETHER, LinkKind::Vlan},
      {"bridge", ARPHRD_ETHER, LinkKind::Bridge},
      {"ppp", ARPHRD_PPP, LinkKind::Ppp},
      {"", ARPHRD_PPP, LinkKind::Ppp},  // a unit made by pppd without link info
      {"", ARPHRD_LOOPBACK, LinkKind::Loopback},
      {"dummy", ARPHRD_ETHER, LinkKind::Other},  // a kind we do not handle is never a plain device
      {"macvtap", ARPHRD_ETHER, LinkKind::Other},
      {"", ARPHRD_NONE, LinkKind::Other},  // e.g. a wireguard or tun device
      {"", ARPHRD_IEEE80211, LinkKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectLinkKind(c.kind, c.arp), c.want) << c.kind << "/" << c.arp;

  // Kind() has to pass on both fields; if it lost the kind, the Ethernet type alone would give
  // Device.
  Link l;
  l.kind = "macvlan";
  l.arpType = ARPHRD_ETHER;
  EXPECT_EQ(l.Kind(), LinkKind::Macvlan);
  EXPECT_STREQ(LinkKindName(LinkKind::Device), "device");
  EXPECT_STREQ(LinkKindName(LinkKind::Other), "other");
}

TEST(MacTest, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: rejected
  };
  // The rejected rows stop at different checks. "aabb.ccdd.eeff." has 15 characters and fails on
  // length. The mixed-separator row has 17 and fails at the second separator, which differs from
  // the first. The "gg" row and the one ending in a space also have 17 and fail on a character
  // that is no hex digit.
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"AA:BB:CC:00:11:9F", "aa:bb:cc:00:11:9f"},
      {"02-00-5e-10-00-01", "02:00:5e:10:00:01"},
      {"", nullptr},
      {"aa:bb:cc:dd:ee", nullptr},
      {"aa:bb:cc:dd:ee:ff:00", nullptr},
      {"aa:bb-cc:dd:ee:ff", nullptr},  // mixed separators
      {"aabb.ccdd.eeff.", nullptr},
      {"gg:bb:cc:dd:ee:ff", nullptr},
      {"aa:bb:cc:dd:ee:f ", nullptr},
  };
  for (const auto& c : cases) {
    auto mac = ParseMac(c.text);
    if (!c.want) {
      EXPECT_FALSE(mac) << c.text;
      // A rejected row has no bytes to format.
      continue;
    }
    // Has to be ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(mac) << c.text << ": " << mac.error().text;
    // The output is always lower case with colons, so the upper-case and dashed rows come back in
    // a different form than they went in.
    EXPECT_EQ(FormatMac(mac->data(), mac->size()), c.want);
  }
  // A null pointer is allowed when the length is 0.
  EXPECT_EQ(FormatMac(nullptr, 0), "");
}

TEST(IpTest, CanonicalMaskAndGlobal) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
    int prefix;
    const char* network;
    bool global;
  };
  // The prefixes include ones that end inside a byte. For 2001:db8:abcd:12ff::1/60 the first seven
  // bytes take 56 bits, leaving 4 for the eighth, so 0xff becomes 0xf0 and the group reads 12f0.
  // Text with a prefix attached, such as "2001:db8::1/64", is rejected because the prefix is a
  // separate argument.
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10", 24, "192.0.2.0", true},
      {"192.0.2.10", "192.0.2.10", 32, "192.0.2.10", true},
      {"192.0.2.10", "192.0.2.10", 0, "0.0.0.0", true},
      {"10.1.2.3", "10.1.2.3", 13, "10.0.0.0", true},
      {"2001:DB8:0:0::1", "2001:db8::1", 64, "2001:db8::", true},
      {"2001:db8:abcd:12ff::1", "2001:db8:abcd:12ff::1", 60, "2001:db8:abcd:12f0::", true},
      {"fe80::1", "fe80::1", 64, "fe80::", false},
      {"febf::1", "febf::1", 10, "fe80::", false},
      {"fec0::1", "fec0::1", 10, "fec0::", true},  // outside fe80::/10
      {"ff02::1", "ff02::1", 8, "ff00::", false},
      {"::1", "::1", 128, "::1", false},
      {"::", "::", 0, "::", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128, "::ffff:192.0.2.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", 128, "::ffff:127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", 8, "127.0.0.0", false},
      {"169.254.3.4", "169.254.3.4", 16, "169.254.0.0", false},
      {"224.0.0.1", "224.0.0.1", 4, "224.0.0.0", false},
      {"0.0.0.0", "0.0.0.0", 0, "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", 32, "255.255.255.255", false},
      {"", nullptr, 0, nullptr, false},
      {"192.0.2", nullptr, 0, nullptr, false},
      {"192.0.2.256", nullptr, 0, nullptr, false},
      {"2001:db8::1/64", nullptr, 0, nullptr, false},
      {"eth0", nullptr, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    auto canon = CanonicalIp(c.text);
    // Runs before the rejected rows are skipped, so bad text is checked to give false as well.
    EXPECT_EQ(IsGlobalUnicast(c.text), c.global) << c.text;
    if (!c.canonical) {
      EXPECT_FALSE(canon) << c.text;
      // Prefix 0 is valid for both families, so this failure can come only from the text.
      EXPECT_FALSE(MaskIp(c.text, 0)) << c.text;
      continue;
    }
    ASSERT_TRUE(canon) << c.text;
    EXPECT_EQ(*canon, c.canonical);
    auto net = MaskIp(c.text, c.prefix);
    ASSERT_TRUE(net) << c.text << "/" << c.prefix;
    EXPECT_EQ(*net, c.network) << c.text << "/" << c.prefix;
  }
  // One past either end of the range must fail, with the upper end set by the family: 32 for IPv4,
  // 128 for IPv6. The full 128 itself is accepted.
  EXPECT_FALSE(MaskIp("192.0.2.1", 33));
  EXPECT_FALSE(MaskIp("192.0.2.1", -1));
  EXPECT_FALSE(MaskIp("2001:db8::1", 129));
  EXPECT_TRUE(MaskIp("2001:db8::1", 128));
}

// The names the client passes on: the daemon's interface-name rule plus the
// kernel's loopback. Names the kernel allows but the rule does not ("wan+1",
// "br@x") are never passed on.
TEST(LinkNameTest, KnownNames) {
  struct Case {
    const char* name;
    bool known;
  };
  // The two long names sit on either side of the limit, 15 bytes accepted and 16 refused. "LO" and
  // "lo0" do not equal "lo", so they have to pass as ordinary names under the interface-name rule.
  const Case cases[] = {
      {"eth0", true},      {"wan12", true},       {"ppp3", true},          {"eth0.100", true},
      {"lo", true},        {"wan_1-a", true},     {"abcdefghijklmno", true},
      {"abcdefghijklmnop", false},  // 16 bytes
      {"", false},         {".", false},          {"..", false},           {"a/b", false},
      {"a:b", false},      {"a b", false},        {"a\tb", false},         {"x\ny", false},
      {"-eth0", false},    {"wan+1", false},      {"br@x", false},         {"eth\"0", false},
      {"lo0", true},       {"LO", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKnownLinkName(c.name), c.known) << c.name;
}

TEST(RouteFilterTest, Matches) {
  // Family, table and prefix length come from Route's defaults: AF_INET, main and 0. The next
  // three routes are copies that change what one filter field looks at, so a wrong match points to
  // that field.
  Route def4;  // default via main, single path on 3
  def4.ifindex = 3;
  def4.gateway = "192.0.2.1";
  Route net4 = def4;
  net4.dst = "192.0.2.0";
  net4.dstLen = 24;
  Route def6 = def4;
  def6.family = AF_INET6;
  def6.gateway = "fe80::1";
  Route tbl = def4;
  tbl.table = 21;
  Route multi;
  // The first hop uses device 3, like def4, so a filter that searched the nexthops would wrongly
  // match this route. The route's own ifindex stays 0.
  multi.nexthops = {{3, "192.0.2.1", 1}, {4, "198.51.100.1", 1}};

  struct Case {
    const char* what;
    RouteFilter f;
    std::vector<bool> want;  // def4, net4, def6, tbl, multi
  };
  // Filters are filled by position: family, table, ifindex, defaultOnly. Fields left off keep
  // their defaults and match everything, so a row for a later field has to spell out the unset
  // ones before it.
  const Case cases[] = {
      {"everything", {}, {true, true, true, true, true}},
      {"ipv4", {AF_INET}, {true, true, false, true, true}},
      {"ipv6", {AF_INET6}, {false, false, true, false, false}},
      {"main table", {AF_UNSPEC, TABLE_MAIN}, {true, true, true, false, true}},
      {"table 21", {AF_UNSPEC, 21u}, {false, false, false, true, false}},
      {"device 3 leaves multipath out", {AF_UNSPEC, std::nullopt, 3}, {true, true, true, true, false}},
      {"device 4", {AF_UNSPEC, std::nullopt, 4}, {false, false, false, false, false}},
      {"defaults", {AF_UNSPEC, std::nullopt, 0, true}, {true, false, true, true, true}},
      {"main v4 defaults", RouteFilter::MainDefaults(AF_INET), {true, false, false, false, true}},
  };
  // Must keep the order of the want columns, as the loop pairs the two by index.
  const Route* routes[] = {&def4, &net4, &def6, &tbl, &multi};
  for (const auto& c : cases)
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.f.Matches(*routes[i]), c.want[i]) << c.what << " route " << i;
}

TEST(ErrorTextTest, NotFoundAndExists) {
  EXPECT_TRUE(IsNotFound(Error{"No such device"}));
  EXPECT_TRUE(IsNotFound(Error{"Object not found"}));
  // The detail in parentheses shows that only the start of the text is compared.
  EXPECT_TRUE(IsNotFound(Error{"Invalid address for specified address family (ipv4: Address not found)"}));
  EXPECT_FALSE(IsNotFound(Error{"Object exists"}));
  // Mentions a device in its detail but starts differently, so it must not count as not found.
  EXPECT_FALSE(IsNotFound(Error{"Operation not supported (Unknown device type)"}));
  EXPECT_TRUE(IsExists(Error{"Object exists (ipv4: Address already assigned)"}));
  EXPECT_FALSE(IsExists(Error{"No such device"}));
}

}  // namespace
}  // namespace qel::netlink
