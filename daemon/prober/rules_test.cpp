#include "prober/rules.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "prober/history.h"
#include "util/clock.h"

namespace qel::prober {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A script of rounds, one every 200 ms on a manual clock: 'A' answered,
// 'D' answered with quality over the thresholds, 'F' failed; "A*49" repeats.
std::vector<char> Expand(const std::string& script) {
  std::vector<char> out;
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == ' ') continue;
    int n = 1;
    if (i + 1 < script.size() && script[i + 1] == '*') {
      size_t j = i + 2;
      n = 0;
      while (j < script.size() && isdigit(static_cast<unsigned char>(script[j]))) n = n * 10 + (script[j++] - '0');
      i = j - 1;
    }
    out.insert(out.end(), static_cast<size_t>(n), c);
  }
  return out;
}

struct Announcement {
  int round;  // 0-based position in the expanded script
  LineState state;
  bool operator==(const Announcement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Announcement& a) {
  return os << "{" << a.round << ", " << LineStateString(a.state) << "}";
}

// Settings whose silence limit (the interval plus a reply window of 300 ms)
// is shorter than three rounds: the scripts below are about the rounds.
constexpr RuleSettings kRoundRules = {.DownRounds = 3, .Hold = seconds(10), .DegradedLossPct = 10,
                                      .DegradedRtt = milliseconds(500), .Interval = milliseconds(200),
                                      .Timeout = milliseconds(300)};

Grade GradeOfStep(char c) { return c == 'D' ? Grade::Poor : c == 'M' ? Grade::Fair : Grade::Good; }

TEST(ProbeRules, RoundsAndHoldOnAManualClock) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<Announcement> want;
    LineState final;
    RuleSettings settings = kRoundRules;
  } cases[] = {
      {"first answer makes the line up", "A A", {{0, LineState::Up}}, LineState::Up},
      // Its targets may ignore echo requests: silence says nothing of it.
      {"a line that never answered gives no verdict", "F*40", {}, LineState::Unknown},
      {"nor does it after answering late for the first time", "F*40 A F F F",
       {{40, LineState::Up}, {43, LineState::Down}}, LineState::Down},
      {"single failed rounds are not a failure", "A F A F F A F F A", {{0, LineState::Up}}, LineState::Up},
      {"three failed rounds in a row take it down", "A*5 F F F", {{0, LineState::Up}, {7, LineState::Down}},
       LineState::Down},
      {"one failed round is enough when set so", "A F F F", {{0, LineState::Up}, {3, LineState::Down}}, LineState::Down,
       {.DownRounds = 1, .Hold = seconds(10), .DegradedLossPct = 10, .DegradedRtt = milliseconds(500),
        .Interval = milliseconds(200), .Timeout = milliseconds(300)}},
      {"but not before the line was silent for its limit", "A F F", {{0, LineState::Up}}, LineState::Up,
       {.DownRounds = 1, .Hold = seconds(10), .DegradedLossPct = 10, .DegradedRtt = milliseconds(500),
        .Interval = milliseconds(200), .Timeout = milliseconds(300)}},
      // Down at round 3; answers from round 4 on: the hold starts there and
      // ends 10 s (50 rounds) later, at round 54.
      {"a line back is held out for the hold time", "A F F F A*49", {{0, LineState::Up}, {3, LineState::Down}},
       LineState::Recovering},
      {"and used again once it passed", "A F F F A*51",
       {{0, LineState::Up}, {3, LineState::Down}, {54, LineState::Up}}, LineState::Up},
      // A failed round inside the hold starts it again from the next answer
      // (round 30): up 50 rounds later.
      {"a failed round inside the hold restarts it", "A F F F A*25 F A*60",
       {{0, LineState::Up}, {3, LineState::Down}, {80, LineState::Up}}, LineState::Up},
      {"failing inside the hold announces nothing new", "A F F F A*10 F F F F A", {{0, LineState::Up}, {3, LineState::Down}},
       LineState::Recovering},
      {"bad quality makes an up line degraded at once", "A*3 D", {{0, LineState::Up}, {3, LineState::Degraded}},
       LineState::Degraded},
      {"a degraded line comes back after the hold of good rounds", "A D A*51",
       {{0, LineState::Up}, {1, LineState::Degraded}, {52, LineState::Up}}, LineState::Up},
      {"bad quality inside the hold restarts it", "A D A*30 D A*51",
       {{0, LineState::Up}, {1, LineState::Degraded}, {83, LineState::Up}}, LineState::Up},
      {"a degraded line that stops answering goes down", "A D F F F",
       {{0, LineState::Up}, {1, LineState::Degraded}, {4, LineState::Down}}, LineState::Down},
      {"a line back with bad quality comes back degraded", "A F F F D*51",
       {{0, LineState::Up}, {3, LineState::Down}, {54, LineState::Degraded}}, LineState::Degraded},
      {"a first answer with bad quality is degraded", "D", {{0, LineState::Degraded}}, LineState::Degraded},
      // Hysteresis: a degraded line leaves only on quality clearly below the
      // thresholds; quality between them neither degrades an up line nor
      // lets a degraded one go.
      {"quality between the thresholds keeps an up line up", "A M*60", {{0, LineState::Up}}, LineState::Up},
      {"and keeps a degraded line degraded", "A D M*60", {{0, LineState::Up}, {1, LineState::Degraded}}, LineState::Degraded},
      {"hovering at the threshold: degraded once, until clearly good", "A D M D M D M*20 A*51",
       {{0, LineState::Up}, {1, LineState::Degraded}, {76, LineState::Up}}, LineState::Up},
  };
  for (const auto& c : cases) {
    util::ManualClock clock;
    Rules rules(c.settings);
    std::vector<Announcement> got;
    auto rounds = Expand(c.script);
    for (size_t i = 0; i < rounds.size(); ++i) {
      clock.Advance(milliseconds(200));
      if (auto s = rules.OnRound(clock.Now(), rounds[i] != 'F', GradeOfStep(rounds[i])))
        got.push_back({static_cast<int>(i), *s});
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rules.State(), c.final) << c.name;
    EXPECT_EQ(rules.VerdictChanges(), got.size()) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(rules.Verdict(), got.back().state) << c.name;
      // The time of the last change is the round that made it.
      EXPECT_EQ(rules.VerdictSince(), clock.Now() - milliseconds(200) * (static_cast<int>(rounds.size()) - 1 - got.back().round))
          << c.name;
    } else {
      EXPECT_EQ(rules.Verdict(), LineState::Unknown) << c.name;
      EXPECT_EQ(rules.VerdictSince(), Rules::time_point{}) << c.name;
    }
  }
}

