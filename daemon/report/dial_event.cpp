// The dial event reporter: items, batches, the log-report POST and the
// redial counts.
#include "report/dial_event.h"

#include <zlib.h>

#include <charconv>

#include <fmt/format.h>

#include "util/cmd.h"
#include "util/crypto.h"
#include "util/http.h"
#include "util/io.h"

namespace qel::report {

using eventqueue::Event;

// The ordered JSON type keeps the keys in the order they are set here. Type, remote address and
// detail are left out when zero or empty; the other keys are present even without a value.
nlohmann::ordered_json EventItem::ToJson() const {
  nlohmann::ordered_json j;
  j["ifcname"] = IfcName;
  if (Type != 0) j["type"] = Type;
  j["lip"] = LocalIP;
  if (!RemoteIP.empty()) j["rip"] = RemoteIP;
  j["trig_time"] = TrigTime;
  if (!Detail.empty()) j["detail"] = Detail;
  return j;
}

EventItem MakeEventItem(const std::map<std::string, std::string>& data, bool up) {
  auto get = [&](const char* key) {
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
  };
  EventItem item;
  item.IfcName = get("device");
  item.Type = up ? DIAL_EVENT_UP : DIAL_EVENT_DOWN;
  item.LocalIP = get("local_ip");
  item.RemoteIP = get("remote_ip");
  const std::string t = get("trig_time");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole string must be a number: "1500" gives 1500, while "12x" stops at the x and gives 0,
  // as do empty and overflowing values.
  item.TrigTime = ec == std::errc() && p == t.data() + t.size() ? v : 0;
  return item;
}

std::string MarshalBatch(const std::string& machineId, const std::vector<EventItem>& items) {
  nlohmann::ordered_json j;
  j["mid"] = machineId;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : items) j["items"].push_back(i.ToJson());
  // Invalid UTF-8 in a device name or address is replaced, not fatal.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own,
  // matching the Content-Encoding sent with the POST.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip init failed");
  std::string out;
  // deflateBound needs the initialized stream. Its upper bound leaves room for the entire output,
  // so one deflate call with Z_FINISH is enough and no loop is needed.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  // Called before rc is examined, so the stream's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(fmt::format("gzip deflate failed: {}", rc));
  out.resize(n);
  return out;
}

DialEventReporter::DialEventReporter(DialEventOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Http) opts_.Http = [](const util::HttpRequest& r) { return util::HttpDo(r); };
  if (!opts_.Clock) opts_.Clock = util::DefaultClock();
  // With a capacity of 0 the wait for room could not succeed, and each event would be dropped
  // after PushWait.
  if (opts_.ChannelSize == 0) opts_.ChannelSize = 1;
}

// Assigning an empty jthread requests a stop and joins the old thread. The loop goes first because
// it starts the send tasks; once it has ended, no task can be added while the list is cleared.
// Clearing stops and joins the tasks, which do not take tasksMu_ themselves.
DialEventReporter::~DialEventReporter() {
  loop_ = {};
  timer_ = {};
  std::lock_guard lk(tasksMu_);
  tasks_.clear();
}

