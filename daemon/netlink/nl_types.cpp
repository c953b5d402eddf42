/*
 * Turns raw rtnetlink values into names, states and one-line log text, and parses and formats IP
 * and MAC addresses. Address text goes through ParseIp into family and raw bytes; CanonicalIp and
 * MaskIp write those bytes back with FormatIp, while IsGlobalUnicast only tests them. Bad address
 * text comes back as a failed Result, or as false from the predicate. The functions here keep no
 * mutable state, so they may be called in any order.
 */
#include "netlink/nl_types.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <net/if.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/ifname.h"

namespace qel::netlink {

namespace {

constexpr unsigned IFF_LOWER_UP_FLAG = 1u << 16;  // IFF_LOWER_UP, not in <net/if.h>

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsNotFound(const Error& e) {
  return StartsWith(e.text, ERR_NO_DEVICE) || StartsWith(e.text, ERR_NOT_FOUND) || StartsWith(e.text, ERR_NO_ADDRESS);
}
bool IsExists(const Error& e) { return StartsWith(e.text, ERR_EXISTS); }

std::string OperStateName(uint8_t oper) {
  switch (oper) {
    case OPER_UNKNOWN: return "unknown";
    case OPER_NOTPRESENT: return "notpresent";
    case OPER_DOWN: return "down";
    case OPER_LOWERLAYERDOWN: return "lowerlayerdown";
    case OPER_TESTING: return "testing";
    case OPER_DORMANT: return "dormant";
    case OPER_UP: return "up";
  }
  // Reached only by values without a case above, such as 7, which gives "oper(7)".
  return fmt::format("oper({})", oper);
}

const char* LinkStateName(LinkState s) {
  switch (s) {
    case LinkState::Up: return "up";
    case LinkState::Down: return "down";
    case LinkState::Unspec: break;
  }
  return "unspec";
}

LinkState StateFromOperState(uint8_t oper) {
  switch (oper) {
    case OPER_UP: return LinkState::Up;
    case OPER_NOTPRESENT:
    case OPER_DOWN:
    case OPER_LOWERLAYERDOWN:
    case OPER_DORMANT: return LinkState::Down;
    default: return LinkState::Unspec;
  }
}

LinkState StateFromFlags(unsigned flags) {
  // Tested first so that carrier bits left on a link that is administratively down still give
  // Down.
  if (!(flags & IFF_UP)) return LinkState::Down;
  if (flags & (IFF_LOWER_UP_FLAG | IFF_RUNNING)) return LinkState::Up;
  return LinkState::Down;
}

const char* LinkKindName(LinkKind k) {
  switch (k) {
    case LinkKind::Device: return "device";
    case LinkKind::Veth: return "veth";
    case LinkKind::Macvlan: return "macvlan";
    case LinkKind::Vlan: return "vlan";
    case LinkKind::Ppp: return "ppp";
    case LinkKind::Bridge: return "bridge";
    case LinkKind::Loopback: return "loopback";
    case LinkKind::Other: break;
  }
  return "other";
}

LinkKind DetectLinkKind(std::string_view kind, unsigned arpType) {
  if (kind == "veth") return LinkKind::Veth;
  if (kind == "macvlan") return LinkKind::Macvlan;
  if (kind == "vlan") return LinkKind::Vlan;
  if (kind == "ppp") return LinkKind::Ppp;
  if (kind == "bridge") return LinkKind::Bridge;
  // Must stay ahead of the hardware type: a "dummy" link also reports ARPHRD_ETHER and would
  // otherwise pass for a plain Device.
  if (!kind.empty()) return LinkKind::Other;
  switch (arpType) {
    case ARPHRD_ETHER: return LinkKind::Device;
    case ARPHRD_PPP: return LinkKind::Ppp;
    case ARPHRD_LOOPBACK: return LinkKind::Loopback;
    default: return LinkKind::Other;
  }
}

bool Link::IsUp() const { return flags & IFF_UP; }

bool RouteFilter::Matches(const Route& r) const {
  if (family != AF_UNSPEC && r.family != family) return false;
  // The table is optional rather than zero-means-unset, so a filter can ask for table 0 itself.
  if (table && r.table != *table) return false;
  // A multipath route is refused even when one of its nexthops uses the device; the nexthops are
  // not searched.
  if (ifindex != 0 && (r.IsMultipath() || r.ifindex != ifindex)) return false;
  if (defaultOnly && !r.IsDefault()) return false;
  return true;
}

Result<IpBytes> ParseIp(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  IpBytes out;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
      out.family = AF_INET;
      return out;
    }
  } else if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return Fail(fmt::format("invalid IP address: {:?}", s));
}

std::string FormatIp(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  // inet_ntop fails for a family other than AF_INET or AF_INET6; the caller then gets empty text,
  // not an error.
  if (!inet_ntop(family, bytes, buf, sizeof buf)) return "";
  return buf;
}

Result<std::string> CanonicalIp(std::string_view text) {
  auto ip = ParseIp(text);
  if (!ip) return std::unexpected(ip.error());
  return FormatIp(ip->family, ip->bytes.data());
}

