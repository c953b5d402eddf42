#include "util/cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/testsupport.h"
#include "util/counters.h"

namespace qel::util {
namespace {

using qel::testing::TempDir;
using qel::testing::WriteFile;
using namespace std::chrono_literals;

// True while the process exists and is not a zombie waiting for its parent.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

// The pid a test script printed on its first output line.
pid_t PrintedPid(const std::string& out) {
  pid_t pid = static_cast<pid_t>(std::atoi(out.c_str()));
  return pid > 1 ? pid : 0;
}

// A program that prints its argument count and arguments joined by '|'.
class RunCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "args.sh", "#!/bin/sh\nprintf '%s' \"$#\"\nfor a; do printf '|%s' \"$a\"; done\n", 0755);
  }
  std::string Args() const { return (dir_ / "args.sh").string(); }
  TempDir dir_;
};

TEST_F(RunCmdTest, SplitsAtSingleBlanksAndDropsEmptyPieces) {
  struct Case {
    std::string tail;
    std::string want;
  } cases[] = {
      {"", "0"},
      {" a", "1|a"},
      {"  -n  kernel.ostype", "2|-n|kernel.ostype"},
      {"   a b  c   ", "3|a|b|c"},
      {" 'a b'", "2|'a|b'"},  // no quoting: quotes are plain characters
      {" $HOME;id", "1|$HOME;id"},
  };
  for (auto& c : cases) {
    CmdResult r = RunCmd(Args() + c.tail);
    EXPECT_EQ(r.status, 0) << c.tail;
    EXPECT_FALSE(r.error) << c.tail;
    EXPECT_EQ(r.out, c.want) << c.tail;
  }
}

TEST_F(RunCmdTest, DoubledBlanksReachSysctlAsTwoArguments) {
  CmdResult r = RunCmd("sysctl  -n  kernel.ostype");
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(r.out, "Linux\n");  // RunCmd leaves output as produced
}

TEST(RunCmd, EmptyOrMissingCommandIsAnErrorNotACrash) {
  for (std::string cmd : {"", "   "}) {
    CmdResult r = RunCmd(cmd);
    EXPECT_EQ(r.status, -1) << "[" << cmd << "]";
    ASSERT_TRUE(r.error) << "[" << cmd << "]";
    EXPECT_EQ(r.error->text, "empty command");
  }
  CmdResult r = RunCmd("qel-no-such-program --flag");
  EXPECT_EQ(r.status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exec: \"qel-no-such-program\": executable file not found in $PATH");

  r = RunArgv({"/nonexistent/qel-prog"});
  EXPECT_EQ(r.status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exec: \"/nonexistent/qel-prog\": No such file or directory");

  // A file that is there but may not be run.
  TempDir dir;
  WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
  const std::string plain = (dir / "plain").string();
  r = RunArgv({plain});
  EXPECT_EQ(r.status, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exec: \"" + plain + "\": Permission denied");
}

TEST(RunShell, StatusSignalAndErrorText) {
  struct Case {
    std::string script;
    int status;
    std::string error;  // empty: none
  } cases[] = {
      {"true", 0, ""},
      {"exit 1", 1, "exit status 1"},
      {"exit 3", 3, "exit status 3"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -INT $$", -1, "signal: interrupt"},
  };
  for (auto& c : cases) {
    CmdResult r = RunShell(c.script);
    EXPECT_EQ(r.status, c.status) << c.script;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << c.script;
    } else {
      ASSERT_TRUE(r.error) << c.script;
      EXPECT_EQ(r.error->text, c.error) << c.script;
    }
    EXPECT_EQ(r.Ok(), c.status == 0 && c.error.empty()) << c.script;
  }
}

