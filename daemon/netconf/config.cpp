/*
 * Turns the JSON text of uplink lines into checked LineConfig records and back. Loading has a
 * fixed order: decode the text, trim the texts, then validate, so the rules judge trimmed values.
 * One table, kFields, ties the JSON keys to the record's members and drives decoding, encoding and
 * trimming alike. Validation first judges the lines one by one, with the names of the devices they
 * would create, and then compares them with each other for duplicates and name clashes. Failures
 * travel back as Result values, and the first one ends the work.
 */
#include "netconf/config.h"
#include "util/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "util/ifname.h"
#include "util/io.h"
#include "util/json.h"
#include "util/logvalue.h"
#include "util/net.h"

namespace qel::netconf {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return std::string(s.substr(b, e - b + 1));
}

using util::EqualFold;

// Cuts at each separator and keeps empty pieces: "10," gives "10" and "", and an empty text gives
// one empty piece. ParseVlanTags relies on this, since the empty piece then fails as a number. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Quotes a text for an error message, escaping bytes that do not print.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // test for c < 0x20 and be escaped. As it is they go through unchanged, while a newline becomes
  // \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A decimal integer with an optional sign, as the integer parser accepts it.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail("strconv.Atoi: parsing " + Quote(s) + ": invalid syntax");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail("strconv.Atoi: parsing " + Quote(s) + ": invalid syntax");
    // Tests before multiplying, so value * 10 + 9 fits in 64 bits whenever it is computed. The
    // loop goes on after an overflow to look at the remaining characters: a long digit string with
    // a letter at its end is reported as invalid syntax, not as out of range.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return Fail("strconv.Atoi: parsing " + Quote(s) + ": value out of range");
  // 2^63 does not fit in int64_t, so it cannot be converted first and negated afterwards; that one
  // value is mapped to the minimum directly.
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// Reads the first two characters and ignores what follows, which lets ParseMac hand over the whole
// rest of its text. Checking the separator after the pair is the caller's job. "5e:10" gives 0x5e:
// 5 is shifted to 0x50, then 14 is or-ed in.
std::optional<uint8_t> HexByte(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  uint8_t v = 0;
  for (int i = 0; i < 2; ++i) {
    char c = s[i];
    v = static_cast<uint8_t>(v << 4);
    if (c >= '0' && c <= '9') v |= static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint8_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// ---- JSON decoding -------------------------------------------------------

enum class Kind { Text, Int, Bool };

struct Field {
  const char* key;
  Kind kind;
  std::string LineConfig::*text = nullptr;
  int LineConfig::*integer = nullptr;
  bool LineConfig::*flag = nullptr;
};

constexpr Field T(const char* k, std::string LineConfig::*m) { return {k, Kind::Text, m, nullptr, nullptr}; }
constexpr Field I(const char* k, int LineConfig::*m) { return {k, Kind::Int, nullptr, m, nullptr}; }
constexpr Field B(const char* k, bool LineConfig::*m) { return {k, Kind::Bool, nullptr, nullptr, m}; }

// The keys of a record, in the order they are written.
const Field kFields[] = {
    T("cardName", &LineConfig::CardName),
    T("mac", &LineConfig::Mac),
    B("usePhysical", &LineConfig::UsePhysical),
    T("ip", &LineConfig::IPv4),
    T("mask", &LineConfig::IPv4Mask),
    T("gateway", &LineConfig::IPv4Gateway),
    T("v4Proto", &LineConfig::IPv4BootProto),
    I("enableV6", &LineConfig::EnableIPv6),
    T("v6IP", &LineConfig::IPv6),
    I("v6MaskLen", &LineConfig::IPv6MaskLen),
    T("v6Gateway", &LineConfig::IPv6Gateway),
    T("v6Proto", &LineConfig::IPv6BootProto),
    T("vlanID", &LineConfig::VlanId),
    T("account", &LineConfig::Account),
    T("password", &LineConfig::Password),
    T("pppoeAC", &LineConfig::PppoeAC),
    T("pppoeService", &LineConfig::PppoeService),
    I("number", &LineConfig::LineNumber),
    B("disabled", &LineConfig::DisableLine),
};

const Field* FindField(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kFields) {
    if (EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

std::string TypeWord(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return "number";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    default: return "null";
  }
}

Result<> DecodeField(const Field& f, const ordered_json& v, LineConfig& line) {
  if (v.is_null()) return {};  // a null leaves the field as it is
  auto wrong = [&](std::string_view what) {
    return Fail(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", what, f.key,
                            f.kind == Kind::Text ? "string" : f.kind == Kind::Int ? "int" : "bool"));
  };
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return wrong(TypeWord(v));
      line.*f.text = v.get_ref<const std::string&>();
      return {};
    case Kind::Bool:
      if (!v.is_boolean()) return wrong(TypeWord(v));
      line.*f.flag = v.get<bool>();
      return {};
    case Kind::Int: {
      // True for signed and unsigned whole numbers, but false for 3.5 and also for 1e2, which the
      // parser holds as a float. The number is quoted here because the field is an integer one; a
      // number in a text field, such as a password, is named by type alone.
      if (!v.is_number_integer()) {
        return wrong(v.is_number() ? "number " + v.dump() : TypeWord(v));
      }
      // The parser holds non-negative numbers as unsigned, and they are compared in that type
      // before narrowing. Read as int64_t, 18446744073709551615 would turn into -1 and pass the
      // range test below.
      if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return wrong("number " + v.dump());
        line.*f.integer = static_cast<int>(u);
        return {};
      }
      auto i = v.get<int64_t>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
        return wrong("number " + v.dump());
      line.*f.integer = static_cast<int>(i);
      return {};
    }
  }
  return {};
}

