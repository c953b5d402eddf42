// The libnl client against the real kernel, inside the private network
// namespace of the test sandbox. Test devices are veth pairs, MAC-VLANs and a
// bridge made with iproute2 (this kernel has no dummy, 802.1Q or ppp driver).
// Traffic never leaves the namespace: the only addresses are documentation
// prefixes on links that end inside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "netlink/fake_netlink.h"
#include "netlink/libnl_netlink.h"
#include "support/testsupport.h"

namespace qel::netlink {
namespace {

using namespace std::chrono_literals;

// Runs cmd through the shell and returns what it prints, with stderr merged in so that a tool's
// error message is part of the text. The exit status is dropped and a failed popen gives an empty
// string, so callers judge by the text alone.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// For setup steps that must succeed. The streamed operands are evaluated only when the assertion
// fails, so a failing command runs a second time to get its text, the first run having thrown its
// output away. ASSERT_EQ returns from this helper only; the calling test records the failure and
// goes on.
void Sh(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd << "\n" << Output(cmd);
}

// What iproute2 reports for a link: an independent reading of the kernel.
nlohmann::json IpLink(const std::string& link) {
  // The false argument turns exceptions off: when the output is an error message instead of JSON,
  // parse gives a discarded value, which is no array. The caller then gets an empty object, and
  // its value() lookups fall back to their defaults.
  auto j = nlohmann::json::parse(Output("ip -j -d link show dev " + link), nullptr, false);
  if (!j.is_array() || j.empty()) return nlohmann::json::object();
  return j[0];
}

// Gives each test its own netlink socket and removes the devices the test made. Devices outlive a
// test body unless their names are in cleanup_, and tests of one binary share the namespace, so a
// leftover would show up in the next test's listings.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nl = LibnlNetlink::Open();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // nl_. TearDown still runs, which is why it does not use nl_.
    ASSERT_TRUE(nl) << nl.error().text;
    nl_ = std::move(*nl);
  }
  void TearDown() override {
    // The results are ignored because a name may be gone by now, through a rename, a delete in the
    // test or the removal of the link it depended on.
    for (const auto& l : cleanup_) std::system(("ip link del " + l + " >/dev/null 2>&1").c_str());
  }
  // A veth pair, both ends up when asked.
  void Veth(const std::string& a, const std::string& b, bool up = false) {
    // Registered before the command runs, so that the pair is also removed if a later step fails.
    // One end is enough: the kernel deletes a veth peer together with it.
    cleanup_.push_back(a);
    Sh("ip link add " + a + " type veth peer name " + b);
    if (up) {
      Sh("ip link set " + a + " up");
      Sh("ip link set " + b + " up");
    }
  }
  // Looks a link up for tests that expect it to exist. A miss is a non-fatal failure and gives a
  // default Link, so the test goes on and its later checks on the fields report too.
  Link Get(const std::string& name) {
    auto l = nl_->LinkByName(name);
    EXPECT_TRUE(l) << name << ": " << l.error().text;
    return l ? *l : Link{};
  }

  std::unique_ptr<LibnlNetlink> nl_;
  // Link names to delete in TearDown. It goes by name, so a test that renames a link has to add
  // the new name as well.
  std::vector<std::string> cleanup_;
};

// The layout covers each kind of relation: lk0 and lk1 are peers, lk1 is a port of the bridge
// lkbr, and lkmv sits on lk0. Each link is compared with a fixed expectation, with iproute2 and
// with the two single lookups.
TEST_F(KernelTest, ListsLinksWithKindParentAndMaster) {
  Veth("lk0", "lk1");
  Sh("ip link add lkbr type bridge");
  cleanup_.push_back("lkbr");
  Sh("ip link set lk1 master lkbr");
  // Not registered for cleanup, because a MAC-VLAN is removed along with its lower link, here lk0.
  Sh("ip link add lkmv link lk0 type macvlan mode private");

  auto all = nl_->ListLinks();
  ASSERT_TRUE(all) << all.error().text;
  std::map<std::string, Link> byName;
  for (const auto& l : *all) byName[l.name] = l;
  // Has to pass before the table is used: operator[] on the map would quietly insert a default
  // Link for a missing name, and the checks would then compare against that.
  for (const char* n : {"lo", "lk0", "lk1", "lkbr", "lkmv"}) ASSERT_TRUE(byName.count(n)) << n;

  struct Case {
    const char* name;
    LinkKind kind;
    const char* parent;  // expected parent link, or nullptr
    const char* master;
  };
  const Case cases[] = {
      {"lo", LinkKind::Loopback, nullptr, nullptr},
      {"lk0", LinkKind::Veth, "lk1", nullptr},  // a veth's parent is its peer
      {"lk1", LinkKind::Veth, "lk0", "lkbr"},
      {"lkbr", LinkKind::Bridge, nullptr, nullptr},
      {"lkmv", LinkKind::Macvlan, "lk0", nullptr},
  };
  for (const auto& c : cases) {
    const Link& l = byName[c.name];
    EXPECT_EQ(l.Kind(), c.kind) << c.name;
    // Index 0 stands for no parent or master, as the kernel numbers links from 1. The expected
    // indexes are looked up by name because they differ from run to run.
    EXPECT_EQ(l.parentIndex, c.parent ? byName[c.parent].index : 0) << c.name;
    EXPECT_EQ(l.masterIndex, c.master ? byName[c.master].index : 0) << c.name;
    const auto ip = IpLink(c.name);
    EXPECT_EQ(l.index, ip.value("ifindex", -1)) << c.name;
    EXPECT_EQ(l.mac, ip.value("address", "?")) << c.name;
    EXPECT_EQ(l.mtu, ip.value("mtu", 0u)) << c.name;
    // iproute2 prints linkinfo only for links that have a kind, so for lo the expected kind is the
    // empty string.
    EXPECT_EQ(l.kind, ip.contains("linkinfo") ? ip["linkinfo"].value("info_kind", "?") : "") << c.name;
    EXPECT_EQ(c.master ? c.master : "", ip.value("master", "")) << c.name;
    // Lookups by name and by index give the listed link.
    EXPECT_EQ(Get(c.name), l) << c.name;
    auto byIndex = nl_->LinkByIndex(l.index);
    ASSERT_TRUE(byIndex);
    EXPECT_EQ(*byIndex, l) << c.name;
  }
  EXPECT_EQ(byName["lkmv"].macvlanMode, "private");
  EXPECT_EQ(byName["lk0"].kind, "veth");
  EXPECT_EQ(byName["lo"].kind, "");

  // Four ways to miss: an unused name, a name the kernel would not accept because of the slash, an
  // unused index, and index 0, which no link has. All of them must give the same not-found error,
  // so that callers need only one check.
  for (const auto& r : {nl_->LinkByName("lk-none"), nl_->LinkByName("bad/name"), nl_->LinkByIndex(99999),
                        nl_->LinkByIndex(0)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNotFound(r.error())) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with(ERR_NO_DEVICE)) << r.error().text;
  }
}

