#pragma once
// The rules that turn probe rounds into a line's state. Pure: time comes in
// as an argument, so the rules run on any clock.
//
// A round is one probe to each target; it is answered when any target
// answered, and failed when none did within the line's verdict window (one
// lost reply or one silent target does not fail a round). A line goes down
// when both hold: DownRounds failed rounds in a row (more on a line that
// keeps losing single rounds), and no answer at all for the line's silence
// limit. The second tells a slow line from a dead one: a line whose round
// trip rises under load fails rounds before its late answers come, but the
// answers still come, while a cut line stays silent. A line that answers
// again is held out of use ("recovering") until it has answered for the
// hold time without a failed round. A line whose quality over the last 10 s
// passes a threshold is degraded, and comes back once the quality is
// clearly below the thresholds for the hold time.
//
// The verdict is what the rest of the daemon applies: the announced state,
// except that a line whose probes never answered gives none (Unknown, never
// Down: its targets may simply ignore echo requests), and a down line whose
// verdict a passing connectivity check overrode gives none until a probe
// answers again ("distrusted").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qel::prober {

enum class LineState : int {
  Unknown = 0,     // no verdict yet
  Up = 1,          // answers, quality good
  Degraded = 2,    // answers, but loss or delay passes a threshold
  Down = 3,        // DownRounds failed rounds in a row
  Recovering = 4,  // was down, answers again, inside the hold time
};
// "unknown", "up", "degraded", "down", "recovering".
const char* LineStateString(LineState s);
// The worse of two announced states, for a line judged on both its IP
// versions: down, then degraded, then unknown, then up (Recovering counts
// as down).
LineState Worse(LineState a, LineState b);

// Probe figures over one time window.
struct QualityStats {
  int Probes = 0;        // probes judged (answered or lost) in the window
  int Lost = 0;          // of them, lost
  int Rounds = 0;        // rounds judged in the window
  double LossPct = 0;    // loss of the best target (silent targets do not weigh), 0-100
  int64_t RttMedianUs = -1;  // -1: no answer in the window
  int64_t RttP95Us = -1;
  int64_t JitterUs = -1;     // mean change of RTT between answers of a target
};

struct RuleSettings {
  int DownRounds = 3;
  std::chrono::milliseconds Hold{10000};
  int DegradedLossPct = 10;
  std::chrono::milliseconds DegradedRtt{500};
  std::chrono::milliseconds Interval{200};  // between rounds
  std::chrono::milliseconds Timeout{1000};  // the reply window of one probe
};

// The quality of the last 10 s against the degraded thresholds: Poor above
// them (IsDegraded), Good clearly below them (loss under half its threshold
// and median RTT under DEGRADED_LEAVE_RTT of its threshold), Fair between.
// A line turns degraded on Poor and leaves it only after Good for the hold
// time, so that a line hovering at a threshold does not flap.
enum class Grade { Good, Fair, Poor };
inline constexpr double DEGRADED_LEAVE_LOSS = 0.5;
inline constexpr double DEGRADED_LEAVE_RTT = 0.8;

// The silence limit of a line never falls below this share of the reply
// window: 950 ms at the defaults. A sudden rise of the round trip by S
// leaves a line without answers for S plus a round (800 ms for 600 ms); a
// blackout of 1 s leaves it without answers for 1.2 s (six rounds); a cut
// is declared at about the limit after the last answer.
inline constexpr double SILENCE_SHARE = 0.95;

// How the rounds to take a line down follow its loss (Rules::RoundsToDown).
inline constexpr double DOWN_ODDS = 1e-6;
inline constexpr double RATE_FLOOR = 0.01;  // 1 % or less: DownRounds
inline constexpr int DOWN_ROUNDS_MAX = 10;
inline constexpr uint32_t RATE_MEMORY = 512;
// A second rate over about the last RATE_SHORT_MEMORY rounds follows the
// onset of loss, which the long memory learns only slowly.
inline constexpr uint32_t RATE_SHORT_MEMORY = 32;
inline constexpr uint32_t RATE_MIN_ROUNDS = 50;

// Rounds a 10-second window must hold before its quality gives a verdict.
inline constexpr int QUALITY_MIN_ROUNDS = 5;

// Whether figures over the last 10 s make a line degraded: enough rounds,
// and the loss or the median RTT strictly above its threshold.
bool IsDegraded(const QualityStats& last10s, const RuleSettings& s);
Grade GradeOf(const QualityStats& last10s, const RuleSettings& s);

// The verdict window of a line: how long a round may wait for its first
// answer before it counts as failed for the line's state. It follows the
// line's own round trip the way TCP's retransmission timer does (smoothed
// RTT plus four times its mean deviation, RFC 6298), never shorter than
// VERDICT_WINDOW_MIN and never longer than the reply window (the probe
// timeout). A fast line is judged within the minimum; a slow or jittery one
// gets up to the whole reply window. Answers that come later still count
// for the quality figures, and such a late answer makes the line answer
// again (it ends a run of failed rounds).
inline constexpr std::chrono::milliseconds VERDICT_WINDOW_MIN{300};