// A passing connectivity check overrides a down verdict only when no probe
// answered since the check began; the verdict is then Unknown until a probe
// answers again, and a line that was down serves its hold after that. One
// step every 200 ms: 'A' answered round, 'F' failed round, 'L' a late
// answer (no round judged), 'C' a check begins, 'P' it passes.
TEST(ProbeRules, PassingCheckDistrustsADownVerdict) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<Announcement> want;
    bool distrusted;
  } cases[] = {
      {"a check begun after the last answer", "A*5 F F F C F P F*5", {{0, LineState::Up}, {7, LineState::Down}, {10, LineState::Unknown}},
       true},
      {"probes answer again: the hold before up",
       "A*5 F F F C F P F*5 A*51",
       {{0, LineState::Up}, {7, LineState::Down}, {10, LineState::Unknown}, {16, LineState::Down}, {66, LineState::Up}},
       false},
      {"a late answer ends it too", "A F F F C P L", {{0, LineState::Up}, {3, LineState::Down}, {5, LineState::Unknown}, {6, LineState::Down}},
       false},
      {"a line in its hold after a down", "A F F F A C P", {{0, LineState::Up}, {3, LineState::Down}, {6, LineState::Unknown}}, true},
      {"an answer after the check began keeps the verdict", "A*5 C A F F F P", {{0, LineState::Up}, {9, LineState::Down}}, false},
      {"a check of an up line changes nothing", "A*5 C P", {{0, LineState::Up}}, false},
      {"a line that never answered has no verdict to override", "F*20 C P", {}, false},
  };
  for (const auto& c : cases) {
    util::ManualClock clock;
    Rules rules(kRoundRules);
    std::vector<Announcement> got;
    Rules::time_point checkStarted{};
    auto steps = Expand(c.script);
    for (size_t i = 0; i < steps.size(); ++i) {
      clock.Advance(milliseconds(200));
      std::optional<LineState> v;
      switch (steps[i]) {
        case 'A': v = rules.OnRound(clock.Now(), true, Grade::Good); break;
        case 'F': v = rules.OnRound(clock.Now(), false, Grade::Good); break;
        case 'L': v = rules.OnAnswer(clock.Now()); break;
        case 'C': checkStarted = clock.Now(); break;
        case 'P': v = rules.Distrust(checkStarted, clock.Now()); break;
      }
      if (v) got.push_back({static_cast<int>(i), *v});
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rules.Distrusted(), c.distrusted) << c.name;
    EXPECT_EQ(rules.VerdictChanges(), got.size()) << c.name;
    if (c.distrusted) {
      EXPECT_EQ(rules.Verdict(), LineState::Unknown) << c.name;
    }
  }
}

