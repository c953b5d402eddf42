#pragma once
// Policy rules and one route table per line. Line N owns table N + 16; a
// rule at preference 200 sends packets carrying mark N + 16 (set by the
// balance) to it, a rule at preference 300 sends packets from the line's
// address to it, so replies and source-bound traffic leave by their line.
// Each check reads the kernel's rules and tables, builds the wanted sets from
// the trees and removes and adds the difference. Rules and tables are never
// removed wholesale: replies must keep following their line.
//
// A table is a line table only as N + 16 of a line: of a desired line, or of
// a line that was removed (its table is flushed with its rules). Whatever
// the rules point at, a table of another program and the kernel's own tables
// (IsKernelTable) are never flushed or built.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flow/defroute.h"
#include "flow/lines.h"
#include "netlink/rtnetlink.h"
#include "statetree/statetree.h"
#include "util/error.h"

namespace qel::flow {

inline constexpr uint32_t PREF_MARK_RULE = 200;
inline constexpr uint32_t PREF_SOURCE_RULE = 300;

using MarkRules = std::map<uint32_t, uint32_t>;        // mark -> table
using SourceRules = std::map<std::string, uint32_t>;   // address text -> table

struct SrcPolicyRoute {
  std::string IP;
  uint32_t tableID = 0;
};

struct LineRouteTable {
  uint32_t tableID = 0;
  std::string device;
  std::string gateway;  // "" when none
  std::string src;      // "" when none
  uint32_t srcMask = 0; // prefix length; takes no part in Equal
  bool Equal(const LineRouteTable& o) const {
    return tableID == o.tableID && device == o.device && gateway == o.gateway && src == o.src;
  }
};
using LineTables = std::map<uint32_t, LineRouteTable>;

// What to change to turn current into desired: keys not desired and keys
// whose entry differs are removed, keys missing or differing are added.
template <class K, class V>
struct KeyedChanges {
  std::vector<std::pair<K, V>> removals;
  std::vector<std::pair<K, V>> additions;
};
template <class K, class V, class Eq = std::equal_to<V>>
KeyedChanges<K, V> DiffKeyed(const std::map<K, V>& current, const std::map<K, V>& desired, Eq eq = {}) {
  KeyedChanges<K, V> c;
  for (const auto& [k, v] : current) {
    auto it = desired.find(k);
    if (it == desired.end()) {
      c.removals.emplace_back(k, v);
    } else if (!eq(v, it->second)) {
      c.removals.emplace_back(k, v);
      c.additions.emplace_back(k, it->second);
    }
  }
  for (const auto& [k, v] : desired)
    if (!current.contains(k)) c.additions.emplace_back(k, v);
  return c;
}

// Pure readers of kernel listings.
MarkRules MarkRulesFromList(const std::vector<netlink::Rule>& rules);
// Rules whose source is a single address (full-length prefix).
SourceRules SourceRulesFromList(int ipVersion, const std::vector<netlink::Rule>& rules);
// Tables that rules of the daemon's own shape point to: a mark rule at
// preference 200 whose whole mark is its table; never a kernel table. These
// are the tables of lines the daemon set up, also of lines no longer desired.
std::set<uint32_t> OwnLineTables(const std::vector<netlink::Rule>& rules);
// One table's routes; nullopt when the default route's device cannot be
// named (the table then counts as absent).
std::optional<LineRouteTable> LineTableFromRoutes(uint32_t table, const std::vector<netlink::Route>& routes,
                                                  const std::function<std::optional<std::string>(int)>& linkName);

// Pure builders from the trees.
MarkRules BuildDesiredMarkPolicyRoute(const std::vector<statetree::NodePtr>& leaves);
SourceRules BuildDesiredSrcPolicyRoute(int ipVersion, const std::vector<statetree::NodePtr>& leaves,
                                       const statetree::StateTree& real);
LineTables BuildDesiredLineRouteTable(int ipVersion, const std::vector<statetree::NodePtr>& leaves,
                                      const statetree::StateTree& real);

// Kernel reads and changes.
Result<MarkRules> GetMarkPolicyRouteFromSys(netlink::Netlink& nl, int ipVersion);
Result<SourceRules> GetSrcPolicyRouteFromSys(netlink::Netlink& nl, int ipVersion);
// The given tables as the kernel holds them (kernel tables left out).
Result<LineTables> GetLineRouteTableFromSys(netlink::Netlink& nl, int ipVersion, const std::set<uint32_t>& tables);
Result<void> AddMarkPolicyRoute(const FlowEnv& env, int ipVersion, uint32_t mark);
Result<void> RemoveMarkPolicyRoute(const FlowEnv& env, int ipVersion, uint32_t mark);
Result<void> AddSrcPolicyRoute(const FlowEnv& env, int ipVersion, const SrcPolicyRoute& r);
Result<void> RemoveSrcPolicyRoute(const FlowEnv& env, int ipVersion, const SrcPolicyRoute& r);
Result<void> AddRouteTable(const FlowEnv& env, int ipVersion, const LineRouteTable& t);
// Flushes the table: every route of the family in it is deleted.
Result<void> RemoveRouteTable(const FlowEnv& env, int ipVersion, const LineRouteTable& t);

// Step 5 of a check pass for one IP version: mark rules, source rules, line
// tables. removedTables are the tables of lines removed since an earlier
// pass; they are flushed along with the tables the daemon's own rules point
// to that no desired line has. Failures are logged.
void CheckPolicyRoute(const FlowEnv& env, int ipVersion, const std::set<uint32_t>& removedTables = {});
void CheckMarkPolicyRoute(const FlowEnv& env, int ipVersion, const std::vector<statetree::NodePtr>& leaves);
void CheckSrcPolicyRoute(const FlowEnv& env, int ipVersion, const std::vector<statetree::NodePtr>& leaves);
// The tables of the desired lines, and of removedTables.
void CheckLineRouteTable(const FlowEnv& env, int ipVersion, const std::vector<statetree::NodePtr>& leaves,
                         const std::set<uint32_t>& removedTables = {});

}  // namespace qel::flow
