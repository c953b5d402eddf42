/*
 * Keeps links, addresses, routes and rules in memory and answers netlink-style requests on them
 * without touching the kernel. Each request takes mu_ and passes through Begin, which records the
 * call and may return a planned failure, before it looks at its arguments or the stored state.
 * Addresses and destinations are brought to one textual form before they are stored or compared,
 * so plain string equality is enough for duplicate checks and deletes. Subscriptions live in a
 * separate shared Handlers object with its own mutex. Changing the state sends no notification:
 * subscribers hear only what is passed to Emit.
 */
#include "netlink/fake_netlink.h"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/ifname.h"

namespace qel::netlink {

namespace {

std::unexpected<Error> NoDevice() { return Fail(std::string(ERR_NO_DEVICE)); }
std::unexpected<Error> NotFound() { return Fail(std::string(ERR_NOT_FOUND)); }
std::unexpected<Error> NoAddress() { return Fail(std::string(ERR_NO_ADDRESS)); }
std::unexpected<Error> Exists() { return Fail(std::string(ERR_EXISTS)); }

// The address text as the kernel would report it; bad text stays as given
// and makes the caller fail.
Result<std::string> Canon(const std::string& ip) {
  // An empty address means "not set" and must pass through, as the parser would otherwise be asked
  // to read it.
  if (ip.empty()) return std::string();
  return CanonicalIp(ip);
}

// Puts a route into the form in which routes are stored and compared. The argument is a copy, so a
// failure halfway leaves the caller's route as it was.
Result<Route> Canonical(Route r) {
  for (std::string* s : {&r.dst, &r.gateway, &r.prefsrc}) {
    auto c = Canon(*s);
    if (!c) return std::unexpected(c.error());
    *s = *c;
  }
  if (r.dstLen > 0 && !r.dst.empty()) {
    auto net = MaskIp(r.dst, r.dstLen);
    if (!net) return std::unexpected(net.error());
    r.dst = *net;
  }
  if (r.dstLen == 0) r.dst.clear();
  for (auto& nh : r.nexthops) {
    auto c = Canon(nh.gateway);
    if (!c) return std::unexpected(c.error());
    nh.gateway = *c;
  }
  return r;
}

// Gateway, interface and nexthops are not part of the key: two routes that differ only in these
// collide in AddRoute and overwrite each other in ReplaceRoute. Both sides must already be
// canonical.
bool SameKey(const Route& a, const Route& b) {
  return a.family == b.family && a.table == b.table && a.dst == b.dst && a.dstLen == b.dstLen &&
         a.priority == b.priority;
}

// What DeleteRoute matches: the key, and every selector the request sets.
bool DeleteMatches(const Route& want, const Route& have) {
  if (want.family != have.family || want.table != have.table || want.dst != have.dst || want.dstLen != have.dstLen)
    return false;
  // Zero in the request means "any priority", so a delete without priority can hit a route that
  // has one. The same reading of zero or empty applies to the selectors below.
  if (want.priority && want.priority != have.priority) return false;
  if (!want.gateway.empty() && want.gateway != have.gateway) return false;
  if (want.ifindex && want.ifindex != have.ifindex) return false;
  if (want.IsMultipath() && want.nexthops != have.nexthops) return false;
  return true;
}

// Family and action must always agree; the other fields count only when the request sets them. A
// request with just family, table and action therefore matches the first such rule, whatever its
// priority or mark.
bool RuleDeleteMatches(const Rule& want, const Rule& have) {
  if (want.family != have.family) return false;
  if (want.priority && want.priority != have.priority) return false;
  if (want.table && want.table != have.table) return false;
  if (want.mark && want.mark != have.mark) return false;
  // Like the kernel, a mark without mask stands for the whole mark.
  if (want.mark && want.mask.value_or(0xffffffffu) != have.mask) return false;
  // A mask without a mark is still a selector of its own; with neither set, the stored mask is
  // ignored.
  if (!want.mark && want.mask && want.mask != have.mask) return false;
  if (!want.src.empty() && (want.src != have.src || want.srcLen != have.srcLen)) return false;
  if (!want.dst.empty() && (want.dst != have.dst || want.dstLen != have.dstLen)) return false;
  if (!want.iifName.empty() && want.iifName != have.iifName) return false;
  if (!want.oifName.empty() && want.oifName != have.oifName) return false;
  return want.action == have.action;
}

Result<Rule> Canonical(Rule r) {
  for (std::string* s : {&r.src, &r.dst}) {
    auto c = Canon(*s);
    if (!c) return std::unexpected(c.error());
    *s = *c;
  }
  // Unlike for routes, the prefix is not masked: only the spelling of the addresses is unified,
  // and host bits stay.
  return r;
}

}  // namespace

// Held through a shared_ptr by the FakeNetlink and by every subscription, so a subscription may be
// destroyed after the FakeNetlink. The mutex guards all the fields here and is separate from mu_;
// no method holds both at once.
struct FakeNetlink::Handlers {
  std::mutex mu;
  std::map<int, LinkUpdateHandler> byId;
  std::set<int> changes;  // the subscriptions that take address and route updates
  // Only ever counts up, so a late unsubscribe cannot remove a newer subscription that happens to
  // have the same id.
  int nextId = 1;
};

namespace {

// Ends the subscription when destroyed. The destructor runs drop_, which locks the handler mutex,
// so it must not run on a thread that already holds that mutex.
class FakeSubscription final : public LinkSubscription {
 public:
  FakeSubscription(std::shared_ptr<void> keep, std::function<void()> drop)
      : keep_(std::move(keep)), drop_(std::move(drop)) {}
  ~FakeSubscription() override { drop_(); }