// The counters come from the same dump as iproute2's: a reading of ours
// lies between one of iproute2 before and one after; every link has them.
TEST_F(KernelTest, LinkStatisticsOfEveryLink) {
  Veth("qst0", "qst1", true);
  // The loopback of a new network namespace starts down, and the datagram below is counted only
  // once it is up.
  Sh("ip link set lo up");
  // A datagram over the loopback counts there.
  Sh("bash -c 'echo hello >/dev/udp/127.0.0.1/9'");
  // Reads lo's received bytes as iproute2 reports them. An unreadable answer counts as 0, which as
  // the later reading still fails the test, since rxBytes must be above 0 and not above that
  // reading.
  auto ipRx = [] {
    auto j = nlohmann::json::parse(Output("ip -j -s link show dev lo"), nullptr, false);
    return j.is_array() && !j.empty() ? j[0]["stats64"]["rx"]["bytes"].get<uint64_t>() : uint64_t{0};
  };
  const uint64_t before = ipRx();
  auto stats = nl_->ListLinkStats();
  const uint64_t after = ipRx();
  ASSERT_TRUE(stats) << stats.error().text;
  auto links = nl_->ListLinks();
  ASSERT_TRUE(links) << links.error().text;
  // Sets of index and name together, so that a counter entry with the right name but another
  // link's index does not pass, and the order of the two dumps does not matter.
  std::set<std::pair<int, std::string>> listed, counted;
  for (const auto& l : *links) listed.insert({l.index, l.name});
  for (const auto& l : *stats) counted.insert({l.index, l.name});
  EXPECT_EQ(counted, listed);
  auto lo = std::find_if(stats->begin(), stats->end(), [](const LinkStats& l) { return l.name == "lo"; });
  ASSERT_NE(lo, stats->end());
  EXPECT_GT(lo->rxBytes, 0u);
  EXPECT_GE(lo->rxBytes, before);
  EXPECT_LE(lo->rxBytes, after);
  EXPECT_GT(lo->rxPackets, 0u);
}

// Takes one pair through state changes, a rename and MAC changes. Indexes stay the same across all
// of it, so the setters use a.index and b.index from the start while lookups by name follow the
// rename.
TEST_F(KernelTest, UpDownRenameAndMac) {
  Veth("ud0", "ud1");
  const Link a = Get("ud0"), b = Get("ud1");
  EXPECT_FALSE(a.IsUp());
  EXPECT_EQ(StateFromOperState(a.operState), LinkState::Down);

  ASSERT_TRUE(nl_->SetLinkUp(a.index));
  ASSERT_TRUE(nl_->SetLinkUp(b.index));
  EXPECT_TRUE(Get("ud0").IsUp());
  // Carrier comes through the link watch a moment later.
  EXPECT_TRUE(testing::WaitFor([&] { return StateFromOperState(Get("ud0").operState) == LinkState::Up; }, 5s));
  EXPECT_EQ(IpLink("ud0").value("operstate", ""), "UP");
  EXPECT_EQ(StateFromFlags(Get("ud0").flags), LinkState::Up);

  ASSERT_TRUE(nl_->SetLinkDown(b.index));
  EXPECT_FALSE(Get("ud1").IsUp());
  EXPECT_EQ(StateFromFlags(Get("ud1").flags), LinkState::Down);
  // The peer loses its carrier: lower layer down.
  EXPECT_TRUE(testing::WaitFor([&] { return Get("ud0").operState == OPER_LOWERLAYERDOWN; }, 5s));
  EXPECT_EQ(StateFromOperState(Get("ud0").operState), LinkState::Down);

  // Set down first because kernels may refuse to rename a link that is up.
  ASSERT_TRUE(nl_->SetLinkDown(a.index));
  auto renamed = nl_->RenameLink(a.index, "ud0new");
  ASSERT_TRUE(renamed) << renamed.error().text;
  // The entry Veth made is for ud0, a name that no longer exists from here on.
  cleanup_.push_back("ud0new");
  EXPECT_EQ(Get("ud0new").index, a.index);
  EXPECT_TRUE(IsNotFound(nl_->LinkByName("ud0").error()));
  // The three refusals are a name taken by the peer, a name with a space, which is not valid for
  // an interface, and an index without a link.
  EXPECT_TRUE(IsExists(nl_->RenameLink(a.index, "ud1").error()));
  EXPECT_FALSE(nl_->RenameLink(a.index, "name with space"));
  EXPECT_FALSE(nl_->RenameLink(99999, "whatever"));

  // Given in upper case and read back in lower case: MAC text is compared in the lower-case form
  // that iproute2 prints too.
  ASSERT_TRUE(nl_->SetLinkMac(a.index, "02:AB:CD:00:11:22"));
  EXPECT_EQ(Get("ud0new").mac, "02:ab:cd:00:11:22");
  EXPECT_EQ(IpLink("ud0new").value("address", ""), "02:ab:cd:00:11:22");
  EXPECT_FALSE(nl_->SetLinkMac(a.index, "02:ab"));
  // A multicast MAC is refused by the kernel, and its reason comes along.
  auto bad = nl_->SetLinkMac(a.index, "01:00:5e:00:00:01");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text.empty());
  // The address is still the one set before, so neither the too short MAC nor the refused one
  // changed anything.
  EXPECT_EQ(Get("ud0new").mac, "02:ab:cd:00:11:22");
}

