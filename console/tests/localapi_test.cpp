// The console's routes and handlers, driven through LocalHttpServer::Handle
// with a recording command runner, and once over a real socket.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utils.h"
#include "pkg/localapi/localapi.h"
#include "support/standin_http.h"
#include "support/testsupport.h"

namespace corvane::localapi {
namespace {

using qel::testing::TempDir;
using qel::testing::WriteFile;
using qel::testing::ReadFile;

// Records every argv and answers from a table keyed by the program.
struct FakeRunner {
  // The timeout handed to the runner is dropped, so a test can check what was run but not how long
  // it was allowed.
  struct Call {
    std::vector<std::string> argv;
  };
  // Guards calls alone. answer is read without it, so a test sets answer before requests that
  // could use it are under way.
  std::mutex mu;
  std::vector<Call> calls;
  std::function<qel::util::CmdResult(const std::vector<std::string>&)> answer = [](auto&) {
    qel::util::CmdResult r;
    r.status = 0;
    return r;
  };

  CommandRunner Runner() {
    // The lambda keeps a pointer to this object, so the FakeRunner has to outlive each server
    // whose Settings.Run holds it.
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      {
        // The lock ends with this inner block, before answer runs. If it were held across answer,
        // it would line up concurrent runs by itself and ScriptRunsNeverOverlap could not see an
        // overlap.
        std::lock_guard lk(mu);
        calls.push_back({argv});
      }
      return answer(argv);
    };
  }
  // Empties the record but leaves answer as it is, so a loop can set answer once and clear between
  // its cases.
  void Clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }
  // Returns a copy made under the lock, as a background run may append while the test looks. Two
  // calls are two snapshots and may differ in length.
  std::vector<std::vector<std::string>> Argvs() {
    std::lock_guard lk(mu);
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls) out.push_back(c.argv);
    return out;
  }
};

// Builds the result of a finished command. A non-zero status also fills error, so Exit(127)
// carries the text "exit status 127", which some handlers put in their answer.
qel::util::CmdResult Exit(int status, std::string out = "", std::string err = "") {
  qel::util::CmdResult r;
  r.status = status;
  r.out = std::move(out);
  r.err = std::move(err);
  if (status != 0) r.error = qel::Error{"exit status " + std::to_string(status)};
  return r;
}

// The fields are method, path, query, body and, left out here, headers. Requests made this way
// therefore carry no Host, Origin or Sec-Fetch-Site, like those of a plain tool.
Request Post(const std::string& path, const std::string& body) { return {"POST", path, {}, body}; }
Request Get(const std::string& path) { return {"GET", path, {}, ""}; }

// Sets an environment variable for one scope and puts the former state back at its end. The change
// holds for the whole process, so no other thread should be reading the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was missing is removed again rather than left empty, since code may tell the
    // two apart.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is stored, not the text, so the name must outlive the object; the callers pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each test a fresh directory, command recorder and fixed clock with a server wired to them.
// The server is called directly through Handle, and tests that need a socket put an HttpListener
// in front of it.
class LocalApiTest : public ::testing::Test {
 protected:
  // The server is built before any test body runs: a test that calls
  // Server() from several threads must find one server (one script lock).
  void SetUp() override {
    Settings s;
    s.Workspace = (dir_ / "ws").string();
    // Just the path is set; no file is there until a test writes one. Tests that expect a code to
    // be accepted write it first.
    s.AdbSecretFile = (dir_ / "adb-secret").string();
    s.Run = fake_.Runner();
    // Reads now_ at each call, so a test could move the clock after the server is built.
    s.Now = [this] { return now_; };
    server_ = std::make_unique<LocalHttpServer>(std::move(s));
  }
  LocalHttpServer& Server() { return *server_; }