TEST(ProbeRules, DegradedThresholds) {
  const RuleSettings s{.DownRounds = 3, .Hold = seconds(10), .DegradedLossPct = 10, .DegradedRtt = milliseconds(500)};
  struct Case {
    const char* name;
    QualityStats q;
    bool want;
  } cases[] = {
      {"good line", {.Probes = 100, .Lost = 0, .Rounds = 50, .LossPct = 0, .RttMedianUs = 20000}, false},
      {"loss at the threshold", {.Probes = 100, .Lost = 10, .Rounds = 50, .LossPct = 10, .RttMedianUs = 20000}, false},
      {"loss above it", {.Probes = 100, .Lost = 11, .Rounds = 50, .LossPct = 11, .RttMedianUs = 20000}, true},
      {"median RTT at the threshold", {.Probes = 100, .Rounds = 50, .RttMedianUs = 500000}, false},
      {"median RTT above it", {.Probes = 100, .Rounds = 50, .RttMedianUs = 500001}, true},
      {"too few rounds for a verdict", {.Probes = 8, .Lost = 8, .Rounds = 4, .LossPct = 100}, false},
      {"no answers but enough rounds", {.Probes = 10, .Lost = 10, .Rounds = 5, .LossPct = 100}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDegraded(c.q, s), c.want) << c.name;

  // Leaving degraded asks for clearly better figures than entering it.
  struct GradeCase {
    const char* name;
    QualityStats q;
    Grade want;
  } grades[] = {
      {"clean and fast", {.Probes = 100, .Rounds = 50, .LossPct = 0, .RttMedianUs = 20000}, Grade::Good},
      {"loss just under half the threshold", {.Probes = 100, .Rounds = 50, .LossPct = 4.9, .RttMedianUs = 20000}, Grade::Good},
      {"loss at half the threshold", {.Probes = 100, .Rounds = 50, .LossPct = 5, .RttMedianUs = 20000}, Grade::Fair},
      {"loss at the threshold", {.Probes = 100, .Rounds = 50, .LossPct = 10, .RttMedianUs = 20000}, Grade::Fair},
      {"RTT just under 80 % of the threshold", {.Probes = 100, .Rounds = 50, .RttMedianUs = 399999}, Grade::Good},
      {"RTT at 80 % of it", {.Probes = 100, .Rounds = 50, .RttMedianUs = 400000}, Grade::Fair},
      {"RTT above the threshold", {.Probes = 100, .Rounds = 50, .RttMedianUs = 500001}, Grade::Poor},
      {"too few rounds to say", {.Probes = 8, .Lost = 8, .Rounds = 4, .LossPct = 100}, Grade::Good},
  };
  for (const auto& c : grades) EXPECT_EQ(GradeOf(c.q, s), c.want) << c.name;
}

// A line that keeps losing single rounds needs a longer run of failed
// rounds to go down, so that its random loss alone does not take it out;
// a clean line goes down after DownRounds, also right after a cut, whose
// failed rounds do not count as the line's loss.
TEST(ProbeRules, RoundsToGoDownFollowTheLinesLoss) {
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit + " ";
    return out;
  };
  const std::string lossy20 = repeat("A*4 F", 150);  // 20 % of single rounds lost
  const std::string lossy2 = repeat("A*49 F", 12);   // 2 %
  struct Case {
    const char* name;
    std::string script;
    int want;        // RoundsToDown() after the script
    bool wantDown;   // the script ends with the line down
  } cases[] = {
      {"a clean line", "A*200", 3, false},
      {"a clean line, cut", "A*200 F F F", 3, true},
      {"20 % loss: nine rounds", lossy20, 9, false},
      {"20 % loss, eight failed rounds in a row", lossy20 + "A F*8", 9, false},
      {"20 % loss, nine failed rounds in a row", lossy20 + "A F*9", 9, true},
      {"2 % loss: four rounds", lossy2, 4, false},
      // Right after a lost round the recent rate (about 3.7 %) asks one more.
      {"2 % loss, three failed rounds in a row", lossy2 + "A F*3", 5, false},
      {"loss seen over too few rounds does not count yet", "A F A F A F A F", 3, false},
      {"a cut and its hold do not count as loss", "A*200 F*30 A*60", 3, false},
      {"loss above the cap: at most DOWN_ROUNDS_MAX", repeat("A F", 300), DOWN_ROUNDS_MAX, false},
  };
  for (const auto& c : cases) {
    util::ManualClock clock;
    Rules rules(kRoundRules);
    for (char r : Expand(c.script)) {
      clock.Advance(milliseconds(200));
      rules.OnRound(clock.Now(), r != 'F', Grade::Good);
    }
    EXPECT_EQ(rules.Announced() == LineState::Down, c.wantDown) << c.name << ", fail rate " << rules.FailRate();
    if (!c.wantDown) {
      EXPECT_EQ(rules.RoundsToDown(), c.want) << c.name << ", fail rate " << rules.FailRate();
    }
  }
}

