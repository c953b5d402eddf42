/*
 * Brings the default routes of the main table into their metric bands, one IP version at a time.
 * For a managed line the connection history and the probes' veto decide whether it is good, a walk
 * without side effects picks the routes to keep and to remove, and then the removals and the
 * missing routes are sent to the kernel. Afterwards the routes of other devices are moved out of
 * the way or deleted. Errors are logged where they happen, and the pass goes on with the next line
 * or route.
 */
#include "flow/defroute.h"

#include <set>

#include <fmt/format.h>

namespace qel::flow {

using netlink::Route;
using netlink::RouteFilter;
using statetree::NodePtr;

namespace {

// Text of a tree address for netlink: "" when absent.
std::string AddrText(const statetree::IPBytes& ip) { return ip.empty() ? "" : statetree::IPString(ip); }

// "<nil>" for an absent address, as the log lines show it.
std::string Shown(const std::string& s) { return s.empty() ? "<nil>" : s; }

bool InRange(uint32_t m, MetricRange r) { return m >= r.lower && m <= r.upper; }

}  // namespace

int FamilyOf(int ipVersion) { return ipVersion == 6 ? AF_INET6 : AF_INET; }

// Searches upwards, so with 10, 11 and 13 in use it returns 12. The range must end below the
// largest uint32_t, or the loop could not finish.
Result<uint32_t> FreeMetric(const std::vector<Route>& defaults, MetricRange range) {
  std::set<uint32_t> used;
  for (const auto& r : defaults) used.insert(r.priority);
  for (uint32_t m = range.lower; m <= range.upper; ++m)
    if (!used.contains(m)) return m;
  return std::unexpected(Error{fmt::format("no free metric between {} and {}", range.lower, range.upper)});
}

Result<uint32_t> GetFreeMetric(netlink::Netlink& nl, int ipVersion, MetricRange range) {
  // Lists the default routes of all devices, not just one, so that two lines do not end up with
  // the same metric.
  auto routes = nl.ListRoutes(RouteFilter::MainDefaults(FamilyOf(ipVersion)));
  if (!routes) return std::unexpected(routes.error());
  return FreeMetric(*routes, range);
}

LineGoodness IsGoodLine(const common::ConnCheckHistory& history, int ipVersion, const std::string& device,
                        common::TimePoint now) {
  LineGoodness g;
  auto last = history.LastConnectedTime(ipVersion, device);
  // A zero time means there was no connected result, just like a missing one; lastConnected then
  // stays zero for the log.
  if (!last || *last == common::TimePoint{}) return g;
  g.lastConnected = *last;
  // The limit itself is too old: a result 119 seconds back is good, one exactly 120 seconds back
  // is not.
  g.good = now - *last < GOOD_LINE_MAX_AGE;
  return g;
}

// Keeps the first matching route of each band and removes the rest of the band. Matching routes
// with metrics 10, 11 and 400 on a good line keep 10 and 400 and lose 11; on a bad line both 10
// and 11 go.
DefaultRouteWalk WalkLineDefaultRoutes(const std::vector<Route>& deviceDefaults, const std::string& gateway,
                                       bool isPpp, bool good) {
  DefaultRouteWalk w;
  for (const auto& r : deviceDefaults) {
    if (r.IsMultipath()) continue;
    // A ppp link is point-to-point, so its routes match whatever gateway they show.
    bool matches = isPpp || r.gateway == gateway;
    if (InRange(r.priority, METRIC_GOOD)) {
      if (!good) {
        w.removals.push_back({r, "Remove bad line route"});
      } else if (!w.keptGood && matches) {
        w.keptGood = true;
      } else {
        // A route through an outdated gateway ends here too, even when it is the only one.
        // keptGood then stays false, which makes the caller add a route with the current gateway.
        w.removals.push_back({r, "Remove duplicated good default route"});
      }
    } else if (InRange(r.priority, METRIC_BASE)) {
      if (!w.keptBase && matches) {
        w.keptBase = true;
      } else {
        w.removals.push_back({r, "Remove duplicated base default route"});
      }
    }
  }
  return w;
}

void CheckDefRoute(const FlowEnv& env) {
  env.logger.Infof("Check default routes...");
  CheckManagedDefaultRoute(env);
  CheckUnmanagedDefaultRoute(env, 4);
  CheckUnmanagedDefaultRoute(env, 6);
}

void CheckManagedDefaultRoute(const FlowEnv& env) {
  for (const auto& leaf : env.desire.GetLeaves()) {
    // The desired tree says which lines to manage, but addresses and gateways come from the real
    // one; a line that does not exist yet is skipped.
    auto real = env.real.FindNodeByName(leaf->Name());
    if (!real) continue;
    auto ra = real->AttrsView();
    if (!ra) continue;
    if (!ra->IPv4Addrs.empty()) UpdateManagedDefaultRoute(env, 4, real);
    if (!ra->IPv6Addrs.empty()) UpdateManagedDefaultRoute(env, 6, real);
  }
}

report::LineVeto VetoOf(const FlowEnv& env, const std::string& device, int ipVersion) {
  if (!env.uses) return report::LineVeto::None;
  auto it = env.uses->find(device);
  return it == env.uses->end() ? report::LineVeto::None : it->second.Family(ipVersion).Veto;
}

void UpdateManagedDefaultRoute(const FlowEnv& env, int ipVersion, const NodePtr& realNode) {
  auto ra = realNode->AttrsView();
  if (!ra) return;
  const std::string& dev = realNode->Name();
  const bool isPpp = dev.starts_with("ppp");
  const auto& addrs = ipVersion == 6 ? ra->IPv6Addrs : ra->IPv4Addrs;
  const std::string gateway = AddrText(ipVersion == 6 ? ra->Gateway6 : ra->Gateway4);
  const std::string src = addrs.empty() ? "" : AddrText(addrs.front().Ip);
  auto goodness = IsGoodLine(env.history, ipVersion, dev, env.now);
  // A veto only takes the good route away. The base route stays, so the line remains available
  // behind the good ones.
  if (auto veto = VetoOf(env, dev, ipVersion); goodness.good && veto != report::LineVeto::None) {
    env.logger.Infof("{} dev: {} is {} by the line probes: not a good line", ipVersion, dev, report::VetoString(veto));
    goodness.good = false;
  }
  env.logger.Debugf("{} dev: {}, gw: {}, isGoodLine: {}, lastConnectTime: {}", ipVersion, dev, Shown(gateway),
                    goodness.good, statetree::FormatTime(goodness.lastConnected));

  auto link = env.nl.LinkByName(dev);
  if (!link) {
    env.logger.Errorf("can not add default route on device [{}], device is not exist", dev);
    return;
  }
  // Has to come before the walk: with an empty gateway, every route in the two bands that has a
  // gateway would fail to match and be deleted, with nothing usable to add in its place.
  if (!isPpp && gateway.empty()) {
    env.logger.Errorf("can not update managed default route of {}: no gateway on such device", dev);
    return;
  }
  auto filter = RouteFilter::MainDefaults(FamilyOf(ipVersion));
  // Restricts the listing to this device; otherwise the walk would treat the routes of other lines
  // as duplicates.
  filter.ifindex = link->index;
  auto routes = env.nl.ListRoutes(filter);
  if (!routes) {
    env.logger.Errorf("can not list default routes of {}: {}", dev, routes.error().text);
    return;
  }
  auto walk = WalkLineDefaultRoutes(*routes, gateway, isPpp, goodness.good);
  for (const auto& rm : walk.removals) {
    env.logger.Infof("{}: default via {} dev {} src {} metric {}", rm.reason, Shown(rm.route.gateway), dev,
                     Shown(rm.route.prefsrc), rm.route.priority);
    (void)env.nl.DeleteRoute(rm.route);
  }
  // Asks for a free metric at each call, after the removals, so a metric that was just freed can
  // be used again and the base route sees the good one added before it.
  auto add = [&](MetricRange range, const char* what) {
    auto metric = GetFreeMetric(env.nl, ipVersion, range);
    if (!metric) {
      env.logger.Errorf("can not add default route for device [{}]: {}", dev, metric.error().text);
      return;
    }
    env.logger.Infof("Add {} default route: via {} dev {} src {} metric {}", what, Shown(gateway), dev, Shown(src),
                     *metric);
    Route r;
    r.family = FamilyOf(ipVersion);
    r.table = netlink::TABLE_MAIN;
    r.gateway = gateway;
    r.ifindex = link->index;
    r.prefsrc = src;
    r.priority = *metric;
    if (auto a = env.nl.AddRoute(r); !a)
      env.logger.Errorf("can not add default route for device [{}]: {}", dev, a.error().text);
  };
  if (goodness.good && !walk.keptGood) add(METRIC_GOOD, "good");
  if (!walk.keptBase) add(METRIC_BASE, "base");
}

void CheckUnmanagedDefaultRoute(const FlowEnv& env, int ipVersion) {
  env.logger.Infof("Check unmanaged default route v{}...", ipVersion);
  std::set<std::string> managed;
  // Names come from the real tree here, while the managed check walks the desired one. A device in
  // the real tree that is no longer desired is therefore not moved.
  for (const auto& leaf : env.real.GetLeaves()) managed.insert(leaf->Name());
  auto routes = env.nl.ListRoutes(RouteFilter::MainDefaults(FamilyOf(ipVersion)));
  if (!routes) {
    env.logger.Errorf("can not list default routes: {}", routes.error().text);
    return;
  }
  for (const auto& r : *routes) {
    if (r.IsMultipath()) continue;
    auto link = env.nl.LinkByIndex(r.ifindex);
    // Only a definite "not found" may lead to the deletion below.
    if (!link && !netlink::IsNotFound(link.error())) {
      // A passing failure of the lookup says nothing about the device.
      env.logger.Errorf("can not look up the device of default route via {} metric {}: {}", Shown(r.gateway),
                        r.priority, link.error().text);
      continue;
    }
    if (!link) {
      env.logger.Infof("Remove invalid default route: via {} src {} metric {}", Shown(r.gateway), Shown(r.prefsrc),
                       r.priority);
      if (auto d = env.nl.DeleteRoute(r); !d)
        env.logger.Errorf("can not delete invalid default route on device: {}", d.error().text);
      continue;
    }
    // Only metrics under 100 get in front of or among the good lines. A route with metric 0 moves
    // to 100, or to the next free metric if 100 is taken; one at 100 or above stays.
    if (managed.contains(link->name) || r.priority >= METRIC_UNMANAGED.lower) continue;
    auto metric = GetFreeMetric(env.nl, ipVersion, METRIC_UNMANAGED);
    // With the whole band in use the route is left as it is.
    if (!metric) continue;
    env.logger.Infof("Move unmanaged [{}] default route metric from {} to {}", link->name, r.priority, *metric);
    if (auto d = env.nl.DeleteRoute(r); !d)
      env.logger.Errorf("can not move [{}] default reoute: {}", link->name, d.error().text);
    // A copy of the listed route, so everything but the metric carries over.
    Route moved = r;
    moved.priority = *metric;
    if (auto a = env.nl.AddRoute(moved); !a)
      env.logger.Errorf("can not move unmanged default route metric on device [{}]: {}", link->name, a.error().text);
  }
}

}  // namespace qel::flow