 private:
  // Keeps the shared handler state alive until drop_ has finished with its mutex.
  std::shared_ptr<void> keep_;
  std::function<void()> drop_;
};

}  // namespace

// Starts with the loopback device as index 1, so the first link added without an index of its own
// gets 2.
FakeNetlink::FakeNetlink() : handlers_(std::make_shared<Handlers>()) {
  Link lo;
  lo.index = 1;
  lo.name = "lo";
  lo.arpType = ARPHRD_LOOPBACK;
  lo.mac = "00:00:00:00:00:00";
  lo.mtu = 65536;
  lo.flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  // SetLinkUp and SetLinkDown leave an unknown state alone, so loopback keeps it while its flags
  // change.
  lo.operState = OPER_UNKNOWN;
  links.push_back(lo);
}

FakeNetlink::~FakeNetlink() = default;

// Matches the whole operation name, with or without arguments: asking for "SetLinkUp" finds
// "SetLinkUp 2", while asking for "SetLink" does not.
std::vector<std::string> FakeNetlink::CallsOf(std::string_view operation) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c == operation || c.starts_with(std::string(operation) + " ")) out.push_back(c);
  return out;
}

// The caller must hold mu_. The result is one above the highest index in use, so with links 1, 2
// and 5 it is 6; once the highest link is deleted, its number is given out again.
int FakeNetlink::NextIndex() const {
  int max = 0;
  for (const auto& l : links) max = std::max(max, l.index);
  return max + 1;
}

// Sets up state directly: the call is not recorded and planned failures do not apply. A nonzero
// index is taken as given, without a check for duplicates, and the link is returned so that the
// caller learns an assigned index.
Link FakeNetlink::AddLink(Link link) {
  std::lock_guard lk(mu_);
  if (link.index == 0) link.index = NextIndex();
  links.push_back(link);
  return link;
}

