/*
 * Compares the attributes of a network device and converts them to log text and to JSON and back.
 * Diff reports changes as bits of an attribute mask, which StringOfAttrsMask can turn into names,
 * while EqualIgnoringStatus asks for exact equality of the stored values. ToJSON and FromJSON
 * carry addresses as text through the helpers of ipaddr.h. FromJSON works on a copy and assigns it
 * only when the whole object has been read, so a failed read leaves the attributes as they were.
 */
#include "statetree/netdev.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace qel::statetree {

// ReadInt casts any number in int range to the enum without checking that it has a name, so a
// value may match no case; it then gives an empty string.
std::string NetDevTypeString(NetDevType t) {
  switch (t) {
    case NETDEV_UNSPEC: return "unspec";
    case NETDEV_HOST: return "host";
    case NETDEV_ETH: return "eth";
    case NETDEV_VLAN: return "vlan";
    case NETDEV_MACVLAN: return "macvlan";
    case NETDEV_BRIDGE: return "bridge";
    case NETDEV_PPPOE: return "pppoe";
  }
  return "";
}

std::string DevStateString(DevState s) {
  switch (s) {
    case STATE_UNSPEC: return "unspec";
    case STATE_DOWN: return "down";
    case STATE_CONNECTING: return "connecting";
    case STATE_UP: return "up";
    case STATE_DISABLED: return "disabled";
  }
  return "";
}

// Unlike the two functions above, an unknown value gives "unspec" here and not an empty string.
std::string IPGetMethodString(IPGetMethod m) {
  switch (m) {
    case IPGET_NONE: return "none";
    case IPGET_STATIC: return "static";
    case IPGET_DHCP: return "dhcp";
    case IPGET_SLAAC: return "slaac";
    case IPGET_SLAAC_DHCP: return "slaac+dhcp";
    case IPGET_IPCP: return "ipcp";
    default: return "unspec";
  }
}

