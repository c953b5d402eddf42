/*
 * Drives an EventQueue with four recording subscribers and checks delivery by comparing the
 * recorded "<name>:<type>" strings and the captured log. The addressing test calls Dispatch on its
 * own thread; the threaded tests push their first events before Start, so the order of dispatch
 * does not depend on timing. They then wait with a bound for an expected state and stop the queue
 * before the final comparison. The record list is shared with the dispatch thread and guarded by
 * the fixture's mutex, while hooks on the first subscriber make a handler throw or block.
 */
#include "eventqueue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/testsupport.h"
#include "util/counters.h"

namespace qel::eventqueue {
namespace {

// Records "<name>:<type>" for every event it is notified of.
struct Recorder : Subscriber {
  std::string name;
  std::shared_ptr<std::vector<std::string>> seen;
  std::mutex* mu;
  // Runs after the event is recorded and with mu released, so a hook may block or throw while the
  // test thread still reads the list through Seen().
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
  // Kept in the order of registration, which is also the order of delivery the tests expect;
  // subs[0] is the hostnet subscriber that the tests hook.
  std::vector<std::shared_ptr<Recorder>> subs;
  std::shared_ptr<testing::LogCapture> logSink = std::make_shared<testing::LogCapture>();
  // Bound to *logSink, so logSink has to stay declared before it: members are initialized in order
  // of declaration.
  testing::LogCapture& log = *logSink;
  void SetUp() override {
    log::SetSink(logSink);
    log::SetLevel(log::Level::Info);
    for (auto n : {MODULE_HOSTNET, MODULE_NETCONF, MODULE_REPORTER, MODULE_RECONCILER}) {
      subs.push_back(std::make_shared<Recorder>(n, seen, &mu));
      q.AddSubscriber(subs.back(), n);
    }
  }
  void TearDown() override {
    // Tests that stopped the queue themselves reach this as a second Stop, and AddressingRules
    // never started it, so Stop has to accept both.
    q.Stop();
    log::SetSink(log::StderrSink());
  }
  // Hands out a copy made under the lock, because the dispatch thread may be appending while a
  // test waits.
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return *seen;
  }
};

// The table pins who receives an event for each kind of address. With TO_OTHERS the module left
// out is the one in Via when the sender is a tree, and the sender itself when Via is empty. TO_ME
// goes back to the sender, so a sender that is no subscriber reaches nobody.
TEST_F(QueueFixture, AddressingRules) {
  const char* t = EVENT_NODE_ATTR_CHANGED;
  struct Case {
    Event ev;
    std::vector<std::string> want;
  } cases[] = {
      {{.From = FROM_MAIN, .To = TO_ALL, .Type = t},
       {"hostnet:node_attr_changed", "netconf:node_attr_changed", "reporter:node_attr_changed",
        "reconciler:node_attr_changed"}},
      {{.From = TREE_REAL, .Via = {MODULE_HOSTNET}, .To = TO_OTHERS, .Type = t},
       {"netconf:node_attr_changed", "reporter:node_attr_changed", "reconciler:node_attr_changed"}},
      {{.From = MODULE_NETCONF, .To = TO_OTHERS, .Type = t},
       {"hostnet:node_attr_changed", "reporter:node_attr_changed", "reconciler:node_attr_changed"}},
      {{.From = MODULE_REPORTER, .To = TO_ME, .Type = t}, {"reporter:node_attr_changed"}},
      {{.From = "nobody", .To = TO_ME, .Type = t}, {}},
      {{.From = MODULE_NETCONF, .To = MODULE_RECONCILER, .Type = t}, {"reconciler:node_attr_changed"}},
      {{.From = MODULE_NETCONF, .To = "ghost", .Type = t}, {}},
  };
  for (auto& c : cases) {
    // Taken without mu because the queue is not started here: Notify runs on this thread, inside
    // Dispatch, and the list is complete when Dispatch returns.
    seen->clear();
    log.Take();
    q.Dispatch(c.ev);
    EXPECT_EQ(Seen(), c.want) << c.ev.String();
    // Only an event that reaches nobody is reported.
    EXPECT_EQ(log.Has("[W]-[   queue]: no subscriber of event: " + c.ev.String()), c.want.empty())
        << c.ev.String();
  }
}

// Other tests build their expected log lines with String() itself, so the layout is pinned here
// against literals. Via entries are joined by a space, and an empty Via still prints its brackets.
TEST(EventString, Layout) {
  Event e{.From = TREE_REAL, .Via = {MODULE_HOSTNET, "x"}, .To = TO_OTHERS, .Type = EVENT_NODE_ADDED, .Desc = "wan1"};
  EXPECT_EQ(e.String(), "[realTree -> others] v:[hostnet x], t:[node_added], i:[wan1]");
  Event e2{.From = FROM_MAIN, .To = TO_ALL, .Type = EVENT_START, .Desc = "Ask all module to start working"};
  EXPECT_EQ(e2.String(), "[main -> all] v:[], t:[start], i:[Ask all module to start working]");
}

TEST(EventPayload, TypedAccessOrNothing) {
  // Access goes by the exact stored type: 7u is found as unsigned but not as int, although the
  // value would fit.
  Event e{.Type = EVENT_PPP_REDIAL, .Data = std::string("ppp3"), .Extra = 7u};
  ASSERT_NE(EventData<std::string>(e), nullptr);
  EXPECT_EQ(*EventData<std::string>(e), "ppp3");
  EXPECT_EQ(EventData<const char*>(e), nullptr);  // another type reads as missing
  EXPECT_EQ(EventData<int>(e), nullptr);
  ASSERT_NE(EventExtra<unsigned>(e), nullptr);
  EXPECT_EQ(*EventExtra<unsigned>(e), 7u);
  EXPECT_EQ(EventExtra<int>(e), nullptr);
  Event empty{.Type = EVENT_RECONCILE_END};
  EXPECT_EQ(EventData<std::string>(empty), nullptr);
  EXPECT_EQ(EventExtra<unsigned>(empty), nullptr);
}

TEST_F(QueueFixture, RunInQueueCallsFunctionAndNoSubscriber) {
  // A plain int is enough: the dispatch thread writes it, and it is read only after Stop has
  // waited for that thread.
  int called = 0;
  q.RunInQueue([&] { ++called; }, FROM_API_AUTO_UPDATE);
  // Two ways to carry no callable function: a payload of another type here, and below the right
  // type holding an empty std::function, which would throw std::bad_function_call if it were
  // called.
  Event bad{.From = "x", .To = TO_ME, .Type = EVENT_RUN_IN_QUEUE, .Data = 42};
  (void)q.PushEvent(bad);
  Event empty{.From = "x", .To = TO_ME, .Type = EVENT_RUN_IN_QUEUE, .Data = std::function<void()>()};
  (void)q.PushEvent(empty);
  q.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return log.Has("DISPATCH EVENT: " + empty.String()); }, std::chrono::seconds(5)));
  q.Stop();
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(Seen().empty());
  // The function's event is dispatched without a word; the two without a
  // function are reported, and none as an event that reached nobody.
  std::string text = log.Text();
  EXPECT_NE(text.find("DISPATCH EVENT: [apiAutoUpdate -> me] v:[], t:[run_in_queue], i:[]"), std::string::npos);
  size_t warnings = 0;
  for (size_t at = 0; (at = text.find("[W]-[   queue]: can not run the function in queue\n", at)) != std::string::npos;
       ++at)
    ++warnings;
  EXPECT_EQ(warnings, 2u) << text;
  EXPECT_EQ(text.find("no subscriber"), std::string::npos) << text;
}

