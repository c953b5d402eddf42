/*
 * Converts IP addresses, masks and hardware addresses between text and raw bytes, and searches and
 * edits lists of addresses with masks. Address text enters through ParseIPAddress, which splits at
 * the slash, gives the left part to ParseIP and turns the right part into mask bytes with
 * MaskOfPrefix; IPString and PrefixLength go the other way. IPv4 may be held in 4 or 16 bytes, so
 * IPs are compared through IPEqual, while masks are compared byte for byte. The list operations
 * rest on these comparisons and return changed copies. Nothing here keeps state between calls.
 */
#include "statetree/ipaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "util/logvalue.h"

namespace qel::statetree {
namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The size test must come first: memcmp reads 12 bytes, which a shorter vector does not have.
bool IsMapped(const IPBytes& ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kV4InV6Prefix, 12) == 0;
}

// Needs exactly 16 bytes. IPString checks this and has already handled the mapped IPv4 form.
std::string V6String(const IPBytes& ip) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups is compressed, the first one
  // on a tie.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step: for a run at group 2 of length 2, i becomes 3 here
      // and 4 on the next pass.
      i += bestLen - 1;
      continue;
    }
    // A "::" already ends in a colon, so no separator follows it; otherwise fe80::1 would get
    // three colons.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidMacLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

IPBytes IPTo4(const IPBytes& ip) {
  if (ip.size() == 4) return ip;
  if (IsMapped(ip)) return IPBytes(ip.begin() + 12, ip.end());
  return {};
}

bool IPEqual(const IPBytes& a, const IPBytes& b) {
  if (a.size() == b.size()) return a == b;
  if (a.size() == 4 && IsMapped(b)) return std::equal(a.begin(), a.end(), b.begin() + 12);
  if (b.size() == 4 && IsMapped(a)) return std::equal(b.begin(), b.end(), a.begin() + 12);
  return false;
}

std::string IPString(const IPBytes& ip) {
  if (ip.empty()) return "<nil>";
  // Tried before the 16-byte case, so that a mapped address prints as a dotted quad and not as
  // IPv6.
  if (auto v4 = IPTo4(ip); !v4.empty()) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  if (ip.size() == 16) return V6String(ip);
  // Other lengths give a question mark and hex digits: the bytes 1 and 171 print as ?01ab.
  std::string out = "?";
  for (uint8_t b : ip) out += fmt::format("{:02x}", b);
  return out;
}

IPBytes ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.find(':') != std::string::npos) {
    IPBytes out(16);
    if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
    return {};
  }
  IPBytes out(4);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return out;
  return {};
}

int PrefixLength(const IPBytes& mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return 0;
    for (++i; i < mask.size(); ++i)
      if (mask[i] != 0) return 0;
  }
  return ones;
}

IPBytes MaskOfPrefix(int prefix, int bytes) {
  IPBytes m(static_cast<size_t>(bytes), 0);
  // Each byte uses up eight bits of the prefix. For 20 in 4 bytes: 0xff, 0xff, then 4 bits remain
  // and 0xff << 4 cut to a byte is 0xf0; the last byte stays 0.
  for (int i = 0; i < bytes && prefix > 0; ++i, prefix -= 8)
    m[i] = prefix >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - prefix));
  return m;
}

std::string MacString(const HardwareAddr& mac) {
  std::string out;
  out.reserve(mac.size() * 3);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", mac[i]);
  }
  return out;
}

Result<HardwareAddr> ParseMAC(std::string_view s) {
  auto invalid = [&] { return Fail(fmt::format("invalid MAC address: {}", util::LogValue(s))); };
  HardwareAddr out;
  // The length test keeps s[2] and s[4] in range; 14 is the shortest accepted text, six bytes in
  // dotted form.
  if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
    // xx:xx:xx:xx:xx:xx
    if ((s.size() + 1) % 3 != 0) return invalid();
    // Two digits and a separator per byte, the last without one: 17 characters give 18 / 3 = 6.
    size_t n = (s.size() + 1) / 3;
    if (!ValidMacLength(n)) return invalid();
    for (size_t i = 0; i < n; ++i) {
      size_t x = i * 3;
      int hi = HexDigit(s[x]), lo = HexDigit(s[x + 1]);
      if (hi < 0 || lo < 0) return invalid();
      // The first separator sets the one to use, so a mix of colons and hyphens fails. The last
      // pair has none after it, hence the bound on i.
      if (i + 1 < n && s[x + 2] != s[2]) return invalid();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (s.size() >= 14 && s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0) return invalid();
    // Five characters carry two bytes, the last group without its dot: 14 characters give 2 * 15 /
    // 5 = 6.
    size_t n = 2 * (s.size() + 1) / 5;
    if (!ValidMacLength(n)) return invalid();
    for (size_t i = 0; i < n; i += 2) {
      size_t x = i / 2 * 5;
      int d[4];
      for (int k = 0; k < 4; ++k)
        if ((d[k] = HexDigit(s[x + k])) < 0) return invalid();
      if (i + 2 < n && s[x + 4] != '.') return invalid();
      out.push_back(static_cast<uint8_t>(d[0] << 4 | d[1]));
      out.push_back(static_cast<uint8_t>(d[2] << 4 | d[3]));
    }
    return out;
  }
  return invalid();
}

bool IPAddress::Equal(const IPAddress& other) const { return IPEqual(Ip, other.Ip) && Mask == other.Mask; }

std::string IPAddress::String() const { return fmt::format("{}/{}", IPString(Ip), PrefixLength(Mask)); }

Result<IPAddress> ParseIPAddress(std::string_view text) {
  auto fail = [&] {
    const std::string shown = util::LogValue(text);
    return Fail(fmt::format("can not parse IP address: {}, invalid CIDR address: {}", shown, shown));
  };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  bool v6 = addr.find(':') != std::string_view::npos;
  IPAddress out;
  out.Ip = ParseIP(addr);
  if (out.Ip.empty()) return fail();
  int width = v6 ? 128 : 32;
  int prefix = -1;
  if (bits.empty() || bits.size() > 3) return fail();
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // from_chars stops at the first foreign character, so comparing end catches "2x". It accepts a
  // minus sign, hence the test for negative values.
  if (ec != std::errc{} || end != bits.data() + bits.size() || prefix < 0 || prefix > width) return fail();
  out.Mask = MaskOfPrefix(prefix, width / 8);
  return out;
}

int IPAddrList::Find(const IPAddress& address) const {
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i].Equal(address)) return static_cast<int>(i);
  return -1;
}

std::pair<int, IPAddress> IPAddrList::FindByIP(const IPBytes& ip) const {
  for (size_t i = 0; i < size(); ++i)
    if (IPEqual((*this)[i].Ip, ip)) return {static_cast<int>(i), (*this)[i]};
  return {-1, IPAddress{}};
}

// The index is found in this list and used on its copy, which has the same order. The same IP
// under another mask is not Equal, so it is appended.
IPAddrList IPAddrList::AppendOrReplace(const IPAddress& address) const {
  IPAddrList out = *this;
  if (int i = Find(address); i >= 0) {
    out[static_cast<size_t>(i)] = address;
  } else {
    out.push_back(address);
  }
  return out;
}

IPAddrList IPAddrList::Remove(const IPAddress& address) const {
  IPAddrList out = *this;
  if (int i = Find(address); i >= 0) out.erase(out.begin() + i);
  return out;
}

std::string IPAddrList::String() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ' ';
    out += (*this)[i].String();
  }
  out += ']';
  return out;
}

}  // namespace qel::statetree