// Starts from a default record and overwrites what the object names, so a null item or an empty
// object yields the defaults. Keys are taken in file order: in {"number":1,"Number":2} both match
// the same field and the second value, 2, stays.
Result<LineConfig> DecodeLine(const ordered_json& v) {
  LineConfig line;
  if (v.is_null()) return line;
  if (!v.is_object()) return Fail("json: cannot unmarshal " + TypeWord(v) + " into line config");
  for (const auto& [key, value] : v.items()) {
    const Field* f = FindField(key);
    if (f == nullptr) continue;
    if (auto r = DecodeField(*f, value, line); !r) return std::unexpected(r.error());
  }
  return line;
}

// A password alone counts here, while GuessMode looks at the account. A line with just a password
// is thus spared the static address rules in CheckLine without being classed as PPP.
bool IsPppoe(const LineConfig& l) { return !l.Account.empty() || !l.Password.empty(); }

// A line's devices get a hardware address of their own: it must be one an
// Ethernet device can take (six bytes, not multicast or broadcast, not zero).
Result<> CheckMac(const LineConfig& l) {
  auto hw = ParseMac(l.Mac);
  if (!hw) return std::unexpected(hw.error());
  const char* why = nullptr;
  // ParseMac also accepts 8 and 20 octets, so the length is tested first. The lowest bit of the
  // first byte marks a group address: 0x01, 0x33 and 0xff have it set, 0x02 and 0xfe do not.
  // Broadcast is caught by the same bit.
  if (hw->size() != 6) {
    why = "not 6 bytes long";
  } else if ((*hw)[0] & 0x01) {
    why = "a multicast or broadcast address";
  } else if (std::all_of(hw->begin(), hw->end(), [](uint8_t b) { return b == 0; })) {
    why = "all zero";
  }
  if (why != nullptr) return Fail(fmt::format("mac address {} of line [{}] is {}", util::LogValue(l.Mac), l.LineNumber, why));
  return {};
}

// IPv4 fields take dotted quads, IPv6 fields IPv6 texts: the builders put
// the bytes into that family's addresses and routes.
bool IsIPv4(const std::string& s) {
  unsigned char buf[4];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}
