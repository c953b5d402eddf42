// The real tree's pure pieces: kernel facts as device attributes, the
// monitor's posting rule and the two small files that carry state across
// restarts. The refresh itself is in refresh.cpp, the link monitor in
// linkmonitor.cpp.
#include "hostnet/realtree.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostnet/hostnet.h"
#include "util/io.h"

namespace qel::hostnet {

using statetree::NetDevAttrs;

namespace {

// Turns raw netlink links, addresses and routes into device attributes, and keeps the small state
// files and link bookkeeping that go with them. A KernelView indexes the dumps once; AttrsOf then
// hands one link's share to KernelAttrs, which calls the type, state and gateway mappers. The
// root-device list is changed by reading it whole and writing it back, while runtime status passes
// through JSON, one file per device. TrackLinkUpdate compares a notification with a map the caller
// owns, so its answer depends on the order in which notifications are fed in.
const log::Logger& Log() {
  static const log::Logger lg(HOSTNET_NAME);
  return lg;
}

// The mask width in bytes follows the family: 4 for AF_INET, 16 for anything else.
statetree::IPAddress ToIPAddress(const netlink::Addr& a) {
  statetree::IPAddress out;
  out.Ip = statetree::ParseIP(a.ip);
  out.Mask = statetree::MaskOfPrefix(a.prefix, a.family == AF_INET ? 4 : 16);
  return out;
}

}  // namespace

statetree::NetDevType NetDevTypeFromNetLink(const netlink::Link& link) {
  switch (link.Kind()) {
    case netlink::LinkKind::Device:
    case netlink::LinkKind::Veth: return statetree::NETDEV_ETH;
    case netlink::LinkKind::Vlan: return statetree::NETDEV_VLAN;
    case netlink::LinkKind::Macvlan: return statetree::NETDEV_MACVLAN;
    case netlink::LinkKind::Ppp: return statetree::NETDEV_PPPOE;
    default: return statetree::NETDEV_UNSPEC;
  }
}

statetree::DevState DevStateFromNetLink(uint8_t operState) {
  switch (operState) {
    case netlink::OPER_UP: return statetree::STATE_UP;
    case netlink::OPER_NOTPRESENT:
    case netlink::OPER_DOWN:
    case netlink::OPER_LOWERLAYERDOWN:
    case netlink::OPER_DORMANT: return statetree::STATE_DOWN;
    default: return statetree::STATE_UNSPEC;
  }
}

std::string DeviceSysctlName(const std::string& prefix, const std::string& device, const std::string& key) {
  std::string dev = device;
  // A dot left in the device name would be taken for a separator by SysctlPath, which undoes this
  // swap. Prefix and key keep their dots.
  std::replace(dev.begin(), dev.end(), '.', '/');
  return prefix + "." + dev + "." + key;
}

Result<std::string> SysctlPath(std::string_view name) {
  std::string path = "/proc/sys";
  size_t start = 0;
  while (true) {
    // Without a further dot, find gives npos and min clamps it to the length, which marks the last
    // part. A trailing dot, as in "net.ipv4.", leaves start equal to the size 9, so the last part
    // is empty and is refused below.
    const size_t end = std::min(name.find('.', start), name.size());
    std::string part(name.substr(start, end - start));
    std::replace(part.begin(), part.end(), '/', '.');
    // Tested after the swap, because a part written as "/" or "//" has by now become "." or "..".
    // No slash survives in a part, so each one adds exactly one path level.
    if (part.empty() || part == "." || part == "..") return Fail(fmt::format("invalid kernel parameter: {}", name));
    path += "/" + part;
    if (end == name.size()) return path;
    start = end + 1;
  }
}

// --- kernel facts ---

statetree::IPBytes GatewayOf(int version, const std::vector<netlink::Route>& defaults,
                             const std::function<bool(int)>& linkExists) {
  const int family = version == 6 ? AF_INET6 : AF_INET;
  std::vector<const netlink::Route*> routes;
  for (const auto& r : defaults) {
    if (r.family == family) routes.push_back(&r);
  }
  // The sort must be stable to keep the kernel's order among equal metrics: with 100, 50, 50 the
  // second route comes first.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const netlink::Route* a, const netlink::Route* b) { return a->priority < b->priority; });
  for (const netlink::Route* r : routes) {
    if (!linkExists(r->ifindex)) continue;
    // The first route with an existing device settles the answer even without a gateway. Given
    // metric 10 with no gateway and metric 20 with one, the result is empty.
    return r->gateway.empty() ? statetree::IPBytes{} : statetree::ParseIP(r->gateway);
  }
  return {};
}

NetDevAttrs KernelAttrs(const netlink::Link& link, const std::vector<netlink::Addr>& addrs,
                        const std::vector<netlink::Route>& defaults, const std::function<bool(int)>& linkExists) {
  NetDevAttrs a;
  a.State = DevStateFromNetLink(link.operState);
  a.Type = NetDevTypeFromNetLink(link);
  if (!link.mac.empty()) {
    // A MAC that is missing or does not parse leaves the default value and does not fail the whole
    // link.
    if (auto mac = statetree::ParseMAC(link.mac)) a.Mac = *mac;
  }
  for (const auto& addr : addrs) {
    if (addr.family == AF_INET) a.IPv4Addrs.push_back(ToIPAddress(addr));
  }
  for (const auto& addr : addrs) {
    // The unicast filter applies to IPv6 alone; IPv4 addresses are taken as they come.
    if (addr.family == AF_INET6 && netlink::IsGlobalUnicast(addr.ip)) a.IPv6Addrs.push_back(ToIPAddress(addr));
  }
  a.Gateway4 = GatewayOf(4, defaults, linkExists);
  a.Gateway6 = GatewayOf(6, defaults, linkExists);
  if (a.Type == statetree::NETDEV_VLAN) a.VlanId = link.vlanId;
  return a;
}

KernelView::KernelView(std::vector<netlink::Link> links, std::vector<netlink::Addr> addrs,
                       std::vector<netlink::Route> defaults)
    : links_(std::move(links)) {
  // The maps hold positions in links_, not pointers, so they stay right when the view is copied or
  // moved. emplace keeps the first link if a name or index repeats.
  for (size_t i = 0; i < links_.size(); ++i) {
    byName_.emplace(links_[i].name, i);
    byIndex_.emplace(links_[i].index, i);
  }
  for (auto& a : addrs) addrs_[a.ifindex].push_back(std::move(a));
  for (auto& r : defaults) {
    // Routes dropped here can never supply a gateway: other tables, non-default, multipath, or
    // without an output device.
    if (r.table == netlink::TABLE_MAIN && r.IsDefault() && !r.IsMultipath() && r.ifindex > 0)
      defaults_[r.ifindex].push_back(std::move(r));
  }
}

// The pointer refers into links_ and is valid no longer than the view itself; null means no such
// link.
const netlink::Link* KernelView::LinkNamed(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &links_[it->second];
}

const netlink::Link* KernelView::LinkAt(int index) const {
  auto it = byIndex_.find(index);
  return it == byIndex_.end() ? nullptr : &links_[it->second];
}

const std::vector<netlink::Addr>& KernelView::AddrsOf(int index) const {
  // A shared empty list lets the method return a reference for an unknown index without adding an
  // entry to the map.
  static const std::vector<netlink::Addr> none;
  auto it = addrs_.find(index);
  return it == addrs_.end() ? none : it->second;
}

const std::vector<netlink::Route>& KernelView::DefaultsOf(int index) const {
  static const std::vector<netlink::Route> none;
  auto it = defaults_.find(index);
  return it == defaults_.end() ? none : it->second;
}

// The routes passed on all leave through this link, so for a link of this view the existence check
// holds and the metric alone decides the gateway.
NetDevAttrs KernelView::AttrsOf(const netlink::Link& link) const {
  return KernelAttrs(link, AddrsOf(link.index), DefaultsOf(link.index),
                     [this](int index) { return LinkAt(index) != nullptr; });
}

// --- root-device file ---

std::vector<std::string> LoadRootDevices(const std::string& path) {
  std::vector<std::string> out;
  auto text = util::ReadFile(path);
  if (!text) return out;
  size_t start = 0;
  // The bound is inclusive so that the piece after the last blank counts too. "a b" gives two
  // names, "a " gives "a" and an empty name, and an empty file gives one empty name.
  while (start <= text->size()) {
    size_t end = text->find(' ', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<> UpdateRootDevices(RootDeviceOp op, const std::string& device, const std::string& path) {
  auto list = LoadRootDevices(path);
  if (op == OP_ADD) {
    list.push_back(device);
  } else if (auto it = std::find(list.begin(), list.end(), device); it != list.end()) {
    // Removing a name that is not listed changes nothing, yet the list is still written back.
    list.erase(it);
  }
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    // Blanks go between names, not after them, since a trailing one would load as an extra empty
    // name.
    if (i) text += ' ';
    text += list[i];
  }
  if (auto r = util::WriteFileAtomic(path, text, HOSTNET_FILE_MODE); !r) {
    Log().Errorf("can not save root devices cache file: {}, {}", path, r.error().text);
    return r;
  }
  return {};
}

// --- runtime status files ---

std::string NetDevStatusToJSON(const statetree::NetDevStatus& status) {
  auto ip = [](const statetree::IPBytes& b) { return b.empty() ? std::string() : statetree::IPString(b); };
  // The ordered variant writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["UpTime"] = FormatRFC3339(status.UpTime);
  j["V4PublicIP"] = ip(status.V4PublicIP);
  j["V6PublicIP"] = ip(status.V6PublicIP);
  return j.dump();
}

Result<statetree::NetDevStatus> NetDevStatusFromJSON(std::string_view text) {
  // The false argument turns off exceptions; malformed text comes back as a discarded value,
  // tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid runtime status");
  statetree::NetDevStatus st;
  // A missing or null key keeps the default, while a value of another type fails the whole load.
  if (auto it = j.find("UpTime"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("invalid runtime status: UpTime");
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return std::unexpected(t.error());
    st.UpTime = *t;
  }
  // Pairing key names with pointers into st lets one loop fill both address fields under the same
  // rules.
  for (auto [key, field] : {std::pair{"V4PublicIP", &st.V4PublicIP}, std::pair{"V6PublicIP", &st.V6PublicIP}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("invalid runtime status: {}", key));
    *field = statetree::ParseIP(it->get<std::string>());
  }
  return st;
}

std::string RuntimeStatusPath(const std::string& device) { return RUNTIME_STATUS_DIR + device; }

Result<> SaveDeviceRuntimeStatus(const std::string& device, const statetree::NetDevStatus& status) {
  std::string path = RuntimeStatusPath(device);
  Log().Infof("save runtime status cache: {}", path);
  return util::WriteFileAtomic(path, NetDevStatusToJSON(status), HOSTNET_FILE_MODE);
}

Result<statetree::NetDevStatus> LoadDeviceRuntimeStatus(const std::string& device) {
  std::string path = RuntimeStatusPath(device);
  Log().Infof("load runtime status cache: {}", path);
  auto text = util::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return NetDevStatusFromJSON(*text);
}

void RemoveDeviceRuntimeStatus(const std::string& device) {
  std::string path = RuntimeStatusPath(device);
  Log().Infof("remove runtime status cache: {}", path);
  // The result is ignored, so a file that is already gone is not an error.
  std::remove(path.c_str());
}

// --- link monitor rule ---

TrackedLink TrackOf(const netlink::Link& link) {
  // Every state but up counts as 0, so a move from down to dormant with the same MAC is no change.
  return {link.operState == netlink::OPER_UP ? 1 : 0, link.mac};
}

std::optional<std::string> TrackLinkUpdate(LinkTrack& track, const netlink::LinkUpdate& update) {
  const auto& name = update.link.name;
  std::optional<std::string> candidate;
  if (update.msgType == RTM_DELLINK_TYPE) {
    track.erase(name);
    // Chosen even if the name was never tracked.
    candidate = eventqueue::EVENT_SYS_LINK_DEL;
  } else if (update.msgType == RTM_NEWLINK_TYPE) {
    TrackedLink now = TrackOf(update.link);
    auto it = track.find(name);
    if (it == track.end()) {
      track[name] = now;
      candidate = eventqueue::EVENT_SYS_LINK_NEW;
    } else if (it->second != now) {
      it->second = now;
      candidate = eventqueue::EVENT_SYS_LINK_CHANGE;
    }
  }
  // This comes last so that the track is updated even when nothing is posted. A link first seen as
  // unknown is stored with up 0; a later down with the same MAC then matches and posts nothing,
  // and going up posts a change, not a new link. Deletions reported with an unknown state are
  // silent as well.
  if (update.link.operState == netlink::OPER_UNKNOWN) return std::nullopt;
  return candidate;
}

std::string LinkEventDesc(const netlink::LinkUpdate& update) {
  return fmt::format("netlink: msg_type: {}, name: {}, mac: {}, state: {}", update.msgType, update.link.name,
                     update.link.mac, netlink::OperStateName(update.link.operState));
}

}  // namespace qel::hostnet