Result<std::string> MaskIp(std::string_view text, int prefix) {
  auto ip = ParseIp(text);
  if (!ip) return std::unexpected(ip.error());
  const int bits = static_cast<int>(ip->Size()) * 8;
  // The limit follows the parsed family: 33 is refused for IPv4 but valid for IPv6.
  if (prefix < 0 || prefix > bits) return Fail(fmt::format("invalid prefix length {} for {}", prefix, text));
  for (int i = 0; i < static_cast<int>(ip->Size()); ++i) {
    const int keep = std::min(8, std::max(0, prefix - i * 8));
    ip->bytes[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return FormatIp(ip->family, ip->bytes.data());
}

bool IsGlobalUnicast(std::string_view text) {
  auto ip = ParseIp(text);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->family == AF_INET) {
    // The bytes are widened to uint32_t before the shift; as a plain int, a first byte of 128 or
    // more would not fit when shifted by 24.
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v == 0 || v == 0xffffffffu) return false;
    if (b[0] == 127) return false;                  // loopback
    if (b[0] >= 224 && b[0] <= 239) return false;   // multicast
    if (b[0] == 169 && b[1] == 254) return false;   // link-local
    return true;
  }
  static const std::array<uint8_t, 16> zero{};
  std::array<uint8_t, 16> loop{};
  loop[15] = 1;
  if (b == zero || b == loop) return false;
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits of the second byte, which completes the ten-bit prefix: febf::
  // matches (0xbf gives 0x80), fec0:: does not (0xc0 stays 0xc0).
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  // IPv4-mapped addresses follow the IPv4 rules.
  static const std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), b.begin()))
    return IsGlobalUnicast(fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]));
  return true;
}

Result<std::array<uint8_t, 6>> ParseMac(std::string_view text) {
  std::array<uint8_t, 6> out{};
  // "aa:bb:cc:dd:ee:ff": 6 pairs and 5 separators of one kind.
  if (text.size() != 17) return Fail(fmt::format("invalid MAC address: {:?}", text));
  const char sep = text[2];
  if (sep != ':' && sep != '-') return Fail(fmt::format("invalid MAC address: {:?}", text));
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    const int hi = HexDigit(text[at]), lo = HexDigit(text[at + 1]);
    // The last pair has no separator after it; for i = 5, at + 2 would be 17, one past the end.
    if (hi < 0 || lo < 0 || (i < 5 && text[at + 2] != sep))
      return Fail(fmt::format("invalid MAC address: {:?}", text));
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string FormatMac(const uint8_t* bytes, size_t len) {
  std::string out;
  // With len 0 the pointer is not read, so it may be null.
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

bool IsKnownLinkName(std::string_view name) { return name == "lo" || util::IsValidInterfaceName(name); }

std::string ToString(const Link& l) {
  // The kernel's own kind is printed when there is one, so a "dummy" link shows as "dummy" and not
  // as "other".
  std::string s = fmt::format("{}: {} kind {} mac {} mtu {} flags 0x{:x} state {}", l.index, l.name,
                              l.kind.empty() ? LinkKindName(l.Kind()) : l.kind, l.mac.empty() ? "-" : l.mac,
                              l.mtu, l.flags, OperStateName(l.operState));
  if (l.parentIndex) s += fmt::format(" link {}", l.parentIndex);
  if (l.masterIndex) s += fmt::format(" master {}", l.masterIndex);
  if (l.Kind() == LinkKind::Vlan) s += fmt::format(" id {}", l.vlanId);
  if (l.Kind() == LinkKind::Macvlan) s += fmt::format(" mode {}", l.macvlanMode);
  return s;
}

std::string ToString(const Addr& a) {
  std::string s = fmt::format("{}/{} dev {}", a.ip, a.prefix, a.ifindex);
  if (!a.peer.empty()) s += fmt::format(" peer {}", a.peer);
  if (!a.label.empty()) s += fmt::format(" label {}", a.label);
  return s;
}

std::string ToString(const Route& r) {
  // Only the prefix length decides, so IPv4 and IPv6 default routes both print as "default".
  std::string s = r.IsDefault() ? std::string("default") : fmt::format("{}/{}", r.dst, r.dstLen);
  if (!r.gateway.empty()) s += fmt::format(" via {}", r.gateway);
  if (r.ifindex) s += fmt::format(" dev {}", r.ifindex);
  if (!r.prefsrc.empty()) s += fmt::format(" src {}", r.prefsrc);
  s += fmt::format(" table {} metric {} proto {} scope {} type {}", r.table, r.priority, r.protocol, r.scope,
                   r.type);
  // Adds nothing for a single-path route, whose gateway and device were printed above.
  for (const auto& nh : r.nexthops)
    s += fmt::format(" nexthop{} dev {} weight {}", nh.gateway.empty() ? "" : " via " + nh.gateway, nh.ifindex,
                     nh.weight);
  return s;
}

std::string ToString(const Rule& r) {
  std::string s = fmt::format("{}: from {}", r.priority, r.src.empty() ? "all" : fmt::format("{}/{}", r.src, r.srcLen));
  if (!r.dst.empty()) s += fmt::format(" to {}/{}", r.dst, r.dstLen);
  // Tests whether a mark is set, not its value, so a mark of 0 still prints as "fwmark 0x0". The
  // mask is joined to it, as in "fwmark 0x10/0xff".
  if (r.mark) s += fmt::format(" fwmark 0x{:x}", *r.mark);
  if (r.mask) s += fmt::format("/0x{:x}", *r.mask);
  if (!r.iifName.empty()) s += fmt::format(" iif {}", r.iifName);
  if (!r.oifName.empty()) s += fmt::format(" oif {}", r.oifName);
  s += fmt::format(" lookup {} action {}", r.table, r.action);
  return s;
}

}  // namespace qel::netlink