Link FakeNetlink::AddEthernet(const std::string& name, bool up) {
  std::lock_guard lk(mu_);
  Link l;
  l.index = NextIndex();
  l.name = name;
  l.arpType = ARPHRD_ETHER;
  // The last two bytes carry the index, high byte first, which gives each index up to 65535 its
  // own address: index 258 ends in 01, 02. The leading 0x02 marks the address as locally
  // administered.
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(l.index >> 8), static_cast<uint8_t>(l.index)};
  l.mac = FormatMac(mac, 6);
  l.mtu = 1500;
  l.flags = IFF_BROADCAST | IFF_MULTICAST | (up ? IFF_UP | IFF_RUNNING : 0);
  l.operState = up ? OPER_UP : OPER_DOWN;
  links.push_back(l);
  return l;
}

// Holds one text per operation, so a second call before the failure is used replaces the first.
// Begin removes the entry when it fires.
void FakeNetlink::FailNext(const std::string& operation, std::string text) {
  std::lock_guard lk(mu_);
  failNext_[operation] = std::move(text);
}

void FakeNetlink::FailAlways(const std::string& operation, std::string text) {
  std::lock_guard lk(mu_);
  failAlways_[operation] = std::move(text);
}

void FakeNetlink::ClearFailures() {
  std::lock_guard lk(mu_);
  failNext_.clear();
  failAlways_.clear();
}

// Address and route updates go only to subscriptions made through SubscribeLinkChanges; other
// types go to every subscriber. Handlers run in order of subscription, on the calling thread.
void FakeNetlink::Emit(const LinkUpdate& update) {
  std::vector<LinkUpdateHandler> targets;
  {
    std::lock_guard lk(handlers_->mu);
    const bool ip = update.type == LinkUpdate::Type::Addr || update.type == LinkUpdate::Type::Route;
    for (auto& [id, h] : handlers_->byId)
      if (!ip || handlers_->changes.contains(id)) targets.push_back(h);
  }
  // Called on copies, after the lock is released, so a handler may subscribe or drop a
  // subscription without deadlock. A handler removed during this loop can still receive the
  // current update.
  for (auto& h : targets) h(update);
}

size_t FakeNetlink::SubscriberCount() const {
  std::lock_guard lk(handlers_->mu);
  return handlers_->byId.size();
}

// The caller must hold mu_. The call is recorded before the failure checks, so refused calls show
// up in CallsOf too. A one-time failure wins over a permanent one, which takes effect again on the
// next call.
Result<void> FakeNetlink::Begin(const std::string& operation, const std::string& args) {
  calls.push_back(args.empty() ? operation : operation + " " + args);
  if (auto it = failNext_.find(operation); it != failNext_.end()) {
    // The text has to be moved out first, since erasing the entry destroys it.
    std::string text = std::move(it->second);
    failNext_.erase(it);
    return Fail(std::move(text));
  }
  if (auto it = failAlways_.find(operation); it != failAlways_.end()) return Fail(it->second);
  return {};
}

// Returns a pointer into links, or null. The caller must hold mu_ and must not use the pointer
// after adding or erasing a link.
Link* FakeNetlink::Find(int index) {
  for (auto& l : links)
    if (l.index == index) return &l;
  return nullptr;
}

Link* FakeNetlink::Find(const std::string& name) {
  for (auto& l : links)
    if (l.name == name) return &l;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Links

Result<std::vector<Link>> FakeNetlink::ListLinks() {
  std::lock_guard lk(mu_);
  if (auto r = Begin("ListLinks", ""); !r) return std::unexpected(r.error());
  auto out = links;
  // Links are stored in order of arrival, and AddLink accepts any index, so the copy is sorted
  // here while the stored order stays.
  std::stable_sort(out.begin(), out.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  return out;
}

Result<std::vector<LinkStats>> FakeNetlink::ListLinkStats() {
  std::lock_guard lk(mu_);
  if (auto r = Begin("ListLinkStats", ""); !r) return std::unexpected(r.error());
  std::vector<LinkStats> out;
  for (const Link& l : links) {
    auto it = stats.find(l.index);
    // A link without an entry in stats reports default counters. Name and index are then taken
    // from the link itself, so the result follows a rename and an entry need not fill them in.
    LinkStats s = it == stats.end() ? LinkStats{} : it->second;
    s.name = l.name;
    s.index = l.index;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const LinkStats& a, const LinkStats& b) { return a.index < b.index; });
  return out;
}

Result<Link> FakeNetlink::LinkByName(const std::string& name) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("LinkByName", name); !r) return std::unexpected(r.error());
  // The text still starts with ERR_NO_DEVICE, as for a valid name that no link has.
  if (!IsKnownLinkName(name)) return Fail(fmt::format("{} (invalid link name {:?})", ERR_NO_DEVICE, name));
  if (Link* l = Find(name)) return *l;
  return NoDevice();
}