std::string StringOfAttrsMask(NodeAttrsMask mask) {
  // The table fixes the order of the names, whatever the bit values are. Bits without an entry are
  // skipped, and a zero mask gives an empty string.
  static constexpr std::pair<NodeAttrsMask, const char*> kOrder[] = {
      {NETDEV_ATTR_MASK_NAME, "name"},
      {NETDEV_ATTR_MASK_STATE, "state"},
      {NETDEV_ATTR_MASK_TYPE, "type"},
      {NETDEV_ATTR_MASK_MAC, "mac"},
      {NETDEV_ATTR_MASK_IPV4METHOD, "ipv4method"},
      {NETDEV_ATTR_MASK_IPV4, "ipv4"},
      {NETDEV_ATTR_MASK_IPV6METHOD, "ipv6method"},
      {NETDEV_ATTR_MASK_IPV6, "ipv6"},
      {NETDEV_ATTR_MASK_GW4, "gw4"},
      {NETDEV_ATTR_MASK_GW6, "gw6"},
      {NETDEV_ATTR_MASK_VLANID, "vlanid"},
      {NETDEV_ATTR_MASK_USER, "user"},
      {NETDEV_ATTR_MASK_PASS, "pass"},
      {NETDEV_ATTR_MASK_PPPOEAC, "pppoeac"},
      {NETDEV_ATTR_MASK_PPPOESRV, "pppoesrv"},
      {NETDEV_ATTR_MASK_IPV4CONNECTED, "ipv4conn"},
      {NETDEV_ATTR_MASK_IPV6CONNECTED, "ipv6conn"},
  };
  std::string out;
  for (auto [bit, name] : kOrder) {
    if (!(mask & bit)) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

std::string FormatTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Gives local time, so the text depends on the time zone of the process. localtime_r fills the
  // caller's tm, where localtime would use a buffer shared between threads.
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026/12.
  return fmt::format("{:04}/{:02}/{:02}-{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// Every address of a has an Equal entry in b.
bool Covered(const IPAddrList& a, const IPAddrList& b) {
  for (const auto& x : a)
    if (b.Find(x) < 0) return false;
  return true;
}

// Both directions are needed: {x} is covered by {x, y}, but not the other way round. Order and
// repeats do not matter, so {x, x} is the same set as {x}.
bool SameSet(const IPAddrList& a, const IPAddrList& b) { return Covered(a, b) && Covered(b, a); }

// Only a flip between up and down counts. A step from connecting to up, or from up to disabled, is
// not reported as a state change.
bool Differs(DevState a, DevState b) {
  return (a == STATE_UP && b == STATE_DOWN) || (a == STATE_DOWN && b == STATE_UP);
}

}  // namespace

NodeAttrsMask NetDevAttrs::Diff(const NetDevAttrs* other, NodeAttrsMask mask) const {
  // With nothing to compare against, all attributes count as changed, even when mask names only a
  // few.
  if (other == nullptr) return NODE_ATTR_MASK_ALL;
  const NetDevAttrs& o = *other;
  // A zero mask means no choice by the caller; the attributes that the other side declares in its
  // AttrsMask are then compared.
  NodeAttrsMask m = mask != 0 ? mask : o.AttrsMask;
  NodeAttrsMask out = 0;
  // Runs a comparison only for a selected bit, so the result is a subset of m.
  auto check = [&](NodeAttrsMask bit, auto differs) {
    if ((m & bit) && differs()) out |= bit;
  };
  check(NETDEV_ATTR_MASK_STATE, [&] { return Differs(State, o.State); });
  check(NETDEV_ATTR_MASK_TYPE, [&] { return Type != o.Type; });
  // An empty Mac on this side means unknown and is no difference. The test is one-sided: a set Mac
  // against an empty one in other does differ, so swapping the two objects can change the result.
  check(NETDEV_ATTR_MASK_MAC, [&] { return !Mac.empty() && Mac != o.Mac; });
  check(NETDEV_ATTR_MASK_IPV4METHOD, [&] { return IPv4Method != o.IPv4Method; });
  check(NETDEV_ATTR_MASK_IPV4, [&] { return !SameSet(IPv4Addrs, o.IPv4Addrs); });
  // IPEqual treats the 4-byte and mapped forms of a gateway as the same, so a mere change of form
  // is not reported.
  check(NETDEV_ATTR_MASK_GW4, [&] { return !IPEqual(Gateway4, o.Gateway4); });
  check(NETDEV_ATTR_MASK_IPV4CONNECTED, [&] { return IPv4Connected != o.IPv4Connected; });
  check(NETDEV_ATTR_MASK_IPV6METHOD, [&] { return IPv6Method != o.IPv6Method; });
  check(NETDEV_ATTR_MASK_IPV6, [&] { return !SameSet(IPv6Addrs, o.IPv6Addrs); });
  check(NETDEV_ATTR_MASK_GW6, [&] { return !IPEqual(Gateway6, o.Gateway6); });
  check(NETDEV_ATTR_MASK_IPV6CONNECTED, [&] { return IPv6Connected != o.IPv6Connected; });
  check(NETDEV_ATTR_MASK_VLANID, [&] { return VlanId != o.VlanId; });
  check(NETDEV_ATTR_MASK_USER, [&] { return User != o.User; });
  check(NETDEV_ATTR_MASK_PASS, [&] { return Pass != o.Pass; });
  check(NETDEV_ATTR_MASK_PPPOEAC, [&] { return PppoeAC != o.PppoeAC; });
  check(NETDEV_ATTR_MASK_PPPOESRV, [&] { return PppoeService != o.PppoeService; });
  return out;
}

std::string NetDevAttrs::String() const {
  // A default TimePoint stands for no start time and prints as nothing, which leaves two spaces in
  // a row after the state.
  std::string up = RuntimeStatus.UpTime == TimePoint{} ? "" : FormatTime(RuntimeStatus.UpTime);
  std::string v4 = fmt::format("IPv4:({}|{}|{}|{})", IPGetMethodString(IPv4Method), IPv4Addrs.String(),
                               IPString(Gateway4), IPv4Connected);
  std::string v6 = fmt::format("IPv6:({}|{}|{}|{})", IPGetMethodString(IPv6Method), IPv6Addrs.String(),
                               IPString(Gateway6), IPv6Connected);
  // The type selects the layout: VLAN adds its id and PPPoE leaves out the MAC. Types without a
  // layout, such as NETDEV_HOST, print only "unknown". User and Pass are in none of the forms.
  switch (Type) {
    case NETDEV_ETH:
    case NETDEV_MACVLAN:
    case NETDEV_BRIDGE:
      return fmt::format("{} {} mac:[{}] {} {} mask:0x{:x}", DevStateString(State), up, MacString(Mac), v4, v6,
                         AttrsMask);
    case NETDEV_VLAN:
      return fmt::format("{} {} mac:[{}] vlan:{} {} {} mask:0x{:x}", DevStateString(State), up, MacString(Mac),
                         VlanId, v4, v6, AttrsMask);
    case NETDEV_PPPOE:
      return fmt::format("{} {} {} {} mask:0x{:x}", DevStateString(State), up, v4, v6, AttrsMask);
    default:
      return "unknown";
  }
}

nlohmann::json NetDevAttrs::ToJSON() const {
  auto addrs = [](const IPAddrList& l) {
    auto a = nlohmann::json::array();
    for (const auto& x : l) a.push_back(x.String());
    return a;
  };
  // nlohmann::json keeps object keys sorted, which is the order written.
  nlohmann::json j = nlohmann::json::object();
  // The cast makes a mask with its top bit set negative: 64 ones are written as -1. ReadInt casts
  // back to unsigned and gets the same bits.
  j["attrsMask"] = static_cast<int64_t>(AttrsMask);
  j["number"] = Number;
  j["state"] = static_cast<int>(State);
  j["type"] = static_cast<int>(Type);
  j["mac"] = MacString(Mac);
  j["vlanId"] = VlanId;
  j["ipv4Method"] = static_cast<int>(IPv4Method);
  j["ipv4Addrs"] = addrs(IPv4Addrs);
  // An unset gateway is written as "<nil>", which ParseIP does not accept and so turns back into
  // an empty one on reading.
  j["gateway4"] = IPString(Gateway4);
  j["ipv4Connected"] = IPv4Connected;
  j["ip6Method"] = static_cast<int>(IPv6Method);
  j["ipv6Addrs"] = addrs(IPv6Addrs);
  j["gateway6"] = IPString(Gateway6);
  j["ipv6Connected"] = IPv6Connected;
  j["user"] = User;
  // The key is kept but the password is not written, so the JSON does not disclose it.
  j["pass"] = "";
  j["pppoeAC"] = PppoeAC;
  j["pppoeService"] = PppoeService;
  return j;
}

std::string NetDevAttrs::MarshalJSON() const { return ToJSON().dump(); }

namespace {

Result<> WrongType(const char* key, const nlohmann::json& v, const char* want) {
  return Fail(fmt::format("invalid value of \"{}\": {} is not {}", key, v.type_name(), want));
}

// A JSON number with its fraction dropped, into an integer of type T.
template <class T>
Result<> ReadInt(const nlohmann::json& v, const char* key, T& out) {
  // JSON numbers arrive in three kinds. All but the unsigned mask case pass through n, so that one
  // range check at the end serves them.
  int64_t n = 0;
  // is_number_integer is also true for unsigned values, hence the second test. Parsed integers
  // without a minus sign are stored as unsigned and take the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The mask may use all 64 bits, so it is taken before the int64_t limit below could refuse it.
    if constexpr (std::is_same_v<T, uint64_t>) {
      out = u;
      return {};
    }
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(fmt::format("invalid value of \"{}\": number out of range", key));
    n = static_cast<int64_t>(u);
  } else if (v.is_number_float()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(v.get<double>());
    // The bounds lie just inside the int64_t range, because casting a double outside it is
    // undefined. Written as a negation, the test also refuses NaN, for which both comparisons are
    // false.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return Fail(fmt::format("invalid value of \"{}\": number out of range", key));
    n = static_cast<int64_t>(d);
  } else {
    return WrongType(key, v, "a number");
  }
  if constexpr (std::is_same_v<T, uint64_t>) {
    out = static_cast<uint64_t>(n);  // the mask is written as a signed 64-bit integer
  } else {
    // Plain fields and enums alike must fit an int; checking before the cast turns a too large
    // number into an error instead of a changed value.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return Fail(fmt::format("invalid value of \"{}\": number out of range", key));
    out = static_cast<T>(n);
  }
  return {};
}

Result<> ReadString(const nlohmann::json& v, const char* key, std::string& out) {
  // On a wrong type out is not touched, as in the other readers.
  if (!v.is_string()) return WrongType(key, v, "a string");
  out = v.get<std::string>();
  return {};
}

Result<> ReadBool(const nlohmann::json& v, const char* key, bool& out) {
  if (!v.is_boolean()) return WrongType(key, v, "a boolean");
  out = v.get<bool>();
  return {};
}

Result<> ReadAddrs(const nlohmann::json& v, const char* key, IPAddrList& out) {
  if (!v.is_array()) return WrongType(key, v, "an array");
  IPAddrList list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return WrongType(key, e, "a string");
    auto a = ParseIPAddress(e.get<std::string>());
    list.push_back(a ? *a : IPAddress{});
  }
  out = std::move(list);
  return {};
}

}  // namespace

