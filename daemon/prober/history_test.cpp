#include "prober/history.h"

#include <gtest/gtest.h>

namespace qel::prober {
namespace {

constexpr int64_t MS = 1000;
constexpr int64_t SEC = 1000 * MS;

// 5 min at 200 ms a round, plus the rounds in flight.
constexpr size_t kCapacity = 1500 + 7;

// Sends round r at r * 200 ms and answers each target after rtt(r, t)
// microseconds (< 0: no answer), then closes the round.
template <class Rtt>
void Play(ProbeHistory& h, uint32_t from, uint32_t to, Rtt rtt) {
  for (uint32_t r = from; r < to; ++r) {
    int64_t sent = static_cast<int64_t>(r) * 200 * MS;
    h.BeginRound(r, sent);
    for (size_t t = 0; t < h.Targets(); ++t) {
      int64_t v = rtt(r, t);
      if (v >= 0) h.Answer(r, t, sent + v);
    }
    h.Expire(r);
  }
}

TEST(ProbeHistory, RoundIsAnsweredWhenAnyTargetAnswers) {
  ProbeHistory h(16, 2);
  h.BeginRound(1, 0);
  EXPECT_EQ(h.Answer(1, 1, 30 * MS), ProbeHistory::AnswerResult::First);
  EXPECT_EQ(h.Answer(1, 0, 40 * MS), ProbeHistory::AnswerResult::Again);
  EXPECT_EQ(h.Answer(1, 0, 50 * MS), ProbeHistory::AnswerResult::Ignored) << "a target answers once";
  EXPECT_TRUE(h.Expire(1));

  h.BeginRound(2, 200 * MS);
  EXPECT_FALSE(h.Expire(2)) << "no target answered";
  EXPECT_EQ(h.Answer(2, 0, 1500 * MS), ProbeHistory::AnswerResult::Ignored) << "late answer after the window";

  h.BeginRound(3, 400 * MS);
  EXPECT_EQ(h.Answer(4, 0, 450 * MS), ProbeHistory::AnswerResult::Ignored) << "round never sent";
  EXPECT_EQ(h.Answer(3, 2, 450 * MS), ProbeHistory::AnswerResult::Ignored) << "no such target";
  // The ring keeps 16 rounds: round 3 is gone once round 19 is sent.
  for (uint32_t r = 4; r <= 19; ++r) h.BeginRound(r, r * 200 * MS);
  EXPECT_FALSE(h.Holds(3));
  EXPECT_TRUE(h.Holds(19));
  EXPECT_EQ(h.Answer(3, 0, 4000 * MS), ProbeHistory::AnswerResult::Ignored);
  EXPECT_EQ(h.Capacity(), 16u);

  // Two of three targets silent: the round is answered all the same.
  ProbeHistory three(4, 3);
  three.BeginRound(0, 0);
  EXPECT_EQ(three.Answer(0, 2, 10 * MS), ProbeHistory::AnswerResult::First);
  EXPECT_TRUE(three.Expire(0));
}

TEST(ProbeHistory, WindowsOverSixMinutes) {
  ProbeHistory h(kCapacity, 2);
  // Target 1 is silent throughout. Target 0 answers in 20 ms, but loses
  // every tenth round up to 10 s before the end, and answers in 300 ms in
  // the last 10 s.
  const uint32_t rounds = 1800;  // 6 min
  const uint32_t last10s = rounds - 50;
  Play(h, 0, rounds, [&](uint32_t r, size_t t) -> int64_t {
    if (t == 1) return -1;
    if (r >= last10s) return 300 * MS;
    return r % 10 == 0 ? -1 : 20 * MS;
  });
  int64_t now = static_cast<int64_t>(rounds - 1) * 200 * MS + 1 * MS;

  auto s10 = h.Stats(now, 10 * SEC);
  EXPECT_EQ(s10.Rounds, 50);
  EXPECT_EQ(s10.Probes, 100);
  EXPECT_EQ(s10.Lost, 50) << "the silent target's probes";
  EXPECT_DOUBLE_EQ(s10.LossPct, 0) << "a silent target does not weigh on the loss";
  EXPECT_EQ(s10.RttMedianUs, 300 * MS);
  EXPECT_EQ(s10.RttP95Us, 300 * MS);
  EXPECT_EQ(s10.JitterUs, 0);

  auto s5 = h.Stats(now, 300 * SEC);
  EXPECT_EQ(s5.Rounds, 1500) << "only the last 5 min";
  // Of the 1450 rounds before the last 10 s, every tenth lost.
  EXPECT_DOUBLE_EQ(s5.LossPct, 100.0 * 145 / 1500);
  EXPECT_EQ(s5.RttMedianUs, 20 * MS);
  // The 300 ms answers are under 5 % of the window's answers.
  EXPECT_EQ(s5.RttP95Us, 20 * MS);
  EXPECT_GT(s5.JitterUs, 0);

  // Nothing sent for a minute: the short window is empty, the long one
  // holds what remains of it.
  auto later = h.Stats(now + 60 * SEC, 10 * SEC);
  EXPECT_EQ(later.Rounds, 0);
  EXPECT_EQ(later.RttMedianUs, -1);
  EXPECT_EQ(h.Stats(now + 60 * SEC, 300 * SEC).Rounds, 1200);
}

TEST(ProbeHistory, RttFiguresAndOpenRounds) {
  ProbeHistory h(64, 1);
  // RTTs 1..40 ms: 1 ms between answers.
  Play(h, 0, 40, [](uint32_t r, size_t) -> int64_t { return static_cast<int64_t>(r + 1) * MS; });
  int64_t now = 40 * 200 * MS;
  auto s = h.Stats(now, 10 * SEC);
  EXPECT_EQ(s.Rounds, 40);
  EXPECT_EQ(s.RttMedianUs, 21 * MS);  // the upper middle of 40 values
  EXPECT_EQ(s.RttP95Us, 38 * MS);
  EXPECT_EQ(s.JitterUs, 1 * MS);

  // A round still open is left out: its probe is neither lost nor answered.
  h.BeginRound(40, now);
  auto open = h.Stats(now + 1, 10 * SEC);
  EXPECT_EQ(open.Rounds, 40);
  EXPECT_EQ(open.Probes, 40);
  EXPECT_EQ(open.Lost, 0);

  h.Clear();
  EXPECT_EQ(h.Stats(now, 10 * SEC).Probes, 0);
  EXPECT_FALSE(h.Holds(39));
}

TEST(MinuteRing, KeepsTheLastHourOldestFirst) {
  using std::chrono::minutes;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  MinuteRing ring;
  EXPECT_TRUE(ring.Minutes().empty());
  // 75 minutes: the first 15 give way.
  for (int i = 0; i < 75; ++i) {
    QualityStats s;
    s.Rounds = 300;
    s.LossPct = i;
    s.RttMedianUs = 1000 + i;
    ring.Push(MinuteOf(t0 + minutes(i), s));
  }
  auto hour = ring.Minutes();
  ASSERT_EQ(hour.size(), MinuteRing::SIZE);
  EXPECT_EQ(hour.front().Start, t0 + minutes(15));
  EXPECT_DOUBLE_EQ(hour.front().LossPct, 15);
  EXPECT_EQ(hour.back().Start, t0 + minutes(74));
  EXPECT_EQ(hour.back().RttMedianUs, 1074);
  for (size_t i = 1; i < hour.size(); ++i) EXPECT_EQ(hour[i].Start - hour[i - 1].Start, minutes(1));

  // A minute without rounds has no figures; one whose rounds all failed has
  // its loss but no RTT.
  auto empty = MinuteOf(t0, QualityStats{});
  EXPECT_EQ(empty.LossPct, -1);
  EXPECT_EQ(empty.RttMedianUs, -1);
  QualityStats dead;
  dead.Rounds = 300;
  dead.Probes = 300;
  dead.Lost = 300;
  dead.LossPct = 100;
  auto lost = MinuteOf(t0, dead);
  EXPECT_DOUBLE_EQ(lost.LossPct, 100);
  EXPECT_EQ(lost.RttMedianUs, -1);
}

}  // namespace
}  // namespace qel::prober
