/*
 * Pushes results at known minutes after a fixed noon and reads them back whole, in slices from a
 * mark, as a last connected time or as an outage length. The tests wrap a ring, drop and remake
 * one, and churn the failure texts, because there the stored records, marks and text indexes could
 * drift apart. Each history is local to its test, so nothing carries over; the JSON test changes
 * the process-wide time zone and puts it back.
 */
#include "common/connectivity.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace qel::common {
namespace {

using namespace std::chrono_literals;
using statetree::ParseIP;

// 2024-03-05 12:00:00 UTC.
const TimePoint kNoon = TimePoint(std::chrono::seconds(1709640000));

// Only a failed v4 check gets a failure text. With v6 false V6FailReason stays empty, so a test
// that needs one sets it.
ConnCheckResult Result(const std::string& dev, TimePoint t, bool v4, bool v6 = false) {
  ConnCheckResult r;
  r.Device = dev;
  r.Time = t;
  r.V4Connected = v4;
  r.V6Connected = v6;
  if (!v4) r.V4FailReason = "Get \"http://10.99.254.1/\": Timeout was reached";
  return r;
}

TEST(ConnCheckHistory, RingKeepsTheNewest1440NewestFirst) {
  ConnCheckHistory h;
  // Even minutes are connected, so the flags tell the two ends apart: minute 1440 at the front is
  // up, minute 1 at the back is down.
  for (int i = 0; i <= 1440; ++i) h.PushResult(Result("wan1", kNoon + std::chrono::minutes(i), i % 2 == 0));
  h.PushResult(Result("wan2", kNoon, true));

  auto list = h.GetResultList("wan1");
  ASSERT_EQ(list.size(), CONN_CHECK_HISTORY_SIZE);
  // The 1441st result (minute 1440) overwrote minute 0.
  EXPECT_EQ(list.front().Time, kNoon + 1440min);
  EXPECT_EQ(list.back().Time, kNoon + 1min);
  // Steps of exactly one minute show that reading crosses the wrap point without skipping or
  // repeating a record.
  for (size_t i = 1; i < list.size(); ++i) ASSERT_EQ(list[i - 1].Time - list[i].Time, 1min) << i;
  EXPECT_TRUE(list.front().V4Connected);
  EXPECT_FALSE(list.back().V4Connected);
  EXPECT_EQ(h.GetResultList("wan2").size(), 1u);
  EXPECT_TRUE(h.GetResultList("wan3").empty());
}

TEST(ConnCheckHistory, ResultsReadBackAsPushed) {
  ConnCheckHistory h;
  // The uneven nanoseconds would expose a time stored at a coarser resolution.
  ConnCheckResult a = Result("wan1", kNoon + 123456789ns, true, true);
  a.V4PublicIP = ParseIP("203.0.113.7");
  a.V6PublicIP = ParseIP("2001:db8::7");
  ConnCheckResult b = Result("wan1", kNoon + 1min, false, false);
  b.V6FailReason = "Get \"http://[2001:db8:99:fe::1]/\": Couldn't connect to server";
  // A v4 check whose server answered with an IPv6 address keeps it.
  b.V4PublicIP = ParseIP("2001:db8::9");
  h.PushResult(a);
  h.PushResult(b);
  auto list = h.GetResultList("wan1");
  ASSERT_EQ(list.size(), 2u);
  // The defaulted equality compares every field, so this covers device, flags, texts and addresses
  // as well as order.
  EXPECT_EQ(list[0], b);
  EXPECT_EQ(list[1], a);
}

// A long answer reads a history in slices while checks go on: each slice
// shows the results as they stood when the mark was taken.
TEST(ConnCheckHistory, SlicesReadTheResultsAsMarked) {
  ConnCheckHistory h;
  auto minute = [](int i) { return kNoon + std::chrono::minutes(i); };
  for (int i = 1; i <= 5; ++i) h.PushResult(Result("wan1", minute(i), true));
  const auto mark = h.MarkResults("wan1");
  EXPECT_EQ(mark.Count, 5u);
  EXPECT_EQ(h.MarkResults("wan9").Count, 0u);
  auto times = [&](size_t skip, size_t max) {
    std::vector<TimePoint> out;
    size_t n = h.VisitResults("wan1", mark, skip, max, [&](const ConnCheckResult& r) { out.push_back(r.Time); });
    EXPECT_EQ(n, out.size());
    return out;
  };
  h.PushResult(Result("wan1", minute(6), false));
  h.PushResult(Result("wan1", minute(7), false));
  // skip counts from the marked newest, minute 5, although minute 7 is by now the newest in the
  // ring.
  EXPECT_EQ(times(0, 2), (std::vector<TimePoint>{minute(5), minute(4)})) << "newer results are not in it";
  EXPECT_EQ(times(2, 10), (std::vector<TimePoint>{minute(3), minute(2), minute(1)}));
  EXPECT_TRUE(times(5, 10).empty());
  // Once the ring wraps past the marked results, the slice ends there.
  for (int i = 8; i <= 1442; ++i) h.PushResult(Result("wan1", minute(i), true));
  // 1442 pushes into 1440 slots leave minutes 3 to 1442, so minutes 1 and 2 of the marked five are
  // gone.
  EXPECT_EQ(times(0, 10), (std::vector<TimePoint>{minute(5), minute(4), minute(3)}));
  // A ring dropped and made again is another history.
  h.RemoveDeviceResults("wan1");
  h.PushResult(Result("wan1", minute(1), true));
  // The new result has the same device and time as a marked one, but the mark belongs to the
  // dropped ring and reads nothing.
  EXPECT_TRUE(times(0, 10).empty());
}

TEST(ConnCheckResult, JsonKeysInOrderWithLocalTimeAndShortFraction) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; old itself is later only tested
  // for null.
  std::string saved = old ? old : "";
  // POSIX counts TZ offsets westward, so -8 means eight hours ahead of UTC and noon UTC prints as
  // 20:00+08:00.
  setenv("TZ", "CST-8", 1);
  tzset();
  ConnCheckResult r = Result("wan1", kNoon + 250ms, true);
  r.V4PublicIP = ParseIP("203.0.113.7");
  EXPECT_EQ(r.ToJson().dump(),
            R"({"time":"2024-03-05T20:00:00.25+08:00","device":"wan1","v4Connected":true,"v4FailReason":"",)"
            R"("v4PublicIP":"203.0.113.7","v6Connected":false,"v6FailReason":"","v6PublicIP":""})");
  r.Time = kNoon;
  // A whole second prints no fraction at all, just as 250 ms above prints as .25 without its
  // trailing zero.
  EXPECT_EQ(r.ToJson()["time"], "2024-03-05T20:00:00+08:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(ConnCheckHistory, LastConnectedTime) {
  ConnCheckHistory h;
  EXPECT_EQ(h.LastConnectedTime(4, "wan1").error().text, "no record");

  h.PushResult(Result("wan1", kNoon, false));
  h.PushResult(Result("wan1", kNoon + 1min, false));
  auto none = h.LastConnectedTime(4, "wan1");
  ASSERT_TRUE(none);
  // A device with results but none connected succeeds with the zero time; only a device without a
  // ring gives the error.
  EXPECT_EQ(*none, TimePoint{});

  h.PushResult(Result("wan1", kNoon + 2min, true, false));
  h.PushResult(Result("wan1", kNoon + 3min, false, true));
  h.PushResult(Result("wan1", kNoon + 4min, false, false));
  // The v4 search passes over the two newer results, of which minute 3 is up for v6 only, and
  // stops at minute 2.
  EXPECT_EQ(*h.LastConnectedTime(4, "wan1"), kNoon + 2min);
  EXPECT_EQ(*h.LastConnectedTime(0, "wan1"), kNoon + 2min);  // any version but 6 is IPv4
  EXPECT_EQ(*h.LastConnectedTime(6, "wan1"), kNoon + 3min);
}

TEST(ConnCheckHistory, DisconnectDuration) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> pushed;  // minutes after 12:00, v4 connected; oldest first
    int version;
    std::chrono::minutes want;
  } cases[] = {
      {"up, down, down", {{5, true}, {10, false}, {20, false}}, 4, 15min},
      {"newest up", {{5, false}, {10, false}, {20, true}}, 4, 0min},
      {"never up: oldest to newest", {{5, false}, {10, false}, {20, false}}, 4, 15min},
      {"one result down", {{5, false}}, 4, 0min},
      {"IPv6 flag is separate", {{5, true}, {10, true}, {20, true}}, 6, 15min},
  };
  // In the first case the last connected result is at minute 5 and the newest at 20, giving 15.
  // The IPv6 case never sets the v6 flag, so it too runs from the oldest to the newest.
  for (const auto& c : cases) {
    ConnCheckHistory h;
    for (auto [minute, up] : c.pushed) h.PushResult(Result("wan1", kNoon + std::chrono::minutes(minute), up));
    auto d = h.DisconnectDuration(c.version, "wan1");
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, c.want) << c.name;
  }
  ConnCheckHistory h;
  EXPECT_EQ(h.DisconnectDuration(4, "wan1").error().text, "no record");
}