  // Members are destroyed in reverse order, so server_ goes first, while the recorder, the clock
  // and the directory it refers to still exist. Keep server_ last.
  TempDir dir_;
  FakeRunner fake_;
  // This is 12:00:26 UTC on 2024-05-08. With TZ set to UTC, 86400 seconds less is the same time on
  // the day before.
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
  // A wrong method and an unknown path both answer 404 without CORS headers, even below /api/. A
  // matched API route carries them on its 400 answers too, so a page can read why it was refused.
  // The path with ".." must not reach the /version route.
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
    // A missing header reads as an empty string, so one comparison covers both the cases that must
    // have it and those that must not.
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
  // The directory path answers the index page itself, while /admin without the slash is
  // redirected, as the 301 case above shows.
  auto index = Server().Handle(Get("/admin/"));
  EXPECT_NE(index.body.find("<title>boxlocaladmin</title>"), std::string::npos);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(LocalApiTest, BadBodiesAreRefusedWithTheFixedText) {
  for (std::string path : {"/api/device-info", "/api/ping-nic", "/api/config-net"}) {
    // These are an empty body, valid JSON that is not an object, an object whose fields have the
    // wrong type, and cut-off JSON. The third names a field for several routes at once, so the
    // same list can be sent to each path.
    for (std::string body : {"", "[1]", "{\"tab\":5,\"nic\":5,\"mode\":5}", "{"}) {
      SCOPED_TRACE(path + " " + body);
      auto r = Server().Handle(Post(path, body));
      EXPECT_EQ(r.status, 400);
      // The whole text is compared, so its exact spelling is part of what clients get and a
      // changed letter in the server fails here.
      EXPECT_EQ(r.body, "bad praram");
    }
  }
  EXPECT_TRUE(fake_.Argvs().empty()) << "nothing may run for a bad body";
}

// ---------------------------------------------------------------- ping

TEST_F(LocalApiTest, PingPassesNicAndTargetAsArgumentsNeverAsOptions) {
  // The target is the last argument, so argv.back() picks the outcome. The failing run leaves out
  // empty and writes to err, and that text must come back with status 200: a failed ping is a
  // result, not a failed request.
  fake_.answer = [](auto& argv) { return argv.back() == "10.0.0.9" ? Exit(1, "", "unreachable") : Exit(0, "3 received"); };
  struct Case {
    std::string body;
    std::vector<std::string> argv;
    std::string answer;
  };
  // Blanks around both values are cut, an empty or missing nic drops the "-I" pair, and a missing
  // target becomes DefaultPingTarget(). The target stands after "--", so "-f" reaches ping as a
  // host name and not as its flood option.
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
    // An ASSERT, because the next line indexes the first call and would read past the end if
    // nothing had run.
    ASSERT_EQ(fake_.Argvs().size(), 1u);
    EXPECT_EQ(fake_.Argvs()[0], c.argv);
  }
  // The third case takes its expected argument from the same function the handler uses, so it
  // would also pass with an empty default. This line rules that out.
  EXPECT_FALSE(DefaultPingTarget().empty());
}

// ---------------------------------------------------------------- config-net

TEST(ConfigNetArgsTest, ArgumentListsPerMode) {
  struct Case {
    ConfigNetRequest req;
    // Holds the arguments without the script's name; nullopt means the mode is refused and there
    // is nothing to run.
    std::optional<std::vector<std::string>> args;
  };
  // Values a mode needs are passed even when empty: "-ip" and "-gw" for static, "-p" for pppoe.
  // The optional ones, "-dns" and "-vlan", appear just when they have a value. Modes are matched
  // exactly, so "DHCP" and " dhcp" give no list.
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
      // The check differs from the applying call by one trailing "-check". Building the
      // expectation from the apply list keeps the two from drifting apart, as a check of other
      // arguments would prove nothing about the apply.
      expect.push_back("-check");
      EXPECT_EQ(check, expect);
    } else {
      EXPECT_FALSE(check);
    }
  }
}

TEST_F(LocalApiTest, ConfigNetChecksAnswersThenAppliesInTheBackground) {
  // Holds both kinds of quotes, command substitution in two forms, a semicolon and a backslash. It
  // has to arrive as one unchanged argument, which holds when no shell parses the command and
  // nothing adds quoting.
  const std::string hostile = "a'b\"c $(reboot); `id` \\";
  // The blanks around the nic are cut, the empty VLAN leaves out "-vlan", and the unknown key is
  // ignored whatever its type.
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
  // The caller of Handle runs after once the answer is sent; here the test takes that part. The
  // applying run goes on in the background, so WaitBackground must come before the second call is
  // counted.
  r.after();
  Server().WaitBackground();
  ASSERT_EQ(fake_.Argvs().size(), 2u);
  // Without the last element, "-check", the list is what the applying run must receive, hostile
  // text included.
  check.pop_back();
  EXPECT_EQ(fake_.Argvs()[1], check);
}

TEST_F(LocalApiTest, ConfigNetRefusalsRunNothingOrOnlyTheCheck) {
  // A mode that is not exactly one of the three runs nothing.
  for (std::string mode : {"DHCP", " dhcp", "Static", ""}) {
    // A braced list of pairs that each begin with a string becomes a JSON object here, so the body
    // is {"mode":...,"nic":"eth1"}.
    auto r = Server().Handle(Post("/api/config-net", nlohmann::json{{"mode", mode}, {"nic", "eth1"}}.dump()));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "unsupport mode");
  }
  EXPECT_TRUE(fake_.Argvs().empty());

  // A failing check answers its error text and applies nothing.
  fake_.answer = [](auto&) { return Exit(1, "", "  invalid nic \n"); };
  auto r = Server().Handle(Post("/api/config-net", R"({"mode":"dhcp","nic":"eth9"})"));
  EXPECT_EQ(r.status, 400);
  // The error text is trimmed and then gets one newline, unlike the text of a passing check, which
  // is answered without one.
  EXPECT_EQ(r.body, "invalid nic\n");
  // An empty after is what keeps a refused configuration from being applied, since the applying
  // run is started from nowhere else.
  EXPECT_FALSE(r.after);
  EXPECT_EQ(fake_.Argvs().size(), 1u);
}

