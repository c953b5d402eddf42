/*
 * Checks order, overlap, shutdown and failure handling of KeyedTasks with real threads. Jobs
 * report through atomics, promises or a locked vector, and WaitUntil polls for the expected state.
 * Where one job has to hold up another of a different key, the pool gets a single thread.
 */
#include "util/keyed_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::util {
namespace {

using namespace std::chrono_literals;

// Polls about once a millisecond and returns as soon as cond holds; the call after the limit
// catches a change made during the last sleep.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(KeyedTasks, OneKeyInOrderOthersSideBySide) {
  KeyedTasks tasks(3);
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> inKey1{0}, overlap{0};
  // Key 1 gets five jobs that would interleave if two ran at once.
  for (int i = 0; i < 5; ++i)
    tasks.Submit(1, [&, i] {
      // A second job of key 1 in this section would raise the count to 2 and be noted in overlap.
      if (++inKey1 > 1) ++overlap;
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard lk(mu);
        order.push_back("1." + std::to_string(i));
      }
      --inKey1;
    });
  // Keys 2 and 3 each wait for the other: they finish only side by side,
  // while key 1's jobs are still queued or running.
  std::promise<void> two, three;
  auto twoDone = two.get_future().share(), threeDone = three.get_future().share();
  std::atomic<bool> met2{false}, met3{false};
  tasks.Submit(2, [&] {
    two.set_value();
    met2 = threeDone.wait_for(5s) == std::future_status::ready;
  });
  tasks.Submit(3, [&] {
    three.set_value();
    met3 = twoDone.wait_for(5s) == std::future_status::ready;
  });
  // Once Busy is false for a key its jobs have ended, so order is read below without mu.
  ASSERT_TRUE(WaitUntil([&] { return !tasks.Busy(1) && !tasks.Busy(2) && !tasks.Busy(3); }));
  EXPECT_TRUE(met2);
  EXPECT_TRUE(met3);
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"1.0", "1.1", "1.2", "1.3", "1.4"}));
}

TEST(KeyedTasks, BusyWhileWaitingOrRunning) {
  KeyedTasks tasks(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false};
  EXPECT_FALSE(tasks.Busy(7));
  tasks.Submit(7, [&] {
    started = true;
    gate.wait();
  });
  tasks.Submit(8, [] {});  // waits for the only thread
  // Job 7 must be running, not just queued, so that both states are covered: 7 runs while 8 waits.
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_TRUE(tasks.Busy(7));
  EXPECT_TRUE(tasks.Busy(8));
  EXPECT_FALSE(tasks.Busy(9));
  release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return !tasks.Busy(7) && !tasks.Busy(8); }));
}

TEST(KeyedTasks, StopWaitsForTheRunningJobAndDropsTheRest) {
  std::atomic<int> ran{0};
  std::atomic<bool> finished{false};
  {
    KeyedTasks tasks(1);
    std::atomic<bool> started{false};
    tasks.Submit(1, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    for (int i = 0; i < 3; ++i) tasks.Submit(2, [&] { ++ran; });
    // Without this wait the destructor could drop the first job as well, and finished would stay
    // false.
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  }
  // The destructor is expected to start within the first job's 50 ms sleep, while the jobs of key
  // 2 are still queued.
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 0);
}

TEST(KeyedTasks, AFailingJobDoesNotStopTheKey) {
  KeyedTasks tasks(1);
  std::atomic<bool> after{false};
  tasks.Submit(1, [] { throw std::runtime_error("boom"); });
  // Runs only if the single thread survived the exception and key 1 was released.
  tasks.Submit(1, [&] { after = true; });
  EXPECT_TRUE(WaitUntil([&] { return after.load() && !tasks.Busy(1); }));
}

}  // namespace
}  // namespace qel::util
