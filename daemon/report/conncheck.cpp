/*
 * Checks whether a network device reaches test servers and which public address they see, and
 * holds the requests waiting for such checks. CheckDevice takes IPv4 first, then IPv6: it draws
 * random URLs, fetches them through the caller's HTTP function, in turn or in parallel threads
 * when urgent, and parses the answer. Each check advances the caller's random generator, so
 * threads must not share one unlocked. PendingCheckQueue is independent of the checks; a mutex
 * guards its list, and each newly queued request wakes one waiting Pop.
 */
#include "report/conncheck.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "eventqueue/events.h"
#include "util/cmd.h"
#include "util/log.h"

namespace qel::report {

namespace {

const log::Logger& Log() {
  static const log::Logger lg(eventqueue::MODULE_REPORTER);
  return lg;
}

}  // namespace

// A bare IPv6 address contains colons, so the whole text must be tried before anything is cut at
// ":". In "[::1]:80" the bracket closes at index 4, so substr(1, 3) yields "::1".
statetree::IPBytes ParsePublicAddress(std::string_view body) {
  const std::string text = util::TrimSpace(body);
  std::string_view t = text;
  if (auto ip = statetree::ParseIP(t); !ip.empty()) return ip;
  if (t.starts_with('[')) {
    if (auto close = t.find("]:"); close != std::string_view::npos) {
      if (auto ip = statetree::ParseIP(t.substr(1, close - 1)); !ip.empty()) return ip;
    }
  }
  return statetree::ParseIP(t.substr(0, t.find(':')));
}

std::vector<std::string> PickCheckUrls(const std::vector<std::string>& urls, std::mt19937& rng) {
  std::vector<std::string> out = urls;
  std::shuffle(out.begin(), out.end(), rng);
  // Cutting after the shuffle gives every URL the same chance; cutting first would always drop the
  // end of the list.
  if (out.size() > CONN_CHECK_MAX_URLS) out.resize(CONN_CHECK_MAX_URLS);
  return out;
}

Result<statetree::IPBytes> CheckServerConnectivity(int num, const std::string& device, const std::string& url,
                                                   const HttpFunc& http, std::stop_token stop,
                                                   std::chrono::milliseconds timeout) {
  util::HttpRequest req;
  req.Url = url;
  req.Device = device;
  req.Timeout = timeout;
  // A long answer (a portal's page, a chatty server) is an answer all the
  // same: keep its beginning and stop reading.
  req.MaxBodyBytes = CONN_CHECK_MAX_BODY;
  req.TruncateBody = true;
  req.Stop = stop;
  auto answer = http(req);
  if (!answer) {
    Log().Debugf("[{}] {} -> {} failed: {}", num, device, url, answer.error().text);
    return std::unexpected(answer.error());
  }
  Log().Debugf("[{}] {} -> {} success", num, device, url);
  return ParsePublicAddress(answer->Body);
}

namespace {

// Every URL at once, each within URGENT_CHECK_TIMEOUT; the first answer
// stops the others. The reason of a failure is that of the last URL tried
// in list order.
void UrgentCheck(int num, const std::string& device, const std::vector<std::string>& urls, const HttpFunc& http,
                 std::stop_token stop, bool& connected, std::string& reason, statetree::IPBytes& publicIP) {
  if (urls.empty()) return;
  std::stop_source done;
  // A stop token cannot request a stop itself, so the caller's stop is passed on to done, which
  // the first success also triggers.
  std::stop_callback forward(stop, [&done] { done.request_stop(); });
  std::mutex mu;
  std::vector<std::optional<Result<statetree::IPBytes>>> results(urls.size());
  {
    // Leaving this scope joins the threads, so results can be read below without the lock. The
    // stop a jthread requests on destruction does not reach the tries, which watch done instead.
    std::vector<std::jthread> tries;
    for (size_t i = 0; i < urls.size(); ++i) {
      tries.emplace_back([&, i] {
        auto r = CheckServerConnectivity(num, device, urls[i], http, done.get_token(), URGENT_CHECK_TIMEOUT);
        std::lock_guard lk(mu);
        if (r) done.request_stop();
        results[i] = std::move(r);
      });
    }
  }  // joined: each try ends within its bound, or sooner when one answered
  // List order decides, not speed: if URLs 0 and 2 both answered, the address from URL 0 is used.
  for (const auto& r : results) {
    if (r && *r) {
      connected = true;
      reason.clear();
      publicIP = **r;
      return;
    }
  }
  for (const auto& r : results)
    if (r && !*r) reason = r->error().text;
}

}  // namespace

common::ConnCheckResult CheckDevice(int num, const DeviceConnCheck& req, const std::vector<std::string>& v4Urls,
                                    const std::vector<std::string>& v6Urls, const HttpFunc& http,
                                    std::mt19937& rng, std::stop_token stop) {
  common::ConnCheckResult result;
  result.Device = req.Device;
  auto check = [&](const std::vector<std::string>& urls, bool& connected, std::string& reason,
                   statetree::IPBytes& publicIP) {
    if (req.Urgent) {
      UrgentCheck(num, req.Device, PickCheckUrls(urls, rng), http, stop, connected, reason, publicIP);
      return;
    }
    for (const auto& url : PickCheckUrls(urls, rng)) {
      auto r = CheckServerConnectivity(num, req.Device, url, http, stop);
      if (r) {
        connected = true;
        reason.clear();
        publicIP = *r;
        return;
      }
      reason = r.error().text;
    }
  };
  if (req.IPv4) check(v4Urls, result.V4Connected, result.V4FailReason, result.V4PublicIP);
  if (req.IPv6) check(v6Urls, result.V6Connected, result.V6FailReason, result.V6PublicIP);
  return result;
}

PendingCheckQueue::PushResult PendingCheckQueue::Push(const DeviceConnCheck& req) {
  // Urgent requests go after the urgent ones already waiting.
  auto place = [this] {
    return std::find_if(items_.begin(), items_.end(), [](const DeviceConnCheck& c) { return !c.Urgent; });
  };
  {
    std::lock_guard lk(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->Device != req.Device) continue;
      // Read before the overwrite, so that an ordinary request does not take the urgency from a
      // waiting one.
      const bool urgent = req.Urgent || it->Urgent;
      *it = req;
      it->Urgent = urgent;
      // With A urgent, then B and C, an urgent request for C gives A, C, B. The place is looked up
      // after the erase, which invalidates deque iterators.
      if (urgent && !std::all_of(items_.begin(), it, [](const DeviceConnCheck& c) { return c.Urgent; })) {
        DeviceConnCheck moved = std::move(*it);
        items_.erase(it);
        items_.insert(place(), std::move(moved));
      }
      return PushResult::Merged;
    }
    // Tested after the merge loop, so a device already waiting is updated even when the queue is
    // full.
    if (items_.size() >= capacity_) return PushResult::Full;
    if (req.Urgent) {
      items_.insert(place(), req);
    } else {
      items_.push_back(req);
    }
  }
  cv_.notify_one();
  return PushResult::Queued;
}

std::optional<DeviceConnCheck> PendingCheckQueue::Pop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // On a stop, wait returns the predicate's value: requests still queued are handed out first, and
  // nullopt comes once the queue is empty.
  if (!cv_.wait(lk, stop, [&] { return !items_.empty(); })) return std::nullopt;
  DeviceConnCheck req = std::move(items_.front());
  items_.pop_front();
  return req;
}

size_t PendingCheckQueue::Size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace qel::report
