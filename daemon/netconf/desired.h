#pragma once
// Turning a line list into device trees: each line becomes the chain of
// devices that carries it, from the physical port up to the device holding
// the line's addresses. Enabled lines make the desired tree, disabled lines
// the disabled tree. The desired tree of the context is changed in place, so
// nodes that did not change keep their identity, and a change asks the
// reconciler for a pass.
//
// Everything here runs on the dispatch thread; the trees take their own
// locks for readers elsewhere.
#include <memory>
#include <string>

#include "appctx/context.h"
#include "eventqueue/events.h"
#include "netconf/config.h"
#include "statetree/statetree.h"
#include "util/error.h"

namespace qel::netconf {

// The changer name used for tree operations of this module.
inline constexpr const char* NETCONF_MODULE_NAME = eventqueue::MODULE_NETCONF;

// What a build needs besides the line: the machine identifier (for derived
// MAC addresses) and the forceIPv6 setting.
struct BuildEnv {
  std::string MachineId;
  bool ForceIPv6 = false;
};

// Boot-protocol word to IP method: "none", "static", "dhcp"; any other word,
// and the empty word, give IPGET_NONE.
statetree::IPGetMethod BootProtoMethod(const std::string& proto);

// The address configuration of one family as the line gives it.
struct IPFamilyConfig {
  statetree::IPGetMethod Method = statetree::IPGET_NONE;
  statetree::IPAddrList Addrs;   // one address for a static method with an address
  statetree::IPBytes Gateway;    // empty when absent or unparsable
};
Result<IPFamilyConfig> GetIPv4FromConfig(const LineConfig& line);
Result<IPFamilyConfig> GetIPv6FromConfig(const LineConfig& line);

// The line's MAC: "mac" parsed, or when empty the address derived from the
// machine identifier and the line number (stable across restarts).
Result<statetree::HardwareAddr> GetMacFromConfig(const LineConfig& line, const std::string& machineId);

// Fills the IPv4 and IPv6 methods, addresses, gateways, connected flags and
// their mask bits of the line's own (non-PPPoE) device.
Result<> buildIPLayerAttrs(statetree::NetDevAttrs& attrs, const LineConfig& line);

// State up, mask {state, ipv4method}, both IP methods none: ports, VLANs and
// the start of every MAC-VLAN.
statetree::NetDevAttrs PlainDevAttrs();

// The port node of the line, reused when the tree already has it.
Result<statetree::NodePtr> AddEthOnTree(statetree::StateTree& tree, const LineConfig& line);
// The line's PPPoE session "ppp<N>" under parent.
Result<> AddPppNode(statetree::StateTree& tree, const statetree::NodePtr& parent, const LineConfig& line,
                    const BuildEnv& env);

// One builder per line mode.
Result<> buildEthLineOnTree(statetree::StateTree& tree, const LineConfig& line, const BuildEnv& env);
Result<> buildEthWanLineOnTree(statetree::StateTree& tree, const LineConfig& line, const BuildEnv& env);
Result<> buildVlanLineOnTree(statetree::StateTree& tree, const LineConfig& line, const BuildEnv& env);
Result<> buildEtherPppLine(statetree::StateTree& tree, const LineConfig& line, const BuildEnv& env);
Result<> buildVlanPppLine(statetree::StateTree& tree, const LineConfig& line, const BuildEnv& env);

// Logs the line's mode and runs its builder on tree.
Result<> BuildLineOnTree(statetree::StateTree& tree, const LineConfig& line, const BuildEnv& env);

struct DesiredTrees {
  std::shared_ptr<statetree::StateTree> Enabled;   // "temp-creating"
  std::shared_ptr<statetree::StateTree> Disabled;  // "temp-disabled"
};
// Builds both trees from the list; the first build failure is returned.
// The trees have no event queue.
Result<DesiredTrees> BuildDesiredTrees(const LineConfigs& lines, const BuildEnv& env);

// Builds the trees from lines, installs the disabled tree (every node
// STATE_DISABLED) in the context and applies the differences between the
// context's desired tree and the new one to the desired tree, announcing
// nothing. Returns true when the desired tree changed; then "start_reconcile"
// has been posted to the reconciler. A failure while applying leaves the
// changes made so far.
Result<bool> UpdateDesireTree(appctx::AppContext& ctx, const LineConfigs& lines);

}  // namespace qel::netconf
