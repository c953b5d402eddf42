/*
 * Keeps the outcome of each probe round per target in fixed rings and reduces a time window of
 * them to quality figures. BeginRound opens a round with every target pending, Answer stores
 * round-trip times, and Expire turns what is still pending into losses, so the order for one round
 * is begin, answer, expire. Stats then reads the rings without changing them, and MinuteOf and
 * MinuteRing keep its condensed result by the minute.
 */
#include "prober/history.h"

#include <algorithm>
#include <cstdlib>

namespace qel::prober {

// The other arrays are sized from rounds_, so it must be declared before them. A capacity of at
// least 1 keeps the modulo by its size defined.
ProbeHistory::ProbeHistory(size_t capacity, size_t targets)
    : targets_(targets),
      rounds_(std::max<size_t>(capacity, 1)),
      sent_(rounds_.size()),
      valid_(rounds_.size()),
      rtt_(rounds_.size() * targets, LOST) {
  // Stats collects at most one value per slot, so this reserve spares it from allocating.
  scratch_.reserve(rtt_.size());
}

void ProbeHistory::BeginRound(uint32_t round, int64_t sentUs) {
  size_t i = round % rounds_.size();
  rounds_[i] = round;
  sent_[i] = sentUs;
  valid_[i] = 1;
  for (size_t t = 0; t < targets_; ++t) Slot(t, i) = PENDING;
  any_ = true;
  newest_ = round;
}

// A slot is shared by all rounds equal modulo the capacity, so the stored number must match too:
// with capacity 50, round 57 overwrites round 7.
bool ProbeHistory::Holds(uint32_t round) const {
  size_t i = round % rounds_.size();
  return valid_[i] && rounds_[i] == round;
}

ProbeHistory::AnswerResult ProbeHistory::Answer(uint32_t round, size_t target, int64_t nowUs) {
  if (target >= targets_ || !Holds(round)) return AnswerResult::Ignored;
  size_t i = round % rounds_.size();
  int32_t& slot = Slot(target, i);
  // Duplicates find a time here and replies after Expire find LOST; neither changes the outcome.
  if (slot != PENDING) return AnswerResult::Ignored;
  bool first = true;
  for (size_t t = 0; t < targets_; ++t)
    if (SlotOf(t, i) >= 0) first = false;
  int64_t rtt = std::max<int64_t>(nowUs - sent_[i], 0);
  slot = static_cast<int32_t>(std::min<int64_t>(rtt, INT32_MAX));
  return first ? AnswerResult::First : AnswerResult::Again;
}

bool ProbeHistory::Answered(uint32_t round) const {
  if (!Holds(round)) return false;
  size_t i = round % rounds_.size();
  for (size_t t = 0; t < targets_; ++t)
    if (SlotOf(t, i) >= 0) return true;
  return false;
}

bool ProbeHistory::Expire(uint32_t round) {
  if (!Holds(round)) return false;
  size_t i = round % rounds_.size();
  bool answered = false;
  for (size_t t = 0; t < targets_; ++t) {
    int32_t& slot = Slot(t, i);
    if (slot == PENDING) slot = LOST;
    if (slot >= 0) answered = true;
  }
  return answered;
}

QualityStats ProbeHistory::Stats(int64_t nowUs, int64_t windowUs) const {
  QualityStats q;
  if (!any_) return q;
  const size_t cap = rounds_.size();
  // Walk back from the newest round while rounds are held and in the window.
  size_t count = 0;
  size_t first = newest_ % cap;  // index of the oldest round counted, once known
  for (size_t k = 0; k < cap; ++k) {
    // The walk ends at the first slot that is unused or holds another round, so a gap in the round
    // numbers hides everything older.
    uint32_t r = newest_ - static_cast<uint32_t>(k);
    size_t i = r % cap;
    if (!valid_[i] || rounds_[i] != r) break;
    if (sent_[i] <= nowUs - windowUs) break;
    first = i;
    ++count;
  }
  if (count == 0) return q;
  double bestLoss = 100;
  int64_t jitterSum = 0;
  int64_t jitterN = 0;
  scratch_.clear();
  std::vector<uint8_t>::size_type judgedRounds = 0;
  for (size_t t = 0; t < targets_; ++t) {
    int probes = 0, lost = 0;
    int32_t prev = -1;
    for (size_t k = 0; k < count; ++k) {
      size_t i = (first + k) % cap;
      int32_t v = SlotOf(t, i);
      if (v == PENDING) continue;
      ++probes;
      if (v == LOST) {
        ++lost;
        continue;
      }
      scratch_.push_back(v);
      if (prev >= 0) {
        jitterSum += std::abs(static_cast<int64_t>(v) - prev);
        ++jitterN;
      }
      // A lost probe leaves prev alone, so times of 10, 14, lost and 11 ms give differences of 4
      // and 3 ms.
      prev = v;
    }
    q.Probes += probes;
    q.Lost += lost;
    // Loss is that of the best target: with one silent and one always answering it is 0, though
    // Lost counts the silent one's probes.
    if (probes > 0) bestLoss = std::min(bestLoss, 100.0 * lost / probes);
  }
  for (size_t k = 0; k < count; ++k) {
    size_t i = (first + k) % cap;
    bool pending = false;
    for (size_t t = 0; t < targets_; ++t)
      if (SlotOf(t, i) == PENDING) pending = true;
    if (!pending) ++judgedRounds;
  }
  q.Rounds = static_cast<int>(judgedRounds);
  q.LossPct = q.Probes > 0 ? bestLoss : 0;
  if (!scratch_.empty()) {
    auto pick = [&](double frac) {
      size_t n = scratch_.size();
      // Rounds to the nearest rank: of 20 values the median is index 10 and the 95th percentile
      // index 18.
      size_t idx = std::min(n - 1, static_cast<size_t>(frac * static_cast<double>(n - 1) + 0.5));
      std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(idx), scratch_.end());
      return static_cast<int64_t>(scratch_[idx]);
    };
    q.RttMedianUs = pick(0.5);
    q.RttP95Us = pick(0.95);
  }
  if (jitterN > 0) q.JitterUs = jitterSum / jitterN;
  return q;
}

void ProbeHistory::Clear() {
  std::fill(valid_.begin(), valid_.end(), 0);
  std::fill(rtt_.begin(), rtt_.end(), LOST);
  any_ = false;
  newest_ = 0;
}

void MinuteRing::Push(const MinuteFigure& m) {
  if (count_ < SIZE) {
    ring_[(head_ + count_) % SIZE] = m;
    ++count_;
    return;
  }
  // When full, head_ is the oldest minute; it is overwritten and the next becomes the oldest.
  ring_[head_] = m;
  head_ = (head_ + 1) % SIZE;
}

std::vector<MinuteFigure> MinuteRing::Minutes() const {
  std::vector<MinuteFigure> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % SIZE]);
  return out;
}

MinuteFigure MinuteOf(std::chrono::system_clock::time_point start, const QualityStats& s) {
  MinuteFigure m;
  m.Start = start;
  // Without a fully judged round the defaults stay, as a loss of 0 may only mean that nothing was
  // counted.
  if (s.Rounds == 0) return m;
  m.LossPct = s.LossPct;
  m.RttMedianUs = s.RttMedianUs;
  return m;
}

}  // namespace qel::prober
