#pragma once
// Small network helpers: IPv4 mask text, the best IPv4 default route and the
// stable per-line MAC address.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qel::util {

using IPv4Mask = std::array<uint8_t, 4>;
using MacAddress = std::array<uint8_t, 6>;

// "255.255.255.0" -> ff ff ff 00. Each piece is a decimal integer taken
// modulo 256; anything but four pieces is "invalid ipv4 mask".
Result<IPv4Mask> ParseIPv4Mask(std::string_view text);

// A default route of the main table with its outgoing interface.
struct DefaultRoute {
  std::string gateway;  // empty for a route without gateway
  int ifindex = 0;
  std::string ifname;
  uint32_t metric = 0;
};

// One IPv4 default route as listed by the kernel, in kernel order.
struct DefaultRouteEntry {
  std::string gateway;
  int ifindex = 0;
  uint32_t metric = 0;
};

// Lowest metric first, kernel order among equal metrics; the first route whose
// interface link_name can name wins.
std::optional<DefaultRoute> PickBestDefaultRoute(
    std::vector<DefaultRouteEntry> routes,
    const std::function<std::optional<std::string>(int ifindex)>& link_name);

// Lists the IPv4 default routes of the main table over rtnetlink and picks
// the best; none when the listing fails or no route has a known interface.
std::optional<DefaultRoute> GetBestDefaultRoute();

// d = MD5(machineId + decimal lineNumber); the MAC is d[0] with its two
// lowest bits cleared (unicast, universally administered), then d[1..5].
MacAddress MakeRandomMacAddress(std::string_view machine_id, int line_number);

// "aa:bb:cc:dd:ee:ff"
std::string MacToString(const MacAddress& mac);

}  // namespace qel::util