Result<Link> FakeNetlink::LinkByIndex(int index) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("LinkByIndex", std::to_string(index)); !r) return std::unexpected(r.error());
  if (Link* l = Find(index)) return *l;
  return NoDevice();
}

Result<void> FakeNetlink::SetLinkUp(int index) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("SetLinkUp", std::to_string(index)); !r) return r;
  Link* l = Find(index);
  if (!l) return NoDevice();
  l->flags |= IFF_UP | IFF_RUNNING;
  if (l->operState != OPER_UNKNOWN) l->operState = OPER_UP;
  return {};
}

Result<void> FakeNetlink::SetLinkDown(int index) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("SetLinkDown", std::to_string(index)); !r) return r;
  Link* l = Find(index);
  if (!l) return NoDevice();
  l->flags &= ~static_cast<unsigned>(IFF_UP | IFF_RUNNING);
  if (l->operState != OPER_UNKNOWN) l->operState = OPER_DOWN;
  return {};
}

Result<void> FakeNetlink::RenameLink(int index, const std::string& newName) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("RenameLink", fmt::format("{} {}", index, newName)); !r) return r;
  if (!util::IsValidInterfaceName(newName)) return Fail(fmt::format("invalid link name: {:?}", newName));
  Link* l = Find(index);
  if (!l) return NoDevice();
  // Must come before the search for the new name, which would find this same link and report that
  // it exists.
  if (l->name == newName) return {};
  if (Find(newName)) return Exists();
  l->name = newName;
  return {};
}

Result<void> FakeNetlink::SetLinkMac(int index, const std::string& mac) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("SetLinkMac", fmt::format("{} {}", index, mac)); !r) return r;
  // Parsed and formatted again so that the stored text has one form. A malformed address fails
  // before the link is looked up, even if the index is unknown too.
  auto bytes = ParseMac(mac);
  if (!bytes) return std::unexpected(bytes.error());
  Link* l = Find(index);
  if (!l) return NoDevice();
  l->mac = FormatMac(bytes->data(), bytes->size());
  return {};
}

// Collects every index to remove first and erases afterwards, because erasing links makes l
// unusable. Deleting link 2 with a vlan 3 on top gives {2, 3}, and the addresses and routes of
// both go as well.
Result<void> FakeNetlink::DeleteLink(int index) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("DeleteLink", std::to_string(index)); !r) return r;
  Link* l = Find(index);
  if (!l) return NoDevice();
  // The kernel takes the devices stacked on a link, and a veth's peer, with it.
  std::vector<int> gone{index};
  // For a veth, parentIndex holds the peer's index.
  if (l->kind == "veth" && l->parentIndex) gone.push_back(l->parentIndex);
  for (const auto& c : links)
    if (c.parentIndex == index && (c.kind == "macvlan" || c.kind == "vlan")) gone.push_back(c.index);
  auto isGone = [&](int i) { return std::find(gone.begin(), gone.end(), i) != gone.end(); };
  std::erase_if(links, [&](const Link& x) { return isGone(x.index); });
  std::erase_if(addrs, [&](const Addr& a) { return isGone(a.ifindex); });
  std::erase_if(routes, [&](const Route& r) {
    if (isGone(r.ifindex)) return true;
    // One nexthop through a removed link is enough to drop the whole multipath route.
    return std::any_of(r.nexthops.begin(), r.nexthops.end(), [&](const NextHop& nh) { return isGone(nh.ifindex); });
  });
  return {};
}

