#pragma once
// The probe history of one line and IP version: for each round, when it
// was sent and each target's answer time, in fixed-size rings that cover
// the longest quality window. Nothing grows with time: the rings and the
// scratch space for the figures are sized once, when the history is made.
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "prober/rules.h"

namespace qel::prober {

class ProbeHistory {
 public:
  // Answer slot values besides an RTT in microseconds.
  static constexpr int32_t PENDING = -1;  // sent, window still open
  static constexpr int32_t LOST = -2;     // window closed without an answer

  // capacity: rounds kept (the longest window divided by the interval,
  // plus the rounds still in flight); targets: probes per round.
  ProbeHistory(size_t capacity, size_t targets);

  size_t Capacity() const { return rounds_.size(); }
  size_t Targets() const { return targets_; }

  // A new round, sent at sentUs (microseconds on the prober's clock), with
  // every target pending. Rounds must come in increasing order.
  void BeginRound(uint32_t round, int64_t sentUs);
  // Whether round is still held (not yet overwritten) and was begun.
  bool Holds(uint32_t round) const;
  int64_t SentUs(uint32_t round) const { return sent_[round % rounds_.size()]; }

  enum class AnswerResult { Ignored, First, Again };
  // Records target's answer to round, received at nowUs. First: the
  // round's first answer (the round is answered from now on); Again: the
  // round had an answer already; Ignored: unknown round, a target that
  // answered already, or a window that closed.
  AnswerResult Answer(uint32_t round, size_t target, int64_t nowUs);

  // Whether any target answered round (false for a round not held).
  bool Answered(uint32_t round) const;

  // Closes round's window: pending targets become lost. Returns whether any
  // target answered.
  bool Expire(uint32_t round);

  // Figures over the rounds sent in (nowUs - windowUs, nowUs]; rounds whose
  // window is still open (pending targets) are left out.
  QualityStats Stats(int64_t nowUs, int64_t windowUs) const;

  // Forgets every round.
  void Clear();

 private:
  int32_t& Slot(size_t target, size_t index) { return rtt_[target * rounds_.size() + index]; }
  int32_t SlotOf(size_t target, size_t index) const { return rtt_[target * rounds_.size() + index]; }

  size_t targets_;
  std::vector<uint32_t> rounds_;  // round number held by each slot
  std::vector<int64_t> sent_;     // send time of each slot's round
  std::vector<uint8_t> valid_;    // slot holds a round
  std::vector<int32_t> rtt_;      // [target][slot]
  bool any_ = false;
  uint32_t newest_ = 0;
  // Scratch for the figures, sized for every sample the rings can hold.
  mutable std::vector<int32_t> scratch_;
};

// The figures of one whole minute of a line and IP version.
struct MinuteFigure {
  std::chrono::system_clock::time_point Start;  // the minute's first second
  int64_t RttMedianUs = -1;  // -1: no answer in the minute
  double LossPct = -1;       // -1: no round judged in the minute
};

// The last hour of a line and IP version, one figure per minute, in a ring
// of fixed size: the oldest minute gives way to the newest.
class MinuteRing {
 public:
  static constexpr size_t SIZE = 60;

  void Push(const MinuteFigure& m);
  size_t Size() const { return count_; }
  // The minutes held, oldest first.
  std::vector<MinuteFigure> Minutes() const;

 private:
  std::array<MinuteFigure, SIZE> ring_{};
  size_t head_ = 0;  // the oldest minute
  size_t count_ = 0;
};

// The figure of the minute that starts at start, from the figures over its
// rounds.
MinuteFigure MinuteOf(std::chrono::system_clock::time_point start, const QualityStats& s);

}  // namespace qel::prober