// Sends four requests at once and measures how many script runs are in progress together, counting
// both the checks and the background applies.
TEST_F(LocalApiTest, ScriptRunsNeverOverlap) {
  // inside counts the runs in progress and worst keeps the highest count seen.
  std::atomic<int> inside{0}, worst{0};
  fake_.answer = [&](auto&) {
    int n = ++inside;
    // Raises worst to n unless it is already as high. When another thread changes worst first, the
    // failed exchange reloads w and the loop compares again, so a higher count is not overwritten
    // by a lower one.
    for (int w = worst.load(); n > w && !worst.compare_exchange_weak(w, n);) {
    }
    // Stretches each run so that two unserialized ones would almost surely meet.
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
  // Must come before this test returns: the applying runs call answer, which refers to the local
  // counters. It also makes the count below final.
  Server().WaitBackground();
  // Four requests with one check and one apply each make eight runs.
  EXPECT_EQ(fake_.Argvs().size(), 8u);
  EXPECT_EQ(worst.load(), 1);
}

// ---------------------------------------------------------------- adb

TEST(AdbCodeTest, DayCodeOfAFixedDateAndSecret) {
  // The code depends on the local date, so the zone is fixed; elsewhere the same instant could
  // fall on another day.
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2024-05-08 12:00:26 UTC: SHA-256("k3y-s3cr-240508") cut to 16 digits.
  std::time_t t = 1715169626;
  // This pins the formula and the next line pins its result. The constant also catches a fault
  // shared by AdbCode and Sha256Hex, which comparing the two with each other would hide.
  EXPECT_EQ(AdbCode("k3y-s3cr", t), corvane::common::Sha256Hex("k3y-s3cr-240508").substr(0, 16));
  EXPECT_EQ(AdbCode("k3y-s3cr", t), "ea29a1668fb9e5e0");  // printf k3y-s3cr-240508 | sha256sum
  EXPECT_EQ(AdbCode("k3y-s3cr", t).size(), 16u);
  // 12:00:26 plus 11 hours is 23:00:26 on the same day; 12 hours, on the next line but for the
  // message, gives 00:00:26 on the next day and so another code.
  EXPECT_EQ(AdbCode("k3y-s3cr", t + 11 * 3600), AdbCode("k3y-s3cr", t)) << "same day";
  EXPECT_NE(AdbCode("k3y-s3cr", t + 12 * 3600), AdbCode("k3y-s3cr", t)) << "after midnight";
  EXPECT_NE(AdbCode("other123", t), AdbCode("k3y-s3cr", t));
}

TEST_F(LocalApiTest, StartAdbAcceptsOnlyTodaysCode) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // The server was built in SetUp, before this file existed, so the secret has to be looked up
  // later than that. The trailing newline is not part of it.
  WriteFile(dir_ / "adb-secret", "k3y-s3cr\n", 0600);
  std::string today = AdbCode("k3y-s3cr", now_);
  std::string yesterday = AdbCode("k3y-s3cr", now_ - 86400);
  struct Case {
    std::string code;
    int status;
  };
  // A code one digit short and one with a digit too many are refused as well, so neither a prefix
  // match nor an ignored tail would pass. The accepted code comes last because its recorded calls
  // are examined after the loop.
  for (auto& c : std::vector<Case>{{yesterday, 403}, {today.substr(0, 15), 403}, {today + "0", 403},
                                   {"", 403}, {today, 200}}) {
    SCOPED_TRACE(c.code);
    fake_.Clear();
    auto r = Server().Handle({"GET", "/start_adbd", {{"code", c.code}}, ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 403 ? "invalid code" : "");
    // A refused code must run no command, and the accepted one must run something.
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
    // The command not named by works fails with text in out. Capturing by value matters, as answer
    // outlives this turn of the loop.
    fake_.answer = [works](auto& argv) { return argv[0] == works ? Exit(0) : Exit(1, "no " + argv[0]); };
    EXPECT_EQ(Server().Handle({"GET", "/start_adbd", {{"code", code}}, ""}).status, 200);
    EXPECT_EQ(fake_.Argvs(), (std::vector<std::vector<std::string>>{
                                 {"/system/bin/settings", "put", "global", "adb_enabled", "1"},
                                 {"setprop", "persist.internet.adb.enable", "1"}}));
  }

  // Both commands fail with different output, so the message below shows the order: errors and
  // outputs are each joined with ";", that of settings ahead of that of setprop.
  fake_.answer = [](auto& argv) { return Exit(1, argv[0] == "setprop" ? "o2" : "o1"); };
  auto r = Server().Handle({"GET", "/start_adbd", {{"code", code}}, ""});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to set adbd to 1, err:exit status 1;exit status 1, out:o1;o2");
  // Stopping ignores the outcome.
  auto s = Server().Handle(Get("/stop_adbd"));
  // answer still fails both commands at this point, and yet the status is 200 with an empty body.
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
  // The secret is eight characters without blanks, and one trailing newline is tolerated.
  // "k3y-s3cr9" has nine and "k3y s3cr" has eight but holds a space, so both are refused.
  for (auto& c : std::vector<Case>{{"k3y-s3cr\n", 0600, true},
                                   {"k3y-s3cr", 0400, true},
                                   {"k3y-s3cr", 0640, false},   // group may read it
                                   {"k3y-s3cr", 0604, false},   // anyone may read it
                                   {"short", 0600, false},
                                   {"k3y-s3cr9", 0600, false},
                                   {"k3y s3cr", 0600, false},
                                   {"", 0600, false}}) {
    // The mode is printed in decimal, so 0600 shows up as 384 in a failure message.
    SCOPED_TRACE(c.content + " " + std::to_string(c.mode));
    // Starts each case from no file; a leftover with mode 0400 could not be opened for writing by
    // an ordinary user.
    std::filesystem::remove(dir / "secret");
    // The chmod that follows sets the exact bits. A mode given at creation is cut by the umask:
    // under 077, a 0640 file would come out as 0600 and the case would test something else.
    WriteFile(dir / "secret", c.content, c.mode);
    ::chmod((dir / "secret").c_str(), c.mode);
    auto s = ReadAdbSecret((dir / "secret").string());
    // The file belongs to whoever runs the test, so the usable cases yield a secret just under
    // root. For another user the expectation is none throughout.
    EXPECT_EQ(s.has_value(), c.usable && ::geteuid() == 0);
    if (s) EXPECT_EQ(*s, "k3y-s3cr");
  }
  EXPECT_FALSE(ReadAdbSecret((dir / "missing").string()));
}

// SetUp names a path in a fresh directory and this test writes nothing there, so the server has no
// secret from which a valid code could follow.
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
  // The middle sizes sit exactly on the cap and one byte above it, where an off-by-one would show:
  // at LOG_TAIL_BYTES + 1 just the first byte may be dropped.
  for (auto c : std::vector<Case>{{0, 0}, {10, 10}, {LOG_TAIL_BYTES, LOG_TAIL_BYTES},
                                  {LOG_TAIL_BYTES + 1, LOG_TAIL_BYTES}, {3 * LOG_TAIL_BYTES, LOG_TAIL_BYTES}}) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'x');
    // Neighbouring bytes differ, and the i / 1000 term shifts the 26-letter cycle by one each 1000
    // bytes, so a tail cut at a wrong offset does not look right by chance. For instance, i = 1000
    // gives 7001 % 26 = 7, an 'h', where the plain cycle would give 'g'.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    WriteFile(dir / "corvane.log", content);
    auto tail = ReadLogTail((dir / "corvane.log").string());
    ASSERT_TRUE(tail) << tail.error().text;
    EXPECT_EQ(tail->size(), c.answered);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole log buffers.
    EXPECT_TRUE(*tail == content.substr(c.size - c.answered)) << "must be the last bytes";
  }
  auto missing = ReadLogTail((dir / "nope.log").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, (dir / "nope.log").string() + " not found !!!");
}

