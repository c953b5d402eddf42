// One whole check pass of the flow control (default routes, policy rules
// and line tables for IPv4 and IPv6, the mark-based balance for IPv4 and
// IPv6) with 2, 8, 16 and 64 lines, against the real kernel and iptables of
// the private network namespace of lab/sandbox. Lines are dummy links
// wan1..wanN with an address and a gateway; all are connected.
//   in_place  everything is in place: the pass only reads;
//   changed   before each pass one line flips between connected and cut and
//             loses its good default route, so the pass rewrites the hash
//             map and adds the route again.
// Counters: procs = child processes per pass.
//
//   lab/sandbox build/bin/flow_pass_bench
//
// Outside the sandbox it refuses to run: it changes the host's routes and
// iptables.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "iptables_counting.h"
#include "flow/defroute.h"
#include "flow/iptable_rules.h"
#include "flow/policyroute.h"
#include "netlink/libnl_netlink.h"
#include "util/cmd.h"
#include "util/io.h"
#include "util/log.h"

namespace fl = qel::flow;
namespace st = qel::statetree;

namespace {

using qel::bench::NullSink;
using qel::bench::InSandbox;
using qel::bench::CountingIptables;

void Reset() {
  qel::bench::ResetIptables();
  qel::util::RunArgv({"bash", "-c",
                      "for l in $(ls /sys/class/net | grep '^wan'); do ip link del $l; done; "
                      "ip rule flush; ip rule add pref 0 lookup local; ip rule add pref 32766 lookup main; "
                      "ip rule add pref 32767 lookup default"});
}

struct Box {
  st::StateTree desire{"desireTree", nullptr};
  st::StateTree real{"realTree", nullptr};
  qel::common::ConnCheckHistory history;

  explicit Box(int lines) {
    std::string script;
    for (int n = 1; n <= lines; ++n) {
      script += fmt::format("ip link add wan{0} type dummy && ip addr add 10.77.{0}.10/24 dev wan{0} && "
                            "ip link set wan{0} up\n",
                            n);
      st::NetDevAttrs attrs;
      attrs.Number = n;
      (void)desire.AddEthNode(fmt::format("wan{}", n), attrs, "bench");
      attrs.IPv4Addrs.push_back(*st::ParseIPAddress(fmt::format("10.77.{}.10/24", n)));
      attrs.Gateway4 = st::ParseIP(fmt::format("10.77.{}.1", n));
      attrs.IPv4Connected = true;
      (void)real.AddEthNode(fmt::format("wan{}", n), attrs, "bench");
      qel::common::ConnCheckResult r;
      r.Device = fmt::format("wan{}", n);
      r.Time = std::chrono::system_clock::now();
      r.V4Connected = true;
      history.PushResult(r);
    }
    qel::util::RunArgv({"bash", "-e", "-c", script});
  }
  void Flip(const std::string& name) {
    auto node = real.FindNodeByName(name);
    auto attrs = *node->Attrs();
    attrs.IPv4Connected = !attrs.IPv4Connected;
    real.ChangeNodeAttrs(node, attrs, "bench");
  }
};

const fl::BalanceFeatures FEATURES{.tcp = true, .udp = true};

void BM_Pass(benchmark::State& state, bool changed) {
  const int lines = static_cast<int>(state.range(0));
  Reset();
  Box box(lines);
  auto nl = qel::netlink::LibnlNetlink::Open();
  if (!nl) {
    state.SkipWithError(nl.error().text.c_str());
    return;
  }
  qel::log::Logger logger("bench");
  auto backend = std::make_shared<CountingIptables>();
  fl::MarkBalance balance(logger, backend);
  auto pass = [&] {
    (void)qel::util::ReadFile("/proc/sys/net/ipv4/conf/all/rp_filter");
    fl::FlowEnv env{**nl, box.desire, box.real, box.history, std::chrono::system_clock::now(), logger};
    fl::CheckDefRoute(env);
    fl::CheckPolicyRoute(env, 4);
    fl::CheckPolicyRoute(env, 6);
    balance.Check(4, box.desire, box.real, FEATURES);
    balance.Check(6, box.desire, box.real, FEATURES);
  };
  pass();
  backend->procs = 0;
  uint64_t passes = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      box.Flip("wan1");
      qel::util::RunArgv({"ip", "route", "del", "default", "dev", "wan1", "metric", "10"});
      state.ResumeTiming();
    }
    pass();
    ++passes;
  }
  state.counters["procs"] = static_cast<double>(backend->procs) / static_cast<double>(passes);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {2, 8, 16, 64}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  if (!InSandbox()) {
    fmt::print(stderr, "flow_pass_bench changes routes and iptables; run it as: lab/sandbox {}\n", argv[0]);
    return 1;
  }
  qel::log::SetSink(std::make_shared<NullSink>());
  benchmark::RegisterBenchmark("pass/in_place", BM_Pass, false)->Apply(Sizes);
  benchmark::RegisterBenchmark("pass/changed", BM_Pass, true)->Apply(Sizes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