Result<> NetDevAttrs::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into node attributes", j.type_name()));
  // Starting from the current values means that keys absent from the object keep what they had.
  NetDevAttrs a = *this;
  for (const auto& [key, v] : j.items()) {
    // Null counts as absent: it neither clears the field nor fails the type check.
    if (v.is_null()) continue;
    // Stays a success when no branch matches, so unknown keys are ignored.
    Result<> r;
    if (key == "attrsMask") {
      r = ReadInt(v, "attrsMask", a.AttrsMask);
    } else if (key == "number") {
      r = ReadInt(v, "number", a.Number);
    } else if (key == "state") {
      r = ReadInt(v, "state", a.State);
    } else if (key == "type") {
      r = ReadInt(v, "type", a.Type);
    } else if (key == "vlanId") {
      r = ReadInt(v, "vlanId", a.VlanId);
    } else if (key == "ipv4Method") {
      r = ReadInt(v, "ipv4Method", a.IPv4Method);
    } else if (key == "ipv6Method") {
      r = ReadInt(v, "ipv6Method", a.IPv6Method);
    } else if (key == "user") {
      r = ReadString(v, "user", a.User);
    } else if (key == "pass") {
      r = ReadString(v, "pass", a.Pass);
    } else if (key == "pppoeAC") {
      r = ReadString(v, "pppoeAC", a.PppoeAC);
    } else if (key == "pppoeService") {
      r = ReadString(v, "pppoeService", a.PppoeService);
    } else if (key == "mac") {
      std::string s;
      r = ReadString(v, "mac", s);
      if (r) {
        // A malformed MAC clears the field instead of failing the object; only a value that is not
        // a string is an error.
        auto mac = ParseMAC(s);
        a.Mac = mac ? *mac : HardwareAddr{};
      }
    } else if (key == "gateway4" || key == "gateway6") {
      std::string s;
      r = ReadString(v, key == "gateway4" ? "gateway4" : "gateway6", s);
      // The key picks the target field. ParseIP returns empty for text it cannot read, so a bad
      // gateway is cleared without an error.
      if (r) (key == "gateway4" ? a.Gateway4 : a.Gateway6) = ParseIP(s);
    } else if (key == "ipv4Addrs") {
      r = ReadAddrs(v, "ipv4Addrs", a.IPv4Addrs);
    } else if (key == "ipv6Addrs") {
      r = ReadAddrs(v, "ipv6Addrs", a.IPv6Addrs);
    } else if (key == "ipv4Connected") {
      r = ReadBool(v, "ipv4Connected", a.IPv4Connected);
    } else if (key == "ipv6Connected") {
      r = ReadBool(v, "ipv6Connected", a.IPv6Connected);
    }
    // The first error ends the read before the copy is assigned, so no partial update is seen.
    if (!r) return r;
  }
  *this = std::move(a);
  return {};
}

