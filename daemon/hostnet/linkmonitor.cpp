// The link monitor: rtnetlink link notifications become "sys_link_*" events
// on the monitor's own thread, and the dispatch thread applies them to the
// real tree.
#include "hostnet/hostnet.h"
#include "hostnet/realtree.h"

namespace qel::hostnet {

using eventqueue::Event;
using statetree::NodePtr;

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
    }
    return;
  }
  if (node) {
    AttrsRead r = ReadAttrs(device);
    if (r.Err) {
      logger_.Errorf("Get attributes from link failed: {}", r.Err->text);
      return;
    }
    real.ChangeNodeAttrs(node, r.Attrs, Name);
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
  (void)real.AddNode(parentNode, device, statetree::NODE_NETDEV, r.Attrs, Name);
}

void HostNet::TrackCurrentLinks() {
  auto links = nl_->ListLinks();
  if (!links) {
    logger_.Errorf("can not list links for the link monitor: {}", links.error().text);
    return;
  }
  linkTrack_.clear();
  for (const auto& l : *links) linkTrack_[l.name] = l.operState == netlink::OPER_UP ? 1 : 0;
}

Result<> HostNet::StartMonitor() {
  TrackCurrentLinks();
  auto sub = nl_->SubscribeLinks([this](const netlink::LinkUpdate& u) { handleLinkUpdateFromSys(u); });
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
  auto type = TrackLinkUpdate(linkTrack_, update);
  if (!type || !context_ || !context_->Queue) return;
  (void)context_->Queue->PushEvent(
      {.From = Name, .To = eventqueue::TO_ME, .Type = *type, .Desc = LinkEventDesc(update), .Data = update});
}

}  // namespace qel::hostnet
