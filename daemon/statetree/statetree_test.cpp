/*
 * Exercises StateTree through its public operations against a real EventQueue. In the fixture, a
 * change made under a module name posts an event that waits in the stopped queue until Drain runs
 * it; two Recorder subscribers then hold what each module was told. A test therefore changes the
 * tree, drains, and takes the recorded events, in that order. Changes made with an empty name post
 * nothing, which keeps setup steps out of the results. The tests outside the fixture build their
 * own trees and queues, for silent trees, node lifetime and concurrent readers.
 */
#include "statetree/statetree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "eventqueue/queue.h"
#include "support/testsupport.h"

namespace qel::statetree {
namespace {

using eventqueue::Event;
using eventqueue::EventQueue;

// Type stays at its default because the typed add operations set it. The number marks a record, so
// a later check can tell which node it came from.
NetDevAttrs Attrs(DevState state = STATE_DOWN, int number = 0) {
  NetDevAttrs a;
  a.State = state;
  a.Number = number;
  return a;
}

NetDevAttrs OfType(NetDevType t) {
  NetDevAttrs a;
  a.Type = t;
  return a;
}

// Keeps every event it is notified of, nodes included.
struct Recorder : eventqueue::Subscriber {
  // Notify runs on the queue's thread while the test thread calls Take, so both lock this around
  // events.
  std::mutex mu;
  std::vector<Event> events;
  void Notify(const Event& e) override {
    std::lock_guard g(mu);
    events.push_back(e);
  }
  std::vector<Event> Take() {
    std::lock_guard g(mu);
    // Leaves an empty list behind, so the next Take returns only what arrived after this one.
    return std::exchange(events, {});
  }
};

struct TreeFixture : ::testing::Test {
  EventQueue queue{eventqueue::QUEUE_NAME};
  std::shared_ptr<Recorder> hostnet = std::make_shared<Recorder>();
  // Two modules are subscribed because the one that makes a change is not told of it: a test acts
  // as one and looks for the event at the other.
  std::shared_ptr<Recorder> reporter = std::make_shared<Recorder>();
  // Declared after queue and so destroyed before it, since the tree keeps a plain pointer to the
  // queue.
  std::shared_ptr<StateTree> tree = NewStateTree(eventqueue::TREE_REAL, &queue);

  void SetUp() override {
    queue.AddSubscriber(hostnet, eventqueue::MODULE_HOSTNET);
    queue.AddSubscriber(reporter, eventqueue::MODULE_REPORTER);
  }

  // Dispatches everything posted so far on the queue's own thread.
  void Drain() {
    std::atomic<bool> done = false;
    // This marker is posted behind the events already waiting, so once done is true they have been
    // delivered.
    queue.RunInQueue([&] { done = true; }, "test");
    queue.Start();
    ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }, std::chrono::seconds(5)));
    // Once stopped, the queue holds later changes back until the next Drain, so a test can check
    // them step by step.
    queue.Stop();
  }

  // Ethernet devices go below the root, so parent is not used for them. A failed add is recorded
  // as a test failure and returns null, and the calling test runs on.
  NodePtr Add(const NodePtr& parent, const std::string& name, NetDevType type, const std::string& by = "") {
    NetDevAttrs a = Attrs();
    Result<NodePtr> r;
    switch (type) {
      case NETDEV_ETH: r = tree->AddEthNode(name, a, by); break;
      case NETDEV_VLAN: r = tree->AddVlanNode(parent, name, a, by); break;
      case NETDEV_MACVLAN: r = tree->AddMacVlanNode(parent, name, a, by); break;
      case NETDEV_PPPOE: r = tree->AddPppoeNode(parent, name, a, by); break;
      // Types without an add operation of their own, such as a bridge, go through AddNode, so the
      // type has to be set in the attributes here.
      default: r = tree->AddNode(parent, name, NODE_NETDEV, OfType(type), by); break;
    }
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text);
    return r ? *r : nullptr;
  }

  // Host -> eth10, eth2 -> wan2, eth1 -> {eth1.200, eth1.100}, ab -> {ppp10, ppp9}
  void BuildSample() {
    // Siblings are added in an order that differs from child order (eth10 before eth2, eth1.200
    // before eth1.100, ppp10 before ppp9), so a walk that followed insertion order would fail the
    // checks.
    Add(nullptr, "eth10", NETDEV_ETH);
    auto eth2 = Add(nullptr, "eth2", NETDEV_ETH);
    auto eth1 = Add(nullptr, "eth1", NETDEV_ETH);
    auto ab = Add(nullptr, "ab", NETDEV_ETH);
    Add(eth2, "wan2", NETDEV_MACVLAN);
    Add(eth1, "eth1.200", NETDEV_VLAN);
    Add(eth1, "eth1.100", NETDEV_VLAN);
    Add(ab, "ppp10", NETDEV_PPPOE);
    Add(ab, "ppp9", NETDEV_PPPOE);
  }
};