bool IsIPv6(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A mask of leading ones: any other mask gives no usable prefix length.
bool IsContiguousMask(const util::IPv4Mask& m) {
  uint32_t v = uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | uint32_t{m[3]};
  return (~v & (~v + 1)) == 0;
}

// The PPPoE texts reach pppd on its command line and in its options file,
// both C strings: a NUL byte would cut the value there, and pppd would dial
// with another name than the one configured. Other control bytes are carried
// safely (the options file writes them as octal escapes). The message never
// quotes the value: it may be a password.
Result<> CheckPppoeTexts(const LineConfig& l) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"account", &l.Account}, {"password", &l.Password}, {"pppoeAC", &l.PppoeAC}, {"pppoeService", &l.PppoeService}};
  for (const auto& [key, value] : texts) {
    if (value->size() > PPPOE_TEXT_MAX_BYTES) {
      return Fail(fmt::format("{} of line [{}] is longer than {} bytes", key, l.LineNumber, PPPOE_TEXT_MAX_BYTES));
    }
    if (value->find('\0') != std::string::npos)
      return Fail(fmt::format("{} of line [{}] holds a NUL byte", key, l.LineNumber));
  }
  return {};
}

// Applies the rules that need no other line. The first broken rule decides the message, so moving
// a check changes what the user is told; the test RulesAreCheckedInOrder pins the sequence.
Result<> CheckLine(const LineConfig& l) {
  if (!util::IsValidInterfaceName(l.CardName)) return Fail("invalid CardName");
  if (!l.Mac.empty()) {
    if (auto r = CheckMac(l); !r) return r;
  }
  if (l.IPv4BootProto.empty()) return Fail("invalid IPv4 bootproto");
  if (l.IPv6BootProto.empty()) return Fail("invalid IPv6 bootproto");
  if (!l.IPv4.empty() && !IsIPv4(l.IPv4)) return Fail("invalid IPv4 address");
  if (!l.IPv6.empty() && !IsIPv6(l.IPv6)) return Fail("invalid IPv6 address");
  if (!l.IPv4Gateway.empty() && !IsIPv4(l.IPv4Gateway)) return Fail("invalid IPv4 gateway address");
  if (!l.IPv6Gateway.empty() && !IsIPv6(l.IPv6Gateway)) return Fail("invalid IPv6 gateway address");
  if (!l.IPv4Mask.empty()) {
    auto m = util::ParseIPv4Mask(l.IPv4Mask);
    if (!m || !IsContiguousMask(*m)) return Fail("invalid IPv4 Mask");
  }
  if (!l.VlanId.empty()) {
    if (auto r = ParseVlanTags(l.VlanId); !r) return std::unexpected(r.error());
  }
  const bool ppp = IsPppoe(l);
  // A non-empty address or gateway has passed the format checks above, so the tests here catch the
  // empty ones, which are optional until the method is static.
  if (l.IPv4BootProto == "static" && !ppp) {
    if (l.IPv4Gateway.empty()) return Fail("in static ipv4 method, gateway v4 must be provided");
    if (!IsIPv4(l.IPv4)) return Fail("in static ipv4 method, ipv4 address must be provided correctly");
  }
  if (l.IPv6BootProto == "static" && !ppp) {
    if (l.IPv6Gateway.empty()) return Fail("in static ipv6 method, gateway v6 must be provided");
    if (!IsIPv6(l.IPv6)) return Fail("in static ipv6 method, ipv6 address must be provided correctly");
  }
  if (l.LineNumber < LINE_NUMBER_MIN || l.LineNumber > LINE_NUMBER_MAX) {
    return Fail(fmt::format("line number [{}] exceeds range [{}~{}]", l.LineNumber, LINE_NUMBER_MIN,
                            LINE_NUMBER_MAX));
  }
  if (const int table = l.LineNumber + LINE_TABLE_OFFSET; table >= KERNEL_TABLE_FIRST && table <= KERNEL_TABLE_LAST) {
    return Fail(fmt::format("line number [{}] can not be used: its route table {} is one of the kernel's own ({}~{})",
                            l.LineNumber, table, KERNEL_TABLE_FIRST, KERNEL_TABLE_LAST));
  }
  if (l.IPv6MaskLen > 128)
    return Fail(fmt::format("v6MaskLen {} of line [{}] exceeds 128", l.IPv6MaskLen, l.LineNumber));
  return CheckPppoeTexts(l);
}

// One device a line makes, as the tree builders make it.
enum class DevKind { Card, Vlan, MacVlan, Pppoe };

const char* DevKindWord(DevKind k) {
  switch (k) {
    case DevKind::Card: return "card";
    case DevKind::Vlan: return "vlan device";
    case DevKind::MacVlan: return "macvlan device";
    case DevKind::Pppoe: return "pppoe device";
  }
  return "device";
}

