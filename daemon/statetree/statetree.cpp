/*
 * Keeps a tree of named nodes under a fixed host root and offers changes, searches, walks,
 * comparison and dumps over it. Changes take the tree lock exclusively and also the guard of the
 * node whose fields they write, so code holding the tree lock may read those fields directly,
 * while outside callers go through the node's accessors. Attribute records are replaced whole and
 * never edited in place. A change made on behalf of a named user is announced on the event queue
 * before the tree lock is released.
 */
#include "statetree/statetree.h"

#include <algorithm>

#include <fmt/format.h>

#include "eventqueue/queue.h"

namespace qel::statetree {

std::string NodeTypeString(NodeType t) {
  switch (t) {
    case NODE_UNSPEC: return "unspec";
    case NODE_NETDEV: return "netdev";
  }
  // Reached for a value that matches neither case, such as one cast from an integer.
  return "";
}

void SortStringWithNumber(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), SortedStringWithNumber{});
}

// ---- Node ----

Node::Node(std::string name, NodeType type, std::optional<NetDevAttrs> attrs)
    : name_(std::move(name)), type_(type) {
  // Stored as a shared constant record, so a view handed out earlier stays valid and unchanged
  // when the node gets new attributes. Without attributes the pointer stays null, as for the host
  // root.
  if (attrs) attrs_ = std::make_shared<const NetDevAttrs>(std::move(*attrs));
}

// The upward link is weak because the parent's child map already owns this node; two owning links
// would keep both alive for good. The result is null for the root, for a detached node and when
// the parent is gone.
NodePtr Node::Parent() const {
  std::lock_guard g(mu_);
  return parent_.lock();
}

// Returns a copy of the map taken under the guard, so the caller can iterate while the tree
// changes. The nodes in it are shared, not copied.
ChildMap Node::Children() const {
  std::lock_guard g(mu_);
  return children_;
}

bool Node::HasChildren() const {
  std::lock_guard g(mu_);
  return !children_.empty();
}

// The copy is made after the guard is released; the view keeps the record alive meanwhile.
std::optional<NetDevAttrs> Node::Attrs() const {
  auto a = AttrsView();
  if (!a) return std::nullopt;
  return a->Clone();
}

std::shared_ptr<const NetDevAttrs> Node::AttrsView() const {
  std::lock_guard g(mu_);
  return attrs_;
}

std::string Node::String() const {
  auto a = AttrsView();
  return fmt::format("name: {}, type {}, attrs: {}", name_, NodeTypeString(type_), a ? a->String() : "");
}

// ---- walks ----

namespace {

// Children as seen by a walk that holds the tree's lock: the live map.
struct LockedChildren {
  // Ignores the buffer. The body follows NodeAccess, which it needs to reach the map.
  const ChildMap& operator()(const Node& n, ChildMap&) const;
};

// Children as seen by a walk without the tree's lock: a snapshot.
struct SnapshotChildren {
  // The reference returned points into the caller's buffer and holds only until the next call with
  // the same buffer.
  const ChildMap& operator()(const Node& n, ChildMap& buf) const {
    buf = n.Children();
    return buf;
  }
};

}  // namespace

// Grants the walk helpers access to the live child map.
struct NodeAccess {
  static const ChildMap& Children(const Node& n) { return n.children_; }
  static const std::shared_ptr<const NetDevAttrs>& Attrs(const Node& n) { return n.attrs_; }
};

namespace {

const ChildMap& LockedChildren::operator()(const Node& n, ChildMap&) const { return NodeAccess::Children(n); }

// Visits level by level. The action runs before the node's children are read, and a true result
// ends the whole walk.
template <class ChildrenOf>
void Bfs(const NodePtr& start, const WalkAction& action, ChildrenOf childrenOf) {
  if (!start) return;
  std::vector<NodePtr> fifo;
  fifo.reserve(128);
  fifo.push_back(start);
  // One buffer is enough: the children of a node are all queued before the next node is read.
  ChildMap buf;
  // Goes by index because push_back may move the elements and invalidate iterators. Visited nodes
  // stay in the vector, which keeps them alive until the walk ends.
  for (size_t i = 0; i < fifo.size(); ++i) {
    NodePtr n = fifo[i];
    if (action(n)) return;
    for (const auto& [_, c] : childrenOf(*n, buf)) fifo.push_back(c);
  }
}

// Visits a node before its children. Unlike in Bfs, a true result from the action skips only the
// subtree below that node; its siblings are still visited.
template <class ChildrenOf>
void Dfs(int depth, const NodePtr& node, const DeepWalkAction& action, ChildrenOf childrenOf) {
  if (!node || action(depth, node)) return;
  // Each level needs its own buffer, since the recursion runs while the loop still iterates over
  // it.
  ChildMap buf;
  for (const auto& [_, c] : childrenOf(*node, buf)) Dfs(depth + 1, c, action, childrenOf);
}

}  // namespace