std::string Names(const std::vector<NodePtr>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : " ") + n->Name();
  return out;
}

std::string Descs(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + e.Type + ":" + e.Desc;
  return out;
}

TEST(ChildOrder, ShorterFirstThenBytewise) {
  std::vector<std::string> names = {"eth10", "ppp10", "eth2", "ab", "eth1", "ppp9", "Eth1"};
  SortStringWithNumber(names);
  // Length decides first: ab has 2 bytes, the next four names have 4, eth10 and ppp10 have 5.
  // Among equal lengths bytes decide, so Eth1 comes before eth1 because upper case sorts lower in
  // ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"ab", "Eth1", "eth1", "eth2", "ppp9", "eth10", "ppp10"}));
}

TEST_F(TreeFixture, TypedAddParentRules) {
  auto eth = Add(nullptr, "eth0", NETDEV_ETH);
  auto vlan = Add(eth, "eth0.100", NETDEV_VLAN);
  auto mv = Add(eth, "wan1", NETDEV_MACVLAN);
  auto ppp = Add(mv, "ppp1", NETDEV_PPPOE);
  auto bridge = Add(nullptr, "br0", NETDEV_BRIDGE);
  struct Case {
    const char* what;
    NodePtr parent;
    NetDevType type;
    const char* err;  // nullptr: succeeds
  } cases[] = {
      {"vlan under vlan", vlan, NETDEV_VLAN, nullptr},
      {"macvlan under vlan", vlan, NETDEV_MACVLAN, nullptr},
      {"pppoe under vlan", vlan, NETDEV_PPPOE, nullptr},
      {"pppoe under eth", eth, NETDEV_PPPOE, nullptr},
      {"vlan under pppoe", ppp, NETDEV_VLAN, "only can be added to ether/vlan device"},
      {"vlan under macvlan", mv, NETDEV_VLAN, "only can be added to ether/vlan device"},
      {"macvlan under bridge", bridge, NETDEV_MACVLAN, "only can be added to ether/vlan device"},
      {"pppoe under pppoe", ppp, NETDEV_PPPOE, "only can be added to ether/vlan/macvlan device"},
      {"pppoe under bridge", bridge, NETDEV_PPPOE, "only can be added to ether/vlan/macvlan device"},
      {"vlan under the root", nullptr, NETDEV_VLAN, "parent is not NetDev type"},
      {"pppoe under the root", tree->Host(), NETDEV_PPPOE, "parent is not NetDev type"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh name per case (x0, x1 and so on) keeps the duplicate name check out of play and lets
    // a failed add be looked up afterwards.
    std::string name = "x" + std::to_string(i++);
    // The attributes arrive with a wrong type on purpose: a successful add must have replaced it
    // by the type of the operation called.
    NetDevAttrs a = OfType(NETDEV_BRIDGE);
    Result<NodePtr> r = c.type == NETDEV_VLAN      ? tree->AddVlanNode(c.parent, name, a, "")
                        : c.type == NETDEV_MACVLAN ? tree->AddMacVlanNode(c.parent, name, a, "")
                                                   : tree->AddPppoeNode(c.parent, name, a, "");
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      EXPECT_EQ((*r)->Attrs()->Type, c.type) << c.what;  // the typed add sets the type
      EXPECT_EQ((*r)->Parent(), c.parent) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, c.err) << c.what;
      EXPECT_EQ(tree->FindNodeByName(name), nullptr) << c.what;
    }
  }
  // A parent from another tree.
  StateTree other("desireTree", nullptr);
  auto foreign = *other.AddEthNode("eth9", {}, "");
  auto r = tree->AddVlanNode(foreign, "eth9.1", {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "parent is not in same tree");
  // The refused add must not have hung a child below the other tree's node either.
  EXPECT_TRUE(foreign->Children().empty());
}