struct LineDevice {
  std::string name;
  std::string parent;  // empty for the card
  DevKind kind;
};

// The chain of devices of a valid line, per line mode; nothing for a line
// of unspecified mode.
std::vector<LineDevice> LineDevices(const LineConfig& l) {
  std::vector<LineDevice> out;
  const int mode = l.GuessMode();
  if (mode == LINE_MODE_UNSPEC) return out;
  const std::string& card = l.CardName;
  out.push_back({card, "", DevKind::Card});
  if (mode == LINE_MODE_ETHER) {
    if (!l.UsePhysical) out.push_back({WanName(l.LineNumber), card, DevKind::MacVlan});
    return out;
  }
  if (mode == LINE_MODE_ETHER_PPP) {
    out.push_back({WanName(l.LineNumber), card, DevKind::MacVlan});
    out.push_back({PppName(l.LineNumber), WanName(l.LineNumber), DevKind::Pppoe});
    return out;
  }
  auto tags = ParseVlanTags(l.VlanId);
  if (!tags) return out;
  const std::string outer = OuterVlanName(card, tags->Names[0]);
  out.push_back({outer, card, DevKind::Vlan});
  std::string carrier;
  if (tags->Names.size() == 1) {
    carrier = WanName(l.LineNumber);
    out.push_back({carrier, outer, DevKind::MacVlan});
  } else {
    carrier = InnerVlanName(card, tags->Names[0], tags->Names[1]);
    out.push_back({carrier, outer, DevKind::Vlan});
  }
  if (mode == LINE_MODE_VLAN_PPP) out.push_back({PppName(l.LineNumber), carrier, DevKind::Pppoe});
  return out;
}

// Every device name a line makes must be a valid interface name.
Result<> CheckDeviceNames(const LineConfig& l, const std::vector<LineDevice>& devices) {
  for (const auto& d : devices) {
    if (util::IsValidInterfaceName(d.name)) continue;
    if (d.name.size() > util::IFNAME_MAX_BYTES) {
      return Fail(fmt::format("device name {} of line [{}] is longer than {} bytes", util::LogValue(d.name), l.LineNumber,
                              util::IFNAME_MAX_BYTES));
    }
    return Fail(fmt::format("invalid device name {} of line [{}]", util::LogValue(d.name), l.LineNumber));
  }
  return {};
}

// A name stands for one device: lines may share a card or a VLAN device
// (same name, same parent, same kind) but a name used for two different
// devices would make lookups by name find the wrong one.
Result<> CheckNameCollisions(const LineConfigs& lines) {
  struct Use {
    std::string parent;
    DevKind kind;
    int line;
  };
  std::map<std::string, Use> used;
  for (const auto& l : lines) {
    for (const auto& d : LineDevices(l)) {
      // The first line to use a name records it, and try_emplace leaves that entry alone when the
      // name comes up again. The kind alone would not do: enp1s0 and enp2s0 with tags 100,200 both
      // give a VLAN device enp.100.200, and the parents enp1s0.100 and enp2s0.100 tell them apart.
      auto [it, added] = used.try_emplace(d.name, Use{d.parent, d.kind, l.LineNumber});
      if (added || (it->second.parent == d.parent && it->second.kind == d.kind)) continue;
      return Fail(fmt::format("{} name {} of line [{}] collides with the {} of line [{}]", DevKindWord(d.kind),
                              util::LogValue(d.name), l.LineNumber, DevKindWord(it->second.kind), it->second.line));
    }
  }
  return {};
}

// The first value counted more than once, in the order of first sight.
template <class T>
std::optional<T> FirstDuplicate(const std::vector<T>& values) {
  // Counting and searching are two passes so that list order decides: for 5, 7, 7, 5 the answer is
  // 5, although 7 is the first to repeat.
  std::map<T, int> counts;
  for (const auto& v : values) ++counts[v];
  for (const auto& v : values) {
    if (counts[v] > 1) return v;
  }
  return std::nullopt;
}

}  // namespace

