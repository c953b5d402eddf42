// Failover of the real daemon in the lab box, with real traffic and the
// line probes at their defaults: three static lines wan1..wan3 on
// eth1..eth3 in the mark-based balance. A client in the box opens a new TCP
// connection to the test address every 20 ms; a counting rule in each ISP
// counts the SYNs that arrive through it, and one per line in the box counts
// those routed out by that line.
//
// The cases assert behaviour with wide limits; lab/failover_bench.sh owns
// the figures.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "flow_lab/flow_lab.h"
#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char* const kLines = kThreeStaticLines;
const char* const kConfPath = kAppConfigPath;
constexpr const char* kStopFile = "/run/qel-failover-client.stop";

// A new connection to the test address every 20 ms (port 5201, where the
// ISP refuses it), never waiting for one:
// each is given up after a second. It ends after argv[1] seconds or once the
// file argv[2] exists.
const char* kClient = R"py(
import os, socket, sys, time
end = time.monotonic() + float(sys.argv[1])
stop = sys.argv[2]
open_ = []
nxt = time.monotonic()
while time.monotonic() < end and not os.path.exists(stop):
    now = time.monotonic()
    while open_ and now - open_[0][1] > 1.0:
        open_.pop(0)[0].close()
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("10.99.254.1", 5201))
    open_.append((s, now))
    nxt += 0.02
    time.sleep(max(0.0, nxt - time.monotonic()))
)py";

// The counting rules: SYNs of the client to the test address in each ISP
// (before the cut's drop rule), and those leaving the box by each line (in
// POSTROUTING: OUTPUT sees the device of the route before the balance's
// mark chose the line). The
// client's port is not the HTTP checks' (80), whose SYNs leave by their
// line whatever the balance says.
constexpr const char* kIspRule = "PREROUTING -p tcp --syn -d 10.99.254.1 --dport 5201 -m comment --comment qel-syn-count";
std::string BoxRule(int n) {
  return "POSTROUTING -o wan" + std::to_string(n) +
         " -p tcp --syn -d 10.99.254.1 --dport 5201 -m comment --comment qel-syn-count";
}

class FailoverLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-failover", 1);
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(3, ""));
    for (int i = 1; i <= 3; ++i) {
      lab_->RestoreIsp(i);
      lab_->Isp(i, "ip link set box up");
      lab_->Isp(i, std::string("iptables -w -t raw -D ") + kIspRule + " 2>/dev/null; iptables -w -t raw -I " + kIspRule);
      lab_->Exec("iptables -w -t mangle -D " + BoxRule(i) + " 2>/dev/null; iptables -w -t mangle -I " + BoxRule(i));
    }
    // Reporting off and the check interval at its default: the probes alone
    // take a silent line out.
    auto posted = StartWithSettings(*lab_, {{"enableReport", false}, {"connCheckIntervalSec", nullptr},
                                            {"probeIntervalMs", nullptr}, {"enableTcpBalance", true},
                                            {"enableUdpBalance", false}, {"enableDnsBalance", false},
                                            {"balanceMode", ""}, {"flushDeadLineConns", true}});
    ASSERT_EQ(posted.status, 200) << posted.body << posted.error;
    ASSERT_TRUE(WaitUntil(seconds(90), [] { return AllProbedUp(); })) << Trace();
  }
  static void TearDownTestSuite() {
    if (lab_) {
      for (int i = 1; i <= 3; ++i) {
        lab_->RestoreIsp(i);
        lab_->Isp(i, "ip link set box up");
        lab_->Isp(i, std::string("iptables -w -t raw -D ") + kIspRule);
        lab_->Exec("iptables -w -t mangle -D " + BoxRule(i));
      }
      lab_->StopDaemon();
    }
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(lab_ && lab_->IsUp());
    lab_->Exec(std::string("rm -f ") + kStopFile);
    client_ = std::thread([] { lab_->ExecArgv({"python3", "-c", kClient, "300", kStopFile}, seconds(330)); });
    // The traffic reaches every line before the case begins.
    ASSERT_TRUE(WaitUntil(seconds(30), [] {
      auto a = IspCounts();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      auto b = IspCounts();
      return b[1] > a[1] && b[2] > a[2] && b[3] > a[3];
    })) << Trace();
  }
  void TearDown() override {
    lab_->Exec(std::string("touch ") + kStopFile);
    if (client_.joinable()) client_.join();
  }

  static bool WaitUntil(seconds limit, const std::function<bool()>& cond) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return cond();
  }
  // The packet count of the rule tagged qel-syn-count in an iptables -v
  // listing; -1 when there is none.
  static long CountOf(const std::string& listing, const std::string& device = "") {
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
      if (l.find("qel-syn-count") == std::string::npos) continue;
      if (!device.empty() && l.find(" " + device + " ") == std::string::npos) continue;
      std::istringstream f(l);
      long packets = -1;
      f >> packets;
      return packets;
    }
    return -1;
  }
  // SYNs that arrived in ISP 1..3 (index 0 unused).
  static std::array<long, 4> IspCounts() {
    std::array<long, 4> out{};
    for (int i = 1; i <= 3; ++i) out[i] = CountOf(lab_->Isp(i, "iptables -w -t raw -L PREROUTING -v -n -x").out);
    return out;
  }
  // SYNs the box sent out by line 1..3.
  static std::array<long, 4> BoxCounts() {
    std::array<long, 4> out{};
    auto listing = lab_->Exec("iptables -w -t mangle -L POSTROUTING -v -n -x").out;
    for (int i = 1; i <= 3; ++i) out[i] = CountOf(listing, "wan" + std::to_string(i));
    return out;
  }
  // Whether the count of line n stays the same for quiet seconds while the
  // other lines' counts grow.
  static bool Stopped(const std::function<std::array<long, 4>()>& counts, int n, seconds quiet) {
    auto a = counts();
    std::this_thread::sleep_for(quiet);
    auto b = counts();
    bool othersGrow = true;
    for (int i = 1; i <= 3; ++i)
      if (i != n && b[i] <= a[i]) othersGrow = false;
    return b[n] == a[n] && othersGrow;
  }
  static json Probe(const std::string& device) {
    auto r = lab_->Request("GET", "/report/status");
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data")) return nullptr;
    for (const auto& l : body["data"]["Lines"])
      if (l.value("ifname", "") == device) return l.contains("probe") ? l["probe"] : json(nullptr);
    return nullptr;
  }
  // The IPv4 part of the line's "usage" record; null when there is none.
  static json Usage(const std::string& device) {
    auto r = lab_->Request("GET", "/report/status");
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data")) return nullptr;
    for (const auto& l : body["data"]["Lines"])
      if (l.value("ifname", "") == device && l.contains("usage") && l["usage"].is_object()) return l["usage"]["ipv4"];
    return nullptr;
  }
  static bool AllProbedUp() {
    for (const char* dev : {"wan1", "wan2", "wan3"}) {
      auto p = Probe(dev);
      if (!p.is_object() || p.value("state", "") != "up") return false;
    }
    return true;
  }
  static std::string Trace() {
    std::string log = lab_->DaemonLog();
    return "log tail: " + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  static Lab* lab_;
  std::thread client_;
};
Lab* FailoverLab::lab_ = nullptr;

