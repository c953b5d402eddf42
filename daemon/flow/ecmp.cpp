/*
 * Keeps a multipath default route per IP version spread over the lines that are fit for use.
 * CheckEcmpBalance reads the hops now in the kernel, works out the wanted ones from the real tree,
 * and writes only when the sets of devices differ. All steps rely on IsEcmpRoute to tell balance
 * routes from the lines' own default routes, and that needs the interface indexes of the lines in
 * both trees. Writing replaces a lone previous route in place, and otherwise clears the old ones
 * before adding.
 */
#include "flow/ecmp.h"

#include <fmt/format.h>

namespace qel::flow {

using netlink::Route;
using netlink::RouteFilter;

// The kernel lists a balance route with a single hop as an ordinary route, so that form is
// recognized by metric, protocol and a line's interface together. A route with several hops counts
// as a balance route whoever set it.
bool IsEcmpRoute(const Route& r, const std::set<int>& lineIfindexes) {
  if (r.IsMultipath()) return true;
  return r.priority == ECMP_METRIC && r.protocol == netlink::PROTO_STATIC && lineIfindexes.contains(r.ifindex);
}

std::set<int> LineIfindexes(netlink::Netlink& nl, const std::set<std::string>& devices) {
  std::set<int> out;
  for (const auto& name : devices) {
    // A device that can not be found is left out, so a single-hop route can not be matched to it.
    if (auto link = nl.LinkByName(name)) out.insert(link->index);
  }
  return out;
}

// The union of both trees, so that the route of a line just dropped from the desired tree, but
// still present, is recognized and can be cleared.
std::set<std::string> LineDevices(const statetree::StateTree& desire, const statetree::StateTree& real) {
  std::set<std::string> out;
  for (const auto& leaf : desire.GetLeaves()) out.insert(leaf->Name());
  for (const auto& leaf : real.GetLeaves()) out.insert(leaf->Name());
  return out;
}

std::string EcmpEntry::String() const { return fmt::format("ecmp nexthop: dev:{} via:{} hops:{}", Device, Via, Weight); }

std::set<std::string> EcmpDevices(const std::vector<EcmpEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.Device);
  return out;
}

// Compares device names only: order, repeated devices, gateways and weights make no difference and
// do not cause a new route to be written.
bool SameEcmpDevices(const std::vector<EcmpEntry>& a, const std::vector<EcmpEntry>& b) {
  return EcmpDevices(a) == EcmpDevices(b);
}

std::vector<EcmpEntry> ChooseEcmpEntries(const std::vector<EcmpCandidate>& candidates) {
  bool anyConnected = false, anyUsable = false;
  for (const auto& c : candidates) {
    anyConnected = anyConnected || c.Connected;
    anyUsable = anyUsable || (c.Connected && !c.Vetoed);
  }
  std::vector<EcmpEntry> out;
  for (const auto& c : candidates) {
    // Falls back in steps so that a veto or failed checks do not empty the list. With A connected,
    // B connected but vetoed and C not connected, only A is taken. If A is vetoed too, A and B are
    // taken, and if none is connected, all three.
    bool take = anyUsable ? c.Connected && !c.Vetoed : anyConnected ? c.Connected : true;
    if (take) out.push_back({c.Device, c.Via, 1});
  }
  return out;
}

Result<std::vector<EcmpEntry>> GetEcmpEntries(const FlowEnv& env, int ipVersion) {
  auto routes = env.nl.ListRoutes(RouteFilter::MainDefaults(FamilyOf(ipVersion)));
  if (!routes) return std::unexpected(routes.error());
  const auto lines = LineIfindexes(env.nl, LineDevices(env.desire, env.real));
  std::vector<EcmpEntry> out;
  for (const auto& r : *routes) {
    if (!IsEcmpRoute(r, lines)) continue;
    auto hops = r.nexthops;
    // A single-hop route has its device and gateway on the route itself, so it is turned into a
    // hop to be handled like the others.
    if (hops.empty()) hops.push_back({r.ifindex, r.gateway, 1});
    for (const auto& hop : hops) {
      auto link = env.nl.LinkByIndex(hop.ifindex);
      // A hop whose device can not be looked up is not counted as current.
      if (!link) continue;
      out.push_back({link->name, hop.gateway.empty() ? "<nil>" : hop.gateway, hop.weight});
    }
  }
  return out;
}

