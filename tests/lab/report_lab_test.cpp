// Connectivity checks, line status and the platform report of the real
// daemon in the lab box: every line is probed through its own ISP, an ISP
// whose upstream is cut or whose cable is pulled shows up as a line not
// connected, and the report reaches the lab's test platform.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Line 1: DHCP MAC-VLAN on eth1; line 2: static MAC-VLAN on eth2; line 3:
// the port eth3 itself; line 4: IPv6 only in effect (DHCPv4 that ISP 4 never
// answers, a static IPv6 address).
const char* kLines = R"([
  {"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1},
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth3","mac":"02:99:00:00:00:03","usePhysical":true,"v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3},
  {"cardName":"eth4","v4Proto":"dhcp","v6Proto":"static","v6IP":"2001:db8:99:4::10","v6MaskLen":64,"v6Gateway":"2001:db8:99:4::1","number":4}
])";

constexpr const char* kMachineId = "lab-report-box";
constexpr int kPlatformPort = 8080;

class ReportLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-report", 1);
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(4, "1"));
    for (int i = 1; i <= 4; ++i) lab_->RestoreIsp(i);
    lab_->Isp(3, "ip link set box up");
    ASSERT_TRUE(lab_->StartPlatform(kPlatformPort));
    // Reporting starts off; the test turns it on over the API. Checks of
    // all lines every 5 seconds once it is on.
    json conf = json::parse(ReadFile(lab_->BoxPath(kConfPath)));
    conf["marvixHost"] = "http://127.0.0.1:" + std::to_string(kPlatformPort);
    conf["marvixAuth"] = "Bearer lab-report-token";
    conf["enableReport"] = false;
    conf["connCheckIntervalSec"] = 5;
    WriteFile(lab_->BoxPath(kConfPath), conf.dump(2), 0660);
    ASSERT_TRUE(lab_->StartDaemon({"--machine-id", kMachineId})) << lab_->DaemonLog();
    auto posted = lab_->Request("POST", "/netconf/config", kLines);
    ASSERT_EQ(posted.status, 200) << posted.body;
    auto enabled = lab_->Request("GET", "/report/enable");
    ASSERT_EQ(enabled.status, 200) << enabled.body;
  }
  static void TearDownTestSuite() {
    if (lab_) {
      for (int i = 1; i <= 4; ++i) lab_->RestoreIsp(i);
      lab_->Isp(3, "ip link set box up");
      lab_->StopDaemon();
    }
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab_ && lab_->IsUp()); }

  static json Data(const std::string& path) {
    auto r = lab_->Request("GET", path);
    if (r.status != 200) return json();
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json() : j["data"];
  }
  // The real tree's connected flag of a line's device, by tree path.
  static bool RealConnected(const std::string& path, const char* key = "ipv4Connected") {
    json real = Data("/reconcile/real");
    return real.is_object() && real.contains(path) && real[path].value(key, false);
  }
  // The status record of line number n, or null.
  static json Line(int n) {
    json status = Data("/report/status");
    if (!status.is_object() || !status["Lines"].is_array()) return json();
    for (auto& l : status["Lines"])
      if (l.value("number", 0) == n) return l;
    return json();
  }
  static bool LineConnected(int n) {
    json l = Line(n);
    return l.is_object() && l.value("connected", false);
  }
  static std::vector<json> PlatformRequests() {
    std::vector<json> out;
    std::istringstream in(lab_->PlatformRequests());
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  static std::string Trace() {
    return "status: " + Data("/report/status").dump() + "\nreal: " + Data("/reconcile/real").dump() +
           "\nlog tail: " + [] {
             std::string log = lab_->DaemonLog();
             return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
           }();
  }

  static constexpr const char* kConfPath = "/opt/zuno/qel-network/conf/appconfig.json";
  static Lab* lab_;
};
Lab* ReportLab::lab_ = nullptr;

const char* kWan1 = "Host/eth1/wan1";
const char* kWan2 = "Host/eth2/wan2";
const char* kEth3 = "Host/eth3";
const char* kWan4 = "Host/eth4/wan4";

