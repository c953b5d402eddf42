// Runs the real qel-networkd binary inside the test sandbox, where the fixed
// paths (/opt/zuno, /run, /etc) are private to the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/testsupport.h"
#include "util/cmd.h"

extern char** environ;

namespace qel::cmd {
namespace {

namespace fs = std::filesystem;
const std::string kConf = "/opt/zuno/qel-network/conf/appconfig.json";
const std::string kValid =
    R"({"marvixHost":"http://127.0.0.1:9","marvixAuth":"Bearer t","testV4Servers":["127.0.0.1"],"testV6Servers":["::1"]})";

std::string Bin() { return testing::BinDir() + "/qel-networkd"; }

util::CmdResult RunBin(std::vector<std::string> args) {
  args.insert(args.begin(), Bin());
  return util::RunArgv(args);
}

struct Cli : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(std::getenv("QEL_IN_SANDBOX") ? std::string("1") : "", "1") << "run under lab/sandbox";
    fs::create_directories("/opt/zuno/qel-network/conf");
    testing::WriteFile(kConf, kValid, 0660);
  }
};

TEST_F(Cli, VersionAndAppconfigCommands) {
  auto v = RunBin({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(util::TrimSpace(v.out), "qel-network version 0.7.9");

  auto set = RunBin({"appconfig", "set", "--key", "enableReport", "--value", "True", "--type", "bool"});
  EXPECT_EQ(set.status, 0) << set.err;
  auto get = RunBin({"appconfig", "get", "--key", "enableReport"});
  EXPECT_EQ(get.out, "true\n");

  auto bad = RunBin({"appconfig", "set", "--key", "enableReport", "--value", "x", "--type", "boolean"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(util::TrimSpace(bad.err), "unsupported type: boolean");

  EXPECT_EQ(RunBin({"appconfig", "verify"}).status, 0);
  EXPECT_EQ(RunBin({"verify-appconf", "ignored"}).status, 0);
  ASSERT_EQ(RunBin({"appconfig", "delete", "--key", "marvixAuth"}).status, 0);
  auto ver = RunBin({"verify-appconf"});
  EXPECT_EQ(ver.status, 1);
  EXPECT_EQ(util::TrimSpace(ver.err), "auth is invalid");
}

// A daemon process started in the background with its output in a file.
struct Daemon {
  pid_t pid = -1;
  std::string logPath;
  explicit Daemon(const std::string& log, std::vector<std::string> extra = {}) : logPath(log) {
    std::vector<std::string> args = {Bin(), "serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  int Stop(int sig = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    return Wait();
  }
  int Wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Daemon() {
    if (pid > 0) Stop(SIGKILL);
  }
};

// The environment check calls systemctl; this sandbox has no service
// manager, so a stand-in that succeeds goes first in PATH.
void FakeSystemctl(const testing::TempDir& dir) {
  testing::WriteFile(dir / "systemctl", "#!/bin/sh\nexit 0\n", 0755);
  std::string path = dir.path().string() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
}

TEST_F(Cli, ServeAnswersHoldsThePidLockAndStopsCleanly) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  Daemon d((dir / "d1.log").string(), {"--machine-id", "m-1"});
  ASSERT_TRUE(testing::WaitFor([] { return testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status == 200; },
                               std::chrono::seconds(20)))
      << testing::ReadFile(d.logPath);
  auto r = testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock");
  EXPECT_EQ(r.body, R"({"code":0,"data":"0.7.9"})");
  auto tcp = testing::HttpRequest("GET", "http://127.0.0.1:5679/version");
  EXPECT_EQ(tcp.status, 200) << tcp.error;
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/debuglog/on", "", "/run/qel-networkd.sock").body, R"({"code":0})");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(kConf))["enableDebugLog"], true);
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/debuglog/off", "", "/run/qel-networkd.sock").body, R"({"code":0})");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(kConf))["enableDebugLog"], false);
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/version/", "", "/run/qel-networkd.sock").status, 404);
  // The reconciler registered its operations on "start".
  auto desire = testing::HttpRequest("GET", "http://localhost/reconcile/desire", "", "/run/qel-networkd.sock");
  EXPECT_EQ(desire.status, 200);
  EXPECT_EQ(nlohmann::json::parse(desire.body)["data"].size(), 1u) << desire.body;  // just the root

  std::string pid = testing::ReadFile("/run/qel-networkd.pid");
  EXPECT_EQ(pid, std::to_string(d.pid));

  // A second daemon fails at the lock and leaves the first one's pid alone.
  Daemon second((dir / "d2.log").string());
  EXPECT_NE(second.Wait(), 0);
  EXPECT_NE(testing::ReadFile(dir / "d2.log").find("Can not lock pid file: /run/qel-networkd.pid"), std::string::npos);
  EXPECT_EQ(testing::ReadFile("/run/qel-networkd.pid"), pid);

  EXPECT_EQ(d.Stop(SIGTERM), 0);
  EXPECT_TRUE(fs::exists("/run/qel-networkd.pid"));
  std::string log = testing::ReadFile(d.logPath);
  EXPECT_NE(log.find("]-[I]-[    main]: Start qel-networkd Service, Version: 0.7.9"), std::string::npos);
  EXPECT_NE(log.find("MachineID: m-1"), std::string::npos);
  EXPECT_NE(log.find("EventQueue stopped"), std::string::npos);

  // The next start reuses the pid file.
  Daemon again((dir / "d3.log").string());
  ASSERT_TRUE(testing::WaitFor([] { return testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status == 200; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(testing::ReadFile("/run/qel-networkd.pid"), std::to_string(again.pid));
  EXPECT_EQ(again.Stop(SIGINT), 0);
}

TEST_F(Cli, VerifyNetconf) {
  testing::TempDir dir;
  auto good = (dir / "good.json").string();
  testing::WriteFile(good, R"([{"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1}])");
  auto empty = (dir / "empty.json").string();
  testing::WriteFile(empty, "[]");
  auto bad = (dir / "bad.json").string();
  testing::WriteFile(bad, R"([{"cardName":"","v4Proto":"dhcp","v6Proto":"none"}])");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"verify-netconf"}, 1, "must provide a file path"},
      {{"verify-netconf", good}, 0, ""},
      {{"verify-netconf", good, empty}, 0, ""},
      {{"verify-netconf", empty}, 1, "config file don't have any line config"},
      {{"verify-netconf", bad}, 1, "invalid CardName"},
  };
  for (auto& c : cases) {
    auto r = RunBin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(util::TrimSpace(r.err), c.err);
    EXPECT_EQ(r.out, "");
  }
  auto missing = RunBin({"verify-netconf", (dir / "none.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(missing.err.empty());
}

// verify-netconf never prints the text of a damaged file (it holds PPPoE
// passwords), refuses a NUL byte, and takes a raised line limit from the
// application configuration.
TEST_F(Cli, VerifyNetconfQuietErrorsAndLineLimit) {
  testing::TempDir dir;
  auto file = (dir / "c.json").string();
  const std::string head = R"([{"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1,"password":"Cli-Marker-8)";
  for (const std::string& text : {head, head + "\x01\"}]", head + "\"}]" + std::string("\0[]", 3)}) {
    testing::WriteFile(file, text);
    auto r = RunBin({"verify-netconf", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("json parse error: ", 0), 0u) << r.err;
    EXPECT_EQ((r.out + r.err).find("Cli-Marker-8"), std::string::npos) << r.err;
  }

  std::string three = "[";
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) three += ",";
    three += R"({"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":)" + std::to_string(n) + "}";
  }
  testing::WriteFile(file, three + "]");
  EXPECT_EQ(RunBin({"verify-netconf", file}).status, 0);
  testing::WriteFile(kConf, kValid.substr(0, kValid.size() - 1) + R"(,"maxLines":2})", 0660);
  auto r = RunBin({"verify-netconf", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(util::TrimSpace(r.err), "too many lines: 3, most 2 lines are available");
}

TEST_F(Cli, ServeRefusesABadConfiguration) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"marvixHost":"h"})", "auth is invalid"},
      {"{not json", "parse error"},
      {"", "parse error"},
  };
  for (auto& c : cases) {
    testing::WriteFile(kConf, c.content, 0660);
    auto r = RunBin({"serve"});
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  fs::remove(kConf);
  auto r = RunBin({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can not start qel-network: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel::cmd
