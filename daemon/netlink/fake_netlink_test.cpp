// The contract other packages' tests rely on: the fake keeps a consistent
// picture, answers with the real client's error texts, records calls and
// fails on request.
#include "netlink/fake_netlink.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace qel::netlink {
namespace {

// Each test starts from its own fake with eth0 up and eth1 down. The eth0 and eth1 members are
// copies made in SetUp and do not follow later changes, so the tests take the index from them and
// read the current state back from nl.
class FakeNetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eth0 = nl.AddEthernet("eth0", true);
    eth1 = nl.AddEthernet("eth1", false);
  }
  FakeNetlink nl;
  Link eth0, eth1;
};

TEST_F(FakeNetlinkTest, LinksLookUpAndChange) {
  auto all = nl.ListLinks();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);  // lo, eth0, eth1
  // SetUp adds two links, so the third one, the loopback, is there from construction and comes
  // first in the listing.
  EXPECT_EQ((*all)[0].name, "lo");
  EXPECT_EQ((*all)[0].Kind(), LinkKind::Loopback);
  EXPECT_EQ(nl.LinkByName("eth0")->index, eth0.index);
  EXPECT_EQ(nl.LinkByIndex(eth1.index)->name, "eth1");
  EXPECT_EQ(eth0.Kind(), LinkKind::Device);
  EXPECT_EQ(StateFromOperState(eth0.operState), LinkState::Up);
  EXPECT_EQ(StateFromOperState(eth1.operState), LinkState::Down);

  // Taking the link up has to change both what IsUp reports and operState. The state is read back
  // by index because the eth1 member still shows the link as it was in SetUp.
  ASSERT_TRUE(nl.SetLinkUp(eth1.index));
  EXPECT_TRUE(nl.LinkByIndex(eth1.index)->IsUp());
  EXPECT_EQ(nl.LinkByIndex(eth1.index)->operState, OPER_UP);
  ASSERT_TRUE(nl.SetLinkDown(eth1.index));
  EXPECT_FALSE(nl.LinkByIndex(eth1.index)->IsUp());

  // The index stays valid across a rename, while the old name stops resolving at once. A name that
  // another link holds counts as a duplicate, and a name with a slash is refused.
  ASSERT_TRUE(nl.RenameLink(eth1.index, "wan1"));
  EXPECT_EQ(nl.LinkByIndex(eth1.index)->name, "wan1");
  EXPECT_TRUE(IsNotFound(nl.LinkByName("eth1").error()));
  EXPECT_TRUE(IsExists(nl.RenameLink(eth1.index, "eth0").error()));
  EXPECT_FALSE(nl.RenameLink(eth1.index, "bad/name"));

  // Upper-case input is stored in lower case, so MAC texts can be compared directly afterwards. A
  // MAC of two bytes is refused.
  ASSERT_TRUE(nl.SetLinkMac(eth1.index, "02:AA:BB:CC:DD:EE"));
  EXPECT_EQ(nl.LinkByIndex(eth1.index)->mac, "02:aa:bb:cc:dd:ee");
  EXPECT_FALSE(nl.SetLinkMac(eth1.index, "02:aa"));

  // Every operation on a missing link says "no such device".
  const int gone = 999;
  // All five calls run while the list is built, before the first check. Their other arguments are
  // valid, so the missing link is what makes them fail.
  for (auto r : {nl.SetLinkUp(gone), nl.SetLinkDown(gone), nl.RenameLink(gone, "x"), nl.DeleteLink(gone),
                 nl.SetLinkMac(gone, "02:00:00:00:00:01")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, ERR_NO_DEVICE);
  }
  EXPECT_EQ(nl.LinkByIndex(gone).error().text, ERR_NO_DEVICE);
}

