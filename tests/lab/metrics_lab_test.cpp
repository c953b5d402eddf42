// The daemon's metrics in the lab box, read the way operators read them: a
// real Prometheus server in the box scrapes GET /metrics every second over
// the daemon's TCP listener, and queries of that server follow a line whose
// ISP is cut and restored. The text also passes promtool, and the textfile
// for a node exporter's collector is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Three lines, one per ISP: DHCP MAC-VLAN on eth1, static MAC-VLAN on eth2,
// the port eth3 itself.
const char* kLines = R"([
  {"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1},
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth3","mac":"02:99:00:00:00:03","usePhysical":true,"v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3}
])";

// The k...Path and k...Dir names are paths as the box sees them. Shell commands in the box use
// them directly, while host-side reads and writes go through BoxPath.
constexpr const char* kConfPath = "/opt/zuno/qel-network/conf/appconfig.json";
constexpr const char* kTextfileDir = "/run/qel-metrics-textfile";
constexpr const char* kTextfile = "/run/qel-metrics-textfile/qel.prom";
constexpr const char* kPromDir = "/run/qel-metrics-prometheus";
constexpr const char* kPromUnit = "qel-metrics-prometheus";
// Loopback of the box's own namespace only.
constexpr const char* kPromListen = "127.0.0.1:9091";
// Ends up in marvixHost, so the platform started in the suite set-up and the daemon's
// configuration agree on the port.
constexpr int kPlatformPort = 8080;

