// Runs inside the sandbox: /etc, /usr/sbin, /run, /opt/zuno, /tolmo and the
// log directories are private, and only loopback exists. Run by hand outside
// it, every test here refuses to start: they write to /etc, /opt/zuno and
// /usr/sbin and set kernel parameters.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/apiservice.h"
#include "support/testsupport.h"
#include "util/cmd.h"

namespace qel::util {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::TempDir;
using qel::testing::WriteFile;

bool IsExecutableByAll(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Skips the test unless lab/sandbox started it.
class SandboxOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandboxed = std::getenv("QEL_IN_SANDBOX");
    if (sandboxed == nullptr || std::string(sandboxed) != "1")
      GTEST_SKIP() << "changes /etc, /opt/zuno and kernel parameters: runs only under lab/sandbox";
  }
};

// systemd is not PID 1 here: a stand-in systemctl records its calls and fails
// the sub-commands listed in FAKE_SYSTEMCTL_FAIL.
class EnvCheckTest : public SandboxOnly {
 protected:
  void SetUp() override {
    SandboxOnly::SetUp();
    if (IsSkipped()) return;
    WriteFile(bin_ / "systemctl",
              "#!/bin/bash\n"
              "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
              "for f in $FAKE_SYSTEMCTL_FAIL; do [ \"$1\" = \"$f\" ] && exit 1; done\n"
              "exit 0\n",
              0755);
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", (bin_ / "calls").c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_FAIL");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_FAIL");
  }
  std::string Calls() {
    std::string calls = fs::exists(bin_ / "calls") ? ReadFile(bin_ / "calls") : "";
    fs::remove(bin_ / "calls");
    return calls;
  }

  TempDir bin_;
  std::string old_path_;
};

