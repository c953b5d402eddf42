/*
 * Keeps a bounded ring of recent connectivity check results per device and writes results as JSON.
 * PushResult packs a result into a compact record whose failure reasons are indices into one text
 * table shared by the rings; the readers unpack records again, newest first. The mutex guards the
 * rings, the text table and the counters together, so the packing, unpacking and text table
 * helpers, which take no lock themselves, need it held by their caller. MarkResults and
 * VisitResults let a reader walk the results of one moment in several short steps while new ones
 * arrive.
 */
#include "common/connectivity.h"

#include <algorithm>
#include <cstring>

#include "util/json_text.h"
#include "util/timefmt.h"

namespace qel::common {

namespace {

// Stored in two bits of a record's Meta, so the values must stay within 0 to 3.
enum AddrKind : uint32_t { ADDR_NONE = 0, ADDR_V4 = 1, ADDR_V6 = 2 };

std::string IPText(const statetree::IPBytes& ip) { return ip.empty() ? std::string() : statetree::IPString(ip); }

}  // namespace

nlohmann::ordered_json ConnCheckResult::ToJson() const {
  nlohmann::ordered_json j;
  j["time"] = util::FormatRFC3339(Time);
  j["device"] = Device;
  j["v4Connected"] = V4Connected;
  j["v4FailReason"] = V4FailReason;
  j["v4PublicIP"] = IPText(V4PublicIP);
  j["v6Connected"] = V6Connected;
  j["v6FailReason"] = V6FailReason;
  j["v6PublicIP"] = IPText(V6PublicIP);
  return j;
}

// Writes the same keys in the same order as ToJson, but straight into the string without building
// a tree; a field added to one has to be added to the other.
void ConnCheckResult::AppendJson(std::string& out) const {
  out += "{\"time\":";
  util::AppendJsonString(out, util::FormatRFC3339(Time));
  out += ",\"device\":";
  util::AppendJsonString(out, Device);
  out += ",\"v4Connected\":";
  util::AppendJsonBool(out, V4Connected);
  out += ",\"v4FailReason\":";
  util::AppendJsonString(out, V4FailReason);
  out += ",\"v4PublicIP\":";
  util::AppendJsonString(out, IPText(V4PublicIP));
  out += ",\"v6Connected\":";
  util::AppendJsonBool(out, V6Connected);
  out += ",\"v6FailReason\":";
  util::AppendJsonString(out, V6FailReason);
  out += ",\"v6PublicIP\":";
  util::AppendJsonString(out, IPText(V6PublicIP));
  out += '}';
}

// The i-th newest record, 0 being the newest; i must be below the number of slots. Adding n first
// keeps the unsigned subtraction from wrapping: with 5 slots, Newest 1 and i 3, the slot is (1 + 5
// - 3) % 5 = 3.
const ConnCheckHistory::Record& ConnCheckHistory::Ring::At(size_t i) const {
  const size_t n = Slots.size();
  return Slots[(Newest + n - i) % n];
}

// Equal reasons share one entry, so a failure that repeats at each check costs its text once.
uint32_t ConnCheckHistory::InternLocked(const std::string& text) {
  if (auto it = textIndex_.find(text); it != textIndex_.end()) return it->second;
  if (texts_.size() >= textLimit_) {
    CompactTextsLocked();
    // The next limit is twice what survived, but at least 1024: 100 texts left give 1024, 600 give
    // 1200. This keeps the full scan over the rings rare even when most texts are still in use.
    textLimit_ = std::max<size_t>(1024, texts_.size() * 2);
  }
  auto index = static_cast<uint32_t>(texts_.size());
  texts_.push_back(text);
  textIndex_.emplace(text, index);
  return index;
}

void ConnCheckHistory::CompactTextsLocked() {
  std::vector<uint32_t> renumber(texts_.size(), 0);
  std::vector<bool> used(texts_.size(), false);
  // Entry 0 is kept even if no record uses it, and as the first one kept it stays number 0. The
  // table must not be empty here.
  used[0] = true;
  for (auto& [_, ring] : history_)
    for (auto& rec : ring.Slots) {
      used[rec.V4 & META_REASON_MASK] = true;
      used[rec.V6 & META_REASON_MASK] = true;
    }
  std::vector<std::string> kept;
  textIndex_.clear();
  // Survivors move up in their old order: with entries 0, 2 and 3 of four in use, 2 becomes 1 and
  // 3 becomes 2.
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (!used[i]) continue;
    renumber[i] = static_cast<uint32_t>(kept.size());
    // The index copies the text before the next line moves it away; the other way round it would
    // store a moved-from string.
    textIndex_.emplace(texts_[i], renumber[i]);
    kept.push_back(std::move(texts_[i]));
  }
  texts_ = std::move(kept);
  // Only the reason bits are replaced; the connected flag and the address kind stay.
  auto remap = [&](Meta& m) { m = (m & ~META_REASON_MASK) | renumber[m & META_REASON_MASK]; };
  for (auto& [_, ring] : history_)
    for (auto& rec : ring.Slots) {
      remap(rec.V4);
      remap(rec.V6);
    }
}