TEST(RunShell, TrimsBothOutputsButRunArgvKeepsThem) {
  CmdResult r = RunShell("printf '  x\\n'; printf '\\t err \\n\\n' >&2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "x");
  EXPECT_EQ(r.err, "err");

  r = RunShell("printf ' a b \\n'; exit 2");
  EXPECT_EQ(r.out, "a b");  // output is kept on failure too
  EXPECT_EQ(r.status, 2);

  r = RunArgv({"printf", "  x\\n"});
  EXPECT_EQ(r.out, "  x\n");
}

TEST(RunShell, InheritsEnvironmentButRunShellWithEnvGetsExactlyTheList) {
  ::setenv("QEL_RUNNER_MARKER", "daemon-side", 1);
  CmdResult inherited = RunShell("echo \"$QEL_RUNNER_MARKER\"");
  EXPECT_EQ(inherited.out, "daemon-side");

  CmdResult r = RunShellWithEnv("echo \"$IPVER\"; compgen -e", {"IPVER=4"});
  ASSERT_TRUE(r.Ok()) << r.err;
  std::string exported = r.out.substr(r.out.find('\n') + 1);
  EXPECT_EQ(r.out.substr(0, 1), "4");
  EXPECT_NE(exported.find("IPVER"), std::string::npos);
  EXPECT_EQ(exported.find("PATH\n"), std::string::npos) << exported;
  EXPECT_EQ(exported.find("QEL_RUNNER_MARKER"), std::string::npos) << exported;
  ::unsetenv("QEL_RUNNER_MARKER");

  // The daemon's search path is not handed over either.
  r = RunShellWithEnv("printf '%s' \"${PATH-unset}\"", {"IPVER=4"});
  EXPECT_NE(r.out, std::string(::getenv("PATH")));
}

TEST(RunArgv, LargeOutputOnBothPipesDoesNotDeadlock) {
  // stderr is filled first: a runner reading only stdout would block forever.
  // timeout(1) turns such a hang into a failure instead of a stuck test.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o;"
      "head -c 1000000 /dev/zero | tr '\\0' E >&2";
  CmdResult r = RunArgv({"timeout", "60", "bash", "-c", script});
  ASSERT_EQ(r.status, 0) << (r.error ? r.error->text : "");
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.err.size(), 4000000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.substr(2999999, 2), "eE");
}

TEST(RunArgv, ArgumentsAreNeverInterpretedByAShell) {
  std::string odd = "ppp0; touch /tmp/qel-should-not-exist $(id) `id` 'q\" \\";
  CmdResult r = RunArgv({"printf", "%s", odd});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.out, odd);
  EXPECT_FALSE(std::ifstream("/tmp/qel-should-not-exist").good());
}

TEST(RunArgv, StdinTextAndExactEnvironment) {
  RunOptions opts;
  opts.stdin_text = std::string(2 * 1024 * 1024, 'z') + "end";
  CmdResult r = RunArgv({"cat"}, opts);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.out, opts.stdin_text);

  // A child that never reads its input must not take the daemon down with
  // SIGPIPE.
  r = RunArgv({"true"}, opts);
  EXPECT_TRUE(r.Ok());

  // Without stdin text the child sees end of input at once.
  r = RunArgv({"cat"});
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.out, "");

  RunOptions env;
  env.env = std::vector<std::string>{"A=1", "B=two words"};
  r = RunArgv({"/usr/bin/env"}, env);
  EXPECT_EQ(r.out, "A=1\nB=two words\n");
}

