// Flow control of the real daemon in the lab box, with real traffic: three
// static lines wan1..wan3 on eth1..eth3 and a spare port eth4 the daemon does
// not manage. Every ISP answers the shared test address with the caller's
// address as it sees it, so the answer tells which line a connection took;
// the box opens its connections without choosing a line.
//
// One lab bring-up serves every case; they run in order and each leaves the
// lines as it found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "flow/iptables_expected.h"
#include "flow_lab/flow_lab.h"
#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char* const kLines = kThreeStaticLines;
const char* const kConfPath = kAppConfigPath;

// Opens n TCP connections to the test server one after another and prints
// "<address seen by the ISP>=<count>" per answer, "fail=<count>" for those
// that got none.
const char* kWorkload = R"py(
import socket, sys, collections
n, limit = int(sys.argv[1]), float(sys.argv[2])
seen = collections.Counter()
for _ in range(n):
    try:
        s = socket.create_connection(("10.99.254.1", 80), timeout=limit)
        s.sendall(b"GET / HTTP/1.0\r\nHost: t\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        body = data.split(b"\r\n\r\n", 1)[1].decode().strip()
        seen[body.rsplit(":", 1)[0]] += 1
    except Exception:
        seen["fail"] += 1
print(" ".join(f"{k}={v}" for k, v in sorted(seen.items())))
)py";

// A bare HTTP answerer on port 8099 (no name lookups before it listens).
const char* kServer = R"py(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8099))
s.listen(16)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    c.close()
)py";

class FlowLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-flow", 1);
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(4, ""));
    for (int i = 1; i <= 4; ++i) {
      lab_->RestoreIsp(i);
      lab_->Isp(i, "ip link set box up");
    }
    // Reporting stays off: the flow control asks for the connectivity
    // checks itself, every 10 seconds.
    auto posted = StartWithSettings(*lab_, {{"enableReport", false}, {"connCheckIntervalSec", 10},
                                            {"enableTcpBalance", true}, {"enableUdpBalance", true},
                                            {"enableDnsBalance", false}, {"balanceMode", ""}});
    ASSERT_EQ(posted.status, 200) << posted.body << posted.error;
    ASSERT_TRUE(WaitUntil(seconds(90), [] { return MapMarks() == std::set<int>{0x11, 0x12, 0x13}; }))
        << Trace();
  }
  static void TearDownTestSuite() {
    if (lab_) {
      for (int i = 1; i <= 4; ++i) {
        lab_->RestoreIsp(i);
        lab_->Isp(i, "ip link set box up");
      }
      lab_->StopDaemon();
    }
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab_ && lab_->IsUp()); }

  static bool WaitUntil(seconds limit, const std::function<bool()>& cond) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return cond();
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // "iptables -S <chain>" in the box; built-in chains only with the rules
  // that lead into the balance.
  static std::vector<std::string> Chain(const std::string& table, const std::string& chain, int family = 4) {
    auto r = lab_->ExecArgv({family == 6 ? "ip6tables" : "iptables", "-w", "-t", table, "-S", chain});
    if (r.status != 0) return {"<missing>"};
    const bool builtin = chain.find("QEL_") == std::string::npos;
    std::vector<std::string> out;
    for (auto& l : Lines(r.out))
      if (!builtin || (!l.starts_with("-P ") && l.find("QEL_") != std::string::npos)) out.push_back(l);
    return out;
  }
  // Line marks the hash map hands out.
  static std::set<int> MapMarks() {
    std::set<int> out;
    for (auto& l : Chain("mangle", "QEL_MARK_OUT_HASH_LINE_MAP")) {
      auto at = l.find("--set-xmark 0x");
      if (at != std::string::npos) out.insert(std::stoi(l.substr(at + 14), nullptr, 16));
    }
    return out;
  }
  static std::string Capacity() {
    for (auto& l : Chain("mangle", "QEL_MARK_OUT_NEW")) {
      auto at = l.find("--hmark-mod ");
      if (at != std::string::npos) return l.substr(at + 12, l.find(' ', at + 12) - at - 12);
    }
    return "";
  }
  static std::map<std::string, int> Workload(int n, double limit = 2.0) {
    auto r = lab_->ExecArgv({"python3", "-c", kWorkload, std::to_string(n), std::to_string(limit)}, seconds(300));
    std::map<std::string, int> out;
    std::istringstream in(r.out);
    for (std::string kv; in >> kv;) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stoi(kv.substr(eq + 1));
    }
    return out;
  }
  static std::string Text(const std::map<std::string, int>& m) {
    std::string s;
    for (auto& [k, v] : m) s += k + "=" + std::to_string(v) + " ";
    return s;
  }
  static std::string Trace() {
    std::string log = lab_->DaemonLog();
    return "log tail: " + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Seconds from now until the hash map no longer hands out mark.
  static double SecondsUntilMarkGone(int mark, seconds limit) {
    auto start = Clock::now();
    if (!WaitUntil(limit, [&] { return !MapMarks().contains(mark); })) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  static Lab* lab_;
};
Lab* FlowLab::lab_ = nullptr;

TEST_F(FlowLab, MarkModeBuildsChainsRulesAndTables) {
  auto expected = flow::testdata::ParseExpectedListings(ReadFile(QEL_FLOW_TESTDATA));
  ASSERT_FALSE(expected.empty());
  for (const auto& [key, want] : expected) {
    auto [family, table, chain] = key;
    // No line has an IPv6 address here: the IPv6 map hands out no slot.
    if (family == 6 && chain == "QEL_MARK_OUT_HASH_LINE_MAP") {
      EXPECT_EQ(Chain(table, chain, family), std::vector<std::string>{"-N QEL_MARK_OUT_HASH_LINE_MAP"});
      continue;
    }
    // A listing read while a pass changes the tables may come out torn:
    // read again before calling it a difference.
    WaitUntil(seconds(10), [&] { return Chain(table, chain, family) == want; });
    EXPECT_EQ(Chain(table, chain, family), want) << family << " " << table << " " << chain;
  }
  auto rules = lab_->ExecArgv({"ip", "-4", "rule", "show"});
  std::vector<std::string> ours;
  for (auto& l : Lines(rules.out))
    if (l.starts_with("200:") || l.starts_with("300:")) ours.push_back(l);
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "200:\tfrom all fwmark 0x11 lookup 17", "200:\tfrom all fwmark 0x12 lookup 18",
                      "200:\tfrom all fwmark 0x13 lookup 19", "300:\tfrom 10.99.1.10 lookup 17",
                      "300:\tfrom 10.99.2.10 lookup 18", "300:\tfrom 10.99.3.10 lookup 19"}))
      << rules.out;
  for (int n = 1; n <= 3; ++n) {
    auto t = lab_->ExecArgv({"ip", "-4", "route", "show", "table", std::to_string(n + 16)});
    auto got = Lines(t.out);
    std::sort(got.begin(), got.end());
    std::string net = "10.99." + std::to_string(n);
    std::vector<std::string> want = {net + ".0/24 dev wan" + std::to_string(n) + " scope link",
                                     net + ".1 dev wan" + std::to_string(n) + " scope link",
                                     "default via " + net + ".1 dev wan" + std::to_string(n) + " src " + net + ".10"};
    EXPECT_EQ(got, want) << "table " << n + 16;
  }
  auto defaults = lab_->ExecArgv({"ip", "-4", "route", "show", "default"});
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(defaults.out.find("via 10.99." + std::to_string(n) + ".1 dev wan" + std::to_string(n)), std::string::npos)
        << defaults.out;
}

TEST_F(FlowLab, NewConnectionsSpreadAndRepliesLeaveByTheirLine) {
  auto seen = Workload(300);
  EXPECT_EQ(seen.count("fail"), 0u) << Text(seen);
  for (int n = 1; n <= 3; ++n) {
    int c = seen["10.99." + std::to_string(n) + ".10"];
    EXPECT_GE(c, 60) << Text(seen);
    EXPECT_LE(c, 140) << Text(seen);
  }
  std::cout << "[ figures ] 300 connections in mark mode: " << Text(seen) << "\n";

  // A connection from each ISP to its line's address is answered through
  // the same line (its ISP has no way to any other line).
  // The server runs in the foreground of an exec of its own for 10 s.
  std::thread server([] {
    lab_->ExecArgv({"timeout", "10", "python3", "-c", kServer});
  });
  for (int n = 1; n <= 3; ++n) {
    bool answered = WaitUntil(seconds(8), [&] {
      return lab_->Isp(n, "curl -s -m 2 -o /dev/null -w '%{http_code}' http://10.99." + std::to_string(n) + ".10:8099/")
                 .out == "200";
    });
    EXPECT_TRUE(answered) << "line " << n << "\n"
                          << lab_->Exec("ss -ltn; ip rule; ip route get 10.99." + std::to_string(n) +
                                        ".1 from 10.99." + std::to_string(n) + ".10; iptables -t mangle -S INPUT; "
                                        "true")
                                 .out
                          << lab_->Isp(n, "curl -v -m 2 http://10.99." + std::to_string(n) + ".10:8099/ 2>&1").out;
  }
  server.join();
}

