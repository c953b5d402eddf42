#pragma once
// Connectivity check results and the per-device history of the last 1440 of
// them. The flow control reads the history to pick good default routes, the
// PPPoE redial policy to see how long a line has been down, and the status
// answer shows it.
//
// Memory: a box with 64 lines keeps 92160 results. Each is held as a compact
// record (time in nanoseconds, addresses as bytes, failure texts as indexes
// into a table of distinct texts shared by all devices) and turned back into
// a ConnCheckResult when read.
//
// Threads: results are pushed on the dispatch thread; readers may be API
// threads. Every operation takes the history's lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "statetree/ipaddr.h"
#include "util/error.h"

namespace qel::common {

// Results kept per device; the next one overwrites the oldest.
inline constexpr size_t CONN_CHECK_HISTORY_SIZE = 1440;

using TimePoint = std::chrono::system_clock::time_point;

// One check of one device.
struct ConnCheckResult {
  TimePoint Time{};
  std::string Device;
  bool V4Connected = false;
  std::string V4FailReason;
  statetree::IPBytes V4PublicIP;
  bool V6Connected = false;
  std::string V6FailReason;
  statetree::IPBytes V6PublicIP;

  bool operator==(const ConnCheckResult&) const = default;

  // {"time","device","v4Connected","v4FailReason","v4PublicIP","v6Connected",
  //  "v6FailReason","v6PublicIP"} in that order; the time in RFC 3339, an
  // absent address as "".
  nlohmann::ordered_json ToJson() const;
  // The same text as ToJson().dump(), appended to out without building
  // the tree.
  void AppendJson(std::string& out) const;
};

class ConnCheckHistory {
 public:
  ConnCheckHistory() = default;
  ConnCheckHistory(const ConnCheckHistory&) = delete;
  ConnCheckHistory& operator=(const ConnCheckHistory&) = delete;

  // Appends to the device's ring, overwriting its oldest result when full.
  void PushResult(const ConnCheckResult& result);
  // Newest first, at most CONN_CHECK_HISTORY_SIZE; empty when the device has
  // no ring.
  std::vector<ConnCheckResult> GetResultList(const std::string& device) const;
  // The time of the newest result connected for ipVersion (6, or 4 for any
  // other value). "no record" when the device has no ring; the zero time
  // when no result is connected.
  Result<TimePoint> LastConnectedTime(int ipVersion, const std::string& device) const;
  // From the newest connected result (for ipVersion) to the newest result:
  // 0 when the newest is connected; from the oldest to the newest when none
  // is. "no record" when the device has no ring.
  Result<std::chrono::nanoseconds> DisconnectDuration(int ipVersion, const std::string& device) const;
  // Drops the device's ring.
  void RemoveDeviceResults(const std::string& device);

  // Where a device's results stand at one moment, to read them later as
  // they were then, a slice at a time (a full history is some 260 kB of
  // JSON text: an answer with many of them is written piece by piece).
  struct Mark {
    uint64_t Ring = 0;    // which ring (a dropped and re-made one differs)
    uint64_t Pushed = 0;  // results pushed into it until then
    size_t Count = 0;     // results it held then
  };
  Mark MarkResults(const std::string& device) const;
  // Calls fn, under the history's lock, for the results that the device
  // held when mark was taken, newest first, from the skip-th one on and at
  // most max of them. Stops early at a result overwritten since, and gives
  // nothing when the ring was dropped since. Returns how many fn got.
  size_t VisitResults(const std::string& device, const Mark& mark, size_t skip, size_t max,
                      const std::function<void(const ConnCheckResult&)>& fn) const;

  // Results held for the device.
  size_t ResultCount(const std::string& device) const;
  // Devices with a ring, in name order.
  std::vector<std::string> Devices() const;
  // Distinct failure texts held (for tests and the memory benchmark).
  size_t TextCount() const;

 private:
  // One IP version of a result: the connected flag (bit 31), the kind of
  // public address (bits 29-30: none, IPv4, IPv6) and the failure text's
  // index into texts_ (bits 0-28; 0 is "").
  using Meta = uint32_t;
  static constexpr Meta META_CONNECTED = 1u << 31;
  static constexpr int META_KIND_SHIFT = 29;
  static constexpr Meta META_REASON_MASK = (1u << META_KIND_SHIFT) - 1;

  // A result as stored: 48 bytes.
  struct Record {
    int64_t TimeNs = 0;              // since the system clock's epoch
    std::array<uint8_t, 16> V4Ip{};  // address bytes, the first 4 for IPv4
    std::array<uint8_t, 16> V6Ip{};
    Meta V4 = 0;
    Meta V6 = 0;
  };
  static_assert(sizeof(Record) == 48);

  // The results of one device in push order, wrapping at the ring size.
  struct Ring {
    std::vector<Record> Slots;  // grows up to the ring size, then wraps
    size_t Newest = 0;          // index of the newest record
    uint64_t Id = 0;            // unique among the rings made
    uint64_t Pushed = 0;        // records pushed since it was made
    // The i-th newest record (0 = newest); i < Slots.size().
    const Record& At(size_t i) const;
  };

  uint32_t InternLocked(const std::string& text);
  // Drops texts no record refers to any more and renumbers the rest.
  void CompactTextsLocked();
  Record ToRecord(const ConnCheckResult& r);
  ConnCheckResult FromRecord(const std::string& device, const Record& rec) const;

  mutable std::mutex mu_;
  std::map<std::string, Ring> history_;
  uint64_t ringsMade_ = 0;
  std::vector<std::string> texts_{std::string()};
  std::unordered_map<std::string, uint32_t> textIndex_{{std::string(), 0}};
  size_t textLimit_ = 1024;
};

}  // namespace qel::common
