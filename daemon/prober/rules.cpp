/*
 * Decides the state of one line from judged rounds, late answers, round trips and clock ticks. The
 * event methods first change the inner state and then let Track compare the resulting verdict with
 * the last one, so a caller hears of a change once. Round trips shape the verdict window and,
 * through it, the silence limit, while past loss sets how many failed rounds in a row are needed;
 * DownDue joins the two conditions for both rounds and ticks. A run of failures enters the loss
 * rates only with the answer that ends it.
 */
#include "prober/rules.h"

#include <algorithm>
#include <cmath>

namespace qel::prober {

const char* LineStateString(LineState s) {
  switch (s) {
    case LineState::Up: return "up";
    case LineState::Degraded: return "degraded";
    case LineState::Down: return "down";
    case LineState::Recovering: return "recovering";
    default: return "unknown";
  }
}

void RttEstimator::Add(int64_t rttUs) {
  // A negative value would read as "no answer yet" in srttUs_.
  rttUs = std::max<int64_t>(rttUs, 0);
  if (srttUs_ < 0) {
    srttUs_ = rttUs;
    // The first window is thus three round trips: 200 ms gives 200 + 4 * 100 = 600 ms.
    rttvarUs_ = rttUs / 2;
    return;
  }
  // The deviation is taken from the old average, so this must come before srttUs_ moves.
  const int64_t err = rttUs > srttUs_ ? rttUs - srttUs_ : srttUs_ - rttUs;
  rttvarUs_ += (err - rttvarUs_) / 4;
  srttUs_ += (rttUs - srttUs_) / 8;
}

int64_t RttEstimator::WindowUs(int64_t timeoutUs) const {
  if (srttUs_ < 0) return timeoutUs;
  // Capping the minimum at the timeout keeps the bounds of std::clamp in order: a timeout of 200
  // ms gives a window of 200 ms.
  const int64_t minUs = std::min<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(VERDICT_WINDOW_MIN).count(), timeoutUs);
  return std::clamp<int64_t>(srttUs_ + 4 * rttvarUs_, minUs, timeoutUs);
}

Grade GradeOf(const QualityStats& q, const RuleSettings& s) {
  if (IsDegraded(q, s)) return Grade::Poor;
  // Too few rounds count as Good, so they let the hold of a degraded line run on.
  if (q.Rounds < QUALITY_MIN_ROUNDS) return Grade::Good;
  const auto limitUs = std::chrono::duration_cast<std::chrono::microseconds>(s.DegradedRtt).count();
  const bool lowLoss = q.LossPct < s.DegradedLossPct * DEGRADED_LEAVE_LOSS;
  const bool lowRtt = q.RttMedianUs < static_cast<int64_t>(static_cast<double>(limitUs) * DEGRADED_LEAVE_RTT);
  return lowLoss && lowRtt ? Grade::Good : Grade::Fair;
}

bool IsDegraded(const QualityStats& q, const RuleSettings& s) {
  if (q.Rounds < QUALITY_MIN_ROUNDS) return false;
  if (q.LossPct > s.DegradedLossPct) return true;
  auto limitUs = std::chrono::duration_cast<std::chrono::microseconds>(s.DegradedRtt).count();
  return q.RttMedianUs > limitUs;
}

void Rules::Announce(time_point now, LineState s) {
  holding_ = false;
  if (Announced() != s) lastChange_ = now;
  state_ = s;
}

int64_t Rules::WindowUs() const {
  return rtt_.WindowUs(std::chrono::duration_cast<std::chrono::microseconds>(s_.Timeout).count());
}

int64_t Rules::SilenceUs() const {
  const int64_t intervalUs = std::chrono::duration_cast<std::chrono::microseconds>(s_.Interval).count();
  const int64_t timeoutUs = std::chrono::duration_cast<std::chrono::microseconds>(s_.Timeout).count();
  const auto floorUs = static_cast<int64_t>(static_cast<double>(timeoutUs) * SILENCE_SHARE);
  // At the defaults a fast line has 200 + 300 = 500 ms, which the floor lifts to 950 ms; the upper
  // bound is 1200 ms.
  return std::clamp(intervalUs + WindowUs(), floorUs, std::max(floorUs, intervalUs + timeoutUs));
}

std::optional<Rules::time_point> Rules::DownDue() const {
  // needed_ is 0 before the first failed round, so the test for an empty run keeps a line without
  // failures from getting a due time.
  if ((state_ != LineState::Up && state_ != LineState::Degraded) || failedInRow_ == 0 || failedInRow_ < needed_)
    return std::nullopt;
  return lastAnswer_ + std::chrono::microseconds(SilenceUs());
}

std::optional<LineState> Rules::OnTick(time_point now) {
  if (auto due = DownDue(); due && now >= *due) Announce(now, LineState::Down);
  return Track(now);
}

