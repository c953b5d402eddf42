// Control API latency: GET /version from 8 concurrent clients, against a
// service running in this process on a private socket and a loopback port.
// Reports p50/p99 latency and requests per second. keepalive 1: one
// keep-alive connection per client; keepalive 0: a new connection per
// request, as the pppd hook scripts do. tcp 1: over 127.0.0.1, where every
// new connection's owner is looked up through sock_diag; tcp 0: over the
// Unix socket.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "api/apiservice.h"

namespace {

using qel::bench::NullSink;

// Each benchmark iteration starts a fresh set of client threads, which send their requests one
// after another and time each from before any connect until the full answer is in. Connect or
// ConnectTcp supplies the socket, and Exchange reports whether a complete 200 answer came back.
// The threads share no results: each fills its own slot, and the slots are merged after the join.
// The service must be started before the first client connects, and outlives them all.
constexpr int CLIENTS = 8;
constexpr int REQUESTS_PER_CLIENT = 250;

// Returns a connected socket that the caller must close, or -1. If socket() itself fails, connect
// fails on the bad descriptor and the result is still -1.
int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path terminated; a longer path would be cut
  // off.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its complete answer (headers plus Content-Length bytes).
bool Exchange(int fd, const std::string& request, std::string& buf) {
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
  // that would end the process. A partial send counts as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  char chunk[4096];
  size_t header_end = std::string::npos;
  size_t want = 0;
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // An answer may arrive in pieces, so the length is worked out once, when the blank line ending
    // the headers has arrived.
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > header_end) return false;
      // 4 skips the blank line and 16 the header name with its space: headers ending at offset 80
      // with a length of 5 give 89 bytes in all.
      want = header_end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
    if (buf.size() >= want) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

void BM_Version(benchmark::State& state) {
  const bool keep_alive = state.range(0) != 0;
  const bool tcp = state.range(1) != 0;
  // Each request is logged at info, as in the daemon; the line is formatted
  // but not written anywhere.
  qel::log::SetSink(std::make_shared<NullSink>());

  std::string dir = (std::filesystem::temp_directory_path() / "qel-api-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string sock = dir + "/api.sock";
  {
    // Port 0 lets the kernel choose a free port, which clients read back through TcpPort(). The
    // inner scope destroys the service before its socket directory is removed.
    qel::api::ApiService svc("127.0.0.1:0", sock);
    svc.RegisterSimpleHandler("/version", [](const qel::api::Request&) { return qel::api::Reply::Ok("0.7.9"); });
    svc.Start();

    const std::string request = std::string("GET /version HTTP/1.1\r\nHost: localhost\r\n") +
                                (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    std::vector<double> latencies_us;
    long total = 0, failed = 0;
    double seconds = 0;
    for (auto _ : state) {
      std::vector<std::vector<double>> per_client(CLIENTS);
      std::vector<long> errors(CLIENTS, 0);
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
          std::string buf;
          auto& lat = per_client[c];
          lat.reserve(REQUESTS_PER_CLIENT);
          int fd = -1;
          for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (fd < 0) fd = tcp ? ConnectTcp(svc.TcpPort()) : Connect(sock);
            bool ok = fd >= 0 && Exchange(fd, request, buf);
            // After a failure the connection is dropped even with keep-alive, so leftover bytes
            // can't be taken for the next answer; the next request reconnects.
            if (!keep_alive || !ok) {
              if (fd >= 0) ::close(fd);
              fd = -1;
            }
            auto t1 = std::chrono::steady_clock::now();
            if (!ok) {
              ++errors[c];
              continue;
            }
            lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          }
          if (fd >= 0) ::close(fd);
        });
      }
      for (auto& t : clients) t.join();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (int c = 0; c < CLIENTS; ++c) {
        latencies_us.insert(latencies_us.end(), per_client[c].begin(), per_client[c].end());
        failed += errors[c];
      }
      total += CLIENTS * REQUESTS_PER_CLIENT;
    }
    svc.Stop();

    std::sort(latencies_us.begin(), latencies_us.end());
    auto pct = [&](double p) {
      if (latencies_us.empty()) return 0.0;
      // Rounds down to a sample: of 2000, p50 takes index 999 and p99 index 1979.
      size_t i = static_cast<size_t>(p * static_cast<double>(latencies_us.size() - 1));
      return latencies_us[i];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    // Failed requests are left out of the count, but the time they took stays in.
    state.counters["req_per_s"] = seconds > 0 ? static_cast<double>(total - failed) / seconds : 0;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["clients"] = CLIENTS;
  }
  std::filesystem::remove_all(dir);
  qel::log::SetSink(nullptr);
}
// The work happens in the client threads, so wall time is what counts; one iteration covers 2000
// requests.
BENCHMARK(BM_Version)
    ->ArgNames({"keepalive", "tcp"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