// A silent upstream: the probes take the line down, new connections stop
// reaching its ISP at once (well before the HTTP checks would notice), and
// they come back only after the probes' hold and a check.
TEST_F(FailoverLab, SilentCutStopsNewConnectionsAndTheHoldBringsThemBack) {
  const auto cutAt = Clock::now();
  ASSERT_TRUE(lab_->CutIsp(2));
  ASSERT_TRUE(WaitUntil(seconds(30), [] { return Stopped(IspCounts, 2, seconds(3)); }))
      << "ISP 2 still gets new connections\n" << Trace();
  const double stoppedAfter = std::chrono::duration<double>(Clock::now() - cutAt).count();
  EXPECT_LT(stoppedAfter, 30.0);
  EXPECT_EQ(Probe("wan2").value("state", ""), "down");
  EXPECT_EQ(Usage("wan2").value("veto", json()), "down") << Trace();
  EXPECT_NE(lab_->DaemonLog().find("line wan2 IPv4 is vetoed by the line probes: down"), std::string::npos) << Trace();

  // Restored: the line stays out while the probes hold it.
  const size_t logFrom = lab_->DaemonLog().size();
  const long atRestore = IspCounts()[2];
  ASSERT_TRUE(lab_->RestoreIsp(2));
  bool released = false;
  long atRelease = -1;
  WaitUntil(seconds(60), [&] {
    atRelease = IspCounts()[2];
    released = lab_->DaemonLog().find("line wan2 IPv4 is no longer vetoed by the line probes", logFrom) != std::string::npos;
    return released;
  });
  ASSERT_TRUE(released) << Trace();
  EXPECT_EQ(atRelease, atRestore) << "new connections went to the line inside the probes' hold";
  EXPECT_TRUE(WaitUntil(seconds(60), [&] { return IspCounts()[2] > atRestore; })) << Trace();
  EXPECT_EQ(Probe("wan2").value("state", ""), "up");
}

// A carrier loss at the ISP's end takes the line out without waiting for
// the probes; it comes back once the carrier does.
TEST_F(FailoverLab, CarrierLossStopsNewConnectionsOnTheLine) {
  ASSERT_EQ(lab_->Isp(3, "ip link set box down").status, 0);
  EXPECT_TRUE(WaitUntil(seconds(30), [] { return Stopped(BoxCounts, 3, seconds(3)); }))
      << "the box still routes new connections by wan3\n"
      << lab_->Exec("iptables -w -t mangle -L POSTROUTING -v -n -x").out << Trace();
  const long atReturn = BoxCounts()[3];
  ASSERT_EQ(lab_->Isp(3, "ip link set box up").status, 0);
  EXPECT_TRUE(WaitUntil(seconds(90), [&] { return IspCounts()[3] > 0 && BoxCounts()[3] > atReturn; })) << Trace();
}