ConnCheckHistory::Record ConnCheckHistory::ToRecord(const ConnCheckResult& r) {
  Record rec;
  rec.TimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(r.Time.time_since_epoch()).count();
  auto pack = [&](bool connected, const std::string& reason, const statetree::IPBytes& ip,
                  std::array<uint8_t, 16>& bytes) {
    Meta m = InternLocked(reason);
    if (connected) m |= META_CONNECTED;
    uint32_t kind = ADDR_NONE;
    // IPTo4 is asked first, so whatever it yields as IPv4 is stored in 4 bytes. Of the rest only
    // 16-byte addresses are kept; another length is recorded as ADDR_NONE and reads back as empty.
    if (auto v4 = statetree::IPTo4(ip); !v4.empty()) {
      kind = ADDR_V4;
      std::memcpy(bytes.data(), v4.data(), 4);
    } else if (ip.size() == 16) {
      kind = ADDR_V6;
      std::memcpy(bytes.data(), ip.data(), 16);
    }
    return m | (kind << META_KIND_SHIFT);
  };
  rec.V4 = pack(r.V4Connected, r.V4FailReason, r.V4PublicIP, rec.V4Ip);
  rec.V6 = pack(r.V6Connected, r.V6FailReason, r.V6PublicIP, rec.V6Ip);
  return rec;
}

ConnCheckResult ConnCheckHistory::FromRecord(const std::string& device, const Record& rec) const {
  ConnCheckResult r;
  r.Time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(rec.TimeNs)));
  r.Device = device;
  auto unpack = [&](Meta m, const std::array<uint8_t, 16>& bytes, bool& connected, std::string& reason,
                    statetree::IPBytes& ip) {
    connected = (m & META_CONNECTED) != 0;
    reason = texts_[m & META_REASON_MASK];
    switch ((m >> META_KIND_SHIFT) & 3) {
      case ADDR_V4: ip.assign(bytes.begin(), bytes.begin() + 4); break;
      case ADDR_V6: ip.assign(bytes.begin(), bytes.end()); break;
      default: ip.clear();
    }
  };
  unpack(rec.V4, rec.V4Ip, r.V4Connected, r.V4FailReason, r.V4PublicIP);
  unpack(rec.V6, rec.V6Ip, r.V6Connected, r.V6FailReason, r.V6PublicIP);
  return r;
}

void ConnCheckHistory::PushResult(const ConnCheckResult& result) {
  std::lock_guard lk(mu_);
  Record rec = ToRecord(result);
  auto& ring = history_[result.Device];
  // Ids start at 1 and go up with each ring made, so a device that was removed and came back has a
  // new id and marks on its old ring no longer match.
  if (ring.Id == 0) ring.Id = ++ringsMade_;
  // Counts overwritten results too; VisitResults needs the full count to tell how far the ring has
  // moved on.
  ++ring.Pushed;
  if (ring.Slots.size() < CONN_CHECK_HISTORY_SIZE) {
    if (ring.Slots.empty()) ring.Slots.reserve(CONN_CHECK_HISTORY_SIZE);
    ring.Slots.push_back(rec);
    ring.Newest = ring.Slots.size() - 1;
    return;
  }
  // Once the ring is full, the slot after the newest holds the oldest record, which is the one to
  // overwrite.
  ring.Newest = (ring.Newest + 1) % CONN_CHECK_HISTORY_SIZE;
  ring.Slots[ring.Newest] = rec;
}

