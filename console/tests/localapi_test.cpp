// The console's routes and handlers, driven through LocalHttpServer::Handle
// with a recording command runner, and once over a real socket.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utils.h"
#include "pkg/localapi/localapi.h"
#include "support/testsupport.h"

namespace corvane::localapi {
namespace {

using qel::testing::TempDir;
using qel::testing::WriteFile;
using qel::testing::ReadFile;

// Records every argv and answers from a table keyed by the program.
struct FakeRunner {
  struct Call {
    std::vector<std::string> argv;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::function<qel::util::CmdResult(const std::vector<std::string>&)> answer = [](auto&) {
    qel::util::CmdResult r;
    r.status = 0;
    return r;
  };

  CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      {
        std::lock_guard lk(mu);
        calls.push_back({argv});
      }
      return answer(argv);
    };
  }
  void Clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }
  std::vector<std::vector<std::string>> Argvs() {
    std::lock_guard lk(mu);
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls) out.push_back(c.argv);
    return out;
  }
};

qel::util::CmdResult Exit(int status, std::string out = "", std::string err = "") {
  qel::util::CmdResult r;
  r.status = status;
  r.out = std::move(out);
  r.err = std::move(err);
  if (status != 0) r.error = qel::Error{"exit status " + std::to_string(status)};
  return r;
}

Request Post(const std::string& path, const std::string& body) { return {"POST", path, {}, body}; }
Request Get(const std::string& path) { return {"GET", path, {}, ""}; }

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LocalApiTest : public ::testing::Test {
 protected:
  // The server is built before any test body runs: a test that calls
  // Server() from several threads must find one server (one script lock).
  void SetUp() override {
    Settings s;
    s.Workspace = (dir_ / "ws").string();
    s.AdbSecretFile = (dir_ / "adb-secret").string();
    s.Run = fake_.Runner();
    s.Now = [this] { return now_; };
    server_ = std::make_unique<LocalHttpServer>(std::move(s));
  }
  LocalHttpServer& Server() { return *server_; }

  TempDir dir_;
  FakeRunner fake_;
  std::time_t now_ = 1715169626;
  std::unique_ptr<LocalHttpServer> server_;
};

// ---------------------------------------------------------------- routes

TEST_F(LocalApiTest, RoutesAnswerWithTheirStatusAndOnlyApiCarriesCors) {
  struct Case {
    Request req;
    int status;
    bool cors;
  };
  std::vector<Case> cases = {
      {Get("/version"), 200, false},
      {Get("/stop_adbd"), 200, false},
      {Get("/admin/"), 200, false},
      {Get("/admin/app.js"), 200, false},
      {{"HEAD", "/admin/index.html", {}, ""}, 200, false},
      {Get("/admin/missing.js"), 404, false},
      {Get("/admin/../version"), 404, false},
      {Get("/admin"), 301, false},
      {Get("/nothing"), 404, false},
      {Get("/api/device-info"), 404, false},  // wrong method
      {{"PUT", "/version", {}, ""}, 404, false},
      {Post("/api/unknown", "{}"), 404, false},
      {Post("/api/ping-nic", ""), 400, true},
      {Post("/api/device-info", "not json"), 400, true},
      {Post("/api/config-net", "{\"mode\":\"x\"}"), 400, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.path);
    Response r = Server().Handle(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(!r.Header("Access-Control-Allow-Origin").empty(), c.cors);
    if (c.cors) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Access-Control-Max-Age"), "172800");
      EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "false");
      EXPECT_EQ(r.Header("Access-Control-Expose-Headers"),
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers,Cache-Control,"
                "Content-Language,Content-Type,Expires,Last-Modified,Pragma,FooBar");
    }
  }
  EXPECT_EQ(Server().Handle(Get("/version")).body, "v0.0.0-dev");
  auto index = Server().Handle(Get("/admin/"));
  EXPECT_NE(index.body.find("<title>boxlocaladmin</title>"), std::string::npos);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(LocalApiTest, BadBodiesAreRefusedWithTheFixedText) {
  for (std::string path : {"/api/device-info", "/api/ping-nic", "/api/config-net"}) {
    for (std::string body : {"", "[1]", "{\"tab\":5,\"nic\":5,\"mode\":5}", "{"}) {
      SCOPED_TRACE(path + " " + body);
      auto r = Server().Handle(Post(path, body));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "bad praram");
    }
  }
  EXPECT_TRUE(fake_.Argvs().empty()) << "nothing may run for a bad body";
}