// Creates the same device once per mode, checks what AddMacvlan returns and then deletes it. The
// last part covers a MAC chosen by the kernel and what goes away with the parent.
TEST_F(KernelTest, MacvlanInEveryModeAndDelete) {
  Veth("mv0", "mv1");
  const Link parent = Get("mv0");
  for (const char* mode : {"private", "vepa", "bridge", "passthru", "source"}) {
    SCOPED_TRACE(mode);
    auto mv = nl_->AddMacvlan({"mvx", parent.index, mode, "02:00:00:00:aa:01"});
    ASSERT_TRUE(mv) << mv.error().text;
    EXPECT_EQ(mv->name, "mvx");
    EXPECT_EQ(mv->Kind(), LinkKind::Macvlan);
    EXPECT_EQ(mv->parentIndex, parent.index);
    EXPECT_EQ(mv->macvlanMode, mode);
    if (std::string(mode) != "passthru") {  // passthru takes over the parent's address
      EXPECT_EQ(mv->mac, "02:00:00:00:aa:01");
    }
    EXPECT_TRUE(Output("ip -d link show mvx").find(std::string("macvlan mode ") + mode) != std::string::npos);

    // The name alone decides here: asking for bridge mode while mvx exists in any mode is refused
    // as existing.
    EXPECT_TRUE(IsExists(nl_->AddMacvlan({"mvx", parent.index, "bridge"}).error()));
    // The device must be gone before the next round, as the name is used again and a passthru
    // device has to be the only MAC-VLAN on its parent.
    ASSERT_TRUE(nl_->DeleteLink(mv->index));
    EXPECT_TRUE(IsNotFound(nl_->LinkByIndex(mv->index).error()));
  }
  // The kernel picks the MAC when none is given.
  auto mv = nl_->AddMacvlan({"mvy", parent.index});
  ASSERT_TRUE(mv) << mv.error().text;
  // Six pairs of hex digits and five colons: 12 + 5 = 17 characters.
  EXPECT_EQ(mv->mac.size(), 17u);
  EXPECT_NE(mv->mac, parent.mac);
  // Removing the parent takes the MAC-VLAN with it.
  ASSERT_TRUE(nl_->DeleteLink(parent.index));
  EXPECT_TRUE(IsNotFound(nl_->LinkByName("mvy").error()));
  // mv1 goes as well, being the veth peer of the deleted parent.
  EXPECT_TRUE(IsNotFound(nl_->LinkByName("mv1").error()));

  // A missing parent is reported as not found, the same as deleting a link that is already gone,
  // so callers can treat both alike.
  EXPECT_TRUE(IsNotFound(nl_->AddMacvlan({"mvz", 99999}).error()));
  EXPECT_TRUE(IsNotFound(nl_->DeleteLink(parent.index).error()));
}

// Passes with or without 802.1Q in the kernel. Without it the test still checks the error text and
// that no vl0.5 was left behind, and only then skips.
TEST_F(KernelTest, VlanRequestReachesTheKernel) {
  Veth("vl0", "vl1");
  const Link parent = Get("vl0");
  auto vlan = nl_->AddVlan({"vl0.5", parent.index, 5});
  if (!vlan) {
    // The request is checked byte for byte in DeviceRequestTest; here the
    // kernel's answer must come back as an error value with its reason.
    EXPECT_FALSE(vlan.error().text.empty());
    EXPECT_TRUE(IsNotFound(nl_->LinkByName("vl0.5").error()));
    GTEST_SKIP() << "this kernel has no 802.1Q support: " << vlan.error().text;
  }
  cleanup_.push_back("vl0.5");
  EXPECT_EQ(vlan->Kind(), LinkKind::Vlan);
  EXPECT_EQ(vlan->vlanId, 5);
  EXPECT_EQ(vlan->parentIndex, parent.index);
}

// Adds four addresses over two links and lists them by family and link, by link alone in effect
// through the index, and without any filter, then covers duplicates, deletion and bad input.
TEST_F(KernelTest, AddressesByFamilyAndLink) {
  Veth("ad0", "ad1", true);
  const Link a = Get("ad0"), b = Get("ad1");
  // IFA_F_NODAD turns off duplicate address detection for the IPv6 address, so it does not start
  // out tentative. The fifth value is the peer, given only for the point-to-point address.
  const Addr want[] = {
      {AF_INET, "192.0.2.10", 24, a.index},
      {AF_INET, "192.0.2.11", 24, a.index},  // secondary, after the primary
      {AF_INET6, "2001:db8:1::10", 64, a.index, "", "", 0, IFA_F_NODAD},
      {AF_INET, "198.51.100.1", 32, b.index, "198.51.100.2"},  // point-to-point, like a ppp unit
  };
  for (const auto& ad : want) {
    auto r = nl_->AddAddr(ad);
    ASSERT_TRUE(r) << ToString(ad) << ": " << r.error().text;
  }

  auto v4a = nl_->ListAddrs(AF_INET, a.index);
  ASSERT_TRUE(v4a) << v4a.error().text;
  ASSERT_EQ(v4a->size(), 2u);
  EXPECT_EQ((*v4a)[0].ip, "192.0.2.10");
  EXPECT_EQ((*v4a)[1].ip, "192.0.2.11");
  EXPECT_EQ((*v4a)[0].prefix, 24);
  // The addresses above were added without a label; they are listed with the device name as label.
  EXPECT_EQ((*v4a)[0].label, "ad0");
  EXPECT_EQ((*v4a)[0].scope, RT_SCOPE_UNIVERSE);

  auto v6a = nl_->ListAddrs(AF_INET6, a.index);
  ASSERT_TRUE(v6a);
  std::set<std::string> v6;
  for (const auto& x : *v6a) v6.insert(x.ip);
  EXPECT_TRUE(v6.count("2001:db8:1::10"));
  // The kernel's link-local address is there too; only ours is global.
  for (const auto& x : *v6a) EXPECT_EQ(IsGlobalUnicast(x.ip), x.ip == "2001:db8:1::10") << x.ip;

  auto v4b = nl_->ListAddrs(AF_INET, b.index);
  ASSERT_EQ(v4b->size(), 1u);
  EXPECT_EQ((*v4b)[0].ip, "198.51.100.1");
  EXPECT_EQ((*v4b)[0].peer, "198.51.100.2");

  // AF_UNSPEC and index 0 switch both filters off, so this list also holds lo and the link-local
  // addresses. The loop keeps only global ones on the two test links: three on ad0 and one on ad1
  // make 4.
  auto all = nl_->ListAddrs(AF_UNSPEC, 0);
  size_t ours = 0;
  for (const auto& x : *all) ours += (x.ifindex == a.index || x.ifindex == b.index) && IsGlobalUnicast(x.ip);
  EXPECT_EQ(ours, 4u);

  EXPECT_TRUE(IsExists(nl_->AddAddr(want[0]).error()));
  // This is the secondary address. Deleting the primary instead could take the secondary with it,
  // as the kernel does unless it is set to promote secondaries, and the count of 1 below would not
  // hold.
  ASSERT_TRUE(nl_->DeleteAddr(want[1]));
  EXPECT_EQ(nl_->ListAddrs(AF_INET, a.index)->size(), 1u);
  auto missing = nl_->DeleteAddr(want[1]);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().text;
  EXPECT_TRUE(missing.error().text.starts_with(ERR_NO_ADDRESS)) << missing.error().text;
  // Two inputs that are no address of their family: an octet above 255, and IPv4 text under
  // AF_INET6. The line after them has a good address on an index without a link, which must come
  // back as not found.
  EXPECT_FALSE(nl_->AddAddr({AF_INET, "192.0.2.300", 24, a.index}));
  EXPECT_FALSE(nl_->AddAddr({AF_INET6, "192.0.2.30", 24, a.index}));
  EXPECT_TRUE(IsNotFound(nl_->AddAddr({AF_INET, "192.0.2.30", 24, 99999}).error()));
}

