// The console's Lines tab against the real daemon in the lab box: three
// static lines (wan2..wan4 on eth2..eth4), the console served on eth1 (the
// installers' side, ISP 1's namespace), and headless Chromium watching the
// tab while ISP 3 drops the test servers' traffic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/lab.h"
#include "support/testsupport.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInstallerAddr = "10.99.1.50";
constexpr const char* kConfPath = "/opt/zuno/qel-network/conf/appconfig.json";
constexpr const char* kConsoleLog = "/run/corvane-lines.log";
constexpr int kCutIsp = 3;

const char* kLines = R"([
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth3","v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3},
  {"cardName":"eth4","v4Proto":"static","ip":"10.99.4.10","mask":"255.255.255.0","gateway":"10.99.4.1","v6Proto":"none","number":4}
])";

std::string Q(const std::string& s) {  // single-quoted for bash
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ConsoleLinesLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-console-lines", 1);
    lab_ = new Lab;
    if (!lab_->Up(4, "")) {
      setup_error_ = "lab up failed";
      return;
    }
    for (int i = 1; i <= 4; ++i) lab_->RestoreIsp(i);
    // What the console installs stays inside the box.
    auto ov = lab_->Exec(
        "set -e; mkdir -p /run/console-usrbin/upper /run/console-usrbin/work;"
        "[ \"$(findmnt -n -o FSTYPE --target /usr/bin)\" = overlay ] ||"
        " mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=/run/console-usrbin/upper,"
        "workdir=/run/console-usrbin/work /usr/bin;"
        "findmnt -n -o FSTYPE --target /usr/bin");
    if (ov.status != 0 || ov.out.find("overlay") == std::string::npos) {
      setup_error_ = "no private /usr/bin in the box: " + ov.out;
      return;
    }
    // Checks of every line each 5 seconds.
    json conf = json::parse(ReadFile(lab_->BoxPath(kConfPath)), nullptr, false);
    if (conf.is_discarded()) {
      setup_error_ = "no daemon configuration in the box";
      return;
    }
    conf["connCheckIntervalSec"] = 5;
    WriteFile(lab_->BoxPath(kConfPath), conf.dump(2), 0660);
    if (!lab_->StartDaemon()) {
      setup_error_ = "the daemon did not start: " + lab_->DaemonLog();
      return;
    }
    auto posted = lab_->Request("POST", "/netconf/config", kLines);
    if (posted.status != 200) {
      setup_error_ = "line list refused: " + posted.body;
      return;
    }
    auto prep = lab_->Exec(
        std::string("set -e;") +
        "if [ -s /run/corvane-localapi.pid ]; then kill \"$(cat /run/corvane-localapi.pid)\" || true; sleep 0.5; fi;" +
        "ip addr replace " + kInstallerAddr + "/24 dev eth1; ip link set eth1 up;" +
        "setsid -f bash -c 'echo $$ >/run/corvane-localapi.pid; exec corvane-localapi -w /run/corvane-ws"
        " -log-level debug' >" + kConsoleLog + " 2>&1 </dev/null");
    if (prep.status != 0) {
      setup_error_ = "the console did not start";
      return;
    }
    if (!WaitFor([] { return lab_->Exec("curl -sf http://127.0.0.1:5678/version").out == "v0.0.0-dev"; }, 15s, 200ms))
      setup_error_ = "the console did not answer /version: " + ConsoleLog();
  }

  static void TearDownTestSuite() {
    if (lab_) {
      lab_->RestoreIsp(kCutIsp);
      lab_->Exec("[ -s /run/corvane-localapi.pid ] && kill \"$(cat /run/corvane-localapi.pid)\"; true");
      lab_->StopDaemon();
      delete lab_;
      lab_ = nullptr;
    }
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static std::string ConsoleLog() { return lab_->Exec(std::string("cat ") + kConsoleLog).out; }

  // The daemon's record of line n, or null.
  static json DaemonLine(int n) {
    auto r = lab_->Request("GET", "/report/status");
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j["data"].is_object() || !j["data"]["Lines"].is_array()) return json();
    for (auto& l : j["data"]["Lines"])
      if (l.value("number", 0) == n) return l;
    return json();
  }

  static inline Lab* lab_ = nullptr;
  static inline std::string setup_error_;
};

// The route itself, asked from the installers' side: the daemon's three
// lines, no account, and the history as a strip.
TEST_F(ConsoleLinesLab, TheRouteAnswersTheDaemonsLines) {
  ASSERT_TRUE(WaitFor([] {
    for (int n : {2, 3, 4})
      if (!DaemonLine(n).value("connected", false)) return false;
    return true;
  }, 120s, 500ms)) << DaemonLine(2).dump() << lab_->DaemonLog();
  auto r = lab_->Isp(1, std::string("curl -s -m 20 -X POST -d '{}' http://") + kInstallerAddr + ":5678/api/lines");
  auto v = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(v.is_object() && v["lines"].is_array()) << r.out << ConsoleLog();
  ASSERT_EQ(v["lines"].size(), 3u) << r.out;
  for (auto& l : v["lines"]) {
    int n = l["number"];
    SCOPED_TRACE(n);
    EXPECT_EQ(l["device"], "wan" + std::to_string(n));
    EXPECT_EQ(l["card"], "eth" + std::to_string(n));
    EXPECT_EQ(l["ip"], "10.99." + std::to_string(n) + ".10/24");
    EXPECT_EQ(l["connected"], true);
    EXPECT_EQ(l["publicIP"], "10.99." + std::to_string(n) + ".10") << "the ISPs translate no address";
    ASSERT_TRUE(l["history"].is_object()) << l.dump();
    EXPECT_NE(l["history"]["results"].get<std::string>().find('C'), std::string::npos) << l.dump();
  }
  EXPECT_EQ(r.out.find("\"pass\""), std::string::npos);
  EXPECT_EQ(r.out.find("\"user\""), std::string::npos);
}