// ---------------------------------------------------------------- ping

TEST_F(LocalApiTest, PingPassesNicAndTargetAsArgumentsNeverAsOptions) {
  fake_.answer = [](auto& argv) { return argv.back() == "10.0.0.9" ? Exit(1, "", "unreachable") : Exit(0, "3 received"); };
  struct Case {
    std::string body;
    std::vector<std::string> argv;
    std::string answer;
  };
  std::vector<Case> cases = {
      {R"({"nic":" eth1 ","target":" 10.0.0.1 "})", {"ping", "-W", "3", "-c", "3", "-I", "eth1", "--", "10.0.0.1"}, "3 received"},
      {R"({"nic":"","target":"-f"})", {"ping", "-W", "3", "-c", "3", "--", "-f"}, "3 received"},
      {R"({"nic":"eth2"})", {"ping", "-W", "3", "-c", "3", "-I", "eth2", "--", DefaultPingTarget()}, "3 received"},
      {R"({"target":"10.0.0.9"})", {"ping", "-W", "3", "-c", "3", "--", "10.0.0.9"}, "unreachable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.Clear();
    auto r = Server().Handle(Post("/api/ping-nic", c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    ASSERT_EQ(fake_.Argvs().size(), 1u);
    EXPECT_EQ(fake_.Argvs()[0], c.argv);
  }
  EXPECT_FALSE(DefaultPingTarget().empty());
}

// ---------------------------------------------------------------- config-net

TEST(ConfigNetArgsTest, ArgumentListsPerMode) {
  struct Case {
    ConfigNetRequest req;
    std::optional<std::vector<std::string>> args;
  };
  std::vector<Case> cases = {
      {{"dhcp", "eth1"}, std::vector<std::string>{"dhcp", "-n", "eth1"}},
      {{.Mode = "dhcp", .Nic = "eth1", .DhcpDns = "8.8.8.8"}, std::vector<std::string>{"dhcp", "-n", "eth1", "-dns", "8.8.8.8"}},
      {{.Mode = "static", .Nic = "eth2", .StaticIP = "10.0.0.5/24", .StaticGW = "10.0.0.1"},
       std::vector<std::string>{"static", "-n", "eth2", "-ip", "10.0.0.5/24", "-gw", "10.0.0.1"}},
      {{.Mode = "static", .Nic = "eth2", .StaticIP = "", .StaticGW = "", .StaticDns = "1.1.1.1"},
       std::vector<std::string>{"static", "-n", "eth2", "-ip", "", "-gw", "", "-dns", "1.1.1.1"}},
      {{.Mode = "pppoe", .Nic = "eth3", .PppoeAccount = "a", .PppoePassword = "p"},
       std::vector<std::string>{"pppoe", "update", "-n", "eth3", "-a", "a", "-p", "p"}},
      {{.Mode = "pppoe", .Nic = "eth3", .PppoeAccount = "a", .PppoePassword = "", .PppoeVlan = "100"},
       std::vector<std::string>{"pppoe", "update", "-n", "eth3", "-a", "a", "-p", "", "-vlan", "100"}},
      {{"DHCP", "eth1"}, std::nullopt},
      {{" dhcp", "eth1"}, std::nullopt},
      {{"", "eth1"}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.Mode);
    auto apply = ConfigNetArgs(c.req, false);
    EXPECT_EQ(apply, c.args);
    auto check = ConfigNetArgs(c.req, true);
    if (c.args) {
      auto expect = *c.args;
      expect.push_back("-check");
      EXPECT_EQ(check, expect);
    } else {
      EXPECT_FALSE(check);
    }
  }
}

TEST_F(LocalApiTest, ConfigNetChecksAnswersThenAppliesInTheBackground) {
  const std::string hostile = "a'b\"c $(reboot); `id` \\";
  nlohmann::json body = {{"mode", "pppoe"}, {"nic", " eth3 "}, {"pppoe_account", hostile},
                         {"pppoe_password", hostile}, {"pppoe_vlan", ""}, {"extra", 1}};
  fake_.answer = [](auto&) { return Exit(0, "  checked \n"); };
  auto r = Server().Handle(Post("/api/config-net", body.dump()));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "checked");
  ASSERT_EQ(fake_.Argvs().size(), 1u) << "the applying run waits for the answer to be sent";
  std::vector<std::string> check = {"znnetconf.sh", "pppoe", "update", "-n", "eth3", "-a", hostile, "-p", hostile, "-check"};
  EXPECT_EQ(fake_.Argvs()[0], check);

  ASSERT_TRUE(r.after);
  r.after();
  Server().WaitBackground();
  ASSERT_EQ(fake_.Argvs().size(), 2u);
  check.pop_back();
  EXPECT_EQ(fake_.Argvs()[1], check);
}

TEST_F(LocalApiTest, ConfigNetRefusalsRunNothingOrOnlyTheCheck) {
  // A mode that is not exactly one of the three runs nothing.
  for (std::string mode : {"DHCP", " dhcp", "Static", ""}) {
    auto r = Server().Handle(Post("/api/config-net", nlohmann::json{{"mode", mode}, {"nic", "eth1"}}.dump()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "unsupport mode");
  }
  EXPECT_TRUE(fake_.Argvs().empty());

  // A failing check answers its error text and applies nothing.
  fake_.answer = [](auto&) { return Exit(1, "", "  invalid nic \n"); };
  auto r = Server().Handle(Post("/api/config-net", R"({"mode":"dhcp","nic":"eth9"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid nic\n");
  EXPECT_FALSE(r.after);
  EXPECT_EQ(fake_.Argvs().size(), 1u);
}

TEST_F(LocalApiTest, ScriptRunsNeverOverlap) {
  std::atomic<int> inside{0}, worst{0};
  fake_.answer = [&](auto&) {
    int n = ++inside;
    for (int w = worst.load(); n > w && !worst.compare_exchange_weak(w, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    return Exit(0);
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = Server().Handle(Post("/api/config-net", R"({"mode":"dhcp","nic":"eth1"})"));
      if (r.after) r.after();
    });
  }
  for (auto& t : ts) t.join();
  Server().WaitBackground();
  EXPECT_EQ(fake_.Argvs().size(), 8u);
  EXPECT_EQ(worst.load(), 1);
}

// ---------------------------------------------------------------- adb

TEST(AdbCodeTest, DayCodeOfAFixedDateAndSecret) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2024-05-08 12:00:26 UTC: SHA-256("k3y-s3cr-240508") cut to 16 digits.
  std::time_t t = 1715169626;
  EXPECT_EQ(AdbCode("k3y-s3cr", t), corvane::common::Sha256Hex("k3y-s3cr-240508").substr(0, 16));
  EXPECT_EQ(AdbCode("k3y-s3cr", t), "ea29a1668fb9e5e0");  // printf k3y-s3cr-240508 | sha256sum
  EXPECT_EQ(AdbCode("k3y-s3cr", t).size(), 16u);
  EXPECT_EQ(AdbCode("k3y-s3cr", t + 11 * 3600), AdbCode("k3y-s3cr", t)) << "same day";
  EXPECT_NE(AdbCode("k3y-s3cr", t + 12 * 3600), AdbCode("k3y-s3cr", t)) << "after midnight";
  EXPECT_NE(AdbCode("other123", t), AdbCode("k3y-s3cr", t));
}

TEST_F(LocalApiTest, StartAdbAcceptsOnlyTodaysCode) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  WriteFile(dir_ / "adb-secret", "k3y-s3cr\n", 0600);
  std::string today = AdbCode("k3y-s3cr", now_);
  std::string yesterday = AdbCode("k3y-s3cr", now_ - 86400);
  struct Case {
    std::string code;
    int status;
  };
  for (auto& c : std::vector<Case>{{yesterday, 403}, {today.substr(0, 15), 403}, {today + "0", 403},
                                   {"", 403}, {today, 200}}) {
    SCOPED_TRACE(c.code);
    fake_.Clear();
    auto r = Server().Handle({"GET", "/start_adbd", {{"code", c.code}}, ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 403 ? "invalid code" : "");
    EXPECT_EQ(fake_.Argvs().empty(), c.status == 403);
  }
  ASSERT_FALSE(fake_.Argvs().empty());
  EXPECT_EQ(fake_.Argvs()[0], (std::vector<std::string>{"/system/bin/settings", "put", "global", "adb_enabled", "1"}));
}

TEST_F(LocalApiTest, AdbSwitchFailsOnlyWhenBothCommandsFail) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  WriteFile(dir_ / "adb-secret", "k3y-s3cr", 0600);
  std::string code = AdbCode("k3y-s3cr", now_);
  // Both run whatever the first one does; either one succeeding is enough.
  for (std::string works : {"setprop", "/system/bin/settings"}) {
    SCOPED_TRACE(works);
    fake_.Clear();
    fake_.answer = [works](auto& argv) { return argv[0] == works ? Exit(0) : Exit(1, "no " + argv[0]); };
    EXPECT_EQ(Server().Handle({"GET", "/start_adbd", {{"code", code}}, ""}).status, 200);
    EXPECT_EQ(fake_.Argvs(), (std::vector<std::vector<std::string>>{
                                 {"/system/bin/settings", "put", "global", "adb_enabled", "1"},
                                 {"setprop", "persist.internet.adb.enable", "1"}}));
  }

  fake_.answer = [](auto& argv) { return Exit(1, argv[0] == "setprop" ? "o2" : "o1"); };
  auto r = Server().Handle({"GET", "/start_adbd", {{"code", code}}, ""});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to set adbd to 1, err:exit status 1;exit status 1, out:o1;o2");
  // Stopping ignores the outcome.
  auto s = Server().Handle(Get("/stop_adbd"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(fake_.Argvs().back(), (std::vector<std::string>{"setprop", "persist.internet.adb.enable", "0"}));
}

TEST(AdbSecretTest, OnlyARootOnlyFileOfEightCharactersIsUsed) {
  TempDir dir;
  struct Case {
    std::string content;
    unsigned mode;
    bool usable;
  };
  for (auto& c : std::vector<Case>{{"k3y-s3cr\n", 0600, true},
                                   {"k3y-s3cr", 0400, true},
                                   {"k3y-s3cr", 0640, false},   // group may read it
                                   {"k3y-s3cr", 0604, false},   // anyone may read it
                                   {"short", 0600, false},
                                   {"k3y-s3cr9", 0600, false},
                                   {"k3y s3cr", 0600, false},
                                   {"", 0600, false}}) {
    SCOPED_TRACE(c.content + " " + std::to_string(c.mode));
    std::filesystem::remove(dir / "secret");
    WriteFile(dir / "secret", c.content, c.mode);
    ::chmod((dir / "secret").c_str(), c.mode);
    auto s = ReadAdbSecret((dir / "secret").string());
    EXPECT_EQ(s.has_value(), c.usable && ::geteuid() == 0);
    if (s) EXPECT_EQ(*s, "k3y-s3cr");
  }
  EXPECT_FALSE(ReadAdbSecret((dir / "missing").string()));
}

TEST_F(LocalApiTest, WithoutAnInstalledSecretNoCodeIsValid) {
  for (std::string code : {std::string(), AdbCode("", now_)}) {
    EXPECT_EQ(Server().Handle({"GET", "/start_adbd", {{"code", code}}, ""}).status, 403);
  }
  EXPECT_TRUE(fake_.Argvs().empty());
}

// ---------------------------------------------------------------- log and tools

TEST(LogTailTest, SizesAroundTheCap) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t answered;
  };
  for (auto c : std::vector<Case>{{0, 0}, {10, 10}, {LOG_TAIL_BYTES, LOG_TAIL_BYTES},
                                  {LOG_TAIL_BYTES + 1, LOG_TAIL_BYTES}, {3 * LOG_TAIL_BYTES, LOG_TAIL_BYTES}}) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'x');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    WriteFile(dir / "corvane.log", content);
    auto tail = ReadLogTail((dir / "corvane.log").string());
    ASSERT_TRUE(tail) << tail.error().text;
    EXPECT_EQ(tail->size(), c.answered);
    EXPECT_TRUE(*tail == content.substr(c.size - c.answered)) << "must be the last bytes";
  }
  auto missing = ReadLogTail((dir / "nope.log").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, (dir / "nope.log").string() + " not found !!!");
}