Result<std::vector<EcmpEntry>> MakeEcmpEntries(const FlowEnv& env, int ipVersion) {
  auto routes = env.nl.ListRoutes(RouteFilter::MainDefaults(FamilyOf(ipVersion)));
  if (!routes) return std::unexpected(routes.error());
  const auto lines = LineIfindexes(env.nl, LineDevices(env.desire, env.real));
  std::vector<EcmpCandidate> candidates;
  for (const auto& leaf : env.real.GetLeaves()) {
    auto a = leaf->AttrsView();
    if (!a) continue;
    const auto& addrs = ipVersion == 6 ? a->IPv6Addrs : a->IPv4Addrs;
    // A line without an address of this IP version can not carry its traffic, so it is no
    // candidate.
    if (addrs.empty()) continue;
    auto link = env.nl.LinkByName(leaf->Name());
    if (!link) {
      env.logger.Warnf("can not find link {}: {}, skip it", leaf->Name(), link.error().text);
      continue;
    }
    // Taken from the line's first default route that is not a balance route, since a gateway
    // remembered in an old balance route may be out of date. It stays empty when the line has no
    // such route.
    std::string via;
    for (const auto& r : *routes) {
      if (IsEcmpRoute(r, lines) || r.ifindex != link->index) continue;
      via = r.gateway.empty() ? "<nil>" : r.gateway;
      break;
    }
    candidates.push_back({leaf->Name(), ipVersion == 6 ? a->IPv6Connected : a->IPv4Connected, via,
                          VetoOf(env, leaf->Name(), ipVersion) != report::LineVeto::None});
  }
  return ChooseEcmpEntries(candidates);
}

Result<void> SetEcmpFlowBalance(const FlowEnv& env, int ipVersion, const std::vector<EcmpEntry>& entries) {
  // An empty list is not an error and does not clear anything: the route in the kernel stays as it
  // was.
  if (entries.empty()) {
    env.logger.Warnf("Try to set empty ecmp list, skip");
    return {};
  }
  Route r;
  r.family = FamilyOf(ipVersion);
  r.table = netlink::TABLE_MAIN;
  r.priority = ECMP_METRIC;
  r.protocol = netlink::PROTO_STATIC;
  for (const auto& e : entries) {
    auto link = env.nl.LinkByName(e.Device);
    if (!link) {
      env.logger.Warnf("can not find link {}: {}, skip it", e.Device, link.error().text);
      continue;
    }
    netlink::NextHop hop;
    hop.ifindex = link->index;
    // A "<nil>" or empty Via is no address, so the hop names only its device, as a point-to-point
    // line needs.
    if (netlink::ParseIp(e.Via)) hop.gateway = e.Via;
    hop.weight = std::max(e.Weight, 1);
    r.nexthops.push_back(hop);
  }
  if (r.nexthops.empty()) {
    env.logger.Warnf("Try to set empty ecmp list, skip");
    return {};
  }
  // The previous route is replaced in one request, so new connections
  // always find a balance route. That needs it alone at its metric: the
  // kernel replaces the first route of the same metric, which might be an
  // operator's. Otherwise the previous routes go first (two multipath routes
  // of the same metric would leave the kernel's choice between them open).
  auto routes = env.nl.ListRoutes(RouteFilter::MainDefaults(FamilyOf(ipVersion)));
  // If the listing fails, nothing is known about the previous routes, and the code goes on to
  // clear and add.
  if (routes) {
    const auto lines = LineIfindexes(env.nl, LineDevices(env.desire, env.real));
    // Ours at the balance metric, ours at other metrics, and foreign routes at the balance metric.
    // One of ours alone gives 1, 0, 0 and is replaced in place; an operator's route beside it
    // gives 1, 0, 1 and leads to clear and add.
    int ours = 0, oursElsewhere = 0, others = 0;
    for (const auto& old : *routes) {
      const bool mine = IsEcmpRoute(old, lines);
      if (old.priority != ECMP_METRIC)
        oursElsewhere += mine ? 1 : 0;
      else
        (mine ? ours : others) += 1;
    }
    if (ours + oursElsewhere + others == 0) return env.nl.AddMultipathRoute(r);
    if (ours == 1 && oursElsewhere == 0 && others == 0) {
      env.logger.Infof("replace ecmp route: {}", netlink::ToString(r));
      if (auto rep = env.nl.ReplaceRoute(r); rep) return {};
      else
        env.logger.Warnf("can not replace the ecmp route, delete and add it: {}", rep.error().text);
    }
  }
  // A failed clear is logged, and the new route is tried all the same.
  if (auto c = ClearEcmpFlowBalance(env.nl, env.logger, ipVersion, LineDevices(env.desire, env.real)); !c)
    env.logger.Errorf("can not clear the previous ecmp route: {}", c.error().text);
  return env.nl.AddMultipathRoute(r);
}