class RttEstimator {
 public:
  // Feeds the round trip of a round's first answer.
  void Add(int64_t rttUs);
  // The window for a reply window of timeoutUs: the whole of it until an
  // answer was seen.
  int64_t WindowUs(int64_t timeoutUs) const;
  void Reset() { srttUs_ = -1, rttvarUs_ = 0; }
  int64_t SmoothedUs() const { return srttUs_; }

 private:
  int64_t srttUs_ = -1;  // -1: no answer yet
  int64_t rttvarUs_ = 0;
};

class Rules {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit Rules(RuleSettings s = {}) : s_(s) {}

  // Feeds one judged round at now; grade is the quality of the last 10 s
  // at that moment (GradeOf). An answered round is an answer at now
  // (OnAnswer). Failed rounds of a line that never answered count for
  // nothing. Returns the new verdict when it changed; entering or leaving
  // the hold of a down line changes State() but not the verdict.
  std::optional<LineState> OnRound(time_point now, bool answered, Grade grade);
  // The passing of time: a line with enough failed rounds in a row goes
  // down once its silence reaches the limit (at DownDue()).
  std::optional<LineState> OnTick(time_point now);
  // When the line goes down if no answer comes first; none while it has
  // not failed enough rounds in a row (or is down or has no verdict).
  std::optional<time_point> DownDue() const;
  // The round trip of a round's first answer, for the verdict window and
  // the silence limit.
  void AddRtt(int64_t rttUs) { rtt_.Add(rttUs); }
  // How long a round may wait for its first answer before it fails
  // (RttEstimator::WindowUs of the reply window).
  int64_t WindowUs() const;
  // How long the line may stay without any answer before failed rounds
  // take it down: the gap its own round trip and jitter allow between two
  // answers (the interval plus the verdict window), at least SILENCE_SHARE
  // of the reply window and at most the interval plus the reply window.
  int64_t SilenceUs() const;
  // Any probe answer at now, also a late one or one to a round answered
  // already: it ends a distrust. Returns the new verdict when it changed.
  std::optional<LineState> OnAnswer(time_point now);
  // A connectivity check that began at checkStarted passed: when the line
  // is down (or in its recovery hold) and no probe answered since the check
  // began, its verdict is distrusted until a probe answers again. Returns
  // the new verdict when it changed.
  std::optional<LineState> Distrust(time_point checkStarted, time_point now);

  // The verdict to apply: Unknown while distrusted, else Announced().
  LineState Verdict() const { return distrusted_ ? LineState::Unknown : Announced(); }
  bool Distrusted() const { return distrusted_; }
  // When the verdict last changed, and how often (the epoch and 0: never).
  time_point VerdictSince() const { return verdictSince_; }
  uint32_t VerdictChanges() const { return verdictChanges_; }
  // The last probe answer (the epoch: none yet).
  time_point LastAnswer() const { return lastAnswer_; }

  LineState State() const { return state_; }
  // The announced state: Recovering reads as Down, Unknown as Unknown.
  LineState Announced() const { return state_ == LineState::Recovering ? LineState::Down : state_; }
  // When the announced state last changed (the epoch while Unknown).
  time_point LastChange() const { return lastChange_; }
  int FailedInRow() const { return failedInRow_; }
  // Failed rounds in a row that take the line down now: DownRounds on a
  // clean line, more on a line that keeps losing single rounds, so that
  // random loss alone takes a line down about once in a million rounds
  // (DOWN_ODDS). The rate is that of the rounds failed while the line was
  // in use, outside the runs that took it down, over about RATE_MEMORY
  // rounds, or over the last RATE_SHORT_MEMORY when that is higher; it
  // counts once RATE_MIN_ROUNDS rounds were judged.
  int RoundsToDown() const;
  double FailRate() const { return failRate_; }
  double RecentFailRate() const { return failRateShort_; }
  // While Recovering: when the hold began, so that the quality verdict at
  // its end can leave out the rounds lost while the line was down.
  std::optional<time_point> RecoveringSince() const {
    if (state_ != LineState::Recovering) return std::nullopt;
    return holdStart_;
  }

 private:
  void Announce(time_point now, LineState s);
  void Step(time_point now, bool answered, Grade grade);
  void NoteAnswer(time_point now);
  // Notes a change of the verdict at now; returns it when it changed.
  std::optional<LineState> Track(time_point now);

  void NoteRound(bool failed);

  RuleSettings s_;
  LineState state_ = LineState::Unknown;
  int failedInRow_ = 0;
  int needed_ = 0;          // RoundsToDown() when the current run began
  double failRate_ = 0;     // of the rounds judged while in use
  double failRateShort_ = 0;
  uint32_t rated_ = 0;      // rounds in failRate_
  RttEstimator rtt_;
  bool holding_ = false;
  time_point holdStart_{};
  time_point lastChange_{};
  bool distrusted_ = false;
  time_point lastAnswer_{};
  LineState verdict_ = LineState::Unknown;
  time_point verdictSince_{};
  uint32_t verdictChanges_ = 0;
};

}  // namespace qel::prober