TEST_F(LocalApiTest, LogAndComponentCheckReadTheWorkspaceOfTheEnvironment) {
  {
    ScopedEnv ws("CORVANE_WORKSPACE", "");
    EXPECT_EQ(Server().Handle(Post("/api/get-log", "")).body, "workspace not found");
    EXPECT_EQ(Server().Handle(Post("/api/get-log", "")).status, 400);
    EXPECT_EQ(Server().Handle(Post("/api/verify-component", "")).body, "workspace not found");
  }
  ScopedEnv ws("CORVANE_WORKSPACE", dir_.path().string());
  auto none = Server().Handle(Post("/api/get-log", "ignored"));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, (dir_ / "corvane.log").string() + " not found !!!");
  WriteFile(dir_ / "corvane.log", "line 1\nline 2\n");
  auto log = Server().Handle(Post("/api/get-log", ""));
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.body, "line 1\nline 2\n");

  std::string bin = (dir_ / ".psh/bin").string();
  auto v = Server().Handle(Post("/api/verify-component", ""));
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "check bash error: " + bin + "/bash not found\ncheck busybox error: " + bin + "/busyboxzn not found");

  std::filesystem::create_directories(bin);
  WriteFile(bin + "/bash", "", 0755);
  WriteFile(bin + "/busyboxzn", "", 0755);
  fake_.answer = [](auto& argv) { return argv[0].ends_with("busyboxzn") ? Exit(127) : Exit(0); };
  v = Server().Handle(Post("/api/verify-component", ""));
  EXPECT_EQ(v.body, "check bash ok\ncheck busybox error: exit status 127");
  auto argvs = fake_.Argvs();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], (std::vector<std::string>{bin + "/bash", "-c", "date"}));
  EXPECT_EQ(argvs[1], (std::vector<std::string>{bin + "/busyboxzn", "date"}));
}