// Takes one snapshot per node and no tree lock, so the action may change the tree, but the walk
// can combine child maps from different moments.
void WalkNodes(const NodePtr& node, const WalkAction& action) { Bfs(node, action, SnapshotChildren{}); }

void WalkNodesByDeep(int depth, const NodePtr& node, const DeepWalkAction& action) {
  Dfs(depth, node, action, SnapshotChildren{});
}

// ---- NodeChange and comparisons ----

std::string NodeChange::String() const {
  const char* t = "unknown";
  switch (Type) {
    case NODE_CHANGE_ADDED: t = "add"; break;
    case NODE_CHANGE_REMOVED: t = "del"; break;
    case NODE_CHANGE_CHANGED: t = "change"; break;
    default: break;
  }
  return fmt::format("node change type: {}, old: {}, new: {}", t, Old ? Old->Name() : "", New ? New->Name() : "");
}

// Tells which attributes of the real node still have to change to match the desired one. A
// different name or node type returns at once with that single bit, as comparing the attributes
// would then mean little.
NodeAttrsMask NetDevNodeCompare(const Node& real, const Node& desire) {
  if (real.Name() != desire.Name()) return NETDEV_ATTR_MASK_NAME;
  if (real.Type() != desire.Type()) return NETDEV_ATTR_MASK_TYPE;
  auto r = real.AttrsView();
  auto d = desire.AttrsView();
  if (!r && !d) return NODE_ATTR_MASK_NONE;
  if (!r || !d) return NODE_ATTR_MASK_ALL;
  // Limited to the attributes the desired record names. If its mask is 0, Diff falls back to the
  // same 0 and compares nothing.
  NodeAttrsMask mask = r->Diff(*d, d->AttrsMask);
  // Only a static family has its gateway from the configuration. One that
  // gets its address dynamically uses the router its network names, which
  // may differ from a configured gateway that NetworkManager never applies
  // there: the configured gateway asks only that there is one. Any other
  // family has no gateway to compare.
  auto gateway = [&](NodeAttrsMask bit, IPGetMethod method, const IPBytes& real) {
    if (!(mask & bit) || method == IPGET_STATIC) return;
    if (method != IPGET_DHCP || !real.empty()) mask &= ~bit;
  };
  gateway(NETDEV_ATTR_MASK_GW4, d->IPv4Method, r->Gateway4);
  gateway(NETDEV_ATTR_MASK_GW6, d->IPv6Method, r->Gateway6);
  // A line that gets its address dynamically and has none is not done yet.
  if ((d->IPv4Method == IPGET_DHCP || d->IPv4Method == IPGET_IPCP) && r->IPv4Addrs.empty())
    mask |= NETDEV_ATTR_MASK_IPV4;
  // The address bit added just above does not depend on the desired mask, so the result can hold a
  // bit that mask leaves out.
  return mask;
}

// All or nothing, and stricter than Diff: the number, the up time and the order of addresses count
// here. Names and node types are not looked at.
NodeAttrsMask DefaultNetDevNodeDiff(const Node& left, const Node& right) {
  auto l = left.AttrsView();
  auto r = right.AttrsView();
  if (!l && !r) return NODE_ATTR_MASK_NONE;
  if (!l || !r) return NODE_ATTR_MASK_ALL;
  return l->EqualIgnoringStatus(*r) ? NODE_ATTR_MASK_NONE : NODE_ATTR_MASK_ALL;
}

// ---- StateTree ----

StateTree::StateTree(std::string name, eventqueue::EventQueue* queue)
    : name_(std::move(name)),
      queue_(queue),
      logger_(name_),
      host_(std::make_shared<Node>("Host", NODE_NETDEV, std::nullopt)) {}

std::shared_ptr<StateTree> NewStateTree(std::string name, eventqueue::EventQueue* queue) {
  return std::make_shared<StateTree>(std::move(name), queue);
}

