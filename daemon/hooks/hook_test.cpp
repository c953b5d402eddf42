// Runs real hook scripts from the fixed hook directory; the test runs in the
// sandbox, where that directory is private.
#include "hooks/hook.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "util/log.h"

namespace qel::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::ReadFile;
using qel::testing::TempDir;
using qel::testing::WaitFor;
using qel::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A hook under these limits is killed 400 to 500 ms after its start, and a read of the answer
// channel gives up after 2 * 400 + 100 = 900 ms. Upper bounds of 1.5 s in the tests leave room for
// a busy machine, while bounds below 0.4 s prove that a run did not wait for the limit.
constexpr HookLimits kShort{400ms, 100ms};

using CaptureSink = qel::testing::LogCapture;

// Each test gets a fresh log capture at Debug level, since lines such as the answer size and the
// watcher's normal exit are logged only at that level. Scripts stay in the hook directory after a
// test, so a test that needs a hook to be absent must use a name no other test writes.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(hooksRoot);
    sink_ = std::make_shared<CaptureSink>();
    log::SetSink(sink_);
    log::SetLevel(log::Level::Debug);
  }
  void TearDown() override { log::SetSink(log::StderrSink()); }

  // The script is started directly, not through a shell, so it needs both the interpreter line
  // added here and an execute bit in its mode.
  static void WriteHook(const std::string& name, const std::string& body, unsigned mode = 0755) {
    WriteFile(fs::path(hooksRoot) / name, "#!/bin/bash\n" + body, mode);
  }

  std::string Logged() { return sink_->Text(); }

  TempDir scratch_;
  std::shared_ptr<CaptureSink> sink_;
};

// Waits for the trailing newline because the file may be seen while still empty or before echo has
// finished. If nothing arrives within 5 s, std::stol throws on the empty text.
pid_t ReadPid(const fs::path& p) {
  std::string s;
  WaitFor([&] { return !(s = ReadFile(p)).empty() && s.back() == '\n'; }, 5s);
  return static_cast<pid_t>(std::stol(s));
}

// Gone means reaped: a zombie still answers signal 0.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An answer is asked for, yet the run returns before it creates a channel or logs its start line,
// hence the short time and the empty log.
TEST_F(HookTest, MissingHookRunsNothing) {
  auto started = std::chrono::steady_clock::now();
  auto r = DoHookJob("no_such_hook", true, "[]", {}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->Stdout.empty());
  EXPECT_TRUE(r->Stderr.empty());
  EXPECT_EQ(r->Output, "");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started), 0.2);
  EXPECT_EQ(Logged(), "");
}

