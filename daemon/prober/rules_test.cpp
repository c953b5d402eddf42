#include "prober/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ProbeRules, RoundsAndHoldOnAManualClock) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<Announcement> want;
    LineState final;
    RuleSettings settings = {.DownRounds = 3, .Hold = seconds(10), .DegradedLossPct = 10, .DegradedRtt = milliseconds(500)};
  } cases[] = {
      {"first answer makes the line up", "A A", {{0, LineState::Up}}, LineState::Up},
      // Its targets may ignore echo requests: silence says nothing of it.
      {"a line that never answered gives no verdict", "F*40", {}, LineState::Unknown},
      {"nor does it after answering late for the first time", "F*40 A F F F",
       {{40, LineState::Up}, {43, LineState::Down}}, LineState::Down},
      {"single failed rounds are not a failure", "A F A F F A F F A", {{0, LineState::Up}}, LineState::Up},
      {"three failed rounds in a row take it down", "A*5 F F F", {{0, LineState::Up}, {7, LineState::Down}},
       LineState::Down},
      {"one failed round is enough when set so", "A F", {{0, LineState::Up}, {1, LineState::Down}}, LineState::Down,
       {.DownRounds = 1, .Hold = seconds(10), .DegradedLossPct = 10, .DegradedRtt = milliseconds(500)}},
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
  };
  for (const auto& c : cases) {
    util::ManualClock clock;
    Rules rules(c.settings);
    std::vector<Announcement> got;
    auto rounds = Expand(c.script);
    for (size_t i = 0; i < rounds.size(); ++i) {
      clock.Advance(milliseconds(200));
      if (auto s = rules.OnRound(clock.Now(), rounds[i] != 'F', rounds[i] == 'D'))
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
    Rules rules;
    std::vector<Announcement> got;
    Rules::time_point checkStarted{};
    auto steps = Expand(c.script);
    for (size_t i = 0; i < steps.size(); ++i) {
      clock.Advance(milliseconds(200));
      std::optional<LineState> v;
      switch (steps[i]) {
        case 'A': v = rules.OnRound(clock.Now(), true, false); break;
        case 'F': v = rules.OnRound(clock.Now(), false, false); break;
        case 'L': v = rules.OnAnswer(clock.Now()); break;
        case 'C': checkStarted = clock.Now(); break;
        case 'P': v = rules.Distrust(checkStarted, clock.Now()); break;
      }
      if (v) got.push_back({static_cast<int>(i), *v});
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rules.Distrusted(), c.distrusted) << c.name;
    EXPECT_EQ(rules.VerdictChanges(), got.size()) << c.name;
    if (c.distrusted) EXPECT_EQ(rules.Verdict(), LineState::Unknown) << c.name;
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
      {"2 % loss, three failed rounds in a row", lossy2 + "A F*3", 4, false},
      {"loss seen over too few rounds does not count yet", "A F A F A F A F", 3, false},
      {"a cut and its hold do not count as loss", "A*200 F*30 A*60", 3, false},
      {"loss above the cap: at most DOWN_ROUNDS_MAX", repeat("A F", 300), DOWN_ROUNDS_MAX, false},
  };
  for (const auto& c : cases) {
    util::ManualClock clock;
    Rules rules;
    for (char r : Expand(c.script)) {
      clock.Advance(milliseconds(200));
      rules.OnRound(clock.Now(), r != 'F', false);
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

}  // namespace
}  // namespace qel::prober
