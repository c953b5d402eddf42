// The console's lines route with 64 lines, each with a full day of checks
// (1440 results) and an hour of prober figures per family: the daemon's
// status (some 17 MB) in, the view out. Two figures: the conversion alone,
// and the whole route with the status read from a stand-in daemon on a
// Unix socket.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pkg/localapi/lines.h"
#include "pkg/localapi/localapi.h"
#include "util/log.h"

namespace {

constexpr int kLines = 64;

std::string Minute(int i) { return fmt::format("2026-12-17T{:02}:{:02}:00Z", i / 60 % 24, i % 60); }

std::string Family(int line) {
  std::string hour;
  for (int m = 0; m < 60; ++m)
    hour += fmt::format("{}{{\"t\":\"{}\",\"rttMs\":{:.2f},\"lossPct\":{}}}", m ? "," : "", Minute(1380 + m),
                        8.0 + line + m % 7, m % 11 ? 0.0 : 5.0);
  const std::string window =
      R"({"probes":50,"lost":1,"lossPct":2.0,"rttMedianMs":11.5,"rttP95Ms":19.0,"jitterMs":1.2})";
  return fmt::format(R"({{"state":"up","since":"","changes":0,"last10s":{},"last5min":{},"hour":[{}]}})", window,
                     window, hour);
}

// The daemon's status answer: 64 lines, full histories, newest first.
std::string Status() {
  std::string s = R"({"code":0,"data":{"Version":"1.0.0","Config":{"marvixAuth":""},"Lines":[)";
  for (int n = 1; n <= kLines; ++n) {
    const std::string dev = fmt::format("wan{}", n);
    s += fmt::format(
        R"({}{{"number":{},"cardName":"eth{}","ifname":"{}","vlanid":"","mac":"02:99:00:00:00:{:02x}","ip":"10.99.{}.10",)"
        R"("user":"","pass":"","pppoeAC":"","pppoeService":"","publicIP":"10.99.{}.10","v4Prefix":24,)"
        R"("gateway4":"10.99.{}.1","uptime":"1D:02H:03M","connected":true,"enabledIPv6":true,)"
        R"("v6IP":"2001:db8:99:{}::10","v6Prefix":64,"gateway6":"2001:db8:99:{}::1","v6Connected":true,)"
        R"("failedReason":"","lastDialLog":null,"history":[)",
        n > 1 ? "," : "", n, n, dev, n, n, n, n, n, n);
    for (int i = 1439; i >= 0; --i) {
      bool ok = i % 97 != 0;
      s += fmt::format(
          R"({}{{"time":"{}","device":"{}","v4Connected":{},"v4FailReason":"{}","v4PublicIP":"{}",)"
          R"("v6Connected":true,"v6FailReason":"","v6PublicIP":"2001:db8:99:{}::10"}})",
          i < 1439 ? "," : "", Minute(i), dev, ok ? "true" : "false",
          ok ? "" : "Connection timed out after 5001 milliseconds", ok ? fmt::format("10.99.{}.10", n) : "", n);
    }
    s += fmt::format(R"(],"disabled":false,"probe":{{"state":"up","since":"","changes":0,"ipv4":{},"ipv6":{}}}}})",
                     Family(n), Family(n));
  }
  s += R"(],"LineConfigSaved":true}})";
  return s;
}

const std::string& StatusText() {
  static const std::string s = Status();
  return s;
}

void BM_LinesView(benchmark::State& state) {
  const std::string& status = StatusText();
  size_t out = 0;
  for (auto _ : state) {
    auto v = corvane::localapi::LinesViewJson(status);
    if (!v) {
      state.SkipWithError(v.error().text.c_str());
      return;
    }
    out = v->size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["status_bytes"] = static_cast<double>(status.size());
  state.counters["view_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * status.size()));
}
BENCHMARK(BM_LinesView)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stand-in daemon answering every request with the status.
class Daemon {
 public:
  explicit Daemon(std::string path) : path_(std::move(path)) {
    answer_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n",
                          StatusText().size()) +
              StatusText();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 || ::pipe(stop_) != 0)
      return;
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        for (size_t at = 0; at < answer_.size();) {
          ssize_t n = ::write(c, answer_.data() + at, answer_.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Daemon() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return thread_.joinable(); }

 private:
  std::string path_, answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

void BM_LinesRoute(benchmark::State& state) {
  qel::log::SetLevel(qel::log::Level::Error);
  char dir[] = "/tmp/lines-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string sock = std::string(dir) + "/networkd.sock";
  {
    Daemon daemon(sock);
    if (!daemon.Ok()) {
      state.SkipWithError("stand-in daemon did not start");
      return;
    }
    corvane::localapi::Settings settings;
    settings.DaemonSocket = sock;
    corvane::localapi::LocalHttpServer server(settings);
    corvane::localapi::Request req{"POST", "/api/lines", {}, "{}", {}};
    for (auto _ : state) {
      auto r = server.Handle(req);
      if (r.status != 200) {
        state.SkipWithError(r.body.c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  ::rmdir(dir);
}
BENCHMARK(BM_LinesRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
