// The real tree: attribute readers, the full refresh from rtnetlink, the link
// monitor and the two small files that carry state across restarts.
#include "hostnet/realtree.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostnet/hostnet.h"
#include "util/io.h"

namespace qel::hostnet {

using eventqueue::Event;
using statetree::NetDevAttrs;
using statetree::NodePtr;

namespace {

const log::Logger& Log() {
  static const log::Logger lg(HOSTNET_NAME);
  return lg;
}

bool IsPppName(std::string_view name) { return name.starts_with("ppp"); }

}  // namespace

statetree::NetDevType NetDevTypeFromNetLink(const netlink::Link& link) {
  switch (link.Kind()) {
    case netlink::LinkKind::Device:
    case netlink::LinkKind::Veth: return statetree::NETDEV_ETH;
    case netlink::LinkKind::Vlan: return statetree::NETDEV_VLAN;
    case netlink::LinkKind::Macvlan: return statetree::NETDEV_MACVLAN;
    case netlink::LinkKind::Ppp: return statetree::NETDEV_PPPOE;
    default: return statetree::NETDEV_UNSPEC;
  }
}

statetree::DevState DevStateFromNetLink(uint8_t operState) {
  switch (operState) {
    case netlink::OPER_UP: return statetree::STATE_UP;
    case netlink::OPER_NOTPRESENT:
    case netlink::OPER_DOWN:
    case netlink::OPER_LOWERLAYERDOWN:
    case netlink::OPER_DORMANT: return statetree::STATE_DOWN;
    default: return statetree::STATE_UNSPEC;
  }
}

std::string DeviceSysctlName(const std::string& prefix, const std::string& device, const std::string& key) {
  std::string dev = device;
  std::replace(dev.begin(), dev.end(), '.', '/');
  return prefix + "." + dev + "." + key;
}

// --- root-device file ---

std::vector<std::string> LoadRootDevices(const std::string& path) {
  std::vector<std::string> out;
  auto text = util::ReadFile(path);
  if (!text) return out;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find(' ', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<> UpdateRootDevices(RootDeviceOp op, const std::string& device, const std::string& path) {
  auto list = LoadRootDevices(path);
  if (op == OP_ADD) {
    list.push_back(device);
  } else if (auto it = std::find(list.begin(), list.end(), device); it != list.end()) {
    list.erase(it);
  }
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ' ';
    text += list[i];
  }
  if (auto r = util::WriteFileAtomic(path, text, HOSTNET_FILE_MODE); !r) {
    Log().Errorf("can not save root devices cache file: {}, {}", path, r.error().text);
    return r;
  }
  return {};
}

// --- runtime status files ---

std::string NetDevStatusToJSON(const statetree::NetDevStatus& status) {
  auto ip = [](const statetree::IPBytes& b) { return b.empty() ? std::string() : statetree::IPString(b); };
  nlohmann::ordered_json j;
  j["UpTime"] = FormatRFC3339(status.UpTime);
  j["V4PublicIP"] = ip(status.V4PublicIP);
  j["V6PublicIP"] = ip(status.V6PublicIP);
  return j.dump();
}

Result<statetree::NetDevStatus> NetDevStatusFromJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid runtime status");
  statetree::NetDevStatus st;
  if (auto it = j.find("UpTime"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("invalid runtime status: UpTime");
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return std::unexpected(t.error());
    st.UpTime = *t;
  }
  for (auto [key, field] : {std::pair{"V4PublicIP", &st.V4PublicIP}, std::pair{"V6PublicIP", &st.V6PublicIP}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("invalid runtime status: {}", key));
    *field = statetree::ParseIP(it->get<std::string>());
  }
  return st;
}

std::string RuntimeStatusPath(const std::string& device) { return RUNTIME_STATUS_DIR + device; }

Result<> SaveDeviceRuntimeStatus(const std::string& device, const statetree::NetDevStatus& status) {
  std::string path = RuntimeStatusPath(device);
  Log().Infof("save runtime status cache: {}", path);
  return util::WriteFileAtomic(path, NetDevStatusToJSON(status), HOSTNET_FILE_MODE);
}

Result<statetree::NetDevStatus> LoadDeviceRuntimeStatus(const std::string& device) {
  std::string path = RuntimeStatusPath(device);
  Log().Infof("load runtime status cache: {}", path);
  auto text = util::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return NetDevStatusFromJSON(*text);
}

void RemoveDeviceRuntimeStatus(const std::string& device) {
  std::string path = RuntimeStatusPath(device);
  Log().Infof("remove runtime status cache: {}", path);
  std::remove(path.c_str());
}

// --- link monitor rule ---

std::optional<std::string> TrackLinkUpdate(LinkTrack& track, const netlink::LinkUpdate& update) {
  const auto& name = update.link.name;
  std::optional<std::string> candidate;
  if (update.msgType == RTM_DELLINK_TYPE) {
    track.erase(name);
    candidate = "sys_link_del";
  } else if (update.msgType == RTM_NEWLINK_TYPE) {
    int up = update.link.operState == netlink::OPER_UP ? 1 : 0;
    auto it = track.find(name);
    if (it == track.end()) {
      track[name] = up;
      candidate = "sys_link_new";
    } else if (it->second != up) {
      it->second = up;
      candidate = "sys_link_change";
    }
  }
  if (update.link.operState == netlink::OPER_UNKNOWN) return std::nullopt;
  return candidate;
}

std::string LinkEventDesc(const netlink::LinkUpdate& update) {
  return fmt::format("netlink: msg_type: {}, name: {}, mac: {}, state: {}", update.msgType, update.link.name,
                     update.link.mac, netlink::OperStateName(update.link.operState));
}

// --- HostNet: attribute readers ---

namespace {

statetree::IPAddress ToIPAddress(const netlink::Addr& a) {
  statetree::IPAddress out;
  out.Ip = statetree::ParseIP(a.ip);
  out.Mask = statetree::MaskOfPrefix(a.prefix, a.family == AF_INET ? 4 : 16);
  return out;
}

}  // namespace

statetree::IPBytes HostNet::GetGateway(int version, const netlink::Link& link) {
  int family = version == 6 ? AF_INET6 : AF_INET;
  auto filter = netlink::RouteFilter::MainDefaults(family);
  filter.ifindex = link.index;
  auto routes = nl_->ListRoutes(filter);
  if (!routes) {
    logger_.Errorf("Can not get {}'s v{} gateway: {}", link.name, version, routes.error().text);
    return {};
  }
  std::stable_sort(routes->begin(), routes->end(),
                   [](const netlink::Route& a, const netlink::Route& b) { return a.priority < b.priority; });
  for (const auto& r : *routes) {
    if (!nl_->LinkByIndex(r.ifindex)) continue;
    return r.gateway.empty() ? statetree::IPBytes{} : statetree::ParseIP(r.gateway);
  }
  return {};
}

AttrsRead HostNet::NetDevAttrsFromLink(const std::string& device) {
  AttrsRead out;
  auto link = nl_->LinkByName(device);
  if (!link) {
    out.Err = link.error();
    return out;
  }
  out.Link = *link;
  NetDevAttrs& a = out.Attrs;
  if (context_ && context_->DesireTree) {
    if (auto d = context_->DesireTree->FindNodeByName(device)) {
      if (auto da = d->AttrsView()) a.Number = da->Number;
    }
  }
  a.State = DevStateFromNetLink(link->operState);
  a.Type = NetDevTypeFromNetLink(*link);
  if (!link->mac.empty()) {
    if (auto mac = statetree::ParseMAC(link->mac)) a.Mac = *mac;
  }
  if (auto v4 = nl_->ListAddrs(AF_INET, link->index)) {
    for (const auto& addr : *v4) a.IPv4Addrs.push_back(ToIPAddress(addr));
  } else {
    out.Err = v4.error();
  }
  if (auto v6 = nl_->ListAddrs(AF_INET6, link->index)) {
    for (const auto& addr : *v6) {
      if (netlink::IsGlobalUnicast(addr.ip)) a.IPv6Addrs.push_back(ToIPAddress(addr));
    }
  } else if (!out.Err) {
    out.Err = v6.error();
  }
  a.Gateway4 = GetGateway(4, *link);
  a.Gateway6 = GetGateway(6, *link);
  if (a.Type == statetree::NETDEV_VLAN) a.VlanId = link->vlanId;

  NodePtr existing = context_ && context_->RealTree ? context_->RealTree->FindNodeByName(device) : nullptr;
  if (auto ea = existing ? existing->AttrsView() : nullptr) {
    a.RuntimeStatus = ea->RuntimeStatus;
    a.IPv4Connected = ea->IPv4Connected;
    a.IPv6Connected = ea->IPv6Connected;
  } else if (auto st = LoadDeviceRuntimeStatus(device)) {
    a.RuntimeStatus = *st;
  }
  if (a.IPv4Addrs.empty()) a.IPv4Connected = false;
  if (a.IPv6Addrs.empty()) a.IPv6Connected = false;
  return out;
}

AttrsRead HostNet::NetDevAttrsFromEthernet(const std::string& device) {
  AttrsRead out = NetDevAttrsFromLink(device);
  if (!out.Link) return out;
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
    if (!ppp_) {
      AttrsRead out = NetDevAttrsFromLink(device);
      if (!out.Err) out.Err = Error{"PPPoE sessions are not handled"};
      return out;
    }
    return ppp_->NetDevAttrsFromPpp(device);
  }
  return NetDevAttrsFromEthernet(device);
}

std::optional<netlink::Link> HostNet::ParentLink(const netlink::Link& link) {
  if (IsPppName(link.name)) return ppp_ ? ppp_->BackendDeviceOfPpp(link.name) : std::nullopt;
  // A port has no parent; the lower index of a veth end names its peer.
  if (link.parentIndex == 0 || NetDevTypeFromNetLink(link) == statetree::NETDEV_ETH) return std::nullopt;
  auto parent = nl_->LinkByIndex(link.parentIndex);
  if (!parent) return std::nullopt;
  return *parent;
}

// --- HostNet: refresh ---

void HostNet::OnRefreshRealTree(const Event& ev) {
  if (!context_ || !context_->RealTree) return;
  const bool* flag = std::any_cast<bool>(&ev.Data);
  const std::string byUser = flag && *flag ? "" : Name;

  auto fresh = statetree::NewStateTree("real", nullptr);
  auto roots = LoadRootDevices();
  std::sort(roots.begin(), roots.end());

  auto links = nl_->ListLinks();
  if (!links) {
    logger_.Errorf("refresh error, can not get links: {}", links.error().text);
    return;
  }
  auto nm = newNetMgr_();
  if (!nm) {
    netMgr_.reset();
    logger_.Errorf("refresh error, NetworkManager is not available: {}", nm.error().text);
    return;
  }
  netMgr_ = std::move(*nm);

  auto attrsOf = [&](const std::string& name) {
    AttrsRead r = ReadAttrs(name);
    if (r.Err) logger_.Errorf("refresh error, can not get device {} attrs: {}", name, r.Err->text);
    return r.Attrs;
  };

  std::vector<netlink::Link> pending = std::move(*links);
  int added = 1;
  while (added > 0 && !pending.empty()) {
    added = 0;
    std::vector<netlink::Link> next;
    for (const auto& link : pending) {
      auto type = NetDevTypeFromNetLink(link);
      if (type == statetree::NETDEV_UNSPEC) continue;
      const bool isPpp = IsPppName(link.name);
      if (!isPpp && (link.parentIndex == 0 || type == statetree::NETDEV_ETH)) {
        if (!std::binary_search(roots.begin(), roots.end(), link.name)) continue;
        NetDevAttrs a = attrsOf(link.name);
        a.Type = statetree::NETDEV_ETH;
        if (fresh->AddNode(nullptr, link.name, statetree::NODE_NETDEV, a, "")) ++added;
        continue;
      }
      auto parent = ParentLink(link);
      NodePtr parentNode = parent ? fresh->FindNodeByName(parent->name) : nullptr;
      if (!parentNode) {
        next.push_back(link);
        continue;
      }
      if (fresh->AddNode(parentNode, link.name, statetree::NODE_NETDEV, attrsOf(link.name), "")) ++added;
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
          NodePtr under = parent ? real.FindNodeByName(parent->Name()) : nullptr;
          auto attrs = n->AttrsView();
          if (under && attrs) (void)real.AddNode(under, n->Name(), n->Type(), *attrs, byUser);
          return false;
        });
        break;
      case statetree::NODE_CHANGE_REMOVED: {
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
}

// --- HostNet: link events ---

void HostNet::OnSysLinkEvent(const Event& ev) {
  const auto* update = std::any_cast<netlink::LinkUpdate>(&ev.Data);
  if (!update || !context_ || !context_->RealTree) return;
  auto& real = *context_->RealTree;
  const std::string& device = update->link.name;
  NodePtr node = real.FindNodeByName(device);

  if (ev.Type == "sys_link_del") {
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

Result<> HostNet::StartMonitor() {
  auto links = nl_->ListLinks();
  if (links) {
    for (const auto& l : *links) linkTrack_[l.name] = l.operState == netlink::OPER_UP ? 1 : 0;
  }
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
  auto type = TrackLinkUpdate(linkTrack_, update);
  if (!type || !context_ || !context_->Queue) return;
  (void)context_->Queue->PushEvent(
      {.From = Name, .To = "me", .Type = *type, .Desc = LinkEventDesc(update), .Data = update});
}

}  // namespace qel::hostnet
