// Event dispatch throughput: events posted from one thread and dispatched to
// six subscribers by the queue's dispatch thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "eventqueue/queue.h"

namespace {

struct Counter : qel::eventqueue::Subscriber {
  std::atomic<long> n{0};
  void Notify(const qel::eventqueue::Event&) override { n.fetch_add(1, std::memory_order_relaxed); }
};

void BM_Dispatch(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Warning);  // the two info lines per event are measured apart
  if (state.range(0)) qel::log::SetLevel(qel::log::Level::Info);
  struct Null : qel::log::Sink {
    void Write(std::string_view) override {}
  };
  qel::log::SetSink(std::make_shared<Null>());
  namespace eq = qel::eventqueue;
  eq::EventQueue q(eq::QUEUE_NAME);
  std::vector<std::shared_ptr<Counter>> subs;
  for (auto name : {eq::MODULE_HOSTNET, eq::MODULE_NETCONF, eq::MODULE_REPORTER, eq::MODULE_RECONCILER,
                    eq::MODULE_FLOWCTL, eq::MODULE_TCM}) {
    subs.push_back(std::make_shared<Counter>());
    q.AddSubscriber(subs.back(), name);
  }
  q.Start();
  long posted = 0;
  for (auto _ : state) {
    eq::Event ev{.From = eq::TREE_REAL, .Via = {eq::MODULE_HOSTNET}, .To = eq::TO_OTHERS,
                 .Type = eq::EVENT_NODE_ATTR_CHANGED};
    while (!q.PushEvent(ev)) std::this_thread::yield();
    ++posted;
  }
  while (subs[1]->n.load() < posted) std::this_thread::yield();
  q.Stop();
  state.SetItemsProcessed(posted);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(posted), benchmark::Counter::kIsRate);
  qel::log::SetSink(nullptr);
  qel::log::SetLevel(qel::log::Level::Info);
}
// Arg 0: logging off; arg 1: the two info lines per dispatch formatted (to a null sink).
BENCHMARK(BM_Dispatch)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
