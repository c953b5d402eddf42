#pragma once
// One connectivity check of one line: test URLs fetched through a socket
// bound to the line's device, the caller's public address read from the
// answer. Also the bounded request queue between the dispatch thread and the
// check workers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/connectivity.h"
#include "statetree/ipaddr.h"
#include "util/error.h"
#include "util/http.h"

namespace qel::report {

inline constexpr size_t PENDING_CHECK_CAPACITY = 512;
inline constexpr int CONN_CHECK_WORKERS = 20;
// Test URLs tried per IP version and check.
inline constexpr size_t CONN_CHECK_MAX_URLS = 3;
inline constexpr std::chrono::seconds CONN_CHECK_TIMEOUT{5};
// An urgent check (the line probes or the line's own traffic say the line
// may be dead) tries its URLs side by side, each within this bound.
inline constexpr std::chrono::seconds URGENT_CHECK_TIMEOUT{2};
// A test server answers with an address and perhaps a port: no more than
// this much of an answer is read, however long it is.
inline constexpr size_t CONN_CHECK_MAX_BODY = 4096;

// One check request.
struct DeviceConnCheck {
  std::string Device;
  bool IPv4 = false;
  bool IPv6 = false;
  bool Urgent = false;
};

// The public address in a test server's answer: the whole trimmed body as an
// address; else "[address]:port"; else the part before the first ":". Empty
// when none of them is an address.
statetree::IPBytes ParsePublicAddress(std::string_view body);

// A shuffled copy of urls, at most CONN_CHECK_MAX_URLS long.
std::vector<std::string> PickCheckUrls(const std::vector<std::string>& urls, std::mt19937& rng);

// How one URL is fetched; HttpDo in the daemon.
using HttpFunc = std::function<Result<util::HttpResponse>(const util::HttpRequest&)>;

// One attempt: GET url bound to device within timeout. Any answer is
// success, whatever its status or length; the result is the public address
// its first CONN_CHECK_MAX_BODY bytes name (maybe empty).
Result<statetree::IPBytes> CheckServerConnectivity(int num, const std::string& device, const std::string& url,
                                                   const HttpFunc& http, std::stop_token stop = {},
                                                   std::chrono::milliseconds timeout = CONN_CHECK_TIMEOUT);

// The checks of one request: per requested version the picked URLs in
// order until one answers; for an urgent request all of them at once, each
// within URGENT_CHECK_TIMEOUT, the first answer ending the others. Time is
// left for the caller to set.
common::ConnCheckResult CheckDevice(int num, const DeviceConnCheck& req, const std::vector<std::string>& v4Urls,
                                    const std::vector<std::string>& v6Urls, const HttpFunc& http,
                                    std::mt19937& rng, std::stop_token stop = {});

// First-in first-out requests with room for a fixed number, urgent ones
// ahead of the rest. Pushing never waits: a device already waiting keeps
// its place (or moves ahead, when the newer request is urgent) and takes
// the newer request's versions, and a push into a full queue is refused.
class PendingCheckQueue {
 public:
  explicit PendingCheckQueue(size_t capacity = PENDING_CHECK_CAPACITY) : capacity_(capacity) {}

  enum class PushResult { Queued, Merged, Full };
  PushResult Push(const DeviceConnCheck& req);
  // Waits for the next request; none once stop is requested.
  std::optional<DeviceConnCheck> Pop(std::stop_token stop);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<DeviceConnCheck> items_;
};

}  // namespace qel::report