TEST_F(FakeNetlinkTest, StackedDevicesAndDeletion) {
  auto mv = nl.AddMacvlan({"wan2", eth0.index, "bridge", "02:00:00:00:02:02"});
  ASSERT_TRUE(mv) << mv.error().text;
  EXPECT_EQ(mv->Kind(), LinkKind::Macvlan);
  EXPECT_EQ(mv->parentIndex, eth0.index);
  EXPECT_EQ(mv->macvlanMode, "bridge");
  EXPECT_EQ(mv->mac, "02:00:00:00:02:02");
  // The new device starts down although its parent eth0 is up.
  EXPECT_FALSE(mv->IsUp());

  auto vl = nl.AddVlan({"wan3", eth0.index, 30});
  ASSERT_TRUE(vl);
  EXPECT_EQ(vl->Kind(), LinkKind::Vlan);
  EXPECT_EQ(vl->vlanId, 30);
  EXPECT_EQ(vl->mac, eth0.mac);  // a VLAN inherits the parent's MAC

  // Each refused call breaks one rule: a taken name, a missing parent, an unknown mode, and a VLAN
  // id one above the highest allowed, 4094.
  EXPECT_TRUE(IsExists(nl.AddMacvlan({"wan2", eth0.index}).error()));
  EXPECT_EQ(nl.AddMacvlan({"wan4", 999}).error().text, ERR_NO_DEVICE);
  EXPECT_FALSE(nl.AddMacvlan({"wan4", eth0.index, "bridged"}));
  EXPECT_FALSE(nl.AddVlan({"wan4", eth0.index, 4095}));

  // Gives the macvlan an address and a default route, so that deleting eth0 has to clean up two
  // levels: wan2 itself and what was configured on it.
  ASSERT_TRUE(nl.AddAddr({AF_INET, "192.0.2.10", 24, mv->index}));
  Route r;
  r.gateway = "192.0.2.1";
  r.ifindex = mv->index;
  ASSERT_TRUE(nl.AddRoute(r));

  // Deleting the parent takes the stacked devices, their addresses and routes.
  ASSERT_TRUE(nl.DeleteLink(eth0.index));
  EXPECT_TRUE(IsNotFound(nl.LinkByName("wan2").error()));
  EXPECT_TRUE(IsNotFound(nl.LinkByName("wan3").error()));
  EXPECT_TRUE(nl.LinkByName("eth1"));
  // AF_UNSPEC with index 0 lists the addresses of every family and link, so an empty answer shows
  // that nothing stayed behind.
  EXPECT_TRUE(nl.ListAddrs(AF_UNSPEC, 0)->empty());
  EXPECT_TRUE(nl.ListRoutes({})->empty());
}

TEST_F(FakeNetlinkTest, Addresses) {
  ASSERT_TRUE(nl.AddAddr({AF_INET, "192.0.2.10", 24, eth0.index}));
  ASSERT_TRUE(nl.AddAddr({AF_INET6, "2001:DB8::10", 64, eth0.index}));
  ASSERT_TRUE(nl.AddAddr({AF_INET, "198.51.100.5", 24, eth1.index}));

  // Family and index narrow the list independently, and AF_UNSPEC and 0 leave them open: three
  // addresses in all, two of them IPv4 on different links.
  EXPECT_EQ(nl.ListAddrs(AF_UNSPEC, 0)->size(), 3u);
  EXPECT_EQ(nl.ListAddrs(AF_INET, 0)->size(), 2u);
  auto v6 = nl.ListAddrs(AF_INET6, eth0.index);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].ip, "2001:db8::10");  // stored in canonical form

  EXPECT_TRUE(IsExists(nl.AddAddr({AF_INET, "192.0.2.10", 24, eth0.index}).error()));
  EXPECT_EQ(nl.AddAddr({AF_INET, "192.0.2.11", 24, 999}).error().text, ERR_NO_DEVICE);
  EXPECT_FALSE(nl.AddAddr({AF_INET6, "192.0.2.11", 24, eth0.index}));  // family mismatch
  EXPECT_FALSE(nl.AddAddr({AF_INET, "not-an-ip", 24, eth0.index}));

  // The lower-case spelling finds the address that was added as 2001:DB8::10. The second deletion
  // checks the exact text and that IsNotFound recognises it.
  ASSERT_TRUE(nl.DeleteAddr({AF_INET6, "2001:db8::10", 64, eth0.index}));
  auto r = nl.DeleteAddr({AF_INET6, "2001:db8::10", 64, eth0.index});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, ERR_NO_ADDRESS);
  EXPECT_TRUE(IsNotFound(r.error()));
}

