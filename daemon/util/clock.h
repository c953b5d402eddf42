#pragma once
// Time as a seam: timers, sleeps and "now" come through a Clock, so logic
// with minute-long rules can be tested in milliseconds.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qel::util {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Sleeps for d; returns false at once when st is stopped.
  virtual bool SleepFor(duration d, std::stop_token st) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(duration d, std::stop_token st) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
  }
};

inline std::shared_ptr<Clock> DefaultClock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

// A clock that moves only when told. Sleepers wake when Advance takes the
// time past their deadline.
class ManualClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool SleepFor(duration d, std::stop_token st) override {
    std::unique_lock lk(mu_);
    auto until = now_ + d;
    ++sleepers_;
    ++sleeps_;
    cv_.notify_all();
    bool ok = cv_.wait(lk, st, [&] { return now_ >= until; });
    --sleepers_;
    return ok && !st.stop_requested();
  }
  void Advance(duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Number of threads currently sleeping on this clock.
  int Sleepers() const {
    std::lock_guard lk(mu_);
    return sleepers_;
  }
  // Number of sleeps begun so far: a sleeper that went round its loop after
  // an Advance has begun a new one.
  uint64_t Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{std::chrono::hours(1000)};
  int sleepers_ = 0;
  uint64_t sleeps_ = 0;
};

}  // namespace qel::util
