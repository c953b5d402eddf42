#pragma once
// The kernel side of the rtnetlink seam, over libnl-route-3. One netlink
// socket per instance, guarded so that the instance may be shared between
// tasks; each link subscription has a socket and a thread of its own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "netlink/rtnetlink.h"

struct rtnl_link;

namespace qel::netlink {

// Where requests go and answers come from in place of the kernel's socket,
// for answers the kernel gives only now and then (an interrupted dump, a
// damaged message). Calls come from the thread that uses the LibnlNetlink.
class NetlinkTransport {
 public:
  virtual ~NetlinkTransport() = default;
  // One request as it would go to the kernel, sequence number set.
  virtual Result<void> Send(std::span<const uint8_t> request) = 0;
  // The next datagram of answers, as the kernel would send it.
  virtual Result<std::vector<uint8_t>> Receive() = 0;
};

class LibnlNetlink final : public Netlink {
 public:
  // Connects a NETLINK_ROUTE socket in the caller's network namespace.
  static Result<std::unique_ptr<LibnlNetlink>> Open();
  // Requests and answers go through transport. Link subscriptions still use
  // a kernel socket of their own.
  static Result<std::unique_ptr<LibnlNetlink>> OpenOver(std::shared_ptr<NetlinkTransport> transport);
  ~LibnlNetlink() override;
  LibnlNetlink(const LibnlNetlink&) = delete;
  LibnlNetlink& operator=(const LibnlNetlink&) = delete;

  Result<std::vector<Link>> ListLinks() override;
  Result<Link> LinkByName(const std::string& name) override;
  Result<Link> LinkByIndex(int index) override;
  Result<void> SetLinkUp(int index) override;
  Result<void> SetLinkDown(int index) override;
  Result<void> RenameLink(int index, const std::string& newName) override;
  Result<void> SetLinkMac(int index, const std::string& mac) override;
  Result<void> DeleteLink(int index) override;
  Result<Link> AddMacvlan(const MacvlanParams& params) override;
  Result<Link> AddVlan(const VlanParams& params) override;
  Result<std::vector<LinkStats>> ListLinkStats() override;

  Result<std::vector<Addr>> ListAddrs(int family, int ifindex) override;
  Result<void> AddAddr(const Addr& addr) override;
  Result<void> DeleteAddr(const Addr& addr) override;

  Result<std::vector<Route>> ListRoutes(const RouteFilter& filter) override;
  Result<void> AddRoute(const Route& route) override;
  Result<void> ReplaceRoute(const Route& route) override;
  Result<void> AddMultipathRoute(const Route& route) override;
  Result<void> DeleteRoute(const Route& route) override;

  Result<std::vector<Rule>> ListRules(int family) override;
  Result<void> AddRule(const Rule& rule) override;
  Result<void> DeleteRule(const Rule& rule) override;

  Result<std::unique_ptr<LinkSubscription>> SubscribeLinks(LinkUpdateHandler handler) override;
  Result<std::unique_ptr<LinkSubscription>> SubscribeLinkChanges(LinkUpdateHandler handler) override;

  struct Socket;  // the connected socket and the kernel's last error detail

 private:
  explicit LibnlNetlink(std::unique_ptr<Socket> sock);
  Result<Link> GetLink(int index, const std::string& name);
  Result<void> ChangeLink(int index, const std::function<Result<void>(struct rtnl_link*)>& change);
  Result<void> SendRoute(const Route& route, int flags);
  Result<Link> AddDevice(const std::string& name, const Result<std::vector<uint8_t>>& request);

  std::mutex mu_;
  std::unique_ptr<Socket> sock_;
};

// Reads the link notifications of one received datagram: one entry per
// netlink message (NLMSG_NOOP and NLMSG_DONE give none). Any byte sequence
// is accepted; what is not a readable RTM_NEWLINK or RTM_DELLINK message
// gives an error entry.
std::vector<Result<LinkUpdate>> ParseLinkMessages(const void* data, size_t len);
// The same for a subscription to links, addresses and routes: link messages
// as above, an Addr update per address message and a Route update per
// message about a single-path default route of the main table (other routes
// give none). Anything else gives an error entry.
std::vector<Result<LinkUpdate>> ParseChangeMessages(const void* data, size_t len);

// Reads the traffic counters of one RTM_NEWLINK message (IFLA_STATS64,
// else IFLA_STATS). None for any other message, a link without a name or
// without counters, and a message that does not fit in the bytes given;
// nothing past them is read.
std::optional<LinkStats> ParseLinkStats(std::span<const uint8_t> message);

// The RTM_NEWLINK requests that create a MAC-VLAN or VLAN device, as sent to
// the kernel (without sequence number and port id).
Result<std::vector<uint8_t>> BuildMacvlanRequest(const MacvlanParams& params);
Result<std::vector<uint8_t>> BuildVlanRequest(const VlanParams& params);

}  // namespace qel::netlink