// Climbs the parent links from the node itself, so the root counts as part of its tree. A null or
// detached node gives false.
bool StateTree::IsRootOf(const NodePtr& node) const {
  NodePtr n = node;
  while (n) {
    if (n == host_) return true;
    n = n->Parent();
  }
  return false;
}

// Like IsRootOf but with a bounded climb: the node and up to 100 ancestors are tested, so a node
// 100 levels below the root is found and one at 101 is not.
bool StateTree::HasNode(const NodePtr& node) const {
  NodePtr n = node;
  for (int i = 0; n && i <= 100; ++i) {
    if (n == host_) return true;
    n = n->Parent();
  }
  return false;
}

void StateTree::Post(const char* type, std::string desc, const NodePtr& node, const std::string& byUser,
                     std::optional<NodeAttrsMask> mask) {
  // An empty user name is how a caller makes a change without announcing it.
  if (queue_ == nullptr || byUser.empty()) return;
  eventqueue::Event ev;
  ev.From = name_;
  ev.Via = {byUser};
  ev.To = eventqueue::TO_OTHERS;
  ev.Type = type;
  ev.Desc = std::move(desc);
  ev.Data = node;
  // Tests whether a mask was passed, not whether it is nonzero.
  if (mask) ev.Extra = *mask;
  // A failed push is only logged; the change to the tree has been made and stands.
  if (auto r = queue_->PushEvent(std::move(ev)); !r) logger_.Warnf("{}", r.error().text);
}

Result<NodePtr> StateTree::AddNode(const NodePtr& parent, const std::string& name, NodeType type,
                                   const NetDevAttrs& attrs, const std::string& byUser) {
  // Held from the checks to the insertion, so two calls cannot both find the same name free.
  std::unique_lock lk(lock_);
  const NodePtr& p = parent ? parent : host_;
  if (!IsRootOf(p)) return Fail("parent is not in same tree");
  if (p->children_.contains(name))
    return Fail(fmt::format("add node[{}] to [{}] failed: node already existed", name, name_));
  auto node = std::make_shared<Node>(name, type, attrs.Clone());
  // Set before the node enters the child map, so nobody can reach it there without a parent. Its
  // own guard is not needed while no one else knows it.
  node->parent_ = p;
  {
    // Needed in addition to the tree lock, because Children() and HasChildren() read the map under
    // this guard alone.
    std::lock_guard g(p->mu_);
    p->children_.emplace(name, node);
  }
  // Posted with the tree lock still held, so events are pushed in the order of the changes.
  Post(eventqueue::EVENT_NODE_ADDED, name, node, byUser);
  return node;
}

Result<NodePtr> StateTree::AddTyped(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                                    NetDevType type, const std::string& byUser) {
  // Must run without the tree lock, which AddNode takes itself. The host root starts without
  // attributes, so a null parent is refused below until it is given some.
  auto pa = (parent ? parent : host_)->AttrsView();
  if (!pa) return Fail("parent is not NetDev type");
  if (type == NETDEV_VLAN || type == NETDEV_MACVLAN) {
    if (pa->Type != NETDEV_ETH && pa->Type != NETDEV_VLAN) return Fail("only can be added to ether/vlan device");
  } else if (type == NETDEV_PPPOE) {
    if (pa->Type != NETDEV_ETH && pa->Type != NETDEV_VLAN && pa->Type != NETDEV_MACVLAN)
      return Fail("only can be added to ether/vlan/macvlan device");
  }
  // Overrides whatever type the caller left in the record.
  attrs.Type = type;
  return AddNode(parent, name, NODE_NETDEV, attrs, byUser);
}

// Goes straight to AddNode, since the parent check in AddTyped would refuse a host root without
// attributes.
Result<NodePtr> StateTree::AddEthNode(const std::string& name, NetDevAttrs attrs, const std::string& byUser) {
  attrs.Type = NETDEV_ETH;
  return AddNode(nullptr, name, NODE_NETDEV, attrs, byUser);
}

Result<NodePtr> StateTree::AddVlanNode(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                                       const std::string& byUser) {
  return AddTyped(parent, name, std::move(attrs), NETDEV_VLAN, byUser);
}

Result<NodePtr> StateTree::AddMacVlanNode(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                                          const std::string& byUser) {
  return AddTyped(parent, name, std::move(attrs), NETDEV_MACVLAN, byUser);
}