// ---------------------------------------------------------------- script installation

TEST(InstallScriptTest, WritesWheneverTheTextDiffers) {
  TempDir dir;
  std::string path = (dir / "znnetconf.sh").string();
  const std::string script = "#!/bin/bash\necho built-in\n";
  struct Case {
    std::string what;
    std::optional<std::string> existing;
    unsigned mode;  // of the existing file
    bool written;
    unsigned mode_after;
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, 0, true, 0755},
      {"empty", "", 0700, true, 0700},
      {"older, answering version", "#!/bin/bash\n[ \"$1\" = version ] && echo 1.0.0\n", 0755, true, 0755},
      {"foreign", "#!/bin/sh\nexit 0\n", 0700, true, 0700},
      {"the built-in text with a line more", script + "\n", 0755, true, 0755},
      {"the built-in text", script, 0755, false, 0755},
      {"the built-in text, not runnable", script, 0640, false, 0755},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    if (c.existing) {
      WriteFile(path, *c.existing, c.mode);
      ::chmod(path.c_str(), c.mode);
    }
    EXPECT_EQ(InstallNetconfScript(path, script), c.written);
    EXPECT_EQ(ReadFile(path), script);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after);
  }
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "znnetconf.sh") << "no temporary file stays";
  // A write that cannot happen is not fatal.
  EXPECT_FALSE(InstallNetconfScript((dir / "no/such/dir/x.sh").string(), script));
}

