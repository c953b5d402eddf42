/*
 * Pins the text, comparison, copy and JSON behaviour of the device attribute record. Most tests
 * start from the record built by Sample(), change a few fields and compare the result with a
 * literal mask or text, so an edit to Sample() shifts many expected values. The tables run one
 * body over many rows, and a failing row is named by its label, mask or input. The JSON tests also
 * fix what is lost on the way out and what a failed read must leave alone.
 */
#include "statetree/netdev.h"

#include <gtest/gtest.h>

#include "support/testsupport.h"

#include <functional>

namespace qel::statetree {
namespace {

// The text must parse, because the result is dereferenced without a check.
IPAddress A(const char* text) { return *ParseIPAddress(text); }

using qel::testing::LocalTime;

// Gives the attributes values that are mostly non-default, so that clearing or changing one shows
// up in Diff, String and the JSON text. The two times are built from local time because String
// prints local time, which keeps the expected texts the same in any time zone.
NetDevAttrs Sample() {
  NetDevAttrs a;
  // Bits 0 to 16, which is each attribute bit from NETDEV_ATTR_MASK_NAME (0x1) to
  // NETDEV_ATTR_MASK_PPPOESRV (0x10000).
  a.AttrsMask = 0x1ffff;
  a.Number = 3;
  a.State = STATE_UP;
  a.Type = NETDEV_VLAN;
  a.Mac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x0a};
  a.VlanId = 100;
  a.IPv4Method = IPGET_STATIC;
  a.IPv4Addrs = {A("10.0.0.2/24"), A("10.0.1.2/16")};
  // Stored as four bytes on purpose: the Diff table compares it with the sixteen-byte mapped form
  // of the same address and expects no difference.
  a.Gateway4 = {10, 0, 0, 1};
  a.IPv4Connected = true;
  a.IPv6Method = IPGET_SLAAC;
  a.IPv6Addrs = {A("fd00::2/64")};
  a.Gateway6 = ParseIP("fd00::1");
  a.IPv6Connected = false;
  a.UpTime = LocalTime(2024, 3, 5, 7, 8, 9);
  a.User = "user1";
  a.Pass = "secret";
  a.PppoeAC = "ac1";
  a.PppoeService = "srv1";
  a.RuntimeStatus.UpTime = LocalTime(2024, 3, 5, 7, 8, 9);
  a.RuntimeStatus.V4PublicIP = {1, 2, 3, 4};
  return a;
}

TEST(NetDevEnums, Texts) {
  EXPECT_EQ(NetDevTypeString(NETDEV_UNSPEC), "unspec");
  EXPECT_EQ(NetDevTypeString(NETDEV_MACVLAN), "macvlan");
  EXPECT_EQ(NetDevTypeString(NETDEV_PPPOE), "pppoe");
  // One past the last enumerator. Device types and states give an empty text here, while address
  // methods fall back to "unspec", as the last check of this test shows.
  EXPECT_EQ(NetDevTypeString(static_cast<NetDevType>(7)), "");
  EXPECT_EQ(DevStateString(STATE_CONNECTING), "connecting");
  EXPECT_EQ(DevStateString(STATE_DISABLED), "disabled");
  EXPECT_EQ(DevStateString(static_cast<DevState>(-1)), "");
  EXPECT_EQ(IPGetMethodString(IPGET_SLAAC_DHCP), "slaac+dhcp");
  EXPECT_EQ(IPGetMethodString(IPGET_IPCP), "ipcp");
  EXPECT_EQ(IPGetMethodString(IPGET_UNSPEC), "unspec");
  EXPECT_EQ(IPGetMethodString(static_cast<IPGetMethod>(9)), "unspec");
}

// The order is that of the printed list, not of the bits: 0x20 | 0x40 | 0x200 prints gw4 after
// ipv6 although its bit is lower. A bit without a name, such as 0x100000, prints nothing, so the
// full mask and 0x1ffff give the same text.
TEST(StringOfAttrsMask, FixedOrder) {
  struct Case {
    NodeAttrsMask mask;
    const char* want;
  } cases[] = {
      {0, ""},
      {0x20 | 0x40 | 0x200, "ipv4 ipv6 gw4"},
      {0x880, "ipv4conn ipv6conn"},
      {0x1, "name"},
      {0x1ffff,
       "name state type mac ipv4method ipv4 ipv6method ipv6 gw4 gw6 vlanid user pass pppoeac pppoesrv ipv4conn "
       "ipv6conn"},
      {NODE_ATTR_MASK_ALL,
       "name state type mac ipv4method ipv4 ipv6method ipv6 gw4 gw6 vlanid user pass pppoeac pppoesrv ipv4conn "
       "ipv6conn"},
      {0x100000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StringOfAttrsMask(c.mask), c.want) << std::hex << c.mask;
}

// Each row edits two fresh samples and states the exact bits expected. A state difference is
// expected for up against down in either direction, but not for connecting against up or down
// against disabled. The four PPPoE strings together give 0x2000 + 0x4000 + 0x8000 + 0x10000 =
// 0x1e000.
TEST(NetDevAttrs, Diff) {
  using Edit = std::function<void(NetDevAttrs&)>;
  // Leaves its side as Sample() built it, so the row depends on the other edit alone.
  auto none = [](NetDevAttrs&) {};
  struct Case {
    const char* what;
    // The first edit goes to the record Diff is called on, the second to its argument. The sides
    // are not interchangeable: an empty own MAC matches anything, while an empty MAC in the
    // argument is a difference.
    Edit self, other;
    NodeAttrsMask mask;
    NodeAttrsMask want;
  } cases[] = {
      {"equal records", none, none, NODE_ATTR_MASK_ALL, 0},
      {"mask 0 takes the other's mask", [](auto& a) { a.VlanId = 1; }, [](auto& b) { b.AttrsMask = 0x1000; }, 0,
       0x1000},
      {"mask 0 and other's mask 0 compares nothing", [](auto& a) { a.VlanId = 1; a.User = "x"; },
       [](auto& b) { b.AttrsMask = 0; }, 0, 0},
      {"up against down", [](auto& a) { a.State = STATE_UP; }, [](auto& b) { b.State = STATE_DOWN; },
       NODE_ATTR_MASK_ALL, 0x2},
      {"down against up", [](auto& a) { a.State = STATE_DOWN; }, [](auto& b) { b.State = STATE_UP; },
       NODE_ATTR_MASK_ALL, 0x2},
      {"connecting against up", [](auto& a) { a.State = STATE_CONNECTING; }, [](auto& b) { b.State = STATE_UP; },
       NODE_ATTR_MASK_ALL, 0},
      {"down against disabled", [](auto& a) { a.State = STATE_DOWN; }, [](auto& b) { b.State = STATE_DISABLED; },
       NODE_ATTR_MASK_ALL, 0},
      {"no own MAC never differs", [](auto& a) { a.Mac.clear(); }, none, NODE_ATTR_MASK_ALL, 0},
      {"own MAC against none", none, [](auto& b) { b.Mac.clear(); }, NODE_ATTR_MASK_ALL, 0x8},
      {"MAC byte", none, [](auto& b) { b.Mac[5] ^= 1; }, NODE_ATTR_MASK_ALL, 0x8},
      {"MAC length", none, [](auto& b) { b.Mac.push_back(0); }, NODE_ATTR_MASK_ALL, 0x8},
      {"address order and repeats ignored",
       [](auto& a) { a.IPv4Addrs = {A("10.0.0.1/24"), A("10.0.0.2/24")}; },
       [](auto& b) { b.IPv4Addrs = {A("10.0.0.2/24"), A("10.0.0.1/24"), A("10.0.0.1/24")}; }, NODE_ATTR_MASK_ALL,
       0},
      {"address prefix differs", [](auto& a) { a.IPv4Addrs = {A("10.0.0.1/24")}; },
       [](auto& b) { b.IPv4Addrs = {A("10.0.0.1/16")}; }, NODE_ATTR_MASK_ALL, 0x20},
      {"address missing on one side", none, [](auto& b) { b.IPv4Addrs.pop_back(); }, NODE_ATTR_MASK_ALL, 0x20},
      {"extra address on the other side", none, [](auto& b) { b.IPv6Addrs.push_back(A("fd01::1/64")); },
       NODE_ATTR_MASK_ALL, 0x200},
      {"gateway mapped form equal", none,
       [](auto& b) { b.Gateway4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}; }, NODE_ATTR_MASK_ALL, 0},
      {"gateway against none", none, [](auto& b) { b.Gateway4.clear(); }, NODE_ATTR_MASK_ALL, 0x40},
      {"gateway6", none, [](auto& b) { b.Gateway6 = ParseIP("fd00::9"); }, NODE_ATTR_MASK_ALL, 0x400},
      {"methods", none, [](auto& b) { b.IPv4Method = IPGET_DHCP; b.IPv6Method = IPGET_NONE; }, NODE_ATTR_MASK_ALL,
       0x110},
      {"type", none, [](auto& b) { b.Type = NETDEV_ETH; }, NODE_ATTR_MASK_ALL, 0x4},
      {"connected flags", none, [](auto& b) { b.IPv4Connected = false; b.IPv6Connected = true; },
       NODE_ATTR_MASK_ALL, 0x880},
      {"pppoe strings", none,
       [](auto& b) { b.User = "u"; b.Pass = "p"; b.PppoeAC = "a"; b.PppoeService = "s"; }, NODE_ATTR_MASK_ALL,
       0x1e000},
      {"bits outside the mask ignored", none, [](auto& b) { b.User = "u"; b.VlanId = 7; }, 0x1000, 0x1000},
      {"never compared: number, up time, run-time status", none,
       [](auto& b) {
         // Because these fields yield no bits, StateTree::ChangeNodeAttrs stores a new value for
         // them without posting an event.
         b.Number = 9;
         b.UpTime = {};
         b.RuntimeStatus = {};
       },
       NODE_ATTR_MASK_ALL, 0},
  };
  for (const auto& c : cases) {
    NetDevAttrs a = Sample(), b = Sample();
    c.self(a);
    c.other(b);
    EXPECT_EQ(a.Diff(b, c.mask), c.want) << c.what;
  }
  // Without a record to compare, the requested mask of 0x2 is not applied and the full mask comes
  // back.
  EXPECT_EQ(Sample().Diff(nullptr, 0x2), NODE_ATTR_MASK_ALL);
}

TEST(NetDevAttrs, CloneIsDeep) {
  NetDevAttrs a = Sample();
  a.IPv4Addrs.push_back(A("10.0.2.2/24"));
  NetDevAttrs c = a.Clone();
  ASSERT_EQ(c.IPv4Addrs.size(), 3u);
  EXPECT_TRUE(c.EqualIgnoringStatus(a));
  // Checked separately because EqualIgnoringStatus leaves the run-time status out.
  EXPECT_EQ(c.RuntimeStatus, a.RuntimeStatus);
  // Writes into the bytes held by the copy, down to the address and mask inside a list element. If
  // any of these sequences shared storage with the source, the checks below would see the new
  // values there.
  c.Mac[0] = 0xff;
  c.IPv4Addrs[0].Ip[3] = 99;
  c.IPv4Addrs[0].Mask[3] = 0xff;
  c.Gateway4[0] = 11;
  c.RuntimeStatus.V4PublicIP[0] = 9;
  EXPECT_EQ(a.Mac[0], 0x02);
  EXPECT_EQ(a.IPv4Addrs[0].String(), "10.0.0.2/24");
  EXPECT_EQ(IPString(a.Gateway4), "10.0.0.1");
  EXPECT_EQ(a.RuntimeStatus.V4PublicIP[0], 1);
}

TEST(NetDevAttrs, StringByType) {
  NetDevAttrs a = Sample();
  // This part is the same for each known type. The types differ only in front of it: a VLAN adds
  // its id, and a PPPoE line has no MAC.
  const std::string tail =
      "IPv4:(static|[10.0.0.2/24 10.0.1.2/16]|10.0.0.1|true) IPv6:(slaac|[fd00::2/64]|fd00::1|false) mask:0x1ffff";
  struct Case {
    NetDevType type;
    std::string want;
  } cases[] = {
      {NETDEV_ETH, "up 2024/03/05-07:08:09 mac:[02:42:ac:11:00:0a] " + tail},
      {NETDEV_MACVLAN, "up 2024/03/05-07:08:09 mac:[02:42:ac:11:00:0a] " + tail},
      {NETDEV_BRIDGE, "up 2024/03/05-07:08:09 mac:[02:42:ac:11:00:0a] " + tail},
      {NETDEV_VLAN, "up 2024/03/05-07:08:09 mac:[02:42:ac:11:00:0a] vlan:100 " + tail},
      {NETDEV_PPPOE, "up 2024/03/05-07:08:09 " + tail},
      {NETDEV_HOST, "unknown"},
      {NETDEV_UNSPEC, "unknown"},
  };
  for (const auto& c : cases) {
    a.Type = c.type;
    std::string s = a.String();
    EXPECT_EQ(s, c.want);
    for (const char* secret : {"user1", "secret", "ac1", "srv1"}) EXPECT_EQ(s.find(secret), std::string::npos);
  }
  // With a zero up time the time field is empty but its separators stay, which explains the two
  // blanks after the state. Missing gateways print as <nil>.
  NetDevAttrs empty;
  empty.Type = NETDEV_PPPOE;
  EXPECT_EQ(empty.String(), "unspec  IPv4:(unspec|[]|<nil>|false) IPv6:(unspec|[]|<nil>|false) mask:0x0");
}

TEST(NetDevAttrs, MarshalJSON) {
  NetDevAttrs a = Sample();
  // All 64 bits set come out as -1, so the mask is written as a signed number. The reading test
  // below feeds -1 back and expects the full mask.
  a.AttrsMask = NODE_ATTR_MASK_ALL;
  // Compares the whole text, so key order counts as well. The password set in Sample() must come
  // out as an empty string, while the user name is written.
  EXPECT_EQ(a.MarshalJSON(),
            R"({"attrsMask":-1,"gateway4":"10.0.0.1","gateway6":"fd00::1","ip6Method":4,)"
            R"("ipv4Addrs":["10.0.0.2/24","10.0.1.2/16"],"ipv4Connected":true,"ipv4Method":2,)"
            R"("ipv6Addrs":["fd00::2/64"],"ipv6Connected":false,"mac":"02:42:ac:11:00:0a","number":3,)"
            R"("pass":"","pppoeAC":"ac1","pppoeService":"srv1","state":3,"type":3,"user":"user1","vlanId":100})");
  // A default record still writes each key, with "<nil>" for a gateway and an empty text for the
  // MAC.
  EXPECT_EQ(NetDevAttrs{}.MarshalJSON(),
            R"({"attrsMask":0,"gateway4":"<nil>","gateway6":"<nil>","ip6Method":0,"ipv4Addrs":[],)"
            R"("ipv4Connected":false,"ipv4Method":0,"ipv6Addrs":[],"ipv6Connected":false,"mac":"","number":0,)"
            R"("pass":"","pppoeAC":"","pppoeService":"","state":0,"type":0,"user":"","vlanId":0})");
}

TEST(NetDevAttrs, JSONRoundTripLosesMethod6PassAndTimes) {
  NetDevAttrs a = Sample();
  NetDevAttrs b;
  ASSERT_TRUE(b.UnmarshalJSON(a.MarshalJSON()));
  // The method is written under "ip6Method" but read from "ipv6Method", so it keeps the default of
  // the fresh record.
  EXPECT_EQ(b.IPv6Method, IPGET_UNSPEC);
  EXPECT_EQ(b.Pass, "");
  EXPECT_EQ(b.UpTime, TimePoint{});
  EXPECT_EQ(b.RuntimeStatus, NetDevStatus{});
  // Everything else survives.
  b.IPv6Method = a.IPv6Method;
  // The fields lost on the way are put back first, since EqualIgnoringStatus compares the password
  // and up time too.
  b.Pass = a.Pass;
  b.UpTime = a.UpTime;
  EXPECT_TRUE(b.EqualIgnoringStatus(a)) << b.MarshalJSON();
  EXPECT_EQ(b.Diff(a, NODE_ATTR_MASK_ALL), 0u);
}

TEST(NetDevAttrs, UnmarshalJSONReadsPresentKeysOnly) {
  NetDevAttrs a = Sample();
  ASSERT_TRUE(a.UnmarshalJSON(R"({"vlanId": 200.9, "ipv6Method": 3, "ip6Method": 1, "pass": "p2",
      "mac": "not a mac", "gateway4": "bogus", "ipv4Addrs": ["10.9.9.9/8", "junk", "fd00::1/64"],
      "attrsMask": -1, "state": 1, "unknownKey": {"x": 1}})"));
  // Fractions are cut off, not rounded: 200.9 becomes 200.
  EXPECT_EQ(a.VlanId, 200);
  EXPECT_EQ(a.IPv6Method, IPGET_DHCP);
  EXPECT_EQ(a.Pass, "p2");
  // Text of the right JSON type that does not parse is no error. It empties the field, replacing
  // the value from Sample().
  EXPECT_TRUE(a.Mac.empty());
  EXPECT_TRUE(a.Gateway4.empty());
  // An entry that does not parse keeps its place in the list as <nil>/0, so the positions of the
  // others do not shift.
  EXPECT_EQ(a.IPv4Addrs.String(), "[10.9.9.9/8 <nil>/0 fd00::1/64]");
  EXPECT_EQ(a.AttrsMask, NODE_ATTR_MASK_ALL);
  EXPECT_EQ(a.State, STATE_DOWN);
  // Untouched keys keep their values.
  EXPECT_EQ(a.Number, 3);
  EXPECT_EQ(a.User, "user1");
  EXPECT_EQ(IPString(a.Gateway6), "fd00::1");
  EXPECT_EQ(a.RuntimeStatus.V4PublicIP, (IPBytes{1, 2, 3, 4}));

  // A present but empty array clears the list, unlike an absent key. A MAC with hyphens is
  // accepted and prints with colons.
  ASSERT_TRUE(a.UnmarshalJSON(R"({"mac": "00-11-22-33-44-55", "gateway6": "fd00::abcd", "ipv4Addrs": []})"));
  EXPECT_EQ(MacString(a.Mac), "00:11:22:33:44:55");
  EXPECT_EQ(IPString(a.Gateway6), "fd00::abcd");
  EXPECT_TRUE(a.IPv4Addrs.empty());
}

TEST(NetDevAttrs, UnmarshalJSONWrongTypesFail) {
  // Besides wrong value types, the rows hold numbers beyond the range of the int fields, top-level
  // values that are not objects, and text that ends too early.
  const char* inputs[] = {
      R"({"mac": 5})",
      R"({"number": "3"})",
      R"({"attrsMask": true})",
      R"({"state": [1]})",
      R"({"ipv4Addrs": "10.0.0.1/24"})",
      R"({"ipv4Addrs": [1, 2]})",
      R"({"ipv6Addrs": {"a": "b"}})",
      R"({"ipv4Connected": 1})",
      R"({"user": 7})",
      R"({"gateway4": false})",
      R"({"vlanId": 1e300})",
      R"({"number": 99999999999})",
      R"([1, 2])",
      R"("text")",
      R"({"user": )",
      "",
  };
  for (const char* in : inputs) {
    // A fresh record for each input, so that a change made by one failed read cannot hide in the
    // next.
    NetDevAttrs a = Sample();
    auto r = a.UnmarshalJSON(in);
    ASSERT_FALSE(r) << in;
    EXPECT_FALSE(r.error().text.empty()) << in;
    EXPECT_TRUE(a.EqualIgnoringStatus(Sample())) << in;
  }
  // Pairs a valid key with a bad one. The single-key inputs above could not show a read that
  // applies part of the object before failing.
  NetDevAttrs a = Sample();
  EXPECT_FALSE(a.UnmarshalJSON(R"({"user": "changed", "mac": 5})"));
  EXPECT_EQ(a.User, "user1");  // a failed read leaves the record as it was
}

}  // namespace
}  // namespace qel::statetree
