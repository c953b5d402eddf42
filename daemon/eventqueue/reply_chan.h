#pragma once
// A one-slot reply channel: a request posted through the queue carries one,
// the handler on the dispatch thread answers into it and the caller on
// another thread waits for the answer with a bound. The first reply is kept,
// later ones are counted and dropped.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "util/error.h"

namespace qel::eventqueue {

class ReplyChan {
 public:
  void Send(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    ++sends_;
    if (reply_) return;
    reply_ = std::move(err);
    cv_.notify_all();
  }
  // The reply, or none when none came within d.
  std::optional<std::optional<Error>> Receive(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return reply_.has_value(); });
    return reply_;
  }
  int Sends() const {
    std::lock_guard lk(mu_);
    return sends_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<Error>> reply_;
  int sends_ = 0;
};

}  // namespace qel::eventqueue