TEST_F(EnvCheckTest, PreparesHostAndIsQuietOnSecondRun) {
  fs::remove("/etc/NetworkManager/conf.d/99-unmanaged-devices.conf");
  fs::remove("/etc/logrotate.d/ppplog");
  fs::remove("/etc/rsyslog.d/ppplog.conf");

  CmdResult r = CheckEnvironment();
  ASSERT_FALSE(r.error) << r.error->text << "\n" << r.out;
  EXPECT_TRUE(r.out.starts_with("check environment\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\ncheck environment done")) << r.out;
  for (const char* step : {"Repair Network Manager config for unmanaged device...", "Add PPP hook scripts",
                           "Create Directory...", "Checking rsyslog..."})
    EXPECT_NE(r.out.find(step), std::string::npos) << step;

  std::string calls = Calls();
  for (const char* call : {"disable --now tolmo-multiwan qel_pppoe\n", "enable NetworkManager\n",
                           "status NetworkManager\n", "reload NetworkManager\n", "restart rsyslog\n"})
    EXPECT_NE(calls.find(call), std::string::npos) << call << " in\n" << calls;
  EXPECT_EQ(calls.find("restart NetworkManager"), std::string::npos) << calls;

  EXPECT_EQ(ReadFile("/etc/NetworkManager/conf.d/99-unmanaged-devices.conf"),
            "[keyfile]\nunmanaged-devices=type:ppp,type:wifi,type:wwan\n");

  for (const char* trigger : {"/usr/sbin/qel_pppoe", "/tolmo/multiwan/bin/multiwan"}) {
    EXPECT_TRUE(IsExecutableByAll(trigger)) << trigger;
    EXPECT_EQ(ReadFile(trigger), "#!/bin/bash\n/usr/sbin/qelnet update-conf\n");
  }
  for (auto [hook, path] : {std::pair{"/etc/ppp/ip-up.local", "/hostnet/ppp_ipup"},
                            std::pair{"/etc/ppp/ip-down.local", "/hostnet/ppp_ipdown"}}) {
    EXPECT_TRUE(IsExecutableByAll(hook)) << hook;
    std::string text = ReadFile(hook);
    EXPECT_NE(text.find("--unix-socket /run/qel-networkd.sock"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("http://localhost") + path + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("--data-urlencode \"device=$1\""), std::string::npos) << text;
    EXPECT_NE(text.find("--data-urlencode \"local_ip=$4\""), std::string::npos) << text;
    EXPECT_NE(text.find("--data-urlencode \"remote_ip=$5\""), std::string::npos) << text;
  }
  for (const char* d : {"/opt/zuno/qel-network/data", "/opt/zuno/qel-network/conf", "/var/log/qel-network",
                        "/var/log/qel-network/ppp", "/dev/shm/qel-network/rtstatus"})
    EXPECT_TRUE(fs::is_directory(d)) << d;

  std::string rsyslog = ReadFile("/etc/rsyslog.d/ppplog.conf");
  EXPECT_NE(rsyslog.find("template(name=\"ppplog\" type=\"string\" "
                         "string=\"/var/log/qel-network/ppp/%programname%.log\")"),
            std::string::npos)
      << rsyslog;
  EXPECT_NE(rsyslog.find("if $programname startswith 'pppd' then"), std::string::npos) << rsyslog;
  EXPECT_NE(rsyslog.find("stop"), std::string::npos) << rsyslog;

  EXPECT_EQ(ReadFile("/etc/logrotate.d/ppplog"),
            "/var/log/qel-network/ppp/*.log {\n    missingok\n    compress\n    notifempty\n"
            "    maxsize 100M\n    monthly\n    rotate 30\n    create 0600 root root\n}\n");
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/default/accept_ra"), "2\n");

  // Everything in place: no reload, no rsyslog restart, no temporary left.
  r = CheckEnvironment();
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.out.find("Repair Network Manager"), std::string::npos) << r.out;
  calls = Calls();
  EXPECT_EQ(calls.find("reload NetworkManager"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("restart rsyslog"), std::string::npos) << calls;
  for (auto& e : fs::directory_iterator("/tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("qel-networkd-logrotate")) << e.path();
}

TEST_F(EnvCheckTest, RepairsChangedRuleFiles) {
  ASSERT_FALSE(CheckEnvironment().error);
  Calls();
  WriteFile("/etc/rsyslog.d/ppplog.conf", "something else\n");
  WriteFile("/etc/logrotate.d/ppplog", "/var/log/other {\n}\n");
  WriteFile("/etc/NetworkManager/conf.d/99-unmanaged-devices.conf", "[keyfile]\nunmanaged-devices=type:ppp\n");
  std::string rsyslog_before = ReadFile("/etc/rsyslog.d/ppplog.conf");

  CmdResult r = CheckEnvironment();
  ASSERT_FALSE(r.error) << r.error->text;
  std::string calls = Calls();
  EXPECT_NE(calls.find("restart rsyslog"), std::string::npos) << calls;
  EXPECT_NE(calls.find("reload NetworkManager"), std::string::npos) << calls;
  EXPECT_NE(ReadFile("/etc/rsyslog.d/ppplog.conf"), rsyslog_before);
  EXPECT_NE(ReadFile("/etc/logrotate.d/ppplog").find("rotate 30"), std::string::npos);
  EXPECT_EQ(ReadFile("/etc/NetworkManager/conf.d/99-unmanaged-devices.conf"),
            "[keyfile]\nunmanaged-devices=type:ppp,type:wifi,type:wwan\n");
}

TEST_F(EnvCheckTest, FailsWhenNetworkManagerCannotBeStartedOrReloaded) {
  ::setenv("FAKE_SYSTEMCTL_FAIL", "status restart", 1);
  CmdResult r = CheckEnvironment();
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text.starts_with("check Environment Error: ")) << r.error->text;
  EXPECT_TRUE(r.error->text.ends_with(", exit status 1")) << r.error->text;
  EXPECT_NE(r.out.find("NetworkManager is not working, restart it..."), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("can not start NetworkManager")) << r.out;

  fs::remove("/etc/NetworkManager/conf.d/99-unmanaged-devices.conf");
  ::setenv("FAKE_SYSTEMCTL_FAIL", "reload", 1);
  r = CheckEnvironment();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text.ends_with(", exit status 1")) << r.error->text;
  EXPECT_TRUE(r.out.ends_with("can not reload NetworkManager")) << r.out;
}

TEST_F(EnvCheckTest, PppHooksReportToTheDaemonSocketWhateverTheArguments) {
  ASSERT_FALSE(CheckEnvironment().error);
  std::mutex mu;
  std::vector<std::pair<std::string, api::Query>> seen;
  api::ApiService svc("127.0.0.1:0");
  for (const char* path : {"/hostnet/ppp_ipup", "/hostnet/ppp_ipdown"}) {
    svc.RegisterSimpleHandler(path, [&](const api::Request& req) {
      std::lock_guard lk(mu);
      seen.emplace_back(req.path, req.query);
      return api::Reply::Ok();
    });
  }
  svc.Start();

  // pppd's arguments: interface tty speed local-ip remote-ip ipparam.
  const std::string odd = "ppp0&device=evil x#frag?y=%41;z";
  CmdResult up = RunArgv({"/etc/ppp/ip-up.local", odd, "/dev/ttyS0", "115200", "10.64.0.2", "10.64.0.1", "x"});
  ASSERT_TRUE(up.Ok()) << up.err;
  EXPECT_EQ(up.out, R"({"code":0})");
  CmdResult down = RunArgv({"/etc/ppp/ip-down.local", "ppp7", "/dev/ttyS0", "115200", "10.64.0.9", "", ""});
  ASSERT_TRUE(down.Ok()) << down.err;

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "/hostnet/ppp_ipup");
  EXPECT_EQ(seen[0].second, (api::Query{{"device", odd}, {"local_ip", "10.64.0.2"}, {"remote_ip", "10.64.0.1"}}));
  EXPECT_EQ(seen[1].first, "/hostnet/ppp_ipdown");
  EXPECT_EQ(seen[1].second, (api::Query{{"device", "ppp7"}, {"local_ip", "10.64.0.9"}, {"remote_ip", ""}}));
}

