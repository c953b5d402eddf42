#pragma once
// IP addresses as the state trees hold them: raw bytes (4 or 16 long, an
// IPv4 address possibly in its IPv4-mapped 16-byte form) plus a mask.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qel::statetree {

// Address or mask bytes; empty when unset.
using IPBytes = std::vector<uint8_t>;
// Hardware address bytes; empty when absent.
using HardwareAddr = std::vector<uint8_t>;

// True when both IPs are the same address: a 4-byte IPv4 address equals its
// IPv4-mapped 16-byte form, two empty IPs are equal, empty equals only empty.
bool IPEqual(const IPBytes& a, const IPBytes& b);
// The 4-byte form of an IPv4 address (also from the mapped form), else empty.
IPBytes IPTo4(const IPBytes& ip);
// Dotted quad for IPv4 (also when held in 16 bytes), compressed form for
// IPv6, "<nil>" when empty.
std::string IPString(const IPBytes& ip);
// Parses an IPv4 or IPv6 address (no prefix, no zone); empty on failure.
// IPv4 comes back as 4 bytes, IPv6 as 16.
IPBytes ParseIP(std::string_view text);
// Leading one bits when the mask is ones followed by zeros, else 0.
int PrefixLength(const IPBytes& mask);
// A mask of `prefix` leading ones, `bytes` long.
IPBytes MaskOfPrefix(int prefix, int bytes);

// "aa:bb:cc:dd:ee:ff" in lower case; empty when none.
std::string MacString(const HardwareAddr& mac);
// Colon-, hyphen- or dot-separated hexadecimal, 6, 8 or 20 bytes.
Result<HardwareAddr> ParseMAC(std::string_view text);

struct IPAddress {
  IPBytes Ip;
  IPBytes Mask;

  // IPs equal (4/16-byte equivalence) and masks byte-for-byte equal.
  bool Equal(const IPAddress& other) const;
  // "192.168.1.10/24"; prefix 0 for a mask that is not contiguous.
  std::string String() const;
};

// "10.0.0.1/24" or "fd00::1/64": the IP as written, the mask of the prefix.
// Fails with "can not parse IP address: <text>, <reason>".
Result<IPAddress> ParseIPAddress(std::string_view text);

struct IPAddrList : std::vector<IPAddress> {
  using std::vector<IPAddress>::vector;

  // Index of the first entry Equal to address, or -1.
  int Find(const IPAddress& address) const;
  // Index and entry of the first entry with this IP (mask ignored), or
  // (-1, empty entry).
  std::pair<int, IPAddress> FindByIP(const IPBytes& ip) const;
  // The list with the first Equal entry replaced, or address appended.
  IPAddrList AppendOrReplace(const IPAddress& address) const;
  // The list without its first Equal entry; unchanged when there is none.
  IPAddrList Remove(const IPAddress& address) const;
  // "[a b c]" of the addresses' String().
  std::string String() const;
};

}  // namespace qel::statetree