TEST_F(LocalApiTest, LogAndComponentCheckReadTheWorkspaceOfTheEnvironment) {
  {
    // The block ends this setting before the next ScopedEnv begins. A variable that is set but
    // empty counts as no workspace.
    ScopedEnv ws("CORVANE_WORKSPACE", "");
    EXPECT_EQ(Server().Handle(Post("/api/get-log", "")).body, "workspace not found");
    EXPECT_EQ(Server().Handle(Post("/api/get-log", "")).status, 400);
    EXPECT_EQ(Server().Handle(Post("/api/verify-component", "")).body, "workspace not found");
  }
  // This is the directory itself, while the fixture's Settings.Workspace is its "ws" child. The
  // paths expected below show that these handlers follow the environment, and the one server sees
  // the new value, so it is read per request.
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
  // The answer is 200 although both components are missing: the findings are in the text, one line
  // each with no newline at the end.
  EXPECT_EQ(v.body, "check bash error: " + bin + "/bash not found\ncheck busybox error: " + bin + "/busyboxzn not found");

  std::filesystem::create_directories(bin);
  // Empty files are enough, because the fake runner executes nothing; they just have to be found.
  WriteFile(bin + "/bash", "", 0755);
  WriteFile(bin + "/busyboxzn", "", 0755);
  // bash succeeds and busyboxzn fails, which shows that each gets its own verdict.
  fake_.answer = [](auto& argv) { return argv[0].ends_with("busyboxzn") ? Exit(127) : Exit(0); };
  v = Server().Handle(Post("/api/verify-component", ""));
  EXPECT_EQ(v.body, "check bash ok\ncheck busybox error: exit status 127");
  auto argvs = fake_.Argvs();
  // Two calls over both requests also prove that the first one, with the files missing, ran
  // nothing.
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
    // The expected return value: whether the text was written, not whether a usable script is in
    // place.
    bool written;
    unsigned mode_after;
  };
  // Other text is replaced whatever it is, even a longer version of the built-in one, and the
  // file's runnable mode is kept: 0700 stays 0700. In the last case the text already matches, so
  // nothing is written and the result is false, but 0640 is still raised to 0755.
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
    // The mask keeps the permission and special bits and cuts off the file type that st_mode also
    // holds.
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
  // Runs the installed file for real instead of through a fake runner, so the machine needs the
  // interpreter the script names.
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
  // Takes the headers by value and adds the Host, so the rows list just what sets them apart.
  // Header names are given in lower case.
  auto post = [&](std::string path, std::string body, H h) {
    h["host"] = host;
    return Request{"POST", std::move(path), {}, std::move(body), std::move(h)};
  };
  auto get = [&](std::string path, H h) {
    h["host"] = host;
    return Request{"GET", std::move(path), {}, "", std::move(h)};
  };
  // Without browser headers a request passes as a tool's, even when it calls the box by name. With
  // them, the origin must be listed or match the Host, and the Host must be an address, localhost
  // or a listed name. A foreign name pointed at the box matches its own origin and is still
  // refused for that reason. A cross-site mark overrules the page's own origin but not a listed
  // one.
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
  // A separate server is needed, as the fixture's has no allowed origins.
  Settings s;
  // The trailing slash is there on purpose: browsers send the origin without it, and the two must
  // still match. The malformed entry must not spoil the good one.
  s.AllowedOrigins = {"http://tools.lan:8080/", "bad entry"};
  s.Run = fake_.Runner();
  s.AdbSecretFile = (dir_ / "adb-secret").string();
  LocalHttpServer server(s);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Clear();
    Response r = server.Handle(c.req);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Checked on accepted answers as well, so no reply here invites a browser to reach into the
    // private network.
    EXPECT_TRUE(r.Header("Access-Control-Allow-Private-Network").empty());
    if (c.status == 403) {
      // The prefix tells this refusal from the 403 "invalid code" of /start_adbd, which would mean
      // that the request had got as far as its handler.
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
    // nullopt stands for a list that cannot be read, which differs from a readable list without
    // devices.
    std::optional<std::set<std::string>> devices;
  };
  // A VLAN id adds a device next to its card: "20" on eth2 gives eth2 and eth2.20, while "0" adds
  // none. The pair "10,20" on enp1s0 gives enp1s0.10 and enp.10.20. Keys match in whatever case,
  // and entries with an empty or missing card name are skipped. One card name of the wrong type
  // rejects the whole list.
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
    // Once this holds, a readable r means that c.devices has a value, so dereferencing it below is
    // defined.
    ASSERT_EQ(r.has_value(), c.devices.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.devices);
    }
  }
}

