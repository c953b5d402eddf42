// Host network module against an in-memory kernel (FakeNetlink) and
// NetworkManager (FakeNmBus). The module's tests run only in lab/sandbox:
// the root-device file, the runtime-status files and udev rules live at
// their fixed paths, which the sandbox makes private; anywhere else they are
// skipped. The tests of pure pieces run anywhere.
#include "hostnet/hostnet.h"

#include <linux/rtnetlink.h>
#include <net/if_arp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostnet/fake_nm_bus.h"
#include "eventqueue/reply_chan.h"
#include "netlink/fake_netlink.h"
#include "support/testsupport.h"
#include "util/cmd.h"

namespace qel::hostnet {
namespace {

using eventqueue::Event;
using netlink::FakeNetlink;
using netlink::Link;
using statetree::NetDevAttrs;
using statetree::NodePtr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// The sandbox as lab/sandbox sets it up: its marker in the environment and
// private mounts over every host directory the module writes to. The marker
// alone is not enough: set by hand it would let the tests write to the host.
std::optional<std::string> OutsideSandbox() {
  // The marker is looked at first because it is cheap and its absence settles the question. The
  // function returns the reason the tests must not run, or nothing inside the sandbox, so callers
  // print the text in their skip message.
  const char* marker = std::getenv("QEL_IN_SANDBOX");
  if (marker == nullptr || std::string(marker) != "1") return "QEL_IN_SANDBOX is not set";
  // Each line of this file starts with the mount's source, mount point and file system type,
  // separated by blanks; the rest of the line is not needed. If the file cannot be opened the loop
  // reads nothing, no directory counts as private, and the tests are skipped.
  std::ifstream mounts("/proc/self/mounts");
  std::set<std::string> privateDirs;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, dir, type;
    fields >> source >> dir >> type;
    // A tmpfs counts only under the sandbox's own source name, so an ordinary tmpfs of the host
    // proves nothing. /etc may instead be an overlay from whatever source. For example "qelsandbox
    // /opt/zuno tmpfs rw" adds "/opt/zuno" to the set.
    if ((source == "qelsandbox" && type == "tmpfs") || (dir == "/etc" && type == "overlay")) privateDirs.insert(dir);
  }
  // Each directory must itself be a mount point: a private mount on a parent such as /opt is not
  // accepted for /opt/zuno. The first directory that is lacking is named. A new host path written
  // by the module or the fixture has to be added here and to the sandbox, or tests could write to
  // the real one.
  for (const char* dir : {"/etc", "/opt/zuno", "/dev/shm/qel-network"}) {
    if (!privateDirs.contains(dir)) return std::string(dir) + " is not private";
  }
  return std::nullopt;
}

// Sleeps return at once: the one-second pause before the IPv6 switches
// costs nothing here. A test may move "now" ahead.
class NoSleepClock final : public util::Clock {
 public:
  // Time still runs with the steady clock and is shifted by the offset, so a test that never calls
  // Advance sees ordinary time.
  time_point Now() const override { return std::chrono::steady_clock::now() + ahead_.load(); }
  // Gives true, as for a sleep that ran its full time, unless a stop was already requested. The
  // offset is not moved: sleeping here makes no time pass for code that compares Now values.
  bool SleepFor(duration, std::stop_token st) override { return !st.stop_requested(); }
  // Reads and stores the offset in two steps, so advances must come from one thread; here that is
  // the test's own. Readers on other threads see either the old or the new offset.
  void Advance(duration d) { ahead_ = ahead_.load() + d; }

 private:
  std::atomic<duration> ahead_{duration::zero()};
};

// NetworkManager creates a software device as soon as its profile exists;
// this bus does the same in the fake kernel.
class KernelNmBus : public FakeNmBus {
 public:
  // Keeps a reference, so the fake kernel has to outlive the bus. The fixture holds both by shared
  // pointer and declares the kernel first, so the bus is destroyed first.
  explicit KernelNmBus(FakeNetlink& nl) : nl_(nl) {}

  // The base class stores the profile or refuses it. A refusal returns before the kernel is
  // touched, which is how the tests get "no profile, no link". Profiles of other types than
  // macvlan and vlan make no link, as a port exists without its profile.
  Result<std::string> AddConnection(const NmSettings& settings) override {
    auto path = FakeNmBus::AddConnection(settings);
    if (!path) return path;
    auto conn = settings.at("connection");
    std::string type = conn.at("type").Text(), name = conn.at("interface-name").Text();
    if (type == "macvlan" || type == "vlan") {
      std::string parentName = settings.at(type).at("parent").Text();
      auto parent = nl_.LinkByName(parentName);
      // Without its parent in the kernel a stacked link is not made, though the profile is stored
      // all the same. An existing link of that name is kept, so adding a lost profile again does
      // not produce a second link.
      if (parent && !nl_.LinkByName(name)) {
        Link l;
        l.name = name;
        l.kind = type;
        l.arpType = ARPHRD_ETHER;
        l.parentIndex = parent->index;
        l.operState = netlink::OPER_UP;
        // Every link made this way gets this one address; the profile's cloned MAC is not applied.
        // Tests of a desired MAC therefore look at the profile and not at the link.
        l.mac = "02:aa:00:00:00:01";
        if (type == "vlan") l.vlanId = static_cast<int>(settings.at("vlan").at("id").Unsigned());
        nl_.AddLink(l);
      }
      // The bus must know the device too, or a later lookup by interface name in NetworkManager
      // would not find it. A device that a test registered beforehand is left as it is.
      if (!devices.contains(name)) AddDevice(name);
    }
    return path;
  }

 private:
  FakeNetlink& nl_;
};

// Builds the smallest profile the tests need, as if it had been there before the module ran. Its
// id comes from ConnectionProfileName, the same name ProfileSettings searches for.
NmSettings Profile(const std::string& device, const std::string& v4, const std::string& v6) {
  NmSettings s;
  s["connection"] = {{"id", NmValue::String(ConnectionProfileName(device))},
                     {"type", NmValue::String("802-3-ethernet")},
                     {"interface-name", NmValue::String(device)}};
  s["ipv4"] = {{"method", NmValue::String(v4)}};
  s["ipv6"] = {{"method", NmValue::String(v6)}};
  return s;
}

// Records what reaches the other modules.
class Recorder : public eventqueue::Subscriber {
 public:
  // Called on the queue's dispatch thread while the test thread reads the list, hence the lock
  // here and in the readers.
  void Notify(const Event& ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
  }
  // Returns a copy, so a caller can loop over the events without holding the lock while more
  // arrive.
  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // "type name" of every node event.
  std::vector<std::string> NodeEvents() const {
    std::vector<std::string> out;
    for (const auto& ev : Events()) {
      // The description is cut at its first comma, so a description of "wan1,x" on a node_added
      // event gives "node_added wan1". Without a comma the whole description is kept.
      if (ev.Type.starts_with("node_")) out.push_back(ev.Type + " " + ev.Desc.substr(0, ev.Desc.find(',')));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Wires one HostNet to a fake kernel, a fake NetworkManager, a map of kernel parameters and a real
// event queue with two recorders. Tests set up the fakes on their own thread, then go through
// Dispatch, Refresh or OnQueue, which wait until the dispatch thread is done, and read the trees
// and call logs afterwards.
class HostNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture clears the daemon's data, status and udev directories.
    if (auto why = OutsideSandbox()) GTEST_SKIP() << "runs only under lab/sandbox (" << *why << ")";
    // The directories are made first because the directory iterators below throw when their path
    // does not exist.
    fs::create_directories("/opt/zuno/qel-network/data");
    fs::create_directories(RUNTIME_STATUS_DIR);
    fs::create_directories(UDEV_RULE_DIR);
    // Every test starts without a root-device file, which is a different case from an empty one;
    // RootDeviceFile shows what each gives when a name is added.
    fs::remove(ROOT_DEVICES_CACHE_FILE);
    for (auto& e : fs::directory_iterator(RUNTIME_STATUS_DIR)) fs::remove(e.path());
    for (auto& e : fs::directory_iterator(UDEV_RULE_DIR)) {
      // Only rules with the module's own prefix go; other rule files in the sandbox's /etc stay.
      if (e.path().filename().string().starts_with("80-zn-net-")) fs::remove(e.path());
    }

    nl = std::make_shared<FakeNetlink>();
    bus = std::make_shared<KernelNmBus>(*nl);
    queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
    ctx = std::make_shared<appctx::AppContext>();
    ctx->Queue = queue;
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, nullptr);
    // Only the real tree gets the queue, so its changes are announced as node events. The desired
    // and the disabled tree are built by the tests without a sound, and what the recorders see
    // comes from the real tree or from the module.
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, queue.get());
    ctx->DisabledTree = statetree::NewStateTree(eventqueue::TREE_DISABLED, nullptr);

