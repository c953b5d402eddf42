#pragma once
// The dial logs of PPPoE lines (the unit's journal, the dial log file) as
// status answers and reports need them. Reading one runs journalctl or tail,
// which can take seconds on a box whose lines fail; so they are read by one
// task of the cache's own, a batch at a time, with at most a few commands
// at once, and a text read stays good for a few seconds. Whoever asks gets
// an answer by its deadline, with what was read by then.
//
// Threads: Request may be called from any thread. The cache's thread runs
// the batches and calls the callbacks; Stop (and the destructor) answers
// every waiting request at once and joins the thread.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report/status.h"

namespace qel::report {

// Commands that read dial logs at once.
inline constexpr size_t DIAL_LOG_PARALLEL = 8;
// How long a text read serves later requests.
inline constexpr std::chrono::milliseconds DIAL_LOG_MAX_AGE{5000};

class DialLogCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once with the logs to make the records from: each read since the
  // request, else the last one read (when there is one), else an error.
  using Done = std::function<void(std::shared_ptr<DialLogReader>)>;

  explicit DialLogCache(std::shared_ptr<DialLogReader> reader, size_t parallel = DIAL_LOG_PARALLEL,
                        std::chrono::milliseconds maxAge = DIAL_LOG_MAX_AGE);
  ~DialLogCache();
  DialLogCache(const DialLogCache&) = delete;
  DialLogCache& operator=(const DialLogCache&) = delete;

  // Asks for the logs the drafts want. done runs at once (on the caller's
  // thread) when every one is fresh, else on the cache's thread when they
  // are read or at the deadline, whichever comes first.
  void Request(const std::vector<LineStatusDraft>& drafts, Clock::time_point deadline, Done done);
  // The same, waiting for the answer.
  std::shared_ptr<DialLogReader> Read(const std::vector<LineStatusDraft>& drafts, Clock::time_point deadline);

  // Answers the waiting requests with what there is and ends the thread;
  // later requests are answered at once.
  void Stop();

  // Commands run so far, and the most that ran at once (for tests).
  size_t Reads() const;
  size_t MostAtOnce() const;

 private:
  struct Entry {
    Result<std::string> Text = std::string();
    bool Read = false;
    Clock::time_point ReadAt{};
    Clock::time_point WantedAt{};
  };
  struct Waiter {
    std::vector<std::string> Keys;
    std::set<std::string> Missing;
    Clock::time_point Deadline;
    Done Callback;
  };

  void Loop(std::stop_token st);
  void RunBatch(std::vector<std::string> keys);
  Result<std::string> ReadKey(const std::string& key);
  std::shared_ptr<DialLogReader> SnapshotLocked(const std::vector<std::string>& keys) const;
  void DropOldLocked(Clock::time_point now);

  const std::shared_ptr<DialLogReader> reader_;
  const size_t parallel_;
  const std::chrono::milliseconds maxAge_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> queued_;   // for the next batch
  std::set<std::string> reading_;  // in the batch running
  std::list<Waiter> waiters_;
  bool batchRunning_ = false;
  uint64_t changes_ = 0;  // counts what the loop must look at again
  bool stopped_ = false;
  size_t reads_ = 0;
  size_t atOnce_ = 0;
  size_t mostAtOnce_ = 0;
  std::jthread batch_;
  std::jthread loop_;
};

}  // namespace qel::report