TEST(UplinkTest, LineDevicesByName) {
  // The name has to begin with "wan" or "ppp": br-wan contains "wan" further on and wlan0 merely
  // resembles it.
  for (auto [name, line] : std::vector<std::pair<std::string, bool>>{
           {"wan1", true}, {"wan", true}, {"ppp0", true}, {"ppp12", true}, {"eth3", false}, {"lo", false},
           {"br-wan", false}, {"wlan0", false}}) {
    EXPECT_EQ(IsLineDevice(name), line) << name;
  }
}

// Where the line devices come from: the daemon first (joined by a line file
// it has not taken yet), then the line file, then its last-good copy.
TEST(UplinkTest, LookUpTakesTheDaemonThenTheFileThenItsCopy) {
  using Devices = std::set<std::string>;
  struct Case {
    const char* name;
    std::optional<Devices> daemon;    // none: the daemon is away
    std::optional<std::string> file;  // none: missing
    std::optional<std::string> last_good;
    UplinkSource from;
    Devices devices;
  };
  // Cut off inside a string, so it cannot be parsed; it stands for a half-written file.
  const std::string garbled = R"([{"cardName":"eth)";
  // The daemon's answer is joined with the line file but not with the last-good copy, so eth9
  // stays out of the second case. An empty list is a valid answer: with "[]" in the file the copy
  // is not consulted. Missing and garbled files both pass the search on to the next source.
  std::vector<Case> cases = {
      {"daemon and file", Devices{"wan1", "eth1"}, R"([{"cardName":"eth3"}])", std::nullopt, UplinkSource::Daemon,
       {"wan1", "eth1", "eth3"}},
      {"daemon ahead of a missing file", Devices{"ppp2", "eth2"}, std::nullopt, R"([{"cardName":"eth9"}])",
       UplinkSource::Daemon, {"ppp2", "eth2"}},
      {"daemon ahead of a garbled file", Devices{"eth2"}, garbled, std::nullopt, UplinkSource::Daemon, {"eth2"}},
      {"daemon away, file present", std::nullopt, R"([{"cardName":"eth3","vlanID":"7"}])", std::nullopt,
       UplinkSource::LineFile, {"eth3", "eth3.7"}},
      {"daemon away, no lines", std::nullopt, "[]", R"([{"cardName":"eth9"}])", UplinkSource::LineFile, {}},
      {"daemon away, file missing", std::nullopt, std::nullopt, R"([{"cardName":"eth2"}])", UplinkSource::LastGood,
       {"eth2"}},
      {"daemon away, file garbled", std::nullopt, garbled, R"([{"cardName":"eth4"}])", UplinkSource::LastGood,
       {"eth4"}},
      {"nothing readable", std::nullopt, garbled, std::nullopt, UplinkSource::None, {}},
      {"nothing at all", std::nullopt, std::nullopt, garbled, UplinkSource::None, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UplinkReaders r;
    r.LineFile = (dir / "platform-config.json").string();
    r.LastGoodFile = (dir / "last-good-config.json").string();
    // A file that the case leaves out is not created, so "missing" really means absent and not
    // empty.
    if (c.file) WriteFile(r.LineFile, *c.file);
    if (c.last_good) WriteFile(r.LastGoodFile, *c.last_good);
    r.Daemon = [&]() -> qel::Result<Devices> {
      if (c.daemon) return *c.daemon;
      return qel::Fail("the daemon cannot be reached");
    };
    UplinkView v = LookUpUplinks(r);
    EXPECT_EQ(v.From, c.from);
    EXPECT_EQ(v.Devices, c.devices);
    // With no source left, Why has to name the daemon's failure, so that the reason can be found.
    if (c.from == UplinkSource::None) {
      EXPECT_NE(v.Why.find("the daemon cannot be reached"), std::string::npos) << v.Why;
    }
  }
}