    HostNetOptions opts;
    opts.Netlink = nl;
    opts.Clock = clock;
    opts.NewNetMgr = [this]() -> Result<std::unique_ptr<NetworkManagerWrapper>> {
      // The flag is read whenever the module asks for a wrapper, so setting it takes effect at the
      // next refresh and not on the wrapper already in use.
      if (nmDown) return Fail("connection refused");
      // Each wrapper is new but sits on the same bus, so profiles and devices outlast a refresh
      // just as they would in the real NetworkManager.
      return NewNetworkManagerWapper(bus, std::make_shared<NoSleepClock>());
    };
    opts.Sysctl.Read = [this](const std::string& name) -> Result<std::string> {
      std::lock_guard lk(sysMu);
      auto it = sysctl.find(name);
      // An unknown parameter fails instead of reading as zero, so a test has to set disable_ipv6
      // where the flag matters and can leave it out to get the unreadable case.
      if (it == sysctl.end()) return Fail("sysctl get error: no such key");
      return it->second;
    };
    opts.Sysctl.Write = [this](const std::string& name, const std::string& value) -> Result<> {
      std::lock_guard lk(sysMu);
      // The attempt is noted before the failure is decided, so sysWrites also holds writes that
      // were refused. A test that expects no write at all to a device can rely on its absence from
      // this list.
      sysWrites.push_back(name + "=" + value);
      if (sysFail.contains(name)) return Fail("sysctl write error: permission denied");
      // A successful write is kept for later reads. The second round in
      // ReconcileEndSetsTheIPv6SwitchPerDevice depends on it: the module must find the values of
      // the first round in place.
      sysctl[name] = value;
      return {};
    };
    // Replaces the 20 seconds of RENAME_REPLY_TIMEOUT, as one test waits this limit out in full.
    opts.RenameReplyTimeout = std::chrono::milliseconds(300);
    opts.Ppp = ppp;
    net = std::make_shared<HostNet>(std::move(opts));
    recorder = std::make_shared<Recorder>();
    reconciler = std::make_shared<Recorder>();
    // Subscribers are told apart by module name. One recorder takes the place of flowctl and the
    // other of the reconciler, so drift events meant for the reconciler can be checked on their
    // own.
    queue->AddSubscriber(net, eventqueue::MODULE_HOSTNET);
    queue->AddSubscriber(recorder, eventqueue::MODULE_FLOWCTL);
    queue->AddSubscriber(reconciler, eventqueue::MODULE_RECONCILER);
    queue->Start();
    // The start event hands the module its context with the trees and the queue, so it has to come
    // before any other event. It goes straight to the module, and SetUp returns only after it has
    // been handled.
    Dispatch({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
  }

  void TearDown() override {
    // The queue stops before anything is released, so no handler runs on a context that is being
    // taken apart. Both pointers are tested because a skipped SetUp never filled them.
    if (queue) queue->Stop();
    if (ctx) ctx->Queue.reset();  // the module holds the context, the context the queue
  }

  // Runs fn on the dispatch thread and returns once fn and every event it
  // posted have been dispatched.
  void OnQueue(std::function<void()> fn) {
    // The promise is shared with the queued function, which may still run after the wait below has
    // given up and this frame is gone.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // The marker is queued from inside the first function, once fn has returned, so it stands
    // behind the events fn posted and sets the promise after them. Calling OnQueue on the dispatch
    // thread itself would wait for a marker that cannot run, until the 10 seconds are over.
    queue->RunInQueue([this, fn, done] {
      fn();
      queue->RunInQueue([done] { done->set_value(); }, "test");
    }, "test");
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  void Dispatch(Event ev) {
    // Calls the module directly on the dispatch thread, so From and To do not steer the event here
    // and the recorders do not see it. What they record was posted by the module or the trees.
    OnQueue([this, ev] { net->Notify(ev); });
  }
  void Refresh(bool silent = false) {
    Event ev{.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::TO_OTHERS, .Type = eventqueue::EVENT_REFRESH_REAL_TREE};
    // A true value as the event's data asks for a silent refresh, which updates the tree without
    // node events. Tests use it to set a starting state that leaves the recorder empty.
    if (silent) ev.Data = true;
    Dispatch(ev);
  }
  std::vector<std::string> RealPaths() const {
    std::vector<std::string> out;
    for (auto& [path, attrs] : ctx->RealTree->DumpTree()) out.push_back(path);
    return out;
  }
  NetDevAttrs RealAttrs(const std::string& name) const {
    auto n = ctx->RealTree->FindNodeByName(name);
    EXPECT_TRUE(n) << name;
    // A missing node is reported as a failure, yet default attributes are returned, so the test
    // goes on to its other checks instead of crashing on a null pointer.
    return n ? n->Attrs().value_or(NetDevAttrs{}) : NetDevAttrs{};
  }
  // A port is entered in the kernel and in NetworkManager, as the module works with both. The
  // returned copy carries the index the kernel gave it, which stacked links, addresses and routes
  // refer to.
  Link Port(const std::string& name, bool up = true) {
    Link l = nl->AddEthernet(name, up);
    bus->AddDevice(name);
    return l;
  }
  Link Stacked(const std::string& name, const std::string& kind, int parent, int vlanId = 0) {
    Link l;
    l.name = name;
    l.kind = kind;
    l.arpType = ARPHRD_ETHER;
    l.parentIndex = parent;
    l.operState = netlink::OPER_UP;
    l.vlanId = vlanId;
    // The last byte is the number of links present before this one, so stacked links get different
    // addresses: with two links there, the new one ends in 02. It must be taken before AddLink
    // below.
    l.mac = "02:bb:00:00:00:" + fmt::format("{:02x}", nl->links.size());
    bus->AddDevice(name);
    return nl->AddLink(l);
  }
  void Addr4(int ifindex, const std::string& ip, int prefix) {
    // Changes the fake kernel's list only; no notification goes out. The module learns of the
    // address at the next refresh, or when the test emits an update for that link.
    nl->addrs.push_back({.family = AF_INET, .ip = ip, .prefix = prefix, .ifindex = ifindex});
  }
  void WriteRoots(const std::string& text) { testing::WriteFile(ROOT_DEVICES_CACHE_FILE, text); }
  // A desired node: ports under the root, others under parent.
  NodePtr Desire(const std::string& parent, const std::string& name, NetDevAttrs a) {
    // A parent that is not in the desired tree yet also gives a null pointer, the same as for a
    // port, so tests have to add parents before their children.
    NodePtr p = parent.empty() ? nullptr : ctx->DesireTree->FindNodeByName(parent);
    auto n = ctx->DesireTree->AddNode(p, name, statetree::NODE_NETDEV, a, "");
    EXPECT_TRUE(n) << (n ? "" : n.error().text);
    return n ? *n : nullptr;
  }
  const NmSettings* ProfileSettings(const std::string& device) const {
    // Searches by profile id and not by path. The pointer leads into the bus's own store and is
    // good only while that profile stays there, so it has to be fetched again after a removal or a
    // clear.
    for (auto& [path, s] : bus->connections) {
      if (s.contains("connection") && s.at("connection").contains("id") &&
          s.at("connection").at("id").Text() == ConnectionProfileName(device))
        return &s;
    }
    return nullptr;
  }
  std::vector<std::string> SysWrites() {
    std::lock_guard lk(sysMu);
    return sysWrites;
  }

  std::shared_ptr<FakeNetlink> nl;
  std::shared_ptr<KernelNmBus> bus;
  std::shared_ptr<eventqueue::EventQueue> queue;
  std::shared_ptr<appctx::AppContext> ctx;
  std::shared_ptr<HostNet> net;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Recorder> reconciler;  // what reaches the reconciler
  std::shared_ptr<NoSleepClock> clock = std::make_shared<NoSleepClock>();
  std::shared_ptr<PppSessions> ppp;  // set before SetUp to plug sessions in
  bool nmDown = false;
  // Guards sysctl, sysFail and sysWrites where the module's reader and writer on other threads
  // meet the test thread.
  std::mutex sysMu;
  std::map<std::string, std::string> sysctl;
  std::set<std::string> sysFail;  // parameters whose writes fail
  std::vector<std::string> sysWrites;
};

// An IPv4 address as NetworkManager's "addresses" triples hold it.
uint32_t Num4(const char* ip) {
  auto b = statetree::ParseIP(ip);
  uint32_t n = 0;
  std::memcpy(&n, statetree::IPTo4(b).data(), 4);
  return n;
}

NetDevAttrs PortAttrs() {
  NetDevAttrs a;
  a.Type = statetree::NETDEV_ETH;
  a.State = statetree::STATE_UP;
  // The mask says which attributes the desired tree has an opinion on. Here these are the state
  // and the IPv4 method; the IPv6 method is filled in below without its bit.
  a.AttrsMask = statetree::NETDEV_ATTR_MASK_STATE | statetree::NETDEV_ATTR_MASK_IPV4METHOD;
  a.IPv4Method = statetree::IPGET_NONE;
  a.IPv6Method = statetree::IPGET_NONE;
  return a;
}

// Builds on PortAttrs, so the state and IPv4 method bits are already set and the bits below are
// added to them. The line number decides the metric of its default route: number 7 gives 400 + 7 =
// 407.
NetDevAttrs DhcpMacvlan(int number, const std::string& mac) {
  NetDevAttrs a = PortAttrs();
  a.Type = statetree::NETDEV_MACVLAN;
  a.Number = number;
  a.Mac = *statetree::ParseMAC(mac);
  a.IPv4Method = statetree::IPGET_DHCP;
  a.IPv4Connected = true;
  a.AttrsMask |= statetree::NETDEV_ATTR_MASK_MAC | statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
  return a;
}

// --- refresh ---

TEST_F(HostNetTest, RefreshPlacesManagedDevicesInPasses) {
  // Kernel order puts children before their parents; eth1 is not managed,
  // br0 is of a kind the tree does not know, ppp3 has no pppd to name its
  // carrier.
  Link wan2{.index = 10, .name = "wan2", .kind = "macvlan", .arpType = ARPHRD_ETHER, .parentIndex = 11,
            .mac = "02:00:00:00:02:02", .operState = netlink::OPER_UP};
  Link vlan{.index = 11, .name = "eth0.100", .kind = "vlan", .arpType = ARPHRD_ETHER, .parentIndex = 12,
            .mac = "02:00:00:00:00:12", .operState = netlink::OPER_UP, .vlanId = 100};
  Link eth0{.index = 12, .name = "eth0", .arpType = ARPHRD_ETHER, .mac = "02:00:00:00:00:0c",
            .operState = netlink::OPER_UP};
  // The indexes 10, 11 and 12 are fixed so that each child can name a parent added after it. wan2
  // hangs on eth0.100 and that on eth0, so a single walk in kernel order would find neither parent
  // in the tree.
  nl->AddLink(wan2);
  nl->AddLink(vlan);
  nl->AddLink(eth0);
  Link eth1 = Port("eth1");
  // Its parent is a real port but not in the root-device file, so the MAC-VLAN has no managed node
  // to hang under and must stay out along with eth1.
  Stacked("wan5", "macvlan", eth1.index);
  Link br0 = nl->AddLink({.name = "br0", .kind = "bridge", .arpType = ARPHRD_ETHER, .operState = netlink::OPER_UP});
  Stacked("wan6", "macvlan", br0.index);
  Stacked("wan1", "macvlan", 12);
  nl->AddLink({.name = "ppp3", .kind = "ppp", .arpType = ARPHRD_PPP});
  // A veth end names its peer as its lower link: it is still a port.
  Link veth = nl->AddLink({.name = "eth2", .kind = "veth", .arpType = ARPHRD_ETHER, .parentIndex = 12,
                           .mac = "02:99:00:00:00:02", .operState = netlink::OPER_DOWN});
  // The double space is on purpose: splitting it leaves an empty name between the two ports, which
  // must not disturb the others. Of the ports only these two are managed; eth1 is left out.
  WriteRoots("eth2  eth0");

  Refresh(/*silent=*/true);

  // Missing from the list are eth1 with wan5, br0 with wan6, and ppp3. eth2 stands directly under
  // the root although it names eth0 as its lower link.
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/eth0.100", "Host/eth0/eth0.100/wan2",
                                       "Host/eth0/wan1", "Host/eth2"));
  EXPECT_EQ(RealAttrs("eth0").Type, statetree::NETDEV_ETH);
  EXPECT_EQ(RealAttrs("eth2").Type, statetree::NETDEV_ETH);
  EXPECT_EQ(RealAttrs("eth2").State, statetree::STATE_DOWN);
  EXPECT_EQ(RealAttrs("eth0.100").VlanId, 100);
  EXPECT_EQ(RealAttrs("eth0.100").Type, statetree::NETDEV_VLAN);
  EXPECT_EQ(RealAttrs("wan2").Type, statetree::NETDEV_MACVLAN);
  EXPECT_EQ(statetree::MacString(RealAttrs("wan2").Mac), "02:00:00:00:02:02");
  EXPECT_THAT(recorder->NodeEvents(), IsEmpty()) << "a silent refresh announces nothing";
  (void)veth;
}

TEST_F(HostNetTest, RefreshReadsAddressesGatewaysAndMethods) {
  Link eth0 = Port("eth0");
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  Addr4(wan1.index, "10.99.1.150", 24);
  Addr4(wan1.index, "10.99.1.151", 16);
  nl->addrs.push_back({.family = AF_INET6, .ip = "fe80::1", .prefix = 64, .ifindex = wan1.index});
  nl->addrs.push_back({.family = AF_INET6, .ip = "2001:db8::5", .prefix = 64, .ifindex = wan1.index});
  nl->routes.push_back({.family = AF_INET, .gateway = "10.99.1.9", .ifindex = wan1.index, .priority = 900});
  nl->routes.push_back({.family = AF_INET, .gateway = "10.99.1.1", .ifindex = wan1.index, .priority = 401});
  // A route to a network and without a gateway, which must not be taken for a default route.
  nl->routes.push_back({.family = AF_INET, .dst = "10.99.1.0", .dstLen = 24, .ifindex = wan1.index});
  bus->AddProfile(Profile("wan1", "auto", "ignore"));
  sysctl["net.ipv6.conf.wan1.disable_ipv6"] = "0";
  sysctl["net.ipv6.conf.eth0.disable_ipv6"] = "1";
  Desire("", "eth0", PortAttrs());
  Desire("eth0", "wan1", DhcpMacvlan(7, "02:00:00:00:00:07"));
  WriteRoots("eth0");

  Refresh();

  NetDevAttrs a = RealAttrs("wan1");
  EXPECT_EQ(a.Number, 7) << "numbers come from the desired tree";
  EXPECT_EQ(a.IPv4Addrs.String(), "[10.99.1.150/24 10.99.1.151/16]");
  EXPECT_EQ(a.IPv6Addrs.String(), "[2001:db8::5/64]") << "only global unicast IPv6 addresses";
  EXPECT_EQ(statetree::IPString(a.Gateway4), "10.99.1.1") << "lowest metric wins";
  EXPECT_TRUE(a.Gateway6.empty());
  EXPECT_EQ(a.IPv4Method, statetree::IPGET_DHCP);
  EXPECT_EQ(a.IPv6Method, statetree::IPGET_DHCP) << "disable_ipv6 0 with \"ignore\" reads as DHCP";
  // The mask belongs to desired attributes; what is read from the system carries none.
  EXPECT_EQ(a.AttrsMask, 0u);
  EXPECT_EQ(RealAttrs("eth0").IPv6Method, statetree::IPGET_NONE);
  EXPECT_THAT(recorder->NodeEvents(), ElementsAre("node_added eth0", "node_added wan1"));
}

TEST_F(HostNetTest, DisableIPv6FlagDecidesTheIPv6Method) {
  // With the flag at 1 the method is "none" whatever the profile says. At 0 the profile decides,
  // except that "ignore" reads as DHCP. When the flag cannot be read, the profile alone counts, so
  // "ignore" stays unspecified.
  struct Case {
    const char* profile;             // "ipv6" "method" of the profile
    std::optional<std::string> flag;  // disable_ipv6, none: unreadable
    statetree::IPGetMethod want;
  } cases[] = {
      {"auto", "1", statetree::IPGET_NONE},      {"manual", "1", statetree::IPGET_NONE},
      {"ignore", "0", statetree::IPGET_DHCP},    {"manual", "0", statetree::IPGET_STATIC},
      {"auto", std::nullopt, statetree::IPGET_DHCP}, {"ignore", std::nullopt, statetree::IPGET_UNSPEC},
  };
  Port("eth0");
  WriteRoots("eth0");
  for (const auto& c : cases) {
    // Profiles of the previous case are dropped first, otherwise two would carry the same id and
    // the module might read the old method.
    bus->connections.clear();
    bus->AddProfile(Profile("eth0", "disabled", c.profile));
    sysctl.erase("net.ipv6.conf.eth0.disable_ipv6");
    if (c.flag) sysctl["net.ipv6.conf.eth0.disable_ipv6"] = *c.flag;
    Refresh();
    EXPECT_EQ(RealAttrs("eth0").IPv6Method, c.want) << c.profile << " " << c.flag.value_or("<unreadable>");
  }
}

TEST_F(HostNetTest, RefreshKeepsConnectivityWhileAddressesLast) {
  Link eth0 = Port("eth0");
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  Addr4(wan1.index, "10.0.0.2", 24);
  WriteRoots("eth0");
  // A restart finds the up time of an earlier run in the status file.
  statetree::NetDevStatus saved;
  saved.UpTime = std::chrono::system_clock::now() - std::chrono::hours(2);
  saved.V4PublicIP = statetree::ParseIP("198.51.100.7");
  ASSERT_TRUE(SaveDeviceRuntimeStatus("wan1", saved));
  Refresh(true);
  // The silent refresh is the first one to meet wan1, so the real tree has no status to carry over
  // and the value can only come from the file.
  EXPECT_EQ(RealAttrs("wan1").RuntimeStatus, saved);

  // The connectivity checks set the flag and a newer status.
  NetDevAttrs checked = RealAttrs("wan1");
  checked.IPv4Connected = true;
  checked.RuntimeStatus.V4PublicIP = statetree::ParseIP("198.51.100.8");
  // The real tree belongs to the dispatch thread, so the change is made there. It stands in for
  // what the connectivity checks write between two refreshes.
  OnQueue([&] { ctx->RealTree->ChangeNodeAttrs(ctx->RealTree->FindNodeByName("wan1"), checked, ""); });

  Refresh();
  // The tree's newer status now wins over the file, which still holds the address ending in 7. The
  // kernel knows neither the flag nor the status, so without carrying them over each refresh would
  // wipe them.
  EXPECT_TRUE(RealAttrs("wan1").IPv4Connected);
  EXPECT_EQ(statetree::IPString(RealAttrs("wan1").RuntimeStatus.V4PublicIP), "198.51.100.8");
  EXPECT_THAT(recorder->NodeEvents(), IsEmpty());

  // Without an address the line cannot be connected, so the flag has to fall with the last one.
  // The lost address and the flag come out as a single change event.
  nl->addrs.clear();
  Refresh();
  EXPECT_FALSE(RealAttrs("wan1").IPv4Connected);
  EXPECT_THAT(recorder->NodeEvents(), ElementsAre("node_attr_changed wan1"));

  // The device is gone: node and status file go with it.
  recorder->Clear();
  ASSERT_TRUE(nl->DeleteLink(wan1.index));
  Refresh();
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0"));
  EXPECT_FALSE(fs::exists(RuntimeStatusPath("wan1")));
  EXPECT_THAT(recorder->NodeEvents(), ElementsAre("node_removed wan1"));
}

// However many devices there are, a refresh reads the kernel in one dump of
// links, one of addresses and one of routes, and sorts them out in memory.
TEST_F(HostNetTest, RefreshReadsTheKernelInOneDumpEach) {
  Link eth0 = Port("eth0");
  Link eth1 = Port("eth1");
  for (int n = 1; n <= 6; ++n) {
    // Odd numbers go on eth0 and even ones on eth1, so the sorting of one dump has to serve two
    // branches of the tree.
    Link wan = Stacked(fmt::format("wan{}", n), "macvlan", n % 2 ? eth0.index : eth1.index);
    Addr4(wan.index, fmt::format("10.0.{}.2", n), 24);
    nl->addrs.push_back({.family = AF_INET6, .ip = fmt::format("2001:db8:{}::2", n), .prefix = 64,
                         .ifindex = wan.index});
    nl->routes.push_back({.family = AF_INET, .gateway = fmt::format("10.0.{}.1", n), .ifindex = wan.index,
                          .priority = static_cast<uint32_t>(ROUTE_METRIC_BASE + n)});
    nl->routes.push_back({.family = AF_INET6, .gateway = fmt::format("2001:db8:{}::1", n), .ifindex = wan.index,
                          .priority = static_cast<uint32_t>(ROUTE_METRIC_BASE + n)});
  }
  // A route of another table and a multipath route name no gateway.
  nl->routes.push_back({.family = AF_INET, .table = 100, .gateway = "10.0.9.1", .ifindex = eth1.index});
  nl->routes.push_back({.family = AF_INET, .nexthops = {{eth0.index, "10.0.8.1"}, {eth1.index, "10.0.8.2"}}});
  WriteRoots("eth0 eth1");
  // Drops the calls made while the links were set up, so the counts below belong to the refresh
  // alone.
  nl->calls.clear();

  Refresh();

  // The host node, two ports and six MAC-VLANs make nine.
  EXPECT_EQ(RealPaths().size(), 9u);
  EXPECT_THAT(nl->CallsOf("ListLinks"), ::testing::SizeIs(1));
  EXPECT_THAT(nl->CallsOf("ListAddrs"), ::testing::SizeIs(1));
  EXPECT_THAT(nl->CallsOf("ListRoutes"), ::testing::SizeIs(1));
  EXPECT_THAT(nl->CallsOf("LinkByName"), IsEmpty());
  EXPECT_THAT(nl->CallsOf("LinkByIndex"), IsEmpty());
  // wan1 sits on eth0 and wan4 on eth1, so both branches are sampled. A mix-up of link indexes in
  // the shared dumps would show as an address or gateway of another line.
  for (int n : {1, 4}) {
    NetDevAttrs a = RealAttrs(fmt::format("wan{}", n));
    EXPECT_EQ(a.IPv4Addrs.String(), fmt::format("[10.0.{}.2/24]", n));
    EXPECT_EQ(a.IPv6Addrs.String(), fmt::format("[2001:db8:{}::2/64]", n));
    EXPECT_EQ(statetree::IPString(a.Gateway4), fmt::format("10.0.{}.1", n));
    EXPECT_EQ(statetree::IPString(a.Gateway6), fmt::format("2001:db8:{}::1", n));
  }
  EXPECT_TRUE(RealAttrs("eth0").Gateway4.empty());
  EXPECT_TRUE(RealAttrs("eth1").Gateway4.empty());
  EXPECT_TRUE(RealAttrs("eth1").IPv4Addrs.empty());

  // Between refreshes a link event reads its one device.
  nl->calls.clear();
  nl->addrs.erase(std::remove_if(nl->addrs.begin(), nl->addrs.end(),
                                 [&](const netlink::Addr& a) { return a.ip == "10.0.3.2"; }),
                  nl->addrs.end());
  // Announces wan3 as it is, so the monitor surely tracks it as up. The second update below then
  // is a change of state and gets posted; an update equal to the tracked state would be dropped.
  nl->Emit({.msgType = RTM_NEWLINK_TYPE, .link = *nl->LinkByName("wan3")});
  Link wan3 = *nl->LinkByName("wan3");
  wan3.operState = netlink::OPER_DOWN;
  nl->Emit({.msgType = RTM_NEWLINK_TYPE, .link = wan3});
  OnQueue([] {});
  EXPECT_TRUE(RealAttrs("wan3").IPv4Addrs.empty());
  // The route was not touched, so the gateway must survive the re-read, while the deleted address
  // must go.
  EXPECT_EQ(statetree::IPString(RealAttrs("wan3").Gateway4), "10.0.3.1");
  EXPECT_EQ(RealAttrs("wan1").IPv4Addrs.String(), "[10.0.1.2/24]");
}

TEST_F(HostNetTest, RefreshFailuresLeaveTheTreeAlone) {
  Link eth0 = Port("eth0");
  Addr4(eth0.index, "10.0.0.2", 24);
  WriteRoots("eth0");
  Refresh(true);
  ASSERT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0"));
  ASSERT_NE(net->NetMgr(), nullptr);
  recorder->Clear();

  // A failed dump leaves the tree as it was: no device is dropped and none
  // loses its addresses because the kernel could not be read.
  WriteRoots("");
  // The root-device file was just emptied, so a refresh that went on in spite of the failed dump
  // would drop eth0. The unchanged tree thus shows that the refresh stopped before it placed or
  // removed anything.
  for (const char* dump : {"ListLinks", "ListAddrs", "ListRoutes"}) {
    SCOPED_TRACE(dump);
    nl->FailNext(dump, "Operation not permitted");
    Refresh();
    EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0"));
    EXPECT_EQ(RealAttrs("eth0").IPv4Addrs.String(), "[10.0.0.2/24]");
    EXPECT_THAT(recorder->NodeEvents(), IsEmpty());
  }

  nmDown = true;
  Refresh();
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0"));
  EXPECT_EQ(net->NetMgr(), nullptr) << "no wrapper until the next good refresh";
}

// Sessions plug in through PppSessions: a stand-in that names the carrier
// of each ppp link and records what it is asked to do.
class FakePpp : public PppSessions {
 public:
  std::map<std::string, std::string> carriers;  // ppp device -> carrier link
  std::vector<std::string> calls;
  // Filled by the first Notify, which is the start event. The two readers below use it without a
  // check, so no refresh may come before that event.
  HostNet* net = nullptr;