TEST(InstallScriptTest, BuiltInScriptAnswersVersion) {
  TempDir dir;
  std::string path = (dir / "znnetconf.sh").string();
  ASSERT_TRUE(InstallNetconfScript(path, NetconfScript()));
  auto r = corvane::common::RunShell(path + " version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0.0");
  EXPECT_FALSE(InstallNetconfScript(path, NetconfScript())) << "the same text stays";
}

// ---------------------------------------------------------------- other web pages

TEST_F(LocalApiTest, RequestsFromOtherWebPagesAreRefused) {
  WriteFile(dir_ / "adb-secret", "k3y-s3cr", 0600);
  using H = std::map<std::string, std::string>;
  const std::string host = "192.168.50.1:5678";
  const std::string config = R"({"mode":"dhcp","nic":"eth1"})";
  struct Case {
    std::string what;
    Request req;
    int status;
  };
  auto post = [&](std::string path, std::string body, H h) {
    h["host"] = host;
    return Request{"POST", std::move(path), {}, std::move(body), std::move(h)};
  };
  auto get = [&](std::string path, H h) {
    h["host"] = host;
    return Request{"GET", std::move(path), {}, "", std::move(h)};
  };
  std::vector<Case> cases = {
      {"a tool: no Origin", post("/api/config-net", config, {{"content-type", "application/x-www-form-urlencoded"}}), 200},
      {"the console's own page", post("/api/config-net", config, {{"origin", "http://192.168.50.1:5678"},
                                                                  {"sec-fetch-site", "same-origin"},
                                                                  {"content-type", "application/json"}}), 200},
      {"a listed origin", post("/api/config-net", config, {{"origin", "http://tools.lan:8080"},
                                                           {"sec-fetch-site", "cross-site"}}), 200},
      {"a listed origin, other case", post("/api/ping-nic", "{}", {{"origin", "HTTP://Tools.LAN:8080"}}), 200},
      {"address bar", get("/stop_adbd", {{"sec-fetch-site", "none"}}), 200},
      {"foreign origin, text/plain", post("/api/config-net", config, {{"origin", "http://evil.example"},
                                                                     {"content-type", "text/plain"}}), 403},
      {"foreign origin, form", post("/api/config-net", config, {{"origin", "http://evil.example"},
                                                               {"content-type", "application/x-www-form-urlencoded"}}), 403},
      {"other port of the box", post("/api/config-net", config, {{"origin", "http://192.168.50.1:8080"}}), 403},
      {"listed host, other port", post("/api/config-net", config, {{"origin", "http://tools.lan:9090"}}), 403},
      {"opaque origin", post("/api/config-net", config, {{"origin", "null"}}), 403},
      {"reading device information", post("/api/device-info", "{}", {{"origin", "http://evil.example"}}), 403},
      {"reading the log", post("/api/get-log", "", {{"origin", "https://evil.example"}}), 403},
      {"ping", post("/api/ping-nic", "{}", {{"origin", "http://evil.example"}}), 403},
      {"cross-site without Origin", post("/api/config-net", config, {{"sec-fetch-site", "cross-site"}}), 403},
      {"same-site without Origin", post("/api/config-net", config, {{"sec-fetch-site", "same-site"}}), 403},
      {"own Origin but cross-site", post("/api/config-net", config, {{"origin", "http://192.168.50.1:5678"},
                                                                    {"sec-fetch-site", "cross-site"}}), 403},
      {"image tag stopping adbd", get("/stop_adbd", {{"sec-fetch-site", "cross-site"}}), 403},
      {"image tag, older browser", get("/stop_adbd", {{"referer", "http://evil.example/page.html"}}), 403},
      {"link from the own page", get("/stop_adbd", {{"referer", "http://192.168.50.1:5678/admin/"}}), 200},
      {"starting adbd from another site", get("/start_adbd", {{"origin", "http://evil.example"}}), 403},
      {"a name pointed at the box", Request{"POST", "/api/config-net", {}, config,
                                            {{"host", "rebind.evil.example:5678"},
                                             {"origin", "http://rebind.evil.example:5678"}}}, 403},
      {"a rebound name, same-origin read", Request{"POST", "/api/device-info", {}, "{}",
                                                  {{"host", "rebind.evil.example:5678"},
                                                   {"sec-fetch-site", "same-origin"}}}, 403},
      {"a tool naming the box", Request{"POST", "/api/config-net", {}, config, {{"host", "box.lan:5678"}}}, 200},
      {"a listed name", Request{"POST", "/api/config-net", {}, config,
                                {{"host", "tools.lan:8080"}, {"origin", "http://tools.lan:8080"}}}, 200},
      {"localhost", Request{"POST", "/api/config-net", {}, config,
                            {{"host", "localhost:5678"}, {"origin", "http://localhost:5678"}}}, 200},
      {"IPv6 address", Request{"POST", "/api/config-net", {}, config,
                               {{"host", "[fd00::1]:5678"}, {"origin", "http://[fd00::1]:5678"}}}, 200},
      {"static files stay open", get("/admin/", {{"origin", "http://evil.example"}}), 200},
      {"preflight from a listed origin", Request{"OPTIONS", "/api/config-net", {}, "",
                                                {{"host", host}, {"origin", "http://tools.lan:8080"},
                                                 {"access-control-request-method", "POST"}}}, 204},
      {"preflight from another site", Request{"OPTIONS", "/api/config-net", {}, "",
                                             {{"host", host}, {"origin", "http://evil.example"},
                                              {"access-control-request-method", "POST"}}}, 403},
      {"private-network preflight", Request{"OPTIONS", "/api/config-net", {}, "",
                                           {{"host", host}, {"origin", "http://tools.lan:8080"},
                                            {"access-control-request-method", "POST"},
                                            {"access-control-request-private-network", "true"}}}, 403},
  };
  Settings s;
  s.AllowedOrigins = {"http://tools.lan:8080/", "bad entry"};
  s.Run = fake_.Runner();
  s.AdbSecretFile = (dir_ / "adb-secret").string();
  LocalHttpServer server(s);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Clear();
    Response r = server.Handle(c.req);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.Header("Access-Control-Allow-Private-Network").empty());
    if (c.status == 403) {
      EXPECT_TRUE(r.body.starts_with("forbidden: ")) << r.body;
      EXPECT_TRUE(r.Header("Access-Control-Allow-Origin").empty()) << "a refusal is not readable by the page";
      EXPECT_TRUE(fake_.Argvs().empty()) << "nothing may run for a refused request";
      EXPECT_FALSE(r.after);
    }
  }
  server.WaitBackground();
}