TEST_F(FakeNetlinkTest, RoutesFollowKernelKeys) {
  Route good;
  // Destination and table keep their defaults, which make this a default route of the main table;
  // that is why MainDefaults lists it below.
  good.gateway = "192.0.2.1";
  good.ifindex = eth0.index;
  good.priority = 10;
  good.prefsrc = "192.0.2.10";
  ASSERT_TRUE(nl.AddRoute(good));

  // Same table, destination and metric: refused; another metric: a second route.
  Route dup = good;
  // The gateway is not part of the key, so changing it alone still gives a duplicate.
  dup.gateway = "192.0.2.254";
  EXPECT_TRUE(IsExists(nl.AddRoute(dup).error()));
  Route base = good;
  base.priority = 400;
  ASSERT_TRUE(nl.AddRoute(base));

  // Replace overwrites the route with the same key.
  ASSERT_TRUE(nl.ReplaceRoute(dup));
  auto defs = nl.ListRoutes(RouteFilter::MainDefaults(AF_INET));
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[0].gateway, "192.0.2.254");
  EXPECT_EQ((*defs)[1].priority, 400u);

  // A route in a line table and a network route are kept apart by the filter.
  Route tbl = good;
  tbl.table = 21;
  ASSERT_TRUE(nl.AddRoute(tbl));
  Route net;
  net.dst = "192.0.2.77";  // host bits are cleared as the kernel would
  net.dstLen = 24;
  net.ifindex = eth0.index;
  ASSERT_TRUE(nl.AddRoute(net));
  EXPECT_EQ(nl.ListRoutes({AF_INET, 21u})->size(), 1u);
  EXPECT_EQ(nl.ListRoutes(RouteFilter::MainDefaults(AF_INET))->size(), 2u);
  auto nets = nl.ListRoutes({AF_INET, TABLE_MAIN, eth0.index});
  // The two defaults plus the network route. The copy in table 21 is left out although it uses the
  // same device.
  ASSERT_EQ(nets->size(), 3u);
  EXPECT_EQ((*nets)[2].dst, "192.0.2.0");

  // Delete matches the key and the selectors it is given.
  Route del;
  del.priority = 400;
  del.gateway = "192.0.2.99";
  EXPECT_EQ(nl.DeleteRoute(del).error().text, ERR_NOT_FOUND);
  del.gateway = "192.0.2.1";
  ASSERT_TRUE(nl.DeleteRoute(del));
  EXPECT_EQ(nl.ListRoutes(RouteFilter::MainDefaults(AF_INET))->size(), 1u);
  EXPECT_EQ(nl.AddRoute(Route{AF_INET, TABLE_MAIN, "", 0, "", "", 999}).error().text, ERR_NO_DEVICE);
}

TEST_F(FakeNetlinkTest, MultipathRoute) {
  Route base;
  base.gateway = "192.0.2.1";
  base.ifindex = eth0.index;
  base.priority = 5;
  ASSERT_TRUE(nl.AddRoute(base));

  Route ecmp;
  ecmp.priority = 5;
  ecmp.protocol = PROTO_STATIC;
  // The second path names a device but no gateway, which is accepted.
  ecmp.nexthops = {{eth0.index, "192.0.2.1", 1}, {eth1.index, "", 1}};
  // Without the exclusive flag it goes in front of the route with the same key.
  ASSERT_TRUE(nl.AddMultipathRoute(ecmp));
  auto defs = nl.ListRoutes(RouteFilter::MainDefaults(AF_INET));
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_TRUE((*defs)[0].IsMultipath());
  EXPECT_EQ((*defs)[0].nexthops, ecmp.nexthops);
  // Sharing the key with base was accepted, but the identical multipath route a second time is a
  // duplicate.
  EXPECT_TRUE(IsExists(nl.AddMultipathRoute(ecmp).error()));
  EXPECT_FALSE(nl.AddMultipathRoute(base));  // no nexthops

  // The device filter never returns the multipath route.
  EXPECT_EQ(nl.ListRoutes({AF_INET, TABLE_MAIN, eth0.index})->size(), 1u);

  Route del;
  // Both routes have metric 5, so the nexthops decide which one goes: the multipath route is
  // removed and base stays.
  del.priority = 5;
  del.nexthops = ecmp.nexthops;
  ASSERT_TRUE(nl.DeleteRoute(del));
  defs = nl.ListRoutes(RouteFilter::MainDefaults(AF_INET));
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_FALSE((*defs)[0].IsMultipath());
}