// Shared tail of AddMacvlan and AddVlan, which hold mu_ and have already called Begin. The proto
// argument brings the kind-specific fields and the rest is filled in here. The link is stored only
// after the last check, so a failure adds nothing.
Result<Link> FakeNetlink::AddChild(const std::string& operation, const std::string& name, int parentIndex,
                                   const std::string& mac, Link proto) {
  if (!util::IsValidInterfaceName(name)) return Fail(fmt::format("invalid link name: {:?}", name));
  Link* parent = Find(parentIndex);
  if (!parent) return NoDevice();
  if (Find(name)) return Exists();
  proto.index = NextIndex();
  proto.name = name;
  proto.parentIndex = parentIndex;
  proto.arpType = ARPHRD_ETHER;
  proto.mtu = parent->mtu;
  proto.flags = IFF_BROADCAST | IFF_MULTICAST;
  // A new child starts down, even on a parent that is up, until SetLinkUp is called.
  proto.operState = OPER_DOWN;
  if (mac.empty()) {
    const uint8_t m[6] = {0x02, 0x00, 0x00, 0x01, static_cast<uint8_t>(proto.index >> 8),
                          static_cast<uint8_t>(proto.index)};
    // A vlan without its own address shares its parent's. A macvlan gets one built from its index,
    // with 01 in the fourth byte where AddEthernet has 00, so the two schemes never yield the same
    // address.
    proto.mac = operation == "AddVlan" ? parent->mac : FormatMac(m, 6);
  } else {
    auto bytes = ParseMac(mac);
    if (!bytes) return std::unexpected(bytes.error());
    proto.mac = FormatMac(bytes->data(), bytes->size());
  }
  links.push_back(proto);
  return proto;
}

Result<Link> FakeNetlink::AddMacvlan(const MacvlanParams& params) {
  std::lock_guard lk(mu_);
  // An empty MAC is recorded as "-", so the recorded line has the same number of fields either
  // way.
  if (auto r = Begin("AddMacvlan", fmt::format("{} link {} mode {} mac {}", params.name, params.parentIndex, params.mode,
                                               params.mac.empty() ? "-" : params.mac));
      !r)
    return std::unexpected(r.error());
  static const char* modes[] = {"private", "vepa", "bridge", "passthru", "source"};
  if (std::none_of(std::begin(modes), std::end(modes), [&](const char* m) { return params.mode == m; }))
    return Fail(fmt::format("invalid macvlan mode: {:?}", params.mode));
  Link proto;
  proto.kind = "macvlan";
  proto.macvlanMode = params.mode;
  return AddChild("AddMacvlan", params.name, params.parentIndex, params.mac, proto);
}

Result<Link> FakeNetlink::AddVlan(const VlanParams& params) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("AddVlan", fmt::format("{} link {} id {} proto 0x{:04x} mac {}", params.name, params.parentIndex,
                                            params.vlanId, params.protocol, params.mac.empty() ? "-" : params.mac));
      !r)
    return std::unexpected(r.error());
  // The 12-bit vlan id has 0 and 4095 reserved, which leaves 1 to 4094.
  if (params.vlanId < 1 || params.vlanId > 4094) return Fail(fmt::format("invalid vlan id {}", params.vlanId));
  Link proto;
  proto.kind = "vlan";
  proto.vlanId = params.vlanId;
  return AddChild("AddVlan", params.name, params.parentIndex, params.mac, proto);
}

// ---------------------------------------------------------------------------
// Addresses

Result<std::vector<Addr>> FakeNetlink::ListAddrs(int family, int ifindex) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("ListAddrs", fmt::format("{} {}", family, ifindex)); !r) return std::unexpected(r.error());
  std::vector<Addr> out;
  for (const auto& a : addrs)
    if ((family == AF_UNSPEC || a.family == family) && (ifindex == 0 || a.ifindex == ifindex)) out.push_back(a);
  return out;
}