// ---------------------------------------------------------------- uplinks

TEST(UplinkTest, DevicesOfTheLineList) {
  struct Case {
    std::string json;
    std::optional<std::set<std::string>> devices;
  };
  std::vector<Case> cases = {
      {"null", std::set<std::string>{}},
      {"[]", std::set<std::string>{}},
      {R"([{"cardName":"eth3","number":3,"v4Proto":"dhcp"}])", std::set<std::string>{"eth3"}},
      {R"([{"cardName":" lan0 ","usePhysical":true}])", std::set<std::string>{"lan0"}},
      {R"([{"CARDNAME":"eth2","VlanId":"20"}])", std::set<std::string>{"eth2", "eth2.20"}},
      {R"([{"cardName":"enp1s0","vlanID":"10,20"}])", std::set<std::string>{"enp1s0", "enp1s0.10", "enp.10.20"}},
      {R"([{"cardName":"eth1","vlanID":"0","account":"a"},{"cardName":"","number":2},{"number":4}])",
       std::set<std::string>{"eth1"}},
      {R"({"cardName":"eth1"})", std::nullopt},
      {R"([{"cardName":5}])", std::nullopt},
      {"[", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = UplinkDevicesOfLineList(c.json);
    ASSERT_EQ(r.has_value(), c.devices.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.devices);
    }
  }
}

