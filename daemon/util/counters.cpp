/*
 * Keeps the process-wide tallies in static atomic tables, where counting is a relaxed add to one
 * cell and so orders no other memory. API paths need a second step: they are registered under a
 * mutex and published through the slot count, which lets requests be counted without that lock. A
 * request counted before its path is registered lands in slot 0 and stays there.
 */
#include "util/counters.h"

#include <charconv>
#include <cstring>
#include <mutex>

namespace qel::util {
namespace {

std::array<std::atomic<uint64_t>, COUNTER_COUNT> g_counters{};

std::array<detail::ApiPathSlot, API_PATHS_MAX> g_apiSlots{};
// Slots in use, "other" included; a slot's name is written before the count
// that publishes it.
std::atomic<size_t> g_apiKnown{1};
std::mutex g_apiRegister;

constexpr size_t PPP_COUNTERS = static_cast<size_t>(PppCounter::Count_);
// One row more than the highest line, so a line number is the index itself; row 0 stays unused.
std::array<std::array<std::atomic<uint64_t>, PPP_COUNTERS>, LINE_NUMBER_MAX + 1> g_ppp{};

// The search skips slot 0, so a result of 0 means "not found" and is also the slot for "other".
size_t FindApiSlot(std::string_view path, size_t known) noexcept {
  for (size_t i = 1; i < known; ++i)
    if (path == g_apiSlots[i].Name.data()) return i;
  return 0;
}

}  // namespace

void CountUp(Counter c, uint64_t n) noexcept {
  g_counters[static_cast<size_t>(c)].fetch_add(n, std::memory_order_relaxed);
}

uint64_t CounterValue(Counter c) noexcept { return g_counters[static_cast<size_t>(c)].load(std::memory_order_relaxed); }

ReconcileHistogram& ReconcileSeconds() noexcept {
  static ReconcileHistogram h(RECONCILE_SECONDS_BOUNDS);
  return h;
}

void KnowApiPath(std::string_view path) noexcept {
  if (path.empty() || path.size() > API_PATH_MAX_LEN || path == API_PATH_OTHER) return;
  std::lock_guard lk(g_apiRegister);
  size_t known = g_apiKnown.load(std::memory_order_acquire);
  // A repeated path keeps its slot; once all 64 slots are taken, a new path is dropped and counts
  // as "other".
  if (FindApiSlot(path, known) != 0 || known == API_PATHS_MAX) return;
  std::memcpy(g_apiSlots[known].Name.data(), path.data(), path.size());
  g_apiSlots[known].Name[path.size()] = '\0';
  g_apiKnown.store(known + 1, std::memory_order_release);
}

void CountApiRequest(std::string_view path, int code) noexcept {
  size_t slot = FindApiSlot(path, g_apiKnown.load(std::memory_order_acquire));
  // Starts at the last column, code 0: 404 moves to index 3, while 418 matches nothing and stays
  // at 7.
  size_t c = API_CODES.size() - 1;
  for (size_t i = 0; i + 1 < API_CODES.size(); ++i)
    if (API_CODES[i] == code) c = i;
  g_apiSlots[slot].Counts[c].fetch_add(1, std::memory_order_relaxed);
}

namespace detail {
std::span<ApiPathSlot> ApiSlots() noexcept { return g_apiSlots; }
size_t KnownApiPaths() noexcept { return g_apiKnown.load(std::memory_order_acquire); }
}  // namespace detail

void CountPpp(int line, PppCounter c) noexcept {
  if (line < 1 || line > LINE_NUMBER_MAX) return;
  g_ppp[line][static_cast<size_t>(c)].fetch_add(1, std::memory_order_relaxed);
}

void CountPpp(std::string_view device, PppCounter c) noexcept {
  if (!device.starts_with("ppp")) return;
  device.remove_prefix(3);
  int n = 0;
  auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), n);
  // "ppp12" gives 12; "ppp12a", "ppp07" and a bare "ppp" are rejected. "ppp-1" parses, but fails
  // the range check in the overload below.
  if (ec != std::errc() || end != device.data() + device.size() || device.starts_with('0')) return;
  CountPpp(n, c);
}

uint64_t PppCount(int line, PppCounter c) noexcept {
  if (line < 1 || line > LINE_NUMBER_MAX) return 0;
  return g_ppp[line][static_cast<size_t>(c)].load(std::memory_order_relaxed);
}

// Registered paths keep their slots; only their counts are cleared.
void ResetCounters() noexcept {
  for (auto& c : g_counters) c.store(0);
  for (auto& s : g_apiSlots)
    for (auto& c : s.Counts) c.store(0);
  for (auto& l : g_ppp)
    for (auto& c : l) c.store(0);
  // The histogram has no reset: tests read it before and after.
}

}  // namespace qel::util