// The served devices over a run of looks, by interface index: a line's
// port, its VLAN device and wan devices are refused; when nothing can be
// read only loopback and the devices known not to be lines are served; a
// port renamed by hand stays refused while its line is there.
TEST(UplinkTest, GateServesByIndexAndFailsClosed) {
  using Links = std::map<unsigned, std::string>;
  using Names = std::set<std::string>;
  auto view = [](UplinkSource from, Names devices) { return UplinkView{from, std::move(devices), ""}; };
  const UplinkView none = view(UplinkSource::None, {});
  // Keyed by interface index, which stays with a device when it is renamed; the gate's memory
  // depends on that.
  Links links = {{1, "lo"}, {2, "eth0"}, {3, "eth1"}, {4, "eth2"}, {5, "eth2.20"}, {6, "wan3"}};
  struct Step {
    const char* name;
    // The steps share one links map and one gate, so changes add up and the order of the steps
    // matters. An empty function leaves the links as they were.
    std::function<void()> change;  // of the links, before the look
    UplinkView view;
    Names served;
  };
  // The first look clears lo and eth0. With no source, those two stay served, while lan5, which
  // appears then, waits for a list that does not name it. The daemon's list then clears eth2,
  // eth2.20 and lan5, and refuses eth1 and wan3.
  std::vector<Step> steps = {
      {"file present", nullptr, view(UplinkSource::LineFile, {"eth1", "eth2", "eth2.20", "wan3"}), {"lo", "eth0"}},
      {"file missing, nothing else", nullptr, none, {"lo", "eth0"}},
      {"a new device while nothing is known", [&] { links[7] = "lan5"; }, none, {"lo", "eth0"}},
      {"daemon list ahead of the file", nullptr, view(UplinkSource::Daemon, {"eth1", "wan3"}),
       {"lo", "eth0", "eth2", "eth2.20", "lan5"}},
      {"port renamed by hand", [&] { links[3] = "lan7"; }, view(UplinkSource::Daemon, {"eth1", "wan3"}),
       {"lo", "eth0", "eth2", "eth2.20", "lan5"}},
      {"renamed port, daemon away", nullptr, none, {"lo", "eth0", "eth2", "eth2.20", "lan5"}},
      {"a wan device by name, whatever the lines", [&] { links[8] = "wan9"; },
       view(UplinkSource::LastGood, {"eth1"}), {"lo", "eth0", "eth2", "eth2.20", "lan5"}},
      {"the line removed", nullptr, view(UplinkSource::Daemon, {"wan3"}),
       {"lo", "eth0", "eth2", "eth2.20", "lan5", "lan7"}},
      {"a device that went", [&] { links.erase(2); }, none, {"lo", "eth2", "eth2.20", "lan5", "lan7"}},
  };
  // In the later steps index 3 turns from eth1 into lan7 and stays refused while eth1 is still
  // listed; it is served once the daemon's list drops eth1. wan9 is refused for its name although
  // the list holds just eth1. When index 2 goes, what was cleared before is still served without a
  // source.
  UplinkGate gate;
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) step.change();
    Names served;
    // at() throws for an index that is not in links, so a gate that still returned the vanished
    // device would fail the test here.
    for (unsigned i : gate.Served(links, step.view)) served.insert(links.at(i));
    EXPECT_EQ(served, step.served);
  }

  // Garbled from the start: loopback alone, even with a line file later
  // garbled again; a line named "lo" refuses it while it is named.
  UplinkGate fresh;
  // Index 1 is lo. This gate has seen no readable list, so it has no other device it knows not to
  // be a line.
  std::set<unsigned> lo_only = {1};
  EXPECT_EQ(fresh.Served(links, none), lo_only);
  UplinkGate open(true);
  // links holds seven devices by now: six at the start, two added and one erased. Even eth1 and
  // lo, both named as lines, are among those served.
  EXPECT_EQ(open.Served(links, view(UplinkSource::Daemon, {"eth1", "lo"})).size(), links.size())
      << "-allow-line-devices serves every device";
}

// ---------------------------------------------------------------- command line

TEST(CommandLineTest, VersionPrintsAndStartsNothing) {
  const std::string bin = qel::testing::BinDir() + "/corvane-localapi";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // -v wins over valid options before or after it, but the command line must still parse: a bad
  // port, an unknown option or an option without its value ends with status 2 and prints nothing
  // to standard output.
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
    // Starts the real program with an argument list. It has to exit by itself in each of these
    // cases, as a version call that went on to serve would not return.
    auto r = qel::util::RunArgv(argv);
    EXPECT_EQ(r.status, c.status) << argv.back();
    EXPECT_EQ(r.out, c.out);
  }
}

// ---------------------------------------------------------------- over a socket

size_t Collect(char* p, size_t s, size_t n, void* out) {
  // libcurl may deliver one answer in several pieces, without a terminating zero, so each piece is
  // appended by its length.
  static_cast<std::string*>(out)->append(p, s * n);
  // libcurl takes another count as a failed write and aborts the transfer.
  return s * n;
}