TEST(ConnCheckHistory, RemoveDeviceResultsDropsOnlyThatDevice) {
  ConnCheckHistory h;
  h.PushResult(Result("wan1", kNoon, true));
  h.PushResult(Result("wan2", kNoon, true));
  h.RemoveDeviceResults("wan1");
  // Removing a device that never had a ring must do nothing.
  h.RemoveDeviceResults("wan9");
  EXPECT_TRUE(h.GetResultList("wan1").empty());
  EXPECT_FALSE(h.LastConnectedTime(4, "wan1"));
  EXPECT_EQ(h.Devices(), std::vector<std::string>{"wan2"});
  // A new result starts a fresh ring.
  h.PushResult(Result("wan1", kNoon + 1min, false));
  EXPECT_EQ(h.GetResultList("wan1").size(), 1u);
}

// Failure texts that keep changing must neither grow the text table without
// bound nor lose the texts still held.
TEST(ConnCheckHistory, FailureTextsStayBoundedAndIntact) {
  ConnCheckHistory h;
  const int total = 3 * static_cast<int>(CONN_CHECK_HISTORY_SIZE);
  for (int i = 0; i < total; ++i) {
    ConnCheckResult r = Result("wan1", kNoon + std::chrono::seconds(i), false);
    r.V4FailReason = "failure " + std::to_string(i);
    r.V6FailReason = i % 2 ? "odd" : "";
    h.PushResult(r);
  }
  // The ring refers to at most 1440 v4 texts plus "odd" and "", 1442 in all. The bound leaves room
  // for dead texts between compactions, yet the 4320 distinct v4 texts pushed would exceed it if
  // none were dropped.
  EXPECT_LE(h.TextCount(), 2 * CONN_CHECK_HISTORY_SIZE + 2);
  auto list = h.GetResultList("wan1");
  ASSERT_EQ(list.size(), CONN_CHECK_HISTORY_SIZE);
  for (size_t k = 0; k < list.size(); ++k) {
    int i = total - 1 - static_cast<int>(k);
    // Compaction renumbers the texts, so a record left with an old index would show another
    // result's reason here.
    ASSERT_EQ(list[k].V4FailReason, "failure " + std::to_string(i)) << k;
    ASSERT_EQ(list[k].V6FailReason, i % 2 ? "odd" : "") << k;
  }
}

}  // namespace
}  // namespace qel::common
