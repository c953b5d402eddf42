#pragma once
// The rtnetlink seam: what the host network and flow control need from the
// kernel, at the level of "list links" and "add route". LibnlNetlink talks to
// the kernel; FakeNetlink (fake_netlink.h) holds scripted state for tests.
// Every call returns its failure as a value carrying the netlink library's
// error text; none throws.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netlink/nl_types.h"
#include "util/error.h"

namespace qel::netlink {

struct MacvlanParams {
  std::string name;
  int parentIndex = 0;
  std::string mode = "bridge";  // "private", "vepa", "bridge", "passthru", "source"
  std::string mac;              // empty: the kernel picks one
};

inline constexpr uint16_t VLAN_PROTO_8021Q = 0x8100;
inline constexpr uint16_t VLAN_PROTO_8021AD = 0x88a8;

struct VlanParams {
  std::string name;
  int parentIndex = 0;
  int vlanId = 0;                          // 1..4094
  uint16_t protocol = VLAN_PROTO_8021Q;    // 802.1ad for the outer tag of a double-tagged line
  std::string mac;                         // empty: the parent's
};

// Handle of a link-notification subscription; destroying it stops delivery
// (waiting for a handler call in progress). Never destroy it from inside the
// handler.
class LinkSubscription {
 public:
  virtual ~LinkSubscription() = default;
};

using LinkUpdateHandler = std::function<void(const LinkUpdate&)>;

class Netlink {
 public:
  virtual ~Netlink() = default;

  // Links.
  virtual Result<std::vector<Link>> ListLinks() = 0;
  virtual Result<Link> LinkByName(const std::string& name) = 0;
  virtual Result<Link> LinkByIndex(int index) = 0;
  virtual Result<void> SetLinkUp(int index) = 0;
  virtual Result<void> SetLinkDown(int index) = 0;
  virtual Result<void> RenameLink(int index, const std::string& newName) = 0;
  virtual Result<void> SetLinkMac(int index, const std::string& mac) = 0;
  virtual Result<void> DeleteLink(int index) = 0;
  // Create a device on a parent link and return it as the kernel reports it.
  virtual Result<Link> AddMacvlan(const MacvlanParams& params) = 0;
  virtual Result<Link> AddVlan(const VlanParams& params) = 0;
  // The traffic counters of every link that has them, in the kernel's
  // order; one dump.
  virtual Result<std::vector<LinkStats>> ListLinkStats() = 0;

  // Addresses of one family (AF_UNSPEC for all) on one link (0 for all), in
  // the kernel's order.
  virtual Result<std::vector<Addr>> ListAddrs(int family, int ifindex) = 0;
  virtual Result<void> AddAddr(const Addr& addr) = 0;
  virtual Result<void> DeleteAddr(const Addr& addr) = 0;

  // Routes. AddRoute fails when a route with the same table, destination and
  // metric exists; ReplaceRoute overwrites it. A route with nexthops is
  // multipath. AddMultipathRoute creates without the exclusive flag, so a
  // route with the same key may already exist beside it. DeleteRoute removes
  // the first route with the given table, destination and (when set) metric,
  // gateway, device or nexthops; protocol, scope and preferred source play no
  // part in the match.
  virtual Result<std::vector<Route>> ListRoutes(const RouteFilter& filter) = 0;
  virtual Result<void> AddRoute(const Route& route) = 0;
  virtual Result<void> ReplaceRoute(const Route& route) = 0;
  virtual Result<void> AddMultipathRoute(const Route& route) = 0;
  virtual Result<void> DeleteRoute(const Route& route) = 0;

  // Policy rules of one family (AF_UNSPEC for all), in preference order.
  virtual Result<std::vector<Rule>> ListRules(int family) = 0;
  virtual Result<void> AddRule(const Rule& rule) = 0;
  // Deletes the first rule matching every selector the given one sets.
  virtual Result<void> DeleteRule(const Rule& rule) = 0;

  // Link notifications (new, changed and deleted links). The handler runs on
  // a background thread owned by the subscription; a message that cannot be
  // read is logged and skipped. When the kernel drops notifications the
  // handler gets an update of type Lost.
  virtual Result<std::unique_ptr<LinkSubscription>> SubscribeLinks(LinkUpdateHandler handler) = 0;
  // The same, and besides the link notifications an update of type Addr for
  // every address that comes or goes and of type Route for every single-path
  // default route of the main table that does, in the order the kernel
  // reports them.
  virtual Result<std::unique_ptr<LinkSubscription>> SubscribeLinkChanges(LinkUpdateHandler handler) = 0;
};

}  // namespace qel::netlink