  std::optional<netlink::Link> BackendDeviceOfPpp(const std::string& device) override {
    auto it = carriers.find(device);
    if (it == carriers.end()) return std::nullopt;
    auto l = net->Nl().LinkByName(it->second);
    return l ? std::optional(*l) : std::nullopt;
  }
  AttrsRead NetDevAttrsFromPpp(const std::string& device) override {
    // The kernel facts are read through the module's own reader and then completed with what only
    // the session knows. An error in the read is passed on in the same result.
    AttrsRead r = net->NetDevAttrsFromLink(device);
    r.Attrs.IPv4Method = statetree::IPGET_IPCP;
    r.Attrs.User = "user-" + device;
    return r;
  }
  void CreatePpp(const NodePtr& n) override { calls.push_back("CreatePpp " + n->Name()); }
  void ChangePPP(const NodePtr& n, statetree::NodeAttrsMask) override { calls.push_back("ChangePPP " + n->Name()); }
  void RemovePpp(const NodePtr& n, RemoveDone done) override {
    calls.push_back("RemovePpp " + n->Name());
    // Reports success at once on the calling thread, where a real session would answer later. The
    // fake does not take the node out of the real tree, so tests check only that it was asked.
    done({});
  }
  void Notify(HostNet& h, const Event& ev) override {
    net = &h;
    calls.push_back(ev.Type);
  }
};

class HostNetPppTest : public HostNetTest {
 protected:
  // SetUp copies ppp into the module's options, so it must be set before that, and the constructor
  // is the place that runs earlier. The same object is kept under its own type so tests can read
  // its calls.
  HostNetPppTest() : fake(std::make_shared<FakePpp>()) { ppp = fake; }
  std::shared_ptr<FakePpp> fake;
};

TEST_F(HostNetPppTest, SessionsHangUnderTheirCarrier) {
  Link eth0 = Port("eth0");
  // Listed before its carrier, with no lower link of its own.
  Link ppp1 = nl->AddLink({.name = "ppp1", .kind = "ppp", .arpType = ARPHRD_PPP});
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  // Makes sure of the order this test is about: the session comes before its carrier in the
  // listing and has to wait for a later pass.
  ASSERT_LT(ppp1.index, wan1.index);
  nl->AddLink({.name = "ppp2", .kind = "ppp", .arpType = ARPHRD_PPP});  // its pppd is not found
  fake->carriers = {{"ppp1", "wan1"}};
  WriteRoots("eth0");
  Refresh(true);
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/wan1", "Host/eth0/wan1/ppp1"));
  EXPECT_EQ(RealAttrs("ppp1").Type, statetree::NETDEV_PPPOE);
  EXPECT_EQ(RealAttrs("ppp1").User, "user-ppp1");

  // A session that starts later comes in through the monitor.
  fake->carriers["ppp2"] = "wan1";
  Link ppp2 = *nl->LinkByName("ppp2");
  ppp2.operState = netlink::OPER_UP;  // a state the monitor passes on
  nl->Emit({.msgType = RTM_NEWLINK_TYPE, .link = ppp2});
  OnQueue([] {});
  EXPECT_TRUE(ctx->RealTree->FindNodeByName("ppp2"));

  NetDevAttrs session;
  session.Type = statetree::NETDEV_PPPOE;
  // The node stands in no tree. Adding it only passes it to the sessions, since the fake creates
  // no link and puts nothing into the real tree.
  auto desired = std::make_shared<statetree::Node>("ppp3", statetree::NODE_NETDEV, session);
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = NodePtr(desired)});
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = NodePtr(desired), .Extra = statetree::NodeAttrsMask{0x2000}});
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_REMOVE_NODE, .Data = ctx->RealTree->FindNodeByName("ppp1")});
  Dispatch({.Type = eventqueue::EVENT_PPP_REDIAL, .Data = std::string("all")});
  // ppp3 is not in the real tree, so its change is dropped before the sessions see it.
  EXPECT_THAT(fake->calls, ElementsAre("start", "CreatePpp ppp3", "RemovePpp ppp1", "ppp_redial"));
}

