#include "hostnet/ppp.h"

#include <net/if_arp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/connectivity.h"
#include "netlink/fake_netlink.h"
#include "support/testsupport.h"

namespace qel::hostnet {
namespace {

using eventqueue::Event;
using netlink::FakeNetlink;
using netlink::Link;
using statetree::NetDevAttrs;
using statetree::NodePtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- command line and options file ---

TEST(PppCommandLine, FixedWordsAndOneArgumentPerValue) {
  const std::vector<std::string> head = {"systemd-run", "--unit", "qel-ppp3", "/usr/sbin/pppd-3", "ipparam", "ppp3",
                                         "linkname", "ppp3", "plugin", "/usr/lib/pppd/2.4.9/rp-pppoe.so"};
  const std::vector<std::string> mid = {"rp_pppoe_verbose", "1", "nic-wan3", "unit", "3", "mtu", "1480", "mru", "1480",
                                        "noipdefault", "noauth", "default-asyncmap", "hide-password", "nodetach",
                                        "noaccomp", "nodeflate", "nopcomp", "novj", "novjccomp", "persist", "maxfail",
                                        "0", "user"};
  auto tail = [](const std::string& user) {
    return std::vector<std::string>{user, "file", "/run/o/qel-ppp3.options", "lcp-echo-interval", "30",
                                    "lcp-echo-failure", "10", "holdoff", "77"};
  };
  struct Case {
    const char* name;
    PppdParams p;
    std::vector<std::string> want;
  };
  const PppdParams base{.Unit = 3, .Carrier = "wan3", .User = "user3", .Password = "pass word"};
  auto with = [&](auto f) {
    PppdParams p = base;
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"plain", base, Concat(Concat(Concat(head, mid), tail("user3")), {})},
      {"ac and service", with([](PppdParams& p) { p.PppoeAC = "isp 3"; p.PppoeService = "svc"; }),
       Concat(Concat(Concat(Concat(head, {"rp_pppoe_ac", "isp 3", "rp_pppoe_service", "svc"}), mid), tail("user3")), {})},
      {"service only", with([](PppdParams& p) { p.PppoeService = "svc"; }),
       Concat(Concat(Concat(head, {"rp_pppoe_service", "svc"}), mid), tail("user3"))},
      {"ipv6", with([](PppdParams& p) { p.EnableIPv6 = true; }),
       Concat(Concat(Concat(head, mid), tail("user3")), {"+ipv6", "ipv6cp-use-ipaddr"})},
      {"user with blanks", with([](PppdParams& p) { p.User = " a user "; }),
       Concat(Concat(head, mid), tail(" a user "))},
      // The service manager expands "$NAME" and "${NAME}" in a unit's
      // command and gives "$$" back as '$'.
      {"dollars", with([](PppdParams& p) { p.PppoeAC = "AC$HOME"; p.PppoeService = "${PATH}$"; p.User = "u$$"; }),
       Concat(Concat(Concat(head, {"rp_pppoe_ac", "AC$$HOME", "rp_pppoe_service", "$${PATH}$$"}), mid),
              tail("u$$$$"))},
  };
  for (const auto& c : cases) {
    auto argv = PppdCommandLine(c.p, "/usr/sbin/pppd-3", "/usr/lib/pppd/2.4.9/rp-pppoe.so",
                                "/run/o/qel-ppp3.options", 77);
    EXPECT_EQ(argv, c.want) << c.name;
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "password"), 0) << c.name;
    for (const auto& a : argv) EXPECT_EQ(a.find("pass word"), std::string::npos) << c.name;
  }
}

TEST(PppOptionsFile, ValuesSurviveQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user1", "pass1"},
      {"user with blanks", " pass with blanks "},
      {R"(quo"te)", R"(back\slash)"},
      {"#not a comment", "'single' \"double\""},
      {"tab\there", "new\nline\r\x01\x7f"},
      {"用户", "密码 ü"},
      {"", ""},
  };
  for (const auto& [user, pass] : cases) {
    std::string text = FormatPppOptions(user, pass);
    // One line per option: an unescaped line end would cut a value.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    auto back = ParsePppOptions(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->User, user);
    EXPECT_EQ(back->Password, pass);
  }
}

TEST(PppOptionsFile, ReadsPppdSyntax) {
  struct Case {
    const char* text;
    const char* user;
    const char* pass;
  };
  const std::vector<Case> cases = {
      {"user plain\npassword secret\n", "plain", "secret"},
      {"# comment user x\nuser 'a b'  password a\\ b\n", "a b", "a b"},
      {"user \"x\\101\\x42\\sy\" password p#q", "xAB y", "p#q"},
      {"noauth\nuser u\nuser v\n", "v", ""},
  };
  for (const auto& c : cases) {
    auto r = ParsePppOptions(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->User, c.user) << c.text;
    EXPECT_EQ(r->Password, c.pass) << c.text;
  }
  EXPECT_FALSE(ParsePppOptions("user \"open"));
  EXPECT_FALSE(ParsePppOptions("password x\\"));
}

TEST(PppUnit, DeviceNames) {
  EXPECT_EQ(UnitOfPppDevice("ppp0"), 0);
  EXPECT_EQ(UnitOfPppDevice("ppp17"), 17);
  for (const char* bad : {"ppp", "eth0", "ppp1a", "ppp-1", "wan1", ""})
    EXPECT_EQ(UnitOfPppDevice(bad), Fail("bad ppp device name")) << bad;
  EXPECT_EQ(PppUnitName("ppp4"), "qel-ppp4");
  EXPECT_EQ(PppProgramPath(4), "/usr/sbin/pppd-4");
}

// --- process list ---

// /proc/PID/cmdline texts as the kernel gives them: each argument ended by
// a NUL.
std::string Cmdline(const std::vector<std::string>& args) {
  std::string raw;
  for (const auto& a : args) raw += a + '\0';
  return raw;
}

