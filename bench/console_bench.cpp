// /api/device-info of corvane-localapi over HTTP on loopback, per tab: every
// request gathers everything anew (df, ip, ps, the agent, /proc), so the
// figure is what an installer waits for on a box like this one.
//
// BM_Burst/SOCKETS/ADDRESSES: a burst of idle connections from ADDRESSES
// loopback addresses (127.0.0.2 and up stand for LAN hosts) held for a
// second, while the box's own requests (from 127.0.0.1) go on every 20 ms;
// then the burst closes and a LAN host asks every 10 ms. Prints the box's
// requests served and not served during the burst, the slowest of them, and
// how long after the burst's sockets closed the LAN was served again.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// "GET /version" from source; whether it was answered 200.
bool GetVersion(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  const std::string req = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[64] = {};
    ok = ::recv(fd, buf, sizeof buf - 1, 0) > 12 && std::string(buf).starts_with("HTTP/1.1 200");
  }
  ::close(fd);
  return ok;
}

void BM_Burst(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  qel::log::SetLevel(qel::log::Level::Fatal);
  const int sockets = static_cast<int>(state.range(0)), addresses = static_cast<int>(state.range(1));
  corvane::localapi::Settings settings;
  settings.DaemonSocket = "/nonexistent/qel-networkd.sock";
  settings.LineConfigFile = settings.LastGoodLineConfigFile = "/nonexistent/platform-config.json";
  corvane::localapi::LocalHttpServer server(settings);
  corvane::localapi::HttpListener listener(server);
  if (!listener.Start(0)) {
    state.SkipWithError("listener did not start");
    return;
  }
  const int port = listener.Port();
  // Over all runs: the box's requests, the slowest, the longest wait of the LAN.
  std::atomic<int> served{0}, refused{0};
  std::atomic<long> worstUs{0};
  double worstBackMs = 0;
  for (auto _ : state) {
    std::atomic<bool> bursting{true};
    std::thread own([&] {
      while (bursting) {
        auto t0 = Clock::now();
        (GetVersion("127.0.0.1", port) ? served : refused)++;
        long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        worstUs = std::max(worstUs.load(), us);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      ::inet_pton(AF_INET, ("127.0.0." + std::to_string(2 + i % addresses)).c_str(), &from.sin_addr);
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bursting = false;
    own.join();
    for (int fd : fds) ::close(fd);
    const auto closed = Clock::now();
    double backMs = -1;
    while (Clock::now() - closed < std::chrono::seconds(10)) {
      if (GetVersion("127.0.0.2", port)) {
        backMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worstBackMs = backMs < 0 || worstBackMs < 0 ? -1 : std::max(worstBackMs, backMs);
    // The next run starts from an idle server.
    while (listener.Held() != std::pair<unsigned, unsigned>{0, 0})
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  state.counters["own_served"] = served.load();
  state.counters["own_not_served"] = refused.load();
  state.counters["own_worst_ms"] = static_cast<double>(worstUs) / 1000.0;
  state.counters["lan_back_worst_ms"] = worstBackMs;  // -1: not served again within 10 s
}
BENCHMARK(BM_Burst)->Args({65, 5})->Args({500, 20})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
