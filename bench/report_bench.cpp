// Reporting figures.
//
// BM_Status/LINES/HISTORY: "/report/status" through the API router, the
// event queue's dispatch thread and the reporter, with LINES configured
// lines (each a MAC-VLAN with an address, connected) and, with HISTORY 1,
// a full history of 1440 results per line. Reports the answer's size and
// how far answering raised the peak resident size.
//
// BM_StatusPppDown/JOURNAL_MS: "/report/status" latency with 64 lines, 16
// of them PPPoE lines that are down, so every answer wants their dial logs:
// journalctl and tail are stand-ins on the PATH, journalctl taking
// JOURNAL_MS a run (a big journal; 6000 runs into the 5 s limit). One
// request every 200 ms for 6 s; prints p50, p99 and the worst, the failed
// answers and the most threads the process had meanwhile.
//
// BM_StatusMemory/LINES: the peak resident size while the listener answers
// "/report/status" over its Unix socket with LINES full histories, to a
// client that reads and drops the answer, over the size before.
//
// BM_CheckRound/LINES (built with the tests' loopback server): one round
// of checks of all lines through the twenty workers.
//
// BM_HistoryMemory/LINES: anonymous memory (smaps_rollup) that LINES full
// histories take when every result goes through the reporter's result
// handler, as check results do in the daemon: real tree update plus
// history push. It runs first: memory that an earlier benchmark touched and
// freed would hide the growth.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "common/connectivity.h"
#include "eventqueue/queue.h"
#include "report/reporter.h"
#include "statetree/statetree.h"
#include "util/http.h"
#include "util/log.h"
#include "util/memory.h"
#ifdef QEL_BENCH_LOOPBACK_SERVER
#include "support/http_server.h"
#include "bench_support.h"
#endif

namespace {

using namespace std::chrono_literals;
using qel::statetree::NetDevAttrs;
namespace eq = qel::eventqueue;

// A daemon's worth of shared state, without the host modules.
struct Box {
  std::shared_ptr<qel::eventqueue::EventQueue> queue = std::make_shared<qel::eventqueue::EventQueue>(eq::QUEUE_NAME);
  std::shared_ptr<qel::api::ApiService> api =
      std::make_shared<qel::api::ApiService>("none", "/tmp/qel-report-bench.sock");
  std::shared_ptr<qel::appctx::AppContext> ctx = std::make_shared<qel::appctx::AppContext>();
  std::shared_ptr<qel::report::Reporter> reporter;

  // The last pppLines of the lines are PPPoE lines still dialling: in the
  // desired tree only.
  explicit Box(int lines, qel::report::ReporterOptions opts = {.Workers = 1},
               const std::string& testUrl = "http://127.0.0.1:9/", int pppLines = 0) {
    // As the daemon does at start.
    qel::util::ReturnLargeBuffersToTheSystem();
    ctx->Version = "0.7.9";
    ctx->MachineId = "bench";
    ctx->Queue = queue;
    ctx->ApiService = api;
    ctx->DesireTree = qel::statetree::NewStateTree(eq::TREE_DESIRE, queue.get());
    ctx->RealTree = qel::statetree::NewStateTree(eq::TREE_REAL, queue.get());
    ctx->DisabledTree = qel::statetree::NewStateTree(eq::TREE_DISABLED, nullptr);
    ctx->ConnHistory = std::make_shared<qel::common::ConnCheckHistory>();
    ctx->Config.MarvixHost = "http://127.0.0.1:9";
    ctx->Config.MarvixAuth = "Bearer bench";
    ctx->Config.TestV4Servers = {testUrl};
    ctx->Config.TestV6Servers = {"http://[::1]:9/"};
    // No host commands: nothing here is a PPPoE line.
    reporter = std::make_shared<qel::report::Reporter>(opts);
    queue->AddSubscriber(reporter, eq::MODULE_REPORTER);
    for (int n = 1; n <= lines; ++n) {
      const std::string card = "eth" + std::to_string((n - 1) / 8 + 1);
      const bool ppp = n > lines - pppLines;
      const std::string wan = (ppp ? "ppp" : "wan") + std::to_string(n);
      NetDevAttrs d;
      d.Number = n;
      d.State = qel::statetree::STATE_UP;
      d.AttrsMask = qel::statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
      NetDevAttrs r = d;
      r.AttrsMask = 0;
      r.IPv4Addrs = {*qel::statetree::ParseIPAddress("10.99." + std::to_string(n) + ".100/24")};
      r.Gateway4 = qel::statetree::ParseIP("10.99." + std::to_string(n) + ".1");
      r.IPv4Connected = true;
      for (auto* t : {ctx->DesireTree.get(), ctx->RealTree.get()}) {
        if (ppp && t == ctx->RealTree.get()) continue;
        auto parent = t->FindNodeByName(card);
        if (!parent) parent = *t->AddEthNode(card, NetDevAttrs{.State = qel::statetree::STATE_UP}, "bench");
        (void)t->AddMacVlanNode(parent, wan, t == ctx->DesireTree.get() ? d : r, "");
      }
    }
    reporter->OnStart({.From = eq::FROM_MAIN, .To = eq::TO_ALL, .Type = eq::EVENT_START, .Data = ctx});
    queue->Start();
  }
  ~Box() {
    api->Stop();
    queue->Stop();
  }

