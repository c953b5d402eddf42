#pragma once
// The one in-process event queue: a normal and a quick bounded FIFO served by
// a single dispatch thread, quick events first.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "eventqueue/events.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::eventqueue {

inline constexpr size_t QUEUE_CAPACITY = 4096;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Runs on the dispatch thread. An exception that escapes is logged with
  // the event and goes no further: the remaining subscribers and events are
  // served as usual.
  virtual void Notify(const Event& event) = 0;
};

struct SubscriberInfo {
  std::shared_ptr<Subscriber> subscriber;
  std::string name;
};

class EventQueue {
 public:
  explicit EventQueue(std::string name);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Subscribers are added before Start and never removed.
  void AddSubscriber(std::shared_ptr<Subscriber> subscriber, std::string name);

  // Non-blocking; a full queue drops the event and says so.
  Result<> PushEvent(Event event);
  Result<> PushQuickEvent(Event event);

  // Runs fn on the dispatch thread; dropped when the queue is full, which
  // the result tells. An exception out of fn is logged like one out of a
  // subscriber.
  Result<> RunInQueue(std::function<void()> fn, std::string by);

  // Starts the dispatch thread; it runs until Stop (or destruction).
  void Start();
  // Cancels dispatch: the thread ends after the event in hand. Events still
  // queued are never dispatched. Safe to call from any thread but the
  // dispatch thread itself, which it joins.
  void Stop();

  // Dispatches one event synchronously on the calling thread (the dispatch
  // loop uses it; tests may too, when the queue is not started).
  void Dispatch(const Event& event);

  size_t PendingNormal() const;
  size_t PendingQuick() const;

 private:
  Result<> Push(std::deque<Event>& q, Event event);
  void Loop(std::stop_token st);

  log::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> normal_;
  std::deque<Event> quick_;
  std::vector<SubscriberInfo> subscribers_;
  std::jthread thread_;
};

}  // namespace qel::eventqueue
