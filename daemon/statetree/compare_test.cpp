/*
 * Diffs small state trees and single node pairs and checks the exact change records, attribute
 * masks and texts. In a tree diff, nodes that only the right tree has are added and nodes that
 * only the left one has are removed; the compare function passed in decides just whether a matched
 * pair counts as changed. The two table tests call such functions directly on loose nodes:
 * NetDevNodeCompare names the differing attributes as bits, DefaultNetDevNodeDiff answers zero or
 * all bits. The record order is checked through the text form, which has its own test at the end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "statetree/statetree.h"

namespace qel::statetree {
namespace {

// Two nodes that differ in the number alone are enough for DefaultNetDevNodeDiff to report a
// change.
NetDevAttrs WithNumber(int n) {
  NetDevAttrs a;
  a.Number = n;
  return a;
}

// The texts carry the type, the names and the order, but neither the mask nor which tree a node
// came from, so those are checked separately.
std::vector<std::string> Strings(const std::vector<NodeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.String());
  return out;
}

// The names of the trees differ, but they are no part of the comparison: two trees with nothing
// but a root are equal. A tree compared with itself gives no record at any depth.
TEST(DiffNodes, RootsOnlyAndIdenticalTrees) {
  StateTree a("realTree", nullptr), b("desireTree", nullptr);
  EXPECT_TRUE(a.DiffNodes(b, NetDevNodeCompare).empty());
  auto eth = *a.AddEthNode("eth0", WithNumber(1), "");
  ASSERT_TRUE(a.AddVlanNode(eth, "eth0.100", WithNumber(1), ""));
  EXPECT_TRUE(a.DiffNodes(a, DefaultNetDevNodeDiff).empty());
}

// The child eth0.100 gets no record of its own, so whoever applies an ADDED record has to walk the
// children of New as well. Old is not the counterpart of the new node but the left-hand node to
// add it under.
TEST(DiffNodes, AddedSubtreeIsOneRecord) {
  StateTree left("realTree", nullptr), right("desireTree", nullptr);
  auto eth = *right.AddEthNode("eth0", {}, "");
  ASSERT_TRUE(right.AddVlanNode(eth, "eth0.100", {}, ""));
  auto changes = left.DiffNodes(right, NetDevNodeCompare);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Type, NODE_CHANGE_ADDED);
  EXPECT_EQ(changes[0].Old, left.Host());
  EXPECT_EQ(changes[0].New, eth);
  EXPECT_EQ(changes[0].ChangeMask, 0u);

  // With the sides swapped the same subtree is one removal, and New is null: code that handles
  // records must check the type before using it.
  auto back = right.DiffNodes(left, NetDevNodeCompare);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Type, NODE_CHANGE_REMOVED);
  EXPECT_EQ(back[0].Old, eth);
  EXPECT_EQ(back[0].New, nullptr);
}

TEST(DiffNodes, RecordOrder) {
  // left:  Host -> eth0(1), eth1(1) -> {ppp5, eth1.100(1)}, eth3 -> ppp3
  // right: Host -> eth0(2), eth1(2) -> eth1.100(2), eth2 -> wan2, eth3
  StateTree left("realTree", nullptr), right("desireTree", nullptr);
  auto l0 = *left.AddEthNode("eth0", WithNumber(1), "");
  auto l1 = *left.AddEthNode("eth1", WithNumber(1), "");
  auto lppp5 = *left.AddPppoeNode(l1, "ppp5", WithNumber(1), "");
  ASSERT_TRUE(left.AddVlanNode(l1, "eth1.100", WithNumber(1), ""));
  auto l3 = *left.AddEthNode("eth3", {}, "");
  ASSERT_TRUE(left.AddPppoeNode(l3, "ppp3", {}, ""));

  auto r0 = *right.AddEthNode("eth0", WithNumber(2), "");
  auto r1 = *right.AddEthNode("eth1", WithNumber(2), "");
  ASSERT_TRUE(right.AddVlanNode(r1, "eth1.100", WithNumber(2), ""));
  auto r2 = *right.AddEthNode("eth2", {}, "");
  // This node must not show up in the records, since its parent eth2 is itself added.
  ASSERT_TRUE(right.AddMacVlanNode(r2, "wan2", {}, ""));
  // Equal to the left eth3, so it gives no record, but its children are still compared: that is
  // how the removal of ppp3 is found.
  ASSERT_TRUE(right.AddEthNode("eth3", {}, ""));

  auto changes = left.DiffNodes(right, DefaultNetDevNodeDiff);
  // Removals first, each in the order found (eth3 is compared before eth1,
  // its later sibling first); then the rest: the roots' ADDED, then the
  // pairs from the last matched child backwards, each subtree complete.
  EXPECT_EQ(Strings(changes), (std::vector<std::string>{
                                  "node change type: del, old: ppp3, new: ",
                                  "node change type: del, old: ppp5, new: ",
                                  "node change type: add, old: Host, new: eth2",
                                  "node change type: change, old: eth1, new: eth1",
                                  "node change type: change, old: eth1.100, new: eth1.100",
                                  "node change type: change, old: eth0, new: eth0",
                              }));
  ASSERT_EQ(changes.size(), 6u);
  // Names alone could not tell the two eth0 nodes apart, so the pointers are compared: Old is from
  // the left tree and New from the right one.
  EXPECT_EQ(changes[1].Old, lppp5);  // live nodes of both trees
  EXPECT_EQ(changes[2].Old, left.Host());
  EXPECT_EQ(changes[2].New, r2);
  EXPECT_EQ(changes[5].Old, l0);
  EXPECT_EQ(changes[5].New, r0);
  for (const auto& c : changes)
    EXPECT_EQ(c.ChangeMask, c.Type == NODE_CHANGE_CHANGED ? NODE_ATTR_MASK_ALL : 0u) << c.String();

  // A comparison that finds nothing yields no CHANGED records.
  auto structural = left.DiffNodes(right, [](const Node&, const Node&) { return NodeAttrsMask{0}; });
  for (const auto& c : structural) EXPECT_NE(c.Type, NODE_CHANGE_CHANGED);
  // What remains is the removal of ppp3 and ppp5 and the adding of eth2, which depend on the shape
  // of the trees and not on the compare function.
  EXPECT_EQ(structural.size(), 3u);
}

// The first argument is the real node and the second the desired one, and they are not
// interchangeable: the desired side's mask chooses what is compared. Two rules bend this. A
// dynamic IPv4 method without a real address gives 0x20 even when that mask is 0, and a real state
// of connecting satisfies a desired up.
TEST(NetDevNodeCompare, Cases) {
  using Edit = std::function<void(NetDevAttrs&)>;
  auto none = [](NetDevAttrs&) {};
  struct Case {
    const char* what;
    Edit real, desire;
    // Written as plain numbers in the table, so the values of the mask bits are pinned too.
    NodeAttrsMask want;
  } cases[] = {
      {"desired mask 0 compares nothing", [](auto& r) { r.VlanId = 5; r.State = STATE_DOWN; },
       [](auto& d) { d.State = STATE_UP; }, 0},
      {"dhcp without address", none, [](auto& d) { d.IPv4Method = IPGET_DHCP; }, 0x20},
      {"ipcp without address", [](auto& r) { r.IPv4Method = IPGET_IPCP; }, [](auto& d) { d.IPv4Method = IPGET_IPCP; },
       0x20},
      {"dhcp with an address", [](auto& r) { r.IPv4Addrs = {*ParseIPAddress("10.0.0.9/24")}; },
       [](auto& d) { d.IPv4Method = IPGET_DHCP; }, 0},
      {"static without address", none, [](auto& d) { d.IPv4Method = IPGET_STATIC; }, 0},
      {"up against connecting", [](auto& r) { r.State = STATE_CONNECTING; },
       [](auto& d) { d.State = STATE_UP; d.AttrsMask = NETDEV_ATTR_MASK_STATE; }, 0},
      {"up against down", [](auto& r) { r.State = STATE_DOWN; },
       [](auto& d) { d.State = STATE_UP; d.AttrsMask = NETDEV_ATTR_MASK_STATE; }, 0x2},
      {"dhcp, down, no address",
       [](auto& r) { r.State = STATE_DOWN; r.IPv4Method = IPGET_DHCP; },
       [](auto& d) {
         // Two differences are joined by OR: the state gives 0x2 and the missing address 0x20,
         // together 0x22.
         d.State = STATE_UP;
         d.IPv4Method = IPGET_DHCP;
         d.AttrsMask = NETDEV_ATTR_MASK_STATE | NETDEV_ATTR_MASK_IPV4METHOD;
       },
       0x22},
      {"desired mask selects", [](auto& r) { r.VlanId = 5; r.User = "a"; },
       [](auto& d) { d.VlanId = 6; d.User = "b"; d.AttrsMask = NETDEV_ATTR_MASK_VLANID; }, 0x1000},
      // A dynamic family uses the router its network names, whatever the
      // configured gateway: only a missing one differs.
      {"dhcp gateway other than configured", [](auto& r) {
         // The address keeps 0x20 out of the result, so the expected 0 speaks for the gateways
         // alone. That no IPv6 address is set raises no bit here, unlike for IPv4.
         r.IPv4Addrs = {*ParseIPAddress("10.0.0.9/24")};
         r.Gateway4 = ParseIP("10.0.0.254");
         r.Gateway6 = ParseIP("fe80::1");
       },
       [](auto& d) {
         d.IPv4Method = d.IPv6Method = IPGET_DHCP;
         d.Gateway4 = ParseIP("10.0.0.1");
         d.Gateway6 = ParseIP("2001:db8::1");
         d.AttrsMask = NETDEV_ATTR_MASK_GW4 | NETDEV_ATTR_MASK_GW6;
       },
       0},
      {"dhcp gateway missing", [](auto& r) { r.IPv4Addrs = {*ParseIPAddress("10.0.0.9/24")}; },
       [](auto& d) {
         // The real side has an address but no gateway of either family, so both selected bits are
         // set: 0x40 for IPv4 and 0x400 for IPv6, 0x440 in all.
         d.IPv4Method = d.IPv6Method = IPGET_DHCP;
         d.Gateway4 = ParseIP("10.0.0.1");
         d.Gateway6 = ParseIP("2001:db8::1");
         d.AttrsMask = NETDEV_ATTR_MASK_GW4 | NETDEV_ATTR_MASK_GW6;
       },
       0x40 | 0x400},
      {"static gateway other than configured", [](auto& r) { r.Gateway6 = ParseIP("fe80::1"); },
       [](auto& d) {
         // A static gateway must be the configured one. The same two addresses that pass under
         // DHCP above give 0x400 here.
         d.IPv6Method = IPGET_STATIC;
         d.Gateway6 = ParseIP("2001:db8::1");
         d.AttrsMask = NETDEV_ATTR_MASK_GW6;
       },
       0x400},
      {"gateway of a family without addresses", none,
       [](auto& d) {
         // With the method set to none the configured gateway is ignored, even though the mask
         // selects it and the real side has none.
         d.IPv4Method = IPGET_NONE;
         d.Gateway4 = ParseIP("10.0.0.1");
         d.AttrsMask = NETDEV_ATTR_MASK_GW4;
       },
       0},
      {"real without MAC against desired MAC", none,
       [](auto& d) { d.Mac = {2, 0, 0, 0, 0, 1}; d.AttrsMask = NETDEV_ATTR_MASK_MAC; }, 0},
  };
  for (const auto& c : cases) {
    // Both sides start from default attributes in every round, so a case sees its own edits only.
    NetDevAttrs r, d;
    c.real(r);
    c.desire(d);
    // The names and types are equal, so the result comes from the attributes alone.
    Node real("eth0", NODE_NETDEV, r), desire("eth0", NODE_NETDEV, d);
    EXPECT_EQ(NetDevNodeCompare(real, desire), c.want) << c.what;
  }

  Node eth0("eth0", NODE_NETDEV, NetDevAttrs{}), eth1("eth1", NODE_UNSPEC, NetDevAttrs{});
  Node unspec0("eth0", NODE_UNSPEC, NetDevAttrs{}), bare0("eth0", NODE_NETDEV, std::nullopt);
  Node root1("Host", NODE_NETDEV, std::nullopt), root2("Host", NODE_NETDEV, std::nullopt);
  // These two differ in type as well, but only the name bit comes back: the name is looked at
  // first and ends the comparison.
  EXPECT_EQ(NetDevNodeCompare(eth0, eth1), NETDEV_ATTR_MASK_NAME);
  EXPECT_EQ(NetDevNodeCompare(eth0, unspec0), NETDEV_ATTR_MASK_TYPE);
  // Roots carry no attributes, and two nodes without any are equal. When just one side has them,
  // all bits are set, whichever side it is.
  EXPECT_EQ(NetDevNodeCompare(root1, root2), 0u);
  EXPECT_EQ(NetDevNodeCompare(eth0, bare0), NODE_ATTR_MASK_ALL);
  EXPECT_EQ(NetDevNodeCompare(bare0, eth0), NODE_ATTR_MASK_ALL);
}

TEST(DefaultNetDevNodeDiff, AllOrNothing) {
  using Edit = std::function<void(NetDevAttrs&)>;
  struct Case {
    const char* what;
    Edit edit;
    NodeAttrsMask want;
  } cases[] = {
      {"run-time status only",
       [](auto& a) {
         // This up time belongs to the run-time status and is ignored, whereas the UpTime of the
         // attributes themselves, in a case below, counts as a change.
         a.RuntimeStatus.UpTime = std::chrono::system_clock::now();
         a.RuntimeStatus.V4PublicIP = {1, 1, 1, 1};
       },
       0},
      {"number", [](auto& a) { a.Number = 2; }, NODE_ATTR_MASK_ALL},
      {"up time", [](auto& a) { a.UpTime = std::chrono::system_clock::now(); }, NODE_ATTR_MASK_ALL},
      {"state connecting", [](auto& a) { a.State = STATE_CONNECTING; }, NODE_ATTR_MASK_ALL},
      {"address order", [](auto& a) { std::swap(a.IPv4Addrs[0], a.IPv4Addrs[1]); }, NODE_ATTR_MASK_ALL},
      {"gateway in mapped form",
       [](auto& a) { a.Gateway4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}; }, NODE_ATTR_MASK_ALL},
      {"password", [](auto& a) { a.Pass = "other"; }, NODE_ATTR_MASK_ALL},
      {"attribute mask", [](auto& a) { a.AttrsMask = 1; }, NODE_ATTR_MASK_ALL},
  };
  NetDevAttrs base;
  base.Number = 1;
  // Two addresses are needed so that the case that swaps them can show that their order matters.
  base.IPv4Addrs = {*ParseIPAddress("10.0.0.1/24"), *ParseIPAddress("10.0.0.2/24")};
  // Stored as four bytes. The mapped case holds the same address in 16 bytes and is still a
  // difference, so addresses are not normalised before they are compared.
  base.Gateway4 = {10, 0, 0, 1};
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no edit carries over to the next one.
    NetDevAttrs other = base;
    c.edit(other);
    Node l("eth0", NODE_NETDEV, base), r("eth0", NODE_NETDEV, other);
    EXPECT_EQ(DefaultNetDevNodeDiff(l, r), c.want) << c.what;
  }
  // Two nodes without attributes are equal, and attributes on one side alone count as a full
  // change.
  Node bare1("Host", NODE_NETDEV, std::nullopt), bare2("Host", NODE_NETDEV, std::nullopt);
  Node full("Host", NODE_NETDEV, base);
  EXPECT_EQ(DefaultNetDevNodeDiff(bare1, bare2), 0u);
  EXPECT_EQ(DefaultNetDevNodeDiff(bare1, full), NODE_ATTR_MASK_ALL);
}

TEST(NodeChange, String) {
  auto n = std::make_shared<Node>("eth0", NODE_NETDEV, std::nullopt);
  // Null nodes print as empty names, as New does in a removal. The mask is not part of the text:
  // the 2 in the next check leaves no trace.
  EXPECT_EQ((NodeChange{NODE_CHANGE_UNSPEC, nullptr, nullptr, 0}).String(),
            "node change type: unknown, old: , new: ");
  EXPECT_EQ((NodeChange{NODE_CHANGE_CHANGED, n, n, 2}).String(), "node change type: change, old: eth0, new: eth0");
}

}  // namespace
}  // namespace qel::statetree