// Two lines on veth pairs with addresses, the way flow control sees them.
class RouteTest : public KernelTest {
 protected:
  void SetUp() override {
    // Comes first because Veth and Get below need nl_ from the base fixture.
    KernelTest::SetUp();
    Veth("rt0", "rt0p", true);
    Veth("rt1", "rt1p", true);
    l0 = Get("rt0");
    l1 = Get("rt1");
    Sh("ip addr add 192.0.2.10/24 dev rt0");
    Sh("ip addr add 198.51.100.10/24 dev rt1");
    // Without nodad the address would be tentative for a while after it is added, and the tests
    // add routes right away.
    Sh("ip -6 addr add 2001:db8:a::10/64 dev rt0 nodad");
    Sh("ip -6 addr add 2001:db8:b::10/64 dev rt1 nodad");
  }
  void TearDown() override {
    // Table 21 is emptied for both families while the links still exist. The commands fail
    // harmlessly when a test put nothing there, so their result is ignored.
    std::system("ip route flush table 21 >/dev/null 2>&1; ip -6 route flush table 21 >/dev/null 2>&1");
    KernelTest::TearDown();  // routes on the links go with them
  }
  // Builds a default route by leaving dst empty and the prefix length alone. The table is left
  // alone too, which means the main table; callers that want the line table set it afterwards.
  Route Default(int family, const std::string& gw, int ifindex, uint32_t metric) {
    Route r;
    r.family = family;
    r.gateway = gw;
    r.ifindex = ifindex;
    r.priority = metric;
    return r;
  }
  Link l0, l1;
};

// Fills the main table and table 21 with the kinds of route a line uses, checks each filter
// against them, and then works the main table down route by route. The later counts depend on the
// earlier steps, so their order matters.
TEST_F(RouteTest, AddListFilterReplaceDelete) {
  // The three IPv4 defaults of the main table need different metrics (10, 400, 401), because the
  // kernel holds destination, table and metric to be the key and refuses a second exclusive add.
  Route good = Default(AF_INET, "192.0.2.1", l0.index, 10);
  good.prefsrc = "192.0.2.10";
  const Route base = Default(AF_INET, "192.0.2.1", l0.index, 400);
  const Route other = Default(AF_INET, "198.51.100.1", l1.index, 401);
  const Route good6 = Default(AF_INET6, "2001:db8:a::1", l0.index, 10);
  Route tableDefault = Default(AF_INET, "192.0.2.1", l0.index, 0);
  tableDefault.table = 21;
  tableDefault.prefsrc = "192.0.2.10";
  Route hostGw;  // link-scope host route to the gateway, in the line table
  hostGw.table = 21;
  hostGw.dst = "192.0.2.1";
  hostGw.dstLen = 32;
  hostGw.ifindex = l0.index;
  hostGw.scope = SCOPE_LINK;
  Route lineNet;
  lineNet.table = 21;
  lineNet.dst = "192.0.2.0";
  lineNet.dstLen = 24;
  lineNet.ifindex = l0.index;
  Route table6 = Default(AF_INET6, "2001:db8:a::1", l0.index, 0);
  table6.table = 21;

  for (const Route& r : {good, base, other, good6, tableDefault, hostGw, lineNet, table6}) {
    auto added = nl_->AddRoute(r);
    ASSERT_TRUE(added) << ToString(r) << ": " << added.error().text;
  }
  EXPECT_NE(Output("ip route show table main").find("default via 192.0.2.1 dev rt0 src 192.0.2.10 metric 10"), std::string::npos);
  EXPECT_NE(Output("ip route show table 21").find("192.0.2.1 dev rt0 scope link"), std::string::npos);

  struct Case {
    const char* what;
    RouteFilter filter;
    std::vector<std::string> want;  // ToString of the routes, in kernel order
  };
  auto S = [](Route r) {
    return ToString(r);
  };
  Route goodSeen = good, baseSeen = base, otherSeen = other, good6Seen = good6;
  // These routes were added without naming a protocol and are listed with PROTO_BOOT, so the
  // expected texts need it.
  for (Route* r : {&goodSeen, &baseSeen, &otherSeen, &good6Seen}) r->protocol = PROTO_BOOT;
  const Case cases[] = {
      {"main v4 defaults", RouteFilter::MainDefaults(AF_INET), {S(goodSeen), S(baseSeen), S(otherSeen)}},
      {"main v6 defaults", RouteFilter::MainDefaults(AF_INET6), {S(good6Seen)}},
      {"main v4 defaults on rt1", {AF_INET, TABLE_MAIN, l1.index, true}, {S(otherSeen)}},
  };
  for (const auto& c : cases) {
    auto got = nl_->ListRoutes(c.filter);
    ASSERT_TRUE(got) << got.error().text;
    std::vector<std::string> texts;
    for (const auto& r : *got) texts.push_back(ToString(r));
    EXPECT_EQ(texts, c.want) << c.what;
  }

  // The line table: default with preferred source, host route, network route.
  auto t21 = nl_->ListRoutes({AF_INET, 21u});
  ASSERT_TRUE(t21);
  ASSERT_EQ(t21->size(), 3u);
  // The three routes have prefix lengths 0, 32 and 24, so keying by length gives each its own
  // entry and makes the checks independent of the listing order.
  std::map<int, Route> byLen;
  for (const auto& r : *t21) byLen[r.dstLen] = r;
  EXPECT_TRUE(byLen[0].IsDefault());
  EXPECT_EQ(byLen[0].dst, "");
  EXPECT_EQ(byLen[0].gateway, "192.0.2.1");
  EXPECT_EQ(byLen[0].prefsrc, "192.0.2.10");
  EXPECT_EQ(byLen[32].dst, "192.0.2.1");
  EXPECT_EQ(byLen[32].scope, SCOPE_LINK);
  EXPECT_EQ(byLen[24].dst, "192.0.2.0");
  EXPECT_EQ(byLen[24].gateway, "");
  EXPECT_EQ(byLen[24].ifindex, l0.index);
  auto t21v6 = nl_->ListRoutes({AF_INET6, 21u});
  ASSERT_EQ(t21v6->size(), 1u);
  EXPECT_EQ((*t21v6)[0].gateway, "2001:db8:a::1");

  // Exclusive add, replace, delete.
  Route dup = good;
  // Only the gateway differs from good, so dup has the same key: the exclusive add is refused,
  // while ReplaceRoute puts it in the place of the old route.
  dup.gateway = "192.0.2.254";
  EXPECT_TRUE(IsExists(nl_->AddRoute(dup).error()));
  ASSERT_TRUE(nl_->ReplaceRoute(dup));
  auto mains = nl_->ListRoutes({AF_INET, TABLE_MAIN, l0.index, true});
  // On rt0 there are the replaced route at metric 10 and base at 400, in that order. A replace
  // that added a route instead would make it 3. The default at 401 is on rt1 and filtered out.
  ASSERT_EQ(mains->size(), 2u);
  EXPECT_EQ((*mains)[0].gateway, "192.0.2.254");
  EXPECT_EQ((*mains)[0].priority, 10u);

  // A listed route deletes itself; a second delete finds nothing.
  const Route listedBase = (*mains)[1];
  ASSERT_TRUE(nl_->DeleteRoute(listedBase));
  auto again = nl_->DeleteRoute(listedBase);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, ERR_NOT_FOUND);
  // Deleting by key and metric alone, whatever protocol the route carries.
  Route byKey;
  byKey.priority = 10;
  ASSERT_TRUE(nl_->DeleteRoute(byKey));
  EXPECT_TRUE(nl_->ListRoutes({AF_INET, TABLE_MAIN, l0.index, true})->empty());
  // What remains of the three IPv4 defaults is the one through rt1 at metric 401, so the deletes
  // matched only what they named.
  EXPECT_EQ(nl_->ListRoutes(RouteFilter::MainDefaults(AF_INET))->size(), 1u);
}