TEST_F(HookTest, AnswerThroughPrivateFifo) {
  WriteHook("netconf_modifier",
            "input=$(cat)\n"
            "echo \"path=$FIFO_PATH\"\n"
            "[ -p \"$FIFO_PATH\" ] && echo is-fifo\n"
            "stat -c 'dir=%a' \"$(dirname \"$FIFO_PATH\")\"\n"
            "echo 'to stderr' >&2\n"
            "printf '%s' \"[${input}]\" > \"$FIFO_PATH\"\n");
  auto r = DoHookJob("netconf_modifier", true, "{\"a\":1}", {}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  // The hook adds two brackets to the 7 input bytes and printf adds no newline, which gives the 9
  // bytes expected in the log below.
  EXPECT_EQ(r->Output, "[{\"a\":1}]");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_THAT(r->Stderr, ElementsAre("to stderr"));
  ASSERT_EQ(r->Stdout.size(), 3u);
  // Skips the 5 characters of "path=".
  const std::string path = r->Stdout[0].substr(5);
  EXPECT_THAT(path, ::testing::EndsWith("/netconf_modifier_fifo"));
  EXPECT_NE(path, "/tmp/netconf_modifier_fifo");
  EXPECT_EQ(r->Stdout[1], "is-fifo");
  EXPECT_EQ(r->Stdout[2], "dir=700");
  // The channel and its directory are gone once the run is over.
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_THAT(Logged(), HasSubstr("Start hooks: /opt/zuno/qel-network/hooks/netconf_modifier"));
  EXPECT_THAT(Logged(), HasSubstr("read fifo data size: 9"));
}

// A hook may echo its input, which carries PPPoE passwords: the log gives
// the size of its output, never the output itself.
TEST_F(HookTest, OutputIsLoggedBySizeOnly) {
  // The last command opens and closes the channel without writing, which ends the answer at once;
  // without it the run would wait for the watcher at the limit.
  WriteHook("netconf_modifier", "cat\necho 'err one' >&2\necho \"echo:$(cat /dev/null)\" >&2\n: > \"$FIFO_PATH\"\n");
  const std::string input = "[{\"password\":\"Hook-Secret-71\"}]\nsecond line\n";
  auto r = DoHookJob("netconf_modifier", true, input, {}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(r->Stdout, ElementsAre("[{\"password\":\"Hook-Secret-71\"}]", "second line"));
  const std::string log = Logged();
  EXPECT_THAT(log, Not(HasSubstr("Hook-Secret-71")));
  EXPECT_THAT(log, Not(HasSubstr("err one")));
  EXPECT_THAT(log, HasSubstr(fmt::format("hooks stdout: 2 lines, {} bytes", input.size())));
  // Newlines count: "err one" makes 8 bytes and "echo:" makes 6.
  EXPECT_THAT(log, HasSubstr("hooks stderr: 2 lines, 14 bytes"));
}

TEST_F(HookTest, InputArgumentsAndOutputWithoutAnswer) {
  // The final tr strips the newline, so the last line reaches the result only through
  // LineSplitter::Finish.
  WriteHook("mac_updater", "echo \"args: $*\"\ncat\ncat >&2 </dev/null\necho last-no-newline | tr -d '\\n'\n");
  auto started = std::chrono::steady_clock::now();
  auto r = DoHookJob("mac_updater", false, "line one\nline two\n", {"a b", "c"}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started), 0.35);  // no waiting for an answer
  EXPECT_THAT(r->Stdout, ElementsAre("args: a b c", "line one", "line two", "last-no-newline"));
  EXPECT_TRUE(r->Stderr.empty());
  EXPECT_EQ(r->Output, "");
}

// No writer ever opens the channel, so ReadFifo keeps polling after the hook has exited. Past 400
// ms the watcher opens and closes the write end, the reader sees end of file, and the run succeeds
// with an empty answer because the exit status is 0.
TEST_F(HookTest, HookThatEndsWithoutAnswerIsReleasedAtTheLimit) {
  WriteHook("quiet_hook", "exit 0\n");
  auto started = std::chrono::steady_clock::now();
  auto r = DoHookJob("quiet_hook", true, "[]", {}, kShort);
  const double took = Seconds(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Output, "");
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 1.5);
  EXPECT_THAT(Logged(), HasSubstr("running hook timeout, kill hooks process..."));
  EXPECT_THAT(Logged(), HasSubstr("timeout routine exit normally"));
}

TEST_F(HookTest, OverrunningHookAndItsChildrenAreKilledAndReaped) {
  for (bool needOutput : {true, false}) {
    SCOPED_TRACE(needOutput ? "answer wanted" : "no answer wanted");
    const auto pidFile = scratch_ / (needOutput ? "p1" : "p0");
    const auto childFile = scratch_ / (needOutput ? "c1" : "c0");
    // The script records its own process id and that of a background child, then waits, so the
    // kill has to reach the whole process group.
    WriteHook("slow_hook", "echo $$ > \"$1\"\nsleep 30 &\necho $! > \"$2\"\nwait\n");
    auto started = std::chrono::steady_clock::now();
    auto r = DoHookJob("slow_hook", needOutput, "", {pidFile.string(), childFile.string()}, kShort);
    const double took = Seconds(std::chrono::steady_clock::now() - started);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "signal: killed");
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 1.5);
    const pid_t hook = ReadPid(pidFile);
    const pid_t child = ReadPid(childFile);
    // The run joins the task that reaps the hook before it returns, so this holds at once. The
    // child is not the daemon's to reap, so its end is polled for.
    EXPECT_TRUE(Gone(hook)) << "hook " << hook << " left unreaped";
    EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 3s)) << "child " << child << " still running";
    EXPECT_THAT(Logged(), HasSubstr("Run plugin /opt/zuno/qel-network/hooks/slow_hook Failed signal: killed"));
  }
}

// The hook holds the channel open after a partial answer, so end of file comes only once the kill
// closes its descriptor. The run then fails on the wait status, and the partial text is not
// returned.
TEST_F(HookTest, HangingWhileAnsweringFails) {
  WriteHook("stuck_hook", "exec 3>\"$FIFO_PATH\"\nprintf partial >&3\nsleep 30\n");
  auto started = std::chrono::steady_clock::now();
  auto r = DoHookJob("stuck_hook", true, "", {}, kShort);
  ASSERT_FALSE(r);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started), 1.5);
}