Result<> NetDevAttrs::UnmarshalJSON(std::string_view bytes) {
  nlohmann::json j;
  // parse throws on malformed text; the exception becomes an ordinary failure carrying the
  // library's message.
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return FromJSON(j);
}

// Stricter than Diff: list order and length count, a mapped IP differs from its 4-byte form, and
// any two different states are unequal. RuntimeStatus is left out of the comparison.
bool NetDevAttrs::EqualIgnoringStatus(const NetDevAttrs& o) const {
  // Compares the raw bytes of Ip and Mask, because IPAddress::Equal would accept a mapped address
  // as the same. The size check comes first, as the loop indexes b by the length of a.
  auto sameList = [](const IPAddrList& a, const IPAddrList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].Ip != b[i].Ip || a[i].Mask != b[i].Mask) return false;
    return true;
  };
  return AttrsMask == o.AttrsMask && Number == o.Number && State == o.State && Type == o.Type && Mac == o.Mac &&
         VlanId == o.VlanId && IPv4Method == o.IPv4Method && sameList(IPv4Addrs, o.IPv4Addrs) &&
         Gateway4 == o.Gateway4 && IPv4Connected == o.IPv4Connected && IPv6Method == o.IPv6Method &&
         sameList(IPv6Addrs, o.IPv6Addrs) && Gateway6 == o.Gateway6 && IPv6Connected == o.IPv6Connected &&
         UpTime == o.UpTime && User == o.User && Pass == o.Pass && PppoeAC == o.PppoeAC &&
         PppoeService == o.PppoeService;
}

}  // namespace qel::statetree
