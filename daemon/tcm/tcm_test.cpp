// The container monitor against a scripted engine and a recording script
// runner: which script actions each event and link check leads to, and the
// restarts of the watch loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/testsupport.h"
#include "tcm/tcm.h"

namespace qel::tcm {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Stands in for the Docker Engine. The test thread changes it while the reader and watch threads
// call it, so its state is guarded by mu.
class FakeEngine : public DockerApi {
 public:
  Result<std::vector<std::string>> ListBoxes() override {
    std::lock_guard l(mu);
    // Counted before the refusal, so a test can see that a refused list was asked for again.
    ++lists;
    if (failList) return Fail("list refused");
    std::vector<std::string> ids;
    for (const auto& [id, c] : containers) ids.push_back(id);
    return ids;
  }
  Result<ContainerInfo> Inspect(const std::string& ref) override {
    std::lock_guard l(mu);
    for (const auto& [id, c] : containers) {
      // The monitor asks with the shortened key, so a prefix is enough: "0123abcd" finds
      // "0123abcdef0011". Ids in a test must differ in their first eight characters.
      if (id.starts_with(ref)) return c;
    }
    return Fail("No such container: " + ref);
  }
  // Behaves like a long-lived stream: it returns when stopped or when BreakStream is called, and
  // ignores the start time.
  Result<> Events(std::stop_token stop, long long, const std::function<void(const DockerEvent&)>& on) override {
    std::unique_lock l(mu);
    ++subscriptions;
    cv.notify_all();
    while (true) {
      cv.wait(l, stop, [&] { return !events.empty() || streamError; });
      if (stop.stop_requested()) return {};
      // A break goes ahead of queued events, which stay for the next subscription. The flag is
      // cleared so that the next subscription does not fail at once.
      if (streamError) {
        streamError = false;
        return Fail("unexpected EOF");
      }
      auto ev = events.front();
      events.pop_front();
      // The callback may block on a full monitor queue, and the monitor needs mu for Inspect to
      // empty it; holding the lock here could leave both waiting for each other.
      l.unlock();
      on(ev);
      l.lock();
    }
  }

  // Adds the container without any event, so the monitor learns of it from a list or from a later
  // Emit. The script arguments the tests expect carry the short id, not this name.
  void Add(const std::string& id, std::vector<std::string> env) {
    std::lock_guard l(mu);
    containers[id] = ContainerInfo{id, "/qel-box-t-" + id, std::move(env)};
  }
  void Emit(DockerEvent ev) {
    std::lock_guard l(mu);
    events.push_back(std::move(ev));
    cv.notify_all();
  }
  void BreakStream() {
    std::lock_guard l(mu);
    streamError = true;
    cv.notify_all();
  }
  // Counts subscriptions since the engine was made, so one that has already happened satisfies the
  // wait. False after 5 seconds.
  bool WaitSubscriptions(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return subscriptions >= n; });
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, ContainerInfo> containers;
  std::deque<DockerEvent> events;
  bool streamError = false;
  bool failList = false;
  int lists = 0;
  int subscriptions = 0;
};

// Records every script run; check-link answers with the code set per box.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Args> runs;
  std::map<std::string, std::string> checkCode;  // box name -> code
  // Runs of this action are recorded and then fail.
  std::string failAction;

  // The returned function holds a pointer to this recorder, which must outlive the monitor using
  // it.
  ScriptRun Runner() {
    return [this](const Args& a) -> Result<std::vector<std::string>> {
      std::lock_guard l(mu);
      runs.push_back(a);
      cv.notify_all();
      if (a.at(0) == failAction) return Fail("exit status 1");
      if (a.at(0) == "check-link") {
        auto it = checkCode.find(a.at(1));
        // The word sent back is the box name, as in "bbbbbbbb 1"; a box without an entry answers
        // 0.
        return std::vector<std::string>{a.at(1) + " " + (it == checkCode.end() ? "0" : it->second)};
      }
      return std::vector<std::string>{};
    };
  }
  // Returns a copy, since the watch thread may append while the test looks through it.
  std::vector<Args> Runs() {
    std::lock_guard l(mu);
    return runs;
  }
  // Searches what was recorded since the last Clear, so a run that came before the call counts as
  // well.
  bool WaitFor(const Args& want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return std::find(runs.begin(), runs.end(), want) != runs.end(); });
  }
  void Clear() {
    std::lock_guard l(mu);
    runs.clear();
  }
};