TEST_F(ReportLab, EveryLineConnectedWithTheAddressItsIspSees) {
  ASSERT_TRUE(WaitFor([] { return RealConnected(kWan1) && RealConnected(kWan2) && RealConnected(kEth3); },
                      seconds(120), std::chrono::milliseconds(500)))
      << Trace();
  for (int n : {1, 2, 3}) {
    json l = Line(n);
    ASSERT_TRUE(l.is_object()) << n;
    EXPECT_TRUE(l["connected"].get<bool>()) << l.dump();
    // ISPs do no address translation: the address the test server saw is
    // the line's own.
    EXPECT_EQ(l["publicIP"], l["ip"]) << l.dump();
    EXPECT_EQ(l["ip"].get<std::string>().rfind("10.99." + std::to_string(n) + ".", 0), 0u) << l.dump();
    EXPECT_FALSE(l["history"].empty()) << l.dump();
  }

  // "qel-networkd status" in the box shows the same.
  auto table = lab_->Exec("qel-networkd status");
  EXPECT_EQ(table.status, 0) << table.out;
  EXPECT_NE(table.out.find("2    wan2    eth2  10.99.2.10/24"), std::string::npos) << table.out;
}

TEST_F(ReportLab, Ipv6OnlyLineIsCheckedForIpv6Only) {
  ASSERT_TRUE(WaitFor([] { return RealConnected(kWan4, "ipv6Connected"); }, seconds(120),
                      std::chrono::milliseconds(500)))
      << Trace();
  json l = Line(4);
  ASSERT_TRUE(l.is_object()) << Trace();
  EXPECT_TRUE(l["v6Connected"].get<bool>());
  EXPECT_FALSE(l["connected"].get<bool>());
  EXPECT_EQ(l["ip"], "");
  EXPECT_EQ(l["v6IP"], "2001:db8:99:4::10");
  ASSERT_FALSE(l["history"].empty());
  const json& newest = l["history"][0];
  EXPECT_EQ(newest["v6PublicIP"], "2001:db8:99:4::10") << newest.dump();
  EXPECT_EQ(newest["v4Connected"], false);
  EXPECT_EQ(newest["v4FailReason"], "") << "IPv4 was not tried: the line has no IPv4 address";
  EXPECT_FALSE(RealConnected(kWan4, "ipv4Connected"));
}

TEST_F(ReportLab, CutUpstreamTurnsOnlyThatLineNotConnected) {
  ASSERT_TRUE(WaitFor([] { return RealConnected(kWan1) && RealConnected(kWan2) && RealConnected(kEth3); },
                      seconds(120), std::chrono::milliseconds(500)))
      << Trace();
  ASSERT_TRUE(lab_->CutIsp(2));
  // The line probes find it down first and ask for an urgent check of it,
  // which fails; a full check every 5 s, each attempt bounded by 5 s,
  // records the failure as well.
  EXPECT_TRUE(WaitFor([] { return !RealConnected(kWan2); }, seconds(30), std::chrono::milliseconds(250))) << Trace();
  EXPECT_FALSE(LineConnected(2));
  json l2;
  EXPECT_TRUE(WaitFor([&] {
    l2 = Line(2);
    return !l2["history"].empty() && l2["history"][0]["v4FailReason"] != "";
  }, seconds(30), std::chrono::milliseconds(250))) << l2.dump();
  EXPECT_FALSE(LineConnected(2)) << "a failed check does not change that";
  EXPECT_TRUE(RealConnected(kWan1));
  EXPECT_TRUE(RealConnected(kEth3));

  ASSERT_TRUE(lab_->RestoreIsp(2));
  EXPECT_TRUE(WaitFor([] { return RealConnected(kWan2); }, seconds(30), std::chrono::milliseconds(250))) << Trace();
  EXPECT_TRUE(LineConnected(2));
}

TEST_F(ReportLab, CarrierLossIsNotConnectedWithinTenSeconds) {
  ASSERT_TRUE(WaitFor([] { return RealConnected(kEth3); }, seconds(120), std::chrono::milliseconds(500))) << Trace();
  ASSERT_EQ(lab_->Isp(3, "ip link set box down").status, 0);
  EXPECT_TRUE(WaitFor([] { return !RealConnected(kEth3); }, seconds(10), std::chrono::milliseconds(100))) << Trace();
  EXPECT_TRUE(RealConnected(kWan1)) << "other lines stay";

  ASSERT_EQ(lab_->Isp(3, "ip link set box up").status, 0);
  EXPECT_TRUE(WaitFor([] { return RealConnected(kEth3); }, seconds(60), std::chrono::milliseconds(250))) << Trace();
}

