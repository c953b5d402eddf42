#pragma once
// Slow work kept off the dispatch thread, in order per key: jobs given the
// same key run one after another in the order they were submitted; jobs of
// different keys run side by side on a few threads. A module uses one key per
// object it manages (a PPPoE line), so the start and the stop of one line can
// never overtake each other while many lines are handled at once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace qel::util {

class KeyedTasks {
 public:
  // The threads start with the first job.
  explicit KeyedTasks(size_t threads);
  // Jobs not yet started are dropped; running ones are waited for.
  ~KeyedTasks();
  KeyedTasks(const KeyedTasks&) = delete;
  KeyedTasks& operator=(const KeyedTasks&) = delete;

  void Submit(int key, std::function<void()> job);
  // Whether a job of key is waiting or running.
  bool Busy(int key) const;

 private:
  struct Job {
    int key;
    std::function<void()> fn;
  };
  void Work(std::stop_token st);

  const size_t threads_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> waiting_;
  std::map<int, int> pending_;  // key -> jobs waiting or running
  std::set<int> running_;       // keys with a job running
  std::vector<std::jthread> workers_;
};

}  // namespace qel::util
