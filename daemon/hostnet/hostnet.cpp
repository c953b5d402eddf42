// The host network module: event table, start, the rename API and the
// device lifecycle (add, change, remove and the per-device IPv6 switch).
#include "hostnet/hostnet.h"
#include "hostnet/ppp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "eventqueue/reply_chan.h"
#include "util/ifname.h"
#include "netlink/libnl_netlink.h"
#include "util/cmd.h"
#include "util/io.h"

namespace qel::hostnet {

using eventqueue::Event;
using statetree::NetDevAttrs;
using statetree::NodeAttrsMask;
using statetree::NodePtr;

namespace {

// AddEthDev and ChangeDevice clear these bits from their masks, so a change that touches nothing
// but connectivity ends up as zero and writes no settings.
constexpr NodeAttrsMask CONNECTIVITY_BITS =
    statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED;

// Gives the MAC without colons and in lower case, so "AA:BB:0C:00:11:22" becomes "aabb0c001122".
// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string MacHex(const std::string& mac) {
  std::string out;
  for (char c : mac) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The pointer form of any_cast gives nullptr for a payload of another type instead of throwing. A
// malformed event therefore looks like one without a node, and the handlers drop it.
NodePtr NodeOf(const Event& ev) {
  const auto* n = std::any_cast<NodePtr>(&ev.Data);
  return n ? *n : nullptr;
}

}  // namespace

// There is one file per MAC, whatever its spelling: "AA:BB:0C:00:11:22" and its lower case form
// both give "80-zn-net-aabb0c001122.rules". A second rename of the same card thus replaces its
// rule instead of adding a rival one.
std::string UdevRulePath(const std::string& mac) {
  return fmt::format("{}80-zn-net-{}.rules", UDEV_RULE_DIR, MacHex(mac));
}

// Unlike the file name, the rule keeps the colons and only lowers the case, because udev compares
// the text with the kernel's lower case address attribute. The doubled braces are fmt escapes, so
// ATTR{{address}} comes out as ATTR{address}. The name goes in unescaped; ChangeEthernetName
// checks it before calling this.
std::string UdevRuleContent(const std::string& mac, const std::string& name) {
  std::string lower;
  for (char c : mac) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format(
      "ACTION==\"add\", SUBSYSTEM==\"net\", DRIVERS==\"?*\", ATTR{{type}}==\"1\", ATTR{{address}}==\"{}\", "
      "NAME=\"{}\"\n",
      lower, name);
}

SysctlOps SysctlOps::System() {
  return {.Read = [](const std::string& n) -> Result<std::string> {
            auto path = SysctlPath(n);
            if (!path) return std::unexpected(path.error());
            auto text = util::ReadFile(*path);
            if (!text) return std::unexpected(text.error());
            // The kernel ends a value with a newline. Trimming it lets callers compare the result
            // with plain text, as SetIPv6Switches does with "0" and "1".
            return util::TrimSpace(*text);
          },
          .Write = [](const std::string& n, const std::string& v) -> Result<> {
            auto path = SysctlPath(n);
            if (!path) return std::unexpected(path.error());
            // A parameter file exists or the parameter does not: never create.
            int fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return Fail(fmt::format("can not write kernel parameter {}: {}", n, std::strerror(errno)));
            std::string text = v + "\n";
            ssize_t written = ::write(fd, text.data(), text.size());
            // errno is saved here because close may overwrite it before the message is built.
            int err = errno;
            ::close(fd);
            // One test covers both failures: -1 and a short count each differ from the size. The
            // saved errno only means something for -1, hence the choice of text below.
            if (written != static_cast<ssize_t>(text.size())) {
              return Fail(fmt::format("can not write kernel parameter {}: {}", n,
                                      written < 0 ? std::strerror(err) : "short write"));
            }
            return {};
          }};
}

// Options left empty get working defaults in the body, apart from two: the netlink handle is
// required, since it is used without a check, while the PPP handler may stay null and is tested at
// each use.
HostNet::HostNet(HostNetOptions opts)
    : nl_(std::move(opts.Netlink)),
      newNetMgr_(std::move(opts.NewNetMgr)),
      sysctl_(std::move(opts.Sysctl)),
      clock_(std::move(opts.Clock)),
      ppp_(std::move(opts.Ppp)),
      renameTimeout_(opts.RenameReplyTimeout) {
  if (!newNetMgr_) newNetMgr_ = [] { return NewNetworkManagerWapper(); };
  // The pair is replaced as a whole when either half is missing, so reads and writes never go to
  // different backends.
  if (!sysctl_.Read || !sysctl_.Write) sysctl_ = SysctlOps::System();
  if (!clock_) clock_ = util::DefaultClock();
}

HostNet::~HostNet() {
  // Assigning an empty jthread asks the running timer to stop and joins it. The timer's lambda
  // uses clock_ through this, so it has to be finished before the members are destroyed.
  linkSub_.reset();
  ipv6Timer_ = {};
}

// A failure to open netlink is returned before anything is built. A null ppp is replaced with a
// PppManager here, whereas the constructor itself accepts null and then goes without PPPoE.
Result<std::shared_ptr<HostNet>> HostNet::NewHostNet(std::shared_ptr<PppSessions> ppp) {
  auto nl = netlink::LibnlNetlink::Open();
  if (!nl) return std::unexpected(nl.error());
  return std::make_shared<HostNet>(HostNetOptions{.Netlink = std::shared_ptr<netlink::Netlink>(std::move(*nl)),
                                                  .Ppp = ppp ? std::move(ppp) : std::make_shared<PppManager>()});
}

// Routes by the event's type string; a type that is not listed is ignored. The PPP events are
// passed on together with this object, so that the session code can work through it.
void HostNet::Notify(const Event& ev) {
  const std::string& t = ev.Type;
  if (t == eventqueue::EVENT_START) {
    OnStart(ev);
  } else if (t == eventqueue::EVENT_RECONCILE_ADD_NODE) {
    OnAddNode(ev);
  } else if (t == eventqueue::EVENT_RECONCILE_CHANGE_ATTRS) {
    OnChangeDevAttrs(ev);
  } else if (t == eventqueue::EVENT_RECONCILE_REMOVE_NODE) {
    OnRemoveNode(ev);
  } else if (t == eventqueue::EVENT_RECONCILE_END) {
    OnReconcileEnd(ev);
  } else if (t == eventqueue::EVENT_CHANGE_ETHER_NAME) {
    OnChangeEthernetName(ev);
  } else if (t == eventqueue::EVENT_REFRESH_REAL_TREE) {
    OnRefreshRealTree(ev);
  } else if (t == eventqueue::EVENT_SYS_LINK_NEW || t == eventqueue::EVENT_SYS_LINK_DEL ||
             t == eventqueue::EVENT_SYS_LINK_CHANGE) {
    OnSysLinkEvent(ev);
  } else if (t == eventqueue::EVENT_SYS_IP_CHANGE) {
    OnSysIPChange(ev);
  } else if (t == eventqueue::EVENT_PPP_IP_UP || t == eventqueue::EVENT_PPP_REDIAL ||
             t == eventqueue::EVENT_CHECK_RECONNECT) {
    if (ppp_) ppp_->Notify(*this, ev);
  }
}

// Stamps the sender over whatever the caller put in From. Before the start event has supplied a
// context, or without a queue, the event is dropped, and a failed push is not reported either.
void HostNet::Post(Event ev) {
  ev.From = Name;
  if (context_ && context_->Queue) (void)context_->Queue->PushEvent(std::move(ev));
}

void HostNet::OnStart(const Event& ev) {
  const auto* ctx = std::any_cast<std::shared_ptr<appctx::AppContext>>(&ev.Data);
  if (!ctx || !*ctx) return;
  // The context is stored before the monitor, the API handler and the PPP code are set up, so each
  // of them finds it in place. A monitor that fails to start is only logged, and the rest of the
  // start goes on.
  context_ = *ctx;
  if (auto r = StartMonitor(); !r) logger_.Errorf("Error: Can not start link monitor: {}", r.error().text);
  if (context_->ApiService) {
    context_->ApiService->RegisterSimpleHandler("/hostnet/rename_device",
                                                [this](const api::Request& req) { return ApiChangeEtherName(req); });
  }
  if (ppp_) ppp_->Notify(*this, ev);
}

// --- rename ---

api::Reply HostNet::ApiChangeEtherName(const api::Request& req) {
  auto src = req.query.find("src");
  if (src == req.query.end()) return api::Reply::Failed("src dev is not provided");
  auto dst = req.query.find("dst");
  // A missing dst is turned into an empty name, so it meets the same name check as a bad one and
  // needs no branch of its own.
  std::string newName = dst == req.query.end() ? "" : dst->second;
  // The new name ends up in a udev rule file: refuse anything that is not
  // an interface name before the request reaches the link.
  if (!util::IsValidInterfaceName(newName)) return api::Reply::Failed("invalid device name: " + newName);
  auto queue = context_ ? context_->Queue : nullptr;
  if (!queue) return api::Reply::Failed("can not rename device: the event queue is not ready");
  // The ticket is shared between this waiting thread and the queue's handler. Shared ownership
  // matters because either side may finish first: after a timeout the event can still be queued
  // and will look at the ticket later.
  auto ticket = std::make_shared<RenameTicket>();
  Event ev{.From = Name,
           .To = eventqueue::TO_ME,
           .Type = eventqueue::EVENT_CHANGE_ETHER_NAME,
           .Desc = fmt::format("rename {} to {}", src->second, newName),
           .Data = RenameRequest{src->second, newName},
           .Extra = ticket};
  // With the push refused, no handler will ever answer the ticket, so waiting on it would only use
  // up the timeout.
  if (auto r = queue->PushQuickEvent(std::move(ev)); !r) {
    return api::Reply::Failed("can not rename device: the request queue is full");
  }
  auto reply = ticket->Reply.Receive(renameTimeout_);
  // A caller told that the rename failed must not see it happen later.
  if (!reply && ticket->Withdraw()) return api::Reply::Failed("can not rename device: no answer in time");
  // The rename started just as the wait ended: its outcome follows.
  if (!reply) reply = ticket->Reply.Receive(renameTimeout_);
  // The second wait has a limit too. With a timeout of 5 seconds a caller could be held for about
  // 10, and is then told that the rename is still running rather than that it failed.
  if (!reply) return api::Reply::Failed("can not rename device: no answer in time, the rename is still running");
  // There are two layers here: the outer optional says whether an answer came at all, and the
  // inner one carries the error. An answer with an empty inner value means success.
  if (*reply) return api::Reply::Failed(reply->value().text);
  return api::Reply{api::SimpleResponse{0, "OK", std::nullopt}, std::nullopt};
}

// Runs the queued rename and answers through the ticket in the event's Extra. An event without a
// ticket is carried out just the same, only with nobody to answer.
void HostNet::OnChangeEthernetName(const Event& ev) {
  const auto* req = std::any_cast<RenameRequest>(&ev.Data);
  const auto* ticketp = std::any_cast<std::shared_ptr<RenameTicket>>(&ev.Extra);
  std::shared_ptr<RenameTicket> ticket = ticketp ? *ticketp : nullptr;
  // Claim is the counterpart of Withdraw in ApiChangeEtherName and has to come before the link is
  // touched. Once the caller has been told that the rename failed, the claim is refused and the
  // interface keeps its name.
  if (ticket && !ticket->Claim()) {
    logger_.Warnf("rename of device {} to {} is withdrawn: its caller stopped waiting", req ? req->first : "",
                  req ? req->second : "");
    return;
  }
  // Each return below sends an answer first. A new exit path without one would leave the API
  // caller waiting until its timeouts run out.
  auto reply = [&](std::optional<Error> e) {
    if (ticket) ticket->Reply.Send(std::move(e));
  };
  if (!req) {
    reply(Error{"can not rename device: bad request"});
    return;
  }
  auto link = nl_->LinkByName(req->first);
  if (!link) {
    logger_.Errorf("can not rename device: {}, {}", req->first, link.error().text);
    reply(Error{fmt::format("can not rename device: {}", req->first)});
    return;
  }
  if (auto r = ChangeEthernetName(*link, req->second); !r) {
    logger_.Errorf("can not rename device: {}, {}", req->first, r.error().text);
    reply(r.error());
    return;
  }
  reply(std::nullopt);
}

// Takes the link down, renames it and brings it up again, since Linux can refuse to rename an
// interface that is up. All three calls use the index, which a rename does not change. The result
// tells only whether the rename worked; trouble with down, up or the rule file is just logged.
Result<> HostNet::ChangeEthernetName(const netlink::Link& link, const std::string& name) {
  if (!util::IsValidInterfaceName(name)) return Fail("invalid device name: " + name);
  logger_.Infof("Change device [{}] to new name [{}]", link.name, name);
  // Both names are given to Acting before the link is touched, as the interface carries the old
  // one until the rename and the new one afterwards.
  Acting(link.name);
  Acting(name);
  if (auto r = nl_->SetLinkDown(link.index); !r) {
    logger_.Errorf("can not set link [{}] down: {}", link.name, r.error().text);
  }
  auto renamed = nl_->RenameLink(link.index, name);
  if (!renamed) logger_.Errorf("can not set link [{}] name: {}", link.name, renamed.error().text);
  if (auto r = nl_->SetLinkUp(link.index); !r) {
    logger_.Errorf("can not set link [{}] up: {}", link.name, r.error().text);
  }
  std::string path = UdevRulePath(link.mac);
  if (auto r = util::WriteFileAtomic(path, UdevRuleContent(link.mac, name), HOSTNET_FILE_MODE); !r) {
    logger_.Errorf("can not save link name to file {}: {}", path, r.error().text);
  }
  if (!renamed) return std::unexpected(renamed.error());
  return {};
}

// --- reconcile events ---

void HostNet::OnAddNode(const Event& ev) {
  NodePtr node = NodeOf(ev);
  // The device type comes from the desired node, as the real tree need not hold the device yet. A
  // node without attributes has no type to go by and is skipped.
  auto attrs = node ? node->AttrsView() : nullptr;
  if (!attrs) return;
  logger_.Infof("Add Device: [{}]", node->Name());
  switch (attrs->Type) {
    case statetree::NETDEV_ETH: AddEthDev(node); break;
    case statetree::NETDEV_VLAN: CreateVlanDev(node); break;
    case statetree::NETDEV_MACVLAN: CreateMacVlanDev(node); break;
    case statetree::NETDEV_PPPOE:
      if (ppp_) {
        ppp_->CreatePpp(node);
      } else {
        logger_.Errorf("can not create {}: PPPoE sessions are not handled", node->Name());
      }
      break;
    default: break;
  }
}

void HostNet::OnChangeDevAttrs(const Event& ev) {
  NodePtr node = NodeOf(ev);
  if (!node || !context_) return;
  const auto* maskp = std::any_cast<NodeAttrsMask>(&ev.Extra);
  // A missing mask counts as 0, meaning nothing changed. ChangeDevice still runs then, and it
  // makes a lost profile anew even for a zero mask.
  NodeAttrsMask mask = maskp ? *maskp : 0;
  // The type is taken from the real tree's node, while the new settings come from the desired node
  // in the event. A device that is not in the real tree cannot be changed, so the event is
  // ignored.
  NodePtr real = context_->RealTree->FindNodeByName(node->Name());
  auto attrs = real ? real->AttrsView() : nullptr;
  if (!attrs) {
    logger_.Warnf("can not find [{}] in real tree, ignore change event", node->Name());
    return;
  }
  switch (attrs->Type) {
    case statetree::NETDEV_ETH:
    case statetree::NETDEV_VLAN:
    case statetree::NETDEV_MACVLAN: ChangeDevice(node, mask); break;
    case statetree::NETDEV_PPPOE:
      if (ppp_) {
        ppp_->ChangePPP(node, mask);
      } else {
        logger_.Errorf("can not change {}: PPPoE sessions are not handled", node->Name());
      }
      break;
    default: break;
  }
}

void HostNet::OnRemoveNode(const Event& ev) {
  NodePtr node = NodeOf(ev);
  auto attrs = node ? node->AttrsView() : nullptr;
  if (!attrs) return;
  logger_.Infof("Remove Device: [{}]", node->Name());
  // The name is captured by value because the PPPoE branch hands this callback on, and it may be
  // called after this handler has returned.
  auto report = [this, name = node->Name()](const Result<>& r) {
    if (!r) logger_.Errorf("can not remove device [{}]: {}", name, r.error().text);
  };
  switch (attrs->Type) {
    case statetree::NETDEV_ETH: report(UninitEthDev(node)); break;
    case statetree::NETDEV_VLAN:
    case statetree::NETDEV_MACVLAN: report(RemoveDevice(node)); break;
    case statetree::NETDEV_PPPOE:
      // The session's stop reports when it has run.
      if (ppp_) {
        ppp_->RemovePpp(node, report);
      } else {
        report(Fail("PPPoE sessions are not handled"));
      }
      break;
    // Adding and changing pass over other types silently; a removal that is not carried out is
    // reported.
    default: report(Fail("unknown device type: " + statetree::NetDevTypeString(attrs->Type))); break;
  }
}

void HostNet::OnReconcileEnd(const Event&) {
  logger_.Infof("Update the disable ipv6 status...");
  // The switches follow a second later, once the round's activations have
  // settled; the dispatch thread goes on meanwhile. A newer round takes the
  // place of a waiting one.
  auto queue = context_ ? context_->Queue : nullptr;
  if (!queue) return;
  // Replacing the old jthread asks it to stop and joins it, and its lambda returns without
  // queueing anything if the sleep was cut short. The queue is captured by value, which keeps the
  // pointer valid for the thread.
  ipv6Timer_ = std::jthread([this, queue](std::stop_token st) {
    if (!clock_->SleepFor(std::chrono::seconds(1), st)) return;
    // The timer thread does no work on the trees itself. It hands the job to the queue, where it
    // runs in turn with the events.
    queue->RunInQueue([this] { SetIPv6Switches(); }, Name);
  });
}

void HostNet::SetIPv6Switches() {
  if (!context_ || !context_->DesireTree || !context_->RealTree) return;
  // Names and methods are copied out first, so the netlink lookups and sysctl writes happen after
  // the walk of the desired tree has ended.
  std::vector<std::pair<std::string, statetree::IPGetMethod>> devices;
  context_->DesireTree->WalkTree([&](const NodePtr& n) {
    if (auto a = n->AttrsView()) devices.emplace_back(n->Name(), a->IPv6Method);
    return false;
  });
  for (const auto& [name, method] : devices) {
    // Planned devices that do not exist yet are passed over: without an interface the kernel has
    // no per-device parameter to set.
    if (!context_->RealTree->FindNodeByName(name) || !nl_->LinkByName(name)) continue;
    // The parameter is a disable switch, so the sense is inverted: IPGET_NONE gives 1, and the
    // other methods give 0. If the current value cannot be read, the write below is still tried.
    int value = method == statetree::IPGET_NONE ? 1 : 0;
    std::string key = DeviceSysctlName("net.ipv6.conf", name, "disable_ipv6");
    // Unchanged values are not written again: a write that changes one
    // takes the device's IPv6 addresses along.
    if (auto now = sysctl_.Read(key); now && *now == std::to_string(value)) continue;
    Acting(name);
    logger_.Debugf("Set net.ipv6.conf.{}.disable_ipv6={}", name, value);
    if (auto r = sysctl_.Write(key, std::to_string(value)); !r) {
      logger_.Errorf("{} ipv6 error: {}", value ? "disable" : "enable", r.error().text);
    }
  }
}

// --- device lifecycle ---

void HostNet::AddEthDev(const NodePtr& desired) {
  const std::string& name = desired->Name();
  NetDevAttrs attrs = desired->Attrs().value_or(NetDevAttrs{});
  logger_.Infof("Add ethernet [{}] into our management", name);

  auto link = nl_->LinkByName(name);
  // No interface has the wanted name, so the card is looked for by its MAC. If eth0 is wanted and
  // its MAC belongs to a link now called enp3s0, that link is renamed to eth0. Without a
  // configured MAC there is nothing to search by.
  if (!link && !attrs.Mac.empty()) {
    std::string want = statetree::MacString(attrs.Mac);
    if (auto links = nl_->ListLinks()) {
      for (const auto& l : *links) {
        if (l.mac != want) continue;
        // The cause has already been logged by ChangeEthernetName. Going on would put a profile on
        // a name that no interface carries.
        if (auto r = ChangeEthernetName(l, name); !r) return;
        // The entry from the list still holds the old name, so the link is read again. If that
        // fails, the check below ends the method.
        link = nl_->LinkByName(name);
        break;
      }
    }
  }
  if (!link) {
    logger_.Errorf("can not find dev [{}]", name);
    return;
  }

  Acting(name);
  // The mask holds what the desired node sets, not what differs from the system. When nothing is
  // left of it, no profile is made, but the device still enters the real tree below.
  NodeAttrsMask mask = attrs.AttrsMask & ~CONNECTIVITY_BITS;
  if (mask) {
    if (!netMgr_) {
      logger_.Errorf("can not create device, NetworkManager is not available");
      return;
    }
    // The new profile goes to NetworkManager whole, in one call.
    netMgr_->Hold(name);
    if (auto r = netMgr_->CreateEthernet(name); !r) {
      logger_.Errorf("can not create ethernet profile for {}: {}", name, r.error().text);
      return;
    }
    // CreateEthernet has only prepared a held profile; the Commit inside this call sends it. That
    // is why the check for the profile comes afterwards: it tells a refused profile, which ends
    // the method, from a single failed setting, which is logged.
    auto applied = ApplyDesiredConfigToSystem(desired, mask);
    if (!netMgr_->HasConnectionProfile(ConnectionProfileName(name))) {
      logger_.Errorf("can not create ethernet profile for {}: {}", name, applied ? "refused" : applied.error().text);
      return;
    }
    if (!applied) logger_.Errorf("{}", applied.error().text);
  } else {
    logger_.Debugf("ChangeMask say no any thing changed, skip");
  }

  // The real tree gets what the system reports now, not what was asked for. A read error is logged
  // and the node is added regardless. The root device list is updated only if the tree took the
  // node.
  AttrsRead real = NetDevAttrsFromEthernet(name);
  if (real.Err) logger_.Errorf("Can not get real attrs for {}, {}", name, real.Err->text);
  real.Attrs.Type = statetree::NETDEV_ETH;
  if (context_->RealTree->AddEthNode(name, real.Attrs, Name)) (void)UpdateRootDevices(OP_ADD, name);
}

void HostNet::CreateVlanDev(const NodePtr& desired) { CreateStackedDev(desired, statetree::NETDEV_VLAN); }

void HostNet::CreateMacVlanDev(const NodePtr& desired) { CreateStackedDev(desired, statetree::NETDEV_MACVLAN); }

// Shared path for VLAN and MACVLAN devices, which differ in the create call, the tree insert and
// the log texts. Every failure up to the profile check returns before the real tree is touched.
void HostNet::CreateStackedDev(const NodePtr& desired, statetree::NetDevType type) {
  const bool vlan = type == statetree::NETDEV_VLAN;
  const char* kind = vlan ? "vlan" : "macvlan";
  const std::string& name = desired->Name();
  NetDevAttrs attrs = desired->Attrs().value_or(NetDevAttrs{});
  logger_.Infof("Create {} device: {}", kind, name);

  auto desiredParent = desired->Parent();
  // The desired parent belongs to another tree, so its counterpart is looked up by name in the
  // real one. The parent must be there first: a child that arrives earlier is logged and not
  // created.
  NodePtr parent = desiredParent ? context_->RealTree->FindNodeByName(desiredParent->Name()) : nullptr;
  if (!parent) {
    logger_.Errorf("can not find parent node dev in real tree: {}", desiredParent ? desiredParent->Name() : "");
    return;
  }
  auto parentLink = nl_->LinkByName(parent->Name());
  if (!parentLink) {
    logger_.Errorf("can not find parent link dev in system: {}", parent->Name());
    return;
  }
  if (!netMgr_) {
    logger_.Errorf("can not create {} dev {}: NetworkManager is not available", kind, name);
    return;
  }
  Acting(parent->Name());
  Acting(name);
  // The new profile goes to NetworkManager whole, in one call: no
  // activation of a half-made profile.
  netMgr_->Hold(name);
  auto created = vlan ? netMgr_->CreateVlan(name, parentLink->name, attrs.VlanId, attrs.Mac)
                      : netMgr_->CreateMacVlan(name, parentLink->name, attrs.Mac);
  if (!created) {
    logger_.Errorf("can not create {} dev {}: {}", kind, name, created.error().text);
    return;
  }
  // Passing all bits is fine for a new device, because ApplyIPLayerConfig skips attributes that
  // the desired node does not set.
  auto applied = ApplyDesiredConfigToSystem(desired, statetree::NODE_ATTR_MASK_ALL);
  if (!netMgr_->HasConnectionProfile(ConnectionProfileName(name))) {
    logger_.Errorf("can not create {} dev {}: {}", kind, name, applied ? "refused" : applied.error().text);
    return;
  }
  if (!applied) logger_.Errorf("{}", applied.error().text);

  AttrsRead real = NetDevAttrsFromEthernet(name);
  if (real.Err) {
    if (vlan) {
      logger_.Errorf("Can not get real attrs for {}, {}", name, real.Err->text);
    } else {
      logger_.Errorf("can not get macvlan dev {} attrs: {}", name, real.Err->text);
    }
  }
  auto added = vlan ? context_->RealTree->AddVlanNode(parent, name, real.Attrs, Name)
                    : context_->RealTree->AddMacVlanNode(parent, name, real.Attrs, Name);
  if (!added) logger_.Errorf("can not add {} dev {} to real tree: {}", kind, name, added.error().text);
}

void HostNet::ChangeDevice(const NodePtr& desired, NodeAttrsMask mask) {
  const std::string& name = desired->Name();
  NetDevAttrs attrs = desired->Attrs().value_or(NetDevAttrs{});
  logger_.Infof("Change desired config changing to device: {}", name);

  NodePtr real = context_->RealTree->FindNodeByName(name);
  if (!real) {
    logger_.Errorf("can not find dev [{}] in real device", name);
    return;
  }
  auto link = nl_->LinkByName(name);
  if (!link) {
    logger_.Errorf("can not find dev [{}]", name);
    return;
  }
  // Filled for stacked devices only. The VLAN and MACVLAN cases below use it unchecked, which
  // holds because this block returns whenever the parent cannot be found.
  std::optional<netlink::Link> parentLink;
  if (attrs.Type != statetree::NETDEV_ETH) {
    auto desiredParent = desired->Parent();
    NodePtr parent = desiredParent ? context_->RealTree->FindNodeByName(desiredParent->Name()) : nullptr;
    if (!parent) {
      logger_.Errorf("can not find parent node dev in real tree: {}", desiredParent ? desiredParent->Name() : "");
      return;
    }
    auto pl = nl_->LinkByName(parent->Name());
    if (!pl) {
      logger_.Errorf("can not find parent link dev in system: {}", parent->Name());
      return;
    }
    parentLink = *pl;
  }
  if (!netMgr_) {
    logger_.Errorf("can not change device {}: NetworkManger is not available", name);
    return;
  }
  // This has to be asked before the create call. The answer is used twice more: to choose the
  // mask, and to treat a profile still missing after the apply as a refusal.
  const bool recreate = !netMgr_->HasConnectionProfile(ConnectionProfileName(name));
  if (recreate) {
    netMgr_->Hold(name);
    Result<> r;
    switch (attrs.Type) {
      case statetree::NETDEV_ETH: r = netMgr_->CreateEthernet(name); break;
      case statetree::NETDEV_VLAN: r = netMgr_->CreateVlan(name, parentLink->name, attrs.VlanId, attrs.Mac); break;
      case statetree::NETDEV_MACVLAN: r = netMgr_->CreateMacVlan(name, parentLink->name, attrs.Mac); break;
      default: r = Fail("unknown dev type: " + statetree::NetDevTypeString(attrs.Type)); break;
    }
    if (!r) {
      logger_.Errorf("can not recover vlan dev {} profile: {}", name, r.error().text);
      return;
    }
  }
  // A profile made afresh holds none of the line's settings, whatever the
  // pass saw differ: it is written whole, as at creation.
  mask = recreate ? statetree::NODE_ATTR_MASK_ALL & ~CONNECTIVITY_BITS : mask & ~CONNECTIVITY_BITS;
  // Only an existing profile can get here with an empty mask, since a recreated one is written
  // whole. The return therefore never leaves a freshly held profile without its commit.
  if (!mask) {
    logger_.Infof("ChangeMask say no any thing changed, skip");
    return;
  }
  Acting(name);
  if (link->operState != netlink::OPER_UP) {
    if (auto r = nl_->SetLinkUp(link->index); !r) logger_.Errorf("can not UP the device: {}, {}", name, r.error().text);
  }
  auto applied = ApplyDesiredConfigToSystem(desired, mask);
  if (recreate && !netMgr_->HasConnectionProfile(ConnectionProfileName(name))) {
    logger_.Errorf("can not recover vlan dev {} profile: {}", name, applied ? "refused" : applied.error().text);
    return;
  }
  if (!applied) logger_.Errorf("{}", applied.error().text);
  // The real node takes the values read back from the system, so a setting that did not take hold
  // is not recorded as if it had.
  AttrsRead now = NetDevAttrsFromEthernet(name);
  context_->RealTree->ChangeNodeAttrs(real, now.Attrs, Name);
}

// Holds the profile, stages MAC and IP settings, commits, and only then switches the device up or
// down, so that activation works from the finished profile. A failed step does not stop the later
// ones; the texts are joined in the result, as in "MAC: x; up: y".
Result<> HostNet::ApplyDesiredConfigToSystem(const NodePtr& desired, NodeAttrsMask mask) {
  const std::string& name = desired->Name();
  if (!netMgr_) {
    std::string msg = fmt::format("can not apply diesred config to device [{}]: NetworkManager is not available ", name);
    logger_.Errorf("{}", msg);
    return Fail(msg);
  }
  NetDevAttrs attrs = desired->Attrs().value_or(NetDevAttrs{});
  std::vector<std::string> failed;
  // The settings of all steps reach NetworkManager in one write.
  netMgr_->Hold(name);
  // Only stacked devices get a MAC written. For Ethernet the configured MAC serves to find the
  // card in AddEthDev.
  if ((mask & statetree::NETDEV_ATTR_MASK_MAC) &&
      (attrs.Type == statetree::NETDEV_VLAN || attrs.Type == statetree::NETDEV_MACVLAN)) {
    if (auto r = netMgr_->UpdateMacAddress(name, attrs.Mac); !r) failed.push_back("MAC: " + r.error().text);
  }
  if (auto r = ApplyIPLayerConfig(name, mask, attrs); !r) failed.push_back(r.error().text);
  // The commit is made even if a step above failed, so the settings that were accepted still reach
  // NetworkManager.
  if (auto r = netMgr_->Commit(name); !r) failed.push_back("profile: " + r.error().text);
  if (!netMgr_->HasConnectionProfile(ConnectionProfileName(name))) {
    // A new profile that NetworkManager refused: nothing to activate.
  } else if (attrs.State == statetree::STATE_UP) {
    if (auto r = netMgr_->DeviceUp(name); !r) {
      logger_.Warnf("can not UP dev [{}] in system: {}", name, r.error().text);
      failed.push_back("up: " + r.error().text);
    }
  } else if (attrs.State == statetree::STATE_DOWN) {
    if (auto r = netMgr_->DeviceDown(name); !r) {
      logger_.Warnf("can not DOWN dev [{}] in system: {}", name, r.error().text);
      failed.push_back("down: " + r.error().text);
    }
  }
  if (failed.empty()) return {};
  return Fail(fmt::format("can not apply desired config to device [{}]: {}", name, fmt::join(failed, "; ")));
}

Result<> HostNet::ApplyIPLayerConfig(const std::string& device, NodeAttrsMask mask, const NetDevAttrs& attrs) {
  if (!netMgr_) {
    std::string msg =
        fmt::format("can not apply diesred config to device [{}]: NetworkManager is not available ", device);
    logger_.Errorf("{}", msg);
    return Fail(msg);
  }
  // Every step is tried; each failure is named in the answer.
  std::vector<std::string> failed;
  auto check = [&](const Result<>& r, std::string_view what) {
    if (!r) failed.push_back(fmt::format("{}: {}", what, r.error().text));
  };
  // An attribute is written only if the caller asks for it and the desired node sets it. With a
  // mask of all bits and a node that sets just IPv4 address and method, the IPv6 steps are skipped
  // and their default values overwrite nothing.
  auto has = [&](NodeAttrsMask bit) { return (mask & bit) && (attrs.AttrsMask & bit); };
  // Linux prefers the route with the lower metric, so a line with Number 1 wins over one with
  // Number 2 as long as both have a route to the target.
  const int metric = attrs.Number + ROUTE_METRIC_BASE;
  // Only the first address of the list is used; an empty list leaves the profile's address as it
  // is.
  if (has(statetree::NETDEV_ATTR_MASK_IPV4) && !attrs.IPv4Addrs.empty()) {
    check(netMgr_->UpdateIPStatic(device, attrs.IPv4Addrs.front(), 4), "IPv4 address");
  }
  if (has(statetree::NETDEV_ATTR_MASK_IPV6) && !attrs.IPv6Addrs.empty()) {
    check(netMgr_->UpdateIPStatic(device, attrs.IPv6Addrs.front(), 6), "IPv6 address");
  }
  // A change of method also rewrites the gateway entry. Static passes gateway and metric, DHCP
  // passes an empty gateway so that only the metric is set, and other methods leave the entry
  // alone.
  auto method = [&](int version, statetree::IPGetMethod m, const statetree::IPBytes& gw) {
    check(netMgr_->UpdateIPMethod(device, m, version), fmt::format("IPv{} method", version));
    if (m == statetree::IPGET_STATIC) {
      check(netMgr_->UpdateGateway(device, gw, metric, version), fmt::format("IPv{} gateway", version));
    } else if (m == statetree::IPGET_DHCP) {
      check(netMgr_->UpdateGateway(device, {}, metric, version), fmt::format("IPv{} route metric", version));
    }
  };
  if (has(statetree::NETDEV_ATTR_MASK_IPV4METHOD)) method(4, attrs.IPv4Method, attrs.Gateway4);
  if (has(statetree::NETDEV_ATTR_MASK_IPV6METHOD)) method(6, attrs.IPv6Method, attrs.Gateway6);
  // Needed when the gateway changes but the method does not, as the lambda above is not run then.
  // After a change to static it repeats the same values.
  if (has(statetree::NETDEV_ATTR_MASK_GW4)) {
    check(netMgr_->UpdateGateway(device, attrs.Gateway4, metric, 4), "IPv4 gateway");
  }
  if (has(statetree::NETDEV_ATTR_MASK_GW6)) {
    check(netMgr_->UpdateGateway(device, attrs.Gateway6, metric, 6), "IPv6 gateway");
  }

  // Value 2 is the kernel's loose reverse path check: a packet passes if its source is reachable
  // through any interface. With several uplinks the strict check would drop packets that arrive on
  // a line other than the best route back. This is written on every call, whatever the mask.
  if (auto r = sysctl_.Write("net.ipv4.conf.all.rp_filter", "2"); !r) {
    logger_.Errorf("can not set rp_filter: {}", r.error().text);
    failed.push_back("rp_filter of all: " + r.error().text);
  }
  // A device that NetworkManager has not made yet has no parameters of its
  // own; until it has, "all" (the kernel uses the larger of the two) holds.
  if (!nl_->LinkByName(device)) {
    logger_.Debugf("device {} not there yet, its rp_filter follows all", device);
  } else if (auto r = sysctl_.Write(DeviceSysctlName("net.ipv4.conf", device, "rp_filter"), "2"); !r) {
    logger_.Errorf("can not set rp_filter of {}: {}", device, r.error().text);
    failed.push_back("rp_filter: " + r.error().text);
  }
  if (failed.empty()) return {};
  return Fail(fmt::format("can not apply IP settings to device [{}]: {}", device, fmt::join(failed, "; ")));
}

// The network card itself stays; its profile, tree node and runtime status go. Children are
// checked before anything is changed. A profile that cannot be deleted is only logged, and the
// result is that of the tree removal.
Result<> HostNet::UninitEthDev(const NodePtr& real) {
  const std::string& name = real->Name();
  logger_.Infof("Remove ethernet [{}] from real tree", name);
  if (real->HasChildren()) return Fail("it has children devices.");
  Acting(name);
  if (netMgr_) {
    if (auto r = netMgr_->DeleteConnectionProfile(ConnectionProfileName(name)); !r) {
      logger_.Warnf("can not delete ethernet profile: {}: {}", name, r.error().text);
    }
  } else {
    logger_.Errorf("can not uninit device, NetworkManager is not available");
  }
  auto removed = context_->RealTree->RemoveNode(real, Name);
  if (removed) (void)UpdateRootDevices(OP_REMOVE, name);
  RemoveDeviceRuntimeStatus(name);
  return removed;
}

// Tries NetworkManager first and deletes the link directly if it is still there. Success is judged
// by the link being gone, not by the calls: if NetworkManager reports an error but no such link
// exists, the node is removed all the same.
Result<> HostNet::RemoveDevice(const NodePtr& real) {
  const std::string& name = real->Name();
  if (real->HasChildren()) return Fail(fmt::format("ignore remove the device: {}, it has children devices", name));
  Acting(name);
  // Keeps the latest error to explain a link that survives both attempts. It is not returned when
  // the link is gone.
  std::optional<Error> last;
  if (netMgr_) {
    if (auto r = netMgr_->RemoveDevice(name); !r) {
      logger_.Warnf("can not remove dev {}: {}", name, r.error().text);
      last = r.error();
      // The profile must go even when NetworkManager no longer knows the
      // device, or its autoconnect would bring the device back.
      (void)netMgr_->DeleteConnectionProfile(ConnectionProfileName(name));
    }
  } else {
    logger_.Warnf("can not remove dev {}: NetworkManager is not available", name);
    last = Error{"NetworkManager is not available"};
  }
  if (auto link = nl_->LinkByName(name)) {
    logger_.Infof("try directly remove the device: {}", name);
    if (auto r = nl_->DeleteLink(link->index); !r) {
      logger_.Warnf("can not remove dev {}: {}", name, r.error().text);
      last = r.error();
    }
  }
  // While the link exists its node stays in the real tree, which keeps the tree in line with the
  // system. If no step reported an error, a general text is used.
  if (nl_->LinkByName(name)) return std::unexpected(last.value_or(Error{"the device still exists: " + name}));
  auto removed = context_->RealTree->RemoveNode(real, Name);
  RemoveDeviceRuntimeStatus(name);
  return removed;
}

}  // namespace qel::hostnet