// --- files ---

TEST_F(HostNetTest, RootDeviceFile) {
  // Without a file the name is written alone. With an existing file, even an empty one, a space
  // goes before the new name, so the next case gives " eth0", and loading that yields an empty
  // first entry.
  ASSERT_TRUE(UpdateRootDevices(OP_ADD, "eth9"));
  EXPECT_EQ(testing::ReadFile(ROOT_DEVICES_CACHE_FILE), "eth9");
  EXPECT_EQ(fs::status(ROOT_DEVICES_CACHE_FILE).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);

  testing::WriteFile(ROOT_DEVICES_CACHE_FILE, "");
  ASSERT_TRUE(UpdateRootDevices(OP_ADD, "eth0"));
  EXPECT_EQ(testing::ReadFile(ROOT_DEVICES_CACHE_FILE), " eth0");
  EXPECT_THAT(LoadRootDevices(), ElementsAre("", "eth0"));
  ASSERT_TRUE(UpdateRootDevices(OP_ADD, "eth1"));
  // Adding does not look for the name first, and removing takes out one entry. The text goes from
  // " eth0 eth1" to " eth0 eth1 eth0", and removing eth0 takes the first of the two, which leaves
  // " eth1 eth0".
  ASSERT_TRUE(UpdateRootDevices(OP_ADD, "eth0"));
  ASSERT_TRUE(UpdateRootDevices(OP_REMOVE, "eth0"));
  EXPECT_EQ(testing::ReadFile(ROOT_DEVICES_CACHE_FILE), " eth1 eth0");
  fs::remove(ROOT_DEVICES_CACHE_FILE);
  EXPECT_THAT(LoadRootDevices(), IsEmpty());
}

