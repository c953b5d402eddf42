/*
 * Parses IPv4 masks, finds the best default route and derives MAC addresses. GetBestDefaultRoute
 * opens a netlink socket, lets ListDefaultRoutes copy the kernel's routes into plain entries, and
 * passes these to PickBestDefaultRoute with a lookup that asks the same socket for interface
 * names. The choice itself works on its arguments alone, so it can run on made-up routes and
 * names.
 */
#include "util/net.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

namespace qel::util {

Result<IPv4Mask> ParseIPv4Mask(std::string_view text) {
  // Empty pieces are kept: "255..255.0" gives four pieces, and the empty second one then fails as
  // a number. An empty text gives one empty piece.
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    pieces.push_back(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  IPv4Mask mask{};
  // The pieces are checked before their count, so a bad number is reported even when there are too
  // many or too few of them.
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    std::string_view digits = p;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars accepts a minus sign itself, so "+-1" would pass as -1 once the plus is stripped;
    // a digit must come first.
    bool digit_first = !digits.empty() && digits[0] >= '0' && digits[0] <= '9';
    if (!digit_first || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
      return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", p));
    // On overflow from_chars still moves end past the digits, so a huge number with other text
    // behind it was already reported as invalid syntax.
    if (ec == std::errc::result_out_of_range)
      return Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", p));
    if (p[0] == '-') v = -v;
    // The remainder keeps its sign and the cast wraps it: -1 stays -1 and is stored as 255, while
    // 256 gives 0. Pieces past the fourth are checked but not stored.
    if (i < 4) mask[i] = static_cast<uint8_t>(v % 256);
  }
  if (pieces.size() != 4) return Fail("invalid ipv4 mask");
  return mask;
}

std::optional<DefaultRoute> PickBestDefaultRoute(
    std::vector<DefaultRouteEntry> routes,
    const std::function<std::optional<std::string>(int ifindex)>& link_name) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const DefaultRouteEntry& a, const DefaultRouteEntry& b) { return a.metric < b.metric; });
  for (auto& r : routes) {
    auto name = link_name(r.ifindex);
    if (!name) continue;
    return DefaultRoute{r.gateway, r.ifindex, *name, r.metric};
  }
  return std::nullopt;
}

namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};

std::vector<DefaultRouteEntry> ListDefaultRoutes(nl_sock* sock, bool& ok) {
  std::vector<DefaultRouteEntry> out;
  nl_cache* raw = nullptr;
  // ok tells a failed listing from a table without default routes, as both return an empty vector.
  ok = rtnl_route_alloc_cache(sock, AF_INET, 0, &raw) == 0;
  if (!ok) return out;
  std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_family(route) != AF_INET) continue;
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
    nl_addr* dst = rtnl_route_get_dst(route);
    // A default route has no destination or one with prefix length 0.
    if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
    DefaultRouteEntry e;
    e.metric = rtnl_route_get_priority(route);
    // Only the first nexthop of a multipath route is used. Without one, ifindex stays 0, which the
    // lookup in GetBestDefaultRoute turns down.
    if (rtnl_route_get_nnexthops(route) > 0) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
      e.ifindex = rtnl_route_nh_get_ifindex(nh);
      if (nl_addr* gw = rtnl_route_nh_get_gateway(nh)) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (nl_addr_get_len(gw) == 4 && inet_ntop(AF_INET, nl_addr_get_binary_addr(gw), buf, sizeof buf))
          e.gateway = buf;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::optional<DefaultRoute> GetBestDefaultRoute() {
  std::unique_ptr<nl_sock, SockDeleter> sock(nl_socket_alloc());
  if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) != 0) return std::nullopt;
  bool ok = false;
  auto routes = ListDefaultRoutes(sock.get(), ok);
  if (!ok || routes.empty()) return std::nullopt;
  return PickBestDefaultRoute(std::move(routes), [&](int ifindex) -> std::optional<std::string> {
    if (ifindex <= 0) return std::nullopt;
    rtnl_link* link = nullptr;
    if (rtnl_link_get_kernel(sock.get(), ifindex, nullptr, &link) != 0 || !link) return std::nullopt;
    std::optional<std::string> name;
    // The name belongs to link, so it is copied before the reference is given back.
    if (const char* n = rtnl_link_get_name(link)) name = n;
    rtnl_link_put(link);
    return name;
  });
}

MacAddress MakeRandomMacAddress(std::string_view machine_id, int line_number) {
  std::string input = std::string(machine_id) + std::to_string(line_number);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), d, &len, EVP_md5(), nullptr);
  MacAddress mac{};
  mac[0] = d[0] & 0xfc;
  for (size_t i = 1; i < mac.size(); ++i) mac[i] = d[i];
  return mac;
}

std::string MacToString(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4],
                     mac[5]);
}

}  // namespace qel::util