TEST(UplinkTest, WatchFollowsTheFileAndKeepsTheLastGoodList) {
  TempDir dir;
  auto path = dir / "platform-config.json";
  LineListWatch w(path.string());
  EXPECT_TRUE(w.Current().empty()) << "no file, no lines";
  WriteFile(path, R"([{"cardName":"eth3"}])");
  EXPECT_EQ(w.Current(), (std::set<std::string>{"eth3"}));
  // Replaced by rename, as the daemon writes it.
  WriteFile(dir / "new", R"([{"cardName":"eth4","vlanID":"7"}])");
  std::filesystem::rename(dir / "new", path);
  EXPECT_EQ(w.Current(), (std::set<std::string>{"eth4", "eth4.7"}));
  WriteFile(dir / "new", "{broken");
  std::filesystem::rename(dir / "new", path);
  EXPECT_EQ(w.Current(), (std::set<std::string>{"eth4", "eth4.7"})) << "a broken file keeps the last list";
  std::filesystem::remove(path);
  EXPECT_TRUE(w.Current().empty());
}

TEST(UplinkTest, UplinksAreNotServedUnlessAllowed) {
  const std::set<std::string> lines = {"eth3", "lan0", "eth2.20"};
  Settings s;
  LocalHttpServer strict(s);
  s.AllowLineDevices = true;
  LocalHttpServer open(s);
  for (auto [name, served] : std::vector<std::pair<std::string, bool>>{
           {"wan1", false}, {"wan", false}, {"ppp0", false}, {"ppp12", false}, {"eth3", false},
           {"lan0", false}, {"eth2.20", false}, {"eth1", true}, {"eth2", true}, {"lo", true},
           {"br-wan", true}, {"wlan0", true}}) {
    EXPECT_EQ(IsLineDevice(name), name.starts_with("wan") || name.starts_with("ppp")) << name;
    EXPECT_EQ(strict.ServesDevice(name, lines), served) << name;
    EXPECT_TRUE(open.ServesDevice(name, lines)) << name;
  }
}

// ---------------------------------------------------------------- command line

