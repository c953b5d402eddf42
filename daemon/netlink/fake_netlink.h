#pragma once
// An in-memory Netlink for unit tests of the modules above it. It holds
// scripted links, addresses, routes and rules, applies the calls to them the
// way the kernel would in the cases the daemon meets (exclusive route adds,
// replace, the first-match delete, stacked devices removed with their
// parent, the mask filled in for a mark rule), records every call, and fails calls on request.
//
// Failures carry the same texts as the real client: ERR_NO_DEVICE for a
// missing link, ERR_NOT_FOUND for a missing route or rule, ERR_NO_ADDRESS for
// a missing address, ERR_EXISTS for a duplicate.
//
// The state fields are public so that a test can set up and inspect the
// picture directly; do that only while no other thread uses the fake. The
// calls themselves are serialised by a lock.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "netlink/rtnetlink.h"

namespace qel::netlink {

class FakeNetlink final : public Netlink {
 public:
  FakeNetlink();
  ~FakeNetlink() override;

  // Scripted state.
  std::vector<Link> links;
  std::vector<Addr> addrs;
  std::vector<Route> routes;
  std::vector<Rule> rules;
  // Traffic counters by link index; a link without an entry counts nothing.
  std::map<int, LinkStats> stats;

  // Every call in order, as "<Operation> <arguments>", e.g. "SetLinkUp 3",
  // "RenameLink 3 eth5", "AddRoute " + ToString(route).
  std::vector<std::string> calls;
  std::vector<std::string> CallsOf(std::string_view operation) const;

  // Adds a link; index 0 takes the next free index. Returns the stored link.
  Link AddLink(Link link);
  // An Ethernet-like link, up or down, with a made-up MAC.
  Link AddEthernet(const std::string& name, bool up = true);

  // The next call of the operation ("AddRoute", "LinkByName", ...) fails
  // with the text; FailAlways keeps failing until ClearFailures.
  void FailNext(const std::string& operation, std::string text);
  void FailAlways(const std::string& operation, std::string text);
  void ClearFailures();

  // Hands an update to every live subscription that takes it (address and
  // route updates only reach SubscribeLinkChanges), on the calling thread.
  void Emit(const LinkUpdate& update);
  size_t SubscriberCount() const;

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

 private:
  struct Handlers;
  Result<void> Begin(const std::string& operation, const std::string& args);
  Link* Find(int index);
  Link* Find(const std::string& name);
  int NextIndex() const;
  Result<std::unique_ptr<LinkSubscription>> Subscribe(const char* operation, LinkUpdateHandler handler,
                                                      bool changes);
  Result<Link> AddChild(const std::string& operation, const std::string& name, int parentIndex,
                        const std::string& mac, Link proto);

  mutable std::recursive_mutex mu_;
  std::map<std::string, std::string> failNext_;
  std::map<std::string, std::string> failAlways_;
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace qel::netlink