Result<NodePtr> StateTree::AddPppoeNode(const NodePtr& parent, const std::string& name, NetDevAttrs attrs,
                                        const std::string& byUser) {
  return AddTyped(parent, name, std::move(attrs), NETDEV_PPPOE, byUser);
}

Result<> StateTree::RemoveNode(const NodePtr& node, const std::string& byUser) {
  std::unique_lock lk(lock_);
  if (!IsRootOf(node)) return Fail("parent is not in same tree");
  // The root cannot be detached from its own tree.
  if (node == host_) return Fail("can not remove the root node");
  return RemoveLocked(node, byUser);
}

// Needs the tree lock held exclusively. Children go first, because HasNode must still find their
// way up to the root, which detaching this node would cut. Each removed node posts its own event,
// the deepest ones before their parents.
Result<> StateTree::RemoveLocked(const NodePtr& node, const std::string& byUser) {
  if (!HasNode(node)) return Fail(fmt::format("node [{}] is not belong to current state tree", node->name_));
  // Works on a copy, as each recursive call erases its node from the map being listed.
  std::vector<NodePtr> children;
  children.reserve(node->children_.size());
  for (const auto& [_, c] : node->children_) children.push_back(c);
  for (const auto& c : children) (void)RemoveLocked(c, byUser);
  if (NodePtr parent = node->Parent()) {
    std::lock_guard g(parent->mu_);
    // Erases the entry only if it is this very node, not another one under the same name.
    if (auto it = parent->children_.find(node->name_); it != parent->children_.end() && it->second == node)
      parent->children_.erase(it);
  }
  {
    // The parent's guard is already released here. The two are never held together, so they need
    // no locking order.
    std::lock_guard g(node->mu_);
    node->parent_.reset();
  }
  Post(eventqueue::EVENT_NODE_REMOVED, node->name_, node, byUser);
  return {};
}

// Replaces the whole record; the mask inside the new one does not restrict what is taken over.
void StateTree::ChangeNodeAttrs(const NodePtr& node, const NetDevAttrs& attrs, const std::string& byUser) {
  std::unique_lock lk(lock_);
  if (!node || !IsRootOf(node)) {
    logger_.Debugf("change attributes of [{}] refused: not in this tree", node ? node->name_ : "");
    return;
  }
  // Copied before the node's guard is taken, which then covers just the exchange of pointers.
  auto fresh = std::make_shared<const NetDevAttrs>(attrs.Clone());
  std::shared_ptr<const NetDevAttrs> old;
  {
    std::lock_guard g(node->mu_);
    old = std::move(node->attrs_);
    node->attrs_ = fresh;
  }
  // Passes the full mask because 0 would mean the new record's own mask. Changing only a VLAN id
  // from 100 to 200 gives 0x1000, described as "vlanid"; a new up time alone gives 0 and no event.
  NodeAttrsMask mask = old ? old->Diff(*fresh, NODE_ATTR_MASK_ALL) : NODE_ATTR_MASK_ALL;
  if (mask != 0)
    Post(eventqueue::EVENT_NODE_ATTR_CHANGED,
         fmt::format("{}, ChangeMask: 0x{:x}, {}", node->name_, mask, StringOfAttrsMask(mask)), node, byUser, mask);
}

// The match runs under the shared lock and must not call anything that changes this tree, which
// would wait for that lock. Results come level by level, and the nodes may be detached once the
// lock is released.
std::vector<NodePtr> StateTree::FindNode(bool oneShot, const WalkAction& match) const {
  std::shared_lock lk(lock_);
  std::vector<NodePtr> found;
  found.reserve(128);
  Bfs(
      host_,
      [&](const NodePtr& n) {
        if (!match(n)) return false;
        found.push_back(n);
        return oneShot;
      },
      LockedChildren{});
  return found;
}

// Names are unique only among siblings. If several nodes share the name, the one nearest the root
// is returned.
NodePtr StateTree::FindNodeByName(std::string_view name) const {
  auto found = FindNode(true, [&](const NodePtr& n) { return n->Name() == name; });
  return found.empty() ? nullptr : found.front();
}