TEST_F(QueueFixture, ThrowingHandlerIsLoggedAndDispatchGoesOn) {
  // One hook throws a std::exception, whose text must reach the log, and one throws an int, which
  // has no text and must be logged as an unknown exception.
  subs[0]->hook = [](const Event& e) {
    if (e.Desc == "boom") throw std::runtime_error("bad payload");
    if (e.Desc == "odd") throw 17;
  };
  Event boom{.From = MODULE_RECONCILER, .To = TO_ALL, .Type = EVENT_RECONCILE_END, .Desc = "boom"};
  Event odd{.From = MODULE_RECONCILER, .To = MODULE_HOSTNET, .Type = EVENT_RECONCILE_END, .Desc = "odd"};
  (void)q.PushEvent(boom);
  (void)q.PushEvent(odd);
  // A queued function leaves no entry in the record list, so its failure can be checked through
  // the log alone.
  q.RunInQueue([] { throw std::logic_error("queued function broke"); }, "test");
  (void)q.PushEvent({.From = MODULE_NETCONF, .To = MODULE_HOSTNET, .Type = EVENT_REFRESH_REAL_TREE});
  q.Start();
  // Boom goes to all four subscribers, odd to one, the queued function to none and the last event
  // to one: 4 + 1 + 0 + 1 = 6. The throwing subscriber is counted too, since it records before its
  // hook runs.
  ASSERT_TRUE(testing::WaitFor([&] { return Seen().size() == 6; }, std::chrono::seconds(5))) << log.Text();
  q.Stop();
  // The subscribers after the throwing one still got the event, and the
  // events after it were dispatched.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"hostnet:reconcile_end", "netconf:reconcile_end", "reporter:reconcile_end",
                                              "reconciler:reconcile_end", "hostnet:reconcile_end",
                                              "hostnet:refresh_real_tree"}));
  EXPECT_TRUE(log.Has("[E]-[   queue]: subscriber hostnet failed on event " + boom.String() + ": bad payload\n"))
      << log.Text();
  EXPECT_TRUE(log.Has("[E]-[   queue]: subscriber hostnet failed on event " + odd.String() + ": unknown exception\n"))
      << log.Text();
  EXPECT_TRUE(log.Has("[E]-[   queue]: function in queue failed on event [test -> me] v:[], t:[run_in_queue], i:[]: "
                      "queued function broke\n"))
      << log.Text();
}

