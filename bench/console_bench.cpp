// /api/device-info of corvane-localapi over HTTP on loopback, per tab: every
// request gathers everything anew (df, ip, ps, the agent, /proc), so the
// figure is what an installer waits for on a box like this one.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "pkg/localapi/localapi.h"
#include "util/log.h"

namespace {

size_t Sink(char*, size_t s, size_t n, void*) { return s * n; }

void BM_DeviceInfo(benchmark::State& state, std::string tab) {
  qel::log::SetLevel(qel::log::Level::Error);
  corvane::localapi::Settings settings;
  settings.Workspace = "/nonexistent-console-workspace";
  corvane::localapi::LocalHttpServer server(settings);
  corvane::localapi::HttpListener listener(server);
  if (!listener.Start(0)) {
    state.SkipWithError("listener did not start");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/api/device-info";
  std::string body = "{\"tab\":\"" + tab + "\"}";
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Sink);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(c);
}

BENCHMARK_CAPTURE(BM_DeviceInfo, all_tabs, std::string(""))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DeviceInfo, basic, std::string("basic"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DeviceInfo, network, std::string("network"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DeviceInfo, status, std::string("status"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