const char* LineModeString(int mode) {
  switch (mode) {
    case LINE_MODE_UNSPEC: return "unspecified";
    case LINE_MODE_ETHER: return "ethernet";
    case LINE_MODE_VLAN: return "vlan";
    case LINE_MODE_ETHER_PPP: return "ppp";
    case LINE_MODE_VLAN_PPP: return "ppp on vlan";
    default: return "";
  }
}

// An account decides first, then the tags, then the signs of plain Ethernet use. The tag is
// compared as text, so "0" means untagged but "0,0" means tagged. The protocol word must be "dhcp"
// in small letters.
int LineConfig::GuessMode() const {
  const bool untagged = VlanId.empty() || VlanId == "0";
  if (!Account.empty()) return untagged ? LINE_MODE_ETHER_PPP : LINE_MODE_VLAN_PPP;
  if (!untagged) return LINE_MODE_VLAN;
  if (!IPv4Gateway.empty() || IPv4BootProto == "dhcp") return LINE_MODE_ETHER;
  return LINE_MODE_UNSPEC;
}

int EffectiveMaxLines(int configured) { return configured > 0 ? configured : MAX_LINES_DEFAULT; }

std::string WanName(int number) { return fmt::format("wan{}", number); }
std::string PppName(int number) { return fmt::format("ppp{}", number); }
std::string OuterVlanName(const std::string& card, const std::string& tag) { return fmt::format("{}.{}", card, tag); }
std::string InnerVlanName(const std::string& card, const std::string& outer, const std::string& inner) {
  return fmt::format("{}.{}.{}", card.substr(0, 3), outer, inner);
}

// Names and Ids have the same length and order on success. The text "007" is kept as a name
// although its value is 7, so it lengthens the device name. An empty text splits into one empty
// piece and fails, so CheckLine tests for an empty vlanID before calling.
Result<VlanTags> ParseVlanTags(const std::string& vlan) {
  VlanTags tags;
  for (auto p : Split(vlan, ',')) tags.Names.emplace_back(p);
  if (tags.Names.size() > 2) return Fail(fmt::format("invalid vlan id: {}, most 2 vlan id is available", util::LogValue(vlan)));
  for (const auto& p : tags.Names) {
    // A "+" sign reads as a number but not as a tag: the builders read the
    // tag without one.
    auto v = p.starts_with('+') ? Result<int64_t>(Fail("strconv.Atoi: parsing " + Quote(p) + ": invalid syntax"))
                                : ParseInt(p);
    if (!v) return Fail("invalid vlan id: " + v.error().text);
    if (*v < 0 || *v > 4094) return Fail("invalid vlan id: exceed range [0~4094]");
    tags.Ids.push_back(static_cast<int>(*v));
  }
  return tags;
}

Result<std::vector<uint8_t>> ParseMac(std::string_view s) {
  auto bad = [&] { return Fail("invalid MAC address: " + util::LogValue(s)); };
  std::vector<uint8_t> hw;
  // 14 is the length of the shortest accepted form, such as 0200.5e10.0001. The test also makes it
  // legal to read s[2] and s[4] below.
  if (s.size() < 14) return bad();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return bad();
    const size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (x + 2 < s.size() && s[x + 2] != s[2]) return bad();
      auto b = HexByte(s.substr(x));
      if (!b) return bad();
      hw.push_back(*b);
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return bad();
    // A group of four digits and its dot take five characters and hold two octets. The last group
    // has no dot, hence the + 1: 14 characters give 2 * 15 / 5 = 6.
    const size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      if (x + 4 < s.size() && s[x + 4] != '.') return bad();
      auto hi = HexByte(s.substr(x));
      auto lo = HexByte(s.substr(x + 2));
      if (!hi || !lo) return bad();
      hw.push_back(*hi);
      hw.push_back(*lo);
    }
  } else {
    return bad();
  }
  return hw;
}

ordered_json LineConfigToJson(const LineConfig& line) {
  ordered_json j = ordered_json::object();
  for (const auto& f : kFields) {
    switch (f.kind) {
      case Kind::Text: j[f.key] = line.*f.text; break;
      case Kind::Int: j[f.key] = line.*f.integer; break;
      case Kind::Bool: j[f.key] = line.*f.flag; break;
    }
  }
  return j;
}

ordered_json LineConfigsToJson(const LineConfigs& lines) {
  ordered_json j = ordered_json::array();
  for (const auto& l : lines) j.push_back(LineConfigToJson(l));
  return j;
}