TEST(PppProcessList, ParsesCmdlines) {
  const std::string plugin = "/usr/lib/pppd/2.4.9/rp-pppoe.so";
  auto ours = [&](int unit, std::vector<std::string> extra) {
    PppdParams p{.Unit = unit, .Carrier = fmt::format("wan{}", unit), .User = fmt::format("user {}", unit)};
    auto argv = PppdCommandLine(p, PppProgramPath(unit), plugin, "/run/o/x.options", 40);
    argv.erase(argv.begin(), argv.begin() + 3);  // what the unit runs: the part after systemd-run --unit X
    return Concat(argv, extra);
  };
  struct Case {
    const char* name;
    std::string raw;
    std::optional<PppdProcessInfo> want;
  };
  const std::vector<Case> cases = {
      {"ours", Cmdline(ours(3, {})),
       PppdProcessInfo{.Unit = 3, .Pid = 100, .User = "user 3", .BackendNic = "wan3"}},
      {"ipv6 and AC", Cmdline(ours(4, {"+ipv6", "ipv6cp-use-ipaddr", "rp_pppoe_ac", "isp4", "rp_pppoe_service", "s"})),
       PppdProcessInfo{.Unit = 4, .Pid = 100, .User = "user 4", .EnableIPv6 = true, .PppoeAC = "isp4",
                       .PppoeService = "s", .BackendNic = "wan4"}},
      {"password on the command line",
       Cmdline({"/usr/sbin/pppd-5", "plugin", plugin, "nic-eth1", "unit", "5", "user", "u", "password", "p w"}),
       PppdProcessInfo{.Unit = 5, .Pid = 100, .User = "u", .Password = "p w", .BackendNic = "eth1"}},
      {"keyword last", Cmdline({"pppd", "plugin", "rp-pppoe.so", "unit", "6", "user"}),
       PppdProcessInfo{.Unit = 6, .Pid = 100}},
      {"no trailing NUL", Cmdline({"pppd", "plugin", "rp-pppoe.so", "unit", "7"}).substr(0, 30),
       PppdProcessInfo{.Unit = 7, .Pid = 100}},
      {"unit not a number", Cmdline({"pppd", "plugin", "rp-pppoe.so", "unit", "x7"}), std::nullopt},
      {"unit missing", Cmdline({"pppd", "plugin", "rp-pppoe.so"}), std::nullopt},
      {"no plug-in", Cmdline({"pppd", "unit", "8", "call", "isp"}), std::nullopt},
      {"systemd-run starting it", Cmdline(Concat({"systemd-run", "--unit", "qel-ppp3"}, ours(3, {}))), std::nullopt},
      {"a search for it", Cmdline({"grep", "-E", "pppd.*rp-pppoe", "unit", "3"}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParsePppdProcess({100, SplitCmdline(c.raw)});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PppProcessList, LaterProcessOfAUnitWins) {
  auto m = ParsePppdProcessList({
      {10, {"pppd", "plugin", "rp-pppoe.so", "unit", "1", "user", "old"}},
      {11, {"sleep", "100"}},
      {12, {"pppd", "plugin", "rp-pppoe.so", "unit", "2", "user", "b"}},
      {13, {"pppd", "plugin", "rp-pppoe.so", "unit", "1", "user", "new"}},
  });
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].Pid, 13);
  EXPECT_EQ(m[1].User, "new");
  EXPECT_EQ(m[2].Pid, 12);
}

// --- redial selection and back-off ---

TEST(PppRedial, Selection) {
  // wan2 and wan5 are lines of their own (DHCP or static), no sessions.
  const std::vector<std::string> leaves = {"ppp1", "ppp3", "wan2", "wan5"};
  auto desired = [&](const std::string& n) { return std::find(leaves.begin(), leaves.end(), n) != leaves.end(); };
  auto session = [](const std::string& n) { return n.starts_with("ppp"); };
  // ppp1 has an address, ppp3 none, wan2 is not in the real tree.
  auto hasV4 = [](const std::string& n) -> std::optional<bool> {
    if (n == "ppp1" || n == "wan5") return true;
    if (n == "ppp3") return false;
    return std::nullopt;
  };
  struct Case {
    const char* text;
    std::vector<std::string> devices;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"all", {"ppp1", "ppp3"}, {"device [wan2] is invalid", "device [wan5] is invalid"}},
      {"bad", {"ppp3"}, {"device [wan2] is invalid", "device [wan5] is invalid"}},
      {"ppp3,eth0,ppp9", {"ppp3"}, {"device [eth0] is invalid", "device [ppp9] is not is desired tree"}},
      {"wan2", {}, {"device [wan2] is invalid"}},
      // A name from the API reaches the log escaped.
      {"ppp3\n[E] forged", {}, {"device [ppp3\\n[E] forged] is not is desired tree"}},
      {"ppp1", {"ppp1"}, {}},
      {"", {}, {"redial device is invalid"}},
  };
  for (const auto& c : cases) {
    auto s = SelectRedial(c.text, leaves, desired, session, hasV4);
    EXPECT_EQ(s.Devices, c.devices) << c.text;
    EXPECT_EQ(s.Warnings, c.warnings) << c.text;
  }
}

TEST(PppRedial, BackOffDoubles) {
  const util::Clock::time_point t0{std::chrono::hours(5)};
  const std::vector<std::pair<int, std::chrono::minutes>> cases = {
      {0, 10min}, {1, 20min}, {2, 40min}, {3, 80min}, {10, 10240min}, {64, 0min}, {100, 0min}};
  for (auto [count, wait] : cases) EXPECT_EQ(NextRedialTime(t0, count, 10min) - t0, wait) << count;
  // Far counts stay in range instead of overflowing into the past.
  EXPECT_GT(NextRedialTime(t0, 63, 10min), t0);
}

TEST(PppRedial, ShortenedPolicyKeepsItsProportions) {
  const PppOptions real;
  EXPECT_EQ(real.CheckInterval, 300s);
  EXPECT_EQ(real.NoConnLimit, 10min);
  EXPECT_EQ(real.BackoffUnit, 10min);
  EXPECT_FALSE(real.Holdoff);
  struct Case {
    std::chrono::seconds minute, check, limit, unit;
  };
  for (const auto& c : std::vector<Case>{{1s, 5s, 10s, 10s}, {6s, 30s, 60s, 60s}, {60s, 300s, 600s, 600s}}) {
    const PppOptions o = ScaledReconnectPolicy({}, c.minute);
    EXPECT_EQ(o.CheckInterval, c.check) << c.minute.count();
    EXPECT_EQ(o.NoConnLimit, c.limit) << c.minute.count();
    EXPECT_EQ(o.BackoffUnit, c.unit) << c.minute.count();
  }
}

// --- the manager against a fake host ---

// What the service manager makes of a word of a unit's command: "$$" is
// '$', "$NAME" and "${NAME}" the variable's value (none is set here).
std::string ExpandLikeSystemd(const std::string& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '$' || i + 1 == w.size()) {
      out += w[i];
    } else if (w[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (w[i + 1] == '{' && w.find('}', i) != std::string::npos) {
      i = w.find('}', i);
    } else if (std::isalpha(static_cast<unsigned char>(w[i + 1])) || w[i + 1] == '_') {
      while (i + 1 < w.size() && (std::isalnum(static_cast<unsigned char>(w[i + 1])) || w[i + 1] == '_')) ++i;
    } else {
      out += w[i];
    }
  }
  return out;
}

// systemd and the process list as far as the sessions see them: units
// started by systemd-run run their command as a process until stopped.
struct FakeHost {
  std::mutex mu;
  std::vector<std::string> runs;  // each command joined by blanks
  std::map<std::string, ProcessEntry> units;
  std::map<std::string, std::pair<std::string, mode_t>> files;
  int nextPid = 1000;
  // When set, stop and reset-failed fail with this on standard error.
  std::string stopFails;
  std::atomic<int> finds = 0;
  std::atomic<bool> plugin = true;
  std::thread::id findThread;  // under mu
  int hour = 12;
  std::vector<std::string> statusSaved;
  // Called with each command before it runs, outside the lock.
  std::function<void(const std::vector<std::string>&)> beforeRun;