TEST_F(TreeFixture, AddTwiceFailsAndAnnouncesOnce) {
  auto first = tree->AddEthNode("eth0", Attrs(STATE_UP), "hostnet");
  ASSERT_TRUE(first);
  auto again = tree->AddEthNode("eth0", Attrs(STATE_DOWN), "hostnet");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "add node[eth0] to [realTree] failed: node already existed");
  // The refused add must not overwrite the attributes of the node that is already there.
  EXPECT_EQ(tree->FindNodeByName("eth0")->Attrs()->State, STATE_UP);
  // The same name under another parent is fine.
  ASSERT_TRUE(tree->AddVlanNode(*first, "eth0", {}, ""));
  EXPECT_EQ(tree->FindNodeByName("eth0"), *first);  // the first in walk order

  Drain();
  auto got = reporter->Take();
  // Three adds were tried, but only the first is announced: the second failed and the third named
  // no changer.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "node_added");
  EXPECT_EQ(got[0].From, "realTree");
  EXPECT_EQ(got[0].Via, std::vector<std::string>{"hostnet"});
  EXPECT_EQ(got[0].To, "others");
  EXPECT_EQ(got[0].Desc, "eth0");
  EXPECT_EQ(std::any_cast<NodePtr>(got[0].Data), *first);  // the live node
  EXPECT_TRUE(hostnet->Take().empty());                    // the changer hears nothing
}

TEST_F(TreeFixture, WalkOrders) {
  BuildSample();
  std::vector<NodePtr> seen;
  tree->WalkTree([&](const NodePtr& n) { seen.push_back(n); return false; });
  // Breadth-first order goes level by level, and the shorter-first rule holds among siblings only:
  // ppp10 comes before eth1.100 because its parent ab precedes eth1.
  EXPECT_EQ(Names(seen), "Host ab eth1 eth2 eth10 ppp9 ppp10 eth1.100 eth1.200 wan2");

  seen.clear();
  tree->WalkTree([&](const NodePtr& n) { seen.push_back(n); return n->Name() == "eth2"; });
  // The node for which the action returns true is still visited; only the walk after it is cut
  // off.
  EXPECT_EQ(Names(seen), "Host ab eth1 eth2");

  std::string deep;
  tree->WalkTreeByDeep([&](int d, const NodePtr& n) {
    deep += std::to_string(d) + n->Name() + " ";
    return n->Name() == "eth1";  // skips eth1's subtree only
  });
  EXPECT_EQ(deep, "0Host 1ab 2ppp9 2ppp10 1eth1 1eth2 2wan2 1eth10 ");

  deep.clear();
  WalkNodesByDeep(5, tree->FindNodeByName("ab"), [&](int d, const NodePtr& n) {
    deep += std::to_string(d) + n->Name() + " ";
    return false;
  });
  // The given depth is that of the start node, so its children are reported with 6.
  EXPECT_EQ(deep, "5ab 6ppp9 6ppp10 ");

  seen.clear();
  WalkNodes(tree->FindNodeByName("eth1"), [&](const NodePtr& n) { seen.push_back(n); return false; });
  EXPECT_EQ(Names(seen), "eth1 eth1.100 eth1.200");

  // eth10 leads because it is the only leaf directly below the root; the others lie one level
  // deeper.
  EXPECT_EQ(Names(tree->GetLeaves()), "eth10 ppp9 ppp10 eth1.100 eth1.200 wan2");
  EXPECT_EQ(Names(tree->FindNodeByNetDevType(NETDEV_VLAN)), "eth1.100 eth1.200");
  // The root carries no attributes, so a search by device type does not find it, not even with
  // this type.
  EXPECT_EQ(Names(tree->FindNodeByNetDevType(NETDEV_HOST)), "");
  // With oneShot set the search ends at the first match in walk order, which is ppp9.
  EXPECT_EQ(Names(tree->FindNode(true, [](const NodePtr& n) { return n->Name().starts_with("ppp"); })), "ppp9");
  EXPECT_EQ(Names(tree->FindNode(false, [](const NodePtr& n) { return n->Name().starts_with("ppp"); })),
            "ppp9 ppp10");
  EXPECT_EQ(tree->FindNodeByName("Host"), tree->Host());
  EXPECT_EQ(tree->FindNodeByName("wan3"), nullptr);
}

TEST_F(TreeFixture, LeavesOfEmptyTree) { EXPECT_TRUE(tree->GetLeaves().empty()); }

