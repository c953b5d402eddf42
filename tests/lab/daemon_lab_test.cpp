// The real qel-networkd in the lab box: start-up, the control socket, the
// pid lock, the reconciler's operations and a clean stop.
#include <gtest/gtest.h>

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

  EXPECT_EQ(lab_->StopDaemon(SIGTERM), 0);
  EXPECT_TRUE(std::filesystem::exists(lab_->BoxPath("/run/qel-networkd.pid")));
  EXPECT_NE(lab_->DaemonLog().find("EventQueue stopped"), std::string::npos);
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