// The verdict window follows each line's own round trip: the whole reply
// window until a line has answered, the minimum for a fast and steady line,
// room for a slow or jittery one, and never more than the reply window.
TEST(ProbeRules, VerdictWindowFollowsTheLinesRoundTrip) {
  constexpr int64_t TIMEOUT = 1000000;  // 1 s, in microseconds
  constexpr int64_t MIN = 300000;
  struct Case {
    const char* name;
    std::vector<int64_t> rtts;  // first answers, in order
    int64_t timeout;
    int64_t want;
  } cases[] = {
      {"no answer yet: the whole reply window", {}, TIMEOUT, TIMEOUT},
      {"fast and steady: the minimum", {5000, 5200, 4900, 5100, 5000, 5000}, TIMEOUT, MIN},
      {"one answer of 100 ms: RTT plus four halves of it", {100000}, TIMEOUT, MIN},
      {"one answer of 200 ms", {200000}, TIMEOUT, 200000 + 4 * 100000},
      {"steady 400 ms: above the minimum", std::vector<int64_t>(40, 400000), TIMEOUT, 400000 + 4 * 0},
      {"a satellite line at 700 ms: the reply window", {700000, 720000, 690000}, TIMEOUT, TIMEOUT},
      {"a jittery line, 20 to 180 ms", {20000, 180000, 20000, 180000, 20000, 180000, 20000, 180000}, TIMEOUT, -1},
      {"a reply window shorter than the minimum", {5000}, 200000, 200000},
  };
  for (const auto& c : cases) {
    RttEstimator e;
    for (int64_t r : c.rtts) e.Add(r);
    const int64_t got = e.WindowUs(c.timeout);
    if (c.want >= 0) {
      EXPECT_NEAR(got, c.want, 16000) << c.name;
    } else {
      EXPECT_GT(got, MIN) << c.name << ": the jitter widens the window";
      EXPECT_LT(got, TIMEOUT) << c.name;
    }
  }
  // A slow answer after a fast run widens the window at once.
  RttEstimator e;
  for (int i = 0; i < 20; ++i) e.Add(5000);
  ASSERT_EQ(e.WindowUs(TIMEOUT), MIN);
  e.Add(600000);
  EXPECT_GT(e.WindowUs(TIMEOUT), 600000);
  e.Reset();
  EXPECT_EQ(e.WindowUs(TIMEOUT), TIMEOUT);
}

// One line probed at the defaults (a round every 200 ms, one target, reply
// window 1 s) on a simulated clock in 1 ms steps, in the engine's order:
// answers read, a round sent, reply windows closed, rounds failed by the
// verdict window, the silence limit. rttOf gives the round trip of the
// probe sent at a time (microseconds), or none when it is lost.
struct Verdicts {
  std::vector<std::pair<int64_t, LineState>> changes;  // time (us), new verdict
  bool Saw(LineState s) const {
    for (const auto& c : changes)
      if (c.second == s) return true;
    return false;
  }
  int Count(LineState s) const {
    int n = 0;
    for (const auto& c : changes) n += c.second == s;
    return n;
  }
};

