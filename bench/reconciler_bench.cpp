// One full reconcile pass (tree logs, comparison, one event per difference,
// good/rollback judgement) on boxes of 8, 64 and 512 MAC-VLAN lines spread
// over eight ports. "calm": the real tree matches the desired one; "drift":
// one line in eight lost its address.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "reconciler/reconciler.h"

namespace st = qel::statetree;
namespace eq = qel::eventqueue;

namespace {

using qel::bench::NullSink;

st::NetDevAttrs Port() {
  st::NetDevAttrs a;
  a.State = st::STATE_UP;
  a.IPv4Method = st::IPGET_NONE;
  a.AttrsMask = st::NETDEV_ATTR_MASK_STATE | st::NETDEV_ATTR_MASK_IPV4METHOD;
  return a;
}

st::NetDevAttrs Wan(int n, bool lost) {
  st::NetDevAttrs a = Port();
  a.Number = n;
  a.Mac = {0x02, 0x42, 0x10, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01};
  a.IPv4Method = st::IPGET_STATIC;
  if (!lost) a.IPv4Addrs = {*st::ParseIPAddress(fmt::format("10.{}.{}.2/24", n / 250, n % 250))};
  a.Gateway4 = st::ParseIP(fmt::format("10.{}.{}.1", n / 250, n % 250));
  a.IPv4Connected = !lost;
  a.AttrsMask |= st::NETDEV_ATTR_MASK_MAC | st::NETDEV_ATTR_MASK_IPV4 | st::NETDEV_ATTR_MASK_GW4 |
                 st::NETDEV_ATTR_MASK_IPV4CONNECTED;
  return a;
}

void Build(st::StateTree& t, int lines, bool drift) {
  std::vector<st::NodePtr> ports;
  for (int p = 0; p < 8; ++p) ports.push_back(*t.AddEthNode(fmt::format("eth{}", p), Port(), ""));
  for (int n = 1; n <= lines; ++n)
    (void)t.AddMacVlanNode(ports[n % 8], fmt::format("wan{}", n), Wan(n, drift && n % 8 == 3), "");
}

void BM_ReconcilePass(benchmark::State& state) {
  int lines = static_cast<int>(state.range(0));
  bool drift = state.range(1) != 0;
  qel::log::SetSink(std::make_shared<NullSink>());
  qel::log::SetLevel(qel::log::Level::Info);  // the daemon's default: tree logs are formatted
  auto ctx = std::make_shared<qel::appctx::AppContext>();
  ctx->Queue = std::make_shared<qel::eventqueue::EventQueue>(eq::QUEUE_NAME);
  ctx->DesireTree = st::NewStateTree(eq::TREE_DESIRE, ctx->Queue.get());
  ctx->RealTree = st::NewStateTree(eq::TREE_REAL, ctx->Queue.get());
  ctx->DisabledTree = st::NewStateTree(eq::TREE_DISABLED, nullptr);
  Build(*ctx->DesireTree, lines, false);
  Build(*ctx->RealTree, lines, drift);
  qel::reconciler::Reconciler rec;
  // The start event hands the reconciler the context with both trees already filled. It is sent
  // once, ahead of the loop, so neither building nor starting counts in the timing.
  rec.Notify({.From = eq::FROM_MAIN, .To = eq::TO_ALL, .Type = eq::EVENT_START, .Data = ctx});
  for (auto _ : state) {
    rec.Notify({.From = eq::MODULE_RECONCILER, .To = eq::TO_ME, .Type = eq::EVENT_RECONCILE});
    state.PauseTiming();
    ctx->Queue = std::make_shared<qel::eventqueue::EventQueue>(eq::QUEUE_NAME);  // drop the posted events
    state.ResumeTiming();
  }
  state.counters["lines"] = lines;
  qel::log::SetSink(nullptr);
}
// The product gives six runs: each of the three sizes once calm (0) and once with drift (1).
BENCHMARK(BM_ReconcilePass)->ArgsProduct({{8, 64, 512}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
