// The container monitor against a real Docker Engine (started privately by
// the test in the sandbox's network namespace): list, inspect and the event
// stream over the engine's Unix socket, and a restart of the engine. The
// script runner records the actions instead of wiring anything.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/testsupport.h"
#include "tcm/engine_fixture.h"
#include "tcm/tcm.h"

namespace qel::tcm {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Args> runs;

  ScriptRun Runner() {
    return [this](const Args& a) -> Result<std::vector<std::string>> {
      std::lock_guard l(mu);
      runs.push_back(a);
      cv.notify_all();
      if (a.at(0) == "check-link") return std::vector<std::string>{a.at(1) + " 0"};
      return std::vector<std::string>{};
    };
  }
  bool WaitFor(const Args& want, std::chrono::seconds d = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return std::find(runs.begin(), runs.end(), want) != runs.end(); });
  }
  std::string Text() {
    std::lock_guard l(mu);
    std::string s;
    for (auto& r : runs) {
      for (auto& a : r) s += "[" + a + "]";
      s += "\n";
    }
    return s;
  }
};

TEST(TcmEngine, FollowsBoxesThroughTheEngineAndItsRestart) {
  if (!testing::DockerEngine::Available()) GTEST_SKIP() << "no dockerd, docker or busybox-static";
  testing::DockerEngine engine;
  ASSERT_TRUE(engine.Start()) << engine.LogTail();
  ASSERT_TRUE(engine.MakeImage()) << engine.LogTail();
  ::setenv("DOCKER_HOST", engine.Host().c_str(), 1);

  // A box running before the monitor starts, and a container that is no box.
  auto a = engine.RunBox("qel-box-a-1", {"QEL_DEVICES=eth0", "QEL_NETWORK_BOX_ID=1"});
  ASSERT_FALSE(a.empty()) << engine.LogTail();
  ASSERT_FALSE(engine.RunBox("other-1", {"QEL_DEVICES=eth0"}).empty());

  Recorder rec;
  auto tcm = std::make_unique<TCMirred>(TcmOptions{.run = rec.Runner(), .restartDelay = 200ms});
  tcm->StartWatch();
  // Listed and inspected at start: one link check for it.
  ASSERT_TRUE(rec.WaitFor({"check-link", a.substr(0, 8), "eth0", "1"})) << rec.Text();

  // A box started now is wired from its start event.
  auto b = engine.RunBox("qel-box-b-1", {"QEL_DEVICES=wan1,wan2", "QEL_NETWORK_EXPOSE_PORTS=8080,8081"});
  ASSERT_FALSE(b.empty());
  const std::string bk = b.substr(0, 8);
  ASSERT_TRUE(rec.WaitFor({"set-link-up", bk, "wan1,wan2", ""})) << rec.Text();
  ASSERT_TRUE(rec.WaitFor({"expose-ports", bk, "wan1,wan2", "8080,8081", ""})) << rec.Text();
  EXPECT_EQ(tcm->Cache().CurrentDevs(), (std::vector<std::string>{"eth0", "wan1", "wan2"}));

  // Destroying it unwires it.
  ASSERT_TRUE(engine.Docker({"rm", "-f", "qel-box-b-1"}).Ok());
  ASSERT_TRUE(rec.WaitFor({"set-link-down", bk, "wan1,wan2", ""})) << rec.Text();
  // The box leaves the cache once the script has returned.
  qel::testing::WaitFor([&] { return !tcm->Cache().Get(bk); }, 10s);
  EXPECT_FALSE(tcm->Cache().Get(bk));

  // The engine restarts: its containers stop, the stream breaks, and the
  // monitor starts over with a fresh list that holds no running box; box A
  // started again is wired from its start event.
  engine.Stop();
  ASSERT_TRUE(engine.Start()) << engine.LogTail();
  qel::testing::WaitFor([&] { return !tcm->Cache().Get(a.substr(0, 8)); }, 30s);
  EXPECT_FALSE(tcm->Cache().Get(a.substr(0, 8))) << "cache not rebuilt after the engine restart";
  // The monitor may still be between runs: start A once it has subscribed.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(engine.Docker({"start", "qel-box-a-1"}).Ok());
  ASSERT_TRUE(rec.WaitFor({"set-link-up", a.substr(0, 8), "eth0", "1"})) << rec.Text();
  // The box enters the cache once the script has returned.
  qel::testing::WaitFor([&] { return tcm->Cache().Get(a.substr(0, 8)).has_value(); }, 10s);
  EXPECT_TRUE(tcm->Cache().Get(a.substr(0, 8)));

  tcm.reset();
  engine.Docker({"rm", "-f", "qel-box-a-1", "other-1"});
}

}  // namespace
}  // namespace qel::tcm