int Rules::RoundsToDown() const {
  if (rated_ < RATE_MIN_ROUNDS) return s_.DownRounds;
  // The upper bound keeps log(rate) away from zero, by which the next line divides.
  const double rate = std::clamp(std::max(failRate_, failRateShort_), RATE_FLOOR, 0.9);
  // Solves rate^k <= DOWN_ODDS: 20 % loss gives 8.58, so 9 rounds. The small subtraction keeps a
  // rounding error at a whole result, such as 3 at 1 %, from adding a round.
  const int k = static_cast<int>(std::ceil(std::log(DOWN_ODDS) / std::log(rate) - 1e-9));
  return std::clamp(k, s_.DownRounds, std::max(s_.DownRounds, DOWN_ROUNDS_MAX));
}

void Rules::NoteRound(bool failed) {
  // Counting first avoids a division by zero. Both rates are plain means until their memory is
  // full, then each round weighs 1/512 or 1/32.
  if (rated_ < RATE_MEMORY) ++rated_;
  const double x = failed ? 1.0 : 0.0;
  failRate_ += (x - failRate_) / rated_;
  failRateShort_ += (x - failRateShort_) / std::min(rated_, RATE_SHORT_MEMORY);
}

std::optional<LineState> Rules::Track(time_point now) {
  const LineState v = Verdict();
  if (v == verdict_) return std::nullopt;
  verdict_ = v;
  verdictSince_ = now;
  ++verdictChanges_;
  return v;
}

void Rules::NoteAnswer(time_point now) {
  if (now > lastAnswer_) lastAnswer_ = now;
  distrusted_ = false;
}

std::optional<LineState> Rules::OnAnswer(time_point now) {
  NoteAnswer(now);
  return Track(now);
}

std::optional<LineState> Rules::Distrust(time_point checkStarted, time_point now) {
  if (Announced() != LineState::Down || lastAnswer_ > checkStarted) return std::nullopt;
  distrusted_ = true;
  return Track(now);
}

std::optional<LineState> Rules::OnRound(time_point now, bool answered, Grade grade) {
  // Ending the distrust before Track runs makes the verdict go from Unknown back to Down when the
  // hold begins.
  if (answered) NoteAnswer(now);
  Step(now, answered, grade);
  return Track(now);
}

void Rules::Step(time_point now, bool answered, Grade grade) {
  const bool degraded = grade == Grade::Poor;
  if (!answered) {
    // A line that never answered gives no verdict: its targets may ignore
    // echo requests.
    if (state_ == LineState::Unknown) return;
    if (failedInRow_ == 0) needed_ = RoundsToDown();
    ++failedInRow_;
    holding_ = false;
    if (state_ == LineState::Recovering) {
      // Set without Announce, because the announced state stays Down and lastChange_ must not
      // move.
      state_ = LineState::Down;  // the hold starts again with the next answer
      return;
    }
    // Enough failed rounds take the line down once it was silent for its
    // limit too; until then OnTick waits for DownDue().
    if (auto due = DownDue(); due && now >= *due) Announce(now, LineState::Down);
    return;
  }
  // A run of failed rounds that did not take the line down was loss of a
  // line in use; the rounds of a down line tell nothing of that.
  if (state_ != LineState::Down && state_ != LineState::Recovering) {
    // Needs failedInRow_ before its reset below: F F A adds two failed rounds and one answered.
    for (int i = 0; i < failedInRow_; ++i) NoteRound(true);
    NoteRound(false);
  }
  failedInRow_ = 0;
  switch (state_) {
    case LineState::Unknown:
      Announce(now, degraded ? LineState::Degraded : LineState::Up);
      return;
    case LineState::Up:
      if (degraded) Announce(now, LineState::Degraded);
      return;
    case LineState::Degraded:
      // Fair also breaks the hold, though it would not degrade a line that is up.
      if (grade != Grade::Good) {
        holding_ = false;
      } else if (!holding_) {
        holding_ = true;
        holdStart_ = now;
      } else if (now - holdStart_ >= s_.Hold) {
        Announce(now, LineState::Up);
      }
      return;
    case LineState::Down:
      state_ = LineState::Recovering;
      holding_ = true;
      holdStart_ = now;
      return;
    case LineState::Recovering:
      // Poor quality does not prolong this hold, it only decides which state follows.
      if (now - holdStart_ >= s_.Hold) Announce(now, degraded ? LineState::Degraded : LineState::Up);
      return;
  }
}

LineState Worse(LineState a, LineState b) {
  auto rank = [](LineState s) {
    switch (s) {
      case LineState::Up: return 0;
      case LineState::Unknown: return 1;
      case LineState::Degraded: return 2;
      case LineState::Down:
      case LineState::Recovering: return 3;
    }
    return 1;
  };
  auto announced = [](LineState s) { return s == LineState::Recovering ? LineState::Down : s; };
  // On a tie the order does not matter, since Down and Recovering both come out as Down.
  return rank(a) >= rank(b) ? announced(a) : announced(b);
}

}  // namespace qel::prober