// Every ISP drops echo requests: the probes find every line down, but the
// checks of each line (begun after that verdict, with no probe answering
// since) pass and override it. The lines stay balanced over all three,
// connected, and the configuration is never rolled back.
TEST_F(FailoverLab, TargetsThatDropPingLeaveEveryLineInUse) {
  const std::string drop = "INPUT -p icmp --icmp-type echo-request -m comment --comment qel-no-ping -j DROP";
  struct Undo {
    std::string rule;
    ~Undo() {
      for (int i = 1; i <= 3; ++i) lab_->Isp(i, "iptables -w -D " + rule + " 2>/dev/null");
      WaitUntil(seconds(90), [] { return AllProbedUp(); });
    }
  } undo{drop};
  const size_t logFrom = lab_->DaemonLog().size();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(lab_->Isp(i, "iptables -w -I " + drop).status, 0);
  // The probes find each line down; its urgent check overrides that at
  // once (in the lab within milliseconds, too soon to poll the status).
  ASSERT_TRUE(WaitUntil(seconds(30), [&] {
    const std::string log = lab_->DaemonLog().substr(logFrom);
    for (const char* dev : {"wan1", "wan2", "wan3"})
      if (log.find(std::string(dev) + " IPv4: a check begun after the line probes' down verdict passed") ==
          std::string::npos)
        return false;
    return true;
  })) << Trace();
  auto usable = [] {
    for (const char* dev : {"wan1", "wan2", "wan3"}) {
      auto u = Usage(dev);
      if (!u.is_object() || !u.value("usable", false) || !u.value("connected", false)) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(seconds(60), usable)) << Usage("wan1").dump() << Usage("wan2").dump() << Trace();
  // New connections reach all three ISPs.
  EXPECT_TRUE(WaitUntil(seconds(30), [] {
    auto a = IspCounts();
    std::this_thread::sleep_for(seconds(3));
    auto b = IspCounts();
    return b[1] > a[1] && b[2] > a[2] && b[3] > a[3];
  })) << Trace();
  EXPECT_TRUE(usable()) << "still in use";
  for (const char* dev : {"wan1", "wan2", "wan3"}) EXPECT_EQ(Usage(dev).value("distrusted", false), true) << dev;
  EXPECT_EQ(lab_->DaemonLog().substr(logFrom).find("rollback"), std::string::npos) << Trace();
}

// ISP 2 answers ping but drops TCP to the test address while new
// connections flow (here each ISP accepts them, as servers do): line 2's
// tracked connections go unanswered while the other lines' are answered, a
// check of line 2 is asked for at once, fails, and line 2 leaves the
// balance (the probes never find it down).
TEST_F(FailoverLab, ALineThatAnswersPingButDropsTcpLeavesTheBalance) {
  const std::string drop = "INPUT -p tcp -d 10.99.254.1 -m comment --comment qel-no-tcp -j DROP";
  const std::string pidFile = std::string("/tmp/") + std::getenv("QEL_LAB_NAME") + "-accept-";
  struct Undo {
    std::string rule, pidFile;
    ~Undo() {
      for (int i = 1; i <= 3; ++i) lab_->Isp(i, "kill $(cat " + pidFile + std::to_string(i) + ") 2>/dev/null; rm -f " + pidFile + std::to_string(i));
      lab_->Isp(2, "iptables -w -D " + rule + " 2>/dev/null");
      // A carrier change has the line checked again at once.
      lab_->Isp(2, "ip link set box down");
      std::this_thread::sleep_for(seconds(1));
      lab_->Isp(2, "ip link set box up");
      WaitUntil(seconds(90), [] { return Usage("wan2").value("usable", false); });
    }
  } undo{drop, pidFile};
  const char* accept =
      "import socket\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('10.99.254.1', 5201))\n"
      "s.listen(1024)\n"
      "while True:\n"
      "    s.accept()[0].close()\n";
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(lab_->Isp(i, std::string("setsid python3 -c \"") + accept + "\" </dev/null >/dev/null 2>&1 & echo $! > " +
                               pidFile + std::to_string(i)).status,
              0);
  const size_t logFrom = lab_->DaemonLog().size();
  std::this_thread::sleep_for(seconds(3));  // answered connections on every line first
  ASSERT_EQ(lab_->Isp(2, "iptables -w -I " + drop).status, 0);
  EXPECT_TRUE(WaitUntil(seconds(45), [] { return Stopped(BoxCounts, 2, seconds(3)); }))
      << "the box still routes new connections by wan2\n" << Trace();
  const std::string log = lab_->DaemonLog().substr(logFrom);
  EXPECT_NE(log.find("line wan2: "), std::string::npos) << "the unanswered connections were seen\n" << Trace();
  EXPECT_EQ(log.find("line wan1: "), std::string::npos) << Trace();
  EXPECT_EQ(Usage("wan2").value("connected", true), false) << "taken out by its failed check";
  EXPECT_EQ(Probe("wan2").value("state", ""), "up") << "the probes still pass";
}

}  // namespace
}  // namespace qel::testing
