#pragma once
// The daemon's own counters, bumped by the modules with one line each and
// read by the metrics module. A fixed set: every counter is an atomic in a
// static table, so counting never allocates, never locks and works from
// any thread, also before the daemon has started.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::util {

enum class Counter : int {
  ReconcilePasses,   // passes of the reconciler that compared the trees
  FlowPasses,        // passes of flow control
  IptablesBatches,   // iptables-restore batches handed to the kernel tables
  IptablesRefused,   // of them, refused
  ProcessRuns,       // programs started by the command runner
  ProcessTimeouts,   // of them, killed at their deadline
  EventsDropped,     // events dropped by a full event queue
  Count_,
};

inline constexpr size_t COUNTER_COUNT = static_cast<size_t>(Counter::Count_);

void CountUp(Counter c, uint64_t n = 1) noexcept;
uint64_t CounterValue(Counter c) noexcept;

// Counts of values in fixed buckets: bucket i holds the values v with
// bounds[i-1] < v <= bounds[i], the last one the values above every bound.
template <size_t N>
class FixedHistogram {
 public:
  explicit constexpr FixedHistogram(const std::array<double, N>& bounds) : bounds_(bounds) {}

  void Observe(double v) noexcept {
    size_t i = 0;
    while (i < N && v > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // The sum in nanounits, so that it stays an integer atomic.
    sumNanos_.fetch_add(static_cast<uint64_t>(v * 1e9 + 0.5), std::memory_order_relaxed);
  }

  struct Snapshot {
    std::array<double, N> Bounds{};
    std::array<uint64_t, N + 1> Counts{};  // per bucket, not cumulative
    double Sum = 0;
    uint64_t Total() const {
      uint64_t t = 0;
      for (auto c : Counts) t += c;
      return t;
    }
  };
  Snapshot Read() const noexcept {
    Snapshot s;
    s.Bounds = bounds_;
    for (size_t i = 0; i <= N; ++i) s.Counts[i] = counts_[i].load(std::memory_order_relaxed);
    s.Sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  std::array<double, N> bounds_;
  std::array<std::atomic<uint64_t>, N + 1> counts_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// Seconds a reconcile pass took.
inline constexpr std::array<double, 11> RECONCILE_SECONDS_BOUNDS = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                    0.25,  0.5,   1,    2.5,   10};
using ReconcileHistogram = FixedHistogram<RECONCILE_SECONDS_BOUNDS.size()>;
ReconcileHistogram& ReconcileSeconds() noexcept;

// Counts one reconcile pass and, when it goes out of scope, its duration.
class ReconcilePassTimer {
 public:
  ReconcilePassTimer() noexcept : start_(std::chrono::steady_clock::now()) { CountUp(Counter::ReconcilePasses); }
  ~ReconcilePassTimer() {
    ReconcileSeconds().Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  ReconcilePassTimer(const ReconcilePassTimer&) = delete;
  ReconcilePassTimer& operator=(const ReconcilePassTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Control API requests by path and status code. Paths are the routes the
// API knows (registered once each, at most API_PATHS_MAX of them, each up to
// API_PATH_MAX_LEN bytes); any other path counts as "other". Codes outside
// API_CODES count under code 0 ("other").
inline constexpr size_t API_PATHS_MAX = 64;
inline constexpr size_t API_PATH_MAX_LEN = 63;
inline constexpr std::array<int, 8> API_CODES = {200, 400, 403, 404, 413, 500, 503, 0};
inline constexpr const char* API_PATH_OTHER = "other";

void KnowApiPath(std::string_view path) noexcept;
void CountApiRequest(std::string_view path, int code) noexcept;
// Calls fn(path, code, count) for every path known (and "other") and code
// with a count above zero.
template <class F>
void ForEachApiCount(F&& fn);

// Per-line PPPoE counters, by line number (1-4095); other numbers are not
// counted.
enum class PppCounter : int { Dials, Ups, Downs, Count_ };
inline constexpr int LINE_NUMBER_MAX = 4095;
void CountPpp(int line, PppCounter c) noexcept;
// The same for a PPPoE device "ppp<line>"; other names are not counted.
void CountPpp(std::string_view device, PppCounter c) noexcept;
uint64_t PppCount(int line, PppCounter c) noexcept;

// Sets every counter back to zero (tests).
void ResetCounters() noexcept;

namespace detail {
struct ApiPathSlot {
  std::array<char, API_PATH_MAX_LEN + 1> Name{};
  std::array<std::atomic<uint64_t>, API_CODES.size()> Counts{};
};
// Slot 0 is "other"; slots 1 to KnownApiPaths()-1 are the known paths.
std::span<ApiPathSlot> ApiSlots() noexcept;
size_t KnownApiPaths() noexcept;
}  // namespace detail

template <class F>
void ForEachApiCount(F&& fn) {
  auto slots = detail::ApiSlots();
  const size_t n = detail::KnownApiPaths();
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = i == 0 ? std::string_view(API_PATH_OTHER) : std::string_view(slots[i].Name.data());
    for (size_t c = 0; c < API_CODES.size(); ++c) {
      uint64_t v = slots[i].Counts[c].load(std::memory_order_relaxed);
      if (v) fn(name, API_CODES[c], v);
    }
  }
}

}  // namespace qel::util
