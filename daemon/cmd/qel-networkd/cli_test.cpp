// Runs the real qel-networkd binary inside the test sandbox, where the fixed
// paths (/opt/zuno, /run, /etc) are private to the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/testsupport.h"
#include "support/user_client.h"
#include "util/cmd.h"

// Handed to posix_spawn, so a daemon started by a test sees the PATH and NOTIFY_SOCKET that the
// test has set.
extern char** environ;

namespace qel::cmd {
namespace {

namespace fs = std::filesystem;
const std::string kConf = "/opt/zuno/qel-network/conf/appconfig.json";
// A configuration that passes verification; the addresses in it are all loopback. Tests derive bad
// ones from it by deleting or adding a key.
const std::string kValid =
    R"({"marvixHost":"http://127.0.0.1:9","marvixAuth":"Bearer t","testV4Servers":["127.0.0.1"],"testV6Servers":["::1"]})";

std::string Bin() { return testing::BinDir() + "/qel-networkd"; }

// What serve logs once everything it started has ended: the main thread
// alone, and in a ThreadSanitizer build the sanitizer's own thread besides.
#ifdef __SANITIZE_THREAD__
const std::string kStoppedLine = "Service stopped, threads running: 2\n";
#else
const std::string kStoppedLine = "Service stopped, threads running: 1\n";
#endif

// Runs the binary to its end and returns exit status and both outputs. It suits commands that
// finish by themselves; a serve that keeps running needs Daemon below.
util::CmdResult RunBin(std::vector<std::string> args) {
  args.insert(args.begin(), Bin());
  return util::RunArgv(args);
}

// The configuration is written anew before each test, so one that edits or removes the file does
// not disturb the next.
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
  // The surplus word does not make the command fail.
  EXPECT_EQ(RunBin({"verify-appconf", "ignored"}).status, 0);
  // The appconfig edits do not validate, so a required key can be deleted with status 0. The
  // verify command is what reports the loss.
  ASSERT_EQ(RunBin({"appconfig", "delete", "--key", "marvixAuth"}).status, 0);
  auto ver = RunBin({"verify-appconf"});
  EXPECT_EQ(ver.status, 1);
  EXPECT_EQ(util::TrimSpace(ver.err), "auth is invalid");
}

TEST_F(Cli, VerifyRefusesACheckIntervalOutOfRange) {
  // Set stores the 2 although it is below the lower limit of 5; the refusal comes from verify.
  // With 10, inside 5 to 3600, the same command passes.
  ASSERT_EQ(RunBin({"appconfig", "set", "--key", "connCheckIntervalSec", "--value", "2", "--type", "int"}).status, 0);
  auto bad = RunBin({"appconfig", "verify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(util::TrimSpace(bad.err), "invalid connCheckIntervalSec value: 2, accepted 5 to 3600 seconds");
  ASSERT_EQ(RunBin({"appconfig", "set", "--key", "connCheckIntervalSec", "--value", "10", "--type", "int"}).status, 0);
  EXPECT_EQ(RunBin({"appconfig", "verify"}).status, 0);
}

TEST_F(Cli, VerifyRefusesAMetricsTextfileOutsideAnExistingDirectory) {
  struct Case {
    std::string path;
    std::string error;  // "" when accepted
  };
  // Needed by two cases: the one that names the directory itself and the one that names a file in
  // it. That file does not exist and is accepted all the same, as only its directory has to be
  // there.
  std::filesystem::create_directories("/run/qel-cli-textfile");
  const std::vector<Case> cases = {
      {"qel.prom", "invalid metricsTextfile value: \"qel.prom\", not an absolute path"},
      {"/run/qel-cli-missing/qel.prom",
       "invalid metricsTextfile value: \"/run/qel-cli-missing/qel.prom\", the directory /run/qel-cli-missing does "
       "not exist"},
      {"/run/qel-cli-textfile", "invalid metricsTextfile value: \"/run/qel-cli-textfile\", a directory, not a file"},
      {"/run/qel-cli-textfile/qel.prom", ""},
      {"", ""},  // off
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RunBin({"appconfig", "set", "--key", "metricsTextfile", "--value", c.path, "--type", "string"}).status, 0);
    auto r = RunBin({"appconfig", "verify"});
    // An empty error text stands for an accepted value, so it selects status 0 and also an empty
    // error output.
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << c.path;
    EXPECT_EQ(util::TrimSpace(r.err), c.error) << c.path;
  }
  std::filesystem::remove_all("/run/qel-cli-textfile");
}

// A daemon process started in the background with its output in a file.
struct Daemon {
  // Positive while a child is still to be waited for. Wait and ExitWithin set it back to -1 once
  // the child is reaped, so the destructor does not signal a number that may belong to another
  // process by then.
  pid_t pid = -1;
  std::string logPath;
  explicit Daemon(const std::string& log, std::vector<std::string> extra = {}) : logPath(log) {
    std::vector<std::string> args = {Bin(), "serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers are taken after the last insertion into args; a vector that grows afterwards
    // would move its strings and leave them dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard error goes to the log file, emptied first, which is where the tests look for log
    // lines. Standard output is dropped.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Sends the signal and blocks until the process has ended. Without a process the result is -1.
  int Stop(int sig = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    return Wait();
  }
  int Wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    // Death by a signal gives -1, so a crash while stopping is not mistaken for exit status 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // A failed ASSERT leaves the test early. Killing the daemon here keeps it from holding the pid
  // lock and the listeners against the next test.
  ~Daemon() {
    if (pid > 0) Stop(SIGKILL);
  }
};

// The environment check calls systemctl; this sandbox has no service
// manager, so a stand-in that succeeds goes first in PATH.
void FakeSystemctl(const testing::TempDir& dir) {
  testing::WriteFile(dir / "systemctl", "#!/bin/sh\nexit 0\n", 0755);
  std::string path = dir.path().string() + ":" + std::getenv("PATH");
  // Changes the environment of the test process itself, which the daemon inherits. It is not put
  // back; each later call puts its own directory in front of the earlier ones.
  setenv("PATH", path.c_str(), 1);
}

TEST_F(Cli, ServeAnswersHoldsThePidLockAndStopsCleanly) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  Daemon d((dir / "d1.log").string(), {"--machine-id", "m-1"});
  // The daemon needs time to open its socket, so the version is asked repeatedly, for at most 20
  // seconds. If it never answers, the log is shown.
  ASSERT_TRUE(testing::WaitFor([] { return testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status == 200; },
                               std::chrono::seconds(20)))
      << testing::ReadFile(d.logPath);
  auto r = testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock");
  EXPECT_EQ(r.body, R"({"code":0,"data":"0.7.9"})");
  auto tcp = testing::HttpRequest("GET", "http://127.0.0.1:5679/version");
  EXPECT_EQ(tcp.status, 200) << tcp.error;
  // Over TCP only root is served; another local user is told why not.
  testing::UserClient nobody({.host = "127.0.0.1", .port = 5679,
                              .send = "POST /debuglog/on HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              .read_answer = true});
  std::string refused = nobody.Answer();
  // The first 12 characters are the protocol version and the status code.
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 403") << refused;
  EXPECT_NE(refused.find("permission denied: over TCP the control API serves only root on this host"),
            std::string::npos) << refused;
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/debuglog/on", "", "/run/qel-networkd.sock").body, R"({"code":0})");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(kConf))["enableDebugLog"], true);
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/debuglog/off", "", "/run/qel-networkd.sock").body, R"({"code":0})");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(kConf))["enableDebugLog"], false);
  // Routes match exactly: with a slash at the end, "/version/" is not found.
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/version/", "", "/run/qel-networkd.sock").status, 404);
  // The reconciler registered its operations on "start".
  auto desire = testing::HttpRequest("GET", "http://localhost/reconcile/desire", "", "/run/qel-networkd.sock");
  EXPECT_EQ(desire.status, 200);
  EXPECT_EQ(nlohmann::json::parse(desire.body)["data"].size(), 1u) << desire.body;  // just the root

  std::string pid = testing::ReadFile("/run/qel-networkd.pid");
  // The pid file holds the bare number without a line end, so the texts can be compared whole.
  EXPECT_EQ(pid, std::to_string(d.pid));

  // A second daemon fails at the lock and leaves the first one's pid alone.
  Daemon second((dir / "d2.log").string());
  // The second daemon has to give up by itself, so it is waited for and not signalled.
  EXPECT_NE(second.Wait(), 0);
  EXPECT_NE(testing::ReadFile(dir / "d2.log").find("Can not lock pid file: /run/qel-networkd.pid"), std::string::npos);
  // A start that fails at the lock must not have emptied or overwritten the file before trying it.
  EXPECT_EQ(testing::ReadFile("/run/qel-networkd.pid"), pid);

  // "status" asks the running daemon; without lines it shows the header.
  auto status = RunBin({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // With no lines configured the output still begins with the column header; its first 12
  // characters are compared.
  EXPECT_EQ(status.out.substr(0, 12), "NUM  DEVICE ") << status.out;
  auto statusJson = RunBin({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(statusJson.out)["data"]["Version"], "0.7.9") << statusJson.out;

  EXPECT_EQ(d.Stop(SIGTERM), 0);
  // With the daemon gone, the command turns the failed connection into a message that names the
  // socket, and exits with 1.
  auto noDaemon = RunBin({"status"});
  EXPECT_EQ(noDaemon.status, 1);
  EXPECT_EQ(noDaemon.err, "can not reach qel-networkd on /run/qel-networkd.sock: is it running?\n");
  // The file outlives the daemon. Its presence alone must not block a start, which the third
  // daemon below proves.
  EXPECT_TRUE(fs::exists("/run/qel-networkd.pid"));
  std::string log = testing::ReadFile(d.logPath);
  EXPECT_NE(log.find("]-[I]-[    main]: Start qel-networkd Service, Version: 0.7.9"), std::string::npos);
  EXPECT_NE(log.find("MachineID: m-1"), std::string::npos);
  EXPECT_NE(log.find("EventQueue stopped"), std::string::npos);
  // Every thread it started was stopped before it returned.
  EXPECT_NE(log.find(kStoppedLine), std::string::npos) << log;

  // The next start reuses the pid file.
  Daemon again((dir / "d3.log").string());
  ASSERT_TRUE(testing::WaitFor([] { return testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status == 200; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(testing::ReadFile("/run/qel-networkd.pid"), std::to_string(again.pid));
  // SIGINT has to end the daemon as cleanly as SIGTERM did above.
  EXPECT_EQ(again.Stop(SIGINT), 0);
}

// Under systemd (Type=notify) the daemon says when it is ready, by then
// answering its API, and when it stops.
TEST_F(Cli, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  // The programs the daemon runs do not get the service manager's socket.
  const std::string childEnv = (dir / "child-env").string();
  testing::WriteFile(dir / "systemctl", "#!/bin/sh\necho \"${NOTIFY_SOCKET:-none}\" >>" + childEnv + "\nexit 0\n", 0755);
  const std::string sockPath = (dir / "notify.sock").string();
  // A datagram socket keeps messages apart, so one recv returns exactly one notification. It is
  // bound before the daemon starts, or the first message would have nowhere to go.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sockPath.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // A notification that never comes ends the recv after 20 seconds and shows up as "(nothing)"
  // instead of hanging the test.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto next = [&] {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
  };

  setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
  Daemon d((dir / "notify.log").string());
  // The daemon received its copy of the environment at the spawn. Removing the variable now keeps
  // it from the programs and daemons that are started later.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next(), "READY=1") << testing::ReadFile(d.logPath);
  // Asked once, without polling: after READY=1 the API has to answer at once.
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status, 200);
  // Signalled by hand and not through Stop, so that the STOPPING message can be read before the
  // exit is waited for.
  kill(d.pid, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(d.Wait(), 0);
  close(fd);
  std::string seen = testing::ReadFile(childEnv);
  // An empty record would let the next check pass without having shown anything.
  ASSERT_FALSE(seen.empty()) << "the daemon ran no systemctl";
  EXPECT_EQ(seen.find(sockPath), std::string::npos) << seen;
}

// Polls every 20 ms instead of blocking, so a daemon that hangs while stopping fails the test. The
// result is the exit status, 128 plus the signal number (137 for SIGKILL), or -2 when the limit
// has passed. In that last case pid is kept, and the destructor kills and reaps the process.
int ExitWithin(Daemon& d, std::chrono::seconds limit) {
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(d.pid, &st, WNOHANG);
    if (r == d.pid) {
      d.pid = -1;
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -2;  // still running
}

TEST_F(Cli, StopsPromptlyAndCleanlyWhileRequestsArrive) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  // Stopping under load depends on timing, so it is tried three times, the last time with debug
  // logging on from the start.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string logPath = (dir / ("stop" + std::to_string(round) + ".log")).string();
    Daemon d(logPath, round == 2 ? std::vector<std::string>{"--debug"} : std::vector<std::string>{});
    ASSERT_TRUE(testing::WaitFor([] {
      return testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status == 200;
    }, std::chrono::seconds(20))) << testing::ReadFile(logPath);

    // Clients keep asking over both listeners while the daemon stops.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, i] {
        // The client number picks both the path and the listener: 0 and 2 use the socket, 1 and 3
        // use TCP. The number of clients must not exceed the number of paths. Clients 2 and 3 keep
        // switching the debug log in opposite directions meanwhile.
        const char* paths[] = {"/version", "/reconcile/real", "/debuglog/on", "/debuglog/off"};
        while (!stop) {
          auto r = i % 2 ? testing::HttpRequest("GET", std::string("http://127.0.0.1:5679") + paths[i], "", "", 2000)
                         : testing::HttpRequest("GET", std::string("http://localhost") + paths[i], "",
                                                "/run/qel-networkd.sock", 2000);
          // Failed requests are simply not counted, since they are expected once the daemon is
          // going down.
          if (r.status == 200) ++answered;
        }
      });
    // More than 20 answers show that the clients are truly at work before the signal is sent.
    ASSERT_TRUE(testing::WaitFor([&] { return answered > 20; }, std::chrono::seconds(10)));
    kill(d.pid, SIGTERM);
    int status = ExitWithin(d, std::chrono::seconds(10));
    // Set only after the daemon has ended or the limit has passed, so requests keep arriving
    // during the whole stop. The threads use local variables by reference and have to be joined
    // before the round ends.
    stop = true;
    for (auto& t : clients) t.join();
    std::string log = testing::ReadFile(logPath);
    // Shows at most the last 4000 characters of the log: of 10000 it prints from 6000 on, and a
    // shorter one in full.
    EXPECT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(log.find(kStoppedLine), std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    // Sanitizer reports go to standard error and so into this log. In a build without sanitizers
    // the two checks find nothing to object to.
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);
  }
}

TEST_F(Cli, ApiListenNoneLeavesOnlyTheSocket) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  Daemon d((dir / "none.log").string(), {"--api-listen", "none"});
  ASSERT_TRUE(testing::WaitFor([] {
    return testing::HttpRequest("GET", "http://localhost/version", "", "/run/qel-networkd.sock").status == 200;
  }, std::chrono::seconds(20))) << testing::ReadFile(dir / "none.log");
  auto tcp = testing::HttpRequest("GET", "http://127.0.0.1:5679/version", "", "", 2000);
  // Status 0 together with an error text means that no HTTP answer came at all, unlike a refusal
  // such as 403.
  EXPECT_EQ(tcp.status, 0);
  EXPECT_NE(tcp.error, "");
  EXPECT_EQ(d.Stop(SIGTERM), 0);
  EXPECT_NE(testing::ReadFile(dir / "none.log").find("api tcp service is off"), std::string::npos);
}

// The sub-commands that `--help` of a command lists.
std::vector<std::string> HelpCommands(std::vector<std::string> cmd) {
  cmd.push_back("--help");
  auto r = RunBin(cmd);
  std::vector<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  bool in_list = false;
  while (std::getline(in, line)) {
    if (line == "Subcommands:") {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    std::istringstream words(line);
    std::string name;
    // A blank line has no first word and ends the list. From the others the first word is kept, so
    // a line like "  serve  Run it" gives "serve". A command without sub-commands gives an empty
    // result.
    if (!(words >> name)) break;
    names.push_back(name);
  }
  return names;
}

// What the bash script offers for the words of a command line (the last
// one being completed), run in dir.
std::set<std::string> Offered(const std::string& script, const std::vector<std::string>& words, const std::string& dir) {
  std::string arr;
  // The single quotes keep an empty last word as a word of its own, which asks for everything
  // possible at that place. A word must not contain a single quote itself.
  for (auto& w : words) arr += " '" + w + "'";
  // Does what bash does on a completion: fills COMP_WORDS, points COMP_CWORD at the last word,
  // calls the function and prints what it left in COMPREPLY. For the three words "qel-networkd",
  // "appconfig" and "" the index is 2.
  std::string prog = "cd '" + dir + "' && source '" + script + "' && COMP_WORDS=(" + arr + ") && COMP_CWORD=" +
                     std::to_string(words.size() - 1) + " && _qel_networkd && printf '%s\\n' \"${COMPREPLY[@]}\"";
  auto r = util::RunArgv({"bash", "-c", prog});
  std::set<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  // With nothing offered, printf still prints one blank line, which must not count as an offer.
  // The set also drops order and duplicates.
  while (std::getline(in, line))
    if (!line.empty()) out.insert(line);
  return out;
}

TEST_F(Cli, BashCompletionCoversTheCommandTable) {
  testing::TempDir dir;
  auto gen = RunBin({"completion", "bash"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string script = (dir / "qel-networkd.bash").string();
  testing::WriteFile(script, gen.out);
  // With -n bash only parses the script, so a syntax error shows here and not as missing offers
  // further down.
  auto syntax = util::RunArgv({"bash", "-n", script});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  // Every command and sub-command that --help lists is offered after its
  // parent.
  std::vector<std::vector<std::string>> parents = {{}};
  size_t seen = 0;
  // Walks the command tree from the bare program name. Each name found in the help becomes a
  // parent in turn, and a command without sub-commands adds none, which ends the walk.
  while (!parents.empty()) {
    auto parent = parents.back();
    parents.pop_back();
    std::vector<std::string> words = {"qel-networkd"};
    words.insert(words.end(), parent.begin(), parent.end());
    words.push_back("");
    auto offered = Offered(script, words, dir.path().string());
    for (auto& name : HelpCommands(parent)) {
      EXPECT_TRUE(offered.count(name)) << name << " after [" << words.size() << " words]";
      auto child = parent;
      child.push_back(name);
      parents.push_back(child);
      ++seen;
    }
  }
  // Guards the loop above: if the help could not be parsed it would find no names and check
  // nothing.
  EXPECT_GE(seen, 11u);  // serve, appconfig and its four, the verify commands, completion and its two

  // The file that the cases completing "li" should find, as the script runs with this directory as
  // its working directory.
  testing::WriteFile(dir / "lines.json", "[]");
  using Set = std::set<std::string>;
  struct Case {
    std::vector<std::string> words;
    Set want;
  } cases[] = {
      {{"qel-networkd", "verify-"}, {"verify-appconf", "verify-netconf"}},
      {{"qel-networkd", "appconfig", ""}, {"set", "get", "delete", "verify", "-h", "--help"}},
      {{"qel-networkd", "appconfig", "set", "--key", "x", "--"}, {"--help", "--key", "--value", "--type"}},
      {{"qel-networkd", "serve", "--d"}, {"--debug"}},
      // A value is a file name, and is not taken for a command.
      {{"qel-networkd", "serve", "--netconfig", "li"}, {"lines.json"}},
      {{"qel-networkd", "serve", "--machine-id", "appconfig", "--log"}, {"--logtofile"}},
      {{"qel-networkd", "verify-netconf", "li"}, {"lines.json"}},
      {{"qel-networkd", "completion", ""}, {"bash", "zsh", "-h", "--help"}},
      {{"qel-networkd", "nothing", "x"}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(Offered(script, c.words, dir.path().string()), c.want) << c.words.back();
}

TEST_F(Cli, ZshCompletionIsValidZsh) {
  auto gen = RunBin({"completion", "zsh"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_TRUE(gen.out.starts_with("#compdef qel-networkd\n"));
  for (auto name : {"'serve'", "'appconfig:Manage qel-networkd configuration'", "'set:Set a config'",
                    "'--api-listen:TCP address"})
    EXPECT_NE(gen.out.find(name), std::string::npos) << name;
  // The text checks above need no zsh and run everywhere; only the syntax check is skipped without
  // it.
  if (util::RunArgv({"sh", "-c", "command -v zsh"}).status != 0) GTEST_SKIP() << "zsh is not installed";
  testing::TempDir dir;
  testing::WriteFile(dir / "_qel-networkd", gen.out);
  auto syntax = util::RunArgv({"zsh", "-n", (dir / "_qel-networkd").string()});
  EXPECT_EQ(syntax.status, 0) << syntax.err;
}

TEST_F(Cli, VerifyNetconf) {
  testing::TempDir dir;
  auto good = (dir / "good.json").string();
  testing::WriteFile(good, R"([{"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1}])");
  auto empty = (dir / "empty.json").string();
  testing::WriteFile(empty, "[]");
  auto bad = (dir / "bad.json").string();
  testing::WriteFile(bad, R"([{"cardName":"","v4Proto":"dhcp","v6Proto":"none"}])");
  // An empty list fails as the first file but does no harm as the second, where a good one stands
  // before it: the surplus argument does not affect the result.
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
    // The command is silent on standard output, also when it accepts the file.
    EXPECT_EQ(r.out, "");
  }
  auto missing = RunBin({"verify-netconf", (dir / "none.json").string()});
  EXPECT_EQ(missing.status, 1);
  // Just the presence of a message is required here, not its wording.
  EXPECT_FALSE(missing.err.empty());
}

// clean-envs removes the balance chains of the family IPVER selects, quietly,
// also when they are half gone or missing.
TEST_F(Cli, CleanEnvs) {
  // With -w the tool waits for the lock on the tables instead of failing when another process
  // holds it.
  auto ipt = [](const char* prog, std::vector<std::string> args) {
    args.insert(args.begin(), {prog, "-w"});
    return util::RunArgv(args);
  };
  // Sets up part of the environment for both families: a nat chain with a rule that jumps to it,
  // and a mangle chain that nothing refers to.
  for (const char* prog : {"iptables", "ip6tables"}) {
    ASSERT_TRUE(ipt(prog, {"-t", "nat", "-N", "QEL_SNAT"}).Ok());
    ASSERT_TRUE(ipt(prog, {"-t", "nat", "-A", "POSTROUTING", "-o", "ppp+", "-m", "addrtype", "--src-type", "LOCAL",
                           "-j", "QEL_SNAT"}).Ok());
    ASSERT_TRUE(ipt(prog, {"-t", "mangle", "-N", "QEL_MARK_IN"}).Ok());
  }
  struct Case {
    std::vector<std::string> env;
    const char* prog;  // the family that must be clean afterwards
    int status;
    std::string err;
  } cases[] = {
      {{"IPVER=5"}, nullptr, 1, "clean up environment Error: Bad IP Ver, must be 4 ro 6, exit status 1"},
      {{}, "iptables", 0, ""},
      {{"IPVER=6"}, "ip6tables", 0, ""},
      {{"IPVER=6"}, "ip6tables", 0, ""},  // nothing left
  };
  // The order matters: the refused IPVER=5 comes first, then one run cleans each family, and the
  // last run finds its family already clean and must succeed as well.
  for (auto& c : cases) {
    auto r = util::RunArgv({Bin(), "clean-envs"}, {.env = c.env});
    EXPECT_EQ(r.status, c.status) << c.env.size();
    EXPECT_EQ(util::TrimSpace(r.err), c.err);
    EXPECT_EQ(r.out, "");
    // The refused case names no family, so there is no table to look at.
    if (c.prog == nullptr) continue;
    for (const char* table : {"nat", "mangle"}) {
      // The listing holds chains and rules, so a jump left behind in POSTROUTING would be noticed
      // as well as a chain.
      auto listing = ipt(c.prog, {"-t", table, "-S"});
      EXPECT_EQ(listing.out.find("QEL_"), std::string::npos) << c.prog << " " << table << ": " << listing.out;
    }
  }
}

// verify-netconf never prints the text of a damaged file (it holds PPPoE
// passwords), refuses a NUL byte, and takes a raised line limit from the
// application configuration.
TEST_F(Cli, VerifyNetconfQuietErrorsAndLineLimit) {
  testing::TempDir dir;
  auto file = (dir / "c.json").string();
  const std::string head = R"([{"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1,"password":"Cli-Marker-8)";
  // The marker stands inside the password, and the damage follows right after it or after the
  // closed text: an early end, a control character, or a NUL byte with a second array behind it.
  for (const std::string& text : {head, head + "\x01\"}]", head + "\"}]" + std::string("\0[]", 3)}) {
    testing::WriteFile(file, text);
    auto r = RunBin({"verify-netconf", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("json parse error: ", 0), 0u) << r.err;
    // Both outputs are searched together, so the password may appear in neither.
    EXPECT_EQ((r.out + r.err).find("Cli-Marker-8"), std::string::npos) << r.err;
  }

  // Builds three lines on the same card, numbered 1 to 3. They are accepted first, which shows
  // that the later refusal comes from the limit alone.
  std::string three = "[";
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) three += ",";
    three += R"({"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":)" + std::to_string(n) + "}";
  }
  testing::WriteFile(file, three + "]");
  EXPECT_EQ(RunBin({"verify-netconf", file}).status, 0);
  // Cuts the closing brace off the valid configuration and appends maxLines with a new one. The
  // limit of 2 is below the 3 lines of the unchanged file.
  testing::WriteFile(kConf, kValid.substr(0, kValid.size() - 1) + R"(,"maxLines":2})", 0660);
  auto r = RunBin({"verify-netconf", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(util::TrimSpace(r.err), "too many lines: 3, most 2 lines are available");
}

TEST_F(Cli, ServeRefusesABadConfiguration) {
  testing::TempDir dir;
  FakeSystemctl(dir);
  // The first content is sound JSON without the authorization and fails in validation; the
  // malformed and the empty one fail earlier, in the parser.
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
    // serve must give up by itself here: RunBin waits for its end, and a daemon that started after
    // all would keep the test waiting.
    auto r = RunBin({"serve"});
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  // A missing file is also a failed start with status 1, not a reason to run on defaults. Only the
  // fixed beginning of the message is compared.
  fs::remove(kConf);
  auto r = RunBin({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can not start qel-network: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel::cmd