  PppSystem Sys() {
    PppSystem s;
    s.Run = [this](const std::vector<std::string>& argv) {
      if (beforeRun) beforeRun(argv);
      std::lock_guard lk(mu);
      runs.push_back(JoinArgs(argv));
      util::CmdResult r{.status = 0};
      if (argv[0] == "systemd-run") {
        std::vector<std::string> args;
        for (auto it = argv.begin() + 3; it != argv.end(); ++it) args.push_back(ExpandLikeSystemd(*it));
        units[argv[2]] = {nextPid++, std::move(args)};
      } else if (argv[1] == "is-active") {
        if (!units.contains(argv[2])) r = {.status = 3, .error = Error{"exit status 3"}};
      } else if (argv[1] == "stop" || argv[1] == "reset-failed") {
        // As systemd: a stopped transient unit is gone, and a unit that is
        // not loaded is refused.
        if (!stopFails.empty()) {
          r = {.status = 1, .err = stopFails, .error = Error{"exit status 1"}};
        } else if (!units.contains(argv[2])) {
          r = {.status = argv[1] == "stop" ? 5 : 1,
               .err = "Failed to " + argv[1] + " " + argv[2] + ".service: Unit " + argv[2] + ".service not loaded.",
               .error = Error{argv[1] == "stop" ? "exit status 5" : "exit status 1"}};
        }
        if (argv[1] == "stop") units.erase(argv[2]);
      }
      return r;
    };
    s.Processes = [this] {
      std::lock_guard lk(mu);
      std::vector<ProcessEntry> out;
      for (auto& [u, p] : units) out.push_back(p);
      return out;
    };
    s.EnsureSymlink = [](const std::string&, const std::string&) -> Result<> { return {}; };
    s.ReadFile = [this](const std::string& p) -> Result<std::string> {
      std::lock_guard lk(mu);
      if (!files.contains(p)) return Fail("no such file");
      return files[p].first;
    };
    s.WriteSecretFile = [this](const std::string& p, const std::string& c) -> Result<> {
      std::lock_guard lk(mu);
      files[p] = {c, 0600};
      return {};
    };
    s.RemoveFile = [this](const std::string& p) {
      std::lock_guard lk(mu);
      files.erase(p);
    };
    s.FindFile = [this](const std::vector<std::string>&, const std::string& prefix) -> std::optional<std::string> {
      ++finds;
      {
        std::lock_guard lk(mu);
        findThread = std::this_thread::get_id();
      }
      if (!plugin) return std::nullopt;
      return "/usr/lib/pppd/2.4.9/" + prefix;
    };
    s.Sysctlw = [](const std::string&, const std::string&) -> Result<> { return {}; };
    s.SaveStatus = [this](const std::string& d, const statetree::NetDevStatus&) -> Result<> {
      statusSaved.push_back(d);
      return {};
    };
    s.RemoveStatus = [](const std::string&) {};
    s.LocalHour = [this] { return hour; };
    s.WallNow = [] { return statetree::TimePoint{std::chrono::seconds(1700000000)}; };
    s.HoldoffJitter = [] { return 7; };
    return s;
  }
  std::vector<std::string> TakeRuns() {
    std::lock_guard lk(mu);
    return std::exchange(runs, {});
  }
  int PidOf(const std::string& unit) {
    std::lock_guard lk(mu);
    return units.contains(unit) ? units[unit].Pid : 0;
  }
};

