#pragma once
// Plain value types for links, addresses, routes and policy rules as rtnetlink
// reports them, and the pure helpers that interpret kernel values. Addresses
// travel as canonical text ("192.0.2.10", "2001:db8::1"); empty text means
// "absent". Families are the AF_* numbers.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qel::netlink {

// Error texts of the netlink library for the failures callers branch on.
// Both the real client and the fake report exactly these at the start of the
// error text (the kernel's own detail may follow in parentheses):
//   ERR_NO_DEVICE  no link with that index or name;
//   ERR_NOT_FOUND  no route or rule matches a deletion;
//   ERR_NO_ADDRESS the address to delete is not on the link;
//   ERR_EXISTS     an exclusive add met an equal object.
inline constexpr std::string_view ERR_NO_DEVICE = "No such device";
inline constexpr std::string_view ERR_NOT_FOUND = "Object not found";
inline constexpr std::string_view ERR_NO_ADDRESS = "Invalid address for specified address family";
inline constexpr std::string_view ERR_EXISTS = "Object exists";
// Any of the three "not there" texts.
bool IsNotFound(const Error& e);
bool IsExists(const Error& e);

// Kernel operational states (IF_OPER_*).
inline constexpr uint8_t OPER_UNKNOWN = 0;
inline constexpr uint8_t OPER_NOTPRESENT = 1;
inline constexpr uint8_t OPER_DOWN = 2;
inline constexpr uint8_t OPER_LOWERLAYERDOWN = 3;
inline constexpr uint8_t OPER_TESTING = 4;
inline constexpr uint8_t OPER_DORMANT = 5;
inline constexpr uint8_t OPER_UP = 6;

// "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant",
// "up"; "oper(<n>)" for values the kernel may add later.
std::string OperStateName(uint8_t oper);

enum class LinkState { Unspec, Up, Down };
const char* LinkStateName(LinkState s);  // "unspec", "up", "down"

// up → Up; notpresent, down, lowerlayerdown, dormant → Down; unknown,
// testing and anything else → Unspec.
LinkState StateFromOperState(uint8_t oper);
// From interface flags: administratively down or without carrier → Down;
// IFF_UP with IFF_LOWER_UP (or IFF_RUNNING) → Up. For links whose driver
// reports no operational state (ppp, loopback).
LinkState StateFromFlags(unsigned flags);

// What a link is, from its rtnetlink kind and hardware type.
enum class LinkKind { Device, Veth, Macvlan, Vlan, Ppp, Bridge, Loopback, Other };
const char* LinkKindName(LinkKind k);  // "device", "veth", "macvlan", ...
// kind is IFLA_INFO_KIND ("" for plain hardware), arpType the ARPHRD_* value.
// A device without kind is Device when its hardware type is Ethernet, Ppp
// for ARPHRD_PPP (pppd may create the unit without link info), Loopback for
// ARPHRD_LOOPBACK, Other otherwise.
LinkKind DetectLinkKind(std::string_view kind, unsigned arpType);

struct Link {
  int index = 0;
  std::string name;
  std::string kind;          // IFLA_INFO_KIND: "veth", "macvlan", "vlan", "ppp", "bridge", "" ...
  unsigned arpType = 0;      // ARPHRD_*
  int parentIndex = 0;       // IFLA_LINK: lower device (vlan, macvlan) or veth peer; 0 when none
  int masterIndex = 0;       // enslaving device (bridge), 0 when none
  std::string mac;           // lower-case "aa:bb:cc:dd:ee:ff"; empty when the link has none
  unsigned mtu = 0;
  unsigned flags = 0;        // IFF_*
  uint8_t operState = OPER_UNKNOWN;
  int vlanId = 0;            // vlan links only
  std::string macvlanMode;   // macvlan links only: "private", "vepa", "bridge", "passthru", "source"

  bool IsUp() const;         // administratively up (IFF_UP)
  LinkKind Kind() const { return DetectLinkKind(kind, arpType); }
  bool operator==(const Link&) const = default;
};

// A link's traffic counters as the kernel keeps them (its 64-bit block,
// else the 32-bit one).
struct LinkStats {
  std::string name;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint64_t rxPackets = 0;
  uint64_t txPackets = 0;
  int index = 0;
  bool operator==(const LinkStats&) const = default;
};

struct LinkUpdate {
  // Lost: the kernel dropped notifications it could not queue for the
  // subscriber (the socket's buffer overran); what changed meanwhile is
  // unknown. Such an update has msgType 0 and an empty link.
  // Addr: an address of the link came or went. Route: a single-path default
  // route of the main table through the link came or went. Both carry only
  // link.index.
  enum class Type { New, Del, Lost, Addr, Route };
  Type type = Type::New;
  // RTM_NEWLINK (16) or RTM_DELLINK (17); RTM_NEWADDR, RTM_DELADDR,
  // RTM_NEWROUTE or RTM_DELROUTE for Addr and Route; 0 for Lost.
  uint16_t msgType = 0;
  Link link;
};