void DialEventReporter::Start(const std::shared_ptr<appctx::AppContext>& ctx) {
  if (!ctx || loop_.joinable()) return;
  // Send tasks read machineId_, url_ and token_ without a lock, so these are set before the
  // threads start and must not change while they run.
  machineId_ = ctx->MachineId;
  url_ = ctx->Config.LogReportUrl;
  token_.clear();
  if (const std::string& auth = ctx->Config.LogReportAuth; !auth.empty()) {
    auto raw = util::HexDecode(util::TrimSpace(auth));
    if (!raw) {
      logger_.Errorf("dial report decode token error: {}", raw.error().text);
    } else {
      auto keyText = util::ReadFile(opts_.KeyPath);
      // An error from reading or decoding the key file is carried along to the one log line below.
      // Any failure leaves token_ empty, and the reporter still starts.
      Result<std::string> key = keyText ? util::HexDecode(util::TrimSpace(*keyText))
                                        : Result<std::string>(std::unexpected(keyText.error()));
      if (key && key->size() != 16) key = Fail(fmt::format("log report key has {} bytes, want 16", key->size()));
      auto token = key ? util::DecryptToken(*key, *raw) : Result<std::string>(std::unexpected(key.error()));
      if (!token) {
        logger_.Errorf("dial report decrypt token error: {}", token.error().text);
      } else {
        token_ = *token;
      }
    }
  }
  if (ctx->ApiService) {
    // The handler keeps a bare this pointer, so the reporter must outlive any call to it.
    ctx->ApiService->RegisterSimpleHandler("/report/redialinfo", [this](const api::Request&) { return ApiPppRedialInfo(); });
  }
  // Armed before the timer thread starts, so that its first deadline counts from now.
  Arm();
  timer_ = std::jthread([this](std::stop_token st) { Timer(st); });
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void DialEventReporter::Notify(const Event& ev) {
  if (ev.Type == eventqueue::EVENT_PPP_IP_UP) doRecvDialEvent(ev, true);
  else if (ev.Type == eventqueue::EVENT_PPP_IP_DOWN) doRecvDialEvent(ev, false);
}

void DialEventReporter::doRecvDialEvent(const Event& ev, bool up) {
  const auto* data = eventqueue::EventData<std::map<std::string, std::string>>(ev);
  if (!data) return;
  auto it = data->find("device");
  // Counted before the wait for room, so an event dropped from a full channel still counts. Up and
  // down events each add one.
  updateRedialInfo(it == data->end() ? "" : it->second);
  EventItem item = MakeEventItem(*data, up);
  std::unique_lock lk(mu_);
  // The dispatch thread waits only a bounded time for room.
  const auto deadline = std::chrono::steady_clock::now() + opts_.PushWait;
  if (!cv_.wait_until(lk, deadline, [&] { return dialEventCh_.size() < opts_.ChannelSize; })) {
    logger_.Warnf("dial event channel full, event of {} dropped", item.IfcName);
    return;
  }
  dialEventCh_.push_back(std::move(item));
  // The loop, the timer and blocked senders all wait on cv_ with different conditions; waking just
  // one could pick a thread that cannot proceed.
  cv_.notify_all();
}

void DialEventReporter::updateRedialInfo(const std::string& device) {
  std::lock_guard lk(redialCountMux_);
  ++redialCount_[device];
}

api::Reply DialEventReporter::ApiPppRedialInfo() {
  std::lock_guard lk(redialCountMux_);
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [dev, n] : redialCount_) data[dev] = n;
  // Device names arrive from the pppd hooks' query: any byte may be there.
  logger_.Infof("recv request, cur {}", data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Cleared under the same lock as the copy, so an event arriving meanwhile goes into the next
  // answer. Each answer covers only the time since the previous one.
  redialCount_.clear();
  return api::Reply::Ok(std::move(data));
}

void DialEventReporter::Arm() {
  std::lock_guard lk(mu_);
  armedAt_ = opts_.Clock->Now();
  ++armGen_;
  expired_ = false;
  cv_.notify_all();
}

void DialEventReporter::Timer(std::stop_token st) {
  while (!st.stop_requested()) {
    util::Clock::time_point deadline;
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      deadline = armedAt_ + DIAL_EVENT_INTERVAL;
      // Taken together with the deadline, so a later comparison shows whether that deadline is
      // still the current one.
      gen = armGen_;
    }
    auto now = opts_.Clock->Now();
    if (now < deadline) {
      // Arm does not cut this sleep short. If armed at 0 and again at 4, the timer wakes after one
      // interval, reads the newer deadline and sleeps 4 more.
      if (!opts_.Clock->SleepFor(deadline - now, st)) return;
      continue;  // re-armed meanwhile, or due now
    }
    std::unique_lock lk(mu_);
    // A batch may have gone out since the deadline was read; raising the expiry now would end the
    // new interval at once.
    if (gen != armGen_) continue;
    expired_ = true;
    cv_.notify_all();
    // Wait for the loop to take the expiry and re-arm.
    cv_.wait(lk, st, [&] { return armGen_ != gen; });
  }
}

