// Line prober figures.
//
// BM_ProberCpu/LINES (under lab/sandbox: it binds probe sockets to the
// sandbox's loopback): the probe engine with LINES lines, each probed over
// IPv4 (its own 127.0.1.N source, two targets) and IPv6 (one target), at
// the default interval of 200 ms, for 10 s of steady probing after the
// first answers. Reports the engine's CPU as a share of one core (user and
// system time of the process, so the kernel's loopback echo work is
// counted too), the probes sent per second, the CPU time per probe and the
// heap allocations of the engine's thread per round once the lines are up,
// with the state changes in that time (each one allocates for its log line
// and event; a probe allocates nothing).
//
// BM_Detection: one line at the default settings; the far side's link is
// cut, then restored. Reports the time from the cut to "down" and from the
// restore to "up" (after the hold).
//
// BM_RoundJudgement: the work the engine does for one line and family each
// round, without sockets: begin a round, take two answers, close it, and
// compute the 10-second figures that decide "degraded".
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "bench_support.h"
#include "prober/engine.h"
#include "prober/history.h"
#include "util/log.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Heap allocations made on threads other than the benchmark's own: the
// engine's thread.
std::atomic<long> g_allocs{0};
const std::thread::id g_main = std::this_thread::get_id();
}  // namespace

