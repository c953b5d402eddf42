#pragma once
// The dial event reporter: every ip-up and ip-down of a PPPoE session
// becomes an event item; items go to the platform's log-report endpoint in
// gzip-compressed JSON batches (at most 51, at least every 30 s), and the
// ups and downs are counted per device until "/report/redialinfo" asks.
//
// Threads: Notify runs on the dispatch thread and only queues the item (it
// waits a bounded time when the channel of 1000 is full, then drops the
// item). The loop thread cuts batches; a timer thread marks the 30-second
// turns; each batch is sent on a task of its own with up to three attempts.
// The count map is shared with the API thread under its lock. The
// destructor stops and joins every thread (a request in flight is
// cancelled).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/conncheck.h"
#include "report/reporter.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::report {

// The log-report key: 16 bytes as hexadecimal text, installed like the
// platform-token key.
inline constexpr const char* LOG_REPORT_KEY_FILE = "/opt/zuno/qel-network/conf/log-report.key";
inline constexpr size_t DIAL_EVENT_CHANNEL_SIZE = 1000;
// A batch leaves as soon as the pending list holds more than this.
inline constexpr size_t DIAL_EVENT_BATCH_LIMIT = 50;
inline constexpr std::chrono::seconds DIAL_EVENT_INTERVAL{30};
inline constexpr std::chrono::seconds DIAL_EVENT_POST_TIMEOUT{20};
inline constexpr int DIAL_EVENT_ATTEMPTS = 3;
// How long the dispatch thread waits for room in a full channel.
inline constexpr std::chrono::milliseconds DIAL_EVENT_PUSH_WAIT{2000};

inline constexpr int DIAL_EVENT_UP = 0;
inline constexpr int DIAL_EVENT_DOWN = 1;

struct EventItem {
  std::string IfcName;
  int Type = DIAL_EVENT_UP;
  std::string LocalIP;
  std::string RemoteIP;
  int64_t TrigTime = 0;
  std::string Detail;

  // {"ifcname","type","lip","rip","trig_time","detail"}; "type" left out when
  // 0, "rip" and "detail" when empty.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const EventItem&) const = default;
};

// The item of an ip-up/ip-down query map ("device", "local_ip",
// "remote_ip", "trig_time"; missing keys read as empty, a bad time as 0).
EventItem MakeEventItem(const std::map<std::string, std::string>& data, bool up);
// {"mid": machine id, "items": [...]}.
std::string MarshalBatch(const std::string& machineId, const std::vector<EventItem>& items);
// gzip at the default level.
Result<std::string> GzipCompress(std::string_view data);

// The failure of one send, and whether another attempt may help.
struct DialSendError {
  Error Err;
  bool Retryable = false;
};

struct DialEventOptions {
  HttpFunc Http;                       // default: util::HttpDo
  std::shared_ptr<util::Clock> Clock;  // default: the system clock
  std::string KeyPath = LOG_REPORT_KEY_FILE;
  size_t ChannelSize = DIAL_EVENT_CHANNEL_SIZE;
  std::chrono::milliseconds PushWait = DIAL_EVENT_PUSH_WAIT;
};

class DialEventReporter : public DialEventHandler {
 public:
  explicit DialEventReporter(DialEventOptions opts = {});
  ~DialEventReporter() override;
  DialEventReporter(const DialEventReporter&) = delete;
  DialEventReporter& operator=(const DialEventReporter&) = delete;

  // Works out the token, registers "/report/redialinfo" and starts the loop.
  void Start(const std::shared_ptr<appctx::AppContext>& ctx) override;
  // "ppp_ip_up" / "ppp_ip_down" from the host-network module.
  void Notify(const eventqueue::Event& ev) override;

  void doRecvDialEvent(const eventqueue::Event& ev, bool up);
  void updateRedialInfo(const std::string& device);
  api::Reply ApiPppRedialInfo();

  // One send; the attempts around it.
  std::expected<void, DialSendError> doReportDialEvents(const std::vector<EventItem>& items,
                                                        const std::string& token, std::stop_token st = {});
  void doReportDialEventsWrap(const std::vector<EventItem>& items, const std::string& token,
                              std::stop_token st = {});

  // For tests: the token worked out at start, and the batches handed to
  // senders so far.
  const std::string& Token() const { return token_; }
  size_t BatchesCut() const { return batches_.load(); }

 private:
  void Loop(std::stop_token st);
  void Timer(std::stop_token st);
  // Re-arms the 30-second timer and drops an expiry not yet taken.
  void Arm();
  void Send(std::vector<EventItem> items);

  DialEventOptions opts_;
  log::Logger logger_{"dialEventReport"};
  std::string machineId_;
  std::string url_;
  std::string token_;

  std::mutex redialCountMux_;
  std::map<std::string, int> redialCount_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<EventItem> dialEventCh_;
  bool expired_ = false;
  uint64_t armGen_ = 0;
  util::Clock::time_point armedAt_{};
  std::atomic<size_t> batches_{0};

  std::mutex tasksMu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks_;
  std::jthread timer_;
  std::jthread loop_;
};

}  // namespace qel::report