TEST_F(ConsoleLinesLab, TheTabShowsACutLineDownWithItsReason) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver")) {
    GTEST_SKIP() << "chromium or chromium-driver is not installed (scripts/install-deps.sh installs them)";
  }
  std::string shots = std::string(QEL_CONSOLE_BUILD_DIR) + "/console-screens";
  std::filesystem::create_directories(shots);
  TempDir signals;
  std::string log = (signals / "browser.log").string();
  // The chart of the hour is asked for once the daemon gives prober figures.
  const bool probed = DaemonLine(2).contains("probe");
  std::string script = SourceDir() + "/console/tests/lines_browser_test.py";
  auto started = lab_->Isp(1, "setsid -f /usr/bin/python3 " + Q(script) + " " +
                                  Q(std::string("http://") + kInstallerAddr + ":5678/admin/") + " " + Q(shots) +
                                  " " + Q(signals.path().string()) + " wan3 wan2,wan4 " +
                                  (probed ? "rtt" : "no-rtt") + " >" + Q(log) + " 2>&1 </dev/null");
  ASSERT_EQ(started.status, 0);
  auto exists = [&](const char* name) { return std::filesystem::exists(signals / name); };
  bool ready = WaitFor([&] { return exists("ready") || exists("done"); }, 180s, 500ms);
  ASSERT_TRUE(ready && !exists("done")) << ReadFile(log) << ConsoleLog();

  ASSERT_TRUE(lab_->CutIsp(kCutIsp));
  // The console shows what the daemon says: the page's clock starts once
  // the daemon reports the line not connected.
  EXPECT_TRUE(WaitFor([] { return !DaemonLine(kCutIsp).value("connected", true); }, 120s, 500ms))
      << DaemonLine(kCutIsp).dump();
  WriteFile(signals / "cut", "cut\n");
  ASSERT_TRUE(WaitFor([&] { return exists("done"); }, 300s, 500ms)) << ReadFile(log);
  std::string out = ReadFile(log);
  std::cout << out;
  EXPECT_EQ(ReadFile(signals / "done"), "0\n") << out << ConsoleLog();
  for (auto f : {"lines-desktop.png", "lines-phone.png"}) EXPECT_TRUE(std::filesystem::exists(shots + "/" + f)) << f;
  EXPECT_TRUE(lab_->RestoreIsp(kCutIsp));
}

// A line on a port itself (eth4 used directly, its address on the port):
// with the line file and its last-good copy deleted, the console takes the
// line devices from the daemon and keeps refusing the port, so ISP 4 finds
// no console there, while the installers' side is still served.
TEST_F(ConsoleLinesLab, WithTheLineFileGoneAPortLineStaysRefused) {
  const std::string port_lines = R"([
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth4","usePhysical":true,"v4Proto":"static","ip":"10.99.4.10","mask":"255.255.255.0","gateway":"10.99.4.1","v6Proto":"none","number":4}
])";
  auto posted = lab_->Request("POST", "/netconf/config", port_lines);
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_TRUE(WaitFor([] { return lab_->Exec("ip -4 -o addr show dev eth4").out.find("10.99.4.10/24") !=
                                  std::string::npos; },
                      120s, 500ms))
      << lab_->DaemonLog();
  auto listened_on = [](const std::string& dev) {
    return lab_->Exec("ss -ltnH 'sport = :5678'").out.find("%" + dev + ":") != std::string::npos;
  };
  auto from_isp4 = [] {
    return lab_->Isp(4, "curl -s -m 5 -o /dev/null -w '%{http_code}' http://10.99.4.10:5678/version").out;
  };
  // The port is refused while the file is there.
  ASSERT_TRUE(WaitFor([&] { return listened_on("eth1") && !listened_on("eth4"); }, 30s, 500ms))
      << lab_->Exec("ss -ltnH 'sport = :5678'").out << ConsoleLog();
  EXPECT_EQ(from_isp4(), "000");

  lab_->Exec("rm -f /opt/zuno/qel-network/data/platform-config.json /opt/zuno/qel-network/data/last-good-config.json");
  // Several looks of the console later (one a second), the port is still
  // refused and the installers' side still served.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(listened_on("eth4")) << "round " << i << ": " << lab_->Exec("ss -ltnH 'sport = :5678'").out;
  }
  EXPECT_EQ(from_isp4(), "000") << ConsoleLog();
  auto installer = lab_->Isp(1, std::string("curl -s -m 5 http://") + kInstallerAddr + ":5678/version");
  EXPECT_EQ(installer.out, "v0.0.0-dev") << ConsoleLog();
  EXPECT_NE(ConsoleLog().find("line devices from the daemon"), std::string::npos) << ConsoleLog();

  // The suite's lines again.
  auto back = lab_->Request("POST", "/netconf/config", kLines);
  EXPECT_EQ(back.status, 200) << back.body;
}

}  // namespace
}  // namespace qel::testing