std::vector<NodePtr> StateTree::FindNodeByNetDevType(NetDevType type) const {
  return FindNode(false, [&](const NodePtr& n) {
    // Read without the node's guard: the shared tree lock already keeps ChangeNodeAttrs out.
    const auto& a = NodeAccess::Attrs(*n);
    return a && a->Type == type;
  });
}

// The action runs under the shared lock, so it must not add, remove or change nodes of this tree.
void StateTree::WalkTree(const WalkAction& action) const {
  std::shared_lock lk(lock_);
  Bfs(host_, action, LockedChildren{});
}

void StateTree::WalkTreeByDeep(const DeepWalkAction& action) const {
  std::shared_lock lk(lock_);
  Dfs(0, host_, action, LockedChildren{});
}

std::vector<NodePtr> StateTree::GetLeaves() const {
  std::shared_lock lk(lock_);
  std::vector<NodePtr> leaves;
  Bfs(
      host_,
      [&](const NodePtr& n) {
        // The root is left out, so a tree without devices has no leaves.
        if (n != host_ && NodeAccess::Children(*n).empty()) leaves.push_back(n);
        return false;
      },
      LockedChildren{});
  return leaves;
}

// Pairs nodes by name from the roots down, with this tree as the old side. An added or removed
// node is listed once and its subtree is not entered, so the caller has to follow the children
// itself.
std::vector<NodeChange> StateTree::DiffNodes(const StateTree& other, const NodeCompareFunc& compare) const {
  std::shared_lock lk(lock_);
  std::vector<NodeChange> removed, rest;
  std::vector<NodePair> stack;
  stack.reserve(64);
  stack.push_back({host_, other.host_});
  while (!stack.empty()) {
    // Moved out of the stack first, as the pushes below may reallocate it while both sides are
    // still in use.
    NodePair pair = std::move(stack.back());
    stack.pop_back();
    const NodePtr& l = pair.Left;
    const NodePtr& r = pair.Right;
    // Runs before the right node's guard is taken, since the compare functions above take that
    // guard themselves through AttrsView. A changed pair is still descended into.
    if (NodeAttrsMask mask = compare(*l, *r); mask != 0)
      rest.push_back({NODE_CHANGE_CHANGED, l, r, mask});
    // The right tree is not locked: read its child map under the node's own
    // guard, which every change also takes.
    std::lock_guard g(r->mu_);
    const ChildMap& lc = l->children_;
    const ChildMap& rc = r->children_;
    // With children a and b on the left and b and c on the right, a is listed as removed, b is
    // compared later and c is listed as added.
    for (const auto& [name, child] : lc) {
      if (auto it = rc.find(name); it != rc.end()) {
        stack.push_back({child, it->second});
      } else {
        removed.push_back({NODE_CHANGE_REMOVED, child, nullptr, 0});
      }
    }
    // An added entry carries the left-hand parent in its old slot, which tells the caller where
    // the new node belongs.
    for (const auto& [name, child] : rc)
      if (!lc.contains(name)) rest.push_back({NODE_CHANGE_ADDED, l, child, 0});
  }
  // Removals go to the front, so a caller working through the list in order drops old nodes before
  // it adds or changes others.
  removed.insert(removed.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return removed;
}

// Keys are paths from the root, such as "Host/eth0/eth0.100", and the map sorts them as text.
std::map<std::string, NetDevAttrs> StateTree::DumpTree() const {
  std::shared_lock lk(lock_);
  std::map<std::string, NetDevAttrs> dump;
  std::vector<std::pair<NodePtr, std::string>> fifo;
  fifo.reserve(128);
  fifo.emplace_back(host_, host_->name_);
  for (size_t i = 0; i < fifo.size(); ++i) {
    // Copied, not referenced: the path is still needed while the loop below grows the vector and
    // may move its elements.
    auto [n, path] = fifo[i];
    const auto& a = NodeAccess::Attrs(*n);
    // A node without attributes appears as a default record, so the dump does not tell the two
    // apart.
    dump.emplace(path, a ? a->Clone() : NetDevAttrs{});
    for (const auto& [name, c] : NodeAccess::Children(*n)) fifo.emplace_back(c, path + "/" + name);
  }
  return dump;
}

// The tree lock is released once DumpTree returns, so the conversion works on copies. ToJSON
// leaves the password empty, though user names do appear.
nlohmann::json StateTree::DumpTreeJSON() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [path, attrs] : DumpTree()) j[path] = attrs.ToJSON();
  return j;
}

}  // namespace qel::statetree
