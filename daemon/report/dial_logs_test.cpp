// The dial log cache with a reader whose commands the test holds back, as
// journalctl and tail can take seconds on a box whose lines fail.
#include "report/dial_logs.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace qel::report {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Each read waits while the gate is closed and gives the text of the
// current version.
class GatedLogs final : public DialLogReader {
 public:
  Result<std::string> Journal(const std::string& unit) override { return Read("journal of " + unit); }
  Result<std::string> PppLog(int number) override { return Read("dial log " + std::to_string(number)); }

  void Open(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    cv_.notify_all();
  }
  std::atomic<int> version{1};
  std::atomic<int> reads{0};
  std::atomic<int> inFlight{0};

 private:
  Result<std::string> Read(const std::string& text) {
    ++reads;
    ++inFlight;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return open_; });
    }
    --inFlight;
    return text + " v" + std::to_string(version.load());
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

// A PPPoE line still dialling: it wants its dial log and, with reason, its
// unit's journal.
LineStatusDraft Ppp(int number, bool reason = true) {
  LineStatusDraft d;
  d.Line.Info.Number = number;
  d.Line.Info.Ifname = "ppp" + std::to_string(number);
  d.WantsLastDialLog = true;
  d.WantsFailedReason = reason;
  return d;
}

auto Far() { return DialLogCache::Clock::now() + 30s; }

std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text; }

class DialLogCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { logs->Open(true); }
  std::shared_ptr<GatedLogs> logs = std::make_shared<GatedLogs>();
};

TEST_F(DialLogCacheTest, ConcurrentRequestsShareOneBoundedRead) {
  DialLogCache cache(logs, /*parallel=*/4);
  std::vector<LineStatusDraft> lines;
  for (int n = 1; n <= 16; ++n) lines.push_back(Ppp(n));
  logs->Open(false);
  std::mutex mu;
  std::vector<std::shared_ptr<DialLogReader>> answers;
  for (int i = 0; i < 3; ++i)
    cache.Request(lines, Far(), [&](std::shared_ptr<DialLogReader> r) {
      std::lock_guard lk(mu);
      answers.push_back(std::move(r));
    });
  ASSERT_TRUE(WaitFor([&] { return logs->inFlight == 4; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs->reads, 4) << "no more commands than the cap, whatever the requests";
  logs->Open(true);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return answers.size() == 3;
  }, 10s));
  EXPECT_EQ(logs->reads, 32) << "each log read once for all three requests";
  EXPECT_LE(cache.MostAtOnce(), 4u);
  for (auto& a : answers) {
    EXPECT_EQ(Text(a->PppLog(7)), "dial log 7 v1");
    EXPECT_EQ(Text(a->Journal("qel-ppp16")), "journal of qel-ppp16 v1");
  }
}

TEST_F(DialLogCacheTest, FreshTextsServeLaterRequests) {
  struct Case {
    std::chrono::milliseconds maxAge;
    int readsAfterTwo;
  };
  for (const Case& c : {Case{1h, 2}, Case{0ms, 4}}) {
    logs->reads = 0;
    DialLogCache cache(logs, 2, c.maxAge);
    for (int i = 0; i < 2; ++i) {
      auto r = cache.Read({Ppp(1)}, Far());
      EXPECT_EQ(Text(r->PppLog(1)), "dial log 1 v1");
    }
    EXPECT_EQ(logs->reads, c.readsAfterTwo) << c.maxAge.count();
  }
}

TEST_F(DialLogCacheTest, DeadlineAnswersWithTheLastTextRead) {
  DialLogCache cache(logs, 2, /*maxAge=*/0ms);
  ASSERT_EQ(Text(cache.Read({Ppp(1, false)}, Far())->PppLog(1)), "dial log 1 v1");
  logs->Open(false);
  logs->version = 2;
  // A request with a distant deadline waits meanwhile.
  std::promise<std::shared_ptr<DialLogReader>> patient;
  cache.Request({Ppp(1, false)}, Far(), [&](std::shared_ptr<DialLogReader> r) { patient.set_value(std::move(r)); });
  // Line 1 was read before, line 2 never: the answer comes at its own
  // deadline with the old text and an error.
  auto begin = std::chrono::steady_clock::now();
  auto r = cache.Read({Ppp(1, false), Ppp(2, false)}, DialLogCache::Clock::now() + 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(Text(r->PppLog(1)), "dial log 1 v1");
  EXPECT_EQ(Text(r->PppLog(2)), "error: not read in time");
  logs->Open(true);
  EXPECT_EQ(Text(patient.get_future().get()->PppLog(1)), "dial log 1 v2");
  ASSERT_TRUE(WaitFor([&] { return logs->inFlight == 0 && logs->reads == 3; }, 5s));
  EXPECT_EQ(Text(cache.Read({Ppp(2, false)}, Far())->PppLog(2)), "dial log 2 v2");
}

TEST_F(DialLogCacheTest, StopAnswersWaitingRequestsAtOnce) {
  auto cache = std::make_unique<DialLogCache>(logs, 2);
  logs->Open(false);
  std::promise<std::shared_ptr<DialLogReader>> answered;
  cache->Request({Ppp(3)}, Far(), [&](std::shared_ptr<DialLogReader> r) { answered.set_value(std::move(r)); });
  ASSERT_TRUE(WaitFor([&] { return logs->inFlight > 0; }, 5s));
  std::jthread stopper([&] { cache->Stop(); });
  auto got = answered.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "answered before the commands end";
  EXPECT_EQ(Text(got.get()->PppLog(3)), "error: not read in time");
  logs->Open(true);
  stopper.join();
  // Later requests are answered at once.
  EXPECT_EQ(Text(cache->Read({Ppp(3)}, Far())->PppLog(3)), "dial log 3 v1");
}

}  // namespace
}  // namespace qel::report