// Separates errors that come from the kernel, which carry its reason in brackets after the
// library's text, from input that is refused before any request is sent.
TEST_F(RouteTest, KernelReasonComesWithTheError) {
  // A gateway that is not on the link: the kernel says why.
  auto r = nl_->AddRoute(Default(AF_INET, "203.0.113.1", l0.index, 10));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("(Nexthop has invalid gateway)"), std::string::npos) << r.error().text;
  // A bad address never reaches the kernel.
  EXPECT_FALSE(nl_->AddRoute(Default(AF_INET, "192.0.2.x", l0.index, 10)));
  EXPECT_FALSE(nl_->AddRoute(Default(AF_INET, "2001:db8:a::1", l0.index, 10)));
  Route badFamily;
  badFamily.family = AF_UNSPEC;
  EXPECT_FALSE(nl_->AddRoute(badFamily));
}

// Adds one route over both lines beside their single-path routes, then lists and deletes it, for
// both families. What AddMultipathRoute was given must come back unchanged in nexthops.
TEST_F(RouteTest, MultipathDefaultRoute) {
  struct Case {
    int family;
    std::string gw0, gw1;
  };
  const Case cases[] = {{AF_INET, "192.0.2.1", "198.51.100.1"}, {AF_INET6, "2001:db8:a::1", "2001:db8:b::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family == AF_INET ? "ipv4" : "ipv6");
    // A base route per line stays beside the multipath route.
    ASSERT_TRUE(nl_->AddRoute(Default(c.family, c.gw0, l0.index, 400)));
    ASSERT_TRUE(nl_->AddRoute(Default(c.family, c.gw1, l1.index, 401)));

    Route ecmp;
    ecmp.family = c.family;
    ecmp.priority = 5;
    ecmp.protocol = PROTO_STATIC;
    // Each entry is link index, gateway and weight. With weights 1 and 3, the second line is to
    // carry three of every four parts.
    ecmp.nexthops = {{l0.index, c.gw0, 1}, {l1.index, c.gw1, 3}};
    auto added = nl_->AddMultipathRoute(ecmp);
    ASSERT_TRUE(added) << added.error().text;

    auto defs = nl_->ListRoutes(RouteFilter::MainDefaults(c.family));
    ASSERT_TRUE(defs);
    std::vector<Route> multi;
    for (const auto& r : *defs)
      if (r.IsMultipath()) multi.push_back(r);
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi[0].priority, 5u);
    EXPECT_EQ(multi[0].protocol, PROTO_STATIC);
    // The links are named in nexthops only, so the route's own ifindex stays 0.
    EXPECT_EQ(multi[0].ifindex, 0);
    EXPECT_EQ(multi[0].nexthops, ecmp.nexthops);
    const std::string shown = Output(c.family == AF_INET ? "ip route show default" : "ip -6 route show default");
    // The kernel's message stores a hop's weight less one, so 3 travels as 2. Reading the weight
    // through iproute2 catches a slip that adding and listing could both make and so hide.
    EXPECT_NE(shown.find("weight 3"), std::string::npos) << shown;
    // A per-device listing leaves the multipath route out.
    auto onL0 = nl_->ListRoutes({c.family, TABLE_MAIN, l0.index, true});
    ASSERT_TRUE(onL0);
    EXPECT_EQ(onL0->size(), 1u);
    for (const auto& r : *onL0) EXPECT_FALSE(r.IsMultipath());

    // Deleted as listed; the base routes stay.
    ASSERT_TRUE(nl_->DeleteRoute(multi[0]));
    defs = nl_->ListRoutes(RouteFilter::MainDefaults(c.family));
    ASSERT_EQ(defs->size(), 2u);
    for (const auto& r : *defs) EXPECT_FALSE(r.IsMultipath());
    EXPECT_FALSE(nl_->AddMultipathRoute(Default(c.family, c.gw0, l0.index, 5)));  // no nexthops
  }
}