// tcm is declared after engine and rec, so it is destroyed before them and joins its threads while
// both still exist.
struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Recorder rec;
  std::unique_ptr<TCMirred> tcm;
  std::atomic<int> dials{0};
  int failDials = 0;

  // The one-hour defaults keep periodic checks and restarts out of a test that does not ask for
  // them.
  void Make(std::chrono::milliseconds check = 1h, std::chrono::milliseconds restart = 1h) {
    TcmOptions o;
    o.run = rec.Runner();
    o.docker = [this]() -> Result<std::shared_ptr<DockerApi>> {
      // With failDials at 2, the dials numbered 0 and 1 fail and the third gets the engine,
      // leaving dials at 3.
      if (dials++ < failDials) return Fail("dial unix /run/d.sock: connect: no such file or directory");
      return std::shared_ptr<DockerApi>(engine);
    };
    o.checkInterval = check;
    o.restartDelay = restart;
    o.dialRetry = 10ms;
    tcm = std::make_unique<TCMirred>(std::move(o));
  }
};

TEST(TcmEvents, StartCreateAndDestroyRunTheActions) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<Args> want;
  };
  const Case cases[] = {
      {"devices, id and ports",
       {"QEL_DEVICES=eth0,wan2", "QEL_NETWORK_BOX_ID=2", "QEL_NETWORK_EXPOSE_PORTS=8080,8081"},
       {{"set-link-up", "0123abcd", "eth0,wan2", "2"}, {"expose-ports", "0123abcd", "eth0,wan2", "8080,8081", "2"}}},
      {"devices only", {"QEL_DEVICES=eth0"}, {{"set-link-up", "0123abcd", "eth0", ""}}},
      {"ports without devices", {"QEL_NETWORK_EXPOSE_PORTS=80"}, {{"expose-ports", "0123abcd", "", "80", ""}}},
      {"nothing", {"PATH=/bin"}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Make();
    f.engine->Add("0123abcdef0011", c.env);
    // A default stop token can never be stopped, so Init runs through to the subscription.
    ASSERT_TRUE(f.tcm->Init({}));
    f.rec.Clear();
    // "create" only caches, "start" caches and wires.
    f.tcm->HandleEvent({"container", "create", "0123abcdef0011"});
    EXPECT_TRUE(f.tcm->Cache().Get("0123abcd")) << c.name;
    EXPECT_TRUE(f.rec.Runs().empty()) << c.name;
    f.tcm->HandleEvent({"container", "start", "0123abcdef0011"});
    EXPECT_EQ(f.rec.Runs(), c.want) << c.name;

    f.rec.Clear();
    f.tcm->HandleEvent({"container", "destroy", "0123abcdef0011"});
    EXPECT_FALSE(f.tcm->Cache().Get("0123abcd")) << c.name;
    // The fake still holds the container after the destroy event, so the expected arguments can be
    // worked out from it.
    auto m = C2M(f.engine->containers["0123abcdef0011"]);
    std::string devs;
    for (size_t i = 0; i < m.NetDevs.size(); ++i) devs += (i ? "," : "") + m.NetDevs[i];
    // The down action runs even for the box without devices, with an empty device list.
    EXPECT_EQ(f.rec.Runs(), (std::vector<Args>{{"set-link-down", "0123abcd", devs, m.BoxID}})) << c.name;
  }
}