Result<void> FakeNetlink::AddAddr(const Addr& addr) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("AddAddr", ToString(addr)); !r) return r;
  auto ip = ParseIp(addr.ip);
  if (!ip) return std::unexpected(ip.error());
  if (ip->family != addr.family) return Fail(fmt::format("address {} is not of family {}", addr.ip, addr.family));
  if (!Find(addr.ifindex)) return NoDevice();
  Addr a = addr;
  a.ip = FormatIp(ip->family, ip->bytes.data());
  for (const auto& x : addrs)
    if (x.family == a.family && x.ifindex == a.ifindex && x.ip == a.ip) return Exists();
  addrs.push_back(a);
  return {};
}

Result<void> FakeNetlink::DeleteAddr(const Addr& addr) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("DeleteAddr", ToString(addr)); !r) return r;
  auto ip = CanonicalIp(addr.ip);
  if (!ip) return std::unexpected(ip.error());
  for (auto it = addrs.begin(); it != addrs.end(); ++it) {
    if (it->family == addr.family && it->ifindex == addr.ifindex && it->ip == *ip && it->prefix == addr.prefix) {
      addrs.erase(it);
      return {};
    }
  }
  return NoAddress();
}

// ---------------------------------------------------------------------------
// Routes

Result<std::vector<Route>> FakeNetlink::ListRoutes(const RouteFilter& filter) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("ListRoutes", ""); !r) return std::unexpected(r.error());
  std::vector<Route> out;
  for (const auto& r : routes)
    if (filter.Matches(r)) out.push_back(r);
  return out;
}

Result<void> FakeNetlink::AddRoute(const Route& route) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("AddRoute", ToString(route)); !r) return r;
  auto c = Canonical(route);
  if (!c) return std::unexpected(c.error());
  // Index 0 means that the route names no interface of its own, so there is nothing to look up.
  if (c->ifindex && !Find(c->ifindex)) return NoDevice();
  // Only the key counts, so a second route to the same destination is refused even with another
  // gateway, unless its priority differs.
  for (const auto& r : routes)
    if (SameKey(r, *c)) return Exists();
  routes.push_back(*c);
  return {};
}

Result<void> FakeNetlink::ReplaceRoute(const Route& route) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("ReplaceRoute", ToString(route)); !r) return r;
  auto c = Canonical(route);
  if (!c) return std::unexpected(c.error());
  if (c->ifindex && !Find(c->ifindex)) return NoDevice();
  for (auto& r : routes) {
    if (SameKey(r, *c)) {
      // Overwrites in place, so the route keeps its position in the list, which decides what
      // DeleteRoute finds first. Without a match the route is appended.
      r = *c;
      return {};
    }
  }
  routes.push_back(*c);
  return {};
}

Result<void> FakeNetlink::AddMultipathRoute(const Route& route) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("AddMultipathRoute", ToString(route)); !r) return r;
  if (!route.IsMultipath()) return Fail("multipath route without nexthops");
  auto c = Canonical(route);
  if (!c) return std::unexpected(c.error());
  // Each nexthop must name an existing link; index 0 is not accepted here, unlike the route's own
  // ifindex in AddRoute.
  for (const auto& nh : c->nexthops)
    if (!Find(nh.ifindex)) return NoDevice();
  // Without the exclusive flag the kernel puts the new route in front of the
  // ones with the same key and refuses only an identical one.
  auto at = routes.end();
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    if (!SameKey(*it, *c)) continue;
    if (it->nexthops == c->nexthops) return Exists();
    // Remembers the first route with the same key, but the loop goes on, because an identical one
    // may come later. With no such route, at stays at the end and the insert appends.
    if (at == routes.end()) at = it;
  }
  routes.insert(at, *c);
  return {};
}

Result<void> FakeNetlink::DeleteRoute(const Route& route) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("DeleteRoute", ToString(route)); !r) return r;
  auto c = Canonical(route);
  if (!c) return std::unexpected(c.error());
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    // Removes one route per call, the first match in list order. If several share a key, the
    // caller has to repeat the request to remove them all.
    if (DeleteMatches(*c, *it)) {
      routes.erase(it);
      return {};
    }
  }
  return NotFound();
}

