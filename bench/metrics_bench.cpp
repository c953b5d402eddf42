// Metrics figures.
//
// BM_RenderMetrics/LINES: the exposition text of LINES lines (a third on a
// VLAN, a third PPPoE; every other one with IPv6 too; every family probed)
// and the daemon's counters, rendered into a string that keeps its room.
// Reports the time per text, its size, and the heap allocations per text
// (0: the text is written into the room of the last one).
//
// BM_Scrape/LINES: the whole way of GET /metrics through the module: the
// request over the event queue, the lines from the trees, the prober's
// figures by event (a stand-in prober with LINES lines), the text, and the
// answer back to the asking thread. Reports the time per scrape and the
// heap allocations per scrape over the first 200 scrapes and over the last
// 200: equal figures mean nothing grows with the number of scrapes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "bench_support.h"
#include "metrics/metrics.h"
#include "util/counters.h"
#include "util/log.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qel::metrics {
namespace {

using namespace std::chrono_literals;

prober::QualityStats Stats(int i) {
  return {.Probes = 100, .Lost = i % 7, .Rounds = 50, .LossPct = static_cast<double>(i % 7), .RttMedianUs = 10000 + i,
          .RttP95Us = 20000 + i, .JitterUs = 500};
}

MetricsSnapshot Snapshot(int lines) {
  MetricsSnapshot s;
  s.Version = "1.0.0";
  for (int i = 1; i <= lines; ++i) {
    LineSample l;
    l.Number = i;
    l.Kind = i % 3 == 0 ? LineKind::Pppoe : i % 3 == 1 ? LineKind::Vlan : LineKind::Ethernet;
    l.Device = (l.Kind == LineKind::Pppoe ? "ppp" : "wan") + std::to_string(i);
    l.Card = "eth" + std::to_string(i % 4);
    FamilySample f{.Connected = true, .Probed = true, .State = prober::LineState::Up, .Last10s = Stats(i),
                   .Last5min = Stats(i + 1), .SinceChangeSeconds = 1234.5, .Changes = 3};
    l.V4 = f;
    if (i % 2 == 0) l.V6 = f;
    l.Link = LinkStats{l.Device, 123456789ull * i, 987654321ull * i, 100000ull * i, 200000ull * i};
    l.PppDials = 2;
    l.PppUps = 2;
    l.PppDowns = 1;
    s.Lines.push_back(std::move(l));
  }
  return s;
}

void BM_RenderMetrics(benchmark::State& state) {
  auto s = Snapshot(static_cast<int>(state.range(0)));
  std::string out;
  RenderMetrics(s, out);
  long allocs0 = g_allocs.load();
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    RenderMetrics(s, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["allocs_per_text"] =
      static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderMetrics)->Arg(64)->Unit(benchmark::kMicrosecond);

class StandInProber : public eventqueue::Subscriber {
 public:
  explicit StandInProber(int lines) {
    for (int i = 1; i <= lines; ++i) {
      prober::LineQuality q;
      q.Device = (i % 3 == 0 ? "ppp" : "wan") + std::to_string(i);
      q.Number = i;
      q.State = prober::LineState::Up;
      q.Verdict = prober::LineState::Up;
      q.Since = std::chrono::system_clock::now() - 1h;
      q.Last10s = Stats(i);
      q.Last5min = Stats(i + 1);
      quality.push_back(q);
    }
  }
  void Notify(const eventqueue::Event& ev) override {
    if (auto cb = eventqueue::EventData<prober::QualityCallback>(ev); cb && *cb) (*cb)(quality);
  }
  std::vector<prober::LineQuality> quality;
};

void BM_Scrape(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  log::SetSink(std::make_shared<bench::NullSink>());
  auto queue = std::make_shared<eventqueue::EventQueue>("queue");
  auto ctx = std::make_shared<appctx::AppContext>();
  ctx->Queue = queue;
  ctx->Version = "1.0.0";
  ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, nullptr);
  ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, nullptr);
  std::vector<LinkStats> links;
  for (int i = 1; i <= lines; ++i) {
    const bool ppp = i % 3 == 0;
    const std::string card = "eth" + std::to_string(i);
    statetree::NetDevAttrs a;
    a.State = statetree::STATE_UP;
    auto eth = *ctx->DesireTree->AddEthNode(card, a, "bench");
    auto reth = *ctx->RealTree->AddEthNode(card, a, "bench");
    a.Number = i;
    a.IPv4Method = ppp ? statetree::IPGET_IPCP : statetree::IPGET_DHCP;
    a.IPv6Method = i % 2 ? statetree::IPGET_NONE : statetree::IPGET_SLAAC;
    const std::string dev = (ppp ? "ppp" : "wan") + std::to_string(i);
    if (ppp) {
      (void)ctx->DesireTree->AddPppoeNode(eth, dev, a, "bench");
      (void)ctx->RealTree->AddPppoeNode(reth, dev, a, "bench");
    } else {
      (void)ctx->DesireTree->AddMacVlanNode(eth, dev, a, "bench");
      (void)ctx->RealTree->AddMacVlanNode(reth, dev, a, "bench");
    }
    links.push_back({dev, 1000ull * i, 2000ull * i, 10ull * i, 20ull * i});
  }
  MetricsOptions opts;
  opts.Links = [links] { return Result<std::vector<LinkStats>>(links); };
  auto module = std::make_shared<Metrics>(std::move(opts));
  queue->AddSubscriber(module, eventqueue::MODULE_METRICS);
  queue->AddSubscriber(std::make_shared<StandInProber>(lines), eventqueue::MODULE_PROBER);
  queue->Start();
  (void)queue->PushEvent({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START,
                          .Data = ctx});
  while (!module->Collect()) std::this_thread::sleep_for(10ms);
  size_t bytes = 0;
  auto scrape = [&] {
    auto text = module->Collect();
    if (!text) state.SkipWithError(text.error().text.c_str());
    bytes = text ? text->size() : 0;
  };
  auto allocsOver = [&](int n) {
    long a0 = g_allocs.load();
    for (int i = 0; i < n; ++i) scrape();
    return static_cast<double>(g_allocs.load() - a0) / n;
  };
  const double first = allocsOver(200);
  for (auto _ : state) scrape();
  const double last = allocsOver(200);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["allocs_first200"] = first;
  state.counters["allocs_last200"] = last;
  queue->Stop();
}
BENCHMARK(BM_Scrape)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qel::metrics

BENCHMARK_MAIN();