// The answer is read in full first; the exit status is checked afterwards and turns the run into
// an error.
TEST_F(HookTest, NonZeroExitDropsTheAnswer) {
  WriteHook("failing_hook", "printf '[]' > \"$FIFO_PATH\"\necho out\nexit 3\n");
  auto r = DoHookJob("failing_hook", true, "", {}, kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exit status 3");
  EXPECT_THAT(Logged(), HasSubstr("Run plugin /opt/zuno/qel-network/hooks/failing_hook Failed exit status 3"));
}

TEST_F(HookTest, HookThatCannotStart) {
  // Without an execute bit the file exists but the spawn fails.
  WriteHook("plain_file", "exit 0\n", 0644);
  auto r = DoHookJob("plain_file", true, "", {}, kShort);
  ASSERT_FALSE(r);
  EXPECT_THAT(Logged(), HasSubstr("Start /opt/zuno/qel-network/hooks/plain_file Failed"));
}

TEST_F(HookTest, LeftoverFileAtTheOldFifoPathIsNeitherUsedNorTouched) {
  const fs::path planted = "/tmp/leftover_hook_fifo";
  WriteFile(planted, "planted", 0644);
  WriteHook("leftover_hook", "printf fresh > \"$FIFO_PATH\"\n");
  auto r = DoHookJob("leftover_hook", true, "", {}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Output, "fresh");
  EXPECT_EQ(ReadFile(planted), "planted");
  fs::remove(planted);
}

TEST_F(HookTest, LargeOutputAndInput) {
  // 200 kB of stdout, one 10000-byte line, 1 MiB through stdin and back
  // through the answer channel: nothing may stall on a full pipe.
  WriteHook("big_hook",
            "for i in $(seq 1 2000); do printf '%0100d\\n' $i; done\n"
            "head -c 10000 /dev/zero | tr '\\0' x; echo\n"
            "cat > \"$FIFO_PATH\"\n");
  std::string input(1 << 20, 'i');
  for (size_t k = 0; k < input.size(); k += 1000) input[k] = '\n';
  // A stall on a full pipe would never end; the limit only has to cover a
  // busy machine (2000 printf calls by bash took over 400 ms under load).
  auto r = DoHookJob("big_hook", true, input, {}, HookLimits{10s, 100ms});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Output, input);
  // 2000 numbered lines plus three pieces of the long line: 10000 = 4096 + 4096 + 1808.
  ASSERT_EQ(r->Stdout.size(), 2003u);
  EXPECT_EQ(r->Stdout[0], std::string(99, '0') + "1");
  EXPECT_EQ(r->Stdout[1999], std::string(96, '0') + "2000");
  EXPECT_EQ(r->Stdout[2000], std::string(4096, 'x'));
  EXPECT_EQ(r->Stdout[2001], std::string(4096, 'x'));
  EXPECT_EQ(r->Stdout[2002], std::string(10000 - 8192, 'x'));
}

TEST_F(HookTest, HookThatIgnoresItsInput) {
  // The hook closes its input at once; the unread rest must not raise SIGPIPE
  // in this process.
  WriteHook("deaf_hook", "exec 0<&-\necho done\n");
  // 4 MiB is more than a pipe holds by default, so the writer still has data left when the read
  // end closes.
  auto r = DoHookJob("deaf_hook", false, std::string(4 << 20, 'z'), {}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(r->Stdout, ElementsAre("done"));
}

// The sleeping child inherits the output pipes, so end of file would take 30 s. The readers
// instead stop once the hook has ended and the pipes are drained. The child outlives the run, so
// the test kills it.
TEST_F(HookTest, BackgroundChildDoesNotHoldTheRun) {
  const auto childFile = scratch_ / "bg";
  WriteHook("bg_hook", "sleep 30 &\necho $! > \"$1\"\necho started\n");
  auto started = std::chrono::steady_clock::now();
  auto r = DoHookJob("bg_hook", false, "", {childFile.string()}, kShort);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started), 1.0);
  EXPECT_THAT(r->Stdout, ElementsAre("started"));
  ::kill(ReadPid(childFile), SIGKILL);
}

TEST_F(HookTest, DefaultLimitKillsASleepingHook) {
  WriteHook("sleepy_hook", "sleep 10\n");
  auto started = std::chrono::steady_clock::now();
  auto r = DoHookJob("sleepy_hook", false, "", {});
  const double took = Seconds(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "signal: killed");
  // The default limits are 5 s with a 1 s tick, so the kill falls between 5 and 6 s, well before
  // the sleep would end.
  EXPECT_GT(took, 5.0);
  EXPECT_LT(took, 7.5);
}

}  // namespace
}  // namespace qel::hooks