TEST(RuntimeStatus, JsonRoundTripAndBadInput) {
  statetree::NetDevStatus st;
  // 250 microseconds are 0.00025 seconds; the fraction is written without trailing zeros and must
  // still come back as the same instant for the comparison below to hold.
  st.UpTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  st.V4PublicIP = statetree::ParseIP("203.0.113.9");
  std::string text = NetDevStatusToJSON(st);
  EXPECT_THAT(text, ::testing::HasSubstr(".00025"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"V6PublicIP\":\"\""));
  auto back = NetDevStatusFromJSON(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, st);

  auto zero = NetDevStatusFromJSON(NetDevStatusToJSON({}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, statetree::NetDevStatus{});
  auto utc = ParseRFC3339("2023-11-14T22:13:20Z");
  auto east = ParseRFC3339("2023-11-15T06:13:20.5+08:00");
  ASSERT_TRUE(utc && east);
  // 06:13:20.5 at eight hours east is 22:13:20.5 UTC on the day before, so the two differ by the
  // half second alone. This covers both the offset with its change of date and the fraction.
  EXPECT_EQ(*east - *utc, std::chrono::milliseconds(500));
  for (const char* bad : {"", "[]", "{\"UpTime\": 5}", "{\"UpTime\": \"yesterday\"}", "{\"V4PublicIP\": 1}"}) {
    EXPECT_FALSE(NetDevStatusFromJSON(bad)) << bad;
  }
}

// --- link monitor ---

TEST(LinkMonitorRule, PostsOnlyRealChanges) {
  auto upd = [](uint16_t type, const char* name, uint8_t oper, const char* mac = "02:00:00:00:00:01") {
    netlink::LinkUpdate u;
    u.msgType = type;
    // The Type field knows only removed or new here, while msgType keeps the raw number. The step
    // with message 18 is thus marked New and must still be ignored, which shows that the rule goes
    // by the message number.
    u.type = type == RTM_DELLINK_TYPE ? netlink::LinkUpdate::Type::Del : netlink::LinkUpdate::Type::New;
    u.link.name = name;
    u.link.operState = oper;
    u.link.mac = mac;
    return u;
  };
  struct Step {
    netlink::LinkUpdate update;
    std::optional<std::string> posted;
  } steps[] = {
      {upd(16, "eth0", netlink::OPER_UP), std::nullopt},               // tracked at start, same value
      {upd(16, "eth0", netlink::OPER_DOWN), "sys_link_change"},
      {upd(16, "eth0", netlink::OPER_LOWERLAYERDOWN), std::nullopt},  // still not up
      {upd(16, "eth0", netlink::OPER_UP), "sys_link_change"},
      {upd(16, "wan1", netlink::OPER_DOWN), "sys_link_new"},
      {upd(17, "wan1", netlink::OPER_DOWN), "sys_link_del"},
      {upd(16, "ppp1", netlink::OPER_UNKNOWN), std::nullopt},         // sessions report no state
      {upd(16, "ppp1", netlink::OPER_UP), "sys_link_change"},          // ...but were tracked
      {upd(18, "eth0", netlink::OPER_DOWN), std::nullopt},
      {upd(16, "eth0", netlink::OPER_UP, "02:00:00:00:00:99"), "sys_link_change"},  // another MAC
      {upd(16, "eth0", netlink::OPER_UP, "02:00:00:00:00:99"), std::nullopt},
  };
  // The track maps a name to whether the link is up (1) and its MAC. It is carried from step to
  // step, so the steps depend on their order: one moved or left out changes what the later ones
  // expect.
  LinkTrack track{{"eth0", {1, "02:00:00:00:00:01"}}};
  for (const auto& s : steps) {
    EXPECT_EQ(TrackLinkUpdate(track, s.update), s.posted)
        << s.update.msgType << " " << s.update.link.name << " " << int(s.update.link.operState) << " "
        << s.update.link.mac;
  }
  // wan1 left the track with its deletion. ppp1 was entered by its unposted first update as not
  // up, which is why its next one came as a change and not as new. eth0 is up, as message 18 did
  // not alter it, and has its new MAC.
  EXPECT_EQ(track, (LinkTrack{{"eth0", {1, "02:00:00:00:00:99"}}, {"ppp1", {1, "02:00:00:00:00:01"}}}));
  EXPECT_EQ(LinkEventDesc(upd(16, "eth0", netlink::OPER_DOWN, "")),
            "netlink: msg_type: 16, name: eth0, mac: , state: down");
}

TEST_F(HostNetTest, LinkEventsUpdateTheRealTree) {
  Link eth0 = Port("eth0");
  Link eth1 = Port("eth1");
  WriteRoots("eth0");
  Refresh(true);
  ASSERT_EQ(nl->SubscriberCount(), 1u);
  recorder->Clear();

  auto emit = [&](uint16_t type, const std::string& name, uint8_t oper) {
    // Only the copy in the message gets the new state. The module reads the device itself from the
    // kernel, so a test that expects a new state in the tree has to change the fake's link list as
    // well.
    Link l = *nl->LinkByName(name);
    l.operState = oper;
    nl->Emit({.type = type == 17 ? netlink::LinkUpdate::Type::Del : netlink::LinkUpdate::Type::New,
              .msgType = type,
              .link = l});
    OnQueue([] {});
  };

  // Taken down by hand.
  nl->links[1].operState = netlink::OPER_DOWN;
  emit(16, "eth0", netlink::OPER_DOWN);
  EXPECT_EQ(RealAttrs("eth0").State, statetree::STATE_DOWN);
  EXPECT_THAT(recorder->NodeEvents(), ElementsAre("node_attr_changed eth0"));

  // A MAC-VLAN appears on the managed port, another on the unmanaged one.
  Stacked("wan1", "macvlan", eth0.index);
  Stacked("wan9", "macvlan", eth1.index);
  emit(16, "wan1", netlink::OPER_UP);
  emit(16, "wan9", netlink::OPER_UP);
  // wan1 enters because its parent eth0 is in the real tree. wan9 hangs on eth1, which is not
  // managed, so its event leaves the tree alone.
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/wan1"));

  // A port never enters through a link event.
  emit(16, "eth1", netlink::OPER_DOWN);
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/wan1"));

  // The link is still in the fake kernel's list, so the node's removal follows from the message
  // alone and not from a failed lookup.
  emit(17, "wan1", netlink::OPER_DOWN);
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0"));
  EXPECT_THAT(recorder->NodeEvents(),
              ElementsAre("node_attr_changed eth0", "node_added wan1", "node_removed wan1"));
}

TEST_F(HostNetTest, LostLinkNotificationsBringAFullRefresh) {
  Link eth0 = Port("eth0");
  WriteRoots("eth0");
  Refresh(true);
  recorder->Clear();

  // The kernel drops the notifications of a new device and of a change.
  Stacked("wan1", "macvlan", eth0.index);
  nl->links[1].operState = netlink::OPER_DOWN;
  // The message names no link, so the module cannot tell what it missed and has to list everything
  // again. That one refresh must bring in both the new device and the changed state.
  nl->Emit({.type = netlink::LinkUpdate::Type::Lost});
  OnQueue([] {});
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/wan1"));
  EXPECT_EQ(RealAttrs("eth0").State, statetree::STATE_DOWN);
  EXPECT_THAT(recorder->NodeEvents(), UnorderedElementsAre("node_attr_changed eth0", "node_added wan1"));

  // The monitor tracks the links as the kernel has them now: a late
  // notification of eth0 going down is no change, so no device is re-read.
  Link eth0Down = *nl->LinkByName("eth0");
  nl->calls.clear();
  nl->Emit({.msgType = RTM_NEWLINK_TYPE, .link = eth0Down});
  OnQueue([] {});
  EXPECT_THAT(nl->CallsOf("LinkByName"), IsEmpty());
}

// A static MAC-VLAN line wan1 on the managed port eth0, as desired; then
// changes one at a time, by someone else or by the module itself. Only
// those made by someone else that leave a device unlike the desired tree
// ask the reconciler for a pass.
TEST_F(HostNetTest, ChangesMadeOutsideTheDaemonAskForARepair) {
  using namespace statetree;
  Link eth0 = Port("eth0");
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  Addr4(wan1.index, "10.0.0.2", 24);
  nl->routes.push_back({.family = AF_INET, .gateway = "10.0.0.1", .ifindex = wan1.index, .priority = 401});
  bus->AddProfile(Profile("eth0", "disabled", "ignore"));
  bus->AddProfile(Profile("wan1", "manual", "ignore"));
  // With IPv6 switched off on both devices their method reads as "none", which is what PortAttrs
  // desires, so IPv6 adds no difference of its own to the steps.
  sysctl["net.ipv6.conf.eth0.disable_ipv6"] = sysctl["net.ipv6.conf.wan1.disable_ipv6"] = "1";
  WriteRoots("eth0");
  Desire("", "eth0", PortAttrs());
  NetDevAttrs want = PortAttrs();
  want.Type = NETDEV_MACVLAN;
  want.Number = 1;
  want.Mac = *ParseMAC(wan1.mac);
  want.IPv4Method = IPGET_STATIC;
  want.IPv4Addrs = {*ParseIPAddress("10.0.0.2/24")};
  want.Gateway4 = ParseIP("10.0.0.1");
  // With the bits from PortAttrs the mask now covers state, IPv4 method, MAC, address and gateway,
  // the attributes the steps below break one at a time.
  want.AttrsMask |= NETDEV_ATTR_MASK_MAC | NETDEV_ATTR_MASK_IPV4 | NETDEV_ATTR_MASK_GW4;
  NodePtr desired = Desire("eth0", "wan1", want);
  Refresh(true);
  ASSERT_EQ(nl->CallsOf("SubscribeLinkChanges").size(), 1u);

  // Hands out a reference into the fake's list so a step can alter the link in place; it is good
  // only until a link is added or removed. A wrong name throws, as there is no link to refer to.
  auto link = [&](const std::string& name) -> Link& {
    for (auto& l : nl->links)
      if (l.name == name) return l;
    throw std::runtime_error("no link " + name);
  };
  // What the kernel would announce, and the module's handling of it.
  auto announce = [&](netlink::LinkUpdate::Type type, const std::string& name, int index = 0) {
    netlink::LinkUpdate u{.type = type};
    switch (type) {
      case netlink::LinkUpdate::Type::Addr: u.msgType = RTM_NEWADDR; u.link.index = index; break;
      case netlink::LinkUpdate::Type::Route: u.msgType = RTM_NEWROUTE; u.link.index = index; break;
      case netlink::LinkUpdate::Type::Del:  // the link as it was
        u.msgType = RTM_DELLINK_TYPE;
        // The link is copied into the message before it is erased, because the announcement of a
        // deletion has to carry the link as it last was.
        u.link = link(name);
        std::erase_if(nl->links, [&](const Link& l) { return l.name == name; });
        break;
      default: u.msgType = RTM_NEWLINK_TYPE; u.link = link(name); break;
    }
    nl->Emit(u);
    // Waits for the handling of the update and the events it posts, so the next announcement of
    // the same step meets a settled tree.
    OnQueue([] {});
  };
  auto setOper = [&](uint8_t oper) {
    link("wan1").operState = oper;
    announce(netlink::LinkUpdate::Type::New, "wan1");
  };
  auto actOnWan1 = [&] {
    // Makes the module act on wan1, which starts its settling time. From then on its changes are
    // put down to the module until it matches the desired tree or SETTLE_LIMIT has passed.
    Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = desired,
              .Extra = NodeAttrsMask{NETDEV_ATTR_MASK_IPV4}});
  };
  using T = netlink::LinkUpdate::Type;
  // Each step starts from the system as the one before left it, which is why a step that breaks
  // something is followed by one that puts it back. An empty list means the reconciler must not be
  // asked.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> drift;  // devices the reconciler hears of
  } steps[] = {
      {"address deleted by hand",
       [&] {
         nl->addrs.clear();
         announce(T::Addr, "", wan1.index);
       },
       {"wan1"}},
      {"address back: as desired again",
       [&] {
         Addr4(wan1.index, "10.0.0.2", 24);
         announce(T::Addr, "", wan1.index);
       },
       {}},
      {"default route deleted by hand",
       [&] {
         nl->routes.clear();
         announce(T::Route, "", wan1.index);
       },
       {"wan1"}},
      {"route back",
       [&] {
         nl->routes.push_back({.family = AF_INET, .gateway = "10.0.0.1", .ifindex = wan1.index, .priority = 401});
         announce(T::Route, "", wan1.index);
       },
       {}},
      {"a notification that changes nothing", [&] { announce(T::Route, "", wan1.index); }, {}},
      {"link set down by hand", [&] { setOper(netlink::OPER_DOWN); }, {"wan1"}},
      {"link up again", [&] { setOper(netlink::OPER_UP); }, {}},
      {"MAC changed by hand",
       [&] {
         link("wan1").mac = "02:00:00:00:00:99";
         announce(T::New, "wan1");
       },
       {"wan1"}},
      {"MAC back",
       [&] {
         link("wan1").mac = wan1.mac;
         announce(T::New, "wan1");
       },
       {}},
      {"stray MAC-VLAN on the managed port",
       [&] {
         Stacked("wan9", "macvlan", eth0.index);
         announce(T::New, "wan9");
       },
       {"wan9"}},
      {"stray removed", [&] { announce(T::Del, "wan9"); }, {}},
      // The module's own changes do not count while the device settles.
      {"the module acts, the link goes down and up on the way",
       [&] {
         // Going down leaves the device unlike the desired tree but falls into the settling time.
         // Coming up again makes it match, which ends the settling, so the same change counts as
         // drift in the next step.
         actOnWan1();
         setOper(netlink::OPER_DOWN);
         setOper(netlink::OPER_UP);
       },
       {}},
      {"settled: the next change is someone else's", [&] { setOper(netlink::OPER_DOWN); }, {"wan1"}},
      {"link up again, by hand", [&] { setOper(netlink::OPER_UP); }, {}},
      {"the module acts and the device settles without a change of its own",
       [&] {
         actOnWan1();
         // This update changes nothing, but it makes the module look at wan1, find it as desired
         // and end the settling. Without that, the link going down next would still pass as the
         // module's own doing.
         announce(T::Route, "", wan1.index);
         setOper(netlink::OPER_DOWN);
       },
       {"wan1"}},
      {"link up again", [&] { setOper(netlink::OPER_UP); }, {}},
      {"the module acts, the device never settles: after the limit changes are someone else's",
       [&] {
         actOnWan1();
         setOper(netlink::OPER_DOWN);
         // The device is down and so never matched; only the clock can end its settling. After 30
         // seconds the new MAC must be reported although the device was already unlike the desired
         // tree.
         clock->Advance(SETTLE_LIMIT);
         link("wan1").mac = "02:00:00:00:00:99";
         announce(T::New, "wan1");
       },
       {"wan1"}},
      {"link deleted by hand", [&] { announce(T::Del, "wan1"); }, {"wan1"}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    reconciler->Clear();
    step.act();
    std::vector<std::string> drift;
    for (const auto& ev : reconciler->Events()) {
      if (ev.Type != eventqueue::EVENT_REAL_TREE_DRIFT) continue;  // the tree's own announcements
      EXPECT_EQ(ev.From, eventqueue::MODULE_HOSTNET);
      if (const auto* name = eventqueue::EventData<std::string>(ev)) drift.push_back(*name);
    }
    // One change can lead to more than one report of the same device, as repeated requests do no
    // harm. Neighbouring repeats are folded, so the comparison is about which devices were named
    // and in what order.
    drift.erase(std::unique(drift.begin(), drift.end()), drift.end());
    EXPECT_EQ(drift, step.drift);
  }
}

