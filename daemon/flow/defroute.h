#pragma once
// Default routes of the main table. Every line with an address of an IP
// version gets a base route (metric 400-9999) that is always there and, while
// its connectivity checks pass, a good route (10-99), so the kernel prefers
// lines that reached the internet recently and falls back to the others.
// Default routes of devices the daemon does not manage are moved behind the
// good lines (100-999); those of vanished devices are deleted. Multipath
// routes belong to the ECMP balance and are never touched here.
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "common/connectivity.h"
#include "netlink/rtnetlink.h"
#include "report/lineuse.h"
#include "statetree/statetree.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::flow {

struct MetricRange {
  uint32_t lower = 0;
  uint32_t upper = 0;
};
inline constexpr MetricRange METRIC_GOOD{10, 99};
inline constexpr MetricRange METRIC_UNMANAGED{100, 999};
inline constexpr MetricRange METRIC_BASE{400, 9999};
// A line is good while its newest connected result is younger than this.
inline constexpr std::chrono::seconds GOOD_LINE_MAX_AGE{120};

// What the checks of one pass work on. The trees and the history are read
// on the dispatch thread that runs the pass.
struct FlowEnv {
  netlink::Netlink& nl;
  const statetree::StateTree& desire;
  const statetree::StateTree& real;
  const common::ConnCheckHistory& history;
  common::TimePoint now;
  const log::Logger& logger;
  // How the lines are used, worked out when the pass began: a line the
  // line probes veto is never good, whatever its history says. None: no
  // veto at all.
  const report::LineUses* uses = nullptr;
};

// The veto of the line's IP version in env.uses (None when it has none).
report::LineVeto VetoOf(const FlowEnv& env, const std::string& device, int ipVersion);

int FamilyOf(int ipVersion);  // AF_INET6 for 6, AF_INET otherwise

// The smallest metric in the range that none of the routes uses; error "no
// free metric between <lower> and <upper>".
Result<uint32_t> FreeMetric(const std::vector<netlink::Route>& defaults, MetricRange range);
// The same over the default routes of the main table of the family.
Result<uint32_t> GetFreeMetric(netlink::Netlink& nl, int ipVersion, MetricRange range);

// Whether the history says the device reached the internet with the IP
// version within GOOD_LINE_MAX_AGE before now; also the time of that result
// (zero when none).
struct LineGoodness {
  bool good = false;
  common::TimePoint lastConnected{};
};
LineGoodness IsGoodLine(const common::ConnCheckHistory& history, int ipVersion, const std::string& device,
                        common::TimePoint now);

// The walk over one line's default routes in the main table, in the order
// listed: which route stays as the good one, which as the base one, and
// which are deleted with which log text.
struct DefaultRouteWalk {
  struct Removal {
    netlink::Route route;
    std::string reason;  // "Remove duplicated good default route", ...
  };
  bool keptGood = false;
  bool keptBase = false;
  std::vector<Removal> removals;
};
DefaultRouteWalk WalkLineDefaultRoutes(const std::vector<netlink::Route>& deviceDefaults, const std::string& gateway,
                                       bool isPpp, bool good);

// Step 4 of a check pass: the managed lines, then unmanaged routes for IPv4
// and IPv6. Failures are logged; nothing is returned.
void CheckDefRoute(const FlowEnv& env);
void CheckManagedDefaultRoute(const FlowEnv& env);
void UpdateManagedDefaultRoute(const FlowEnv& env, int ipVersion, const statetree::NodePtr& realNode);
void CheckUnmanagedDefaultRoute(const FlowEnv& env, int ipVersion);

}  // namespace qel::flow
