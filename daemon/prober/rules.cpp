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
  rttUs = std::max<int64_t>(rttUs, 0);
  if (srttUs_ < 0) {
    srttUs_ = rttUs;
    rttvarUs_ = rttUs / 2;
    return;
  }
  const int64_t err = rttUs > srttUs_ ? rttUs - srttUs_ : srttUs_ - rttUs;
  rttvarUs_ += (err - rttvarUs_) / 4;
  srttUs_ += (rttUs - srttUs_) / 8;
}

int64_t RttEstimator::WindowUs(int64_t timeoutUs) const {
  if (srttUs_ < 0) return timeoutUs;
  const int64_t minUs = std::min<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(VERDICT_WINDOW_MIN).count(), timeoutUs);
  return std::clamp<int64_t>(srttUs_ + 4 * rttvarUs_, minUs, timeoutUs);
}

bool IsDegraded(const QualityStats& q, const RuleSettings& s) {
  if (q.Rounds < QUALITY_MIN_ROUNDS) return false;
  if (q.LossPct > s.DegradedLossPct) return true;
  auto limitUs = std::chrono::duration_cast<std::chrono::microseconds>(s.DegradedRtt).count();
  return q.RttMedianUs > limitUs;
}

std::optional<LineState> Rules::Announce(time_point now, LineState s) {
  holding_ = false;
  if (Announced() == s) {
    state_ = s;
    return std::nullopt;
  }
  state_ = s;
  lastChange_ = now;
  return s;
}

int Rules::RoundsToDown() const {
  if (rated_ < RATE_MIN_ROUNDS) return s_.DownRounds;
  const double rate = std::clamp(failRate_, RATE_FLOOR, 0.9);
  const int k = static_cast<int>(std::ceil(std::log(DOWN_ODDS) / std::log(rate) - 1e-9));
  return std::clamp(k, s_.DownRounds, std::max(s_.DownRounds, DOWN_ROUNDS_MAX));
}

void Rules::NoteRound(bool failed) {
  if (rated_ < RATE_MEMORY) ++rated_;
  failRate_ += ((failed ? 1.0 : 0.0) - failRate_) / rated_;
}

std::optional<LineState> Rules::OnRound(time_point now, bool answered, bool degraded) {
  if (!answered) {
    if (failedInRow_ == 0) needed_ = RoundsToDown();
    ++failedInRow_;
    holding_ = false;
    if (state_ == LineState::Recovering) {
      state_ = LineState::Down;  // the hold starts again with the next answer
      return std::nullopt;
    }
    if (failedInRow_ >= needed_ && state_ != LineState::Down) return Announce(now, LineState::Down);
    return std::nullopt;
  }
  // A run of failed rounds that did not take the line down was loss of a
  // line in use; the rounds of a down line tell nothing of that.
  if (state_ != LineState::Down && state_ != LineState::Recovering) {
    for (int i = 0; i < failedInRow_; ++i) NoteRound(true);
    NoteRound(false);
  }
  failedInRow_ = 0;
  switch (state_) {
    case LineState::Unknown:
      return Announce(now, degraded ? LineState::Degraded : LineState::Up);
    case LineState::Up:
      if (degraded) return Announce(now, LineState::Degraded);
      return std::nullopt;
    case LineState::Degraded:
      if (degraded) {
        holding_ = false;
      } else if (!holding_) {
        holding_ = true;
        holdStart_ = now;
      } else if (now - holdStart_ >= s_.Hold) {
        return Announce(now, LineState::Up);
      }
      return std::nullopt;
    case LineState::Down:
      state_ = LineState::Recovering;
      holding_ = true;
      holdStart_ = now;
      return std::nullopt;
    case LineState::Recovering:
      if (now - holdStart_ >= s_.Hold) return Announce(now, degraded ? LineState::Degraded : LineState::Up);
      return std::nullopt;
  }
  return std::nullopt;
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
  return rank(a) >= rank(b) ? announced(a) : announced(b);
}

}  // namespace qel::prober