TEST_F(LocalApiTest, ListenerServesRoutesHeadersAndStartsTheApplyAfterTheAnswer) {
  fake_.answer = [](auto&) { return Exit(0); };
  HttpListener l(Server());
  // Port 0 lets the kernel choose a free port, which Port() then reports, so test runs do not
  // collide.
  ASSERT_TRUE(l.Start(0));
  ASSERT_GT(l.Port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(l.Port());

  CURL* c = curl_easy_init();
  std::string body, headers;
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/config-net").c_str());
  // Setting the fields also makes this a POST. libcurl keeps just the pointer, and the literal
  // outlives the transfer.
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
  // The answer can arrive before the applying run has started, so the second call is waited for
  // instead of expected at once.
  ASSERT_TRUE(qel::testing::WaitFor([&] { return fake_.Argvs().size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(fake_.Argvs()[1], (std::vector<std::string>{"znnetconf.sh", "dhcp", "-n", "eth1"}));

  auto v = qel::testing::HttpRequest("GET", base + "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "v0.0.0-dev");
  // One byte over the limit must answer 413, not the 400 that a body without valid JSON gets.
  auto big = qel::testing::HttpRequest("POST", base + "/api/ping-nic", std::string(MAX_BODY_BYTES + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(qel::testing::HttpRequest("GET", base + "/").status, 404);

  HttpListener second(Server());
  EXPECT_FALSE(second.Start(l.Port())) << "a port in use cannot be opened";
}

// A line on the loopback device makes it an uplink: the listener stops
// listening there (the kernel refuses the connection, no route runs), and
// serves it again when the line goes; the same when the daemon names it
// while the file does not; and with nothing readable loopback is served.
TEST(ListenerTest, ConnectionsOnAnUplinkAreRefusedAtConnect) {
  // Neither the files nor the daemon's socket exist yet, so the listener starts with no source for
  // the lines.
  TempDir dir;
  auto lines = dir / "platform-config.json";
  const std::string sock = (dir / "networkd.sock").string();
  FakeRunner fake;
  Settings s;
  s.LineConfigFile = lines.string();
  s.LastGoodLineConfigFile = (dir / "last-good-config.json").string();
  s.DaemonSocket = sock;
  s.Run = fake.Runner();
  LocalHttpServer server(s);
  HttpListener l(server);
  ASSERT_TRUE(l.Start(0));
  std::string url = "http://127.0.0.1:" + std::to_string(l.Port()) + "/api/config-net";
  const std::string body = R"({"mode":"dhcp","nic":"eth1"})";
  // Asks the listener which devices it has sockets on, which follows changes of the sources with
  // some delay; hence the waits below.
  auto lo_listened = [&] {
    auto d = l.Devices();
    return std::find(d.begin(), d.end(), "lo") != d.end();
  };
  EXPECT_TRUE(lo_listened()) << "nothing readable: loopback only";
  WriteFile(lines, R"([{"cardName":"lo","usePhysical":true}])");
  ASSERT_TRUE(qel::testing::WaitFor([&] { return !lo_listened(); }, std::chrono::seconds(10)));
  auto refused = qel::testing::HttpRequest("POST", url, body, "", 2000);
  // Status 0 means that no HTTP answer came at all, as opposed to a 403 from a route.
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_TRUE(fake.Argvs().empty()) << "no route may run";

  WriteFile(lines, "[]");
  ASSERT_TRUE(qel::testing::WaitFor([&] { return lo_listened(); }, std::chrono::seconds(10)));
  EXPECT_EQ(qel::testing::HttpRequest("POST", url, body, "", 5000).status, 200);

  {
    // The daemon runs a line on it that the file does not hold.
    qel::testing::StandInHttpServer daemon(
        sock, {"200 OK", R"({"code":0,"data":{"lines":[{"number":1,"cardName":"lo","ifname":"lo","devices":["lo"]}]}})"});
    // The daemon listens for the length of this block, and leaving it is what takes the daemon
    // away for the last part. Meanwhile the line file still says "[]", so the refusal can come
    // just from the daemon's list.
    ASSERT_TRUE(daemon.Ok());
    ASSERT_TRUE(qel::testing::WaitFor([&] { return !lo_listened(); }, std::chrono::seconds(10)));
    EXPECT_EQ(qel::testing::HttpRequest("POST", url, body, "", 2000).status, 0);
    EXPECT_NE(daemon.RequestLines().front().find("GET /report/lines?view=devices "), std::string::npos);
  }
  // Daemon away, file gone, no copy: fail closed, loopback still served.
  std::filesystem::remove(lines);
  // lo was refused as a line a moment ago, yet with no source left it is served again, so the box
  // can still reach its own console.
  ASSERT_TRUE(qel::testing::WaitFor([&] { return lo_listened(); }, std::chrono::seconds(10)));
  // The listener stops first, so no further request can start a background run while the next line
  // waits for them.
  l.Stop();
  server.WaitBackground();
}

// Connects from source to the listener on 127.0.0.1 (a blocking connect:
// the kernel completes it before the listener accepts); -1 on failure.
int ConnectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the source port is 0 and the kernel picks one; just the source address is fixed.
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// "GET /version" from source: the answer's status line, "" when none.
std::string GetVersionFrom(const std::string& source, int port) {
  int fd = ConnectFrom(source, port);
  if (fd < 0) return "";
  // Bounds the wait, so a server that holds the connection without answering gives "" after five
  // seconds instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  // MSG_NOSIGNAL turns a write to a reset connection into an error; the default SIGPIPE would end
  // the whole test program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end find returns npos and the whole answer is kept, so an empty answer stays
  // "".
  return answer.substr(0, answer.find("\r\n"));
}

// Whether the listener reset the connection (it was refused).
bool WasReset(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a glance: an idle connection that is still held has nothing to
  // report. poll signals errors and hang-ups without being asked for them.
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // An orderly close reads as 0 bytes and does not count as a reset. Reading the error also clears
  // it, so a second call on the same socket would answer false.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// Bursts of idle connections from several LAN addresses (127.0.0.2 and up
// stand for them), below, at and above the limits, against one listener:
// those within the limits are held, the rest reset at once; the box's own
// request is served while the burst is held, and the LAN again once it
// is closed.
TEST_F(LocalApiTest, BurstsPastTheLimitsAreRefusedAndTheServerStaysServing) {
  HttpListener l(Server());
  ASSERT_TRUE(l.Start(0));
  const int port = l.Port();
  struct Case {
    // Sockets are dealt out in turn: 63 over 4 addresses gives 16, 16, 16 and 15, and 65 over 5
    // gives 13 each, so the cases press on either the limit per address or the total.
    unsigned sockets, addresses;
  } cases[] = {{15, 1}, {16, 1}, {17, 1}, {63, 4}, {64, 4}, {65, 5}, {200, 20}};
  const std::string ok = "HTTP/1.1 200 OK";
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sockets) + " sockets from " + std::to_string(c.addresses) + " addresses");
    std::vector<unsigned> per_address(c.addresses, 0);
    std::vector<int> fds;
    for (unsigned i = 0; i < c.sockets; ++i) {
      const unsigned a = i % c.addresses;
      ++per_address[a];
      int fd = ConnectFrom("127.0.0." + std::to_string(2 + a), port);
      ASSERT_GE(fd, 0) << "connect " << i;
      fds.push_back(fd);
    }
    unsigned held = 0;
    // Each address contributes at most its own limit, and the sum is then cut to the total. Which
    // sockets are refused depends on timing, but the number held does not.
    for (unsigned n : per_address) held += std::min(n, MAX_CONNECTIONS_PER_ADDRESS);
    held = std::min(held, MAX_CONNECTIONS);
    EXPECT_TRUE(qel::testing::WaitFor([&] { return l.Held().first == held; }, std::chrono::seconds(10)))
        << "held " << l.Held().first << ", expected " << held;
    // A reset is read once: each socket's is kept.
    std::vector<bool> was_reset(fds.size(), false);
    size_t reset = 0;
    EXPECT_TRUE(qel::testing::WaitFor(
        [&] {
          // Goes over the sockets not yet seen as reset on each try, so the count grows as the
          // refusals arrive. Held() being right is not enough, since the clients must notice the
          // refusal too.
          for (size_t i = 0; i < fds.size(); ++i)
            if (!was_reset[i] && WasReset(fds[i])) was_reset[i] = true, ++reset;
          return reset == c.sockets - held;
        },
        std::chrono::seconds(10)))
        << reset << " reset, expected " << c.sockets - held;
    EXPECT_EQ(GetVersionFrom("127.0.0.1", port), ok) << "the box's own request while the burst is held";
    for (int fd : fds) ::close(fd);
    // Waits for both counts, LAN first and own second, to fall to zero. Places still taken would
    // distort the request below and the next case.
    EXPECT_TRUE(qel::testing::WaitFor([&] { return l.Held() == std::pair<unsigned, unsigned>{0, 0}; },
                                      std::chrono::seconds(10)));
    EXPECT_EQ(GetVersionFrom("127.0.0.2", port), ok) << "the LAN once the burst is gone";
    // That request's place is given back when the server has closed it.
    EXPECT_TRUE(qel::testing::WaitFor([&] { return l.Held() == std::pair<unsigned, unsigned>{0, 0}; },
                                      std::chrono::seconds(10)));
  }

  // The box's own connections have a budget of their own: past it they are
  // refused, and the LAN is still served.
  std::vector<int> own;
  // The "<=" opens one connection more than the budget allows.
  for (unsigned i = 0; i <= MAX_OWN_CONNECTIONS; ++i) own.push_back(ConnectFrom("127.0.0.1", port));
  EXPECT_TRUE(qel::testing::WaitFor([&] { return l.Held().second == MAX_OWN_CONNECTIONS; }, std::chrono::seconds(10)));
  EXPECT_EQ(GetVersionFrom("127.0.0.9", port), ok);
  for (int fd : own) ::close(fd);
  EXPECT_TRUE(qel::testing::WaitFor([&] { return l.Held().second == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(GetVersionFrom("127.0.0.1", port), ok);
}

}  // namespace
}  // namespace corvane::localapi