TEST(SysctlTest, ParameterFiles) {
  struct Case {
    const char* name;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"net.ipv6.conf.eth0/100.disable_ipv6", "/proc/sys/net/ipv6/conf/eth0.100/disable_ipv6"},
      {"net.ipv4.conf.all.rp_filter", "/proc/sys/net/ipv4/conf/all/rp_filter"},
      {"net.ipv6.conf.a//b.disable_ipv6", "/proc/sys/net/ipv6/conf/a..b/disable_ipv6"},
      {"", nullptr},
      {"net..x", nullptr},
      {".net", nullptr},
      {"net.", nullptr},
      {"net.ipv6.conf.//.disable_ipv6", nullptr},  // the device part would be ".."
      {"net.ipv6.conf./.disable_ipv6", nullptr},
  };
  for (const auto& c : cases) {
    // Dots separate the parts of a name, and a slash inside a part stands for a dot, so "eth0/100"
    // becomes the directory eth0.100. "a//b" may become "a..b", but a part that is "." or ".." as
    // a whole, or is empty, is refused, since it would lead to another directory.
    auto p = SysctlPath(c.name);
    if (c.path) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().text;
      EXPECT_EQ(*p, c.path);
    } else {
      EXPECT_FALSE(p) << c.name << " -> " << *p;
    }
  }
  // The system's reader gives what the sysctl program gives, without it.
  SysctlOps sys = SysctlOps::System();
  // Both parameters exist on a host with the loopback device, and reading changes nothing, so this
  // half runs outside the sandbox too. Comparing whole texts also catches a line break left at the
  // end.
  for (const char* name : {"net.ipv4.conf.lo.rp_filter", "net.ipv4.conf.all.forwarding"}) {
    auto direct = sys.Read(name);
    auto program = util::Sysctl(name);
    ASSERT_TRUE(direct) << name << ": " << direct.error().text;
    ASSERT_TRUE(program) << name << ": " << program.error().text;
    EXPECT_EQ(*direct, *program) << name;
  }
  EXPECT_FALSE(sys.Read("net.ipv6.conf.nosuchdev0.disable_ipv6"));

  // The writer, only in the sandbox's own network namespace.
  if (auto why = OutsideSandbox()) GTEST_SKIP() << "writes run only under lab/sandbox (" << *why << ")";
  // Two different values in a row show that the write takes effect whatever was there before. They
  // are read back through the sysctl program, so a mistake shared by the module's own reader and
  // writer would not go unseen.
  for (const char* value : {"2", "0"}) {
    ASSERT_TRUE(sys.Write("net.ipv4.conf.lo.rp_filter", value));
    EXPECT_EQ(*util::Sysctl("net.ipv4.conf.lo.rp_filter"), value);
  }
  auto missing = sys.Write("net.ipv6.conf.nosuchdev0.disable_ipv6", "1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, ::testing::HasSubstr("net.ipv6.conf.nosuchdev0.disable_ipv6"));
  EXPECT_FALSE(fs::exists("/proc/sys/net/ipv6/conf/nosuchdev0")) << "nothing is created";
  EXPECT_FALSE(sys.Write("net.ipv6.conf.//.disable_ipv6", "1"));
  EXPECT_FALSE(sys.Write("net.ipv4.conf.lo.no_such_parameter", "1"));
}

// --- IP layer ---

TEST_F(HostNetTest, ApplyIPLayerConfigFollowsBothMasks) {
  using namespace statetree;
  auto ip = [](const char* t) { return *ParseIPAddress(t); };
  struct Case {
    const char* what;
    NetDevAttrs attrs;
    NodeAttrsMask change;
    std::string v4method;  // "" : untouched ("disabled" as created)
    std::optional<std::vector<std::vector<uint32_t>>> v4addrs;  // none: no "addresses"
    std::optional<int64_t> metric;
  };
  // Gives the number whose bytes in memory are the address in network order, independent of the
  // module's own address parser.
  auto octets = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t v;
    uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
  };
  NetDevAttrs staticLine;
  staticLine.Number = 3;
  staticLine.IPv4Method = IPGET_STATIC;
  staticLine.IPv4Addrs = {ip("10.99.2.10/24")};
  staticLine.Gateway4 = ParseIP("10.99.2.1");
  staticLine.AttrsMask = NETDEV_ATTR_MASK_IPV4METHOD | NETDEV_ATTR_MASK_IPV4 | NETDEV_ATTR_MASK_GW4;
  NetDevAttrs dhcpLine;
  dhcpLine.Number = 7;
  dhcpLine.IPv4Method = IPGET_DHCP;
  dhcpLine.AttrsMask = NETDEV_ATTR_MASK_IPV4METHOD | NETDEV_ATTR_MASK_IPV4CONNECTED;
  // Keeps the address bit in its mask while the list is empty. The expected entry then has address
  // 0 and prefix 0 and still carries the gateway, so the gateway is not lost with the address.
  NetDevAttrs noAddress = staticLine;
  noAddress.IPv4Addrs.clear();

  Case cases[] = {
      {"static, everything asked", staticLine, NODE_ATTR_MASK_ALL, "manual",
       std::vector<std::vector<uint32_t>>{{octets(10, 99, 2, 10), 24, octets(10, 99, 2, 1)}}, 403},
      {"static, only the address changed", staticLine, NETDEV_ATTR_MASK_IPV4, "manual",
       std::vector<std::vector<uint32_t>>{{octets(10, 99, 2, 10), 24, 0}}, std::nullopt},
      {"dhcp writes its metric and no address", dhcpLine, NODE_ATTR_MASK_ALL, "auto", std::nullopt, 407},
      {"bit not wanted by the desired mask", dhcpLine, NETDEV_ATTR_MASK_GW4 | NETDEV_ATTR_MASK_IPV4, "",
       std::nullopt, std::nullopt},
      {"static without address keeps method and gateway", noAddress, NODE_ATTR_MASK_ALL, "manual",
       std::vector<std::vector<uint32_t>>{{0, 0, octets(10, 99, 2, 1)}}, 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus->connections.clear();
    bus->calls.clear();
    sysWrites.clear();
    nmDown = false;
    Refresh(true);
    ASSERT_NE(net->NetMgr(), nullptr);
    // Each case starts from a profile as the module itself creates it. Its creation also calls the
    // bus, so the log is cleared again before the step under test.
    ASSERT_TRUE(net->NetMgr()->CreateEthernet("wan0.5"));
    if (!nl->LinkByName("wan0.5")) nl->AddEthernet("wan0.5");
    bus->calls.clear();
    Result<> r;
    OnQueue([&] { r = net->ApplyIPLayerConfig("wan0.5", c.change, c.attrs); });
    EXPECT_TRUE(r);
    const NmSettings* s = ProfileSettings("wan0.5");
    ASSERT_NE(s, nullptr);
    const NmSection& v4 = s->at("ipv4");
    EXPECT_EQ(v4.at("method").Text(), c.v4method.empty() ? "disabled" : c.v4method);
    if (c.v4method.empty()) {
      EXPECT_TRUE(bus->calls.empty());
    }
    if (!c.v4addrs) {
      EXPECT_FALSE(v4.contains("addresses"));
    } else {
      ASSERT_TRUE(v4.contains("addresses"));
      EXPECT_EQ(v4.at("addresses").AsUInt32Lists(), *c.v4addrs);
    }
    if (c.metric) {
      ASSERT_TRUE(v4.contains("route-metric"));
      EXPECT_EQ(v4.at("route-metric").Signed(), *c.metric);
    } else {
      EXPECT_FALSE(v4.contains("route-metric"));
    }
    // The reverse-path filter is written in every case, even when no address setting is due, first
    // for "all" and then for the device. The dot in wan0.5 appears as a slash because a dot would
    // split the name into two parts.
    EXPECT_THAT(SysWrites(), ElementsAre("net.ipv4.conf.all.rp_filter=2", "net.ipv4.conf.wan0/5.rp_filter=2"));
  }
}

TEST_F(HostNetTest, ApplyIPLayerConfigNamesEveryFailedStep) {
  using namespace statetree;
  NetDevAttrs line;
  line.Number = 3;
  line.IPv4Method = IPGET_STATIC;
  line.IPv4Addrs = {*ParseIPAddress("10.99.2.10/24")};
  line.Gateway4 = ParseIP("10.99.2.1");
  line.AttrsMask = NETDEV_ATTR_MASK_IPV4METHOD | NETDEV_ATTR_MASK_IPV4 | NETDEV_ATTR_MASK_GW4;
  struct Case {
    const char* what;
    std::map<std::string, std::string> nmFailures;  // FakeNmBus::failures
    std::set<std::string> sysctlFailures;
    std::vector<std::string> want;  // parts of the error; none: success
    bool linkThere = true;          // the kernel has the device
  } cases[] = {
      {"all good", {}, {}, {}},
      {"NetworkManager refuses every update",
       {{"Update", "Insufficient privileges"}},
       {},
       {"[wan0.5]", "IPv4 address: Insufficient privileges", "IPv4 method: Insufficient privileges",
        "IPv4 gateway: Insufficient privileges"}},
      {"reverse-path filter of the device", {}, {"net.ipv4.conf.wan0/5.rp_filter"}, {"[wan0.5]", "rp_filter: "}},
      // NetworkManager makes a new VLAN or MAC-VLAN device a moment after
      // its profile: until then it has no parameters to write, and "all"
      // covers it.
      {"device not made yet", {}, {"net.ipv4.conf.wan0/5.rp_filter"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Refresh(true);
    ASSERT_NE(net->NetMgr(), nullptr);
    ASSERT_TRUE(net->NetMgr()->CreateEthernet("wan0.5"));
    // The link is removed in any case and added again only when wanted, so the last case does not
    // inherit it from the earlier ones.
    std::erase_if(nl->links, [](const netlink::Link& l) { return l.name == "wan0.5"; });
    if (c.linkThere) nl->AddEthernet("wan0.5");
    {
      std::lock_guard lk(sysMu);
      sysWrites.clear();
    }
    // The failures are set after the refresh and the new profile, so they hit only the call under
    // test, and they are cleared right after it for the next round.
    bus->failures = c.nmFailures;
    sysFail = c.sysctlFailures;
    Result<> r;
    OnQueue([&] { r = net->ApplyIPLayerConfig("wan0.5", NODE_ATTR_MASK_ALL, line); });
    bus->failures.clear();
    sysFail.clear();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text;
      // Two writes, for "all" and for the device, or one when the kernel lacks the device. In that
      // last case a write to the device would fail, so the success above also shows that it was
      // not tried.
      EXPECT_EQ(SysWrites().size(), c.linkThere ? 2u : 1u);
      continue;
    }
    ASSERT_FALSE(r);
    // The refusal of the first update must not end the work: the error has to name address, method
    // and gateway, which is possible only if each was tried.
    for (const auto& part : c.want) EXPECT_THAT(r.error().text, ::testing::HasSubstr(part));
  }
}

// NetworkManager refuses a profile: a new device is not made and its
// refusal is logged; a change of a device is logged with the reason and the
// device is activated all the same.
TEST_F(HostNetTest, RefusedProfilesAreLogged) {
  Link eth0 = Port("eth0");
  WriteRoots("eth0");
  Refresh(true);
  Desire("", "eth0", PortAttrs());
  NodePtr wan1 = Desire("eth0", "wan1", DhcpMacvlan(1, "02:00:00:00:00:11"));

  auto log = std::make_shared<testing::LogCapture>();
  log::SetSink(log);
  bus->failures["AddConnection"] = "Insufficient privileges";
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = wan1});
  bus->failures.clear();
  EXPECT_TRUE(log->Has("can not create macvlan dev wan1: can not apply desired config to device [wan1]: "
                       "profile: Insufficient privileges"))
      << log->Text();
  EXPECT_EQ(ctx->RealTree->FindNodeByName("wan1"), nullptr);
  EXPECT_FALSE(nl->LinkByName("wan1"));
  // No profile was stored, so there is nothing to activate, and neither a link nor a node may
  // appear. Sending the same node again below must then work, as the refusal left nothing behind.
  EXPECT_THAT(bus->Methods(), ::testing::Not(::testing::Contains("ActivateConnection")));

  Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = wan1});
  ASSERT_TRUE(ctx->RealTree->FindNodeByName("wan1"));
  bus->calls.clear();
  bus->failures["Update"] = "Insufficient privileges";
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = wan1,
            .Extra = statetree::NodeAttrsMask{statetree::NETDEV_ATTR_MASK_MAC | statetree::NETDEV_ATTR_MASK_IPV4METHOD}});
  log::SetSink(nullptr);
  EXPECT_TRUE(log->Has("can not apply desired config to device [wan1]: profile: Insufficient privileges")) << log->Text();
  // MAC and method go out in a single update. The activation follows although that update was
  // refused, so the device still comes up with the settings it had.
  EXPECT_THAT(bus->Methods(), ElementsAre("Update", "GetDeviceByIpIface", "ActivateConnection"));
  EXPECT_TRUE(ctx->RealTree->FindNodeByName("wan1"));
  (void)eth0;
}