Result<LineConfigs> LineConfigsFromJson(const ordered_json& value) {
  LineConfigs out;
  if (value.is_null()) return out;
  if (!value.is_array()) return Fail("json: cannot unmarshal " + TypeWord(value) + " into line config list");
  out.reserve(value.size());
  for (const auto& item : value) {
    auto line = DecodeLine(item);
    if (!line) return std::unexpected(line.error());
    out.push_back(std::move(*line));
  }
  return out;
}

Result<LineConfigs> DecodeLineConfigs(std::string_view text) {
  auto value = util::ParseJsonQuietly(text);
  if (!value) return std::unexpected(value.error());
  return LineConfigsFromJson(*value);
}

std::string EncodeLineConfigs(const LineConfigs& lines, int indent) {
  // The replace handler turns bytes that are not UTF-8 into U+FFFD. With the library's default
  // handler dump would throw on them.
  return LineConfigsToJson(lines).dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

LineConfigs TidyLineConfigs(const LineConfigs& lines) {
  LineConfigs out = lines;
  for (auto& l : out) {
    for (const auto& f : kFields) {
      if (f.kind == Kind::Text) l.*f.text = Trim(l.*f.text);
    }
  }
  return out;
}

Result<> ValidateLineConfig(const LineConfigs& lines, int maxLines) {
  const auto most = static_cast<size_t>(EffectiveMaxLines(maxLines));
  if (lines.size() > most)
    return Fail(fmt::format("too many lines: {}, most {} lines are available", lines.size(), most));
  std::vector<int> numbers;
  std::vector<std::string> macs, ipv4s, ipv6s;
  for (const auto& l : lines) {
    numbers.push_back(l.LineNumber);
    // CheckLine must come before LineDevices, which derives device names from tags that it expects
    // to parse.
    if (auto r = CheckLine(l); !r) return r;
    if (auto r = CheckDeviceNames(l, LineDevices(l)); !r) return r;
    if (!l.Mac.empty()) macs.push_back(l.Mac);
    if (!l.IPv4.empty()) ipv4s.push_back(l.IPv4);
    if (!l.IPv6.empty()) ipv6s.push_back(l.IPv6);
  }
  // Duplicates are looked for after the loop, so a broken rule in a single line is reported ahead
  // of them. Numbers come before the name collisions, because two lines with one number on
  // different cards would otherwise surface as a clash of their wan or ppp names.
  if (auto d = FirstDuplicate(numbers)) return Fail(fmt::format("line number [{}] is duplicated in config", *d));
  if (auto d = FirstDuplicate(macs)) return Fail(fmt::format("mac address {} is duplicated in config", util::LogValue(*d)));
  if (auto d = FirstDuplicate(ipv4s)) return Fail(fmt::format("ipv4 address {} is duplicated in config", util::LogValue(*d)));
  if (auto d = FirstDuplicate(ipv6s)) return Fail(fmt::format("ipv6 address {} is duplicated in config", util::LogValue(*d)));
  return CheckNameCollisions(lines);
}

Result<LineConfigs> LoadLineConfigs(std::string_view text, int maxLines) {
  auto decoded = DecodeLineConfigs(text);
  if (!decoded) return decoded;
  // Trimming must precede validation: " eth0 " would fail the card name rule as it stands in the
  // file.
  auto lines = TidyLineConfigs(*decoded);
  if (auto r = ValidateLineConfig(lines, maxLines); !r) return std::unexpected(r.error());
  return lines;
}

Result<LineConfigs> LoadLineConfigFile(const std::string& path, int maxLines) {
  auto text = util::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return LoadLineConfigs(*text, maxLines);
}

Result<> SaveLineConfigFile(const std::string& path, const LineConfigs& lines) {
  // The text includes the PPPoE passwords unencrypted, so a wider mode than 0600 would let other
  // local users read them.
  return util::WriteFileAtomic(path, EncodeLineConfigs(lines, 1), 0600);
}

Result<> VerifyNetconfFile(const std::string& path, int maxLines) {
  auto lines = LoadLineConfigFile(path, maxLines);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return Fail("config file don't have any line config");
  return {};
}

}  // namespace qel::netconf
