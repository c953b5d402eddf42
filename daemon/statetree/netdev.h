#pragma once
// Attributes of a network device node: what the device is, its state and
// addressing, connectivity and PPPoE settings, with the attribute mask that
// names them bit by bit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "statetree/ipaddr.h"
#include "util/error.h"

namespace qel::statetree {

enum NetDevType : int {
  NETDEV_UNSPEC = 0,
  NETDEV_HOST = 1,
  NETDEV_ETH = 2,
  NETDEV_VLAN = 3,
  NETDEV_MACVLAN = 4,
  NETDEV_BRIDGE = 5,
  NETDEV_PPPOE = 6,
};
// "eth", "vlan", ...; empty for a value outside the table.
std::string NetDevTypeString(NetDevType t);

enum DevState : int {
  STATE_UNSPEC = 0,
  STATE_DOWN = 1,
  STATE_CONNECTING = 2,
  STATE_UP = 3,
  STATE_DISABLED = 4,
};
// "down", "up", ...; empty for a value outside the table.
std::string DevStateString(DevState s);

enum IPGetMethod : int {
  IPGET_UNSPEC = 0,
  IPGET_NONE = 1,
  IPGET_STATIC = 2,
  IPGET_DHCP = 3,
  IPGET_SLAAC = 4,
  IPGET_SLAAC_DHCP = 5,
  IPGET_IPCP = 6,
};
// "dhcp", "ipcp", ...; "unspec" for any value outside 1-6.
std::string IPGetMethodString(IPGetMethod m);

using NodeAttrsMask = uint64_t;
inline constexpr NodeAttrsMask NODE_ATTR_MASK_NONE = 0;
inline constexpr NodeAttrsMask NODE_ATTR_MASK_ALL = ~NodeAttrsMask{0};

inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_NAME = 0x1;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_STATE = 0x2;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_TYPE = 0x4;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_MAC = 0x8;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_IPV4METHOD = 0x10;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_IPV4 = 0x20;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_GW4 = 0x40;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_IPV4CONNECTED = 0x80;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_IPV6METHOD = 0x100;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_IPV6 = 0x200;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_GW6 = 0x400;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_IPV6CONNECTED = 0x800;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_VLANID = 0x1000;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_USER = 0x2000;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_PASS = 0x4000;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_PPPOEAC = 0x8000;
inline constexpr NodeAttrsMask NETDEV_ATTR_MASK_PPPOESRV = 0x10000;

// Printed names of the bits set in mask, joined by blanks, in the fixed
// order name state type mac ipv4method ipv4 ipv6method ipv6 gw4 gw6 vlanid
// user pass pppoeac pppoesrv ipv4conn ipv6conn; empty for 0.
std::string StringOfAttrsMask(NodeAttrsMask mask);

using TimePoint = std::chrono::system_clock::time_point;

// Run-time status of a line, filled from the host. A zero time point
// (default constructed) means absent.
struct NetDevStatus {
  TimePoint UpTime{};
  IPBytes V4PublicIP;
  IPBytes V6PublicIP;

  bool operator==(const NetDevStatus&) const = default;
};

// The attributes of a device node. A value type: copies share nothing.
struct NetDevAttrs {
  NodeAttrsMask AttrsMask = 0;
  int Number = 0;
  DevState State = STATE_UNSPEC;
  NetDevType Type = NETDEV_UNSPEC;
  HardwareAddr Mac;
  int VlanId = 0;
  IPGetMethod IPv4Method = IPGET_UNSPEC;
  IPAddrList IPv4Addrs;
  IPBytes Gateway4;
  bool IPv4Connected = false;
  IPGetMethod IPv6Method = IPGET_UNSPEC;
  IPAddrList IPv6Addrs;
  IPBytes Gateway6;
  bool IPv6Connected = false;
  TimePoint UpTime{};
  std::string User;
  std::string Pass;
  std::string PppoeAC;
  std::string PppoeService;
  NetDevStatus RuntimeStatus;

  // A deep copy.
  NetDevAttrs Clone() const { return *this; }

  // The attributes (bits of mask, or of other's AttrsMask when mask is 0) in
  // which other differs from this record. A null other gives all bits.
  NodeAttrsMask Diff(const NetDevAttrs* other, NodeAttrsMask mask) const;
  NodeAttrsMask Diff(const NetDevAttrs& other, NodeAttrsMask mask) const { return Diff(&other, mask); }

  // One line for logs; layout by device type, "unknown" for other types.
  // Never contains the PPPoE credentials or names.
  std::string String() const;
  std::string StringOfAttrsMask(NodeAttrsMask mask) const { return statetree::StringOfAttrsMask(mask); }

  // The JSON object served by the control API (keys in alphabetical order,
  // "pass" always empty, the IPv6 method under "ip6Method").
  nlohmann::json ToJSON() const;
  std::string MarshalJSON() const;
  // Sets the fields whose keys are present, leaves the others. A known key
  // with a value of the wrong JSON type fails and leaves the record as it
  // was; null values are skipped.
  Result<> FromJSON(const nlohmann::json& object);
  Result<> UnmarshalJSON(std::string_view bytes);

  // Field-by-field equality over everything but RuntimeStatus (byte
  // sequences in their stored form, lists in order).
  bool EqualIgnoringStatus(const NetDevAttrs& other) const;
};

// The node attribute interface has one implementation.
using NodeAttrs = NetDevAttrs;

// "year/month/day-hour:minute:second" in local time, zero-padded.
std::string FormatTime(TimePoint t);

}  // namespace qel::statetree