Verdicts Simulate(const std::function<std::optional<int64_t>(int64_t)>& rttOf, int64_t durationUs) {
  const RuleSettings s;  // the defaults
  const int64_t intervalUs = 200000, timeoutUs = 1000000, shortUs = 10000000;
  Rules rules(s);
  ProbeHistory history(1507, 1);
  struct Round {
    uint32_t n;
    int64_t sentUs, arriveUs;  // arriveUs -1: lost
    bool read = false, judged = false;
  };
  std::deque<Round> open;
  Verdicts out;
  uint32_t next = 1;
  auto judge = [&](bool answered, int64_t nowUs) {
    int64_t windowUs = shortUs;
    if (auto since = rules.RecoveringSince())
      windowUs = std::min(windowUs, nowUs - std::chrono::duration_cast<std::chrono::microseconds>(since->time_since_epoch()).count() + 1);
    const Grade g = GradeOf(history.Stats(nowUs, windowUs), s);
    if (auto v = rules.OnRound(Rules::time_point(std::chrono::microseconds(nowUs)), answered, g))
      out.changes.push_back({nowUs, *v});
  };
  for (int64_t now = 1; now <= durationUs; now += 1000) {
    const auto t = Rules::time_point(std::chrono::microseconds(now));
    for (auto& r : open) {
      if (r.read || r.arriveUs < 0 || r.arriveUs > now) continue;
      r.read = true;
      auto res = history.Answer(r.n, 0, now);
      if (res == ProbeHistory::AnswerResult::First) {
        rules.AddRtt(now - r.sentUs);
        judge(true, now);
      }
    }
    if (now % intervalUs == 1) {
      const auto rtt = rttOf(now);
      history.BeginRound(next, now);
      open.push_back({next++, now, rtt ? now + *rtt : -1});
    }
    while (!open.empty() && open.front().sentUs + timeoutUs <= now) {
      const bool answered = history.Expire(open.front().n);
      if (!answered && !open.front().judged) judge(false, now);
      open.pop_front();
    }
    if (rules.WindowUs() < timeoutUs) {
      for (auto& r : open) {
        if (r.judged) continue;
        const bool answered = history.Answered(r.n);
        if (!answered && r.sentUs + rules.WindowUs() > now) break;
        r.judged = true;
        if (!answered) judge(false, now);
      }
    }
    if (auto v = rules.OnTick(t)) out.changes.push_back({now, *v});
  }
  return out;
}

constexpr int64_t kMs = 1000, kSec = 1000000;

