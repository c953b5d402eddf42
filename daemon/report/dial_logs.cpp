/*
 * Keeps the texts of dial logs by key and answers requests from them, reading what is missing or
 * stale in the background. Request queues such keys unless the running batch already has them;
 * Loop starts one batch at a time, and the workers of RunBatch store each text and strike its key
 * from the waiters. Loop answers a waiter when nothing is missing, its deadline has come or the
 * cache stops. mu_ guards this shared state and is released while logs are read and callbacks run.
 */
#include "report/dial_logs.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "eventqueue/events.h"
#include "util/log.h"

namespace qel::report {

namespace {

const log::Logger& Log() {
  static const log::Logger lg(eventqueue::MODULE_REPORTER);
  return lg;
}

// A journal is asked for by unit, a dial log file by line number.
std::string JournalKey(const std::string& unit) { return "j:" + unit; }
std::string PppLogKey(int number) { return "p:" + std::to_string(number); }

std::vector<std::string> KeysOf(const std::vector<LineStatusDraft>& drafts) {
  std::vector<std::string> keys;
  for (const auto& d : drafts) {
    const LineStatusInfo& info = d.Line.Info;
    if (d.WantsLastDialLog) keys.push_back(PppLogKey(info.Number));
    if (d.WantsFailedReason) keys.push_back(JournalKey(DialUnitName(info.Ifname)));
  }
  // unique removes only neighbouring duplicates, so the keys must be sorted first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The texts known when a request is answered.
class KnownDialLogs final : public DialLogReader {
 public:
  explicit KnownDialLogs(std::map<std::string, Result<std::string>> texts) : texts_(std::move(texts)) {}
  Result<std::string> Journal(const std::string& unit) override { return Get(JournalKey(unit)); }
  Result<std::string> PppLog(int number) override { return Get(PppLogKey(number)); }

 private:
  Result<std::string> Get(const std::string& key) const {
    auto it = texts_.find(key);
    if (it == texts_.end()) return Fail("not read in time");
    return it->second;
  }
  std::map<std::string, Result<std::string>> texts_;
};

}  // namespace

// A parallel of 0 becomes 1. The thread starts in the body, when every member it uses has been
// built.
DialLogCache::DialLogCache(std::shared_ptr<DialLogReader> reader, size_t parallel, std::chrono::milliseconds maxAge)
    : reader_(std::move(reader)), parallel_(std::max<size_t>(parallel, 1)), maxAge_(maxAge) {
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

DialLogCache::~DialLogCache() { Stop(); }

void DialLogCache::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  loop_.request_stop();
  // The loop is joined first because it assigns batch_; only after that may this thread touch
  // batch_.
  if (loop_.joinable()) loop_.join();
  // A command in flight ends within its own time limit.
  if (batch_.joinable()) batch_.join();
}

void DialLogCache::Request(const std::vector<LineStatusDraft>& drafts, Clock::time_point deadline, Done done) {
  Waiter w;
  w.Keys = KeysOf(drafts);
  w.Deadline = deadline;
  std::shared_ptr<DialLogReader> now;
  {
    std::lock_guard lk(mu_);
    const auto t = Clock::now();
    for (const auto& key : w.Keys) {
      // Creates the entry when the key is new, so that WantedAt is recorded even before the first
      // read.
      Entry& e = entries_[key];
      e.WantedAt = t;
      // With a maximum age of 5 s, a text read 3 s ago is used again and one read 6 s ago is
      // queued.
      if (e.Read && t - e.ReadAt <= maxAge_) continue;
      w.Missing.insert(key);
      // One being read now counts: it was started a moment ago.
      if (!reading_.contains(key)) queued_.insert(key);
    }
    // Once stopped there is no loop left to answer a waiter, so the caller gets what is known even
    // if keys are missing.
    if (w.Missing.empty() || stopped_) {
      now = SnapshotLocked(w.Keys);
    } else {
      w.Callback = std::move(done);
      waiters_.push_back(std::move(w));
      // The loop waits for this counter to differ from the value it saw; a notify without the
      // increment would leave it asleep.
      ++changes_;
      cv_.notify_all();
      return;
    }
  }
  // Runs after the lock is released, so the callback may call the cache again.
  done(std::move(now));
}

std::shared_ptr<DialLogReader> DialLogCache::Read(const std::vector<LineStatusDraft>& drafts,
                                                  Clock::time_point deadline) {
  // std::function needs a copyable callable and a promise is not one, hence the shared pointer.
  // Read must not be called from a callback on the cache's thread, which would then wait for
  // itself.
  auto answer = std::make_shared<std::promise<std::shared_ptr<DialLogReader>>>();
  auto got = answer->get_future();
  Request(drafts, deadline, [answer](std::shared_ptr<DialLogReader> logs) { answer->set_value(std::move(logs)); });
  return got.get();
}

size_t DialLogCache::Reads() const {
  std::lock_guard lk(mu_);
  return reads_;
}

size_t DialLogCache::MostAtOnce() const {
  std::lock_guard lk(mu_);
  return mostAtOnce_;
}

// The caller holds mu_. Stale texts are included; keys never read are left out, and KnownDialLogs
// turns those into an error. The texts are copied, so later reads do not change an answer.
std::shared_ptr<DialLogReader> DialLogCache::SnapshotLocked(const std::vector<std::string>& keys) const {
  std::map<std::string, Result<std::string>> texts;
  for (const auto& key : keys) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.Read) texts.emplace(key, it->second.Text);
  }
  return std::make_shared<KnownDialLogs>(std::move(texts));
}

