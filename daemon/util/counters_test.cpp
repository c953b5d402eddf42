#include "util/counters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qel::util {
namespace {

std::map<std::pair<std::string, int>, uint64_t> ApiCounts() {
  std::map<std::pair<std::string, int>, uint64_t> out;
  ForEachApiCount([&](std::string_view path, int code, uint64_t n) { out[{std::string(path), code}] = n; });
  return out;
}

TEST(Counters, CountFromManyThreadsWithoutLoss) {
  ResetCounters();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) CountUp(Counter::ProcessRuns);
    });
  for (auto& t : threads) t.join();
  CountUp(Counter::IptablesBatches, 5);
  EXPECT_EQ(CounterValue(Counter::ProcessRuns), 40000u);
  EXPECT_EQ(CounterValue(Counter::IptablesBatches), 5u);
  EXPECT_EQ(CounterValue(Counter::ProcessTimeouts), 0u) << "counters are apart";
}

TEST(Counters, HistogramBucketsHoldValuesUpToTheirBound) {
  FixedHistogram<3> h({0.1, 1, 10});
  for (double v : {0.0, 0.1, 0.10001, 1.0, 9.9, 10.0, 10.5, 1000.0}) h.Observe(v);
  auto s = h.Read();
  EXPECT_EQ(s.Counts, (std::array<uint64_t, 4>{2, 2, 2, 2}));
  EXPECT_EQ(s.Total(), 8u);
  EXPECT_NEAR(s.Sum, 0.1 + 0.10001 + 1 + 9.9 + 10 + 10.5 + 1000, 1e-6);
}

TEST(Counters, ReconcilePassTimerCountsPassAndDuration) {
  auto before = ReconcileSeconds().Read();
  const uint64_t passes = CounterValue(Counter::ReconcilePasses);
  { ReconcilePassTimer t; }
  auto after = ReconcileSeconds().Read();
  EXPECT_EQ(CounterValue(Counter::ReconcilePasses), passes + 1);
  EXPECT_EQ(after.Total(), before.Total() + 1);
  EXPECT_EQ(after.Counts[0], before.Counts[0] + 1) << "an empty scope takes less than a millisecond";
}

TEST(Counters, ApiRequestsByKnownPathElseOtherAndByCode) {
  ResetCounters();
  KnowApiPath("/version");
  KnowApiPath("/version");  // known once
  KnowApiPath("/report/status");
  KnowApiPath(std::string(API_PATH_MAX_LEN + 1, 'x'));  // too long to be a path of its own
  CountApiRequest("/version", 200);
  CountApiRequest("/version", 200);
  CountApiRequest("/report/status", 500);
  CountApiRequest("/report/status?x=1", 200);  // not a path: "other"
  CountApiRequest("/nowhere", 404);
  CountApiRequest(std::string(API_PATH_MAX_LEN + 1, 'x'), 200);
  CountApiRequest("/version", 418);  // a code outside the table counts as code 0
  auto counts = ApiCounts();
  std::map<std::pair<std::string, int>, uint64_t> want = {
      {{"/version", 200}, 2}, {{"/version", 0}, 1}, {{"/report/status", 500}, 1}, {{"other", 200}, 2},
      {{"other", 404}, 1}};
  EXPECT_EQ(counts, want);
}

TEST(Counters, ApiPathTableIsBounded) {
  ResetCounters();
  for (size_t i = 0; i < API_PATHS_MAX + 10; ++i) KnowApiPath("/bulk/" + std::to_string(i));
  size_t known = 0;
  for (size_t i = 0; i < API_PATHS_MAX + 10; ++i) {
    const std::string path = "/bulk/" + std::to_string(i);
    CountApiRequest(path, 200);
  }
  auto counts = ApiCounts();
  for (auto& [key, n] : counts)
    if (key.first != "other") known += n;
  // Slot 0 is "other"; earlier tests may have taken slots too.
  EXPECT_LE(known, API_PATHS_MAX - 1);
  const uint64_t other = counts[{"other", 200}];
  EXPECT_EQ(known + other, API_PATHS_MAX + 10);
  EXPECT_GE(other, 11u);
}

TEST(Counters, PppCountersByLineAndByDeviceName) {
  ResetCounters();
  struct Case {
    std::string device;
    int line;  // 0: not counted
  };
  const std::vector<Case> cases = {
      {"ppp7", 7}, {"ppp4095", 4095}, {"ppp4096", 0}, {"ppp0", 0}, {"ppp07", 0},
      {"ppp", 0},  {"wan7", 0},       {"ppp7x", 0},   {"ppp-1", 0},
  };
  for (const auto& c : cases) CountPpp(c.device, PppCounter::Ups);
  EXPECT_EQ(PppCount(7, PppCounter::Ups), 1u);
  EXPECT_EQ(PppCount(4095, PppCounter::Ups), 1u);
  uint64_t total = 0;
  for (int n = 0; n <= LINE_NUMBER_MAX + 1; ++n) total += PppCount(n, PppCounter::Ups);
  EXPECT_EQ(total, 2u) << "only ppp<line> with a line number in range counts";
  CountPpp(7, PppCounter::Dials);
  CountPpp(7, PppCounter::Dials);
  CountPpp(0, PppCounter::Dials);
  CountPpp(LINE_NUMBER_MAX + 1, PppCounter::Dials);
  EXPECT_EQ(PppCount(7, PppCounter::Dials), 2u);
  EXPECT_EQ(PppCount(7, PppCounter::Downs), 0u);
}

}  // namespace
}  // namespace qel::util
