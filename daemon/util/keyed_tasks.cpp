/*
 * Jobs wait in one queue that all workers share, and a worker takes the oldest job whose key is
 * idle, so no key is tied to a thread. Submit queues and counts a job; Work marks its key as
 * running, calls it unlocked, then clears the mark and wakes the others.
 */
#include "util/keyed_tasks.h"

#include <algorithm>
#include <exception>

#include "util/log.h"

namespace qel::util {

KeyedTasks::KeyedTasks(size_t threads) : threads_(std::max<size_t>(threads, 1)) {}

KeyedTasks::~KeyedTasks() {
  {
    std::lock_guard lk(mu_);
    waiting_.clear();
    for (auto& w : workers_) w.request_stop();
  }
  cv_.notify_all();
  // Done without mu_, because a worker needs it to leave Work.
  workers_.clear();  // joins
}

void KeyedTasks::Submit(int key, std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    waiting_.push_back({key, std::move(job)});
    ++pending_[key];
    // Each job adds one thread until threads_ is reached.
    if (workers_.size() < threads_) {
      workers_.emplace_back([this](std::stop_token st) { Work(st); });
    }
  }
  cv_.notify_one();
}

bool KeyedTasks::Busy(int key) const {
  std::lock_guard lk(mu_);
  return pending_.contains(key);
}

void KeyedTasks::Work(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    // The oldest job whose key has nothing running.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Job& j) { return !running_.contains(j.key); });
    if (it == waiting_.end()) {
      cv_.wait(lk, st, [&] {
        return std::any_of(waiting_.begin(), waiting_.end(), [&](const Job& j) { return !running_.contains(j.key); });
      });
      continue;
    }
    Job job = std::move(*it);
    waiting_.erase(it);
    running_.insert(job.key);
    // mu_ is free during the job, so other keys go on and Busy can answer.
    lk.unlock();
    try {
      job.fn();
    } catch (const std::exception& e) {
      log::Write(log::Level::Error, "tasks", std::string("a background job failed: ") + e.what());
    } catch (...) {
      log::Write(log::Level::Error, "tasks", "a background job failed");
    }
    job.fn = nullptr;  // whatever it holds goes before the next job
    lk.lock();
    running_.erase(job.key);
    // Removing the entry at zero is what turns Busy false.
    if (--pending_[job.key] == 0) pending_.erase(job.key);
    // A job of this key may be waiting for it.
    cv_.notify_all();
  }
}

}  // namespace qel::util