TEST_F(FlowLab, DeadLinesLoseTheirSlotsAndGetThemBack) {
  ASSERT_EQ(Capacity(), "3");
  // Upstream cut: carrier and address stay, the internet stops answering.
  ASSERT_TRUE(lab_->CutIsp(2));
  double cut = SecondsUntilMarkGone(0x12, seconds(40));
  std::cout << "[ figures ] upstream cut of line 2 taken off after " << cut << " s (probe interval 10 s)\n";
  ASSERT_GE(cut, 0) << Trace();
  EXPECT_LE(cut, 20.0);
  auto seen = Workload(60, 1.0);
  EXPECT_EQ(seen.count("10.99.2.10"), 0u) << Text(seen);
  EXPECT_EQ(seen.count("fail"), 0u) << Text(seen);
  ASSERT_TRUE(lab_->RestoreIsp(2));
  EXPECT_TRUE(WaitUntil(seconds(40), [] { return MapMarks() == std::set<int>{0x11, 0x12, 0x13}; })) << Trace();
  EXPECT_EQ(Capacity(), "3");

  // Carrier loss of line 3.
  ASSERT_EQ(lab_->Isp(3, "ip link set box down").status, 0);
  double carrier = SecondsUntilMarkGone(0x13, seconds(30));
  std::cout << "[ figures ] carrier loss of line 3 taken off after " << carrier << " s\n";
  ASSERT_GE(carrier, 0) << Trace();
  EXPECT_LE(carrier, 10.0);
  seen = Workload(60, 1.0);
  EXPECT_EQ(seen.count("10.99.3.10"), 0u) << Text(seen);
  EXPECT_EQ(seen.count("fail"), 0u) << Text(seen);
  ASSERT_EQ(lab_->Isp(3, "ip link set box up").status, 0);
  EXPECT_TRUE(WaitUntil(seconds(60), [] { return MapMarks() == std::set<int>{0x11, 0x12, 0x13}; })) << Trace();
  EXPECT_EQ(Capacity(), "3");
}

TEST_F(FlowLab, BadApiBodiesAnswerTheirErrorsAndChangeNothing) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  } cases[] = {
      {"/flowcontrol/enable_lbs", R"(["tcp","TCP"])", "invalid feature: TCP"},
      {"/flowcontrol/enable_lbs", "[]", "no feature specified"},
      {"/flowcontrol/disable_lbs", R"(["udp","x"])", "invalid feature: x"},
      {"/flowcontrol/disable_lbs", "[]", "no feature specified"},
      {"/flowcontrol/set_lbs_mode", R"({"mode":"ECMP"})", "invalid mode: ECMP"},
      {"/flowcontrol/set_lbs_mode", R"({"other":"ecmp"})", "no mode specified"},
  };
  // Start from a settled balance: a line that has just got its carrier back
  // (the case before) may still see its addresses set again and be checked
  // once more.
  const std::set<int> all{0x11, 0x12, 0x13};
  auto settledSince = Clock::now();
  EXPECT_TRUE(WaitUntil(seconds(90), [&] {
    if (MapMarks() != all) settledSince = Clock::now();
    return Clock::now() - settledSince >= seconds(5);
  })) << Trace();
  auto before = ReadFile(lab_->BoxPath(kConfPath));
  for (const auto& c : cases) {
    auto r = lab_->Request("POST", c.path, c.body);
    EXPECT_NE(r.body.find(std::string("\"message\":\"") + c.error + "\""), std::string::npos) << c.path << " " << r.body;
    EXPECT_EQ(r.body.find("\"code\":0"), std::string::npos) << r.body;
  }
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(ReadFile(lab_->BoxPath(kConfPath)), before);
  EXPECT_EQ(MapMarks(), all) << Trace();
}