  // One result per line, the way a check worker hands it over.
  void PushRound(int lines, std::chrono::system_clock::time_point when, bool up) {
    for (int n = 1; n <= lines; ++n) {
      qel::common::ConnCheckResult r;
      r.Time = when;
      r.Device = "wan" + std::to_string(n);
      r.V4Connected = up;
      if (up) {
        r.V4PublicIP = qel::statetree::ParseIP("203.0.113." + std::to_string(n));
      } else {
        r.V4FailReason = "Get \"http://10.99.254.1/\": Timeout was reached";
      }
      reporter->Notify(
          {.From = eq::MODULE_REPORTER, .To = eq::TO_ME, .Type = eq::EVENT_CONNECT_CHECK_FINISHED, .Data = r});
    }
  }
  void FillHistory(int lines) {
    auto t0 = std::chrono::system_clock::now() - 24h;
    for (size_t i = 0; i < qel::common::CONN_CHECK_HISTORY_SIZE; ++i)
      PushRound(lines, t0 + std::chrono::minutes(i), i % 7 != 0);
  }
};

using qel::bench::ResetPeakRss;
using qel::bench::StatusKb;

long AnonymousKb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Anonymous:", 0) == 0) {
      std::istringstream s(line.substr(10));
      long kb = 0;
      s >> kb;
      return kb;
    }
  }
  return -1;
}