void* operator new(std::size_t n) {
  if (std::this_thread::get_id() != g_main) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using namespace qel::prober;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// LINES veth pairs vbN <-> namespace "far" (198.18.N.0/24,
// 2001:db8:18:N::/64), which holds the targets on its loopback; each line
// routes the targets through its own device.
bool MakeLines(int lines) {
  std::string script =
      "set -e; ip netns del far 2>/dev/null || true; ip netns add far\n"
      "ip netns exec far sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1\n"
      "ip -n far addr add 192.0.2.1/32 dev lo; ip -n far addr add 192.0.2.2/32 dev lo\n"
      "ip -n far addr add 2001:db8:77::1/128 dev lo; ip -n far link set lo up\n"
      "sysctl -qw net.ipv4.ping_group_range='0 2147483647'\n"
      "for n in $(seq 1 " + std::to_string(lines) + "); do\n"
      "  ip link add vb$n type veth peer name vf$n netns far\n"
      "  ip addr add 198.18.$n.2/24 dev vb$n; ip addr add 2001:db8:18:$n::2/64 dev vb$n nodad\n"
      "  ip -n far addr add 198.18.$n.1/24 dev vf$n; ip -n far addr add 2001:db8:18:$n::1/64 dev vf$n nodad\n"
      "  ip link set vb$n up; ip -n far link set vf$n up\n"
      "  ip route add 192.0.2.0/24 via 198.18.$n.1 dev vb$n metric $n\n"
      "  ip route add 2001:db8:77::/64 via 2001:db8:18:$n::1 dev vb$n metric $n\n"
      "done\n";
  FILE* sh = popen("bash -e", "w");
  if (!sh) return false;
  fputs(script.c_str(), sh);
  return pclose(sh) == 0;
}

void BM_ProberCpu(benchmark::State& state) {
  if (!qel::bench::InSandbox()) {
    state.SkipWithError("run under lab/sandbox");
    return;
  }
  qel::log::SetSink(std::make_shared<qel::bench::NullSink>());
  const int lines = static_cast<int>(state.range(0));
  if (!MakeLines(lines)) {
    state.SkipWithError("can not make the lines");
    return;
  }
  const auto steady = 10s;
  for (auto _ : state) {
    EngineSettings s;  // the defaults: every 200 ms, 1 s reply window
    s.Targets = {"192.0.2.1", "192.0.2.2", "2001:db8:77::1"};
    std::atomic<int> up{0}, changes{0};
    Engine engine(s, [&](const StateChange& c) {
      if (c.State == LineState::Up) ++up;
      ++changes;
      return true;
    });
    if (!engine.Start()) {
      state.SkipWithError("engine does not start");
      return;
    }
    for (int n = 1; n <= lines; ++n)
      engine.SetLine({.Device = "vb" + std::to_string(n),
                      .Number = n,
                      .Source4 = "198.18." + std::to_string(n) + ".2",
                      .Source6 = "2001:db8:18:" + std::to_string(n) + "::2"});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (up.load() < 2 * lines && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (up.load() < 2 * lines) {
      state.SkipWithError("not every line came up");
      return;
    }
    std::this_thread::sleep_for(1s);  // past the first rounds' reply windows
    long allocs0 = g_allocs.load();
    int changes0 = changes.load();
    uint32_t rounds0 = engine.Rounds();
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(steady);
    double cpu = CpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint32_t rounds = engine.Rounds() - rounds0;
    long allocs = g_allocs.load() - allocs0;
    auto snap = engine.Snapshot();
    engine.Stop();
    double probes = static_cast<double>(rounds) * lines * 3;  // two IPv4 targets, one IPv6
    state.SetIterationTime(wall);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["probes_per_s"] = probes / wall;
    state.counters["cpu_us_per_probe"] = probes > 0 ? 1e6 * cpu / probes : 0;
    // A state change (logged, announced) allocates; probes do not.
    state.counters["allocs_per_round"] = rounds > 0 ? static_cast<double>(allocs) / rounds : 0;
    state.counters["state_changes"] = changes.load() - changes0;
    double loss = 0;
    for (const auto& q : snap) loss = std::max(loss, q.Last10s.LossPct);
    state.counters["worst_loss_pct"] = loss;
  }
  std::system("ip netns del far 2>/dev/null; true");
}
BENCHMARK(BM_ProberCpu)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Detection(benchmark::State& state) {
  if (!qel::bench::InSandbox()) {
    state.SkipWithError("run under lab/sandbox");
    return;
  }
  qel::log::SetSink(std::make_shared<qel::bench::NullSink>());
  if (!MakeLines(1)) {
    state.SkipWithError("can not make the line");
    return;
  }
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    EngineSettings s;
    s.Targets = {"192.0.2.1", "192.0.2.2"};
    std::mutex mu;
    LineState last = LineState::Unknown;
    Clock::time_point at{};
    Engine engine(s, [&](const StateChange& c) {
      std::lock_guard lk(mu);
      if (c.Family != 4) return true;
      last = c.State;
      at = Clock::now();
      return true;
    });
    auto waitFor = [&](LineState want) -> std::optional<Clock::time_point> {
      auto deadline = Clock::now() + 60s;
      while (Clock::now() < deadline) {
        {
          std::lock_guard lk(mu);
          if (last == want) return at;
        }
        std::this_thread::sleep_for(5ms);
      }
      return std::nullopt;
    };
    if (!engine.Start()) {
      state.SkipWithError("engine does not start");
      return;
    }
    engine.SetLine({.Device = "vb1", .Number = 1, .Source4 = "198.18.1.2"});
    if (!waitFor(LineState::Up)) {
      state.SkipWithError("line does not come up");
      return;
    }
    std::this_thread::sleep_for(3s);
    auto cut = Clock::now();
    std::system("ip -n far link set vf1 down");
    auto down = waitFor(LineState::Down);
    auto restored = Clock::now();
    std::system("ip -n far link set vf1 up");
    auto up = waitFor(LineState::Up);
    engine.Stop();
    if (!down || !up) {
      state.SkipWithError("no down or no up");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*up - cut).count());
    state.counters["down_after_cut_s"] = std::chrono::duration<double>(*down - cut).count();
    state.counters["up_after_restore_s"] = std::chrono::duration<double>(*up - restored).count();
  }
  std::system("ip netns del far 2>/dev/null; true");
}
BENCHMARK(BM_Detection)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RoundJudgement(benchmark::State& state) {
  ProbeHistory h(1500 + 7, 2);
  uint32_t r = 0;
  int64_t now = 0;
  const int64_t window = 10'000'000;
  for (auto _ : state) {
    h.BeginRound(r, now);
    h.Answer(r, 0, now + 20'000 + (r % 7) * 1000);
    h.Answer(r, 1, now + 30'000);
    h.Expire(r);
    auto q = h.Stats(now + 31'000, window);
    benchmark::DoNotOptimize(q);
    ++r;
    now += 200'000;
  }
}
BENCHMARK(BM_RoundJudgement);

}  // namespace

BENCHMARK_MAIN();