TEST(RunArgv, ChildSeesOnlyTheStandardDescriptors) {
  TempDir dir;
  WriteFile(dir / "leak-marker", "");
  int leaked = ::open((dir / "leak-marker").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // "; true" keeps bash from replacing itself with ls: these are bash's own
  // descriptors.
  CmdResult r = RunArgv({"bash", "-c", "ls -l /proc/$$/fd | grep -- '->'; true"});
  ::close(leaked);
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(r.out.find("leak-marker"), std::string::npos) << r.out;
  int lines = static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_EQ(lines, 3) << r.out;
}

TEST(RunArgvDeadline, OverrunIsKilledAndSaysSo) {
  struct Case {
    const char* script;
    std::chrono::milliseconds timeout;
    std::string out;
    std::string error;
  } cases[] = {
      {"sleep 30", 300ms, "", "timed out after 300ms; killed"},
      // Ignores SIGTERM: SIGKILL follows the grace. Output so far is kept.
      {"echo early; trap '' TERM; sleep 30", 1500ms, "early\n", "timed out after 1.5s; killed"},
      // Closed both outputs but still runs: the end of the pipes is not the end.
      {"exec >&- 2>&-; sleep 30", 1s, "", "timed out after 1s; killed"},
  };
  for (auto& c : cases) {
    CmdResult r = RunArgv({"bash", "-c", c.script}, {.timeout = c.timeout});
    EXPECT_EQ(r.status, -1) << c.script;
    ASSERT_TRUE(r.error) << c.script;
    EXPECT_EQ(r.error->text, c.error) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_FALSE(r.Ok());
  }
}

TEST(RunArgvDeadline, BackgroundChildrenDieWithTheRun) {
  CmdResult r = RunArgv({"bash", "-c", "sleep 30 & echo $!; wait"}, {.timeout = 300ms});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "timed out after 300ms; killed");
  pid_t bg = PrintedPid(r.out);
  ASSERT_NE(bg, 0) << r.out;
  EXPECT_TRUE(testing::WaitFor([&] { return !Alive(bg); }, 5s)) << "the background sleep outlived the run";
}

TEST(RunArgvDeadline, ProcessLeftHoldingTheOutputDoesNotHoldTheRun) {
  // The child ends at once; its background sleep keeps stdout open.
  CmdResult r = RunShell("sleep 30 & echo $!");
  ASSERT_TRUE(r.Ok()) << (r.error ? r.error->text : "");
  pid_t bg = PrintedPid(r.out);
  ASSERT_NE(bg, 0) << r.out;
  EXPECT_TRUE(Alive(bg)) << "the run waited for the background sleep";
  ::kill(bg, SIGKILL);

  // A process that left the group is out of reach of the kill, yet the run
  // still ends at its deadline.
  r = RunShell("setsid sleep 30 & echo $!; sleep 30", 300ms);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "timed out after 300ms; killed");
  bg = PrintedPid(r.out);
  ASSERT_NE(bg, 0) << r.out;
  EXPECT_TRUE(Alive(bg)) << "the run waited for the escaped sleep";
  ::kill(bg, SIGKILL);
}

// Every program started is counted, and every one killed at its deadline;
// a program that cannot be found was never started.
TEST(RunArgvCounters, RunsAndTimeoutsAreCounted) {
  const uint64_t runs = CounterValue(Counter::ProcessRuns);
  const uint64_t timeouts = CounterValue(Counter::ProcessTimeouts);
  EXPECT_TRUE(RunArgv({"true"}).Ok());
  EXPECT_FALSE(RunArgv({"false"}).Ok());
  EXPECT_FALSE(RunArgv({"/nonexistent/qel-no-such-program"}).Ok());
  EXPECT_FALSE(RunArgv({"sleep", "30"}, {.timeout = 200ms}).Ok());
  EXPECT_EQ(CounterValue(Counter::ProcessRuns), runs + 3);
  EXPECT_EQ(CounterValue(Counter::ProcessTimeouts), timeouts + 1);
}

TEST(Sysctl, ReadsTrimmedValueAndReportsFailures) {
  auto v = Sysctl("kernel.ostype");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, "Linux");

  auto bad = Sysctl("qel.no.such.key");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("sysctl get error: ")) << bad.error().text;
  EXPECT_NE(bad.error().text.find(", exit status "), std::string::npos) << bad.error().text;

  // A name with a blank stays one argument and cannot add options.
  auto split = Sysctl("kernel.ostype -a");
  EXPECT_FALSE(split);

  auto w = Sysctlw("qel.no.such.key", 1);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().text.starts_with("sysctl write error: ")) << w.error().text;
}

TEST(TrimSpace, AsciiWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace qel::util
