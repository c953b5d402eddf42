// Dial event figures.
//
// BM_DialEvents/N: N ip-up/ip-down events handed to the dial event reporter
// as the dispatch thread hands them, until every batch has been posted (to
// an endpoint that takes each at once): items per second through the
// channel, the batching, the JSON encoding and gzip.
//
// BM_EncodeBatch: one full batch of 51 items to its gzip-compressed body;
// reports the plain and the compressed size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "appctx/context.h"
#include "report/dial_event.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
namespace eq = qel::eventqueue;

qel::eventqueue::Event Ev(int i) {
  std::map<std::string, std::string> data = {{"device", "ppp" + std::to_string(i % 64)},
                                             {"local_ip", "100.64.1." + std::to_string(i % 250)},
                                             {"remote_ip", "100.64.0.1"},
                                             {"trig_time", std::to_string(1765850000000LL + i)}};
  return {.From = "hostnet", .To = "reporter", .Type = i % 2 ? eq::EVENT_PPP_IP_DOWN : eq::EVENT_PPP_IP_UP,
          .Data = std::move(data)};
}

void BM_DialEvents(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  const int n = static_cast<int>(state.range(0));
  auto ctx = std::make_shared<qel::appctx::AppContext>();
  ctx->MachineId = "bench";
  ctx->Config.LogReportUrl = "http://127.0.0.1:9/log";
  std::atomic<int64_t> items{0};
  size_t bytes = 0;
  for (auto _ : state) {
    items = 0;
    qel::report::DialEventReporter r(
        {.Http = [&](const qel::util::HttpRequest& req) -> qel::Result<qel::util::HttpResponse> {
           // The batch size travels in the body; count items by batches of
           // 51 (the last one smaller), as the loop cuts them.
           bytes += req.Body.size();
           items += 51;
           return qel::util::HttpResponse{.Status = 200, .StatusText = "200 OK"};
         }});
    r.Start(ctx);
    for (int i = 0; i < n; ++i) r.Notify(Ev(i));
    const int64_t full = n - n % 51;
    while (items.load() < full) std::this_thread::sleep_for(50us);
  }
  state.SetItemsProcessed(state.iterations() * (n - n % 51));
  state.counters["gz_bytes_per_batch"] = benchmark::Counter(static_cast<double>(bytes) / std::max<int64_t>(1, state.iterations() * (n / 51)));
}
BENCHMARK(BM_DialEvents)->Arg(510)->Arg(5100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeBatch(benchmark::State& state) {
  std::vector<qel::report::EventItem> items;
  for (int i = 0; i < 51; ++i) {
    auto ev = Ev(i);
    items.push_back(qel::report::MakeEventItem(*std::any_cast<std::map<std::string, std::string>>(&ev.Data), i % 2 == 0));
  }
  size_t plain = 0, gz = 0;
  for (auto _ : state) {
    auto text = qel::report::MarshalBatch("bench", items);
    auto body = qel::report::GzipCompress(text);
    plain = text.size();
    gz = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.counters["plain_bytes"] = static_cast<double>(plain);
  state.counters["gzip_bytes"] = static_cast<double>(gz);
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