// Texts nobody asked for in a while go (the lines may be gone).
void DialLogCache::DropOldLocked(Clock::time_point now) {
  // 5 s times 12 is one minute, which is also the least: a maximum age of 0 still keeps texts that
  // long.
  const auto keep = std::max<Clock::duration>(maxAge_ * 12, std::chrono::minutes(1));
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool busy = queued_.contains(it->first) || reading_.contains(it->first);
    it = !busy && now - it->second.WantedAt > keep ? entries_.erase(it) : std::next(it);
  }
}

void DialLogCache::Loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (true) {
    const auto now = Clock::now();
    // Answer the requests that are complete or due.
    std::vector<std::pair<Done, std::shared_ptr<DialLogReader>>> ready;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->Missing.empty() || it->Deadline <= now || st.stop_requested()) {
        if (!it->Missing.empty() && !st.stop_requested())
          Log().Warnf("dial logs not read in time: {} of {}", it->Missing.size(), it->Keys.size());
        ready.emplace_back(std::move(it->Callback), SnapshotLocked(it->Keys));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ready.empty()) {
      lk.unlock();
      for (auto& [done, logs] : ready) done(std::move(logs));
      lk.lock();
      // The state may have changed while the lock was free, so everything is looked at again. On a
      // stop, this pass has answered all waiters before the loop returns.
      continue;
    }
    if (st.stop_requested()) return;
    if (!batchRunning_ && !queued_.empty()) {
      std::vector<std::string> keys(queued_.begin(), queued_.end());
      // Moved before the lock is released, so a request arriving now finds the keys in reading_
      // and does not queue them again.
      reading_.insert(queued_.begin(), queued_.end());
      queued_.clear();
      batchRunning_ = true;
      DropOldLocked(now);
      lk.unlock();
      if (batch_.joinable()) batch_.join();  // the last one has ended
      batch_ = std::jthread([this, keys = std::move(keys)] { RunBatch(keys); });
      lk.lock();
      continue;
    }
    // Until the next deadline, or until something changes: a new request
    // (perhaps with an earlier deadline), a log read, a batch ended.
    auto wake = now + std::chrono::hours(1);
    for (const auto& w : waiters_) wake = std::min(wake, w.Deadline);
    // The lock has been held since the checks above, so no change can slip in between them and the
    // wait.
    const uint64_t seen = changes_;
    cv_.wait_until(lk, st, wake, [&] { return changes_ != seen; });
  }
}

void DialLogCache::RunBatch(std::vector<std::string> keys) {
  std::mutex next;
  size_t index = 0;
  auto work = [&] {
    while (true) {
      std::string key;
      {
        std::lock_guard lk(next);
        if (index == keys.size()) return;
        key = keys[index++];
      }
      {
        std::lock_guard lk(mu_);
        ++reads_;
        // Counts this read as running and raises the peak in one step.
        mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
      }
      auto text = ReadKey(key);
      std::lock_guard lk(mu_);
      --atOnce_;
      Entry& e = entries_[key];
      e.Text = std::move(text);
      e.Read = true;
      e.ReadAt = Clock::now();
      reading_.erase(key);
      // Done for each key, so a waiter can be answered before the whole batch ends.
      for (auto& w : waiters_) w.Missing.erase(key);
      ++changes_;
      cv_.notify_all();
    }
  };
  {
    std::vector<std::jthread> helpers;
    // This thread is a worker too: with a parallel of 8 and 3 keys, 2 helpers start. They are
    // joined at the end of the block, before batchRunning_ is cleared.
    for (size_t i = 1; i < std::min(parallel_, keys.size()); ++i) helpers.emplace_back(work);
    work();
  }
  std::lock_guard lk(mu_);
  batchRunning_ = false;
  ++changes_;
  cv_.notify_all();
}

Result<std::string> DialLogCache::ReadKey(const std::string& key) {
  if (key.starts_with("j:")) return reader_->Journal(key.substr(2));
  int number = 0;
  // stoi throws on text that is no number or is out of range; an exception leaving a worker thread
  // would end the program.
  try {
    number = std::stoi(key.substr(2));
  } catch (...) {
    return Fail(fmt::format("bad dial log key {}", key));
  }
  return reader_->PppLog(number);
}

}  // namespace qel::report