TEST_F(TreeFixture, RemovalAnnouncesChildrenFirst) {
  auto eth0 = Add(nullptr, "eth0", NETDEV_ETH);
  auto v100 = Add(eth0, "eth0.100", NETDEV_VLAN);
  Add(v100, "ppp1", NETDEV_PPPOE);
  Add(eth0, "eth0.200", NETDEV_VLAN);
  auto eth1 = Add(nullptr, "eth1", NETDEV_ETH);

  ASSERT_TRUE(tree->RemoveNode(eth0, "hostnet"));
  Drain();
  auto got = reporter->Take();
  ASSERT_EQ(got.size(), 4u) << Descs(got);
  auto pos = [&](const std::string& name) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].Desc == name) return static_cast<int>(i);
    return -1;
  };
  // Only the order between child and parent is checked. The two VLAN siblings may come in either
  // order, while eth0 must be last, at index 3 of 4.
  EXPECT_LT(pos("ppp1"), pos("eth0.100"));
  EXPECT_NE(pos("eth0.200"), -1);
  EXPECT_EQ(pos("eth0"), 3);
  for (const auto& e : got) {
    EXPECT_EQ(e.Type, "node_removed");
    EXPECT_EQ(e.Via, std::vector<std::string>{"hostnet"});
    auto n = std::any_cast<NodePtr>(e.Data);
    EXPECT_EQ(n->Name(), e.Desc);
    // Inner nodes are taken apart as well: eth0.100 has lost both its parent eth0 and its child
    // ppp1, so a kept node does not lead to the rest of the removed subtree.
    EXPECT_EQ(n->Parent(), nullptr);
    EXPECT_TRUE(n->Children().empty());
    EXPECT_FALSE(tree->HasNode(n));
  }
  EXPECT_TRUE(hostnet->Take().empty());
  EXPECT_EQ(Names(tree->GetLeaves()), "eth1");

  // A second removal finds the node detached.
  auto again = tree->RemoveNode(eth0, "hostnet");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "parent is not in same tree");
  // The root cannot be removed, and the attempt must leave the nodes below it in place.
  auto root = tree->RemoveNode(tree->Host(), "hostnet");
  EXPECT_FALSE(root);
  EXPECT_TRUE(tree->HasNode(eth1));

  // Without a changer name nothing is announced.
  ASSERT_TRUE(tree->RemoveNode(eth1, ""));
  Drain();
  EXPECT_TRUE(reporter->Take().empty());
}

TEST_F(TreeFixture, ChangeNodeAttrs) {
  auto eth0 = *tree->AddEthNode("eth0", Attrs(STATE_DOWN), "");
  // Shares the queue with the fixture's tree, so an event from either tree would reach the
  // recorders.
  StateTree other("desireTree", &queue);
  auto foreign = *other.AddEthNode("eth0", Attrs(STATE_DOWN), "");

  struct Case {
    const char* what;
    NodePtr node;
    DevState to;
    const char* by;
    DevState stored;
    const char* desc;  // nullptr: no event
  } cases[] = {
      {"down to up", eth0, STATE_UP, "hostnet", STATE_UP, "eth0, ChangeMask: 0x2, state"},
      {"up to connecting is stored silently", eth0, STATE_CONNECTING, "hostnet", STATE_CONNECTING, nullptr},
      {"connecting to down is stored silently", eth0, STATE_DOWN, "hostnet", STATE_DOWN, nullptr},
      {"no changer, no event", eth0, STATE_UP, "", STATE_UP, nullptr},
      {"node of another tree is left alone", foreign, STATE_UP, "hostnet", STATE_DOWN, nullptr},
  };
  // The rows build on each other: eth0 goes from down to up, connecting, down and up again, each
  // row starting from the state the previous one stored. Reordering them changes which transitions
  // are tested.
  for (const auto& c : cases) {
    // Starting from the current attributes makes State the only difference, so the mask can hold
    // no other bit.
    NetDevAttrs a = *c.node->Attrs();
    a.State = c.to;
    tree->ChangeNodeAttrs(c.node, a, c.by);
    EXPECT_EQ(c.node->Attrs()->State, c.stored) << c.what;
    Drain();
    auto got = reporter->Take();
    if (c.desc == nullptr) {
      EXPECT_TRUE(got.empty()) << c.what << ": " << Descs(got);
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].Type, "node_attr_changed");
    EXPECT_EQ(got[0].Desc, c.desc);
    // any_cast needs the exact type, so this also checks that Extra holds a NodeAttrsMask and not
    // a plain int of another type.
    EXPECT_EQ(std::any_cast<NodeAttrsMask>(got[0].Extra), NETDEV_ATTR_MASK_STATE);
    EXPECT_EQ(std::any_cast<NodePtr>(got[0].Data), c.node);
  }

  NetDevAttrs many = *eth0->Attrs();
  // The table left eth0 up, so this is a real state change beside the three IPv4 ones.
  many.State = STATE_DOWN;
  many.IPv4Addrs = {*ParseIPAddress("10.0.0.2/24")};
  many.Gateway4 = {10, 0, 0, 1};
  many.IPv4Connected = true;
  tree->ChangeNodeAttrs(eth0, many, "reporter");
  Drain();
  auto got = hostnet->Take();
  ASSERT_EQ(got.size(), 1u);
  // The mask 0xe2 is the state bit 0x2 plus 0x20, 0x40 and 0x80 for the three IPv4 fields. Here
  // reporter is the changer, so the event shows up at hostnet.
  EXPECT_EQ(got[0].Desc, "eth0, ChangeMask: 0xe2, state ipv4 gw4 ipv4conn");
  EXPECT_TRUE(reporter->Take().empty());

  // Changing the copy handed out does not change the node.
  auto copy = *eth0->Attrs();
  copy.IPv4Addrs.clear();
  EXPECT_EQ(eth0->Attrs()->IPv4Addrs.size(), 1u);
}