void BM_HistoryMemory(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long before = AnonymousKb();
    auto box = std::make_unique<Box>(lines);
    long built = AnonymousKb();
    box->FillHistory(lines);
    // Let the dispatch thread take the tree's change events.
    std::this_thread::sleep_for(200ms);
    long filled = AnonymousKb();
    state.counters["box_kB"] = static_cast<double>(built - before);
    state.counters["histories_kB"] = static_cast<double>(filled - built);
    state.counters["results"] = static_cast<double>(lines) * qel::common::CONN_CHECK_HISTORY_SIZE;
    state.counters["kB_per_line"] = static_cast<double>(filled - built) / lines;
  }
}
BENCHMARK(BM_HistoryMemory)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  const int lines = static_cast<int>(state.range(0));
  Box box(lines);
  if (state.range(1)) box.FillHistory(lines);
  ResetPeakRss();
  const long rssBefore = StatusKb("VmRSS");
  size_t bytes = 0;
  for (auto _ : state) {
    auto [code, body] = box.api->Handle({"/report/status", "GET", {}, ""});
    if (code != 200) {
      state.SkipWithError(body.c_str());
      break;
    }
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1024.0;
  // The peak resident size while answering, over the size before: the
  // answer text, its envelope and the histories read, all freed after.
  state.counters["peak_rise_kB"] = static_cast<double>(StatusKb("VmHWM") - rssBefore);
  // What stays resident once the answers are gone.
  state.counters["rss_kept_kB"] = static_cast<double>(StatusKb("VmRSS") - rssBefore);
}
// One run each (fixed iterations): a second run of the function would find
// the first one's freed memory still resident and understate the peak.
BENCHMARK(BM_Status)->ArgsProduct({{16, 64}, {0}})->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Status)->ArgsProduct({{16, 64}, {1}})->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// journalctl and tail stand-ins, first on the PATH while a benchmark runs.
struct FakeDialCommands {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-report-bench-" + std::to_string(getpid()));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  explicit FakeDialCommands(int journalMs) {
    std::filesystem::create_directories(dir);
    Script("journalctl", "sleep " + std::to_string(journalMs / 1000.0) +
                             "\necho \"Dec 16 08:00:01 box pppd[77]: CHAP authentication failed\"\n");
    Script("tail", "printf 'PPP session is 3\\nSend PPPOE Discovery V1T1 PADI session 0x0\\n'\n");
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  }
  ~FakeDialCommands() {
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  void Script(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_StatusPppDown(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  FakeDialCommands commands(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  int failed = 0;
  long threads = 0;
  {
    Box box(64, {.Workers = 1}, "http://127.0.0.1:9/", 16);
    for (auto _ : state) {
      const auto next = std::chrono::steady_clock::now() + 200ms;
      auto t0 = std::chrono::steady_clock::now();
      auto [code, body] = box.api->Handle({"/report/status", "GET", {}, ""});
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ms.push_back(took);
      if (code != 200) ++failed;
      threads = std::max(threads, StatusKb("Threads"));
      state.SetIterationTime(took / 1000.0);
      std::this_thread::sleep_until(next);
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["worst_ms"] = Percentile(ms, 1.0);
  state.counters["failed"] = failed;
  state.counters["most_threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_StatusPppDown)->Arg(300)->Arg(1000)->Arg(6000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads one answer from the API's Unix socket and drops it; its size and
// status line.
std::pair<size_t, std::string> FetchAndDrop(const std::string& socketPath, const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return {0, "connect failed"};
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return {0, "write failed"};
  }
  char buf[16384];
  size_t total = 0;
  std::string statusLine;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    if (statusLine.empty()) statusLine.assign(buf, std::find(buf, buf + n, '\r'));
    total += static_cast<size_t>(n);
  }
  close(fd);
  return {total, statusLine};
}

void BM_StatusMemory(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  const int lines = static_cast<int>(state.range(0));
  Box box(lines);
  box.FillHistory(lines);
  box.api->Start();
  std::this_thread::sleep_for(200ms);
  // Warm the listener's threads up, then measure from here.
  (void)FetchAndDrop(box.api->UnixAddr(), "/version");
  ResetPeakRss();
  const long rssBefore = StatusKb("VmRSS");
  size_t bytes = 0;
  for (auto _ : state) {
    auto [n, statusLine] = FetchAndDrop(box.api->UnixAddr(), "/report/status");
    if (statusLine != "HTTP/1.1 200 OK") {
      state.SkipWithError(statusLine.c_str());
      break;
    }
    bytes = n;
  }
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rise_kB"] = static_cast<double>(StatusKb("VmHWM") - rssBefore);
}
BENCHMARK(BM_StatusMemory)->Arg(64)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QEL_BENCH_LOOPBACK_SERVER
// BM_CheckRound/LINES: one full round of connectivity checks ("check all
// lines") through the twenty workers, each check a real HTTP GET to a
// loopback test server (every line's socket is bound to "lo" here). Time
// from the round's start until every line has its new result.
void BM_CheckRound(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  const int lines = static_cast<int>(state.range(0));
  qel::testing::LoopbackHttpServer server;
  qel::report::ReporterOptions opts;
  opts.Http = [](const qel::util::HttpRequest& req) {
    auto r = req;
    r.Device = "lo";
    return qel::util::HttpDo(r);
  };
  Box box(lines, opts, server.BaseUrl() + "/");
  auto results = [&] {
    size_t n = 0;
    for (int i = 1; i <= lines; ++i) n += box.ctx->ConnHistory->GetResultList("wan" + std::to_string(i)).size();
    return n;
  };
  for (auto _ : state) {
    const size_t before = results();
    auto t0 = std::chrono::steady_clock::now();
    box.queue->RunInQueue([&] { box.reporter->OnCheckAllConnectivity({}); }, "bench");
    while (results() < before + static_cast<size_t>(lines)) std::this_thread::sleep_for(200us);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["lines"] = lines;
  state.counters["workers"] = qel::report::CONN_CHECK_WORKERS;
}
BENCHMARK(BM_CheckRound)->Arg(16)->Arg(64)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
