// The lines view with 64 lines, each with a full day of checks (1440
// results):
//
// BM_LinesView: the console's conversion of the daemon's lines view alone.
//
// BM_Browsers/LIGHT: 16 browsers refreshing the Lines tab at once, 5 rounds
// a little over a second apart, against a real daemon side (the reporter,
// its event queue and the control API on a Unix socket, in a process of its
// own). LIGHT 0 is the way it was: each view read the daemon's full
// "/report/status" (some 17 MB) and held it whole before condensing it;
// LIGHT 1 is the console's /api/lines over the daemon's "/report/lines".
// Prints the peak resident rise of the console and of the daemon side, the
// CPU time of the daemon's dispatch thread per browser view and per daemon
// answer, the daemon answers, and the slowest view.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "common/connectivity.h"
#include "eventqueue/queue.h"
#include "pkg/localapi/lines.h"
#include "pkg/localapi/localapi.h"
#include "report/reporter.h"
#include "statetree/statetree.h"
#include "util/counters.h"
#include "util/log.h"
#include "bench_support.h"

namespace {

using namespace std::chrono_literals;
namespace eq = qel::eventqueue;

constexpr int kLines = 64;
constexpr int kBrowsers = 16;
constexpr int kRounds = 5;

std::string Minute(int i) { return fmt::format("2026-12-17T{:02}:{:02}:00Z", i / 60 % 24, i % 60); }

// The daemon's lines view as it gives it: 64 lines, a day's strip each and
// an hour of prober figures per family.
std::string LightView() {
  std::string hour;
  for (int m = 0; m < 60; ++m)
    hour += fmt::format("{}{{\"t\":\"{}\",\"rttMs\":{:.2f},\"lossPct\":{}}}", m ? "," : "", Minute(1380 + m),
                        8.0 + m % 7, m % 11 ? 0.0 : 5.0);
  const std::string window =
      R"({"probes":50,"lost":1,"lossPct":2.0,"rttMedianMs":11.5,"rttP95Ms":19.0,"jitterMs":1.2})";
  const std::string family = fmt::format(
      R"({{"state":"up","since":"","changes":0,"last10s":{},"last5min":{},"hour":[{}]}})", window, window, hour);
  std::string strip;
  for (int i = 0; i < 1440; ++i) strip += i % 97 ? 'C' : 'F';
  std::string s = R"({"code":0,"data":{"lines":[)";
  for (int n = 1; n <= kLines; ++n) {
    s += fmt::format(
        R"({}{{"number":{},"cardName":"eth{}","ifname":"wan{}","vlanid":"","devices":["wan{}","eth{}"],)"
        R"("disabled":false,"connected":true,"enabledIPv6":true,"v6Connected":true,"ip":"10.99.{}.10","v4Prefix":24,)"
        R"("v6IP":"2001:db8:99:{}::10","v6Prefix":64,"publicIP":"10.99.{}.10","uptime":"1D:02H:03M","failedReason":"",)"
        R"("history":{{"from":"{}","to":"{}","results":"{}","lastReason":""}},)"
        R"("probe":{{"state":"up","since":"","changes":0,"ipv4":{},"ipv6":{}}}}})",
        n > 1 ? "," : "", n, n, n, n, n, n, n, n, Minute(0), Minute(1439), strip, family, family);
  }
  return s + "]}}";
}

void BM_LinesView(benchmark::State& state) {
  static const std::string view = LightView();
  size_t out = 0;
  for (auto _ : state) {
    auto v = corvane::localapi::LinesViewJson(view);
    if (!v) {
      state.SkipWithError(v.error().text.c_str());
      return;
    }
    out = v->size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["daemon_view_bytes"] = static_cast<double>(view.size());
  state.counters["page_view_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_LinesView)->Unit(benchmark::kMillisecond)->UseRealTime();

using qel::bench::ResetPeakRss;
using qel::bench::StatusKb;

// The daemon side: 64 MAC-VLAN lines with addresses, each with a full day
// of checks, and the control API on a Unix socket.
struct DaemonSide {
  std::shared_ptr<eq::EventQueue> queue = std::make_shared<eq::EventQueue>(eq::QUEUE_NAME);
  std::shared_ptr<qel::api::ApiService> api;
  std::shared_ptr<qel::appctx::AppContext> ctx = std::make_shared<qel::appctx::AppContext>();
  std::shared_ptr<qel::report::Reporter> reporter;

  explicit DaemonSide(const std::string& socket) {
    api = std::make_shared<qel::api::ApiService>("none", socket);
    ctx->Version = "0.7.9";
    ctx->MachineId = "bench";
    ctx->Queue = queue;
    ctx->ApiService = api;
    ctx->DesireTree = qel::statetree::NewStateTree(eq::TREE_DESIRE, queue.get());
    ctx->RealTree = qel::statetree::NewStateTree(eq::TREE_REAL, queue.get());
    ctx->DisabledTree = qel::statetree::NewStateTree(eq::TREE_DISABLED, nullptr);
    ctx->ConnHistory = std::make_shared<qel::common::ConnCheckHistory>();
    ctx->Config.MarvixHost = "http://127.0.0.1:9";
    ctx->Config.TestV4Servers = {"http://127.0.0.1:9/"};
    reporter = std::make_shared<qel::report::Reporter>(qel::report::ReporterOptions{.Workers = 1});
    queue->AddSubscriber(reporter, eq::MODULE_REPORTER);
    for (int n = 1; n <= kLines; ++n) {
      const std::string card = "eth" + std::to_string((n - 1) / 8 + 1);
      qel::statetree::NetDevAttrs d;
      d.Number = n;
      d.State = qel::statetree::STATE_UP;
      d.AttrsMask = qel::statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
      qel::statetree::NetDevAttrs r = d;
      r.AttrsMask = 0;
      r.IPv4Addrs = {*qel::statetree::ParseIPAddress("10.99." + std::to_string(n) + ".100/24")};
      r.Gateway4 = qel::statetree::ParseIP("10.99." + std::to_string(n) + ".1");
      r.IPv4Connected = true;
      for (auto* t : {ctx->DesireTree.get(), ctx->RealTree.get()}) {
        auto parent = t->FindNodeByName(card);
        if (!parent) parent = *t->AddEthNode(card, {.State = qel::statetree::STATE_UP}, "bench");
        (void)t->AddMacVlanNode(parent, "wan" + std::to_string(n), t == ctx->DesireTree.get() ? d : r, "");
      }
    }
    reporter->OnStart({.From = eq::FROM_MAIN, .To = eq::TO_ALL, .Type = eq::EVENT_START, .Data = ctx});
    queue->Start();
    auto t0 = std::chrono::system_clock::now() - 24h;
    for (size_t i = 0; i < qel::common::CONN_CHECK_HISTORY_SIZE; ++i) {
      for (int n = 1; n <= kLines; ++n) {
        qel::common::ConnCheckResult res;
        res.Time = t0 + std::chrono::minutes(i);
        res.Device = "wan" + std::to_string(n);
        res.V4Connected = i % 7 != 0;
        if (res.V4Connected) res.V4PublicIP = qel::statetree::ParseIP("203.0.113." + std::to_string(n));
        else res.V4FailReason = "Get \"http://10.99.254.1/\": Timeout was reached";
        reporter->Notify(
            {.From = eq::MODULE_REPORTER, .To = eq::TO_ME, .Type = eq::EVENT_CONNECT_CHECK_FINISHED, .Data = res});
      }
    }
    std::this_thread::sleep_for(300ms);
    api->Start();
  }
  ~DaemonSide() {
    api->Stop();
    queue->Stop();
  }

  // CPU time the dispatch thread has used.
  std::chrono::nanoseconds DispatchCpu() {
    if (!clockKnown_) {
      std::promise<pthread_t> self;
      auto got = self.get_future();
      (void)queue->RunInQueue([&self] { self.set_value(pthread_self()); }, "bench");
      clockKnown_ = pthread_getcpuclockid(got.get(), &clock_) == 0;
    }
    timespec ts{};
    if (!clockKnown_ || clock_gettime(clock_, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  bool clockKnown_ = false;
  clockid_t clock_{};
};

struct DaemonFigures {
  long peakRiseKb = 0;
  double dispatchMs = 0;
  long answers = 0;
};

// Runs the daemon side in a child process: it answers on socket until told
// to stop, then writes its figures back.
pid_t StartDaemonSide(const std::string& socket, int& toChild, int& fromChild) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];
    return pid;
  }
  close(down[1]);
  close(up[0]);
  int code = 0;
  {
    DaemonSide d(socket);
    char c = 0;
    (void)!write(up[1], "r", 1);  // ready
    // "m": measure from here; "q": report and end.
    auto answered = [] {
      long n = 0;
      qel::util::ForEachApiCount([&](std::string_view path, int, uint64_t count) {
        if (path == "/report/status" || path == qel::report::LINES_VIEW_PATH) n += static_cast<long>(count);
      });
      return n;
    };
    (void)!read(down[0], &c, 1);
    ResetPeakRss();
    const long before = StatusKb("VmRSS");
    const auto cpu0 = d.DispatchCpu();
    const long answers0 = answered();
    (void)!read(down[0], &c, 1);
    const long answers = answered() - answers0;
    const std::string out =
        fmt::format("{} {} {}\n", StatusKb("VmHWM") - before,
                    std::chrono::duration<double, std::milli>(d.DispatchCpu() - cpu0).count(), answers);
    (void)!write(up[1], out.data(), out.size());
  }
  _exit(code);
}

// The old way of a view: the whole status read and held, then condensed
// (here: read through once, which costs no memory of its own).
int FullStatusView(const std::string& socket) {
  auto body = corvane::localapi::ReadDaemon(socket, "/report/status", 8000ms, size_t{64} << 20);
  if (!body) return 502;
  return nlohmann::json::accept(*body) ? 200 : 502;
}

void BM_Browsers(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  const bool light = state.range(0) == 1;
  char dir[] = "/tmp/lines-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string socket = std::string(dir) + "/networkd.sock";
  for (auto _ : state) {
    int toChild = -1, fromChild = -1;
    pid_t pid = StartDaemonSide(socket, toChild, fromChild);
    char c = 0;
    if (pid < 0 || read(fromChild, &c, 1) != 1) {
      state.SkipWithError("the daemon side did not start");
      break;
    }
    corvane::localapi::Settings settings;
    settings.DaemonSocket = socket;
    auto console = std::make_unique<corvane::localapi::LocalHttpServer>(settings);
    const corvane::localapi::Request req{"POST", "/api/lines", {}, "{}", {}};
    // Warm up: the first view of either kind.
    if (light) (void)console->Handle(req);
    else (void)FullStatusView(socket);
    std::this_thread::sleep_for(1100ms);
    ResetPeakRss();
    const long before = StatusKb("VmRSS");
    (void)!write(toChild, "m", 1);
    std::vector<double> ms;
    std::mutex msMu;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::barrier start(kBrowsers);
      std::vector<std::thread> browsers;
      for (int b = 0; b < kBrowsers; ++b)
        browsers.emplace_back([&] {
          start.arrive_and_wait();
          auto t0 = std::chrono::steady_clock::now();
          int status = light ? console->Handle(req).status : FullStatusView(socket);
          double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          std::lock_guard lk(msMu);
          ms.push_back(took);
          if (status != 200) ++failed;
        });
      for (auto& t : browsers) t.join();
      std::this_thread::sleep_for(1100ms);
    }
    const long consoleRise = StatusKb("VmHWM") - before;
    (void)!write(toChild, "q", 1);
    DaemonFigures daemon;
    char buf[128] = {};
    ssize_t n = read(fromChild, buf, sizeof buf - 1);
    if (n > 0) std::sscanf(buf, "%ld %lf %ld", &daemon.peakRiseKb, &daemon.dispatchMs, &daemon.answers);
    waitpid(pid, nullptr, 0);
    close(toChild);
    close(fromChild);
    const double views = static_cast<double>(kBrowsers * kRounds);
    state.counters["console_peak_rise_kB"] = static_cast<double>(consoleRise);
    state.counters["daemon_peak_rise_kB"] = static_cast<double>(daemon.peakRiseKb);
    state.counters["dispatch_ms_per_view"] = daemon.dispatchMs / views;
    state.counters["dispatch_ms_per_answer"] = daemon.answers ? daemon.dispatchMs / daemon.answers : 0;
    state.counters["daemon_answers"] = static_cast<double>(daemon.answers);
    state.counters["views_not_served"] = failed;
    state.counters["slowest_view_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Browsers)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