class Recorder : public eventqueue::Subscriber {
 public:
  void Notify(const Event& ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
  }
  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class PppManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nl = std::make_shared<FakeNetlink>();
    queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
    ctx = std::make_shared<appctx::AppContext>();
    ctx->Queue = queue;
    ctx->ConnHistory = std::make_shared<common::ConnCheckHistory>();
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, nullptr);
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, nullptr);
    ctx->DisabledTree = statetree::NewStateTree(eventqueue::TREE_DISABLED, nullptr);
    PppOptions po;
    po.Sys = host.Sys();
    po.Clock = clock;
    po.OptionsDir = "/run/o";
    po.StartTrigger = false;
    po.InlineUnitJobs = inlineJobs;
    ppp = std::make_shared<PppManager>(std::move(po));
    HostNetOptions ho;
    ho.Netlink = nl;
    ho.NewNetMgr = []() -> Result<std::unique_ptr<NetworkManagerWrapper>> { return Fail("no bus here"); };
    ho.Ppp = ppp;
    net = std::make_shared<HostNet>(std::move(ho));
    // What the sessions post to themselves and to the reporter.
    queue->AddSubscriber(self, eventqueue::MODULE_HOSTNET);
    queue->AddSubscriber(reporter, eventqueue::MODULE_REPORTER);
    queue->Start();
    net->Notify({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
    eth1 = nl->AddEthernet("eth1");
  }
  void TearDown() override {
    queue->Stop();
    ctx->Queue.reset();
  }

  std::vector<Event> WaitEvents(Recorder& r, size_t n) {
    for (int i = 0; i < 500 && r.Events().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return r.Events();
  }
  NodePtr Add(statetree::StateTree& tree, const std::string& parent, const std::string& name, NetDevAttrs a) {
    NodePtr p = parent.empty() ? nullptr : tree.FindNodeByName(parent);
    auto n = tree.AddNode(p, name, statetree::NODE_NETDEV, a, "");
    EXPECT_TRUE(n) << name;
    return n ? *n : nullptr;
  }
  // Line n: macvlan "wann" on eth1 with the session "pppn" on it, desired
  // and real (carriers only), and the carrier link.
  NodePtr Line(int n, const std::string& user, const std::string& pass) {
    NetDevAttrs port;
    port.Type = statetree::NETDEV_ETH;
    const std::string wan = fmt::format("wan{}", n);
    if (!ctx->DesireTree->FindNodeByName("eth1")) {
      Add(*ctx->DesireTree, "", "eth1", port);
      Add(*ctx->RealTree, "", "eth1", port);
    }
    NetDevAttrs mv = port;
    mv.Type = statetree::NETDEV_MACVLAN;
    Add(*ctx->DesireTree, "eth1", wan, mv);
    Add(*ctx->RealTree, "eth1", wan, mv);
    nl->AddLink({.name = wan, .kind = "macvlan", .arpType = ARPHRD_ETHER, .parentIndex = eth1.index});
    NetDevAttrs s;
    s.Type = statetree::NETDEV_PPPOE;
    s.Number = n;
    s.User = user;
    s.Pass = pass;
    s.IPv4Method = statetree::IPGET_IPCP;
    s.IPv6Method = statetree::IPGET_NONE;
    s.AttrsMask = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_USER |
                  statetree::NETDEV_ATTR_MASK_PASS;
    return Add(*ctx->DesireTree, wan, fmt::format("ppp{}", n), s);
  }
  // The session came up: its link with an address, and a real node.
  NodePtr Up(int n, bool connected = false) {
    const std::string name = fmt::format("ppp{}", n);
    Link l = nl->AddLink({.name = name, .kind = "ppp", .arpType = ARPHRD_PPP, .operState = netlink::OPER_UNKNOWN});
    nl->addrs.push_back({.family = AF_INET, .ip = fmt::format("10.99.101.{}", 10 + n), .prefix = 32, .ifindex = l.index});
    NetDevAttrs a;
    a.Type = statetree::NETDEV_PPPOE;
    a.Number = n;
    a.IPv4Connected = connected;
    a.IPv4Addrs.push_back(*statetree::ParseIPAddress(fmt::format("10.99.101.{}/32", 10 + n)));
    return Add(*ctx->RealTree, fmt::format("wan{}", n), name, a);
  }

  // The kernel's link of session n loses its address (or never had one).
  void DropAddress(int n) {
    auto link = nl->LinkByName(fmt::format("ppp{}", n));
    ASSERT_TRUE(link);
    std::erase_if(nl->addrs, [&](const netlink::Addr& a) { return a.ifindex == link->index; });
  }
  // RemovePpp's outcome when it has been reported.
  std::optional<Result<>> Remove(const NodePtr& real) {
    std::optional<Result<>> out;
    ppp->RemovePpp(real, [&](const Result<>& r) { out = r; });
    return out;
  }

  // Runs fn on the dispatch thread and waits for it.
  bool OnDispatch(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    queue->RunInQueue([fn = std::move(fn), done] {
      fn();
      done->set_value();
    }, "test");
    return f.wait_for(5s) == std::future_status::ready;
  }

  // Another manager on the same host and clock (a daemon started anew, or
  // with other settings), with a HostNet of its own that the fixture keeps.
  std::shared_ptr<PppManager> OtherManager(std::optional<int> holdoff = std::nullopt) {
    PppOptions po;
    po.Sys = host.Sys();
    po.Clock = clock;
    po.OptionsDir = "/run/o";
    po.StartTrigger = false;
    po.InlineUnitJobs = true;
    po.Holdoff = holdoff;
    auto m = std::make_shared<PppManager>(std::move(po));
    HostNetOptions ho;
    ho.Netlink = nl;
    ho.NewNetMgr = []() -> Result<std::unique_ptr<NetworkManagerWrapper>> { return Fail("no bus here"); };
    ho.Ppp = m;
    others.push_back(std::make_shared<HostNet>(std::move(ho)));
    others.back()->Notify(
        {.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
    return m;
  }

  bool inlineJobs = true;
  FakeHost host;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<FakeNetlink> nl;
  std::shared_ptr<eventqueue::EventQueue> queue;
  std::shared_ptr<appctx::AppContext> ctx;
  std::shared_ptr<PppManager> ppp;
  std::shared_ptr<HostNet> net;
  std::vector<std::shared_ptr<HostNet>> others;
  std::shared_ptr<Recorder> self = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> reporter = std::make_shared<Recorder>();
  Link eth1;
};

TEST_F(PppManagerTest, StartSkipsSameParametersAndRestartsOnChange) {
  NodePtr d = Line(3, "user 3", "pass with blanks");
  ppp->CreatePpp(d);
  EXPECT_THAT(host.TakeRuns(),
              ElementsAre("systemctl is-active qel-ppp3", "systemctl reset-failed qel-ppp3",
                          HasSubstr("systemd-run --unit qel-ppp3 /usr/sbin/pppd-3 ipparam ppp3 linkname ppp3 "
                                    "plugin /usr/lib/pppd/2.4.9/rp-pppoe.so rp_pppoe_verbose 1 nic-wan3 unit 3")));
  const std::string opts = "/run/o/qel-ppp3.options";
  ASSERT_TRUE(host.files.contains(opts));
  EXPECT_EQ(host.files[opts].second, 0600u);
  EXPECT_EQ(ParsePppOptions(host.files[opts].first)->Password, "pass with blanks");
  const int pid = host.PidOf("qel-ppp3");
  ASSERT_NE(pid, 0);

  // The same line again (a daemon restart or a repeated list): the blanks
  // in the password do not make it look changed.
  ppp->CreatePpp(d);
  EXPECT_THAT(host.TakeRuns(), ElementsAre("systemctl is-active qel-ppp3"));
  EXPECT_EQ(host.PidOf("qel-ppp3"), pid);

  // Only the password changes: stopped and started with the new one.
  NetDevAttrs changed = *d->Attrs();
  changed.Pass = "new secret";
  ctx->DesireTree->ChangeNodeAttrs(d, changed, "");
  ppp->CreatePpp(d);
  auto runs = host.TakeRuns();
  EXPECT_THAT(runs, ElementsAre("systemctl is-active qel-ppp3", "systemctl stop qel-ppp3",
                                "systemctl reset-failed qel-ppp3", HasSubstr("systemd-run --unit qel-ppp3")));
  EXPECT_NE(host.PidOf("qel-ppp3"), pid);
  EXPECT_EQ(ParsePppOptions(host.files[opts].first)->Password, "new secret");
  for (const auto& r : runs) EXPECT_EQ(r.find("secret"), std::string::npos) << r;

  // The user, the AC, the service and IPv6 count as well.
  for (auto change : std::vector<std::function<void(NetDevAttrs&)>>{
           [](NetDevAttrs& a) { a.User = "other user"; }, [](NetDevAttrs& a) { a.PppoeAC = "isp3"; },
           [](NetDevAttrs& a) { a.PppoeService = "svc"; },
           [](NetDevAttrs& a) { a.IPv6Method = statetree::IPGET_IPCP; }}) {
    NetDevAttrs a = *d->Attrs();
    change(a);
    ctx->DesireTree->ChangeNodeAttrs(d, a, "");
    ppp->CreatePpp(d);
    EXPECT_THAT(host.TakeRuns(), ::testing::Contains("systemctl stop qel-ppp3"));
  }
}

// As the daemon runs them: the unit calls on worker threads, their outcome
// back on the dispatch thread.
class PppManagerThreadedTest : public PppManagerTest {
 protected:
  void SetUp() override {
    inlineJobs = false;
    PppManagerTest::SetUp();
  }
  void TearDown() override {
    release.set_value();
    PppManagerTest::TearDown();
  }
  // The commands of one unit, in order: "is-active", "stop", ... and
  // "systemd-run".
  std::vector<std::string> CallsOf(const std::string& unit) {
    std::lock_guard lk(host.mu);
    std::vector<std::string> out;
    for (const auto& r : host.runs) {
      if (!r.contains(" " + unit + " ") && !r.ends_with(" " + unit)) continue;
      out.push_back(r.starts_with("systemd-run") ? "systemd-run" : r.substr(10, r.find(' ', 10) - 10));
    }
    return out;
  }
  // Makes each run that matches wait until release is set; held turns true
  // when one waits.
  void HoldRuns(std::function<bool(const std::vector<std::string>&)> match, std::atomic<bool>& held) {
    auto gate = release.get_future().share();
    host.beforeRun = [gate, match = std::move(match), &held](const std::vector<std::string>& argv) {
      if (!match(argv)) return;
      held = true;
      gate.wait();
    };
  }
  std::promise<void> release;
};

TEST_F(PppManagerThreadedTest, UnitCallsLeaveTheDispatchThreadAndKeepTheirOrderPerLine) {
  // Line 3's systemd-run hangs until released; line 4 has no such trouble.
  std::atomic<bool> hanging{false};
  HoldRuns([](const std::vector<std::string>& argv) {
    return argv[0] == "systemd-run" && argv[2] == "qel-ppp3";
  }, hanging);
  NodePtr three = Line(3, "u3", "p3"), four = Line(4, "u4", "p4");
  // The dispatch thread is not held by the hanging start, nor by the walk
  // of the library directories for the plug-in.
  std::thread::id dispatch;
  ASSERT_TRUE(OnDispatch([&] {
    dispatch = std::this_thread::get_id();
    ppp->CreatePpp(three);
    ppp->CreatePpp(four);
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return hanging && host.PidOf("qel-ppp4") != 0; }, 5s));
  EXPECT_EQ(host.PidOf("qel-ppp3"), 0);
  {
    std::lock_guard lk(host.mu);
    EXPECT_NE(host.findThread, std::thread::id());
    EXPECT_NE(host.findThread, dispatch);
  }
  EXPECT_EQ(host.finds, 1) << "the plug-in is searched for once";
  // While line 3's start runs, a pass skips it, and a redial waits for it.
  ASSERT_TRUE(OnDispatch([&] {
    ppp->CreatePpp(three);
    ppp->RecreatePpp(three);
  }));
  EXPECT_THAT(CallsOf("qel-ppp3"), ElementsAre("is-active", "reset-failed"));
  release.set_value();
  release = {};  // for TearDown
  ASSERT_TRUE(testing::WaitFor([&] { return CallsOf("qel-ppp3").size() >= 8; }, 5s))
      << ::testing::PrintToString(CallsOf("qel-ppp3"));
  EXPECT_THAT(CallsOf("qel-ppp3"), ElementsAre("is-active", "reset-failed", "systemd-run", "stop", "reset-failed",
                                               "is-active", "reset-failed", "systemd-run"));
  EXPECT_THAT(CallsOf("qel-ppp4"), ElementsAre("is-active", "reset-failed", "systemd-run"));
  EXPECT_NE(host.PidOf("qel-ppp3"), 0);
}

// A change the pass queued while a start ran, handled after the start's job
// ended but before its outcome was applied, finds a session without an
// address and no dial start noted: it must not restart the session that
// was just started (the line would come up twice).
TEST_F(PppManagerThreadedTest, ChangeQueuedDuringAStartDoesNotRestartIt) {
  std::atomic<bool> starting{false};
  HoldRuns([](const std::vector<std::string>& argv) { return argv[0] == "systemd-run"; }, starting);
  NodePtr d = Line(3, "u3", "p3");
  Up(3);
  DropAddress(3);  // pppd made its link, IPCP has not finished
  ASSERT_TRUE(OnDispatch([&] { ppp->CreatePpp(d); }));
  ASSERT_TRUE(testing::WaitFor([&] { return starting.load(); }, 5s));
  // The dispatch thread is held; behind the hold, the pass's change.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  queue->RunInQueue([held] { held.wait(); }, "test");
  const auto noAddress = statetree::NETDEV_ATTR_MASK_IPV4 | statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
  queue->RunInQueue([&] { ppp->ChangePPP(d, noAddress); }, "test");
  // The start ends; its outcome queues behind the change.
  release.set_value();
  release = {};
  ASSERT_TRUE(testing::WaitFor([&] { return queue->PendingNormal() >= 2; }, 5s));
  std::this_thread::sleep_for(100ms);  // the worker is done with the job
  hold.set_value();
  ASSERT_TRUE(OnDispatch([] {}));
  ASSERT_TRUE(OnDispatch([] {}));  // whatever the change submitted has come back
  ASSERT_TRUE(testing::WaitFor([&] { return CallsOf("qel-ppp3").size() >= 3; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(CallsOf("qel-ppp3"), ElementsAre("is-active", "reset-failed", "systemd-run"));
  // The dial counts from the end of the start: a pass now leaves it alone.
  clock->Advance(30s);
  ASSERT_TRUE(OnDispatch([&] { ppp->ChangePPP(d, noAddress); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(CallsOf("qel-ppp3"), ElementsAre("is-active", "reset-failed", "systemd-run"));
}

// A redial's stop whose outcome meets a full event queue: the outcome
// waits for room instead of being dropped, and the session starts again.
TEST_F(PppManagerThreadedTest, OutcomeOfAUnitCallSurvivesAFullQueue) {
  NodePtr d = Line(3, "u3", "p3");
  ASSERT_TRUE(OnDispatch([&] { ppp->CreatePpp(d); }));
  ASSERT_TRUE(testing::WaitFor([&] { return host.PidOf("qel-ppp3") != 0; }, 5s));
  ASSERT_TRUE(OnDispatch([] {}));  // the start's outcome
  std::atomic<bool> stopping{false};
  HoldRuns([](const std::vector<std::string>& argv) { return argv.size() >= 2 && argv[1] == "stop"; }, stopping);
  std::promise<void> hold;
  auto held = hold.get_future().share();
  queue->RunInQueue(
      [&, held] {
        ppp->RecreatePpp(d);
        held.wait();
      },
      "test");
  ASSERT_TRUE(testing::WaitFor([&] { return stopping.load(); }, 5s));
  // Fill the queue to the brim while the stop runs.
  while (queue->PushEvent({.From = "test", .To = "nobody", .Type = "filler"})) {
  }
  release.set_value();
  release = {};
  ASSERT_TRUE(testing::WaitFor([&] { return host.PidOf("qel-ppp3") == 0; }, 5s));
  std::this_thread::sleep_for(100ms);  // the outcome met the full queue
  hold.set_value();
  EXPECT_TRUE(testing::WaitFor([&] { return host.PidOf("qel-ppp3") != 0; }, 10s))
      << ::testing::PrintToString(CallsOf("qel-ppp3"));
  EXPECT_THAT(CallsOf("qel-ppp3"), ElementsAre("is-active", "reset-failed", "systemd-run", "stop", "reset-failed",
                                               "is-active", "reset-failed", "systemd-run"));
}

// RemovePpp's outcome is the stop's, known only when the stop has run.
TEST_F(PppManagerThreadedTest, RemoveReportsTheStopsOutcome) {
  NodePtr d = Line(3, "u3", "p3");
  ASSERT_TRUE(OnDispatch([&] { ppp->CreatePpp(d); }));
  ASSERT_TRUE(testing::WaitFor([&] { return host.PidOf("qel-ppp3") != 0; }, 5s));
  NodePtr real = Up(3);
  std::atomic<bool> stopping{false};
  HoldRuns([](const std::vector<std::string>& argv) { return argv.size() >= 2 && argv[1] == "stop"; }, stopping);
  host.stopFails = "Failed to stop qel-ppp3.service: Access denied";
  std::mutex mu;
  std::vector<Result<>> outcomes;
  ASSERT_TRUE(OnDispatch([&] {
    ppp->RemovePpp(real, [&](const Result<>& r) {
      std::lock_guard lk(mu);
      outcomes.push_back(r);
    });
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return stopping.load(); }, 5s));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(outcomes, IsEmpty()) << "reported before the stop ran";
  }
  release.set_value();
  release = {};
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return !outcomes.empty();
      },
      5s));
  std::lock_guard lk(mu);
  EXPECT_THAT(outcomes, ElementsAre(Result<>(Fail("can not remove the device: ppp3, exit status 1"))));
  EXPECT_TRUE(ctx->RealTree->FindNodeByName("ppp3"));
}

// An access concentrator or service name with '$' reaches pppd as written
// (the service manager would expand "$HOME" and "${X}"), so the running
// session is also found to have the wanted values.
TEST_F(PppManagerTest, DollarsReachPppdUnchanged) {
  NodePtr d = Line(3, "u$er", "p3");
  NetDevAttrs a = *d->Attrs();
  a.PppoeAC = "AC$HOME";
  a.PppoeService = "${X}-$$";
  ctx->DesireTree->ChangeNodeAttrs(d, a, "");
  ppp->CreatePpp(d);
  auto facts = ppp->GetPppdProcessInfo();
  ASSERT_TRUE(facts && facts->contains(3));
  EXPECT_EQ(facts->at(3).PppoeAC, "AC$HOME");
  EXPECT_EQ(facts->at(3).PppoeService, "${X}-$$");
  EXPECT_EQ(facts->at(3).User, "u$er");
  host.TakeRuns();
  ppp->CreatePpp(d);
  EXPECT_THAT(host.TakeRuns(), ElementsAre("systemctl is-active qel-ppp3"));
}

TEST_F(PppManagerTest, FixedHoldoffReplacesTheRandomOne) {
  ppp->CreatePpp(Line(3, "u3", "p3"));
  EXPECT_THAT(host.TakeRuns(), ::testing::Contains(HasSubstr(" holdoff 37")));  // 30 + the jitter
  auto fixed = OtherManager(5);
  fixed->CreatePpp(Line(4, "u4", "p4"));
  auto runs = host.TakeRuns();
  EXPECT_THAT(runs, ::testing::Contains(HasSubstr(" holdoff 5")));
  EXPECT_THAT(runs, ::testing::Not(::testing::Contains(HasSubstr(" holdoff 37"))));
}

// A stopped transient unit is gone, so systemd refuses its reset-failed
// (and the stop of a unit whose pppd ended already) as "not loaded": the
// session is stopped all the same, and a redial starts it again. Other
// refusals still fail.
TEST_F(PppManagerTest, StopCountsAGoneUnitAsStopped) {
  NodePtr d = Line(3, "u3", "p3");
  ppp->CreatePpp(d);
  ASSERT_NE(host.PidOf("qel-ppp3"), 0);
  EXPECT_TRUE(ppp->StopPppdServiceByName("ppp3"));
  EXPECT_EQ(host.PidOf("qel-ppp3"), 0);
  EXPECT_TRUE(ppp->StopPppdServiceByName("ppp3"));  // nothing left to stop
  host.TakeRuns();
  ppp->RecreatePpp(d);
  EXPECT_THAT(host.TakeRuns(), ::testing::Contains(HasSubstr("systemd-run --unit qel-ppp3")));
  EXPECT_NE(host.PidOf("qel-ppp3"), 0);

  host.stopFails = "Failed to stop qel-ppp3.service: Access denied";
  EXPECT_FALSE(ppp->StopPppdServiceByName("ppp3"));
  host.TakeRuns();
  ppp->RecreatePpp(d);
  EXPECT_THAT(host.TakeRuns(), ::testing::Not(::testing::Contains(HasSubstr("systemd-run"))));
}

TEST_F(PppManagerTest, CreateNeedsCarrierAndPlugin) {
  NodePtr d = Line(2, "u", "p");
  // The carrier's link is gone: nothing is started.
  nl->links.erase(std::remove_if(nl->links.begin(), nl->links.end(), [](const Link& l) { return l.name == "wan2"; }),
                  nl->links.end());
  ppp->CreatePpp(d);
  EXPECT_THAT(host.TakeRuns(), IsEmpty());

  nl->AddLink({.name = "wan2", .kind = "macvlan", .arpType = ARPHRD_ETHER, .parentIndex = eth1.index});
  host.plugin = false;
  EXPECT_EQ(ppp->RunPppdService({.Unit = 2, .Carrier = "wan2", .User = "u", .Password = "p"}),
            Fail("fail to run pppd service: can not find the rp-pppoe.so file in system"));
  EXPECT_THAT(host.TakeRuns(), IsEmpty());
  // Once found, the plug-in's path is kept.
  host.plugin = true;
  ppp->CreatePpp(d);
  ppp->CreatePpp(d);
  EXPECT_EQ(host.finds, 2);
  EXPECT_EQ(ppp->CachedPluginPath(), "/usr/lib/pppd/2.4.9/rp-pppoe.so");
}

TEST_F(PppManagerTest, ProcessListGivesSessionAttributes) {
  NodePtr d = Line(4, "user 4", "pw 4");
  NetDevAttrs a = *d->Attrs();
  a.IPv6Method = statetree::IPGET_IPCP;
  a.PppoeAC = "isp4";
  ctx->DesireTree->ChangeNodeAttrs(d, a, "");
  ppp->CreatePpp(d);
  Up(4);

  auto facts = ppp->GetPppdProcessInfo();
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->contains(4));
  EXPECT_EQ(facts->at(4).Password, "pw 4");  // from the options file
  EXPECT_EQ(facts->at(4).Pid, host.PidOf("qel-ppp4"));

  AttrsRead r = ppp->NetDevAttrsFromPpp("ppp4", facts);
  ASSERT_FALSE(r.Err) << r.Err->text;
  EXPECT_EQ(r.Attrs.User, "user 4");
  EXPECT_EQ(r.Attrs.Pass, "pw 4");
  EXPECT_EQ(r.Attrs.PppoeAC, "isp4");
  EXPECT_EQ(r.Attrs.IPv4Method, statetree::IPGET_IPCP);
  EXPECT_EQ(r.Attrs.IPv6Method, statetree::IPGET_IPCP);
  ASSERT_EQ(r.Attrs.IPv4Addrs.size(), 1u);
  auto carrier = ppp->BackendDeviceOfPpp("ppp4");
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->name, "wan4");

  // A session link whose pppd is not running, and a name that is no session.
  nl->AddLink({.name = "ppp5", .kind = "ppp", .arpType = ARPHRD_PPP});
  EXPECT_EQ(ppp->NetDevAttrsFromPpp("ppp5", facts).Err, Error{"can not find pppd for: ppp5"});
  nl->AddLink({.name = "pppx", .kind = "ppp", .arpType = ARPHRD_PPP});
  EXPECT_EQ(ppp->NetDevAttrsFromPpp("pppx", facts).Err, Error{"bad ppp device name: pppx"});
  EXPECT_FALSE(ppp->BackendDeviceOfPpp("ppp5"));

  // Stopping the unit removes its options file.
  ASSERT_TRUE(ppp->StopPppdServiceByName("ppp4"));
  EXPECT_FALSE(host.files.contains("/run/o/qel-ppp4.options"));
  EXPECT_FALSE(ppp->GetPppdProcessInfo());
}

TEST_F(PppManagerTest, IpUpRefreshesTheSession) {
  NodePtr d = Line(1, "user1", "pass1");
  ppp->CreatePpp(d);
  NodePtr real = Up(1);
  ppp->OnPppIpUp("ppp1");
  auto a = *real->Attrs();
  EXPECT_EQ(a.User, "user1");
  EXPECT_EQ(a.IPv4Method, statetree::IPGET_IPCP);
  EXPECT_EQ(a.RuntimeStatus.UpTime, statetree::TimePoint{std::chrono::seconds(1700000000)});
  EXPECT_THAT(host.statusSaved, ElementsAre("ppp1"));
  // Names that are no session, or not in the real tree, change nothing.
  ppp->OnPppIpUp("wan1");
  ppp->OnPppIpUp("ppp7");
  EXPECT_THAT(host.statusSaved, ElementsAre("ppp1"));
}

TEST_F(PppManagerTest, ChangeAndRemove) {
  NodePtr d = Line(1, "user1", "pass1");
  ppp->CreatePpp(d);
  NodePtr real = Up(1);
  DropAddress(1);
  host.TakeRuns();
  // Connectivity alone restarts nothing.
  ppp->ChangePPP(d, statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED);
  EXPECT_THAT(host.TakeRuns(), IsEmpty());
  // A missing address (the comparison adds its bit) restarts the session,
  // but not while it is still dialling after its start.
  const auto noAddress = statetree::NETDEV_ATTR_MASK_IPV4 | statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
  const auto restart = ElementsAre("systemctl stop qel-ppp1", "systemctl reset-failed qel-ppp1",
                                   "systemctl is-active qel-ppp1", "systemctl reset-failed qel-ppp1",
                                   HasSubstr("systemd-run --unit qel-ppp1"));
  ppp->ChangePPP(d, noAddress);
  clock->Advance(59s);
  ppp->ChangePPP(d, noAddress);
  EXPECT_THAT(host.TakeRuns(), IsEmpty()) << "restarted while dialling";
  clock->Advance(1s);
  ppp->ChangePPP(d, noAddress);
  EXPECT_THAT(host.TakeRuns(), restart);
  EXPECT_EQ(real->Attrs()->User, "user1");
  // The restart is a new dial with its own grace; a changed password is
  // applied at once all the same.
  clock->Advance(30s);
  ppp->ChangePPP(d, noAddress);
  EXPECT_THAT(host.TakeRuns(), IsEmpty());
  ppp->ChangePPP(d, noAddress | statetree::NETDEV_ATTR_MASK_PASS);
  EXPECT_THAT(host.TakeRuns(), restart);
  // The pass saw no address, but IPCP finished since: the session is up and
  // stays so, past its grace as well.
  clock->Advance(60s);
  nl->addrs.push_back({.family = AF_INET, .ip = "10.99.101.11", .prefix = 32, .ifindex = nl->LinkByName("ppp1")->index});
  ppp->ChangePPP(d, noAddress);
  EXPECT_THAT(host.TakeRuns(), IsEmpty()) << "an up session restarted";

  // A node with children is refused.
  EXPECT_EQ(Remove(ctx->RealTree->FindNodeByName("wan1")),
            Result<>(Fail("ignore remove the device: wan1, it has children devices")));
  // Remove: the unit stops; the node stays while the kernel still has the link.
  EXPECT_EQ(Remove(real), Result<>());
  EXPECT_TRUE(ctx->RealTree->FindNodeByName("ppp1"));
  EXPECT_EQ(host.PidOf("qel-ppp1"), 0);
  nl->links.erase(std::remove_if(nl->links.begin(), nl->links.end(), [](const Link& l) { return l.name == "ppp1"; }),
                  nl->links.end());
  EXPECT_EQ(Remove(real), Result<>());
  EXPECT_FALSE(ctx->RealTree->FindNodeByName("ppp1"));
  // A stop that fails is the outcome.
  host.stopFails = "Failed to stop qel-ppp1.service: Access denied";
  EXPECT_EQ(Remove(real), Result<>(Fail("can not remove the device: ppp1, exit status 1")));
}

// A session that was up and lost its address was dropped (by the access
// concentrator, or its echo requests went unanswered): pppd (persist)
// dials it again itself once its hold-off is over. Restarting the unit
// then would end that dial, or the session it has just brought up.
class PppDroppedSessionTest : public PppManagerTest {
 protected:
  // The session is seen up, drops, and passes keep finding it without an
  // address: none restarts it until the hold-off and the dial's grace are
  // over.
  void ExpectLeftToPppd(PppManager& m, const NodePtr& d, std::chrono::seconds holdoff) {
    const auto noAddress = statetree::NETDEV_ATTR_MASK_IPV4 | statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
    clock->Advance(10min);  // long past the grace of the first dial
    DropAddress(1);
    host.TakeRuns();
    m.ChangePPP(d, noAddress);
    EXPECT_THAT(host.TakeRuns(), IsEmpty()) << "restarted when the session dropped";
    clock->Advance(holdoff + 59s);
    m.ChangePPP(d, noAddress);
    EXPECT_THAT(host.TakeRuns(), IsEmpty()) << "restarted while pppd dials again";
    clock->Advance(1s);
    m.ChangePPP(d, noAddress);
    EXPECT_THAT(host.TakeRuns(), ::testing::Contains(HasSubstr("systemctl stop qel-ppp1")))
        << "a session pppd did not bring back is not restarted";
  }
};

TEST_F(PppDroppedSessionTest, UpByItsIpUpHookWaitsForTheHoldoffOfItsStart) {
  NodePtr d = Line(1, "user1", "pass1");
  ppp->CreatePpp(d);  // hold-off 37: 30 and the jitter
  Up(1);
  ppp->OnPppIpUp("ppp1");
  ExpectLeftToPppd(*ppp, d, 37s);
}

TEST_F(PppDroppedSessionTest, FoundUpByARefreshWaitsForTheLongestHoldoff) {
  // The session runs from before this daemon: its hold-off is not known.
  NodePtr d = Line(1, "user1", "pass1");
  ppp->CreatePpp(d);
  Up(1);
  auto next = OtherManager();
  host.TakeRuns();
  next->CreatePpp(d);
  EXPECT_THAT(host.TakeRuns(), ::testing::Not(::testing::Contains(HasSubstr("systemd-run"))));
  ASSERT_FALSE(next->NetDevAttrsFromPpp("ppp1").Err);  // a refresh reads it with its address
  ExpectLeftToPppd(*next, d, std::chrono::seconds(PPP_HOLDOFF + PPP_HOLDOFF_JITTER));
}

TEST_F(PppDroppedSessionTest, ARefreshThatFindsNoAddressIsNoSessionSeenUp) {
  // The session never came up: its dial has the grace of its start only.
  NodePtr d = Line(1, "user1", "pass1");
  ppp->CreatePpp(d);
  Up(1);
  DropAddress(1);
  ASSERT_FALSE(ppp->NetDevAttrsFromPpp("ppp1").Err);
  host.TakeRuns();
  clock->Advance(60s);
  ppp->ChangePPP(d, statetree::NETDEV_ATTR_MASK_IPV4);
  EXPECT_THAT(host.TakeRuns(), ::testing::Contains(HasSubstr("systemctl stop qel-ppp1")));
}

TEST_F(PppManagerTest, RedialRecreatesSelectedSessions) {
  ppp->CreatePpp(Line(3, "u3", "p3"));
  ppp->CreatePpp(Line(4, "u4", "p4"));
  Up(4);  // has an address
  // Line 7 is a DHCP MAC-VLAN on eth1, without an address yet.
  NetDevAttrs dhcp;
  dhcp.Type = statetree::NETDEV_MACVLAN;
  dhcp.Number = 7;
  dhcp.IPv4Method = statetree::IPGET_DHCP;
  NodePtr wan7 = Add(*ctx->DesireTree, "eth1", "wan7", dhcp);
  Add(*ctx->RealTree, "eth1", "wan7", dhcp);
  nl->AddLink({.name = "wan7", .kind = "macvlan", .arpType = ARPHRD_ETHER, .parentIndex = eth1.index});
  host.TakeRuns();
  // "all" and "bad" recreate sessions only: no unit of the DHCP line is
  // touched, and no pppd dials on its port.
  auto noDial = [](const std::vector<std::string>& runs) {
    for (const auto& r : runs) {
      EXPECT_THAT(r, ::testing::Not(HasSubstr("wan7"))) << r;
      EXPECT_THAT(r, ::testing::Not(HasSubstr("eth1"))) << r;
      EXPECT_THAT(r, ::testing::Not(HasSubstr("qel-ppp7"))) << r;
    }
  };
  ppp->OnPppRedial("all");
  auto runs = host.TakeRuns();
  noDial(runs);
  EXPECT_THAT(runs, ::testing::Contains(HasSubstr("systemd-run --unit qel-ppp3")));
  EXPECT_THAT(runs, ::testing::Contains(HasSubstr("systemd-run --unit qel-ppp4")));
  ppp->RecreatePpp(wan7);
  EXPECT_THAT(host.TakeRuns(), IsEmpty());
  EXPECT_EQ(host.PidOf("qel-ppp7"), 0);
  Event ev{.Type = eventqueue::EVENT_PPP_REDIAL, .Data = std::string("bad")};
  ppp->Notify(*net, ev);
  runs = host.TakeRuns();
  noDial(runs);
  EXPECT_THAT(runs, ElementsAre("systemctl stop qel-ppp3", "systemctl reset-failed qel-ppp3",
                                           "systemctl is-active qel-ppp3", "systemctl reset-failed qel-ppp3",
                                           HasSubstr("systemd-run --unit qel-ppp3")));
  ppp->OnPppRedial("ppp4,eth0,ppp9");
  EXPECT_THAT(host.TakeRuns(), ::testing::Contains(HasSubstr("systemd-run --unit qel-ppp4")));
}

TEST_F(PppManagerTest, ReconnectBacksOff) {
  ppp->CreatePpp(Line(3, "u3", "p3"));
  NodePtr real = Up(3);
  // Dead for 11 minutes by the connectivity history.
  auto now = std::chrono::system_clock::now();
  ctx->ConnHistory->PushResult({.Time = now - 11min, .Device = "ppp3"});
  ctx->ConnHistory->PushResult({.Time = now, .Device = "ppp3"});
  // ppp5 is dead too short, ppp6 has no history.
  ppp->CreatePpp(Line(5, "u5", "p5"));
  Up(5);
  ctx->ConnHistory->PushResult({.Time = now - 9min, .Device = "ppp5"});
  ctx->ConnHistory->PushResult({.Time = now, .Device = "ppp5"});
  ppp->CreatePpp(Line(6, "u6", "p6"));
  Up(6);

  // Each check, and whether it redials ppp3, with the clock moved before it.
  const std::vector<std::pair<std::chrono::minutes, bool>> steps = {
      {0min, true},   // first redial at once
      {5min, false},  {6min, true},   // 11 min after: past the 10
      {15min, false}, {6min, true},   // 21 min after: past the 20
      {39min, false}, {2min, true},   // 41 min after: past the 40
  };
  size_t redials = 0;
  for (auto [advance, redial] : steps) {
    clock->Advance(advance);
    ppp->OnCheckReconnect();
    if (redial) ++redials;
    auto evs = WaitEvents(*self, redials);
    ASSERT_EQ(evs.size(), redials) << "after " << advance.count() << " min";
  }
  for (const auto& ev : self->Events()) {
    EXPECT_EQ(ev.Type, eventqueue::EVENT_PPP_REDIAL);
    EXPECT_EQ(*eventqueue::EventData<std::string>(ev), "ppp3");
  }
  EXPECT_EQ(ppp->LineRedials().at("ppp3").Count, 4);

  // Connected again: the record is forgotten.
  NetDevAttrs a = *real->Attrs();
  a.IPv4Connected = true;
  ctx->RealTree->ChangeNodeAttrs(real, a, "");
  ppp->OnCheckReconnect();
  EXPECT_FALSE(ppp->LineRedials().contains("ppp3"));

  // Dead again, and records are forgotten in hour 4 of every day.
  a.IPv4Connected = false;
  ctx->RealTree->ChangeNodeAttrs(real, a, "");
  ppp->OnCheckReconnect();
  EXPECT_EQ(ppp->LineRedials().at("ppp3").Count, 1);
  clock->Advance(1min);
  host.hour = 4;
  ppp->OnCheckReconnect();  // forgotten, then redialled as a first redial
  EXPECT_EQ(ppp->LineRedials().at("ppp3").Count, 1);
  EXPECT_EQ(WaitEvents(*self, redials + 2).size(), redials + 2);
}

TEST_F(PppManagerTest, ReconnectTriggerPostsChecks) {
  PppOptions po;
  po.Sys = host.Sys();
  po.Clock = clock;
  auto withTrigger = std::make_shared<PppManager>(std::move(po));
  withTrigger->Notify(*net, {.Type = eventqueue::EVENT_START, .Data = ctx});
  for (int i = 0; i < 500 && clock->Sleepers() == 0; ++i) std::this_thread::sleep_for(10ms);
  clock->Advance(299s);
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(self->Events(), IsEmpty());
  clock->Advance(1s);
  auto evs = WaitEvents(*self, 1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, eventqueue::EVENT_CHECK_RECONNECT);
  EXPECT_EQ(evs[0].From, HOSTNET_NAME);
}

TEST_F(PppManagerTest, ApiPaths) {
  for (auto call : {&PppManager::ApiPppIpUp, &PppManager::ApiPppIpDown, &PppManager::ApiPppRedial}) {
    auto r = (ppp.get()->*call)({.query = {{"local_ip", "1.2.3.4"}}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "device paramater is missing");
  }
  EXPECT_FALSE(ppp->ApiPppIpUp({.query = {{"device", "ppp1"}, {"local_ip", "10.0.0.2"}, {"remote_ip", "10.0.0.1"}}}).error);
  EXPECT_FALSE(ppp->ApiPppIpDown({.query = {{"device", "ppp1"}, {"local_ip", "10.0.0.2"}}}).error);
  EXPECT_FALSE(ppp->ApiPppRedial({.query = {{"device", "all"}}}).error);

  auto mine = WaitEvents(*self, 2);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Type, eventqueue::EVENT_PPP_IP_UP);
  EXPECT_EQ(*eventqueue::EventData<std::string>(mine[0]), "ppp1");
  EXPECT_EQ(mine[1].Type, eventqueue::EVENT_PPP_REDIAL);
  EXPECT_EQ(*eventqueue::EventData<std::string>(mine[1]), "all");

  auto rep = WaitEvents(*reporter, 2);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].Type, eventqueue::EVENT_PPP_IP_UP);
  EXPECT_EQ(rep[1].Type, eventqueue::EVENT_PPP_IP_DOWN);
  const auto* up = eventqueue::EventData<api::Query>(rep[0]);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->at("device"), "ppp1");
  EXPECT_EQ(up->at("local_ip"), "10.0.0.2");
  EXPECT_EQ(up->at("remote_ip"), "10.0.0.1");
  const long long ms = std::stoll(up->at("trig_time"));
  const long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  EXPECT_LE(ms, nowMs);
  EXPECT_GT(ms, nowMs - 60000);
  EXPECT_FALSE(eventqueue::EventData<api::Query>(rep[1])->contains("remote_ip"));
}