Result<void> ClearEcmpFlowBalance(netlink::Netlink& nl, const log::Logger& logger, int ipVersion,
                                  const std::set<std::string>& lineDevices) {
  logger.Infof("Clear flow balance (ipv{})...", ipVersion);
  auto routes = nl.ListRoutes(RouteFilter::MainDefaults(FamilyOf(ipVersion)));
  if (!routes) return std::unexpected(routes.error());
  const auto lines = LineIfindexes(nl, lineDevices);
  for (const auto& r : *routes) {
    logger.Debugf("route: {}, metric: {}  multipath: {}", netlink::ToString(r), r.priority, r.IsMultipath());
    if (!IsEcmpRoute(r, lines)) continue;
    logger.Infof("remove ecmp route: {}, metric={}", netlink::ToString(r), r.priority);
    // One route that can not be deleted does not stop the others and is not reported to the
    // caller; only a failed listing is returned as an error.
    if (auto d = nl.DeleteRoute(r); !d) logger.Errorf("can not delete ecmp route {}: {}", netlink::ToString(r), d.error().text);
  }
  return {};
}

// The order of the checks matters: balancing switched off, or a single desired line, clears the
// routes, while an empty desired tree or an unsupported device name leaves them alone.
void CheckEcmpBalance(const FlowEnv& env, int ipVersion, bool balanceEnabled) {
  env.logger.Infof("Check ecmp flow balance (ipv{})...", ipVersion);
  if (!balanceEnabled) {
    env.logger.Infof("Flow balance is not enabled");
    (void)ClearEcmpFlowBalance(env.nl, env.logger, ipVersion, LineDevices(env.desire, env.real));
    return;
  }
  auto leaves = env.desire.GetLeaves();
  if (leaves.empty()) {
    env.logger.Infof("can not check flow balance: no desired devices");
    return;
  }
  // With one line there is nothing to balance, and its own good and base routes are enough.
  if (leaves.size() == 1) {
    env.logger.Infof("Only one desired line, clean all flow balance");
    (void)ClearEcmpFlowBalance(env.nl, env.logger, ipVersion, LineDevices(env.desire, env.real));
    return;
  }
  for (const auto& leaf : leaves) {
    // One device with another name stops the check for all lines, before anything is read or
    // changed.
    if (!leaf->Name().starts_with("wan") && !leaf->Name().starts_with("ppp")) {
      env.logger.Errorf("can not check flow balance: only supported ppp+ or wan+ devices");
      return;
    }
  }
  // Both lists must be read without error before anything is compared, so a failed listing does
  // not pass for an empty one and cause a rewrite.
  auto current = GetEcmpEntries(env, ipVersion);
  if (!current) {
    env.logger.Errorf("can not check ecmp flow balance: {}", current.error().text);
    return;
  }
  env.logger.Debugf("currrnt ecmp hops:");
  for (const auto& e : *current) env.logger.Debugf("  {}", e.String());
  auto wanted = MakeEcmpEntries(env, ipVersion);
  if (!wanted) {
    env.logger.Errorf("can not check ecmp flow balance: {}", wanted.error().text);
    return;
  }
  env.logger.Debugf("new ecmp hops:");
  for (const auto& e : *wanted) env.logger.Debugf("  {}", e.String());
  if (SameEcmpDevices(*current, *wanted)) {
    env.logger.Debugf("ecmp flow balance settings are the same, skip");
    return;
  }
  env.logger.Infof("ecmp flow balance changed, set new ecmp flow balance (ipv{})...", ipVersion);
  if (auto s = SetEcmpFlowBalance(env, ipVersion, *wanted); !s)
    env.logger.Errorf("can not set ecmp flow balance: {}", s.error().text);
}

}  // namespace qel::flow