struct Addr {
  int family = AF_INET;
  std::string ip;            // IFA_LOCAL (the interface's own address)
  int prefix = 0;
  int ifindex = 0;
  std::string peer;          // IFA_ADDRESS when it differs from ip (point-to-point)
  std::string label;
  uint8_t scope = 0;         // RT_SCOPE_*
  unsigned flags = 0;        // IFA_F_*
  bool operator==(const Addr&) const = default;
};

struct NextHop {
  int ifindex = 0;
  std::string gateway;       // empty: directly on the device
  int weight = 1;            // as "ip route" shows it: the kernel's hop count + 1
  bool operator==(const NextHop&) const = default;
};

inline constexpr uint32_t TABLE_MAIN = 254;
inline constexpr uint32_t TABLE_LOCAL = 255;
inline constexpr uint8_t PROTO_BOOT = 3;
inline constexpr uint8_t PROTO_STATIC = 4;
inline constexpr uint8_t SCOPE_UNIVERSE = 0;
inline constexpr uint8_t SCOPE_LINK = 253;
inline constexpr uint8_t SCOPE_HOST = 254;
inline constexpr uint8_t ROUTE_UNICAST = 1;

struct Route {
  int family = AF_INET;
  uint32_t table = TABLE_MAIN;
  std::string dst;           // destination network; empty with dstLen 0 for a default route
  int dstLen = 0;
  std::string prefsrc;       // preferred source (RTA_PREFSRC)
  std::string gateway;       // single-path routes
  int ifindex = 0;           // single-path routes; 0 for a multipath route
  uint32_t priority = 0;     // metric
  uint8_t protocol = PROTO_BOOT;
  uint8_t scope = SCOPE_UNIVERSE;
  uint8_t type = ROUTE_UNICAST;
  std::vector<NextHop> nexthops;  // two or more for a multipath route, else empty

  bool IsDefault() const { return dstLen == 0; }
  bool IsMultipath() const { return !nexthops.empty(); }
  bool operator==(const Route&) const = default;
};

// Selection for ListRoutes; unset fields match everything.
struct RouteFilter {
  int family = AF_UNSPEC;
  std::optional<uint32_t> table;
  int ifindex = 0;           // output device of single-path routes (multipath routes never match)
  bool defaultOnly = false;  // only routes without destination prefix

  // Default routes of the main table of the family.
  static RouteFilter MainDefaults(int family) { return {family, TABLE_MAIN, 0, true}; }
  bool Matches(const Route& r) const;
};

inline constexpr uint8_t RULE_TO_TABLE = 1;  // FR_ACT_TO_TBL

struct Rule {
  int family = AF_INET;
  uint32_t priority = 0;     // preference; 0 on add lets the kernel choose
  uint32_t table = 0;
  std::optional<uint32_t> mark;
  std::optional<uint32_t> mask;   // without it the whole mark must match
  std::string src;           // source prefix, empty for any
  int srcLen = 0;
  std::string dst;
  int dstLen = 0;
  std::string iifName;
  std::string oifName;
  uint8_t action = RULE_TO_TABLE;
  bool operator==(const Rule&) const = default;
};

// Address helpers. ParseIp accepts IPv4 dotted quads and IPv6 text and gives
// the family and the raw bytes (4 or 16 of them).
struct IpBytes {
  int family = AF_UNSPEC;
  std::array<uint8_t, 16> bytes{};
  size_t Size() const { return family == AF_INET ? 4 : 16; }
};
Result<IpBytes> ParseIp(std::string_view text);
std::string FormatIp(int family, const void* bytes);
// The canonical text of an address, or an error for text that is none.
Result<std::string> CanonicalIp(std::string_view text);
// The network of ip/prefix: host bits cleared. Errors on bad text or prefix.
Result<std::string> MaskIp(std::string_view ip, int prefix);
// Global unicast: not unspecified, loopback, multicast, link-local or the
// IPv4 broadcast address.
bool IsGlobalUnicast(std::string_view ip);

// MACs: six bytes, written lower case with colons. ParseMac accepts upper or
// lower case hex with ':' or '-' between the bytes.
Result<std::array<uint8_t, 6>> ParseMac(std::string_view text);
std::string FormatMac(const uint8_t* bytes, size_t len);

// Names of the links the client lists, reports and looks up: those that
// pass the daemon's one interface-name rule (util::IsValidInterfaceName), so
// that no other name reaches a tree, a command line or a file path, and the
// kernel's loopback "lo", which the rule keeps the daemon from naming
// itself. Links the kernel reports under other names are skipped. Names
// given for a new device or a rename must pass the rule itself.
bool IsKnownLinkName(std::string_view name);

// One-line text forms for logs.
std::string ToString(const Link& l);
std::string ToString(const Addr& a);
std::string ToString(const Route& r);
std::string ToString(const Rule& r);

}  // namespace qel::netlink