TEST_F(FlowLab, UnmanagedRouteMovedAndRestartChangesNothing) {
  // A spare port brought up by hand, with a default route that would win.
  ASSERT_EQ(lab_->Exec("ip addr add 10.99.4.10/24 dev eth4 && ip link set eth4 up && "
                       "ip route add default via 10.99.4.1 dev eth4 metric 0")
                .status,
            0);
  EXPECT_TRUE(WaitUntil(seconds(60), [] {
    return lab_->Exec("ip -4 route show default dev eth4").out.find("metric 100") != std::string::npos;
  })) << lab_->Exec("ip -4 route show default").out << Trace();

  // Restart: the first pass finds everything in place.
  ASSERT_EQ(lab_->StopDaemon(), 0);
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  ASSERT_EQ(lab_->Request("POST", "/netconf/config", kLines).status, 200);
  ASSERT_TRUE(WaitUntil(seconds(70), [] { return Count(lab_->DaemonLog(), "flow control checking finished") >= 1; }))
      << Trace();
  auto log = lab_->DaemonLog();
  auto first = log.substr(0, log.find("flow control checking finished"));
  first = first.substr(first.rfind("Check sysctl for flow control"));
  for (auto change : {"iptables run:", "Add good default route", "Add base default route", "Remove ",
                      "Move unmanaged", "add mark policy route", "add source policy route", "route flush table",
                      "route add", "remove "})
    EXPECT_EQ(first.find(change), std::string::npos) << change << "\n" << first;
  EXPECT_EQ(MapMarks(), (std::set<int>{0x11, 0x12, 0x13}));
  lab_->Exec("ip route del default dev eth4; ip addr flush dev eth4");
}

