#pragma once
// Pieces of the real-tree upkeep that need no module state: how kernel links,
// addresses and routes map onto device attributes, the root-device file, the
// per-device runtime-status files and the link monitor's posting rule.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netlink/nl_types.h"
#include "statetree/netdev.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace qel::hostnet {

// The physical ports the daemon took under management, blank-separated on
// one line without a line end.
inline constexpr const char* ROOT_DEVICES_CACHE_FILE = "/opt/zuno/qel-network/data/root_devices_cache";
// One JSON file per device with its up time and public addresses.
inline constexpr const char* RUNTIME_STATUS_DIR = "/dev/shm/qel-network/rtstatus/";
inline constexpr mode_t HOSTNET_FILE_MODE = 0660;

// Kernel message types of link notifications.
inline constexpr uint16_t RTM_NEWLINK_TYPE = 16;
inline constexpr uint16_t RTM_DELLINK_TYPE = 17;

// Device type of a link: plain hardware ("device") is an Ethernet port, and so
// is a veth end (the stand-in for a port on virtual boxes and in the lab);
// "vlan", "macvlan" and "ppp" map to their types; anything else is
// NETDEV_UNSPEC and stays out of the real tree.
statetree::NetDevType NetDevTypeFromNetLink(const netlink::Link& link);
// up -> STATE_UP; notpresent, down, lowerlayerdown, dormant -> STATE_DOWN;
// unknown, testing and anything else -> STATE_UNSPEC.
statetree::DevState DevStateFromNetLink(uint8_t operState);

// Kernel parameter name of a device setting: "." in the device name becomes
// "/" (net.ipv6.conf.eth0/100.disable_ipv6).
std::string DeviceSysctlName(const std::string& prefix, const std::string& device, const std::string& key);
// The file of a kernel parameter under /proc/sys: "." separates the parts of
// the name, "/" inside a part stands for "." (net.ipv6.conf.eth0/100.x is
// /proc/sys/net/ipv6/conf/eth0.100/x). Error for a name with an empty, "."
// or ".." part, which names no parameter.
Result<std::string> SysctlPath(std::string_view name);

// Kernel facts of one link as device attributes: state, type, MAC, the IPv4
// addresses in the kernel's order, the global-unicast IPv6 addresses, both
// gateways and the VLAN id. addrs are the link's addresses, defaults the
// default routes of the main table through it (both families).
statetree::NetDevAttrs KernelAttrs(const netlink::Link& link, const std::vector<netlink::Addr>& addrs,
                                   const std::vector<netlink::Route>& defaults,
                                   const std::function<bool(int ifindex)>& linkExists);
// The gateway of the lowest-metric default route of the version's family
// (4 or 6) whose output device still exists; the first of equal metrics
// wins. Empty when there is none or it has no gateway.
statetree::IPBytes GatewayOf(int version, const std::vector<netlink::Route>& defaults,
                             const std::function<bool(int ifindex)>& linkExists);

// What one refresh knows of the kernel, read in three dumps (links,
// addresses, main-table default routes) and looked up in memory.
class KernelView {
 public:
  KernelView(std::vector<netlink::Link> links, std::vector<netlink::Addr> addrs,
             std::vector<netlink::Route> defaults);

  // Every link in the kernel's order.
  const std::vector<netlink::Link>& Links() const { return links_; }
  const netlink::Link* LinkNamed(const std::string& name) const;
  const netlink::Link* LinkAt(int index) const;
  // The link's addresses in the kernel's order, and the single-path default
  // routes of the main table whose output device it is.
  const std::vector<netlink::Addr>& AddrsOf(int index) const;
  const std::vector<netlink::Route>& DefaultsOf(int index) const;
  // The kernel facts of a link of this view (KernelAttrs).
  statetree::NetDevAttrs AttrsOf(const netlink::Link& link) const;

 private:
  std::vector<netlink::Link> links_;
  std::unordered_map<std::string, size_t> byName_;
  std::unordered_map<int, size_t> byIndex_;
  std::unordered_map<int, std::vector<netlink::Addr>> addrs_;
  std::unordered_map<int, std::vector<netlink::Route>> defaults_;
};

enum RootDeviceOp { OP_ADD, OP_REMOVE };

// A missing or unreadable file is an empty list; empty names may occur.
std::vector<std::string> LoadRootDevices(const std::string& path = ROOT_DEVICES_CACHE_FILE);
// OP_ADD appends (no duplicate check), OP_REMOVE drops the first occurrence;
// the list is written back atomically. Error on a failed write.
Result<> UpdateRootDevices(RootDeviceOp op, const std::string& device,
                           const std::string& path = ROOT_DEVICES_CACHE_FILE);

// {"UpTime": RFC 3339 with fractional seconds and zone, "V4PublicIP",
// "V6PublicIP": address text or ""}.
std::string NetDevStatusToJSON(const statetree::NetDevStatus& status);
Result<statetree::NetDevStatus> NetDevStatusFromJSON(std::string_view text);
// RFC 3339 in local time, fraction without trailing zeros; the zero time is
// "0001-01-01T00:00:00Z".
using util::FormatRFC3339;
using util::ParseRFC3339;

std::string RuntimeStatusPath(const std::string& device);
Result<> SaveDeviceRuntimeStatus(const std::string& device, const statetree::NetDevStatus& status);
// An empty status and the error when the file is missing or unreadable.
Result<statetree::NetDevStatus> LoadDeviceRuntimeStatus(const std::string& device);
void RemoveDeviceRuntimeStatus(const std::string& device);

// What the monitor last saw of a link: whether it was up (1 or 0), and its
// MAC.
struct TrackedLink {
  int up = 0;
  std::string mac;
  bool operator==(const TrackedLink&) const = default;
};
// Link name -> what was last seen of it.
using LinkTrack = std::map<std::string, TrackedLink>;
TrackedLink TrackOf(const netlink::Link& link);

// The monitor's rule for one notification: updates track and returns the
// event type to post ("sys_link_new", "sys_link_change", "sys_link_del"), or
// none. A known link changes when it goes up or down, or takes another MAC.
// A link whose operational state is unknown posts nothing, though the track
// is still updated.
std::optional<std::string> TrackLinkUpdate(LinkTrack& track, const netlink::LinkUpdate& update);
// "netlink: msg_type: %d, name: %s, mac: %s, state: %s".
std::string LinkEventDesc(const netlink::LinkUpdate& update);

}  // namespace qel::hostnet