std::vector<ConnCheckResult> ConnCheckHistory::GetResultList(const std::string& device) const {
  std::lock_guard lk(mu_);
  std::vector<ConnCheckResult> out;
  auto it = history_.find(device);
  if (it == history_.end()) return out;
  const Ring& ring = it->second;
  out.reserve(ring.Slots.size());
  for (size_t i = 0; i < ring.Slots.size(); ++i) out.push_back(FromRecord(device, ring.At(i)));
  return out;
}

// Fails only for an unknown device; one with no passing check on record gets the zero TimePoint,
// which callers must tell from a real time. An ipVersion other than 6 means IPv4.
Result<TimePoint> ConnCheckHistory::LastConnectedTime(int ipVersion, const std::string& device) const {
  std::lock_guard lk(mu_);
  auto it = history_.find(device);
  if (it == history_.end()) return Fail("no record");
  const Ring& ring = it->second;
  for (size_t i = 0; i < ring.Slots.size(); ++i) {
    const Record& rec = ring.At(i);
    if (((ipVersion == 6 ? rec.V6 : rec.V4) & META_CONNECTED) != 0)
      return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(rec.TimeNs)));
  }
  return TimePoint{};
}

// Measures up to the newest check, not up to now: a pass at 10 s followed by failures at 20 s and
// 30 s gives 20 s, and a newest check that passed gives 0.
Result<std::chrono::nanoseconds> ConnCheckHistory::DisconnectDuration(int ipVersion, const std::string& device) const {
  std::lock_guard lk(mu_);
  auto it = history_.find(device);
  if (it == history_.end()) return Fail("no record");
  const Ring& ring = it->second;
  if (ring.Slots.empty()) return std::chrono::nanoseconds(0);
  const int64_t newest = ring.At(0).TimeNs;
  // If no kept check passed, the time runs from the oldest one kept, so the ring's size limits the
  // result.
  int64_t since = ring.At(ring.Slots.size() - 1).TimeNs;
  for (size_t i = 0; i < ring.Slots.size(); ++i) {
    const Record& rec = ring.At(i);
    if (((ipVersion == 6 ? rec.V6 : rec.V4) & META_CONNECTED) != 0) {
      since = rec.TimeNs;
      break;
    }
  }
  return std::chrono::nanoseconds(newest - since);
}

void ConnCheckHistory::RemoveDeviceResults(const std::string& device) {
  std::lock_guard lk(mu_);
  // The reason texts stay in the table until a later compaction finds them unused.
  history_.erase(device);
}

ConnCheckHistory::Mark ConnCheckHistory::MarkResults(const std::string& device) const {
  std::lock_guard lk(mu_);
  auto it = history_.find(device);
  if (it == history_.end()) return {};
  return {it->second.Id, it->second.Pushed, it->second.Slots.size()};
}

// Returns how many results were given, which the caller can add to skip for its next call. fn runs
// with the lock held, so it must not call back into this history, and it holds up PushResult while
// it works.
size_t ConnCheckHistory::VisitResults(const std::string& device, const Mark& mark, size_t skip, size_t max,
                                      const std::function<void(const ConnCheckResult&)>& fn) const {
  std::lock_guard lk(mu_);
  auto it = history_.find(device);
  if (it == history_.end() || it->second.Id != mark.Ring || mark.Ring == 0) return 0;
  const Ring& ring = it->second;
  size_t given = 0;
  // With a mark taken at 10 pushes and 13 now, the result that was newest then (k = 0) is at i =
  // 3.
  for (size_t k = skip; k < mark.Count && given < max; ++k, ++given) {
    // The k-th newest then is the i-th newest now.
    const uint64_t i = ring.Pushed - mark.Pushed + k;
    // Overwritten since the mark; larger k are older still, so the walk can end here.
    if (i >= ring.Slots.size()) break;
    fn(FromRecord(device, ring.At(static_cast<size_t>(i))));
  }
  return given;
}

size_t ConnCheckHistory::ResultCount(const std::string& device) const {
  std::lock_guard lk(mu_);
  auto it = history_.find(device);
  return it == history_.end() ? 0 : it->second.Slots.size();
}

std::vector<std::string> ConnCheckHistory::Devices() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [name, _] : history_) out.push_back(name);
  return out;
}

// Includes texts that no record uses any more but that have not been compacted away.
size_t ConnCheckHistory::TextCount() const {
  std::lock_guard lk(mu_);
  return texts_.size();
}

}  // namespace qel::common