// Deleting a multipath route by the default destination alone, as the ECMP
// clean-up does, for each family; IPv6 keeps the rest of the table.
TEST_F(RouteTest, MultipathRouteDeletedByDestinationAndMetric) {
  Route ecmp;
  ecmp.priority = 5;
  ecmp.protocol = PROTO_STATIC;
  // A next hop with an empty gateway is reached directly on its link, and must be listed with the
  // empty gateway again.
  ecmp.nexthops = {{l0.index, "192.0.2.1", 1}, {l1.index, "", 1}};  // one line without gateway
  ASSERT_TRUE(nl_->AddMultipathRoute(ecmp));
  auto defs = nl_->ListRoutes(RouteFilter::MainDefaults(AF_INET));
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].nexthops, ecmp.nexthops);
  Route byKey;
  byKey.priority = 5;
  ASSERT_TRUE(nl_->DeleteRoute(byKey));
  EXPECT_TRUE(nl_->ListRoutes(RouteFilter::MainDefaults(AF_INET))->empty());
}

// Adds five rules at once, finds each by family and priority, and deletes them by their selectors.
// IPv4 and IPv6 keep separate rule lists, so both can use priorities 200 and 300.
TEST_F(KernelTest, RulesWithMarkMaskAndSource) {
  struct Case {
    const char* what;
    Rule add;
    const char* ipShows;  // in "ip rule" / "ip -6 rule"
    std::optional<uint32_t> mask;
  };
  Rule mark;
  mark.priority = 200;
  mark.table = 21;
  mark.mark = 21;
  Rule markMask = mark;
  markMask.priority = 201;
  // The mark and the mask differ, so a mix-up of the two would show. The mark 21 of the other
  // rules is 0x15 in iproute2's hex output.
  markMask.mark = 0x1010;
  markMask.mask = 0xffff;
  Rule src;
  src.priority = 300;
  src.table = 21;
  src.src = "192.0.2.10";
  src.srcLen = 32;
  Rule mark6 = mark;
  mark6.family = AF_INET6;
  Rule src6 = src;
  src6.family = AF_INET6;
  // Written in upper case on purpose: it is listed in canonical form as 2001:db8:a::10, which is
  // why the check below passes the expected source through CanonicalIp.
  src6.src = "2001:DB8:A::10";
  src6.srcLen = 128;
  // The last column is the mask as listed. A mark added without a mask comes back with all 32 bits
  // set, and a rule without a mark has none.
  const Case cases[] = {
      {"mark without mask", mark, "200:\tfrom all fwmark 0x15 lookup 21", 0xffffffffu},
      {"mark with mask", markMask, "201:\tfrom all fwmark 0x1010/0xffff lookup 21", 0xffffu},
      {"source", src, "300:\tfrom 192.0.2.10 lookup 21", std::nullopt},
      {"v6 mark", mark6, "200:\tfrom all fwmark 0x15 lookup 21", 0xffffffffu},
      {"v6 source", src6, "300:\tfrom 2001:db8:a::10 lookup 21", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = nl_->AddRule(c.add);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool v6 = c.add.family == AF_INET6;
    EXPECT_NE(Output(v6 ? "ip -6 rule" : "ip rule").find(c.ipShows), std::string::npos);
    auto listed = nl_->ListRules(c.add.family);
    ASSERT_TRUE(listed) << listed.error().text;
    // Points into listed, so it is valid only within this round of the loop.
    const Rule* found = nullptr;
    for (const auto& x : *listed)
      if (x.priority == c.add.priority) found = &x;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->family, c.add.family);
    EXPECT_EQ(found->table, 21u);
    EXPECT_EQ(found->mark, c.add.mark);
    EXPECT_EQ(found->mask, c.mask);
    EXPECT_EQ(found->src, c.add.src.empty() ? "" : *CanonicalIp(c.add.src));
    EXPECT_EQ(found->srcLen, c.add.srcLen);
    EXPECT_EQ(found->action, RULE_TO_TABLE);
    EXPECT_TRUE(IsExists(nl_->AddRule(c.add).error()));
  }
  // The kernel's own rules carry no mark and no source.
  auto v4 = nl_->ListRules(AF_INET);
  ASSERT_TRUE(v4);
  bool sawMain = false;
  for (const auto& x : *v4) {
    EXPECT_EQ(x.family, AF_INET);
    // 32766 is the preference at which the kernel itself puts the lookup of the main table.
    if (x.priority == 32766) {
      sawMain = true;
      EXPECT_EQ(x.table, TABLE_MAIN);
      EXPECT_FALSE(x.mark);
      EXPECT_FALSE(x.mask);
      EXPECT_EQ(x.src, "");
    }
  }
  EXPECT_TRUE(sawMain);
  // Listed in preference order.
  for (size_t i = 1; i < v4->size(); ++i) EXPECT_LE((*v4)[i - 1].priority, (*v4)[i].priority);

  // Delete as listed, then by selectors; a second delete finds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is left unset and the mask is passed as it was given on adding, so a rule added
    // without a mask must also be found without one.
    Rule del;
    del.family = c.add.family;
    del.priority = c.add.priority;
    del.mark = c.add.mark;
    del.mask = c.add.mask;
    del.src = c.add.src;
    del.srcLen = c.add.srcLen;
    ASSERT_TRUE(nl_->DeleteRule(del));
    auto again = nl_->DeleteRule(del);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, ERR_NOT_FOUND);
  }
  EXPECT_EQ(Output("ip rule").find("lookup 21"), std::string::npos);
}