TEST(TcmEvents, UnknownOrFailingContainersRunNothing) {
  Fixture f;
  f.Make();
  f.engine->Add("aaaaaaaa0001", {"QEL_DEVICES=eth0"});
  ASSERT_TRUE(f.tcm->Init({}));
  f.rec.Clear();
  // Never cached: no script.
  f.tcm->HandleEvent({"container", "destroy", "ffffffff0001"});
  // Not inspectable: dropped.
  f.tcm->HandleEvent({"container", "start", "eeeeeeee0001"});
  // This box is cached, yet "stop" is not an action the monitor acts on.
  f.tcm->HandleEvent({"container", "stop", "aaaaaaaa0001"});
  EXPECT_TRUE(f.rec.Runs().empty());
  EXPECT_FALSE(f.tcm->Cache().Get("eeeeeeee"));
  // A failing set-link-up skips expose-ports.
  f.engine->Add("bbbbbbbb0001", {"QEL_DEVICES=eth0", "QEL_NETWORK_EXPOSE_PORTS=80"});
  f.rec.failAction = "set-link-up";
  f.tcm->HandleEvent({"container", "start", "bbbbbbbb0001"});
  // One run is expected: the failure ends BoxUp before the port step.
  EXPECT_EQ(f.rec.Runs(), (std::vector<Args>{{"set-link-up", "bbbbbbbb", "eth0", ""}}));
  // Called directly because HandleEvent logs the error instead of returning it.
  auto r = f.tcm->BoxUp(C2M(f.engine->containers["bbbbbbbb0001"]));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to perform set-link-up on bbbbbbbb: exit status 1");
}

TEST(TcmSync, CheckCodesLeadToReUpOrWarningOnly) {
  Fixture f;
  f.Make();
  f.engine->Add("aaaaaaaa0001", {"QEL_DEVICES=eth0,wan1", "QEL_NETWORK_BOX_ID=1"});
  f.engine->Add("bbbbbbbb0001", {"QEL_DEVICES=wan1"});
  f.engine->Add("cccccccc0001", {"QEL_DEVICES=eth0"});
  f.rec.checkCode = {{"aaaaaaaa", "0"}, {"bbbbbbbb", "1"}, {"cccccccc", "2"}};
  ASSERT_TRUE(f.tcm->Init({}));

  f.tcm->Sync();
  auto runs = f.rec.Runs();
  // Devices in sorted order; every box of each device checked once.
  std::vector<Args> checks, others;
  for (auto& r : runs) (r[0] == "check-link" ? checks : others).push_back(r);
  // The first box is checked on eth0 and on wan1, the second on wan1 and the third on eth0, which
  // makes four.
  EXPECT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0][2], "eth0");
  EXPECT_EQ(checks[1][2], "eth0");
  EXPECT_EQ(checks[2][2], "wan1");
  EXPECT_EQ(checks[3][2], "wan1");
  EXPECT_NE(std::find(runs.begin(), runs.end(), Args{"check-link", "aaaaaaaa", "eth0", "1"}), runs.end());
  // Code 1: down then up for that box only; code 0 and 2: nothing.
  EXPECT_EQ(others, (std::vector<Args>{{"set-link-down", "bbbbbbbb", "wan1", ""}, {"set-link-up", "bbbbbbbb", "wan1", ""}}));

  // When taking it down fails, it is not brought up.
  f.rec.Clear();
  f.rec.failAction = "set-link-down";
  f.tcm->Sync();
  for (auto& r : f.rec.Runs()) EXPECT_NE(r[0], "set-link-up");
}

TEST(TcmWatch, DialBacksOffToTheMaximum) {
  struct Case {
    std::chrono::milliseconds delay, next;
  };
  // Covers doubling, the cut from 80 to 60 seconds, staying at the maximum and a delay far below
  // it.
  for (auto c : std::vector<Case>{{10s, 20s}, {20s, 40s}, {40s, 60s}, {60s, 60s}, {1ms, 2ms}}) {
    EXPECT_EQ(NextDialDelay(c.delay, 60s), c.next) << c.delay.count();
  }
}

