/*
 * Carries events from any pushing thread to the subscribers on one dispatch thread. A push appends
 * to one of two bounded queues under mu_ and wakes Loop, which takes the oldest quick event, or a
 * normal one when no quick event waits, and hands it to Dispatch. Dispatch either runs the
 * function the event carries or notifies the subscribers whose name fits its address. The lock
 * guards the queues and the subscriber list but is not held while subscribers or functions run, so
 * these may push events themselves.
 */
#include "eventqueue/queue.h"

#include <exception>

#include <fmt/format.h>

#include "util/counters.h"

namespace qel::eventqueue {

// An event from main to all of type start, with no Via or Desc, gives "[main -> all] v:[],
// t:[start], i:[]".
std::string Event::String() const {
  std::string via = "[";
  for (size_t i = 0; i < Via.size(); ++i) {
    if (i) via += ' ';
    via += Via[i];
  }
  via += ']';
  return fmt::format("[{} -> {}] v:{}, t:[{}], i:[{}]", From, To, via, Type, Desc);
}

EventQueue::EventQueue(std::string name) : log_(std::move(name)) { subscribers_.reserve(16); }

EventQueue::~EventQueue() { Stop(); }

void EventQueue::AddSubscriber(std::shared_ptr<Subscriber> subscriber, std::string name) {
  std::lock_guard lk(mu_);
  subscribers_.push_back({std::move(subscriber), std::move(name)});
}

Result<> EventQueue::Push(std::deque<Event>& q, Event event) {
  {
    std::lock_guard lk(mu_);
    if (q.size() < QUEUE_CAPACITY) {
      q.push_back(std::move(event));
      cv_.notify_one();
      return {};
    }
  }
  util::CountUp(util::Counter::EventsDropped);
  // The event is moved only in the branch that returns, so it is still whole for this message.
  return Fail("!!!queue is full, event is dropped: " + event.String());
}

Result<> EventQueue::PushEvent(Event event) { return Push(normal_, std::move(event)); }
Result<> EventQueue::PushQuickEvent(Event event) { return Push(quick_, std::move(event)); }

Result<> EventQueue::RunInQueue(std::function<void()> fn, std::string by) {
  Event ev;
  ev.From = std::move(by);
  ev.To = TO_ME;
  ev.Type = EVENT_RUN_IN_QUEUE;
  ev.Data = std::move(fn);
  return PushEvent(std::move(ev));
}

void EventQueue::Start() {
  // A second Start while a thread is attached does nothing, which keeps dispatch on a single
  // thread.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void EventQueue::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

size_t EventQueue::PendingNormal() const {
  std::lock_guard lk(mu_);
  return normal_.size();
}

size_t EventQueue::PendingQuick() const {
  std::lock_guard lk(mu_);
  return quick_.size();
}

void EventQueue::Loop(std::stop_token st) {
  log_.Infof("EventQueue started");
  while (true) {
    Event ev;
    {
      std::unique_lock lk(mu_);
      // The wait gives false only when a stop is requested and both queues are empty. With events
      // waiting it gives true even after a stop request, hence the second check after Dispatch.
      if (!cv_.wait(lk, st, [this] { return !quick_.empty() || !normal_.empty(); })) break;
      // Chosen anew for each event: with a and b in normal and c in quick the order is c, a, b,
      // and a steady flow of quick events holds the normal ones back.
      auto& q = quick_.empty() ? normal_ : quick_;
      ev = std::move(q.front());
      q.pop_front();
    }
    Dispatch(ev);
    if (st.stop_requested()) break;
  }
  log_.Infof("EventQueue stopped");
}

namespace {

// Calls fn; an exception is logged with the event instead of ending the
// dispatch thread (and the daemon with it).
template <class F>
void Guarded(const log::Logger& log, const Event& ev, const std::string& who, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Errorf("{} failed on event {}: {}", who, ev.String(), e.what());
  } catch (...) {
    log.Errorf("{} failed on event {}: unknown exception", who, ev.String());
  }
}

}  // namespace

void EventQueue::Dispatch(const Event& ev) {
  log_.Infof("------------------------------------------------");
  log_.Infof("DISPATCH EVENT: {}", ev.String());
  if (ev.Type == EVENT_RUN_IN_QUEUE) {
    // A payload of another type reads as null, and calling an empty std::function would throw, so
    // both are ruled out first.
    if (auto* fn = EventData<std::function<void()>>(ev); fn && *fn) {
      Guarded(log_, ev, "function in queue", *fn);
    } else {
      log_.Warnf("can not run the function in queue");
    }
    return;
  }
  std::vector<SubscriberInfo> subs;
  {
    std::lock_guard lk(mu_);
    // The copy lets Notify run without mu_, which is not recursive: a subscriber that pushes an
    // event would otherwise deadlock.
    subs = subscribers_;
  }
  bool called = false;
  for (auto& s : subs) {
    bool match = false;
    if (ev.To == TO_ALL) {
      match = true;
    } else if (ev.To == TO_OTHERS) {
      match = s.name != ev.From;
      // From a via b, with subscribers a, b and c, only c is notified; this keeps a change from
      // returning to whoever made it.
      for (auto& v : ev.Via) match = match && s.name != v;
    } else if (ev.To == TO_ME) {
      match = s.name == ev.From;
    } else {
      match = s.name == ev.To;
    }
    if (match) {
      called = true;
      Guarded(log_, ev, "subscriber " + s.name, [&] { s.subscriber->Notify(ev); });
    }
  }
  if (!called) log_.Warnf("no subscriber of event: {}", ev.String());
}

}  // namespace qel::eventqueue
