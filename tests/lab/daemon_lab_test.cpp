// The real qel-networkd in the lab box: start-up, the control socket, the
// pid lock, the reconciler's operations and a clean stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;

class DaemonLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(2));
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  static Lab* lab_;
};
Lab* DaemonLab::lab_ = nullptr;

TEST_F(DaemonLab, StartsAnswersHoldsTheLockAndStopsCleanly) {
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  auto v = lab_->Request("GET", "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, R"({"code":0,"data":"0.7.9"})");
  std::string pid = ReadFile(lab_->BoxPath("/run/qel-networkd.pid"));
  ASSERT_FALSE(pid.empty());

  // The environment check ran in the box and wrote its files there.
  EXPECT_NE(ReadFile(lab_->BoxPath("/etc/NetworkManager/conf.d/99-unmanaged-devices.conf"))
                .find("unmanaged-devices=type:ppp,type:wifi,type:wwan"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(lab_->BoxPath("/etc/ppp/ip-up.local")));

  // A second daemon fails at the pid lock and leaves the first one's pid.
  auto second = lab_->Exec("qel-networkd serve 2>&1; echo status=$?", std::chrono::seconds(30));
  EXPECT_NE(second.out.find("Can not lock pid file: /run/qel-networkd.pid"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("status=0"), std::string::npos) << second.out;
  EXPECT_EQ(ReadFile(lab_->BoxPath("/run/qel-networkd.pid")), pid);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lab_->StopDaemon(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_TRUE(std::filesystem::exists(lab_->BoxPath("/run/qel-networkd.pid")));
  std::string log = lab_->DaemonLog();
  EXPECT_NE(log.find("EventQueue stopped"), std::string::npos);
  // The API, link monitor, timer and dispatch threads were all stopped and
  // joined; at most the reconciler's one-shot 5-second refresh timer, which
  // is detached, may still be sleeping.
  const std::string mark = "Service stopped, threads running: ";
  auto at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_LE(std::atoi(log.c_str() + at + mark.size()), 2) << log.substr(at);
}

TEST_F(DaemonLab, TcpApiServesRootOnlyOnTheBox) {
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  auto root = lab_->Exec("curl -s -w ' %{http_code}' http://127.0.0.1:5679/version");
  EXPECT_EQ(root.out, R"({"code":0,"data":"0.7.9"} 200)");
  auto root6 = lab_->Exec("curl -s -w ' %{http_code}' 'http://[::1]:5679/version'");
  EXPECT_EQ(root6.out, " 000") << "the default listener is IPv4 loopback only";

  // An unprivileged user of the box: refused, and nothing happens.
  auto nobody = lab_->Exec(
      "setpriv --reuid=65534 --regid=65534 --clear-groups "
      "curl -s -w ' %{http_code}' http://127.0.0.1:5679/reconcile/disable");
  EXPECT_EQ(nobody.out,
            R"x({"code":-1,"message":"permission denied: over TCP the control API serves only root on this host )x"
            R"x((the client's socket belongs to uid 65534)"} 403)x");
  EXPECT_EQ(json::parse(ReadFile(lab_->BoxPath("/opt/zuno/qel-network/conf/appconfig.json")))["enableReconcile"], true);
  EXPECT_EQ(lab_->DaemonLog().find("onDisable"), std::string::npos);

  // Many idle connections of that user do not keep root out.
  auto held = lab_->Exec(
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '"
      "import socket, time\n"
      "s = []\n"
      "for i in range(300):\n"
      "    c = socket.socket(); c.bind((\"127.0.%d.%d\" % (1 + i // 200, 1 + i % 200), 0))\n"
      "    c.connect((\"127.0.0.1\", 5679)); s.append(c)\n"
      "    try: c.send(b\"GET /version HTTP/1.1\\r\\nHost: x\\r\\n\")\n"
      "    except OSError: pass\n"
      "print(len(s), flush=True)\n"
      "time.sleep(4)\n"
      "' & sleep 2; curl -s -m 3 -w ' %{http_code}' http://127.0.0.1:5679/version; "
      "echo; ls /proc/$(cat /run/qel-networkd.pid)/task | wc -l; wait");
  std::istringstream lines(held.out);
  std::string opened, answer, threads;
  std::getline(lines, opened);
  std::getline(lines, answer);
  std::getline(lines, threads);
  EXPECT_EQ(opened, "300") << held.out;
  EXPECT_EQ(answer, R"({"code":0,"data":"0.7.9"} 200)") << held.out;
  // The budget counts the daemon's fixed threads (among them the PPPoE
  // reconnect trigger, the dial event loop and timer, the dial log reader of
  // the status answers, the line prober and flow control's conntrack watch;
  // 45 in all here), and one more for a passing task such as the prober's
  // name look-up; held connections must add none.
  EXPECT_LT(std::atoi(threads.c_str()), 47) << held.out;
  EXPECT_EQ(lab_->StopDaemon(SIGTERM), 0);
}

TEST_F(DaemonLab, ReconcilerDumpsAndSwitchRoundTrip) {
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  for (auto path : {"/reconcile/desire", "/reconcile/real"}) {
    auto r = lab_->Request("GET", path);
    ASSERT_EQ(r.status, 200) << path;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["code"], 0);
    ASSERT_TRUE(j["data"].is_object()) << r.body;
    EXPECT_TRUE(j["data"].contains("Host")) << r.body;
  }
  auto conf = [&] { return json::parse(ReadFile(lab_->BoxPath("/opt/zuno/qel-network/conf/appconfig.json"))); };
  ASSERT_EQ(conf()["enableReconcile"], true);

  EXPECT_EQ(lab_->Request("GET", "/reconcile/disable").body, R"({"code":0})");
  EXPECT_TRUE(WaitFor([&] { return conf()["enableReconcile"] == false; }, std::chrono::seconds(10)));
  EXPECT_EQ(lab_->Request("GET", "/reconcile/disable").body, R"({"code":0})");  // already off: no change
  EXPECT_EQ(lab_->Request("POST", "/reconcile/enable").body, R"({"code":0})");
  EXPECT_TRUE(WaitFor([&] { return conf()["enableReconcile"] == true; }, std::chrono::seconds(10)));
  EXPECT_NE(lab_->DaemonLog().find("onDisable"), std::string::npos);
  EXPECT_NE(lab_->DaemonLog().find("onEnable"), std::string::npos);
  EXPECT_EQ(lab_->StopDaemon(SIGTERM), 0);
}

}  // namespace
}  // namespace qel::testing
