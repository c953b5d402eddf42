/*
 * Brings the kernel's policy rules and per-line route tables in step with the desired and real
 * trees, one IP version at a time. CheckPolicyRoute takes the desired leaves and the set of tables
 * to look at, then hands them to the mark, source and table checks in that order. Each check reads
 * the current state into a map, builds a second map from the trees, lets DiffKeyed compare them,
 * and applies removals before additions. The check functions keep no state between passes: what is
 * in place is read back from the kernel, so the readers must recognise exactly what the Add
 * functions write.
 */
#include "flow/policyroute.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace qel::flow {

using netlink::Route;
using netlink::Rule;
using statetree::NodePtr;

namespace {

// The prefix length that means a single host address; a version other than 6 counts as IPv4.
int FullLength(int ipVersion) { return ipVersion == 6 ? 128 : 32; }

// The prefix length of a tree address's mask for the IP version (an IPv4
// mask may be held in 16 bytes); 0 when the mask is not a plain prefix.
uint32_t PrefixOf(int ipVersion, const statetree::IPAddress& a) {
  int len = statetree::PrefixLength(a.Mask);
  // A 16-byte mask counts the 96 leading bits of the mapped form too: 120 becomes 24, and anything
  // under 96 becomes 0.
  if (ipVersion == 4 && a.Mask.size() == 16) len = len >= 96 ? len - 96 : 0;
  // Negative lengths are raised to 0 before the cast, which would otherwise turn them into huge
  // unsigned values.
  return static_cast<uint32_t>(std::max(len, 0));
}

// An absent address becomes "", the same value the route and rule structs use for "none", so both
// sides can be compared as strings.
std::string AddrText(const statetree::IPBytes& ip) { return ip.empty() ? "" : statetree::IPString(ip); }

// The real attributes of a desired leaf's device, or null.
std::shared_ptr<const statetree::NetDevAttrs> RealAttrs(const statetree::StateTree& real, const NodePtr& leaf) {
  auto node = real.FindNodeByName(leaf->Name());
  return node ? node->AttrsView() : nullptr;
}

}  // namespace

// Takes every rule that has a mark, whatever its preference, mask or table. A mark rule that
// belongs to no desired line, say mark 99 to table 99 at preference 1000, therefore shows up as
// current and is removed by the check. When several rules share a mark, the last one listed wins.
MarkRules MarkRulesFromList(const std::vector<Rule>& rules) {
  MarkRules out;
  for (const auto& r : rules)
    if (r.mark) out[*r.mark] = r.table;
  return out;
}

SourceRules SourceRulesFromList(int ipVersion, const std::vector<Rule>& rules) {
  SourceRules out;
  for (const auto& r : rules)
    if (!r.src.empty() && r.srcLen == FullLength(ipVersion)) out[r.src] = r.table;
  return out;
}

std::set<uint32_t> OwnLineTables(const std::vector<Rule>& rules) {
  std::set<uint32_t> ids;
  for (const auto& r : rules) {
    // Mark equal to table at this preference is the shape AddMarkPolicyRoute writes. A change
    // there must be matched here, or the tables of removed lines are no longer found after a
    // restart.
    if (IsKernelTable(r.table) || r.priority != PREF_MARK_RULE || !r.mark || *r.mark != r.table) continue;
    if (r.mask && *r.mask != 0xffffffffu) continue;
    ids.insert(r.table);
  }
  return ids;
}

// Folds the routes into the few values Equal compares. An empty list still gives an entry, with
// the device and addresses blank, and CheckLineRouteTable relies on that to tell an empty table
// from one to flush.
std::optional<LineRouteTable> LineTableFromRoutes(uint32_t table, const std::vector<Route>& routes,
                                                  const std::function<std::optional<std::string>(int)>& linkName) {
  LineRouteTable t;
  t.tableID = table;
  for (const auto& r : routes) {
    if (!r.IsDefault()) {
      // Every route that is not the default lands here, the gateway's /32 as well as the network's
      // /24, and the last one listed sets the value. Equal leaves it out, so listing order cannot
      // cause a rebuild.
      t.srcMask = static_cast<uint32_t>(r.dstLen);
      continue;
    }
    auto name = linkName(r.ifindex);
    if (!name) return std::nullopt;
    t.device = *name;
    t.gateway = r.gateway;
    t.src = r.prefsrc;
  }
  return t;
}