TEST(SilentTree, WorksWithoutQueue) {
  StateTree disabled("disabledTree", nullptr);
  // Each change in this test names a changer, which in a tree with a queue would lead to an
  // announcement; with a null queue it must simply succeed.
  auto eth = disabled.AddEthNode("eth0", {}, "netconf");
  ASSERT_TRUE(eth);
  ASSERT_TRUE(disabled.AddPppoeNode(*eth, "ppp1", {}, "netconf"));
  NetDevAttrs a = *(*eth)->Attrs();
  a.State = STATE_UP;
  disabled.ChangeNodeAttrs(*eth, a, "netconf");
  EXPECT_EQ((*eth)->Attrs()->State, STATE_UP);
  ASSERT_TRUE(disabled.RemoveNode(*eth, "netconf"));
  EXPECT_EQ(disabled.FindNodeByName("ppp1"), nullptr);
}

TEST_F(TreeFixture, HasNode) {
  auto eth0 = Add(nullptr, "eth0", NETDEV_ETH);
  auto v = Add(eth0, "eth0.7", NETDEV_VLAN);
  StateTree other("desireTree", nullptr);
  auto foreign = *other.AddEthNode("eth0", {}, "");
  // Has the same name as a node in the tree, as does foreign: membership depends on the links
  // between nodes, not on names.
  auto detached = std::make_shared<Node>("eth0", NODE_NETDEV, NetDevAttrs{});
  EXPECT_TRUE(tree->HasNode(tree->Host()));
  EXPECT_TRUE(tree->HasNode(v));
  EXPECT_FALSE(tree->HasNode(foreign));
  EXPECT_FALSE(tree->HasNode(detached));
  EXPECT_FALSE(tree->HasNode(nullptr));
  auto r = tree->RemoveNode(detached, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "parent is not in same tree");
}

TEST_F(TreeFixture, DumpTree) {
  auto eth0 = *tree->AddEthNode("eth0", Attrs(STATE_UP, 1), "");
  ASSERT_TRUE(tree->AddVlanNode(eth0, "eth0.100", Attrs(STATE_UP, 2), ""));
  auto dump = tree->DumpTree();
  ASSERT_EQ(dump.size(), 3u);
  // The root has no attributes but still gets an entry, equal to a default record.
  EXPECT_TRUE(dump.at("Host").EqualIgnoringStatus(NetDevAttrs{}));
  EXPECT_EQ(dump.at("Host/eth0").Type, NETDEV_ETH);
  EXPECT_EQ(dump.at("Host/eth0/eth0.100").Number, 2);

  auto j = tree->DumpTreeJSON();
  EXPECT_EQ(j["Host/eth0/eth0.100"]["type"], NETDEV_VLAN);
  EXPECT_EQ(j["Host/eth0"]["state"], STATE_UP);
  // A gateway that is not set appears as this text, not as an empty string.
  EXPECT_EQ(j["Host"]["gateway4"], "<nil>");
}

