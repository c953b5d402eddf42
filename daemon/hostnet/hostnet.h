#pragma once
// The host network module ("hostnet"): carries out the reconciler's events
// on the host (creating, changing, renaming and removing Ethernet, VLAN and
// MAC-VLAN devices through NetworkManager and rtnetlink), keeps the real
// tree (full refreshes and a link monitor) and answers the rename request of
// the control API.
//
// Threading: every handler runs on the event-queue dispatch thread. The
// link monitor runs on the rtnetlink subscription's own thread; it touches
// only the link track (listing the links afresh after lost notifications)
// and posts events.
//
// Sources: hostnet.cpp (events, rename, device lifecycle), refresh.cpp
// (attribute readers, real-tree refresh), linkmonitor.cpp (link monitor),
// realtree.cpp (pure mapping and the state files).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "eventqueue/reply_chan.h"
#include "hostnet/networkmanager.h"
#include "hostnet/realtree.h"
#include "netlink/rtnetlink.h"
#include "statetree/statetree.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::hostnet {

inline constexpr const char* HOSTNET_NAME = eventqueue::MODULE_HOSTNET;
// "zn-net-<MAC hex without separators>" rule that keeps a renamed port's
// name across reboots.
inline constexpr const char* UDEV_RULE_DIR = "/etc/udev/rules.d/";
// A line's default routes carry the metric number + ROUTE_METRIC_BASE.
inline constexpr int ROUTE_METRIC_BASE = 400;
// How long the rename API waits for the dispatch thread's answer.
inline constexpr std::chrono::seconds RENAME_REPLY_TIMEOUT{20};
// After the module acts on a device, the device's changes count as the
// module's own doing until the device reaches its desired state, and for at
// most this long.
inline constexpr std::chrono::seconds SETTLE_LIMIT{30};

// "/etc/udev/rules.d/80-zn-net-<mac hex>.rules" and its one-line content.
std::string UdevRulePath(const std::string& mac);
std::string UdevRuleContent(const std::string& mac, const std::string& name);

// Data of "change_ether_name": current name, new name.
using RenameRequest = std::pair<std::string, std::string>;

// Extra of "change_ether_name": the reply channel and who owns the request.
// The handler claims it before it touches the link; a caller that gives up
// waiting withdraws it first, and a withdrawn rename never runs. Whichever
// comes first wins.
class RenameTicket {
 public:
  eventqueue::ReplyChan Reply;
  bool Claim() { return Settle(CLAIMED); }
  bool Withdraw() { return Settle(WITHDRAWN); }

 private:
  enum : int { PENDING, CLAIMED, WITHDRAWN };
  bool Settle(int to) {
    int from = PENDING;
    return state_.compare_exchange_strong(from, to);
  }
  std::atomic<int> state_{PENDING};
};

// Kernel parameters by their sysctl names. The system's reader and writer
// use the parameter's file under /proc/sys directly: no process per read or
// write, as the refresh reads one per device and IP settings and the IPv6
// switches write some per device.
struct SysctlOps {
  std::function<Result<std::string>(const std::string& name)> Read;
  std::function<Result<>(const std::string& name, const std::string& value)> Write;
  static SysctlOps System();
};

// What a device read returns: the attributes read so far, the link when it
// was found, and the first failure.
struct AttrsRead {
  statetree::NetDevAttrs Attrs;
  std::optional<netlink::Link> Link;
  std::optional<Error> Err;
};

class HostNet;

// PPPoE sessions plug into the module here. Without one, PPPoE nodes of the
// trees and ppp links of the kernel are logged and left alone.
class PppSessions {
 public:
  virtual ~PppSessions() = default;
  // The carrier link of the session's pppd, or none.
  virtual std::optional<netlink::Link> BackendDeviceOfPpp(const std::string& device) = 0;
  // Attributes of a session device (kernel facts plus the pppd's own).
  virtual AttrsRead NetDevAttrsFromPpp(const std::string& device) = 0;
  virtual void CreatePpp(const statetree::NodePtr& desired) = 0;
  virtual void ChangePPP(const statetree::NodePtr& desired, statetree::NodeAttrsMask mask) = 0;
  // Stops the session and takes its node out of the real tree. The unit is
  // stopped off the dispatch thread: done gets the outcome (the refusal or
  // the stop's result) on the dispatch thread once it is known.
  using RemoveDone = std::function<void(const Result<>&)>;
  virtual void RemovePpp(const statetree::NodePtr& real, RemoveDone done) = 0;
  // "start" (after the module's own start), "ppp_ip_up", "ppp_redial" and
  // "check_reconnect".
  virtual void Notify(HostNet& net, const eventqueue::Event& ev) = 0;
};

using NetMgrFactory = std::function<Result<std::unique_ptr<NetworkManagerWrapper>>()>;

struct HostNetOptions {
  std::shared_ptr<netlink::Netlink> Netlink;  // required
  NetMgrFactory NewNetMgr;                    // default: the system D-Bus
  SysctlOps Sysctl;                           // default: SysctlOps::System()
  std::shared_ptr<util::Clock> Clock;         // default: the system clock
  std::shared_ptr<PppSessions> Ppp;           // may be null
  std::chrono::milliseconds RenameReplyTimeout = RENAME_REPLY_TIMEOUT;
};

class HostNet : public eventqueue::Subscriber {
 public:
  explicit HostNet(HostNetOptions opts);
  ~HostNet() override;
  HostNet(const HostNet&) = delete;
  HostNet& operator=(const HostNet&) = delete;

  // On the host's own rtnetlink and system D-Bus.
  // The host's netlink and PPPoE sessions; ppp replaces the default ones.
  static Result<std::shared_ptr<HostNet>> NewHostNet(std::shared_ptr<PppSessions> ppp = nullptr);

