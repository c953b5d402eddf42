// One IPv4 check of the mark-based balance with 2, 8, 16 and 64 lines,
// against the real iptables of the private network namespace of
// lab/sandbox, in two states:
//   in_place  everything is in place; the check only reads;
//   changed   one line flips between connected and cut on each check, so
//             the hash map is rewritten every time.
// Beside each, the same work done one command per change: a plain bash
// script of the iptables commands (chain creation attempts, "-C" probes,
// "-S" listings, the hmark-mod pipeline, and the flush and appends of the
// map when it changes). Counters: procs = child processes per check.
// pass_v4_v6 runs the IPv4 and the IPv6 check of one flow pass.
//
//   lab/sandbox build/bin/iptables_bench
//
// Outside the sandbox it refuses to run: it changes the host's iptables.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "iptables_counting.h"
#include "flow/iptable_rules.h"
#include "flow/iptables_balance.h"
#include "statetree/statetree.h"
#include "util/cmd.h"
#include "util/log.h"

namespace fl = qel::flow;
namespace st = qel::statetree;

namespace {

using qel::bench::NullSink;
using qel::bench::InSandbox;
using qel::bench::CountingIptables;

struct Box {
  st::StateTree desire{"desireTree", nullptr};
  st::StateTree real{"realTree", nullptr};