// The host's own options-file writer: root-only file in a root-only
// directory, replacing a file left with a wider mode.
TEST(PppHost, OptionsFileIsPrivate) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ppp-opts-{}", ::getpid());
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "sub" / "qel-ppp1.options").string();
  std::filesystem::create_directories(dir / "sub");
  testing::WriteFile(path, "old", 0644);
  auto sys = PppSystem::Host();
  ASSERT_TRUE(sys.WriteSecretFile(path, FormatPppOptions("u", "p")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*sys.ReadFile(path), FormatPppOptions("u", "p"));
  std::filesystem::remove_all(dir);
}

TEST(PppHost, FindsPluginRecursivelyInOrder) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ppp-find-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "a" / "pppd" / "2.4.9");
  std::filesystem::create_directories(dir / "b");
  testing::WriteFile((dir / "a" / "pppd" / "2.4.9" / "rp-pppoe.so").string(), "", 0644);
  testing::WriteFile((dir / "b" / "rp-pppoe.so.1").string(), "", 0644);
  auto sys = PppSystem::Host();
  EXPECT_EQ(sys.FindFile({(dir / "none").string(), (dir / "b").string(), (dir / "a").string()}, "rp-pppoe.so"),
            (dir / "b" / "rp-pppoe.so.1").string());
  EXPECT_EQ(sys.FindFile({(dir / "a").string()}, "rp-pppoe.so"), (dir / "a" / "pppd" / "2.4.9" / "rp-pppoe.so").string());
  EXPECT_EQ(sys.FindFile({(dir / "none").string()}, "rp-pppoe.so"), std::nullopt);
  // Several in one directory: the first by name, whatever order the file
  // system lists them in (made last to first here).
  for (int i = 19; i >= 0; --i) {
    std::filesystem::create_directories(dir / "c" / fmt::format("v{:02}", i));
    testing::WriteFile((dir / "c" / fmt::format("v{:02}", i) / "rp-pppoe.so").string(), "", 0644);
  }
  EXPECT_EQ(sys.FindFile({(dir / "c").string()}, "rp-pppoe.so"), (dir / "c" / "v00" / "rp-pppoe.so").string());
  std::filesystem::remove_all(dir);
}

// The process list of this host read through /proc: a child started with
// blanks in its arguments comes back with them whole.
TEST(PppHost, ReadsProcessArgumentsExactly) {
  auto sys = PppSystem::Host();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sh", "sh", "-c", "sleep 30; :", "name with blanks", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<std::string> args;
  for (int i = 0; i < 200 && args.empty(); ++i) {
    for (const auto& p : sys.Processes())
      if (p.Pid == pid && !p.Args.empty() && p.Args[0] == "sh") args = p.Args;
    if (args.empty()) std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(args, (std::vector<std::string>{"sh", "-c", "sleep 30; :", "name with blanks"}));
}

}  // namespace
}  // namespace qel::hostnet