TEST_F(FlowLab, EcmpModeReplacesTheMarksAndSpreads) {
  auto r = lab_->Request("POST", "/flowcontrol/set_lbs_mode", R"({"mode":"ecmp"})");
  ASSERT_NE(r.body.find("\"code\":0"), std::string::npos) << r.body;
  auto multipath = [] { return lab_->Exec("ip -4 route show default metric 5").out; };
  ASSERT_TRUE(WaitUntil(seconds(30), [&] {
    auto m = multipath();
    return m.find("nexthop via 10.99.1.1 dev wan1") != std::string::npos &&
           m.find("nexthop via 10.99.2.1 dev wan2") != std::string::npos &&
           m.find("nexthop via 10.99.3.1 dev wan3") != std::string::npos;
  })) << multipath() << Trace();
  EXPECT_EQ(Count(lab_->Exec("ip -4 route show default").out, "metric 5"), 1u);
  for (auto chain : {"QEL_MARK_OUT", "QEL_MARK_OUT_HASH_LINE_MAP", "QEL_MARK_IN"})
    EXPECT_EQ(Chain("mangle", chain), std::vector<std::string>{"<missing>"}) << chain;
  EXPECT_EQ(Chain("nat", "QEL_SNAT"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Count(lab_->Exec("ip -4 rule show").out, "lookup 1"), 6u) << "rules stay";
  EXPECT_NE(lab_->Exec("ip -4 route show table 18").out.find("default via 10.99.2.1"), std::string::npos);

  ASSERT_EQ(lab_->Exec("sysctl -qw net.ipv4.fib_multipath_hash_policy=1").status, 0);
  auto seen = Workload(300);
  std::cout << "[ figures ] 300 connections in ECMP mode: " << Text(seen) << "\n";
  for (int n = 1; n <= 3; ++n) EXPECT_GE(seen["10.99." + std::to_string(n) + ".10"], 60) << Text(seen);

  // Back to marks: the multipath route goes, the chains return.
  r = lab_->Request("POST", "/flowcontrol/set_lbs_mode", R"({"mode":"iptables"})");
  ASSERT_NE(r.body.find("\"code\":0"), std::string::npos) << r.body;
  EXPECT_TRUE(WaitUntil(seconds(30), [] { return MapMarks() == std::set<int>{0x11, 0x12, 0x13}; })) << Trace();
  EXPECT_EQ(multipath(), "");
}

// A foreign rule at preference 200 pointing at the main table: passes come
// and go, the main table keeps its routes.
TEST_F(FlowLab, MainTableSurvivesAForeignRuleToIt) {
  ASSERT_EQ(lab_->Exec("ip rule add pref 200 from 192.0.2.0/24 lookup main").status, 0);
  auto main = [] { return lab_->Exec("ip -4 route show table main").out; };
  const auto before = main();
  ASSERT_NE(before.find("10.99.1.0/24 dev wan1"), std::string::npos) << before;
  // Each mode request posts a pass.
  for (int i = 0; i < 10; ++i) {
    size_t done = Count(lab_->DaemonLog(), "flow control checking finished");
    auto r = lab_->Request("POST", "/flowcontrol/set_lbs_mode", R"({"mode":"iptables"})");
    ASSERT_NE(r.body.find("\"code\":0"), std::string::npos) << r.body;
    ASSERT_TRUE(WaitUntil(seconds(30), [&] { return Count(lab_->DaemonLog(), "flow control checking finished") > done; }))
        << Trace();
    auto now = main();
    for (int n = 1; n <= 3; ++n) {
      std::string net = "10.99." + std::to_string(n) + ".0/24 dev wan" + std::to_string(n);
      ASSERT_NE(now.find(net), std::string::npos) << "pass " << i << "\n" << now;
      ASSERT_NE(now.find("default via 10.99." + std::to_string(n) + ".1 dev wan" + std::to_string(n)), std::string::npos)
          << "pass " << i << "\n" << now;
    }
  }
  EXPECT_EQ(lab_->DaemonLog().find("route flush table 254"), std::string::npos);
  lab_->Exec("ip rule del pref 200 from 192.0.2.0/24 lookup main");
}

// The demo's lines: two MAC-VLAN lines and a port used directly. The port
// is hooked in by its name beside the wan+ pattern, the map hands out all
// three lines and new connections spread over them. Back to three MAC-VLAN
// lines, the port's hooks go.
TEST_F(FlowLab, PortLineJoinsTheBalance) {
  const char* withPort = R"([
  {"cardName":"eth1","v4Proto":"static","ip":"10.99.1.10","mask":"255.255.255.0","gateway":"10.99.1.1","v6Proto":"none","number":1},
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth3","usePhysical":true,"v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3}
])";
  const size_t logFrom = lab_->DaemonLog().size();
  ASSERT_EQ(lab_->Request("POST", "/netconf/config", withPort).status, 200);
  const std::string tag = " -m comment --comment qel-line";
  auto hooked = [&] {
    auto out = Chain("mangle", "OUTPUT");
    return std::find(out.begin(), out.end(), "-A OUTPUT -o eth3" + tag + " -j QEL_MARK_OUT") != out.end() &&
           std::find(out.begin(), out.end(), "-A OUTPUT -o wan+ -j QEL_MARK_OUT") != out.end();
  };
  auto byLine = [] {
    auto in = Chain("mangle", "QEL_MARK_IN_BY_LINE");
    return std::find(in.begin(), in.end(), "-A QEL_MARK_IN_BY_LINE -i eth3 -j MARK --set-xmark 0x13/0xffff") != in.end();
  };
  ASSERT_TRUE(WaitUntil(seconds(120), [&] {
    return hooked() && byLine() && MapMarks() == std::set<int>{0x11, 0x12, 0x13} &&
           lab_->Exec("ip -4 route show table 19").out.find("dev eth3") != std::string::npos;
  })) << Trace() << "\n" << lab_->Exec("iptables -t mangle -S; ip -4 addr; ip -4 route show table 19").out;
  for (const char* chain : {"INPUT", "FORWARD"}) {
    auto in = Chain("mangle", chain);
    EXPECT_NE(std::find(in.begin(), in.end(), std::string("-A ") + chain + " -i eth3" + tag + " -j QEL_MARK_IN"), in.end())
        << chain;
  }
  auto nat = Chain("nat", "POSTROUTING");
  EXPECT_NE(std::find(nat.begin(), nat.end(), "-A POSTROUTING -o eth3 -m addrtype --src-type LOCAL" + tag + " -j QEL_SNAT"),
            nat.end());

  Workload(3, 2.0);  // the ISP learns the port's address
  auto seen = Workload(300);
  std::cout << "[ figures ] 300 connections over two MAC-VLAN lines and a port: " << Text(seen) << "\n";
  EXPECT_EQ(seen.count("fail"), 0u) << Text(seen);
  for (int n = 1; n <= 3; ++n) {
    int c = seen["10.99." + std::to_string(n) + ".10"];
    EXPECT_GE(c, 60) << Text(seen);
    EXPECT_LE(c, 140) << Text(seen);
  }
  EXPECT_EQ(lab_->DaemonLog().find("can not check flow balance", logFrom), std::string::npos) << Trace();

  ASSERT_EQ(lab_->Request("POST", "/netconf/config", kLines).status, 200);
  EXPECT_TRUE(WaitUntil(seconds(120), [&] {
    return !hooked() && !byLine() && MapMarks() == std::set<int>{0x11, 0x12, 0x13} &&
           lab_->Exec("ip -4 route show table 19").out.find("dev wan3") != std::string::npos;
  })) << Trace() << "\n" << lab_->Exec("iptables -t mangle -S").out;
  for (const char* chain : {"OUTPUT", "INPUT", "FORWARD"})
    for (auto& l : Chain("mangle", chain)) EXPECT_EQ(l.find("eth3"), std::string::npos) << l;
}

}  // namespace
}  // namespace qel::testing