// Follows a link through its life and waits for the matching notification after each step. The
// handler runs on the subscription's thread, so mu guards seen on both sides.
TEST_F(KernelTest, LinkNotificationsForAddChangeAndDelete) {
  std::mutex mu;
  std::vector<LinkUpdate> seen;
  // sub is declared after mu and seen and is therefore destroyed before them, on an early return
  // as well; the handler refers to both.
  auto sub = nl_->SubscribeLinks([&](const LinkUpdate& u) {
    std::lock_guard lk(mu);
    // Other links of the namespace may notify at any time. Keeping only names that begin with nt
    // makes the final count depend on this test's links alone.
    if (u.link.name.starts_with("nt")) seen.push_back(u);
  });
  ASSERT_TRUE(sub) << sub.error().text;
  // Searches everything received so far, not just the newest update, so a state that lasted only a
  // moment, such as nt0 being up, is still found.
  auto waitFor = [&](const std::function<bool(const LinkUpdate&)>& pred) {
    return testing::WaitFor(
        [&] {
          std::lock_guard lk(mu);
          return std::any_of(seen.begin(), seen.end(), pred);
        },
        5s);
  };

  Veth("nt0", "nt1");
  const Link a = Get("nt0");
  EXPECT_TRUE(waitFor([&](const LinkUpdate& u) {
    return u.type == LinkUpdate::Type::New && u.msgType == RTM_NEWLINK && u.link.name == "nt0" &&
           u.link.kind == "veth";
  }));
  ASSERT_TRUE(nl_->SetLinkUp(a.index));
  EXPECT_TRUE(waitFor([&](const LinkUpdate& u) { return u.link.name == "nt0" && u.link.IsUp(); }));
  ASSERT_TRUE(nl_->SetLinkDown(a.index));
  ASSERT_TRUE(nl_->RenameLink(a.index, "nt0r"));
  cleanup_.push_back("nt0r");
  EXPECT_TRUE(waitFor([&](const LinkUpdate& u) { return u.link.name == "nt0r" && u.link.index == a.index; }));
  auto mv = nl_->AddMacvlan({"ntmv", a.index});
  ASSERT_TRUE(mv);
  EXPECT_TRUE(waitFor([&](const LinkUpdate& u) {
    return u.type == LinkUpdate::Type::New && u.link.name == "ntmv" && u.link.parentIndex == a.index;
  }));
  ASSERT_TRUE(nl_->DeleteLink(mv->index));
  EXPECT_TRUE(waitFor([&](const LinkUpdate& u) {
    return u.type == LinkUpdate::Type::Del && u.msgType == RTM_DELLINK && u.link.name == "ntmv";
  }));

  // After the subscription is gone nothing more arrives.
  sub->reset();
  size_t before;
  {
    std::lock_guard lk(mu);
    before = seen.size();
  }
  // A real state change that a live subscription would report. The pause gives a stray
  // notification time to arrive before the count is compared.
  Sh("ip link set nt1 up");
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), before);
}

// The change subscription also names the link of every address and of
// every main-table default route that comes or goes; other routes and the
// plain link subscription stay silent about them.
TEST_F(KernelTest, ChangeNotificationsForAddressesAndDefaultRoutes) {
  std::mutex mu;
  std::vector<LinkUpdate> changes, links;
  // Makes a handler that appends to the given vector. Capturing the reference by reference binds
  // to the vector itself, so the handler stays valid after record returns. One mutex guards both
  // vectors.
  auto record = [&](std::vector<LinkUpdate>& into) {
    return [&mu, &into](const LinkUpdate& u) {
      std::lock_guard lk(mu);
      into.push_back(u);
    };
  };
  // Both subscriptions start before the pair is created, so that its RTM_NEWLINK messages reach
  // them.
  auto sub = nl_->SubscribeLinkChanges(record(changes));
  ASSERT_TRUE(sub) << sub.error().text;
  auto plain = nl_->SubscribeLinks(record(links));
  ASSERT_TRUE(plain) << plain.error().text;
  Veth("nc0", "nc1", true);
  const int index = Get("nc0").index;
  // Count of updates of a type about nc0.
  auto count = [&](LinkUpdate::Type type, uint16_t msgType) {
    std::lock_guard lk(mu);
    return std::count_if(changes.begin(), changes.end(), [&](const LinkUpdate& u) {
      return u.type == type && u.msgType == msgType && u.link.index == index;
    });
  };
  // Waits for at least n, as a wait can only show that something came. That nothing extra came is
  // checked by the exact counts at the end.
  auto waitCount = [&](LinkUpdate::Type type, uint16_t msgType, long n) {
    return testing::WaitFor([&] { return count(type, msgType) >= n; }, 5s);
  };

  Sh("ip addr add 198.51.100.2/24 dev nc0");
  EXPECT_TRUE(waitCount(LinkUpdate::Type::Addr, RTM_NEWADDR, 1));
  // Not a default route, so it must give no update; the default route in table 977 further down
  // must not either, being outside the main table.
  Sh("ip route add 203.0.113.0/24 via 198.51.100.1 dev nc0");
  Sh("ip route add default via 198.51.100.1 dev nc0 metric 977");
  EXPECT_TRUE(waitCount(LinkUpdate::Type::Route, RTM_NEWROUTE, 1));
  Sh("ip route add default via 198.51.100.1 dev nc0 table 977");
  Sh("ip route del default via 198.51.100.1 dev nc0 metric 977");
  EXPECT_TRUE(waitCount(LinkUpdate::Type::Route, RTM_DELROUTE, 1));
  // Removed last on purpose. One subscription reads one socket in order, so once RTM_DELADDR is
  // here, the messages of the route commands above have been handled and the exact counts are
  // final.
  Sh("ip addr del 198.51.100.2/24 dev nc0");
  EXPECT_TRUE(waitCount(LinkUpdate::Type::Addr, RTM_DELADDR, 1));
  // The other table's route and the prefix routes give no update.
  EXPECT_EQ(count(LinkUpdate::Type::Route, RTM_NEWROUTE), 1);
  EXPECT_EQ(count(LinkUpdate::Type::Route, RTM_DELROUTE), 1);
  EXPECT_TRUE(waitCount(LinkUpdate::Type::New, RTM_NEWLINK, 1)) << "links still come";
  // The plain subscription is still running and may append to links while the loop reads it.
  std::lock_guard lk(mu);
  for (const auto& u : links) {
    EXPECT_TRUE(u.type == LinkUpdate::Type::New || u.type == LinkUpdate::Type::Del) << u.msgType;
  }
}

