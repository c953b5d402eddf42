#pragma once
// One answer handed from the dispatch thread to the API thread that waits
// for it. The first answer is kept; Receive takes it, or nothing when none
// came within the limit.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qel::report {

template <class T>
class OneReply {
 public:
  void Send(std::shared_ptr<T> answer) {
    std::lock_guard lk(mu_);
    if (answer_) return;
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  std::shared_ptr<T> Receive(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return answer_ != nullptr; });
    return std::move(answer_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<T> answer_;
};

}  // namespace qel::report