// --- add, change, remove ---

TEST_F(HostNetTest, AddEthDevRenamesAPortFoundByItsMac) {
  Link port = Port("enp3s0");
  WriteRoots("");
  Refresh(true);
  NetDevAttrs want = PortAttrs();
  // No link is called eth5, so the MAC address is the only way to tell which port is meant.
  want.Mac = *statetree::ParseMAC(port.mac);
  want.Number = 5;
  NodePtr eth5 = Desire("", "eth5", want);
  nl->calls.clear();
  Dispatch({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::TO_OTHERS, .Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = eth5});

  // The three calls go by index, which stays the same while the name changes. The link is taken
  // down first because many kernels refuse to rename one that is up, and it must be brought up
  // again afterwards.
  EXPECT_THAT(nl->CallsOf("SetLinkDown"), ElementsAre(fmt::format("SetLinkDown {}", port.index)));
  EXPECT_THAT(nl->CallsOf("RenameLink"), ElementsAre(fmt::format("RenameLink {} eth5", port.index)));
  EXPECT_THAT(nl->CallsOf("SetLinkUp"), ElementsAre(fmt::format("SetLinkUp {}", port.index)));
  // The rule file is named by the address without colons: 02:00:00:00:00:0c would give
  // 80-zn-net-02000000000c.rules. One port thus has one file, and a later rename replaces its
  // rule.
  std::string hex = port.mac;
  std::erase(hex, ':');
  std::string rule = "/etc/udev/rules.d/80-zn-net-" + hex + ".rules";
  EXPECT_EQ(testing::ReadFile(rule),
            "ACTION==\"add\", SUBSYSTEM==\"net\", DRIVERS==\"?*\", ATTR{type}==\"1\", ATTR{address}==\"" + port.mac +
                "\", NAME=\"eth5\"\n");
  EXPECT_EQ(fs::status(rule).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  const NmSettings* s = ProfileSettings("eth5");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->at("ipv4").at("method").Text(), "disabled");
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth5"));
  EXPECT_EQ(RealAttrs("eth5").Number, 5);
  // The leading space comes from adding to a file that exists but is empty. The name recorded is
  // the new one, so the next refresh finds the port under it.
  EXPECT_EQ(testing::ReadFile(ROOT_DEVICES_CACHE_FILE), " eth5");
  EXPECT_THAT(recorder->NodeEvents(), ElementsAre("node_added eth5"));
}

TEST_F(HostNetTest, AddEthDevWithoutLinkOrMacDoesNothing) {
  Refresh(true);
  // The kernel has no eth5 and the desired node carries no MAC, so nothing leads to a port. The
  // module must leave links, NetworkManager, tree and root-device file as they are.
  NodePtr eth5 = Desire("", "eth5", PortAttrs());
  nl->calls.clear();
  bus->calls.clear();
  Dispatch({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::TO_OTHERS, .Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = eth5});
  EXPECT_THAT(nl->CallsOf("RenameLink"), IsEmpty());
  EXPECT_THAT(bus->Methods(), IsEmpty());
  EXPECT_THAT(RealPaths(), ElementsAre("Host"));
  EXPECT_FALSE(fs::exists(ROOT_DEVICES_CACHE_FILE));
}

TEST_F(HostNetTest, RenameRefusesNamesThatAreNotInterfaceNames) {
  Link port = Port("enp3s0");
  // The kernel takes at most 15 characters, and "0123456789abcdef" has 16. Slash, colon, blanks
  // and ".." are not allowed in interface names. A quote or a line break would also end the name
  // early in the udev rule and let the rest be read as rule text.
  for (std::string bad : {"", "eth\"0", "a\nACTION==\"add\"", "x y", "..", "0123456789abcdef", "e/1", "e:1"}) {
    SCOPED_TRACE(bad);
    nl->calls.clear();
    EXPECT_FALSE(net->ChangeEthernetName(port, bad));
    api::Reply reply = net->ApiChangeEtherName({.query = {{"src", "enp3s0"}, {"dst", bad}}});
    ASSERT_TRUE(reply.error);
    EXPECT_THAT(reply.error->text, ::testing::HasSubstr("invalid device name"));
    // This covers both ways in. The API must refuse before it even looks up the source link, as a
    // lookup would show in the call log too.
    EXPECT_THAT(nl->calls, IsEmpty()) << "the link is never touched";
  }
  EXPECT_FALSE(fs::exists(UdevRulePath(port.mac)));
}

TEST_F(HostNetTest, RenameOverTheApi) {
  Link port = Port("enp3s0");
  api::Reply missing = net->ApiChangeEtherName({.query = {{"dst", "eth5"}}});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text, "src dev is not provided");

  // The call comes from the test thread, as from an API thread, and blocks until the dispatch
  // thread has answered through the ticket's reply channel.
  api::Reply ok = net->ApiChangeEtherName({.query = {{"src", "enp3s0"}, {"dst", "eth5"}}});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.response.Message, "OK");
  EXPECT_TRUE(nl->LinkByName("eth5"));
  EXPECT_TRUE(fs::exists(UdevRulePath(port.mac)));

  // The port is called eth5 by now, so its old name finds no link; the answer names the device
  // that was asked for.
  api::Reply gone = net->ApiChangeEtherName({.query = {{"src", "enp3s0"}, {"dst", "eth6"}}});
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->text, "can not rename device: enp3s0");

  // The rename fails in the kernel: the answer carries its error.
  nl->FailNext("RenameLink", "Device or resource busy");
  api::Reply busy = net->ApiChangeEtherName({.query = {{"src", "eth5"}, {"dst", "eth6"}}});
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->text, "Device or resource busy");
}

TEST_F(HostNetTest, RenameAnswersWhenTheDispatchThreadCannot) {
  Link port = Port("enp3s0");
  // The dispatch thread is held by a long handler: the caller gets an
  // answer after the bounded wait, not never.
  std::promise<void> release, entered;
  // A shared future can be copied into the queued function, which must be copyable to be stored as
  // a std::function.
  auto held = release.get_future().share();
  auto inside = entered.get_future();
  queue->RunInQueue([held, &entered] {
    entered.set_value();
    held.wait();
  }, "test");
  // The call below may start only when the dispatch thread is really held; otherwise the rename
  // could be handled before it and succeed.
  ASSERT_EQ(inside.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  api::Reply r = net->ApiChangeEtherName({.query = {{"src", "enp3s0"}, {"dst", "eth5"}}});
  auto waited = std::chrono::steady_clock::now() - start;
  // Released before the checks, because a failed ASSERT leaves the test at once and TearDown could
  // then wait for a dispatch thread that is still held.
  release.set_value();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "can not rename device: no answer in time");
  EXPECT_LT(waited, std::chrono::seconds(5));

  // The caller was told the rename failed: it must not happen behind its back
  // once the dispatch thread is free again.
  OnQueue([] {});
  // The rename event was still in the queue when the caller gave up and withdrew the ticket. The
  // handler then fails to claim it and must leave the link alone.
  EXPECT_THAT(nl->CallsOf("RenameLink"), IsEmpty());
  EXPECT_TRUE(nl->LinkByName("enp3s0"));
  EXPECT_FALSE(nl->LinkByName("eth5"));
  EXPECT_FALSE(fs::exists(UdevRulePath(port.mac)));
}

TEST_F(HostNetTest, CreateMacVlanAndVlanDevices) {
  Link eth0 = Port("eth0");
  WriteRoots("eth0");
  Refresh(true);
  NetDevAttrs vlanAttrs = PortAttrs();
  vlanAttrs.Type = statetree::NETDEV_VLAN;
  vlanAttrs.VlanId = 100;
  vlanAttrs.AttrsMask |= statetree::NETDEV_ATTR_MASK_VLANID;
  Desire("", "eth0", PortAttrs());
  NodePtr vlan = Desire("eth0", "eth0.100", vlanAttrs);
  NodePtr wan2 = Desire("eth0.100", "wan2", DhcpMacvlan(2, "02:00:00:00:00:22"));
  NodePtr wan1 = Desire("eth0", "wan1", DhcpMacvlan(1, "02:00:00:00:00:11"));

  // The reconciler sends parents first; a child before its parent finds
  // nothing to hang on.
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = wan2});
  EXPECT_EQ(ProfileSettings("wan2"), nullptr);
  // Parents now come before their children, and wan2 succeeds with the same node that was turned
  // away above, so the early attempt left nothing in the way.
  for (const auto& n : {wan1, vlan, wan2}) Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = n});

  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/eth0.100", "Host/eth0/eth0.100/wan2",
                                       "Host/eth0/wan1"));
  const NmSettings* mv = ProfileSettings("wan1");
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->at("macvlan").at("parent").Text(), "eth0");
  EXPECT_EQ(mv->at("ipv4").at("method").Text(), "auto");
  EXPECT_FALSE(mv->at("ipv4").contains("addresses")) << "a DHCP profile holds no address entry";
  EXPECT_EQ(mv->at("ipv4").at("route-metric").Signed(), 401);
  EXPECT_EQ(*mv->at("802-3-ethernet").at("cloned-mac-address").AsBytes(),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x11}));
  const NmSettings* vl = ProfileSettings("eth0.100");
  ASSERT_NE(vl, nullptr);
  EXPECT_EQ(vl->at("vlan").at("parent").Text(), "eth0");
  EXPECT_EQ(vl->at("vlan").at("id").Unsigned(), 100u);
  EXPECT_EQ(ProfileSettings("wan2")->at("macvlan").at("parent").Text(), "eth0.100");
  EXPECT_EQ(RealAttrs("eth0.100").VlanId, 100);
  EXPECT_EQ(RealAttrs("wan1").Type, statetree::NETDEV_MACVLAN);
  int activations = 0, updates = 0;
  for (const auto& c : bus->calls) {
    // The comparison adds 1 for a match and 0 otherwise. Three devices give three activations; the
    // early attempt for wan2 gave none.
    activations += c.method == "ActivateConnection";
    updates += c.method == "Update";
  }
  EXPECT_EQ(activations, 3);
  EXPECT_EQ(updates, 0) << "each new profile goes to NetworkManager whole, in one call";
}