TEST_F(FakeNetlinkTest, Rules) {
  Rule mark;
  mark.priority = 200;
  mark.table = 21;
  mark.mark = 21;
  ASSERT_TRUE(nl.AddRule(mark));
  Rule src;
  src.priority = 300;
  src.table = 21;
  src.src = "192.0.2.10";
  src.srcLen = 32;
  ASSERT_TRUE(nl.AddRule(src));
  Rule src6 = src;
  // The IPv6 copy has the same preference and table, but rules of different families do not
  // collide, and the IPv4 listing leaves it out.
  src6.family = AF_INET6;
  src6.src = "2001:DB8::10";
  src6.srcLen = 128;
  ASSERT_TRUE(nl.AddRule(src6));
  Rule early;  // lower preference is listed first
  early.priority = 100;
  early.table = 30;
  ASSERT_TRUE(nl.AddRule(early));

  auto v4 = nl.ListRules(AF_INET);
  // Sorted by preference as 100, 200, 300, although the rule with 100 was added last.
  ASSERT_EQ(v4->size(), 3u);
  EXPECT_EQ((*v4)[0].priority, 100u);
  EXPECT_EQ((*v4)[1].mark, 21u);
  EXPECT_EQ((*v4)[1].mask, 0xffffffffu);  // filled in like the kernel
  // A rule that does not select on the mark has no mark at all, which is not the same as mark 0.
  EXPECT_FALSE((*v4)[2].mark);
  auto v6 = nl.ListRules(AF_INET6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].src, "2001:db8::10");

  // Recognised as a duplicate although mark.mask is unset here and the stored rule reads
  // 0xffffffff.
  EXPECT_TRUE(IsExists(nl.AddRule(mark).error()));
  Rule del;
  // The mark alone selects the rule; preference and table are left open. After that the same
  // request finds nothing, and two of the three IPv4 rules are left.
  del.mark = 21;
  ASSERT_TRUE(nl.DeleteRule(del));
  EXPECT_EQ(nl.DeleteRule(del).error().text, ERR_NOT_FOUND);
  EXPECT_EQ(nl.ListRules(AF_INET)->size(), 2u);
}

TEST_F(FakeNetlinkTest, RecordsCallsAndFailsOnRequest) {
  // Empties the log so that the comparison with want covers the calls of this test alone.
  nl.calls.clear();
  nl.FailNext("SetLinkUp", "Operation not permitted");
  auto first = nl.SetLinkUp(eth1.index);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "Operation not permitted");
  EXPECT_FALSE(nl.LinkByIndex(eth1.index)->IsUp());  // a failed call changes nothing
  EXPECT_TRUE(nl.SetLinkUp(eth1.index));             // only the next call failed

  nl.FailAlways("ListRoutes", "Message truncated");
  EXPECT_FALSE(nl.ListRoutes({}));
  EXPECT_FALSE(nl.ListRoutes({}));
  nl.ClearFailures();
  EXPECT_TRUE(nl.ListRoutes({}));

  ASSERT_TRUE(nl.RenameLink(eth1.index, "wan1"));
  // Failed calls are logged as well: the first of the two SetLinkUp entries and the first two of
  // the three ListRoutes entries were refused.
  const std::vector<std::string> want = {
      "SetLinkUp " + std::to_string(eth1.index), "LinkByIndex " + std::to_string(eth1.index),
      "SetLinkUp " + std::to_string(eth1.index), "ListRoutes", "ListRoutes", "ListRoutes",
      "RenameLink " + std::to_string(eth1.index) + " wan1",
  };
  EXPECT_EQ(nl.calls, want);
  EXPECT_EQ(nl.CallsOf("SetLinkUp").size(), 2u);
  EXPECT_EQ(nl.CallsOf("RenameLink"), std::vector<std::string>{want.back()});
  EXPECT_TRUE(nl.CallsOf("SetLink").empty());  // whole operation names only
}

TEST_F(FakeNetlinkTest, SubscriptionsReceiveEmittedUpdatesUntilDropped) {
  // Declared before sub, so the handler's reference stays valid until the subscription is gone.
  // Emit runs the handler on this thread, so no lock is needed.
  std::vector<std::string> seen;
  auto sub = nl.SubscribeLinks([&](const LinkUpdate& u) {
    seen.push_back((u.type == LinkUpdate::Type::New ? "new " : "del ") + u.link.name);
  });
  ASSERT_TRUE(sub);
  EXPECT_EQ(nl.SubscriberCount(), 1u);
  EXPECT_FALSE(nl.SubscribeLinks(nullptr));

  nl.Emit({LinkUpdate::Type::New, 16, eth0});
  nl.Emit({LinkUpdate::Type::Del, 17, eth1});
  EXPECT_EQ(seen, (std::vector<std::string>{"new eth0", "del eth1"}));

  // Resets the pointer inside the Result, which ends the subscription; later updates no longer
  // reach the handler.
  sub->reset();
  EXPECT_EQ(nl.SubscriberCount(), 0u);
  nl.Emit({LinkUpdate::Type::New, 16, eth0});
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace qel::netlink
