// The real-tree refresh and the attribute readers. A refresh reads the
// kernel in three dumps (links, addresses, default routes of the main
// table) and maps every managed link from that one view; outside a refresh
// the readers ask the kernel about the one device.
#include <algorithm>

#include <fmt/format.h>

#include "hostnet/hostnet.h"
#include "hostnet/realtree.h"

namespace qel::hostnet {

using eventqueue::Event;
using statetree::NetDevAttrs;
using statetree::NodePtr;

namespace {

// The name alone marks a PPP device: ReadAttrs, ParentLink and the refresh all branch on this
// prefix, not on the type of the link.
bool IsPppName(std::string_view name) { return name.starts_with("ppp"); }

// Default routes of the main table of both families, or of one link.
netlink::RouteFilter MainDefaultRoutes(int ifindex) { return {AF_UNSPEC, netlink::TABLE_MAIN, ifindex, true}; }

}  // namespace

// Asks for the default routes of one family that leave by this link and lets GatewayOf choose. Any
// version but 6 is read as IPv4. A failed dump is logged and gives empty bytes, which a caller
// can't tell from a link without a gateway.
statetree::IPBytes HostNet::GetGateway(int version, const netlink::Link& link) {
  auto filter = netlink::RouteFilter::MainDefaults(version == 6 ? AF_INET6 : AF_INET);
  filter.ifindex = link.index;
  auto routes = nl_->ListRoutes(filter);
  if (!routes) {
    logger_.Errorf("Can not get {}'s v{} gateway: {}", link.name, version, routes.error().text);
    return {};
  }
  return GatewayOf(version, *routes, [this](int index) { return nl_->LinkByIndex(index).has_value(); });
}

// Out.Link stays empty only when the device wasn't found. With a link set, Attrs is filled from
// whatever could be read, even when Err reports that the addresses failed.
AttrsRead HostNet::NetDevAttrsFromLink(const std::string& device) {
  AttrsRead out;
  if (view_) {
    const netlink::Link* link = view_->LinkNamed(device);
    if (!link) {
      out.Err = Error{std::string(netlink::ERR_NO_DEVICE)};
      return out;
    }
    out.Link = *link;
    out.Attrs = view_->AttrsOf(*link);
  } else {
    auto link = nl_->LinkByName(device);
    if (!link) {
      out.Err = link.error();
      return out;
    }
    out.Link = *link;
    auto addrs = nl_->ListAddrs(AF_UNSPEC, link->index);
    if (!addrs) out.Err = addrs.error();
    auto routes = nl_->ListRoutes(MainDefaultRoutes(link->index));
    // A failed route dump is logged once per family but leaves Err empty, so the attributes then
    // simply carry no gateway taken from routes.
    if (!routes) {
      for (int version : {4, 6})
        logger_.Errorf("Can not get {}'s v{} gateway: {}", device, version, routes.error().text);
    }
    // The device's own index is known to exist, so only other indexes cost a kernel query.
    const int own = link->index;
    out.Attrs = KernelAttrs(*link, addrs.value_or(std::vector<netlink::Addr>{}),
                            routes.value_or(std::vector<netlink::Route>{}),
                            [&](int index) { return index == own || nl_->LinkByIndex(index).has_value(); });
  }
  KeepTreeFacts(device, out.Attrs);
  return out;
}

// Carries over what the kernel can't tell: the number from the desired tree, and the runtime
// status and connectivity from the current real tree. A device new to the real tree takes its
// stored runtime status, if there is one. Without this, each refresh would show these fields as
// changed.
void HostNet::KeepTreeFacts(const std::string& device, NetDevAttrs& a) {
  if (context_ && context_->DesireTree) {
    if (auto d = context_->DesireTree->FindNodeByName(device)) {
      if (auto da = d->AttrsView()) a.Number = da->Number;
    }
  }
  NodePtr existing = context_ && context_->RealTree ? context_->RealTree->FindNodeByName(device) : nullptr;
  if (auto ea = existing ? existing->AttrsView() : nullptr) {
    a.RuntimeStatus = ea->RuntimeStatus;
    a.IPv4Connected = ea->IPv4Connected;
    a.IPv6Connected = ea->IPv6Connected;
  } else if (auto st = LoadDeviceRuntimeStatus(device)) {
    a.RuntimeStatus = *st;
  }
  // Has to follow the copy above: a family that has lost its last address can't stay connected,
  // whatever the old node said.
  if (a.IPv4Addrs.empty()) a.IPv4Connected = false;
  if (a.IPv6Addrs.empty()) a.IPv6Connected = false;
}

AttrsRead HostNet::NetDevAttrsFromEthernet(const std::string& device) {
  AttrsRead out = NetDevAttrsFromLink(device);
  if (!out.Link) return out;
  // A refresh leaves its wrapper in netMgr_, and it is reused here. Only when there is none is a
  // temporary one made, which ends with this call. If that fails, the link attributes are still
  // returned, beside the error.
  NetworkManagerWrapper* nm = netMgr_.get();
  std::unique_ptr<NetworkManagerWrapper> temp;
  if (!nm) {
    auto made = newNetMgr_();
    if (!made) {
      out.Err = made.error();
      return out;
    }
    temp = std::move(*made);
    nm = temp.get();
  }
  out.Attrs.IPv4Method = nm->GetIPMethod(device, 4);
  out.Attrs.IPv6Method = nm->GetIPMethod(device, 6);
  // The kernel flag overrides NetworkManager. If the method is IPGET_UNSPEC, a flag of "0" turns
  // it into IPGET_DHCP, while "1" gives IPGET_NONE whatever the method was. An unreadable flag
  // leaves the method as NetworkManager gave it.
  auto flag = sysctl_.Read(DeviceSysctlName("net.ipv6.conf", device, "disable_ipv6"));
  if (!flag) {
    logger_.Errorf("can not get device's disable_ipv6 flag: {}", flag.error().text);
  } else if (*flag != "0") {
    out.Attrs.IPv6Method = statetree::IPGET_NONE;
  } else if (out.Attrs.IPv6Method == statetree::IPGET_UNSPEC) {
    out.Attrs.IPv6Method = statetree::IPGET_DHCP;
  }
  return out;
}

AttrsRead HostNet::ReadAttrs(const std::string& device) {
  if (IsPppName(device)) {
    // Without a PPP handler the plain link attributes are still returned, but always with an
    // error; one from the link read is kept, being the more exact.
    if (!ppp_) {
      AttrsRead out = NetDevAttrsFromLink(device);
      if (!out.Err) out.Err = Error{"PPPoE sessions are not handled"};
      return out;
    }
    return ppp_->NetDevAttrsFromPpp(device);
  }
  return NetDevAttrsFromEthernet(device);
}

// Finds the link directly below this one. A PPP device gets it from the session's backend device,
// as its parentIndex isn't consulted; the others follow parentIndex, through the view during a
// refresh and through the kernel otherwise. Empty means no parent or one that can't be found.
std::optional<netlink::Link> HostNet::ParentLink(const netlink::Link& link) {
  if (IsPppName(link.name)) return ppp_ ? ppp_->BackendDeviceOfPpp(link.name) : std::nullopt;
  // A port has no parent; the lower index of a veth end names its peer.
  if (link.parentIndex == 0 || NetDevTypeFromNetLink(link) == statetree::NETDEV_ETH) return std::nullopt;
  if (view_) {
    const netlink::Link* parent = view_->LinkAt(link.parentIndex);
    return parent ? std::optional(*parent) : std::nullopt;
  }
  auto parent = nl_->LinkByIndex(link.parentIndex);
  if (!parent) return std::nullopt;
  return *parent;
}

// Builds a fresh tree from the kernel, compares it with the real one and applies the differences
// node by node. Every failure up to the NetworkManager step returns before the real tree is
// touched, so it keeps its last state.
void HostNet::OnRefreshRealTree(const Event& ev) {
  if (!context_ || !context_->RealTree) return;
  // The pointer form of any_cast gives null for data of another type, so an event without a bool
  // counts as false and the changes carry Name; only true gives the empty string.
  const bool* flag = std::any_cast<bool>(&ev.Data);
  const std::string byUser = flag && *flag ? "" : Name;

  auto fresh = statetree::NewStateTree("real", nullptr);
  auto roots = LoadRootDevices();
  // Sorted for the binary_search in the loop below.
  std::sort(roots.begin(), roots.end());

  // The three dumps follow each other at once, so that they describe one
  // moment as nearly as the kernel allows.
  auto links = nl_->ListLinks();
  if (!links) {
    logger_.Errorf("refresh error, can not get links: {}", links.error().text);
    return;
  }
  auto addrs = nl_->ListAddrs(AF_UNSPEC, 0);
  if (!addrs) {
    logger_.Errorf("refresh error, can not get addresses: {}", addrs.error().text);
    return;
  }
  auto routes = nl_->ListRoutes(MainDefaultRoutes(0));
  if (!routes) {
    logger_.Errorf("refresh error, can not get routes: {}", routes.error().text);
    return;
  }
  auto nm = newNetMgr_();
  if (!nm) {
    // Dropping the old wrapper makes later reads outside a refresh open their own.
    netMgr_.reset();
    logger_.Errorf("refresh error, NetworkManager is not available: {}", nm.error().text);
    return;
  }
  netMgr_ = std::move(*nm);

  const KernelView view(std::move(*links), std::move(*addrs), std::move(*routes));
  // Every reader below answers from the view until the refresh ends.
  view_ = &view;
  // The view lives on this stack frame, so view_ must be cleared on every way out. Being declared
  // after the view, the scope is destroyed before it.
  struct ViewScope {
    const KernelView*& slot;
    ~ViewScope() { slot = nullptr; }
  } scope{view_};

  auto attrsOf = [&](const std::string& name) {
    AttrsRead r = ReadAttrs(name);
    if (r.Err) logger_.Errorf("refresh error, can not get device {} attrs: {}", name, r.Err->text);
    // Attributes are returned even after an error, so a device with a failed read still gets its
    // node instead of looking removed.
    return r.Attrs;
  };

  std::vector<const netlink::Link*> pending;
  for (const auto& link : view.Links()) pending.push_back(&link);
  // Parents must be in the tree before their children, but the dump may list them in any order, so
  // links are tried in passes. If ppp1 runs over eth0.10 on eth0 and they come in that order, the
  // first pass adds eth0, the second eth0.10 and the third ppp1. A pass that adds nothing ends the
  // loop, which drops links whose parent never appears.
  int added = 1;
  while (added > 0 && !pending.empty()) {
    added = 0;
    std::vector<const netlink::Link*> next;
    for (const netlink::Link* link : pending) {
      auto type = NetDevTypeFromNetLink(*link);
      if (type == statetree::NETDEV_UNSPEC) continue;
      const bool isPpp = IsPppName(link->name);
      if (!isPpp && (link->parentIndex == 0 || type == statetree::NETDEV_ETH)) {
        // A port that isn't among the root devices is dropped for good, and what sits on it never
        // finds its parent.
        if (!std::binary_search(roots.begin(), roots.end(), link->name)) continue;
        NetDevAttrs a = attrsOf(link->name);
        // A link can get here just for having no lower link, so the type is set outright.
        a.Type = statetree::NETDEV_ETH;
        if (fresh->AddNode(nullptr, link->name, statetree::NODE_NETDEV, a, "")) ++added;
        continue;
      }
      auto parent = ParentLink(*link);
      NodePtr parentNode = parent ? fresh->FindNodeByName(parent->name) : nullptr;
      if (!parentNode) {
        next.push_back(link);
        continue;
      }
      if (fresh->AddNode(parentNode, link->name, statetree::NODE_NETDEV, attrsOf(link->name), "")) ++added;
    }
    pending = std::move(next);
  }

  auto& real = *context_->RealTree;
  auto changes = real.DiffNodes(*fresh, statetree::DefaultNetDevNodeDiff);
  for (const auto& ch : changes) {
    switch (ch.Type) {
      case statetree::NODE_CHANGE_ADDED:
        statetree::WalkNodes(ch.New, [&](const NodePtr& n) {
          auto parent = n->Parent();
          // The node's own parent belongs to the fresh tree, so its counterpart is looked up by
          // name in the real one. A node without that counterpart is skipped.
          NodePtr under = parent ? real.FindNodeByName(parent->Name()) : nullptr;
          auto attrs = n->AttrsView();
          if (under && attrs) (void)real.AddNode(under, n->Name(), n->Type(), *attrs, byUser);
          return false;
        });
        break;
      case statetree::NODE_CHANGE_REMOVED: {
        // The subtree is collected before anything is removed, so the walk doesn't run over a
        // changing tree. Going backwards then takes the nodes in the reverse of the walk's order.
        std::vector<NodePtr> nodes;
        statetree::WalkNodes(ch.Old, [&](const NodePtr& n) {
          nodes.push_back(n);
          return false;
        });
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
          (void)real.RemoveNode(*it, byUser);
          RemoveDeviceRuntimeStatus((*it)->Name());
        }
        break;
      }
      case statetree::NODE_CHANGE_CHANGED:
        if (auto attrs = ch.New->AttrsView()) real.ChangeNodeAttrs(ch.Old, *attrs, byUser);
        break;
      default: break;
    }
  }
  // The names are copied first, so that the loop doesn't depend on settling_ staying unchanged
  // while Settled runs.
  std::vector<std::string> settling;
  for (const auto& [device, until] : settling_) settling.push_back(device);
  for (const auto& device : settling) Settled(device);
}

}  // namespace qel::hostnet