  const std::string Name = HOSTNET_NAME;

  void Notify(const eventqueue::Event& ev) override;

  // Event handlers.
  void OnStart(const eventqueue::Event& ev);
  void OnAddNode(const eventqueue::Event& ev);
  void OnChangeDevAttrs(const eventqueue::Event& ev);
  void OnRemoveNode(const eventqueue::Event& ev);
  void OnReconcileEnd(const eventqueue::Event& ev);
  void OnChangeEthernetName(const eventqueue::Event& ev);
  void OnRefreshRealTree(const eventqueue::Event& ev);
  void OnSysLinkEvent(const eventqueue::Event& ev);
  // Re-reads the managed devices whose addresses or default routes changed.
  void OnSysIPChange(const eventqueue::Event& ev);

  // Device lifecycle; each logs its own failures.
  void AddEthDev(const statetree::NodePtr& desired);
  void CreateVlanDev(const statetree::NodePtr& desired);
  void CreateMacVlanDev(const statetree::NodePtr& desired);
  void ChangeDevice(const statetree::NodePtr& desired, statetree::NodeAttrsMask mask);
  Result<> UninitEthDev(const statetree::NodePtr& real);
  Result<> RemoveDevice(const statetree::NodePtr& real);
  // MAC, IP layer and up/down state of a device through NetworkManager.
  // Every step is tried; the error names the device and each step that
  // failed with its reason.
  Result<> ApplyDesiredConfigToSystem(const statetree::NodePtr& desired, statetree::NodeAttrsMask mask);
  // Addresses, methods, gateways and route metric of the bits set in both
  // masks, then reverse-path filtering; the error names the device and each
  // failed step ("IPv4 method: ...; rp_filter: ...").
  Result<> ApplyIPLayerConfig(const std::string& device, statetree::NodeAttrsMask mask,
                              const statetree::NetDevAttrs& attrs);
  // Down, rename, up, udev rule; refuses a name that is not a valid
  // interface name before touching the link. Returns the rename's result.
  Result<> ChangeEthernetName(const netlink::Link& link, const std::string& name);

  // Attribute readers.
  AttrsRead NetDevAttrsFromLink(const std::string& device);
  AttrsRead NetDevAttrsFromEthernet(const std::string& device);
  // Gateway of the lowest-metric default route through link (version 4 or
  // 6); empty when none.
  statetree::IPBytes GetGateway(int version, const netlink::Link& link);

  // Link monitor.
  Result<> StartMonitor();
  void handleLinkUpdateFromSys(const netlink::LinkUpdate& update);

  // API "/hostnet/rename_device".
  api::Reply ApiChangeEtherName(const api::Request& req);

  // The NetworkManager wrapper of the last refresh, or null.
  NetworkManagerWrapper* NetMgr() const { return netMgr_.get(); }
  const std::shared_ptr<appctx::AppContext>& Context() const { return context_; }
  netlink::Netlink& Nl() const { return *nl_; }
  const log::Logger& Logger() const { return logger_; }

 private:
  // The parent link of a stacked device or session; none for a port.
  std::optional<netlink::Link> ParentLink(const netlink::Link& link);
  AttrsRead ReadAttrs(const std::string& device);
  // Fills the link track from the kernel's listing: at the monitor's start
  // and after lost notifications.
  void TrackCurrentLinks();
  // What the trees know of a device that the kernel does not: its line
  // number (desired tree), runtime status and connectivity (real tree, else
  // the runtime-status file); connectivity ends with the last address.
  void KeepTreeFacts(const std::string& device, statetree::NetDevAttrs& attrs);
  void CreateStackedDev(const statetree::NodePtr& desired, statetree::NetDevType type);
  void Post(eventqueue::Event ev);
  // The per-device IPv6 switches of the desired tree.
  void SetIPv6Switches();

  // Repairs without waiting for the timer. The module notes each device it
  // acts on (and the parent, which follows). A change the link monitor
  // sees on a device that is not settling after such an act, and that
  // leaves the device different from the desired tree, is someone else's:
  // the reconciler is asked for a pass.
  void Acting(const std::string& device);
  void CheckDrift(const std::string& device);
  // Ends the settling of a device that reached its desired state, or whose
  // time is up.
  void Settled(const std::string& device);
  bool DiffersFromDesired(const std::string& device) const;
  // Replaces a monitored device's attributes when they changed, then checks
  // for drift.
  void ApplyMonitored(const statetree::NodePtr& node, const statetree::NetDevAttrs& attrs);

  std::shared_ptr<netlink::Netlink> nl_;
  NetMgrFactory newNetMgr_;
  SysctlOps sysctl_;
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<PppSessions> ppp_;
  std::chrono::milliseconds renameTimeout_;

  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_{HOSTNET_NAME};
  std::unique_ptr<NetworkManagerWrapper> netMgr_;
  // The kernel as the running refresh read it; null outside a refresh.
  const KernelView* view_ = nullptr;
  LinkTrack linkTrack_;
  std::unique_ptr<netlink::LinkSubscription> linkSub_;
  // Links whose addresses or default routes changed, noted by the monitor
  // thread for the dispatch thread, and whether an event to look at them is
  // on its way.
  std::mutex ipMu_;
  std::set<int> ipChanged_;
  bool ipPosted_ = false;
  // Devices the module acted on, until when their changes are its own.
  std::map<std::string, util::Clock::time_point> settling_;
  // Waits out the pause before the IPv6 switches of a round.
  std::jthread ipv6Timer_;
};

}  // namespace qel::hostnet
