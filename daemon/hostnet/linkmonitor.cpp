// The link monitor: rtnetlink link notifications become "sys_link_*" events
// and address and default-route notifications one "sys_ip_change" event per
// burst, on the monitor's own thread; the dispatch thread applies them to
// the real tree. Changes that someone else made to a managed device, and
// that leave it different from the desired tree, ask the reconciler for a
// pass at once instead of at its next timer.
#include "hostnet/hostnet.h"
#include "hostnet/realtree.h"

namespace qel::hostnet {

using eventqueue::Event;
using statetree::NetDevAttrs;
using statetree::NodePtr;

namespace {
constexpr statetree::NodeAttrsMask CONNECTIVITY_BITS =
    statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED;
}  // namespace

void HostNet::OnSysLinkEvent(const Event& ev) {
  const auto* update = std::any_cast<netlink::LinkUpdate>(&ev.Data);
  if (!update || !context_ || !context_->RealTree) return;
  auto& real = *context_->RealTree;
  const std::string& device = update->link.name;
  NodePtr node = real.FindNodeByName(device);

  if (ev.Type == eventqueue::EVENT_SYS_LINK_DEL) {
    if (node) {
      (void)real.RemoveNode(node, Name);
      RemoveDeviceRuntimeStatus(device);
      CheckDrift(device);
    }
    return;
  }
  if (node) {
    AttrsRead r = ReadAttrs(device);
    if (r.Err) {
      logger_.Errorf("Get attributes from link failed: {}", r.Err->text);
      return;
    }
    ApplyMonitored(node, r.Attrs);
    return;
  }
  auto parent = ParentLink(update->link);
  NodePtr parentNode = parent ? real.FindNodeByName(parent->name) : nullptr;
  if (!parentNode) return;
  AttrsRead r = ReadAttrs(device);
  if (r.Err) {
    logger_.Errorf("Get attributes from link failed: {}", r.Err->text);
    return;
  }
  if (real.AddNode(parentNode, device, statetree::NODE_NETDEV, r.Attrs, Name)) CheckDrift(device);
}

void HostNet::OnSysIPChange(const Event&) {
  std::set<int> indexes;
  {
    std::lock_guard lk(ipMu_);
    indexes.swap(ipChanged_);
    ipPosted_ = false;
  }
  if (!context_ || !context_->RealTree) return;
  for (int index : indexes) {
    auto link = nl_->LinkByIndex(index);
    if (!link) continue;  // gone: its deletion is on its way
    NodePtr node = context_->RealTree->FindNodeByName(link->name);
    if (!node) continue;
    AttrsRead r = ReadAttrs(link->name);
    if (r.Err) {
      logger_.Errorf("Get attributes from link failed: {}", r.Err->text);
      continue;
    }
    ApplyMonitored(node, r.Attrs);
  }
}

void HostNet::ApplyMonitored(const NodePtr& node, const NetDevAttrs& attrs) {
  auto old = node->AttrsView();
  if (old && old->Diff(&attrs, statetree::NODE_ATTR_MASK_ALL) == 0 && old->Number == attrs.Number) {
    Settled(node->Name());
    return;
  }
  context_->RealTree->ChangeNodeAttrs(node, attrs, Name);
  CheckDrift(node->Name());
}

void HostNet::Settled(const std::string& device) {
  auto it = settling_.find(device);
  if (it != settling_.end() && (clock_->Now() >= it->second || !DiffersFromDesired(device))) settling_.erase(it);
}

void HostNet::Acting(const std::string& device) {
  const auto until = clock_->Now() + SETTLE_LIMIT;
  settling_[device] = until;
  // Activating a device takes its parent along.
  if (!context_ || !context_->RealTree) return;
  if (NodePtr n = context_->RealTree->FindNodeByName(device)) {
    if (auto p = n->Parent(); p && p->AttrsView()) settling_[p->Name()] = until;
  }
}

bool HostNet::DiffersFromDesired(const std::string& device) const {
  NodePtr real = context_->RealTree->FindNodeByName(device);
  NodePtr want = context_->DesireTree ? context_->DesireTree->FindNodeByName(device) : nullptr;
  if (!real || !want) return real != want;
  return (statetree::NetDevNodeCompare(*real, *want) & ~CONNECTIVITY_BITS) != 0;
}

void HostNet::CheckDrift(const std::string& device) {
  if (!context_ || !context_->RealTree) return;
  const bool differs = DiffersFromDesired(device);
  if (auto it = settling_.find(device); it != settling_.end()) {
    const bool own = clock_->Now() < it->second;
    if (!own || !differs) settling_.erase(it);
    if (own) return;
  }
  if (!differs) return;
  logger_.Infof("[{}] was changed outside the daemon, ask for a repair", device);
  Post({.To = eventqueue::MODULE_RECONCILER, .Type = eventqueue::EVENT_REAL_TREE_DRIFT, .Desc = device,
        .Data = device});
}

void HostNet::TrackCurrentLinks() {
  auto links = nl_->ListLinks();
  if (!links) {
    logger_.Errorf("can not list links for the link monitor: {}", links.error().text);
    return;
  }
  linkTrack_.clear();
  for (const auto& l : *links) linkTrack_[l.name] = TrackOf(l);
}

Result<> HostNet::StartMonitor() {
  TrackCurrentLinks();
  auto sub = nl_->SubscribeLinkChanges([this](const netlink::LinkUpdate& u) { handleLinkUpdateFromSys(u); });
  if (!sub) {
    logger_.Errorf("Can not monitor the link dev update, hostnet monitor quit");
    return std::unexpected(sub.error());
  }
  linkSub_ = std::move(*sub);
  logger_.Debugf("Network Monitor is started");
  return {};
}

void HostNet::handleLinkUpdateFromSys(const netlink::LinkUpdate& update) {
  if (update.type == netlink::LinkUpdate::Type::Lost) {
    // Changes went by unseen: the track may hold stale states and the real
    // tree may miss devices. Track the links as they are now and let a full
    // refresh repair the tree.
    logger_.Warnf("link notifications were lost, ask for a refresh of the real tree");
    TrackCurrentLinks();
    if (!context_ || !context_->Queue) return;
    if (auto r = context_->Queue->PushEvent(
            {.From = Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_REFRESH_REAL_TREE,
             .Desc = "link notifications lost"});
        !r) {
      logger_.Errorf("can not ask for a refresh of the real tree: {}", r.error().text);
    }
    return;
  }
  if (update.type == netlink::LinkUpdate::Type::Addr || update.type == netlink::LinkUpdate::Type::Route) {
    // A burst (a flush, an activation) becomes one event: later changes
    // join the set while the event waits in the queue.
    if (!context_ || !context_->Queue) return;
    std::lock_guard lk(ipMu_);
    ipChanged_.insert(update.link.index);
    if (!ipPosted_) {
      ipPosted_ = context_->Queue
                      ->PushEvent({.From = Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_SYS_IP_CHANGE})
                      .has_value();
    }
    return;
  }
  auto type = TrackLinkUpdate(linkTrack_, update);
  if (!type || !context_ || !context_->Queue) return;
  (void)context_->Queue->PushEvent(
      {.From = Name, .To = eventqueue::TO_ME, .Type = *type, .Desc = LinkEventDesc(update), .Data = update});
}

}  // namespace qel::hostnet