MarkRules BuildDesiredMarkPolicyRoute(const std::vector<NodePtr>& leaves) {
  MarkRules out;
  for (const auto& leaf : leaves) {
    auto a = leaf->AttrsView();
    if (!a || IsKernelTable(LineMark(a->Number))) continue;
    out[LineMark(a->Number)] = LineMark(a->Number);
  }
  return out;
}

// The number comes from the desired leaf and the address from the real device of the same name.
// Only the first address of the family gets a rule; a line without one gets none.
SourceRules BuildDesiredSrcPolicyRoute(int ipVersion, const std::vector<NodePtr>& leaves,
                                       const statetree::StateTree& real) {
  SourceRules out;
  for (const auto& leaf : leaves) {
    auto da = leaf->AttrsView();
    auto ra = RealAttrs(real, leaf);
    if (!da || !ra || IsKernelTable(LineMark(da->Number))) continue;
    const auto& addrs = ipVersion == 6 ? ra->IPv6Addrs : ra->IPv4Addrs;
    if (addrs.empty()) continue;
    out[AddrText(addrs.front().Ip)] = LineMark(da->Number);
  }
  return out;
}

// Builds the table a line should have. A line left out here whose table still holds routes has
// that table flushed by the check.
LineTables BuildDesiredLineRouteTable(int ipVersion, const std::vector<NodePtr>& leaves,
                                      const statetree::StateTree& real) {
  LineTables out;
  for (const auto& leaf : leaves) {
    auto da = leaf->AttrsView();
    auto ra = RealAttrs(real, leaf);
    if (!da || !ra || IsKernelTable(LineMark(da->Number))) continue;
    const auto& addrs = ipVersion == 6 ? ra->IPv6Addrs : ra->IPv4Addrs;
    LineRouteTable t;
    t.tableID = LineMark(da->Number);
    t.device = leaf->Name();
    t.gateway = AddrText(ipVersion == 6 ? ra->Gateway6 : ra->Gateway4);
    if (!addrs.empty()) {
      t.src = AddrText(addrs.front().Ip);
      t.srcMask = PrefixOf(ipVersion, addrs.front());
    }
    if (t.src.empty()) continue;
    if (!leaf->Name().starts_with("ppp") && t.gateway.empty()) continue;
    out[t.tableID] = t;
  }
  return out;
}

Result<MarkRules> GetMarkPolicyRouteFromSys(netlink::Netlink& nl, int ipVersion) {
  auto rules = nl.ListRules(FamilyOf(ipVersion));
  if (!rules) return std::unexpected(rules.error());
  return MarkRulesFromList(*rules);
}

Result<SourceRules> GetSrcPolicyRouteFromSys(netlink::Netlink& nl, int ipVersion) {
  auto rules = nl.ListRules(FamilyOf(ipVersion));
  if (!rules) return std::unexpected(rules.error());
  return SourceRulesFromList(ipVersion, *rules);
}

// A failed route listing fails the whole read, while a default route whose device cannot be looked
// up only leaves its own table out.
Result<LineTables> GetLineRouteTableFromSys(netlink::Netlink& nl, int ipVersion, const std::set<uint32_t>& tables) {
  LineTables out;
  auto linkName = [&](int index) -> std::optional<std::string> {
    auto l = nl.LinkByIndex(index);
    if (!l) return std::nullopt;
    return l->name;
  };
  for (uint32_t id : tables) {
    if (IsKernelTable(id)) continue;
    netlink::RouteFilter f;
    f.family = FamilyOf(ipVersion);
    f.table = id;
    auto routes = nl.ListRoutes(f);
    if (!routes) return std::unexpected(routes.error());
    if (auto t = LineTableFromRoutes(id, *routes, linkName)) out[id] = *t;
  }
  return out;
}