// pppd runs the hooks at any moment, also while a reconcile pass checks
// the environment: a hook is never seen empty or half written, and one in
// place is not written again.
TEST_F(EnvCheckTest, HooksAndTriggersStayWholeWhileTheCheckRuns) {
  const std::vector<std::string> files = {"/etc/ppp/ip-up.local", "/etc/ppp/ip-down.local", "/usr/sbin/qel_pppoe",
                                          "/tolmo/multiwan/bin/multiwan"};
  ASSERT_FALSE(CheckEnvironment().error);
  std::map<std::string, std::string> whole;
  // Same inode and change time: not written again.
  auto identity = [](const std::string& f) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return std::string("<missing>");
    return fmt::format("{}@{}.{}", st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  std::map<std::string, std::string> before;
  for (const auto& f : files) {
    whole[f] = ReadFile(f);
    before[f] = identity(f);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::map<std::string, std::string> torn;  // the first bad read of each file
  std::thread reader([&] {
    while (!stop) {
      for (const auto& f : files) {
        std::string text = fs::exists(f) ? ReadFile(f) : "<missing>";
        ++reads;
        if (text != whole.at(f)) torn.emplace(f, text);
      }
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(CheckEnvironment().error);
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(torn.empty()) << ::testing::PrintToString(torn);
  for (const auto& f : files) EXPECT_EQ(identity(f), before[f]) << f << " was written again";

  // A half-written hook (an older writer cut off) is replaced whole, and
  // one that lost its execute bits gets them back.
  WriteFile("/etc/ppp/ip-up.local", whole["/etc/ppp/ip-up.local"].substr(0, 30), 0755);
  ::chmod("/etc/ppp/ip-down.local", 0644);
  ASSERT_FALSE(CheckEnvironment().error);
  EXPECT_EQ(ReadFile("/etc/ppp/ip-up.local"), whole["/etc/ppp/ip-up.local"]);
  EXPECT_TRUE(IsExecutableByAll("/etc/ppp/ip-up.local"));
  EXPECT_TRUE(IsExecutableByAll("/etc/ppp/ip-down.local"));
  for (const char* dir : {"/etc/ppp", "/usr/sbin", "/tolmo/multiwan/bin", "/etc/rsyslog.d", "/etc/logrotate.d"})
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".qel-tmp"), std::string::npos) << e.path();
}

using SysctlSandbox = SandboxOnly;

TEST_F(SysctlSandbox, WriteThenRead) {
  ASSERT_TRUE(Sysctlw("net.ipv6.conf.default.accept_ra", 1));
  EXPECT_EQ(Sysctl("net.ipv6.conf.default.accept_ra").value_or("?"), "1");
  ASSERT_TRUE(Sysctlw("net.ipv6.conf.default.accept_ra", std::string("2")));
  EXPECT_EQ(Sysctl("net.ipv6.conf.default.accept_ra").value_or("?"), "2");
}

}  // namespace
}  // namespace qel::util
