#pragma once
// The ECMP balance: one multipath default route of metric 5 in the main
// table whose next hops are the lines, so the kernel spreads connections by
// itself. It outranks the good and base default routes, which stay as the
// fallback.
//
// Next hops are the usable lines of the IP version (connected, and not
// vetoed by the line probes); when none is usable, the lines connected for
// it; only when none is connected do all lines with an address of the
// version take part, so a dead line does not keep its share of new
// connections.
#include <set>
#include <string>
#include <vector>

#include "flow/defroute.h"
#include "util/error.h"

namespace qel::flow {

inline constexpr uint32_t ECMP_METRIC = 5;

// The balance's route: a multipath default route, or the single-path one
// the kernel makes of a multipath request with one next hop, which is
// recognised by what the daemon writes: metric 5, protocol static and a
// line's device (lineIfindexes). Another program's or an operator's metric-5
// route is not the balance's.
bool IsEcmpRoute(const netlink::Route& r, const std::set<int>& lineIfindexes);

// The indexes of the named devices that exist.
std::set<int> LineIfindexes(netlink::Netlink& nl, const std::set<std::string>& devices);
// The devices of the lines: the leaves of the desired and the real tree.
std::set<std::string> LineDevices(const statetree::StateTree& desire, const statetree::StateTree& real);

struct EcmpEntry {
  std::string Device;
  std::string Via;  // gateway text; "<nil>" (or anything not an address) for none
  int Weight = 1;
  std::string String() const;
  bool operator==(const EcmpEntry&) const = default;
};

// The device names of the entries; two sets of entries count as the same
// balance when these are equal.
std::set<std::string> EcmpDevices(const std::vector<EcmpEntry>& entries);
bool SameEcmpDevices(const std::vector<EcmpEntry>& a, const std::vector<EcmpEntry>& b);

// One real line as the entry builder sees it.
struct EcmpCandidate {
  std::string Device;
  bool Connected = false;
  std::string Via;
  bool Vetoed = false;  // by the line probes
};
// The usable candidates (connected, not vetoed); else the connected ones;
// else all of them.
std::vector<EcmpEntry> ChooseEcmpEntries(const std::vector<EcmpCandidate>& candidates);

Result<std::vector<EcmpEntry>> GetEcmpEntries(const FlowEnv& env, int ipVersion);
Result<std::vector<EcmpEntry>> MakeEcmpEntries(const FlowEnv& env, int ipVersion);
// Installs the multipath route over the entries in place of any previous
// multipath default route of the family.
Result<void> SetEcmpFlowBalance(const FlowEnv& env, int ipVersion, const std::vector<EcmpEntry>& entries);
// Deletes every balance route (IsEcmpRoute) of the family's main table;
// lineDevices are the lines' devices (LineDevices).
Result<void> ClearEcmpFlowBalance(netlink::Netlink& nl, const log::Logger& logger, int ipVersion,
                                  const std::set<std::string>& lineDevices);

// Step 6 of a check pass in ECMP mode; balanceEnabled tells whether any
// feature is on.
void CheckEcmpBalance(const FlowEnv& env, int ipVersion, bool balanceEnabled);

}  // namespace qel::flow