// ---------------------------------------------------------------------------
// Rules

Result<std::vector<Rule>> FakeNetlink::ListRules(int family) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("ListRules", std::to_string(family)); !r) return std::unexpected(r.error());
  std::vector<Rule> out;
  for (const auto& r : rules)
    if (family == AF_UNSPEC || r.family == family) out.push_back(r);
  // The stable sort keeps rules of equal priority in their stored order.
  std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
  return out;
}

Result<void> FakeNetlink::AddRule(const Rule& rule) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("AddRule", ToString(rule)); !r) return r;
  auto c = Canonical(rule);
  if (!c) return std::unexpected(c.error());
  if (c->mark && !c->mask) c->mask = 0xffffffffu;  // the kernel's default: the whole mark
  if (c->priority == 0) {
    // Like the kernel: just before the first rule with a preference.
    for (const auto& r : rules)
      if (r.family == c->family && r.priority) {
        // With stored priorities 0, 32766 and 32767 the new rule gets 32765, and the next one
        // without a priority 32764. If the family has no rule with a nonzero priority, it stays 0.
        c->priority = r.priority - 1;
        break;
      }
  }
  // Compared only after mask and priority are filled in, since the stored rules hold the completed
  // values.
  for (const auto& r : rules)
    if (r == *c) return Exists();
  // The binary search relies on rules being sorted by priority, across families. Using upper_bound
  // puts a new rule behind those of equal priority.
  auto at = std::upper_bound(rules.begin(), rules.end(), *c,
                             [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
  rules.insert(at, *c);
  return {};
}

Result<void> FakeNetlink::DeleteRule(const Rule& rule) {
  std::lock_guard lk(mu_);
  if (auto r = Begin("DeleteRule", ToString(rule)); !r) return r;
  auto c = Canonical(rule);
  if (!c) return std::unexpected(c.error());
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    // Only the first match goes, which is the one with the lowest priority number, since AddRule
    // inserts in that order.
    if (RuleDeleteMatches(*c, *it)) {
      rules.erase(it);
      return {};
    }
  }
  return NotFound();
}

// ---------------------------------------------------------------------------
// Notifications

Result<std::unique_ptr<LinkSubscription>> FakeNetlink::SubscribeLinks(LinkUpdateHandler handler) {
  return Subscribe("SubscribeLinks", std::move(handler), false);
}

Result<std::unique_ptr<LinkSubscription>> FakeNetlink::SubscribeLinkChanges(LinkUpdateHandler handler) {
  return Subscribe("SubscribeLinkChanges", std::move(handler), true);
}

// Records the call under mu_, then registers under the handler mutex; the first lock is released
// before the second is taken. The caller must keep the returned object, as destroying it ends the
// subscription.
Result<std::unique_ptr<LinkSubscription>> FakeNetlink::Subscribe(const char* operation, LinkUpdateHandler handler,
                                                                 bool changes) {
  {
    std::lock_guard lk(mu_);
    if (auto r = Begin(operation, ""); !r) return std::unexpected(r.error());
  }
  if (!handler) return Fail("link subscription without handler");
  std::shared_ptr<Handlers> hs = handlers_;
  int id;
  {
    std::lock_guard lk(hs->mu);
    id = hs->nextId++;
    hs->byId[id] = std::move(handler);
    if (changes) hs->changes.insert(id);
  }
  // The lambda captures the shared state and the id rather than this, so it works even after the
  // FakeNetlink is gone. Erasing from changes does nothing for an id that was never put there.
  return std::unique_ptr<LinkSubscription>(new FakeSubscription(hs, [hs, id] {
    std::lock_guard lk(hs->mu);
    hs->byId.erase(id);
    hs->changes.erase(id);
  }));
}

}  // namespace qel::netlink
