#pragma once
// Pieces of the real-tree upkeep that need no module state: how kernel links
// map onto device attributes, the root-device file, the per-device
// runtime-status files and the link monitor's posting rule.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Link name -> last seen "is up" (1 or 0).
using LinkTrack = std::map<std::string, int>;

// The monitor's rule for one notification: updates track and returns the
// event type to post ("sys_link_new", "sys_link_change", "sys_link_del"), or
// none. A link whose operational state is unknown posts nothing, though the
// track is still updated.
std::optional<std::string> TrackLinkUpdate(LinkTrack& track, const netlink::LinkUpdate& update);
// "netlink: msg_type: %d, name: %s, mac: %s, state: %s".
std::string LinkEventDesc(const netlink::LinkUpdate& update);

}  // namespace qel::hostnet