TEST(TcmWatch, AnEngineThatStaysAwayIsLoggedOncePerState) {
  auto logs = std::make_shared<testing::LogCapture>();
  log::SetSink(logs);
  Fixture f;
  // Doubling from 10 ms, six failures wait 10+20+40+80+160+320 = 630 ms, well inside the 5 seconds
  // allowed for the subscription.
  f.failDials = 6;
  f.Make();
  f.tcm->StartWatch();
  ASSERT_TRUE(f.engine->WaitSubscriptions(1));
  // Joins the monitor's threads before the sink is put back, so their last lines still land in the
  // capture.
  f.tcm.reset();
  log::SetSink(log::StderrSink());
  std::string text = logs->Text();
  size_t n = 0;
  // The colon matters: the repeated failures are logged as "server again (...)" and must not be
  // counted.
  for (size_t at = text.find("Failed to dial docker server:"); at != std::string::npos;
       at = text.find("Failed to dial docker server:", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << text;
  EXPECT_NE(text.find("Docker server reached after 6 failed dials"), std::string::npos) << text;
  // Six failed dials and the one that succeeded.
  EXPECT_EQ(f.dials.load(), 7);
}

TEST(TcmWatch, LoadsChecksFollowsEventsAndRestartsAfterStreamError) {
  Fixture f;
  f.failDials = 2;  // the engine is not there at first
  // With an hour between checks, a check-link seen here comes from the check at the start of a
  // round, not from the timer.
  f.Make(/*check=*/1h, /*restart=*/50ms);
  f.engine->Add("aaaaaaaa0001", {"QEL_DEVICES=eth0", "QEL_NETWORK_BOX_ID=1"});
  f.tcm->StartWatch();
  // Dial retried, the cache loaded from the list, one link check at once.
  ASSERT_TRUE(f.rec.WaitFor({"check-link", "aaaaaaaa", "eth0", "1"}));
  ASSERT_TRUE(f.engine->WaitSubscriptions(1));
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_TRUE(f.tcm->Cache().Get("aaaaaaaa"));

  // Added before the event is emitted, because the handler inspects the container as soon as it
  // gets the event.
  f.engine->Add("bbbbbbbb0001", {"QEL_DEVICES=wan2"});
  f.engine->Emit({"container", "start", "bbbbbbbb0001"});
  ASSERT_TRUE(f.rec.WaitFor({"set-link-up", "bbbbbbbb", "wan2", ""}));

  // The stream fails: the monitor restarts with a fresh list that no longer
  // holds the box that went away while the stream was down.
  {
    std::lock_guard l(f.engine->mu);
    f.engine->containers.erase("aaaaaaaa0001");
  }
  f.engine->BreakStream();
  ASSERT_TRUE(f.engine->WaitSubscriptions(2));
  {
    std::lock_guard l(f.engine->mu);
    // One list for each round: the first start and the restart after the broken stream.
    EXPECT_EQ(f.engine->lists, 2);
  }
  // The first round checked before this box was cached, so this run belongs to the second round.
  // Once it is seen, the cache has been reloaded and can be compared.
  ASSERT_TRUE(f.rec.WaitFor({"check-link", "bbbbbbbb", "wan2", ""}));
  EXPECT_FALSE(f.tcm->Cache().Get("aaaaaaaa"));
  EXPECT_EQ(f.tcm->Cache().CurrentDevs(), (std::vector<std::string>{"wan2"}));
  f.tcm.reset();  // stops the loop and the reader
}

TEST(TcmWatch, PeriodicCheckAndFailedListRetried) {
  Fixture f;
  f.Make(/*check=*/30ms, /*restart=*/30ms);
  f.engine->failList = true;
  f.engine->Add("aaaaaaaa0001", {"QEL_DEVICES=eth0"});
  f.tcm->StartWatch();
  // The refused list is asked again after the restart delay; nothing runs
  // meanwhile.
  EXPECT_TRUE(testing::WaitFor([&] {
    std::lock_guard l(f.engine->mu);
    return f.engine->lists >= 2;
  }, 5s));
  // Init fails at the list, ahead of the first Sync, so no script action is reached.
  EXPECT_TRUE(f.rec.Runs().empty());
  {
    std::lock_guard l(f.engine->mu);
    f.engine->failList = false;
  }
  ASSERT_TRUE(f.rec.WaitFor({"check-link", "aaaaaaaa", "eth0", ""}));
  // The ticker keeps checking.
  auto count = [&] {
    int n = 0;
    for (auto& r : f.rec.Runs()) n += r[0] == "check-link";
    return n;
  };
  // Bounds the polling, so a timer that stopped would fail the expectation below instead of
  // hanging the test.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // One check comes at the start of the round, so three mean the timer has fired at least twice.
  EXPECT_GE(count(), 3);
}

}  // namespace
}  // namespace qel::tcm