TEST(Node, String) {
  Node root("Host", NODE_NETDEV, std::nullopt);
  EXPECT_EQ(root.String(), "name: Host, type netdev, attrs: ");
  NetDevAttrs a;
  a.Type = NETDEV_PPPOE;
  a.State = STATE_UP;
  Node ppp("ppp1", NODE_NETDEV, a);
  EXPECT_EQ(ppp.String(), "name: ppp1, type netdev, attrs: " + a.String());
}

// A node removed from the tree stays usable in an event a subscriber kept,
// also after the tree itself is gone.
TEST(NodeLifetime, RemovedNodeOutlivesTree) {
  EventQueue queue(eventqueue::QUEUE_NAME);
  auto keeper = std::make_shared<Recorder>();
  queue.AddSubscriber(keeper, eventqueue::MODULE_REPORTER);
  {
    auto tree = NewStateTree(eventqueue::TREE_REAL, &queue);
    auto eth = *tree->AddEthNode("eth0", Attrs(STATE_UP, 4), "");
    auto v = *tree->AddVlanNode(eth, "eth0.5", Attrs(STATE_UP, 5), "");
    ASSERT_TRUE(tree->AddPppoeNode(v, "ppp5", Attrs(STATE_UP, 5), ""));
    // The adds named no changer, so the queue holds just the three removal events. The tree is
    // destroyed before the queue starts, and from then on the NodePtr in each event keeps its node
    // alive.
    ASSERT_TRUE(tree->RemoveNode(eth, "hostnet"));
  }
  std::atomic<bool> done = false;
  queue.RunInQueue([&] { done = true; }, "test");
  queue.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }, std::chrono::seconds(5)));
  queue.Stop();
  auto got = keeper->Take();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) {
    auto n = std::any_cast<NodePtr>(e.Data);
    EXPECT_EQ(n->Name(), e.Desc);
    EXPECT_EQ(n->Parent(), nullptr);
    EXPECT_TRUE(n->Children().empty());
    // Removal clears the links to other nodes but keeps the attributes, so a late subscriber can
    // still see what the device was.
    ASSERT_TRUE(n->Attrs());
    EXPECT_EQ(n->Attrs()->State, STATE_UP);
    EXPECT_FALSE(n->String().empty());
  }
  // Number 4 belongs to eth0, the removed node itself, which is announced after its subtree.
  EXPECT_EQ(std::any_cast<NodePtr>(got.back().Data)->Attrs()->Number, 4);
}

// Readers on other threads walk and dump while the owner changes the tree.
TEST(Concurrency, ReadersWhileChanging) {
  EventQueue queue(eventqueue::QUEUE_NAME);
  auto tree = NewStateTree(eventqueue::TREE_REAL, &queue);
  std::atomic<bool> stop = false;
  std::atomic<int> reads = 0;
  // The readers count what they find wrong, and the main thread checks the total once they have
  // ended.
  std::atomic<int> bad = 0;
  auto reader = [&] {
    while (!stop) {
      auto dump = tree->DumpTree();
      if (!dump.contains("Host")) ++bad;
      for (const auto& n : tree->FindNodeByNetDevType(NETDEV_VLAN)) {
        // The node may have been removed since the find returned. The held pointer keeps it valid,
        // and its type stays VLAN because the attribute changes below start from a copy.
        auto a = n->Attrs();
        if (!a || a->Type != NETDEV_VLAN) ++bad;
        (void)n->Parent();
        (void)n->Children();
      }
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 300; ++i) {
    // Four names are used in turn, so i = 5 builds eth1 with eth1.0 to eth1.2. The removal at the
    // end of each round frees the name for its next use.
    auto eth = *tree->AddEthNode("eth" + std::to_string(i % 4), {}, "");
    for (int k = 0; k < 3; ++k) {
      auto v = *tree->AddVlanNode(eth, fmt::format("eth{}.{}", i % 4, k), Attrs(STATE_DOWN, k), "");
      NetDevAttrs a = *v->Attrs();
      a.State = STATE_UP;
      tree->ChangeNodeAttrs(v, a, "");
    }
    ASSERT_TRUE(tree->RemoveNode(eth, ""));
  }
  // The changes may be over before the readers have done much, so give them time for more than ten
  // rounds.
  testing::WaitFor([&] { return reads.load() > 10; }, std::chrono::seconds(5));
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace qel::statetree