Result<void> AddMarkPolicyRoute(const FlowEnv& env, int ipVersion, uint32_t mark) {
  env.logger.Infof("add mark policy route: mark {:#x} table {} pref {}", mark, mark, PREF_MARK_RULE);
  Rule r;
  r.family = FamilyOf(ipVersion);
  r.mark = mark;
  r.table = mark;
  r.priority = PREF_MARK_RULE;
  return env.nl.AddRule(r);
}

// Deletes all rules with this mark, whatever their table or preference, so duplicates that
// MarkRulesFromList merged into one entry go together. Finding none is an error; a failed delete
// is only logged and the rest are still tried.
Result<void> RemoveMarkPolicyRoute(const FlowEnv& env, int ipVersion, uint32_t mark) {
  auto rules = env.nl.ListRules(FamilyOf(ipVersion));
  if (!rules) return std::unexpected(Error{rules.error().text});
  std::vector<Rule> found;
  for (const auto& r : *rules)
    if (r.mark && *r.mark == mark) found.push_back(r);
  if (found.empty()) return std::unexpected(Error{fmt::format("not found the specific rule: {{mark: {:#x}}}", mark)});
  for (const auto& r : found) {
    env.logger.Infof("remove mark policy route: mark {}, table {}, family: {}, prio: {}", mark, r.table, r.family,
                     r.priority);
    if (auto d = env.nl.DeleteRule(r); !d) env.logger.Errorf("can not delete mark policy route: {}", d.error().text);
  }
  return {};
}

Result<void> AddSrcPolicyRoute(const FlowEnv& env, int ipVersion, const SrcPolicyRoute& s) {
  env.logger.Infof("add source policy route: from {} table {} pref {}", s.IP, s.tableID, PREF_SOURCE_RULE);
  Rule r;
  r.family = FamilyOf(ipVersion);
  r.src = s.IP;
  // The full length is what makes SourceRulesFromList recognise the rule on the next pass; with a
  // shorter one it would look missing and be added again.
  r.srcLen = FullLength(ipVersion);
  r.table = s.tableID;
  r.priority = PREF_SOURCE_RULE;
  return env.nl.AddRule(r);
}

Result<void> RemoveSrcPolicyRoute(const FlowEnv& env, int ipVersion, const SrcPolicyRoute& s) {
  auto rules = env.nl.ListRules(FamilyOf(ipVersion));
  if (!rules) return std::unexpected(Error{rules.error().text});
  for (const auto& r : *rules) {
    // The table must match too, so when an address moves from table 17 to 18 only the rule to 17
    // goes. Unlike with marks, finding no match is a success.
    if (r.src != s.IP || r.srcLen != FullLength(ipVersion) || r.table != s.tableID) continue;
    env.logger.Infof("remove source policy route: {}", netlink::ToString(r));
    if (auto d = env.nl.DeleteRule(r); !d) env.logger.Errorf("can not delete source policy route: {}", d.error().text);
  }
  return {};
}

// There is no check for kernel tables here: the caller must pass a line's table.
// CheckLineRouteTable does, since its entries come from GetLineRouteTableFromSys, which skips
// kernel tables.
Result<void> RemoveRouteTable(const FlowEnv& env, int ipVersion, const LineRouteTable& t) {
  env.logger.Infof("ip -{} route flush table {}", ipVersion, t.tableID);
  netlink::RouteFilter f;
  f.family = FamilyOf(ipVersion);
  f.table = t.tableID;
  auto routes = env.nl.ListRoutes(f);
  if (!routes) return std::unexpected(routes.error());
  std::string failures;
  for (const auto& r : *routes) {
    // A route that is already gone counts as deleted. Other failures are collected so that the
    // remaining routes are still tried.
    if (auto d = env.nl.DeleteRoute(r); !d && !netlink::IsNotFound(d.error())) {
      if (!failures.empty()) failures += "; ";
      failures += d.error().text;
    }
  }
  if (!failures.empty()) return std::unexpected(Error{failures});
  return {};
}