TEST_F(ReportLab, PlatformReceivesTheReport) {
  ASSERT_TRUE(WaitFor([] { return RealConnected(kWan1) && RealConnected(kWan2); }, seconds(120),
                      std::chrono::milliseconds(500)))
      << Trace();
  ASSERT_EQ(lab_->Request("GET", "/report/trigger").status, 200);
  std::vector<json> reqs;
  ASSERT_TRUE(WaitFor([&] {
    reqs = PlatformRequests();
    return !reqs.empty();
  }, seconds(30))) << lab_->DaemonLog();
  const json& r = reqs.back();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/internal/report/dialling_result_for_public");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer lab-report-token");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  json body = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(body["deviceUUID"], kMachineId);
  ASSERT_EQ(body["diallingResult"].size(), 4u) << body.dump();
  std::set<int> numbers;
  for (auto& l : body["diallingResult"]) numbers.insert(l["number"].get<int>());
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4}));
  for (auto& l : body["diallingResult"]) {
    if (l["number"] == 2) {
      EXPECT_EQ(l["ifname"], "wan2");
      EXPECT_EQ(l["cardName"], "eth2");
      EXPECT_EQ(l["ip"], "10.99.2.10");
      EXPECT_EQ(l["connected"], true);
      EXPECT_EQ(l["successed"], true);
    }
  }
  // The last report is kept in the box, readable by root and its group only.
  std::string kept;
  ASSERT_TRUE(WaitFor([&] {
    kept = ReadFile(lab_->BoxPath("/var/log/qel-network/last-report.log"));
    auto all = PlatformRequests();
    return !all.empty() && kept == all.back()["body"].get<std::string>();
  }, seconds(10))) << kept;
  struct stat st {};
  ASSERT_EQ(stat(lab_->BoxPath("/var/log/qel-network/last-report.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(json::parse(ReadFile(lab_->BoxPath(kConfPath)))["enableReport"], true) << "the switch was saved";
}

// pppd logs a concentrator's name as it was sent: a byte that is not UTF-8
// in a line's dial log must not stop the reports. A fifth line dials PPPoE
// on eth4 (no pppd in this lab: it stays down, and its dial log is the one
// written here).
TEST_F(ReportLab, DialLogByteThatIsNotUtf8DoesNotStopTheReport) {
  // The dial log is in place before the line is: every read of it (the
  // daemon keeps one for a few seconds) finds the byte.
  ASSERT_EQ(lab_->Exec("mkdir -p /var/log/qel-network/ppp").status, 0);
  WriteFile(lab_->BoxPath("/var/log/qel-network/ppp/pppd-5.log"),
            "PPP session is 5\nPADO from AC \xff\xfe-bras: Unable to complete PPPoE Discovery\n", 0640);
  std::string lines = kLines;
  lines.replace(lines.rfind(']'), 1,
                R"(,{"cardName":"eth4","mac":"02:99:10:00:04:05","v4Proto":"none","v6Proto":"none",)"
                R"("account":"user5","password":"pass5","number":5}])");
  auto posted = lab_->Request("POST", "/netconf/config", lines);
  ASSERT_EQ(posted.status, 200) << posted.body;
  struct Restore {
    ~Restore() { lab_->Request("POST", "/netconf/config", kLines); }
  } restore;
  ASSERT_TRUE(WaitFor([] { return Line(5).is_object(); }, seconds(60), std::chrono::milliseconds(500))) << Trace();

  const size_t before = PlatformRequests().size();
  ASSERT_EQ(lab_->Request("GET", "/report/trigger").status, 200);
  json report;
  ASSERT_TRUE(WaitFor([&] {
    auto reqs = PlatformRequests();
    for (size_t i = before; i < reqs.size(); ++i) {
      auto body = json::parse(reqs[i]["body"].get<std::string>(), nullptr, false);
      if (!body.is_discarded() && body["diallingResult"].size() == 5) report = body;
    }
    return report.is_object();
  }, seconds(30))) << lab_->DaemonLog();
  std::set<std::string> names;
  for (auto& l : report["diallingResult"]) names.insert(l["ifname"].get<std::string>());
  EXPECT_TRUE(names.contains("ppp5")) << report.dump();
  EXPECT_EQ(lab_->DaemonLog().find("Format info failed"), std::string::npos);
  // The status shows the dial log, the byte replaced.
  json l5 = Line(5);
  ASSERT_TRUE(l5.is_object()) << Trace();
  EXPECT_EQ(l5["lastDialLog"].back(), "PADO from AC \uFFFD\uFFFD-bras: Unable to complete PPPoE Discovery")
      << l5.dump();
}

}  // namespace
}  // namespace qel::testing