TEST_F(HostNetTest, WithoutNetworkManagerNothingIsCreatedOrChanged) {
  Port("eth0");
  Port("eth1");
  WriteRoots("eth0");
  // The first refresh still has NetworkManager and brings eth0 into the tree. The second fails and
  // takes the wrapper away, so the events below meet a known parent and a null wrapper.
  Refresh(true);
  nmDown = true;
  Refresh();
  ASSERT_EQ(net->NetMgr(), nullptr);
  Desire("", "eth0", PortAttrs());
  NodePtr wan1 = Desire("eth0", "wan1", DhcpMacvlan(1, "02:00:00:00:00:11"));
  NodePtr eth1 = Desire("", "eth1", PortAttrs());
  NodePtr eth0 = ctx->DesireTree->FindNodeByName("eth0");
  bus->calls.clear();
  recorder->Clear();
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = wan1});
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_ADD_NODE, .Data = eth1});
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = eth0, .Extra = statetree::NodeAttrsMask{0x12}});
  EXPECT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0"));
  EXPECT_THAT(bus->Methods(), IsEmpty());
  EXPECT_THAT(recorder->NodeEvents(), IsEmpty());
}

TEST_F(HostNetTest, ChangeDevice) {
  Link eth0 = Port("eth0");
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  WriteRoots("eth0");
  // Only eth0 gets a profile. wan1 is in the kernel without one, which is the lost profile that
  // the first change below has to make up for.
  bus->AddProfile(Profile("eth0", "disabled", "ignore"));
  Refresh(true);
  Desire("", "eth0", PortAttrs());
  NetDevAttrs want = DhcpMacvlan(4, "02:00:00:00:00:44");
  want.IPv4Method = statetree::IPGET_STATIC;
  want.IPv4Addrs = {*statetree::ParseIPAddress("10.99.3.20/24")};
  want.Gateway4 = statetree::ParseIP("10.99.3.1");
  want.AttrsMask |= statetree::NETDEV_ATTR_MASK_IPV4 | statetree::NETDEV_ATTR_MASK_GW4;
  NodePtr node = Desire("eth0", "wan1", want);

  // Only connectivity differs, but the profile is lost: it is made again
  // with every setting of the line, as at creation, and activated.
  bus->calls.clear();
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = node,
            .Extra = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED});
  ASSERT_NE(ProfileSettings("wan1"), nullptr);
  const NmSection& recovered = ProfileSettings("wan1")->at("ipv4");
  EXPECT_EQ(recovered.at("method").Text(), "manual");
  EXPECT_EQ(recovered.at("addresses").AsUInt32Lists(),
            (std::vector<std::vector<uint32_t>>{{Num4("10.99.3.20"), 24, Num4("10.99.3.1")}}));
  EXPECT_EQ(recovered.at("route-metric").Signed(), 404);
  EXPECT_EQ(*ProfileSettings("wan1")->at("802-3-ethernet").at("cloned-mac-address").AsBytes(),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x44}));
  EXPECT_EQ(bus->Methods().front(), "AddConnection");
  EXPECT_EQ(bus->Methods().back(), "ActivateConnection");

  // Only connectivity differs with the profile in place: nothing is sent.
  bus->calls.clear();
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = node,
            .Extra = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED});
  EXPECT_THAT(bus->Methods(), IsEmpty());

  // A down link is brought up, the address applied and re-read.
  nl->links.back().operState = netlink::OPER_DOWN;
  // The fake bus does not put a profile's address on the link, so the test does it, and the module
  // finds the address when it reads the device again after the change.
  Addr4(wan1.index, "10.99.3.20", 24);
  nl->calls.clear();
  recorder->Clear();
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_CHANGE_ATTRS, .Data = node,
            .Extra = statetree::NETDEV_ATTR_MASK_IPV4 | statetree::NETDEV_ATTR_MASK_IPV4METHOD});
  EXPECT_THAT(nl->CallsOf("SetLinkUp"), ElementsAre(fmt::format("SetLinkUp {}", wan1.index)));
  const NmSection& v4 = ProfileSettings("wan1")->at("ipv4");
  EXPECT_EQ(v4.at("method").Text(), "manual");
  EXPECT_EQ(v4.at("route-metric").Signed(), 404);
  EXPECT_EQ(RealAttrs("wan1").IPv4Addrs.String(), "[10.99.3.20/24]");
  EXPECT_EQ(RealAttrs("wan1").IPv4Method, statetree::IPGET_STATIC);
  // State, address and method of the device changed, but the node is replaced once, so listeners
  // hear of it once.
  EXPECT_THAT(recorder->NodeEvents(), ElementsAre("node_attr_changed wan1"));
}

TEST_F(HostNetTest, RemoveDevicesAndReleasePorts) {
  Link eth0 = Port("eth0");
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  Link wan2 = Stacked("wan2", "macvlan", eth0.index);
  Stacked("wan3", "macvlan", wan1.index);  // a carrier's child stands in for a session
  WriteRoots("eth0");
  for (auto d : {"wan1", "wan2", "wan3"}) bus->AddProfile(Profile(d, "auto", "ignore"));
  Refresh(true);
  ASSERT_THAT(RealPaths(), ElementsAre("Host", "Host/eth0", "Host/eth0/wan1", "Host/eth0/wan1/wan3",
                                       "Host/eth0/wan2"));
  ASSERT_TRUE(SaveDeviceRuntimeStatus("wan2", {}));
  // Looks the node up anew on each use, as a removal takes it out of the tree and the lookup then
  // gives null.
  auto real = [&](const char* n) { return ctx->RealTree->FindNodeByName(n); };

  // A port with devices on it must not be released, nor a carrier removed, because their children
  // would lose the link they stand on. Both refusals come before the system is touched.
  EXPECT_EQ(net->UninitEthDev(real("eth0")).error().text, "it has children devices.");
  EXPECT_EQ(net->RemoveDevice(real("wan1")).error().text, "ignore remove the device: wan1, it has children devices");

  // NetworkManager deletes the device and its profile; the kernel link that
  // NetworkManager left is deleted directly.
  ASSERT_TRUE(net->RemoveDevice(real("wan2")));
  EXPECT_EQ(ProfileSettings("wan2"), nullptr);
  EXPECT_FALSE(nl->LinkByName("wan2"));
  EXPECT_FALSE(real("wan2"));
  EXPECT_FALSE(fs::exists(RuntimeStatusPath("wan2")));

  // NetworkManager no longer knows the device: the link goes through
  // rtnetlink and the profile still goes, so autoconnect cannot bring the
  // device back.
  bus->devices.erase("wan3");
  ASSERT_TRUE(net->RemoveDevice(real("wan3")));
  EXPECT_EQ(ProfileSettings("wan3"), nullptr);
  EXPECT_FALSE(nl->LinkByName("wan3"));

  // The link cannot be removed at all: the node stays for the next round.
  bus->devices.erase("wan1");
  nl->FailAlways("DeleteLink", "Operation not permitted");
  // NetworkManager does not know wan1 any more and rtnetlink refuses, so both ways are closed.
  // Were the node dropped here, no later round would find a difference and the link would stay for
  // good.
  auto stuck = net->RemoveDevice(real("wan1"));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text, "Operation not permitted");
  EXPECT_TRUE(real("wan1"));
  nl->ClearFailures();
  // The same call goes through once the kernel allows it. wan3 was removed above, so wan1 has no
  // child left to stop it.
  ASSERT_TRUE(net->RemoveDevice(real("wan1")));

  bus->AddProfile(Profile("eth0", "disabled", "ignore"));
  Refresh(true);
  ASSERT_TRUE(net->UninitEthDev(real("eth0")));
  EXPECT_EQ(ProfileSettings("eth0"), nullptr);
  EXPECT_TRUE(nl->LinkByName("eth0")) << "the port itself stays";
  EXPECT_THAT(RealPaths(), ElementsAre("Host"));
  // Releasing the last port leaves an empty file and does not delete it.
  EXPECT_EQ(testing::ReadFile(ROOT_DEVICES_CACHE_FILE), "");
}

TEST_F(HostNetTest, ReconcileEndSetsTheIPv6SwitchPerDevice) {
  Link eth0 = Port("eth0");
  Link wan1 = Stacked("wan1", "macvlan", eth0.index);
  Stacked("wan2", "macvlan", eth0.index);
  WriteRoots("eth0");
  Refresh(true);
  Desire("", "eth0", PortAttrs());
  NetDevAttrs v6 = DhcpMacvlan(1, "02:00:00:00:00:11");
  v6.IPv6Method = statetree::IPGET_DHCP;
  Desire("eth0", "wan1", v6);
  Desire("eth0", "wan2", DhcpMacvlan(2, "02:00:00:00:00:22"));
  Desire("eth0", "wan3", DhcpMacvlan(3, "02:00:00:00:00:33"));  // not on the box
  // The switches follow the end of the round after a pause, on the
  // dispatch thread again.
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_END});
  // The writes come after the timer thread's pause, so OnQueue alone could return too early. The
  // wait is for three writes, and the OnQueue after it lets the dispatch thread finish, so a
  // surplus write would be seen.
  ASSERT_TRUE(testing::WaitFor([&] { return SysWrites().size() >= 3; }, std::chrono::seconds(5)));
  OnQueue([] {});
  // 1 switches IPv6 off and 0 on, so only wan1, which wants DHCP for IPv6, gets 0. wan3 is desired
  // but has no link, hence no parameter to write.
  EXPECT_THAT(SysWrites(), UnorderedElementsAre("net.ipv6.conf.eth0.disable_ipv6=1",
                                                "net.ipv6.conf.wan1.disable_ipv6=0",
                                                "net.ipv6.conf.wan2.disable_ipv6=1"));
  // The next round finds every switch set: nothing is written again (a
  // write that changes one takes the device's IPv6 addresses along).
  sysctl["net.ipv6.conf.wan1.disable_ipv6"] = "1";  // switched by hand
  {
    std::lock_guard lk(sysMu);
    sysWrites.clear();
  }
  Dispatch({.Type = eventqueue::EVENT_RECONCILE_END});
  ASSERT_TRUE(testing::WaitFor([&] { return !SysWrites().empty(); }, std::chrono::seconds(5)));
  OnQueue([] {});
  // The module reads each switch and writes only where the value differs. eth0 and wan2 still hold
  // the 1 of the first round, so wan1, turned off in between, is the only one written.
  EXPECT_THAT(SysWrites(), ElementsAre("net.ipv6.conf.wan1.disable_ipv6=0"));
  (void)wan1;
}

}  // namespace
}  // namespace qel::hostnet