// All tests share one lab, one daemon and one Prometheus, started once for the suite because the
// lines take long to come up. A test that cuts an ISP must therefore restore it for the tests that
// follow.
class MetricsLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the Lab is made and brought up; a name already in the environment is kept.
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-metrics", 1);
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(3, "1"));
    // Clears a cut that an interrupted earlier run may have left in a lab that is still up.
    for (int i = 1; i <= 3; ++i) lab_->RestoreIsp(i);
    ASSERT_TRUE(lab_->StartPlatform(kPlatformPort));
    ASSERT_EQ(lab_->Exec(std::string("mkdir -p ") + kTextfileDir).status, 0);
    // The existing file is edited rather than replaced, so keys not named here keep their values.
    // It is written before StartDaemon so that the daemon starts with these settings.
    json conf = json::parse(ReadFile(lab_->BoxPath(kConfPath)));
    conf["marvixHost"] = "http://127.0.0.1:" + std::to_string(kPlatformPort);
    conf["marvixAuth"] = "Bearer lab-metrics-token";
    conf["connCheckIntervalSec"] = 5;
    conf["metricsTextfile"] = kTextfile;
    WriteFile(lab_->BoxPath(kConfPath), conf.dump(2), 0660);
    ASSERT_TRUE(lab_->StartDaemon({"--machine-id", "lab-metrics-box"})) << lab_->DaemonLog();
    ASSERT_EQ(lab_->Request("POST", "/netconf/config", kLines).status, 200);
    ASSERT_EQ(lab_->Request("GET", "/report/enable").status, 200);
    // A missing Prometheus is recorded, not failed: the promtool and textfile tests need only the
    // daemon and still run.
    if (lab_->Exec("command -v prometheus").status != 0) {
      promMissing_ = true;
      return;
    }
    ASSERT_TRUE(StartPrometheus());
  }
  static void TearDownTestSuite() {
    if (lab_) {
      // Prometheus is stopped before its data directory is removed below, and the daemon before
      // the textfile directory it writes to.
      lab_->Exec(std::string("systemctl stop ") + kPromUnit);
      for (int i = 1; i <= 3; ++i) lab_->RestoreIsp(i);
      lab_->StopDaemon();
      lab_->Exec(std::string("rm -rf ") + kPromDir + " " + kTextfileDir);
    }
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab_ && lab_->IsUp()); }

  // Prometheus in the box: its configuration written here, its storage in a
  // directory of its own, a scrape of the daemon every second.
  static bool StartPrometheus() {
    // The shims refuse to start a unit that is still loaded, and a failed one stays loaded until
    // reset. The semicolon lets the reset run even when there is nothing to stop; neither status
    // matters.
    lab_->Exec(std::string("systemctl stop ") + kPromUnit + "; systemctl reset-failed " + kPromUnit);
    // Old storage has to go, or queries could return samples from an earlier run.
    if (lab_->Exec(std::string("rm -rf ") + kPromDir + " && mkdir -p " + kPromDir + "/data").status != 0) return false;
    // The job name must stay qel, since the queries below select on job="qel".
    WriteFile(lab_->BoxPath(std::string(kPromDir) + "/prometheus.yml"),
              "global:\n"
              "  scrape_interval: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: qel\n"
              "    scrape_timeout: 1s\n"
              "    metrics_path: /metrics\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:5679']\n",
              0644);
    // Passed as an argument vector, so no shell quoting is involved; the "--" keeps Prometheus's
    // flags from being read as systemd-run's own.
    auto r = lab_->ExecArgv({"systemd-run", "-r", "--unit", kPromUnit, "--", "prometheus",
                             std::string("--config.file=") + kPromDir + "/prometheus.yml",
                             std::string("--storage.tsdb.path=") + kPromDir + "/data",
                             std::string("--web.listen-address=") + kPromListen, "--log.level=warn"});
    if (r.status != 0) return false;
    // A started unit is not yet a server that answers. With -f, curl also fails on an HTTP error,
    // so a "not ready" reply keeps the wait going.
    return WaitFor([] { return lab_->Exec(std::string("curl -sf -o /dev/null --max-time 1 http://") + kPromListen +
                                          "/-/ready")
                                   .status == 0; },
                   seconds(60), milliseconds(500));
  }

  // The value of an instant PromQL query with one result, or none.
  static std::optional<double> Query(const std::string& promql) {
    // PromQL holds braces, quotes and equals signs; -G with --data-urlencode encodes them into the
    // URL's query string.
    auto r = lab_->ExecArgv({"curl", "-s", "--max-time", "5", "-G", std::string("http://") + kPromListen + "/api/v1/query",
                             "--data-urlencode", "query=" + promql});
    if (r.status != 0) return std::nullopt;
    // With exceptions off, a malformed reply yields a discarded value, which the next line turns
    // into "none".
    auto j = json::parse(r.out, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
    const json& res = j["data"]["result"];
    // No series and several series both count as no answer, so a selector that is too loose fails
    // instead of picking one at random.
    if (!res.is_array() || res.size() != 1) return std::nullopt;
    // A sample is a pair of timestamp and text, such as [1700000000, "1"]; element 1 is the value,
    // here 1.0.
    return std::stod(res[0]["value"][1].get<std::string>());
  }
  static std::string Connected(int line) {
    return "qel_line_connected{job=\"qel\",line=\"" + std::to_string(line) + "\",family=\"ipv4\"}";
  }
  // A missing series is false for every v: ConnectedIs(2, 0) needs a series that reads 0, not one
  // that has vanished.
  static bool ConnectedIs(int line, double v) {
    auto q = Query(Connected(line));
    return q && *q == v;
  }
  // The state is a label, not the value, so the series carrying the wanted state must read 1.
  static bool ProbeStateIs(int line, const std::string& state) {
    auto q = Query("qel_line_probe_state{job=\"qel\",line=\"" + std::to_string(line) +
                   "\",family=\"ipv4\",state=\"" + state + "\"}");
    return q && *q == 1;
  }
  // Shows the daemon's own text beside Prometheus's view of its targets, which tells a wrong
  // metric from a failed scrape. The log is cut to its last 3000 bytes: one of 5000 starts at
  // 2000, a shorter one is whole.
  static std::string Trace() {
    auto r = lab_->Request("GET", "/metrics");
    std::string log = lab_->DaemonLog();
    return "metrics: " + r.body + "\nprometheus targets: " +
           lab_->Exec(std::string("curl -s --max-time 5 http://") + kPromListen + "/api/v1/targets").out +
           "\nlog tail: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }

  static Lab* lab_;
  static bool promMissing_;
};
Lab* MetricsLab::lab_ = nullptr;
bool MetricsLab::promMissing_ = false;

TEST_F(MetricsLab, PrometheusSeesACutLineDropAndComeBack) {
  if (promMissing_) GTEST_SKIP() << "prometheus is not installed";
  // All three lines must read 1 within the same poll, not merely each at some time.
  ASSERT_TRUE(WaitFor([] { return ConnectedIs(1, 1) && ConnectedIs(2, 1) && ConnectedIs(3, 1); }, seconds(180),
                      seconds(1)))
      << Trace();
  // The line's labels as scraped.
  auto kind = Query("qel_line_connected{job=\"qel\",line=\"2\",device=\"wan2\",card=\"eth2\",kind=\"ethernet\"}");
  // The labels are checked by the selector itself: a wrong device, card or kind matches nothing,
  // and an empty optional never equals 1.0.
  EXPECT_EQ(kind, 1.0) << Trace();

  // The prober's verdict on the same line, by its probes of the test servers.
  ASSERT_TRUE(WaitFor([] { return ProbeStateIs(2, "up"); }, seconds(90), seconds(1))) << Trace();

  // Cut only after the line was seen connected and probed up; otherwise a later "down" could be a
  // line that never came up, and the change count below would fall short.
  ASSERT_TRUE(lab_->CutIsp(2));
  // These checks are EXPECT, not ASSERT, so that a failure still reaches RestoreIsp below.
  EXPECT_TRUE(WaitFor([] { return ConnectedIs(2, 0); }, seconds(90), seconds(1))) << Trace();
  EXPECT_TRUE(WaitFor([] { return ProbeStateIs(2, "down"); }, seconds(60), seconds(1))) << Trace();
  EXPECT_TRUE(ConnectedIs(1, 1)) << "other lines stay";
  EXPECT_TRUE(ConnectedIs(3, 1)) << "other lines stay";
  EXPECT_TRUE(ProbeStateIs(1, "up")) << "other lines stay";

  ASSERT_TRUE(lab_->RestoreIsp(2));
  EXPECT_TRUE(WaitFor([] { return ConnectedIs(2, 1); }, seconds(90), seconds(1))) << Trace();
  // Back up after the hold time.
  EXPECT_TRUE(WaitFor([] { return ProbeStateIs(2, "up"); }, seconds(90), seconds(1))) << Trace();
  auto changes = Query("qel_line_state_changes_total{job=\"qel\",line=\"2\",family=\"ipv4\"}");
  ASSERT_TRUE(changes.has_value()) << Trace();
  // A lower bound, because the counter also includes any further flaps.
  EXPECT_GE(*changes, 3) << "unknown to up, up to down, down to up";
  // Every scrape was answered.
  EXPECT_EQ(Query("up{job=\"qel\"}"), 1.0);
  auto served = Query("qel_api_requests_total{job=\"qel\",path=\"/metrics\",code=\"200\"}");
  ASSERT_TRUE(served.has_value()) << Trace();
  EXPECT_GE(*served, 5);
}

TEST_F(MetricsLab, PromtoolAcceptsTheDaemonsText) {
  if (lab_->Exec("command -v promtool").status != 0) GTEST_SKIP() << "promtool is not installed";
  // The posted list is applied after the reply, so wait for the last line to appear; promtool then
  // checks text that includes line metrics.
  ASSERT_TRUE(WaitFor([] { return lab_->Request("GET", "/metrics").body.find("line=\"3\"") != std::string::npos; },
                      seconds(60), milliseconds(500)));
  auto r = lab_->Exec("curl -sf --max-time 10 --unix-socket /run/qel-networkd.sock http://localhost/metrics"
                      " | promtool check metrics 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // promtool's messages arrive here through 2>&1, so even a lint remark fails the test.
  EXPECT_EQ(r.out, "");
}

TEST_F(MetricsLab, TextfileForTheNodeExporter) {
  std::string text;
  // Waits for content, not mere existence, as the file may be written before the lines are known.
  // The text that ended the wait is the one checked below.
  ASSERT_TRUE(WaitFor([&] {
    text = lab_->ReadBoxFile(kTextfile);
    return text.find("device=\"wan1\"") != std::string::npos;
  }, seconds(60), milliseconds(500))) << lab_->DaemonLog();
  EXPECT_NE(text.find("# TYPE qel_build_info gauge\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(lab_->BoxPath(kTextfile).c_str(), &st), 0);
  // The mask drops the file type bits: 0100644 becomes 0644. Read permission for others lets a
  // collector under another user read the file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace qel::testing