// A subscriber that falls behind loses notifications in the kernel; it is
// told so, and the subscription goes on delivering afterwards.
TEST_F(KernelTest, LostNotificationsAreReported) {
  // Holds the handler back until the kernel has dropped notifications, then checks that the loss
  // is reported and that a later change still arrives.
  std::mutex mu;
  bool lost = false;
  size_t after = 0;  // updates delivered after the loss
  std::promise<void> release;
  // A shared future, because the handler waits on it in every call: the first wait blocks, and
  // after set_value the later ones return at once.
  std::shared_future<void> released = release.get_future().share();
  auto sub = nl_->SubscribeLinks([&](const LinkUpdate& u) {
    released.wait();  // hold the thread until the kernel's queue has overrun
    std::lock_guard lk(mu);
    if (u.type == LinkUpdate::Type::Lost) {
      lost = true;
      // A Lost update concerns no single link, so it has neither a message type nor a name. A
      // subscriber has to list the links again to know their state.
      EXPECT_EQ(u.msgType, 0);
      EXPECT_TRUE(u.link.name.empty());
    } else if (lost) {
      ++after;
    }
  });
  ASSERT_TRUE(sub) << sub.error().text;
  Veth("nb0", "nb1", true);
  const Link a = Get("nb0");
  // Far more notifications than the socket's buffer holds.
  for (int i = 0; i < 3000; ++i) {
    // Down and up alternate so that every call changes something and is notified; repeating one
    // state would be quiet. The link starts up, i = 0 sets it down, and i = 2999 leaves it up.
    ASSERT_TRUE(i % 2 ? nl_->SetLinkUp(a.index) : nl_->SetLinkDown(a.index));
  }
  release.set_value();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return lost;
      },
      10s));
  // The loop left the link up, so this is a real change again and gives the update that after
  // counts.
  ASSERT_TRUE(nl_->SetLinkDown(a.index));
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return after > 0;
      },
      10s));
}

// The fake answers like the kernel for the behaviours the modules branch on.
class ParityTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Veth("pt0", "pt0p", true);
    Sh("ip addr add 192.0.2.10/24 dev pt0");
    real = Get("pt0");
    fakeLink = fake.AddEthernet("pt0");
    ASSERT_TRUE(fake.AddAddr({AF_INET, "192.0.2.10", 24, fakeLink.index}));
  }
  void TearDown() override {
    // Rules do not belong to a link, so deleting pt0 would leave them behind if the test stopped
    // between adding and deleting them.
    std::system("ip rule del pref 222 >/dev/null 2>&1; ip rule del pref 223 >/dev/null 2>&1");
    KernelTest::TearDown();
  }
  FakeNetlink fake;
  Link real, fakeLink;
};

// Runs each step on the kernel and on the fake and compares the outcomes, without stating which
// one is expected. A wrong expectation about the kernel therefore cannot creep in here.
TEST_F(ParityTest, SameOutcomesAsTheKernel) {
  struct Step {
    const char* what;
    std::function<Result<void>(Netlink&, int ifindex)> run;
  };
  // An empty gw means no gateway, as in the step with the missing link, which then fails over the
  // link and not over the gateway.
  auto route = [](int ifindex, const char* gw, uint32_t metric) {
    Route r;
    r.gateway = gw;
    r.ifindex = ifindex;
    r.priority = metric;
    return r;
  };
  auto rule = [](uint32_t priority, uint32_t table, uint32_t mark, std::optional<uint32_t> mask) {
    Rule r;
    r.priority = priority;
    r.table = table;
    r.mark = mark;
    r.mask = mask;
    return r;
  };
  // The steps build on each other and their order matters. For the route: added via .1, refused
  // via .2 at the same metric 10, replaced by .2, after which a delete has to name .2. A new step
  // must leave both sides in the same state.
  const Step steps[] = {
      {"add route", [&](Netlink& n, int i) { return n.AddRoute(route(i, "192.0.2.1", 10)); }},
      {"add same key", [&](Netlink& n, int i) { return n.AddRoute(route(i, "192.0.2.2", 10)); }},
      {"replace same key", [&](Netlink& n, int i) { return n.ReplaceRoute(route(i, "192.0.2.2", 10)); }},
      {"delete other gateway", [&](Netlink& n, int i) { return n.DeleteRoute(route(i, "192.0.2.1", 10)); }},
      {"delete replaced", [&](Netlink& n, int i) { return n.DeleteRoute(route(i, "192.0.2.2", 10)); }},
      {"delete again", [&](Netlink& n, int i) { return n.DeleteRoute(route(i, "192.0.2.2", 10)); }},
      {"route on missing link", [&](Netlink& n, int) { return n.AddRoute(route(99999, "", 10)); }},
      {"add rule", [&](Netlink& n, int) { return n.AddRule(rule(222, 22, 22, std::nullopt)); }},
      {"add same rule", [&](Netlink& n, int) { return n.AddRule(rule(222, 22, 22, std::nullopt)); }},
      {"add masked rule", [&](Netlink& n, int) { return n.AddRule(rule(223, 23, 0x17, 0xff)); }},
      {"delete masked rule by mark alone", [&](Netlink& n, int) { return n.DeleteRule(rule(0, 0, 0x17, std::nullopt)); }},
      {"delete masked rule with its mask", [&](Netlink& n, int) { return n.DeleteRule(rule(0, 0, 0x17, 0xff)); }},
      {"delete rule by mark", [&](Netlink& n, int) { return n.DeleteRule(rule(0, 0, 22, std::nullopt)); }},
      {"delete rule again", [&](Netlink& n, int) { return n.DeleteRule(rule(0, 0, 22, std::nullopt)); }},
      {"add present address", [](Netlink& n, int i) { return n.AddAddr({AF_INET, "192.0.2.10", 24, i}); }},
      {"delete absent address", [](Netlink& n, int i) { return n.DeleteAddr({AF_INET, "192.0.2.99", 24, i}); }},
      {"rename onto itself", [](Netlink& n, int i) { return n.RenameLink(i, "pt0"); }},
      {"rename onto lo", [](Netlink& n, int i) { return n.RenameLink(i, "lo"); }},
      {"up missing link", [](Netlink& n, int) { return n.SetLinkUp(99999); }},
  };
  for (const auto& s : steps) {
    auto k = s.run(*nl_, real.index);
    auto f = s.run(fake, fakeLink.index);
    EXPECT_EQ(k.has_value(), f.has_value()) << s.what << ": kernel " << (k ? "ok" : k.error().text) << ", fake "
                                            << (f ? "ok" : f.error().text);
    // Texts are compared only when both sides failed. If just one did, the check above has
    // reported it already, and the other holds no error to read.
    if (!k && !f) {
      // The fake gives the library's text; the kernel may add its reason.
      EXPECT_TRUE(k.error().text.starts_with(f.error().text)) << s.what << ": " << k.error().text << " vs "
                                                               << f.error().text;
    }
  }
}

}  // namespace
}  // namespace qel::netlink
