#include "eventqueue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "support/testsupport.h"

namespace qel::eventqueue {
namespace {

// Records "<name>:<type>" for every event it is notified of.
struct Recorder : Subscriber {
  std::string name;
  std::shared_ptr<std::vector<std::string>> seen;
  std::mutex* mu;
  std::function<void(const Event&)> hook;
  Recorder(std::string n, std::shared_ptr<std::vector<std::string>> s, std::mutex* m)
      : name(std::move(n)), seen(std::move(s)), mu(m) {}
  void Notify(const Event& e) override {
    {
      std::lock_guard lk(*mu);
      seen->push_back(name + ":" + e.Type);
    }
    if (hook) hook(e);
  }
};

struct QueueFixture : ::testing::Test {
  std::mutex mu;
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  EventQueue q{"queue"};
  std::vector<std::shared_ptr<Recorder>> subs;
  void SetUp() override {
    for (auto n : {"hostnet", "netconf", "reporter", "reconciler"}) {
      subs.push_back(std::make_shared<Recorder>(n, seen, &mu));
      q.AddSubscriber(subs.back(), n);
    }
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return *seen;
  }
};

TEST_F(QueueFixture, AddressingRules) {
  struct Case {
    Event ev;
    std::vector<std::string> want;
  } cases[] = {
      {{.From = "main", .To = "all", .Type = "t"},
       {"hostnet:t", "netconf:t", "reporter:t", "reconciler:t"}},
      {{.From = "realTree", .Via = {"hostnet"}, .To = "others", .Type = "t"},
       {"netconf:t", "reporter:t", "reconciler:t"}},
      {{.From = "netconf", .To = "others", .Type = "t"}, {"hostnet:t", "reporter:t", "reconciler:t"}},
      {{.From = "reporter", .To = "me", .Type = "t"}, {"reporter:t"}},
      {{.From = "nobody", .To = "me", .Type = "t"}, {}},
      {{.From = "netconf", .To = "reconciler", .Type = "t"}, {"reconciler:t"}},
      {{.From = "netconf", .To = "ghost", .Type = "t"}, {}},
  };
  for (auto& c : cases) {
    seen->clear();
    q.Dispatch(c.ev);
    EXPECT_EQ(Seen(), c.want) << c.ev.String();
  }
}

TEST(EventString, Layout) {
  Event e{.From = "realTree", .Via = {"hostnet", "x"}, .To = "others", .Type = "node_added", .Desc = "wan1"};
  EXPECT_EQ(e.String(), "[realTree -> others] v:[hostnet x], t:[node_added], i:[wan1]");
  Event e2{.From = "main", .To = "all", .Type = "start", .Desc = "Ask all module to start working"};
  EXPECT_EQ(e2.String(), "[main -> all] v:[], t:[start], i:[Ask all module to start working]");
}

TEST_F(QueueFixture, RunInQueueCallsFunctionAndNoSubscriber) {
  int called = 0;
  q.RunInQueue([&] { ++called; }, "apiAutoUpdate");
  Event bad{.From = "x", .To = "me", .Type = "run_in_queue", .Data = 42};
  (void)q.PushEvent(bad);
  q.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return q.PendingNormal() == 0; }, std::chrono::seconds(5)));
  q.Stop();
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(Seen().empty());
}

TEST_F(QueueFixture, FullQueueDropsAndQuickIsServedFirst) {
  for (size_t i = 0; i < QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(q.PushEvent({.From = "x", .To = "hostnet", .Type = "normal"}).has_value());
  auto r = q.PushEvent({.From = "x", .To = "hostnet", .Type = "overflow", .Desc = "d"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "!!!queue is full, event is dropped: [x -> hostnet] v:[], t:[overflow], i:[d]");
  ASSERT_TRUE(q.PushQuickEvent({.From = "x", .To = "hostnet", .Type = "quick"}).has_value());
  q.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return Seen().size() == QUEUE_CAPACITY + 1; }, std::chrono::seconds(20)));
  q.Stop();
  auto s = Seen();
  EXPECT_EQ(s.front(), "hostnet:quick");
  EXPECT_EQ(std::count(s.begin(), s.end(), "hostnet:overflow"), 0);
}

TEST_F(QueueFixture, QuickPostedDuringHandlerJumpsAheadOfOlderNormal) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  subs[0]->hook = [&](const Event& e) {
    if (e.Type == "first") {
      (void)q.PushQuickEvent({.From = "api", .To = "hostnet", .Type = "quick"});
      opened.wait();
    }
  };
  (void)q.PushEvent({.From = "x", .To = "hostnet", .Type = "first"});
  (void)q.PushEvent({.From = "x", .To = "hostnet", .Type = "second"});
  q.Start();
  gate.set_value();
  ASSERT_TRUE(testing::WaitFor([&] { return Seen().size() == 3; }, std::chrono::seconds(5)));
  q.Stop();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"hostnet:first", "hostnet:quick", "hostnet:second"}));
}

TEST_F(QueueFixture, StopLeavesQueuedEventsUndispatched) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> in_handler{false};
  subs[0]->hook = [&](const Event&) {
    in_handler = true;
    opened.wait();
  };
  (void)q.PushEvent({.From = "x", .To = "hostnet", .Type = "a"});
  (void)q.PushEvent({.From = "x", .To = "hostnet", .Type = "b"});
  q.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return in_handler.load(); }, std::chrono::seconds(5)));
  std::thread stopper([&] { q.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.set_value();
  stopper.join();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"hostnet:a"}));
  EXPECT_TRUE(q.PushEvent({.From = "x", .To = "hostnet", .Type = "late"}).has_value());
}

}  // namespace
}  // namespace qel::eventqueue