TEST_F(QueueFixture, FullQueueDropsAndQuickIsServedFirst) {
  // The counter is not tied to this queue object, so the test compares against its value at the
  // start instead of against zero.
  const uint64_t dropped = util::CounterValue(util::Counter::EventsDropped);
  // The queue is not started yet, so nothing drains it and exactly QUEUE_CAPACITY pushes fill it.
  for (size_t i = 0; i < QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "normal"}).has_value());
  EXPECT_EQ(util::CounterValue(util::Counter::EventsDropped), dropped);
  auto r = q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "overflow", .Desc = "d"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "!!!queue is full, event is dropped: [x -> hostnet] v:[], t:[overflow], i:[d]");
  EXPECT_EQ(util::CounterValue(util::Counter::EventsDropped), dropped + 1);
  // Accepted although the normal events have used up their capacity: quick events do not compete
  // with them for room.
  ASSERT_TRUE(q.PushQuickEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "quick"}).has_value());
  q.Start();
  // QUEUE_CAPACITY normal events plus the quick one; the rejected overflow event adds nothing.
  ASSERT_TRUE(testing::WaitFor([&] { return Seen().size() == QUEUE_CAPACITY + 1; }, std::chrono::seconds(20)));
  q.Stop();
  auto s = Seen();
  EXPECT_EQ(s.front(), "hostnet:quick");
  EXPECT_EQ(std::count(s.begin(), s.end(), "hostnet:overflow"), 0);
}

TEST_F(QueueFixture, QuickPostedDuringHandlerJumpsAheadOfOlderNormal) {
  std::promise<void> gate;
  // A shared future can be waited on any number of times, which matters for hooks that run once
  // per event.
  auto opened = gate.get_future().share();
  subs[0]->hook = [&](const Event& e) {
    // Only the first event may post: the quick event comes to the same hook, and without this test
    // it would post another one each time.
    if (e.Type == "first") {
      (void)q.PushQuickEvent({.From = "api", .To = MODULE_HOSTNET, .Type = "quick"});
      opened.wait();
    }
  };
  (void)q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "first"});
  (void)q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "second"});
  q.Start();
  // No need to wait until the handler is running: it posts the quick event before it waits, so a
  // gate opened early changes nothing in the order.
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
  (void)q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "a"});
  (void)q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "b"});
  q.Start();
  // Stop must not come before the first event is being handled, or that event could be left in the
  // queue as well and the list would be empty.
  ASSERT_TRUE(testing::WaitFor([&] { return in_handler.load(); }, std::chrono::seconds(5)));
  // Stop asks the dispatch thread to end, then waits for it: once the
  // stopper sleeps, the request is in and the handler may return.
  std::atomic<int> stopperTid{0};
  // Stop blocks until the running handler returns, and that handler waits for the gate this thread
  // opens, so calling Stop here would deadlock.
  std::thread stopper([&] {
    stopperTid = testing::ThreadId();
    q.Stop();
  });
  // EXPECT and not ASSERT: returning at this point would destroy a std::thread that is still
  // joinable, which ends the process, and would leave the gate unopened.
  EXPECT_TRUE(testing::WaitFor([&] { return stopperTid != 0 && testing::ThreadAsleep(stopperTid); },
                               std::chrono::seconds(5)));
  gate.set_value();
  stopper.join();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"hostnet:a"}));
  // A push after Stop is still accepted, although no thread is dispatching any more.
  EXPECT_TRUE(q.PushEvent({.From = "x", .To = MODULE_HOSTNET, .Type = "late"}).has_value());
}

}  // namespace
}  // namespace qel::eventqueue
