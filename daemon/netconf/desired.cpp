/*
 * Turns a list of lines into device trees and brings the live desired tree in step with them. Each
 * line goes to one of two fresh trees, where the builder for its mode adds the port, VLANs,
 * MAC-VLAN and PPPoE session it needs. Lines meet in shared nodes: a port or VLAN is looked up by
 * name before it is created, so list order decides whose attributes it has. UpdateDesireTree
 * completes this build before it touches the context, then applies the differences to the live
 * tree. The first error ends the work.
 */
#include "netconf/desired.h"

#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "eventqueue/queue.h"
#include "util/cmd.h"
#include "util/log.h"
#include "util/logvalue.h"
#include "util/net.h"

namespace qel::netconf {

using namespace statetree;

namespace {

const log::Logger logger{eventqueue::MODULE_NETCONF};

// The qualified call reaches the function that takes a line number; unqualified, the name would
// find this overload, which takes a line.
std::string WanName(const LineConfig& line) { return netconf::WanName(line.LineNumber); }
std::string PppName(const LineConfig& line) { return netconf::PppName(line.LineNumber); }

// The child of parent (the root when null) with this name, or null.
NodePtr ChildNamed(const StateTree& tree, const NodePtr& parent, const std::string& name) {
  // The lookup goes by name alone and one level deep, so callers get back whatever node has that
  // name under that parent.
  auto children = (parent ? parent : tree.Host())->Children();
  auto it = children.find(name);
  return it == children.end() ? nullptr : it->second;
}

// Sets the value and its mask bit together. On a bad MAC attrs is left as it was.
Result<> SetMac(NetDevAttrs& attrs, const LineConfig& line, const BuildEnv& env) {
  auto mac = GetMacFromConfig(line, env.MachineId);
  if (!mac) return std::unexpected(mac.error());
  attrs.Mac = std::move(*mac);
  attrs.AttrsMask |= NETDEV_ATTR_MASK_MAC;
  return {};
}

// Plain attributes carry neither MAC nor addresses; a caller whose line lives on the VLAN itself
// adds those.
NetDevAttrs VlanAttrs(int id) {
  NetDevAttrs a = PlainDevAttrs();
  a.VlanId = id;
  a.AttrsMask |= NETDEV_ATTR_MASK_VLANID;
  return a;
}

// The outer VLAN "C.T1" under port, shared between lines.
Result<NodePtr> OuterVlan(StateTree& tree, const NodePtr& port, const LineConfig& line, const VlanTags& tags) {
  // The name comes from the tag's text and the id from its number: tag 100 on enp1s0 gives
  // "enp1s0.100" with id 100. A VLAN that is found is returned unchanged.
  std::string name = OuterVlanName(line.CardName, tags.Names[0]);
  if (auto n = ChildNamed(tree, port, name)) return n;
  return tree.AddVlanNode(port, name, VlanAttrs(tags.Ids[0]), NETCONF_MODULE_NAME);
}

// For card enp1s0 with tags 100 and 200 this gives "enp.100.200"; card "em" with tags 5 and 6
// gives "em.5.6".
std::string InnerVlanName(const LineConfig& line, const VlanTags& tags) {
  return netconf::InnerVlanName(line.CardName, tags.Names[0], tags.Names[1]);
}

// The inner VLAN "CCC.T1.T2" under outer, shared between lines; attrs is
// used only when it is created.
Result<NodePtr> InnerVlan(StateTree& tree, const NodePtr& outer, const std::string& name, const NetDevAttrs& attrs) {
  // The first line in the list that needs this VLAN decides its MAC and addresses; a later line
  // with the same card and tags adds nothing to it.
  if (auto n = ChildNamed(tree, outer, name)) return n;
  return tree.AddVlanNode(outer, name, attrs, NETCONF_MODULE_NAME);
}

// The part both families share. The mask comes as a callback so that it is evaluated just for a
// static address: a malformed mask on a DHCP line is never looked at and can't fail the build.
Result<IPFamilyConfig> GetIPFromConfig(const std::string& proto, const std::string& ip, const std::string& gateway,
                                       const char* family, const std::function<Result<IPBytes>()>& mask) {
  IPFamilyConfig out;
  out.Method = BootProtoMethod(proto);
  // A static method without an address is accepted: the method stays static and the list empty.
  if (out.Method == IPGET_STATIC && !ip.empty()) {
    IPBytes addr = ParseIP(ip);
    if (addr.empty()) return Fail(fmt::format("invalid {} address: {}", family, util::LogValue(ip)));
    auto m = mask();
    if (!m) return std::unexpected(m.error());
    out.Addrs.push_back(IPAddress{std::move(addr), std::move(*m)});
  }
  // The gateway is read whatever the method is, so a DHCP line can carry one. Text that doesn't
  // parse leaves it empty and is not an error, unlike a bad address.
  if (!gateway.empty()) out.Gateway = ParseIP(gateway);
  return out;
}

}  // namespace

// The match is exact and case-sensitive, so "DHCP" gives IPGET_NONE.
IPGetMethod BootProtoMethod(const std::string& proto) {
  if (proto == "static") return IPGET_STATIC;
  if (proto == "dhcp") return IPGET_DHCP;
  return IPGET_NONE;
}

Result<IPFamilyConfig> GetIPv4FromConfig(const LineConfig& line) {
  return GetIPFromConfig(line.IPv4BootProto, line.IPv4, line.IPv4Gateway, "ipv4", [&]() -> Result<IPBytes> {
    if (line.IPv4Mask.empty()) return MaskOfPrefix(32, 4);
    auto m = util::ParseIPv4Mask(line.IPv4Mask);
    if (!m) return Fail(fmt::format("invalid ipv4 mask: {}", util::LogValue(line.IPv4Mask)));
    return IPBytes(m->begin(), m->end());
  });
}

Result<IPFamilyConfig> GetIPv6FromConfig(const LineConfig& line) {
  return GetIPFromConfig(line.IPv6BootProto, line.IPv6, line.IPv6Gateway, "ipv6", [&]() -> Result<IPBytes> {
    // Zero and negative lengths count as not given and yield a host address, /128. A length of 64
    // gives /64, while 129 passes both tests and ends in an empty mask with a successful result.
    if (line.IPv6MaskLen <= 0) return MaskOfPrefix(128, 16);
    if (line.IPv6MaskLen <= 128) return MaskOfPrefix(line.IPv6MaskLen, 16);
    return IPBytes{};
  });
}

// A MAC named by the line wins. The derived one doesn't depend on the card, so a line moved to
// another port keeps its address.
Result<HardwareAddr> GetMacFromConfig(const LineConfig& line, const std::string& machineId) {
  if (!line.Mac.empty()) {
    auto mac = ParseMAC(line.Mac);
    if (!mac) return Fail(fmt::format("invalid MAC address: {}", util::LogValue(line.Mac)));
    return *mac;
  }
  auto mac = util::MakeRandomMacAddress(machineId, line.LineNumber);
  return HardwareAddr(mac.begin(), mac.end());
}

namespace {

// The masks that one address family of the IP layer sets.
struct FamilyMasks {
  // Callers fill this by position and all members have one type, so the compiler won't notice two
  // bits in the wrong order.
  NodeAttrsMask method, addrs, gateway, connected;
};

// Fills one family's method, addresses, gateway and connected flag.
void ApplyFamily(IPFamilyConfig&& cfg, const FamilyMasks& m, IPGetMethod& method, IPAddrList& addrs,
                 IPBytes& gateway, bool& connected, NodeAttrsMask& mask) {
  // Values are overwritten, but the mask only gains bits, so both families can add to the same
  // one. DHCP without a gateway sets the method and connected bits; "none" without a gateway sets
  // the method bit alone.
  method = cfg.Method;
  addrs = std::move(cfg.Addrs);
  gateway = std::move(cfg.Gateway);
  mask |= m.method;
  // This bit follows the method, not the list: a static family with no address still claims its
  // empty address list.
  if (method == IPGET_STATIC) mask |= m.addrs;
  if (!gateway.empty()) mask |= m.gateway;
  // The flag is raised here but never lowered, so attrs has to arrive with it false.
  if (method != IPGET_NONE) {
    connected = true;
    mask |= m.connected;
  }
}

}  // namespace

// IPv4 is written before IPv6 is parsed, so a failure in IPv6 leaves attrs half filled. The
// builders return on that error before they add the node, and the attributes are dropped.
Result<> buildIPLayerAttrs(NetDevAttrs& attrs, const LineConfig& line) {
  auto v4 = GetIPv4FromConfig(line);
  if (!v4) return std::unexpected(v4.error());
  ApplyFamily(std::move(*v4),
              {NETDEV_ATTR_MASK_IPV4METHOD, NETDEV_ATTR_MASK_IPV4, NETDEV_ATTR_MASK_GW4, NETDEV_ATTR_MASK_IPV4CONNECTED},
              attrs.IPv4Method, attrs.IPv4Addrs, attrs.Gateway4, attrs.IPv4Connected, attrs.AttrsMask);
  auto v6 = GetIPv6FromConfig(line);
  if (!v6) return std::unexpected(v6.error());
  ApplyFamily(std::move(*v6),
              {NETDEV_ATTR_MASK_IPV6METHOD, NETDEV_ATTR_MASK_IPV6, NETDEV_ATTR_MASK_GW6, NETDEV_ATTR_MASK_IPV6CONNECTED},
              attrs.IPv6Method, attrs.IPv6Addrs, attrs.Gateway6, attrs.IPv6Connected, attrs.AttrsMask);
  return {};
}

// The IPv6 method is set to none without its mask bit; that bit appears once buildIPLayerAttrs has
// run on the attributes.
NetDevAttrs PlainDevAttrs() {
  NetDevAttrs a;
  a.State = STATE_UP;
  a.AttrsMask = NETDEV_ATTR_MASK_STATE | NETDEV_ATTR_MASK_IPV4METHOD;
  a.IPv4Method = IPGET_NONE;
  a.IPv6Method = IPGET_NONE;
  return a;
}

// A port found in the tree is used as it is, even one that an earlier line configured with
// addresses of its own. A port created here gets no line number and no MAC, since several lines
// can sit on it.
Result<NodePtr> AddEthOnTree(StateTree& tree, const LineConfig& line) {
  if (auto port = ChildNamed(tree, nullptr, line.CardName)) return port;
  NetDevAttrs a = PlainDevAttrs();
  a.Type = NETDEV_ETH;
  return tree.AddNode(tree.Host(), line.CardName, NODE_NETDEV, a, NETCONF_MODULE_NAME);
}

// The session sets no state and no state bit, unlike the devices beneath it. Its addresses are to
// come from IPCP, so the line's own IP settings are not read here.
Result<> AddPppNode(StateTree& tree, const NodePtr& parent, const LineConfig& line, const BuildEnv& env) {
  NetDevAttrs a;
  a.Number = line.LineNumber;
  a.User = util::TrimSpace(line.Account);
  a.Pass = util::TrimSpace(line.Password);
  a.PppoeAC = util::TrimSpace(line.PppoeAC);
  a.PppoeService = util::TrimSpace(line.PppoeService);
  a.IPv4Method = IPGET_IPCP;
  a.IPv4Connected = true;
  // Either the line or the global setting is enough to turn IPv6 on. The mask below holds the IPv6
  // bits in both branches, so switching IPv6 changes values and not the mask.
  if (line.EnableIPv6 > 0 || env.ForceIPv6) {
    a.IPv6Method = IPGET_IPCP;
    a.IPv6Connected = true;
  } else {
    a.IPv6Method = IPGET_NONE;
  }
  a.AttrsMask = NETDEV_ATTR_MASK_IPV4METHOD | NETDEV_ATTR_MASK_IPV4CONNECTED | NETDEV_ATTR_MASK_IPV6METHOD |
                NETDEV_ATTR_MASK_IPV6CONNECTED | NETDEV_ATTR_MASK_USER | NETDEV_ATTR_MASK_PASS |
                NETDEV_ATTR_MASK_PPPOEAC | NETDEV_ATTR_MASK_PPPOESRV;
  auto n = tree.AddPppoeNode(parent, PppName(line), a, NETCONF_MODULE_NAME);
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<> buildEthLineOnTree(StateTree& tree, const LineConfig& line, const BuildEnv& env) {
  if (ChildNamed(tree, nullptr, line.CardName)) {
    logger.Errorf("device [{}] is already added in desired tree, ignore", line.CardName);
    return {};
  }
  NetDevAttrs a;
  a.State = STATE_UP;
  // Starts from the state bit alone, because buildIPLayerAttrs below adds the method bits of both
  // families.
  a.AttrsMask = NETDEV_ATTR_MASK_STATE;
  a.Type = NETDEV_ETH;
  a.Number = line.LineNumber;
  // A physical port keeps its own MAC unless the line names one: the host
  // never rewrites a port's MAC, so a derived one could never be reached and
  // every pass would find the port changed.
  if (!line.Mac.empty()) {
    if (auto r = SetMac(a, line, env); !r) return r;
  }
  if (auto r = buildIPLayerAttrs(a, line); !r) return r;
  auto n = tree.AddNode(tree.Host(), line.CardName, NODE_NETDEV, a, NETCONF_MODULE_NAME);
  if (!n) return std::unexpected(n.error());
  return {};
}

// The line's own MAC-VLAN "wan<N>": plain attributes, number, MAC, IP layer.
static Result<> AddWanWithIP(StateTree& tree, const NodePtr& parent, const LineConfig& line, const BuildEnv& env) {
  // PlainDevAttrs has to come first, as it sets both methods to none and buildIPLayerAttrs then
  // replaces them. The node is added last, so a bad MAC or address leaves no half-configured wan
  // in the tree.
  NetDevAttrs a = PlainDevAttrs();
  a.Number = line.LineNumber;
  if (auto r = SetMac(a, line, env); !r) return r;
  if (auto r = buildIPLayerAttrs(a, line); !r) return r;
  auto n = tree.AddMacVlanNode(parent, WanName(line), a, NETCONF_MODULE_NAME);
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<> buildEthWanLineOnTree(StateTree& tree, const LineConfig& line, const BuildEnv& env) {
  auto port = AddEthOnTree(tree, line);
  if (!port) return std::unexpected(port.error());
  return AddWanWithIP(tree, *port, line, env);
}

// With one tag the line gets its own wan under the outer VLAN. With two, the inner VLAN is itself
// the line's device and takes the MAC and addresses. Tags are parsed before anything is added, so
// a bad tag leaves the tree untouched.
Result<> buildVlanLineOnTree(StateTree& tree, const LineConfig& line, const BuildEnv& env) {
  auto tags = ParseVlanTags(line.VlanId);
  if (!tags) return std::unexpected(tags.error());
  auto port = AddEthOnTree(tree, line);
  if (!port) return std::unexpected(port.error());
  auto outer = OuterVlan(tree, *port, line, *tags);
  if (!outer) return std::unexpected(outer.error());
  if (tags->Ids.size() == 1) return AddWanWithIP(tree, *outer, line, env);

  // No line number is set on the inner VLAN, which several lines may share.
  NetDevAttrs a = VlanAttrs(tags->Ids[1]);
  if (auto r = SetMac(a, line, env); !r) return r;
  if (auto r = buildIPLayerAttrs(a, line); !r) return r;
  auto inner = InnerVlan(tree, *outer, InnerVlanName(line, *tags), a);
  if (!inner) return std::unexpected(inner.error());
  return {};
}

// The PPPoE session needs a carrier with the line's MAC. That wan gets neither IP layer nor
// number; both belong to the session above it.
Result<> buildEtherPppLine(StateTree& tree, const LineConfig& line, const BuildEnv& env) {
  auto port = AddEthOnTree(tree, line);
  if (!port) return std::unexpected(port.error());
  NodePtr wan = ChildNamed(tree, *port, WanName(line));
  if (!wan) {
    NetDevAttrs a = PlainDevAttrs();
    if (auto r = SetMac(a, line, env); !r) return r;
    auto n = tree.AddMacVlanNode(*port, WanName(line), a, NETCONF_MODULE_NAME);
    if (!n) return std::unexpected(n.error());
    wan = *n;
  }
  return AddPppNode(tree, wan, line, env);
}

Result<> buildVlanPppLine(StateTree& tree, const LineConfig& line, const BuildEnv& env) {
  auto tags = ParseVlanTags(line.VlanId);
  if (!tags) return std::unexpected(tags.error());
  auto port = AddEthOnTree(tree, line);
  if (!port) return std::unexpected(port.error());
  auto outer = OuterVlan(tree, *port, line, *tags);
  if (!outer) return std::unexpected(outer.error());

  NodePtr carrier;
  if (tags->Ids.size() == 1) {
    NetDevAttrs a = PlainDevAttrs();
    a.Number = line.LineNumber;
    if (auto r = SetMac(a, line, env); !r) return r;
    auto n = tree.AddMacVlanNode(*outer, WanName(line), a, NETCONF_MODULE_NAME);
    if (!n) return std::unexpected(n.error());
    carrier = *n;
  } else {
    // These attributes count just when this line is the first on the inner VLAN. If an IP line
    // made it earlier, the session sits on a VLAN that keeps that line's MAC and addresses.
    NetDevAttrs a = VlanAttrs(tags->Ids[1]);
    if (auto r = SetMac(a, line, env); !r) return r;
    auto n = InnerVlan(tree, *outer, InnerVlanName(line, *tags), a);
    if (!n) return std::unexpected(n.error());
    carrier = *n;
  }
  return AddPppNode(tree, carrier, line, env);
}

// An unspecified line is a success that adds nothing, while an unknown mode is an error and fails
// the whole list.
Result<> BuildLineOnTree(StateTree& tree, const LineConfig& line, const BuildEnv& env) {
  const int mode = line.GuessMode();
  switch (mode) {
    case LINE_MODE_UNSPEC:
      logger.Infof("line {}: Guess network environment: unspecified, skip", line.LineNumber);
      return {};
    case LINE_MODE_ETHER:
      logger.Infof("line {}: Guess network environment: ethernet", line.LineNumber);
      return line.UsePhysical ? buildEthLineOnTree(tree, line, env) : buildEthWanLineOnTree(tree, line, env);
    case LINE_MODE_VLAN:
      logger.Infof("line {}: Guess network environment: vlan", line.LineNumber);
      return buildVlanLineOnTree(tree, line, env);
    case LINE_MODE_ETHER_PPP:
      logger.Infof("line {}: Guess network environment: ppp", line.LineNumber);
      return buildEtherPppLine(tree, line, env);
    case LINE_MODE_VLAN_PPP:
      logger.Infof("line {}: Guess network environment: ppp on vlan", line.LineNumber);
      return buildVlanPppLine(tree, line, env);
    default:
      return Fail(fmt::format("line {}: unknown line mode", line.LineNumber));
  }
}

Result<DesiredTrees> BuildDesiredTrees(const LineConfigs& lines, const BuildEnv& env) {
  DesiredTrees trees{NewStateTree("temp-creating", nullptr), NewStateTree("temp-disabled", nullptr)};
  // A card with both enabled and disabled lines gets a port node in each tree, since lookups stay
  // within one tree. On an error both trees are discarded.
  for (const auto& line : lines) {
    auto& tree = line.DisableLine ? *trees.Disabled : *trees.Enabled;
    if (auto r = BuildLineOnTree(tree, line, env); !r) return std::unexpected(r.error());
  }
  return trees;
}

namespace {

// Adds the subtree rooted at added (a node of another tree) under parent of
// the desired tree, parents before children.
Result<> AddSubtree(StateTree& desire, const NodePtr& parent, const NodePtr& added) {
  std::map<const Node*, NodePtr> copies;  // node of the new tree -> its copy
  Result<> result;
  // Parents must be visited before their children, because each child looks up its parent's copy
  // in the map. The root of the subtree is the exception: its own parent lives in the other tree,
  // so it goes under the given parent.
  WalkNodes(added, [&](const NodePtr& n) {
    NodePtr under = parent;
    if (n != added) under = copies[n->Parent().get()];
    auto attrs = n->Attrs();
    // One call serves every kind of device, as the device type travels inside the copied
    // attributes.
    auto copy = desire.AddNode(under, n->Name(), NODE_NETDEV, attrs ? *attrs : NetDevAttrs{}, NETCONF_MODULE_NAME);
    if (!copy) {
      logger.Errorf("can not make change to desire tree: {}", copy.error().text);
      result = std::unexpected(copy.error());
      return true;
    }
    copies[n.get()] = *copy;
    return false;
  });
  return result;
}

Result<> RemoveSubtree(StateTree& desire, const NodePtr& removed) {
  // Nodes are collected first and removed afterwards, so the tree doesn't change under the walk.
  // Going backwards takes children before parents: eth0, wan3, ppp3 are removed as ppp3, wan3,
  // eth0.
  std::vector<NodePtr> nodes;
  WalkNodes(removed, [&](const NodePtr& n) {
    nodes.push_back(n);
    return false;
  });
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (auto r = desire.RemoveNode(*it, NETCONF_MODULE_NAME); !r) {
      logger.Errorf("can not make change to desire tree: {}", r.error().text);
      return r;
    }
  }
  return {};
}

}  // namespace

Result<bool> UpdateDesireTree(appctx::AppContext& ctx, const LineConfigs& lines) {
  logger.Infof("update desire tree...");
  // Building comes before any change to the context, so one bad line leaves both the disabled and
  // the desired tree as they were.
  auto built = BuildDesiredTrees(lines, BuildEnv{ctx.MachineId, ctx.Config.ForceIPv6});
  if (!built) return std::unexpected(built.error());
  if (lines.empty()) logger.Infof("No desired line config, set empty deisred tree");

  // The disabled tree is replaced on each successful build, even when the desired tree turns out
  // to be unchanged and the result is false.
  ctx.DisabledTree = built->Disabled;
  std::vector<NodePtr> disabled;
  ctx.DisabledTree->WalkTree([&](const NodePtr& n) {
    // Nodes without attributes are skipped, which is what makes the dereference in the next loop
    // valid.
    if (n->AttrsView()) disabled.push_back(n);
    return false;
  });
  for (const auto& n : disabled) {
    auto a = *n->Attrs();
    a.State = STATE_DISABLED;
    ctx.DisabledTree->ChangeNodeAttrs(n, a, "");
  }

  if (!ctx.DesireTree) return Fail("desire tree is not ready");
  auto& desire = *ctx.DesireTree;
  // The live tree is the old side, so Old refers to its nodes and New to those of the fresh build.
  auto changes = desire.DiffNodes(*built->Enabled, DefaultNetDevNodeDiff);
  if (changes.empty()) {
    logger.Infof("Desire Tree is not changed");
    return false;
  }
  for (const auto& ch : changes) logger.Debugf("{}", ch.String());
  for (const auto& ch : changes) {
    Result<> r;
    switch (ch.Type) {
      // For an addition, Old is the live node to attach to, and New is the root of the subtree to
      // copy.
      case NODE_CHANGE_ADDED: r = AddSubtree(desire, ch.Old, ch.New); break;
      case NODE_CHANGE_REMOVED: r = RemoveSubtree(desire, ch.Old); break;
      case NODE_CHANGE_CHANGED: {
        auto attrs = ch.New->Attrs();
        desire.ChangeNodeAttrs(ch.Old, attrs ? *attrs : NetDevAttrs{}, NETCONF_MODULE_NAME);
        break;
      }
      default: break;
    }
    if (!r) return std::unexpected(r.error());
  }
  // One request covers the whole batch, however many nodes changed. Without a queue the tree is
  // still updated and the result is still true.
  if (ctx.Queue) {
    (void)ctx.Queue->PushEvent({.From = NETCONF_MODULE_NAME,
                                .To = eventqueue::MODULE_RECONCILER,
                                .Type = eventqueue::EVENT_START_RECONCILE,
                                .Desc = "Config changed, need reconcile"});
  }
  return true;
}

}  // namespace qel::netconf