Result<void> AddRouteTable(const FlowEnv& env, int ipVersion, const LineRouteTable& t) {
  const int family = FamilyOf(ipVersion);
  env.logger.Infof("ip -{} route add default via {} dev {} src {} table {}", ipVersion, t.gateway, t.device, t.src,
                   t.tableID);
  // Routes name their device by index, so the lookup comes first and a missing device leaves the
  // table untouched.
  auto link = env.nl.LinkByName(t.device);
  if (!link) return std::unexpected(link.error());
  Route def;
  def.family = family;
  def.table = t.tableID;
  def.gateway = t.gateway;
  def.ifindex = link->index;
  if (!t.src.empty()) {
    env.logger.Debugf("src = {}", t.src);
    def.prefsrc = t.src;
  }
  if (auto a = env.nl.AddRoute(def); !a) return a;
  // A host route to the gateway, on the link itself, so the table can reach it without help from
  // another table. Lines without a gateway skip it.
  if (!t.gateway.empty()) {
    env.logger.Infof("ip -{} route add {} dev {} scope link table {}", ipVersion, t.gateway, t.device, t.tableID);
    Route gw;
    gw.family = family;
    gw.table = t.tableID;
    gw.dst = t.gateway;
    gw.dstLen = FullLength(ipVersion);
    gw.ifindex = link->index;
    gw.scope = netlink::SCOPE_LINK;
    if (auto a = env.nl.AddRoute(gw); !a) return a;
  }
  if (t.srcMask != 0 && !t.src.empty()) {
    std::string net = t.src;
    int len = FullLength(ipVersion);
    // A prefix longer than the family allows falls back to a host route for the address itself.
    if (static_cast<int>(t.srcMask) <= len) {
      auto masked = netlink::MaskIp(t.src, static_cast<int>(t.srcMask));
      if (!masked) return std::unexpected(masked.error());
      net = *masked;
      len = static_cast<int>(t.srcMask);
    }
    env.logger.Infof("ip -{} route add {}/{} dev {} table {}", ipVersion, net, len, t.device, t.tableID);
    Route n;
    n.family = family;
    n.table = t.tableID;
    n.dst = net;
    n.dstLen = len;
    n.ifindex = link->index;
    n.scope = netlink::SCOPE_LINK;
    if (auto a = env.nl.AddRoute(n); !a) return a;
  }
  return {};
}

void CheckPolicyRoute(const FlowEnv& env, int ipVersion, const std::set<uint32_t>& removedTables) {
  auto leaves = env.desire.GetLeaves();
  // The tables of lines the daemon set up, read before the rules of removed
  // lines go: their tables go with them.
  std::set<uint32_t> tables = removedTables;
  if (auto rules = env.nl.ListRules(FamilyOf(ipVersion))) tables.merge(OwnLineTables(*rules));
  CheckMarkPolicyRoute(env, ipVersion, leaves);
  CheckSrcPolicyRoute(env, ipVersion, leaves);
  CheckLineRouteTable(env, ipVersion, leaves, tables);
}

void CheckMarkPolicyRoute(const FlowEnv& env, int ipVersion, const std::vector<NodePtr>& leaves) {
  env.logger.Infof("Check mark policy route (ipv{})...", ipVersion);
  // Stays empty when the read fails: nothing is removed then, and every desired rule is tried as
  // an addition.
  MarkRules current;
  if (auto c = GetMarkPolicyRouteFromSys(env.nl, ipVersion)) {
    current = std::move(*c);
  } else {
    env.logger.Errorf("can not get mark policy route: {}", c.error().text);
  }
  auto desired = BuildDesiredMarkPolicyRoute(leaves);
  env.logger.Debugf("  Current mark policy route rule:");
  for (auto& [m, t] : current) env.logger.Debugf("    mark: {:#x}, table: {}", m, t);
  env.logger.Debugf("  Desired mark policy route rule:");
  for (auto& [m, t] : desired) env.logger.Debugf("    mark: {:#x}, table: {}", m, t);
  auto changes = DiffKeyed(current, desired);
  // Removals must come first: they match by mark alone, so a corrected rule added earlier would be
  // deleted together with the old one.
  for (auto& [m, t] : changes.removals)
    if (auto r = RemoveMarkPolicyRoute(env, ipVersion, m); !r)
      env.logger.Errorf("remove mark policy route error: {}", r.error().text);
  for (auto& [m, t] : changes.additions)
    if (auto r = AddMarkPolicyRoute(env, ipVersion, m); !r)
      env.logger.Errorf("add mark policy route error: {}", r.error().text);
}