// Slow is not dead: a round trip that rises under load, or jumps at once to
// 600 ms, gives no down verdict (degraded where the round trip passes its
// threshold), while a silent line goes down within a second, whatever the
// phase of the cut against the rounds. Steps the silence limit cannot tell
// from a cut (800 ms and more at the defaults) go down, and come back.
TEST(ProbeRules, SlowLinesAreNotDeadOnes) {
  const int64_t start = 20 * kSec;  // after 20 s of a clean 20 ms line
  auto clean = [](int64_t) -> std::optional<int64_t> { return 20 * kMs; };
  struct Case {
    const char* name;
    std::function<std::optional<int64_t>(int64_t)> rtt;
    int64_t duration;
    bool down;        // a down verdict came
    bool degraded;    // a degraded verdict came
    LineState final;  // the verdict at the end
  } cases[] = {
      {"a ramp from 20 to 900 ms over 2 s, held 40 s",
       [&](int64_t t) -> std::optional<int64_t> {
         if (t < start) return 20 * kMs;
         if (t < start + 2 * kSec) return 20 * kMs + (t - start) * 880 / 2000;
         return 900 * kMs;
       },
       start + 40 * kSec, false, true, LineState::Degraded},
      {"a ramp held, then the load ends",
       [&](int64_t t) -> std::optional<int64_t> {
         if (t < start || t >= start + 42 * kSec) return 20 * kMs;
         return std::min<int64_t>(20 * kMs + (t - start) * 880 / 2000, 900 * kMs);
       },
       start + 70 * kSec, false, true, LineState::Up},
      {"a step to 300 ms", [&](int64_t t) -> std::optional<int64_t> { return t < start ? 20 * kMs : 300 * kMs; },
       start + 40 * kSec, false, false, LineState::Up},
      {"a step to 600 ms", [&](int64_t t) -> std::optional<int64_t> { return t < start ? 20 * kMs : 600 * kMs; },
       start + 40 * kSec, false, true, LineState::Degraded},
      {"a step to 700 ms", [&](int64_t t) -> std::optional<int64_t> { return t < start ? 20 * kMs : 700 * kMs; },
       start + 40 * kSec, false, true, LineState::Degraded},
      // Real answers do not come like clockwork: every third one 110 ms late,
      // the first after the step among them (the answer that ends the first
      // run of failed rounds comes after a third round failed).
      {"a step to 600 ms, some answers 110 ms late",
       [&](int64_t t) -> std::optional<int64_t> {
         if (t < start) return 20 * kMs;
         return 600 * kMs + (((t - start) / (200 * kMs)) % 3 == 0 ? 110 * kMs : 0);
       },
       start + 40 * kSec, false, true, LineState::Degraded},
      {"a ramp from 20 to 900 ms over 2 s, some answers 110 ms late",
       [&](int64_t t) -> std::optional<int64_t> {
         if (t < start) return 20 * kMs;
         const int64_t base = std::min<int64_t>(20 * kMs + (t - start) * 880 / 2000, 790 * kMs);
         return base + (((t - start) / (200 * kMs)) % 3 == 0 ? 110 * kMs : 0);
       },
       start + 40 * kSec, false, true, LineState::Degraded},
      {"a step to 800 ms: a cut to the silence limit, back after the hold",
       [&](int64_t t) -> std::optional<int64_t> { return t < start ? 20 * kMs : 800 * kMs; }, start + 40 * kSec, true,
       true, LineState::Degraded},
      {"a step beyond the reply window", [&](int64_t t) -> std::optional<int64_t> { return t < start ? 20 * kMs : 1200 * kMs; },
       start + 40 * kSec, true, false, LineState::Down},
      {"a blackout of 1 s on a clean line: down and back",
       [&](int64_t t) -> std::optional<int64_t> {
         if (t >= start && t < start + kSec) return std::nullopt;
         return 20 * kMs;
       },
       start + 30 * kSec, true, false, LineState::Up},
  };
  for (const auto& c : cases) {
    auto v = Simulate(c.rtt, c.duration);
    ASSERT_FALSE(v.changes.empty()) << c.name;
    EXPECT_EQ(v.changes.front(), (std::pair<int64_t, LineState>{1 + 20 * kMs, LineState::Up})) << c.name;
    EXPECT_EQ(v.Saw(LineState::Down), c.down) << c.name;
    EXPECT_EQ(v.Saw(LineState::Degraded), c.degraded) << c.name;
    EXPECT_EQ(v.changes.back().second, c.final) << c.name;
  }
  auto clean60 = Simulate(clean, 60 * kSec);
  EXPECT_EQ(clean60.changes.size(), 1u) << "a clean line: up once";

  // A silent cut, at phases across a round: down 0.75 to 0.95 s after it
  // (the silence limit after the last answer).
  for (int64_t phase : {0 * kMs, 37 * kMs, 90 * kMs, 150 * kMs, 199 * kMs}) {
    const int64_t cut = start + phase;
    auto v = Simulate([&](int64_t t) -> std::optional<int64_t> {
      if (t >= cut) return std::nullopt;
      return 20 * kMs;
    }, start + 10 * kSec);
    ASSERT_EQ(v.changes.size(), 2u) << "cut at +" << phase / kMs << " ms";
    EXPECT_EQ(v.changes[1].second, LineState::Down);
    const int64_t after = v.changes[1].first - cut;
    EXPECT_GE(after, 750 * kMs) << "cut at +" << phase / kMs << " ms";
    EXPECT_LE(after, 950 * kMs) << "cut at +" << phase / kMs << " ms";
  }
  // A line that never answered gives no verdict at all.
  EXPECT_TRUE(Simulate([](int64_t) -> std::optional<int64_t> { return std::nullopt; }, 60 * kSec).changes.empty());
}

// 20 % of the probes lost at random for 10 minutes, after 150 s of a clean
// line (long enough for the line's loss memory to be full of clean
// rounds): degraded, never down. Seeds 22 and 58 start the loss with a run
// of four lost rounds, which a line judged on its long memory alone takes
// for a cut.
TEST(ProbeRules, RandomLossIsNoCut) {
  for (unsigned seed : {1u, 22u, 58u}) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution lost(0.2);
    auto v = Simulate([&](int64_t t) -> std::optional<int64_t> {
      if (t >= 150 * kSec && lost(rng)) return std::nullopt;
      return 20 * kMs;
    }, 750 * kSec);
    EXPECT_EQ(v.Count(LineState::Down), 0) << "seed " << seed;
    EXPECT_TRUE(v.Saw(LineState::Degraded)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qel::prober
