#pragma once
// The device tree used for the desired, real and disabled network state: a
// root "Host", Ethernet devices below it, VLAN and MAC-VLAN devices under
// their parent device, PPPoE sessions under the device they dial over.
//
// Threading: every change goes through StateTree under its lock, and a tree
// connected to an event queue announces changes made by a named module.
// Walks and finds take the lock shared, so API threads may read while the
// dispatch thread changes the tree. Nodes are shared: a node handed out by a
// find, a walk or an event stays valid as long as someone holds it, also
// after it was removed from its tree. Node accessors are safe from any
// thread; Children() returns a snapshot.
//
// Events: "node_added", "node_removed" and "node_attr_changed" carry the node
// as a NodePtr in Data; "node_attr_changed" carries the NodeAttrsMask of the
// change in Extra.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "statetree/netdev.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::eventqueue {
class EventQueue;
}

namespace qel::statetree {

enum NodeType : int {
  NODE_UNSPEC = 0,
  NODE_NETDEV = 1,
};
// "unspec", "netdev"; empty for other values.
std::string NodeTypeString(NodeType t);

// Child order: a shorter name first, names of equal length byte by byte
// (eth2 before eth10, ab before eth0).
struct SortedStringWithNumber {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
  using is_transparent = void;
};
void SortStringWithNumber(std::vector<std::string>& names);

class Node;
using NodePtr = std::shared_ptr<Node>;
// Children keyed by name, iterated in child order.
using ChildMap = std::map<std::string, NodePtr, SortedStringWithNumber>;

class StateTree;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // A detached node; trees create their nodes through their add operations.
  Node(std::string name, NodeType type, std::optional<NetDevAttrs> attrs);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& Name() const { return name_; }
  NodeType Type() const { return type_; }
  // The parent, or null for a root and for a removed node.
  NodePtr Parent() const;
  // The children in child order (a snapshot of the live map).
  ChildMap Children() const;
  bool HasChildren() const;
  // A copy of the attributes, or none (the root).
  std::optional<NetDevAttrs> Attrs() const;
  // The current attributes without copying: an immutable snapshot that a
  // later change replaces but never modifies. Null when none.
  std::shared_ptr<const NetDevAttrs> AttrsView() const;
  // "name: %s, type %s, attrs: %s".
  std::string String() const;

 private:
  friend class StateTree;
  friend struct NodeAccess;

  const std::string name_;
  const NodeType type_;
  // Guards parent_, children_ and attrs_ for readers outside the tree lock;
  // writers hold both the tree lock and this.
  mutable std::mutex mu_;
  std::weak_ptr<Node> parent_;
  ChildMap children_;
  std::shared_ptr<const NetDevAttrs> attrs_;
};
using NodeImpl = Node;

struct NodePair {
  NodePtr Left;
  NodePtr Right;
};

enum NodeChangeType : int {
  NODE_CHANGE_UNSPEC = 0,
  NODE_CHANGE_ADDED = 1,
  NODE_CHANGE_REMOVED = 2,
  NODE_CHANGE_CHANGED = 3,
};

// One difference between two trees. ADDED: Old is the left parent, New the
// right node missing on the left. REMOVED: Old is the left node missing on
// the right. CHANGED: Old and New are the pair, ChangeMask is never 0. An
// ADDED or REMOVED record stands for the whole subtree.
struct NodeChange {
  NodeChangeType Type = NODE_CHANGE_UNSPEC;
  NodePtr Old;
  NodePtr New;
  NodeAttrsMask ChangeMask = 0;

  // "node change type: add|del|change|unknown, old: <name>, new: <name>".
  std::string String() const;
};

// compare(left, right) -> mask of differences, 0 for none.
using NodeCompareFunc = std::function<NodeAttrsMask(const Node& left, const Node& right)>;

// The reconciler's comparison: real tree on the left, desired on the right.
NodeAttrsMask NetDevNodeCompare(const Node& real, const Node& desire);
// All-or-nothing comparison of two device records (RuntimeStatus ignored).
NodeAttrsMask DefaultNetDevNodeDiff(const Node& left, const Node& right);

using WalkAction = std::function<bool(const NodePtr& node)>;
using DeepWalkAction = std::function<bool(int depth, const NodePtr& node)>;

class StateTree {
 public:
  // queue may be null (the disabled tree announces nothing); it must outlive
  // the tree.
  StateTree(std::string name, eventqueue::EventQueue* queue);
  StateTree(const StateTree&) = delete;
  StateTree& operator=(const StateTree&) = delete;

  const std::string& Name() const { return name_; }
  const NodePtr& Host() const { return host_; }

  // Adds a node with a copy of attrs under parent (null: the root).
  Result<NodePtr> AddNode(const NodePtr& parent, const std::string& name, NodeType type,
                          const NetDevAttrs& attrs, const std::string& byUser);
  Result<NodePtr> AddEthNode(const std::string& name, NetDevAttrs attrs, const std::string& byUser);
  Result<NodePtr> AddVlanNode(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                              const std::string& byUser);
  Result<NodePtr> AddMacVlanNode(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                                 const std::string& byUser);
  Result<NodePtr> AddPppoeNode(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                               const std::string& byUser);
  // Removes the node with its subtree; "node_removed" events come children
  // first, the node itself last.
  Result<> RemoveNode(const NodePtr& node, const std::string& byUser);
  // Replaces the attributes by a copy of attrs; a node outside this tree is
  // left alone.
  void ChangeNodeAttrs(const NodePtr& node, const NetDevAttrs& attrs, const std::string& byUser);

  // The node belongs to this tree. No lock.
  bool HasNode(const NodePtr& node) const;

  std::vector<NodePtr> FindNode(bool oneShot, const WalkAction& match) const;
  NodePtr FindNodeByName(std::string_view name) const;
  std::vector<NodePtr> FindNodeByNetDevType(NetDevType type) const;

  // Breadth-first from the root; action returning true ends the walk. The
  // action must not call locking operations of this tree.
  void WalkTree(const WalkAction& action) const;
  // Depth-first, parent before children, depth 0 for the root; action
  // returning true skips that node's subtree.
  void WalkTreeByDeep(const DeepWalkAction& action) const;

  // Every node but the root that has no children, breadth-first.
  std::vector<NodePtr> GetLeaves() const;

  // This tree (left, locked) against other (right, not locked): REMOVED
  // records first, then CHANGED and ADDED in the order found.
  std::vector<NodeChange> DiffNodes(const StateTree& other, const NodeCompareFunc& compare) const;

  // Path ("Host/eth0/eth0.100") -> attributes, all-zero for the root.
  std::map<std::string, NetDevAttrs> DumpTree() const;
  // The same as a JSON object of the attributes' JSON form.
  nlohmann::json DumpTreeJSON() const;

 private:
  bool IsRootOf(const NodePtr& node) const;
  Result<NodePtr> AddTyped(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                           NetDevType type, const std::string& byUser);
  Result<> RemoveLocked(const NodePtr& node, const std::string& byUser);
  void Post(const char* type, std::string desc, const NodePtr& node, const std::string& byUser,
            std::optional<NodeAttrsMask> mask = std::nullopt);

  const std::string name_;
  mutable std::shared_mutex lock_;
  eventqueue::EventQueue* queue_;
  log::Logger logger_;
  const NodePtr host_;
};

std::shared_ptr<StateTree> NewStateTree(std::string name, eventqueue::EventQueue* queue);

// Walks without the tree's lock, from any node.
void WalkNodes(const NodePtr& node, const WalkAction& action);
void WalkNodesByDeep(int depth, const NodePtr& node, const DeepWalkAction& action);

}  // namespace qel::statetree