  explicit Box(int lines) {
    for (int n = 1; n <= lines; ++n) {
      st::NetDevAttrs attrs;
      attrs.Number = n;
      (void)desire.AddEthNode(fmt::format("wan{}", n), attrs, "bench");
      attrs.IPv4Connected = true;
      attrs.IPv6Connected = true;
      (void)real.AddEthNode(fmt::format("wan{}", n), attrs, "bench");
    }
  }
  void Flip(const std::string& name) {
    auto node = real.FindNodeByName(name);
    auto attrs = *node->Attrs();
    attrs.IPv4Connected = !attrs.IPv4Connected;
    attrs.IPv6Connected = !attrs.IPv6Connected;
    real.ChangeNodeAttrs(node, attrs, "bench");
  }
};

const fl::BalanceFeatures FEATURES{.tcp = true, .udp = true};

// families: {4} for one check, {4, 6} for the two checks of a pass.
void BM_Batched(benchmark::State& state, bool changed, std::vector<int> families) {
  const int lines = static_cast<int>(state.range(0));
  qel::bench::ResetIptables();
  for (const char* table : {"nat", "mangle"}) {
    qel::util::RunArgv({"ip6tables", "-w", "-t", table, "-F"});
    qel::util::RunArgv({"ip6tables", "-w", "-t", table, "-X"});
  }
  Box box(lines);
  auto backend = std::make_shared<CountingIptables>();
  fl::MarkBalance balance(qel::log::Logger("bench"), backend);
  for (int v : families) balance.Check(v, box.desire, box.real, FEATURES);
  backend->procs = 0;
  uint64_t checks = 0;
  for (auto _ : state) {
    if (changed) box.Flip("wan1");
    for (int v : families) balance.Check(v, box.desire, box.real, FEATURES);
    ++checks;
  }
  state.counters["procs"] = static_cast<double>(backend->procs) / static_cast<double>(checks);
}

// The one-command-per-change way of one check: the commands in the order a
// check runs them, each its own process.
struct Script {
  std::string text;
  uint64_t procs = 1;  // bash
  void Cmd(const std::string& line, uint64_t processes = 1) {
    text += line + "\n";
    procs += processes;
  }
};

Script OneCommandPerChange(int lines, bool rewriteMap, uint32_t flipMark) {
  Script s;
  s.text = "set -u\nPATH=/usr/bin:/usr/sbin:/bin:/sbin\n";
  for (const auto& [table, chain] : fl::FrameworkChains()) {
    s.Cmd(fmt::format("iptables -w -t {} -N {} 2>/dev/null || true", table, chain));
  }
  for (const auto& r : fl::FrameworkRules(4, "wan+")) {
    s.Cmd(fmt::format("iptables -w -t {0} -C {1} {2} 2>/dev/null || iptables -w -t {0} -A {1} {2}", r.table,
                      r.chain, r.rule));
  }
  for (auto rule : {fl::FILTER_TCP_RULE, fl::FILTER_UDP_RULE, fl::FILTER_DNS_RULE}) {
    s.Cmd(fmt::format("iptables -w -t mangle -C QEL_MARK_OUT_NEW_FILTER {} 2>/dev/null || true", rule));
  }
  // bash -c with a pipeline of four programs.
  s.Cmd("bash -c \"iptables -w -t mangle -S QEL_MARK_OUT_NEW | grep -E -o 'hmark-mod [0-9]+ ' | awk '{print \\$2}' "
        "| head -n1\" >/dev/null",
        5);
  s.Cmd("iptables -w -t mangle -S QEL_MARK_OUT_HASH_LINE_MAP >/dev/null");
  if (rewriteMap) {
    s.Cmd("iptables -w -t mangle -F QEL_MARK_OUT_HASH_LINE_MAP");
    for (int i = 0; i < lines; ++i) {
      uint32_t mark = i == 0 ? flipMark : fl::LineMark(i + 1);
      s.Cmd(fmt::format("iptables -w -t mangle -A QEL_MARK_OUT_HASH_LINE_MAP {}",
                        fl::HashMapRule(fl::HASH_MARK_BASE + i, mark)));
    }
  }
  s.Cmd("iptables -w -t mangle -S QEL_MARK_OUT_BY_SRC >/dev/null");
  s.Cmd("iptables -w -t mangle -S QEL_MARK_IN_BY_LINE >/dev/null");
  return s;
}

void BM_OneCommandPerChange(benchmark::State& state, bool changed) {
  const int lines = static_cast<int>(state.range(0));
  qel::bench::ResetIptables();
  Box box(lines);
  fl::MarkBalance balance(qel::log::Logger("bench"), std::make_shared<fl::SystemIptables>());
  balance.Check(4, box.desire, box.real, FEATURES);
  // Two scripts that move slot 0 between wan1 and wan2 and back.
  Script away = OneCommandPerChange(lines, changed, fl::LineMark(2));
  Script back = OneCommandPerChange(lines, changed, fl::LineMark(1));
  uint64_t procs = 0, checks = 0;
  for (auto _ : state) {
    const Script& s = (checks % 2 == 0) ? away : back;
    auto r = qel::util::RunArgv({"/bin/bash", "-c", s.text});
    if (!r.Ok()) state.SkipWithError(("script failed: " + r.err).c_str());
    procs += s.procs;
    ++checks;
  }
  state.counters["procs"] = static_cast<double>(procs) / static_cast<double>(checks);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {2, 8, 16, 64}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  if (!InSandbox()) {
    fmt::print(stderr, "iptables_bench changes iptables; run it as: lab/sandbox {}\n", argv[0]);
    return 1;
  }
  qel::log::SetSink(std::make_shared<NullSink>());
  const std::vector<int> v4{4}, both{4, 6};
  benchmark::RegisterBenchmark("check/in_place/batched", BM_Batched, false, v4)->Apply(Sizes);
  benchmark::RegisterBenchmark("check/in_place/one_command_per_change", BM_OneCommandPerChange, false)->Apply(Sizes);
  benchmark::RegisterBenchmark("check/changed/batched", BM_Batched, true, v4)->Apply(Sizes);
  benchmark::RegisterBenchmark("check/changed/one_command_per_change", BM_OneCommandPerChange, true)->Apply(Sizes);
  // The balance's share of a whole flow pass: IPv4 then IPv6.
  benchmark::RegisterBenchmark("pass_v4_v6/in_place/batched", BM_Batched, false, both)->Apply(Sizes);
  benchmark::RegisterBenchmark("pass_v4_v6/changed/batched", BM_Batched, true, both)->Apply(Sizes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