void DialEventReporter::Loop(std::stop_token st) {
  std::vector<EventItem> pending;
  while (true) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return !dialEventCh_.empty() || expired_; })) {
      logger_.Warnf("chan closed");
      return;
    }
    // Queued events come before an expiry: expired_ stays set while the channel is emptied, so
    // those events join the batch the expiry sends.
    if (!dialEventCh_.empty()) {
      pending.push_back(std::move(dialEventCh_.front()));
      dialEventCh_.pop_front();
      cv_.notify_all();  // room for a waiting sender
      // Released before Send and Arm, since Arm locks mu_ again and would deadlock.
      lk.unlock();
      // The batch goes out on passing the limit, so it holds one item more than the limit. Arm
      // then restarts the interval from this send.
      if (pending.size() > DIAL_EVENT_BATCH_LIMIT) {
        Send(std::exchange(pending, {}));
        Arm();
      }
      continue;
    }
    lk.unlock();
    if (!pending.empty()) Send(std::exchange(pending, {}));
    // Needed even when nothing was pending: it clears expired_, which would otherwise keep this
    // loop spinning, and releases the timer waiting for a new generation.
    Arm();
  }
}

void DialEventReporter::Send(std::vector<EventItem> items) {
  batches_.fetch_add(1);
  std::lock_guard lk(tasksMu_);
  // Erasing an entry joins its thread, which is quick because setting the flag is the task's last
  // step. Without this the list would grow with each batch.
  for (auto it = tasks_.begin(); it != tasks_.end();) it = it->second->load() ? tasks_.erase(it) : std::next(it);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Each batch has its own thread, so a slow POST does not hold up the loop; batches may therefore
  // arrive out of order.
  tasks_.emplace_back(std::jthread([this, items = std::move(items), done](std::stop_token st) {
                        doReportDialEventsWrap(items, token_, st);
                        done->store(true);
                      }),
                      done);
}

void DialEventReporter::doReportDialEventsWrap(const std::vector<EventItem>& items, const std::string& token,
                                               std::stop_token st) {
  for (int attempt = 1; attempt <= DIAL_EVENT_ATTEMPTS; ++attempt) {
    auto r = doReportDialEvents(items, token, st);
    if (r || !r.error().Retryable) return;
    if (attempt == DIAL_EVENT_ATTEMPTS) break;
    // The pause grows by a second per attempt: 1 s after the first, 2 s after the second. A stop
    // during it ends the task without the message below.
    if (!opts_.Clock->SleepFor(std::chrono::seconds(attempt), st)) return;
  }
  logger_.Errorf("dial events dropped after {} attempts: {} items", DIAL_EVENT_ATTEMPTS, items.size());
}

// The error's flag steers the caller's retries. Compression and URL errors would recur with the
// same input and are final; transport errors and any status other than 200 are retried.
std::expected<void, DialSendError> DialEventReporter::doReportDialEvents(const std::vector<EventItem>& items,
                                                                         const std::string& token,
                                                                         std::stop_token st) {
  if (items.empty()) return {};
  const std::string body = MarshalBatch(machineId_, items);
  auto gz = GzipCompress(body);
  if (!gz) {
    logger_.Errorf("gzip faild, {}", gz.error().text);
    return std::unexpected(DialSendError{gz.error(), false});
  }
  if (!url_.starts_with("http://") && !url_.starts_with("https://")) {
    Error e{fmt::format("bad log report url: \"{}\"", url_)};
    logger_.Errorf("NewRequest failed: {}", e.text);
    return std::unexpected(DialSendError{e, false});
  }
  util::HttpRequest req;
  req.Method = "POST";
  req.Url = url_;
  req.Headers = {{"Authorization", token}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  req.Body = std::move(*gz);
  req.Timeout = DIAL_EVENT_POST_TIMEOUT;
  req.Stop = st;
  auto resp = opts_.Http(req);
  if (!resp) {
    logger_.Errorf("send failed: {}", resp.error().text);
    return std::unexpected(DialSendError{resp.error(), true});
  }
  if (resp->Status != 200) {
    logger_.Errorf("request failed, {}", resp->StatusText);
    logger_.Errorf("Resp: {}", resp->Body);
    return std::unexpected(DialSendError{Error{resp->Body}, true});
  }
  return {};
}

}  // namespace qel::report