void CheckSrcPolicyRoute(const FlowEnv& env, int ipVersion, const std::vector<NodePtr>& leaves) {
  env.logger.Infof("Check source policy route (ipv{})...", ipVersion);
  SourceRules current;
  if (auto c = GetSrcPolicyRouteFromSys(env.nl, ipVersion)) {
    current = std::move(*c);
  } else {
    env.logger.Errorf("can not get src policy route: {}", c.error().text);
  }
  auto desired = BuildDesiredSrcPolicyRoute(ipVersion, leaves, env.real);
  auto logSet = [&](const SourceRules& s) {
    std::vector<std::pair<std::string, uint32_t>> v(s.begin(), s.end());
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
      return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    for (auto& [ip, t] : v) env.logger.Debugf("    source: {}, table: {}", ip, t);
  };
  env.logger.Debugf("  Current source policy route rule:");
  logSet(current);
  env.logger.Debugf("  Desired source policy route rule:");
  logSet(desired);
  auto changes = DiffKeyed(current, desired);
  for (auto& [ip, t] : changes.removals)
    if (auto r = RemoveSrcPolicyRoute(env, ipVersion, {ip, t}); !r)
      env.logger.Errorf("remove source policy route error: {}", r.error().text);
  for (auto& [ip, t] : changes.additions)
    if (auto r = AddSrcPolicyRoute(env, ipVersion, {ip, t}); !r)
      env.logger.Errorf("add source policy route error: {}", r.error().text);
}

void CheckLineRouteTable(const FlowEnv& env, int ipVersion, const std::vector<NodePtr>& leaves,
                         const std::set<uint32_t>& removedTables) {
  env.logger.Infof("Check line route tables (ipv{})...", ipVersion);
  // Only line tables: those of the desired lines and of removed lines.
  std::set<uint32_t> tables = removedTables;
  for (const auto& leaf : leaves) {
    if (auto a = leaf->AttrsView()) tables.insert(LineMark(a->Number));
  }
  LineTables current;
  if (auto c = GetLineRouteTableFromSys(env.nl, ipVersion, tables)) {
    current = std::move(*c);
  } else {
    env.logger.Errorf("can not get line route table: {}", c.error().text);
  }
  auto desired = BuildDesiredLineRouteTable(ipVersion, leaves, env.real);
  auto logSet = [&](const LineTables& s) {
    for (auto& [id, t] : s)
      env.logger.Debugf("    table {}: via {} dev {} src {}({})", id, t.gateway, t.device, t.src, t.srcMask);
  };
  env.logger.Debugf("  Current line route table:");
  logSet(current);
  env.logger.Debugf("  Desired line route table:");
  logSet(desired);
  // Equal ignores the prefix length, so a change from /24 to /25 alone leaves the table as it is,
  // while a new address, gateway or device makes it both a removal and an addition.
  auto changes = DiffKeyed(current, desired, [](const LineRouteTable& a, const LineRouteTable& b) { return a.Equal(b); });
  for (auto& [id, t] : changes.removals) {
    // A table that holds nothing (a mark rule of a line without address
    // points at it) has nothing to flush.
    if (t.device.empty() && t.gateway.empty() && t.src.empty() && t.srcMask == 0) continue;
    // A hit means the table is being replaced rather than dropped; this affects only the log.
    if (auto d = desired.find(id); d != desired.end())
      env.logger.Debugf("different: {} {} {} {} -> {} {} {} {}", t.tableID, t.device, t.gateway, t.src,
                        d->second.tableID, d->second.device, d->second.gateway, d->second.src);
    // The flush empties the whole table, so it has to be done before the additions below fill it
    // again.
    if (auto r = RemoveRouteTable(env, ipVersion, t); !r)
      env.logger.Errorf("remove route table error: {}", r.error().text);
  }
  for (auto& [id, t] : changes.additions)
    if (auto r = AddRouteTable(env, ipVersion, t); !r) env.logger.Errorf("add route table error: {}", r.error().text);
}

}  // namespace qel::flow