TEST(CommandLineTest, VersionPrintsAndStartsNothing) {
  const std::string bin = qel::testing::BinDir() + "/corvane-localapi";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  for (auto& c : std::vector<Case>{{{"-v"}, 0, "1.0.0-1715169626\n"},
                                   {{"--v", "-p", "1"}, 0, "1.0.0-1715169626\n"},
                                   {{"-p", "80", "-v=true"}, 0, "1.0.0-1715169626\n"},
                                   {{"-p", "x", "-v"}, 2, ""},
                                   {{"-nosuch", "-v"}, 2, ""},
                                   {{"-w"}, 2, ""},
                                   {{"-allowed-origins", "http://10.0.0.9:8080,http://tools.lan", "-v"}, 0,
                                    "1.0.0-1715169626\n"},
                                   {{"-allowed-origins"}, 2, ""}}) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qel::util::RunArgv(argv);
    EXPECT_EQ(r.status, c.status) << argv.back();
    EXPECT_EQ(r.out, c.out);
  }
}

// ---------------------------------------------------------------- over a socket

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

TEST_F(LocalApiTest, ListenerServesRoutesHeadersAndStartsTheApplyAfterTheAnswer) {
  fake_.answer = [](auto&) { return Exit(0); };
  HttpListener l(Server());
  ASSERT_TRUE(l.Start(0));
  ASSERT_GT(l.Port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(l.Port());

  CURL* c = curl_easy_init();
  std::string body, headers;
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/config-net").c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"mode":"dhcp","nic":"eth1"})");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  EXPECT_EQ(status, 200);
  EXPECT_NE(headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: application/json"), std::string::npos) << headers;
  ASSERT_TRUE(qel::testing::WaitFor([&] { return fake_.Argvs().size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(fake_.Argvs()[1], (std::vector<std::string>{"znnetconf.sh", "dhcp", "-n", "eth1"}));

  auto v = qel::testing::HttpRequest("GET", base + "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "v0.0.0-dev");
  auto big = qel::testing::HttpRequest("POST", base + "/api/ping-nic", std::string(MAX_BODY_BYTES + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(qel::testing::HttpRequest("GET", base + "/").status, 404);

  HttpListener second(Server());
  EXPECT_FALSE(second.Start(l.Port())) << "a port in use cannot be opened";
}

// A line on the loopback device makes it an uplink: the listener stops
// listening there (the kernel refuses the connection, no route runs), and
// serves it again when the line goes.
TEST(ListenerTest, ConnectionsOnAnUplinkAreRefusedAtConnect) {
  TempDir dir;
  auto lines = dir / "platform-config.json";
  FakeRunner fake;
  Settings s;
  s.LineConfigFile = lines.string();
  s.Run = fake.Runner();
  LocalHttpServer server(s);
  HttpListener l(server);
  ASSERT_TRUE(l.Start(0));
  std::string url = "http://127.0.0.1:" + std::to_string(l.Port()) + "/api/config-net";
  const std::string body = R"({"mode":"dhcp","nic":"eth1"})";
  auto lo_listened = [&] {
    auto d = l.Devices();
    return std::find(d.begin(), d.end(), "lo") != d.end();
  };
  EXPECT_TRUE(lo_listened());
  WriteFile(lines, R"([{"cardName":"lo","usePhysical":true}])");
  ASSERT_TRUE(qel::testing::WaitFor([&] { return !lo_listened(); }, std::chrono::seconds(10)));
  auto refused = qel::testing::HttpRequest("POST", url, body, "", 2000);
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_TRUE(fake.Argvs().empty()) << "no route may run";

  WriteFile(lines, "[]");
  ASSERT_TRUE(qel::testing::WaitFor([&] { return lo_listened(); }, std::chrono::seconds(10)));
  EXPECT_EQ(qel::testing::HttpRequest("POST", url, body, "", 5000).status, 200);
  l.Stop();
  server.WaitBackground();
}

TEST_F(LocalApiTest, ListenerBoundsConnectionsPerClientAddress) {
  HttpListener l(Server());
  ASSERT_TRUE(l.Start(0));
  std::string url = "http://127.0.0.1:" + std::to_string(l.Port()) + "/version";
  std::vector<int> idle;
  for (unsigned i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  // Give the listener time to accept the idle ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(qel::testing::HttpRequest("GET", url, "", "", 2000).status, 200);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(qel::testing::WaitFor([&] { return qel::testing::HttpRequest("GET", url, "", "", 2000).status == 200; },
                                    std::chrono::seconds(5)));
}

}  // namespace
}  // namespace corvane::localapi
