#pragma once
// The pieces of the mark-based balance that need no kernel: chain names and
// mark numbers, the rule texts in the form iptables-save prints them, the
// readers of the per-line chains, the framework and its removal as edits of
// an IptablesEditor, the distribution of hash slots over the connected lines
// and the difference of two keyed rule sets.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/iptables_ruleset.h"
#include "flow/lines.h"
#include "statetree/statetree.h"
#include "util/error.h"

namespace qel::flow {

inline constexpr std::string_view CHAIN_SNAT = "QEL_SNAT";
inline constexpr std::string_view CHAIN_MARK_OUT = "QEL_MARK_OUT";
inline constexpr std::string_view CHAIN_MARK_OUT_NEW = "QEL_MARK_OUT_NEW";
inline constexpr std::string_view CHAIN_MARK_OUT_NEW_FILTER = "QEL_MARK_OUT_NEW_FILTER";
inline constexpr std::string_view CHAIN_MARK_OUT_HASH_LINE_MAP = "QEL_MARK_OUT_HASH_LINE_MAP";
inline constexpr std::string_view CHAIN_MARK_IN = "QEL_MARK_IN";
inline constexpr std::string_view CHAIN_MARK_IN_NEW = "QEL_MARK_IN_NEW";
inline constexpr std::string_view CHAIN_MARK_IN_NEW_FILTER = "QEL_MARK_IN_NEW_FILTER";
inline constexpr std::string_view CHAIN_MARK_IN_BY_LINE = "QEL_MARK_IN_BY_LINE";
inline constexpr std::string_view CHAIN_MARK_OUT_BY_SRC = "QEL_MARK_OUT_BY_SRC";

// Line N has the mark (and route table) N + 16 (lines.h); hash slot i the
// mark 4112 + i.
inline constexpr uint32_t HASH_MARK_BASE = 0x1010;
// A container whose IPv4 address ends in N + 2 leaves through line N.
inline constexpr uint32_t SRC_LAST_BYTE_BASE = 2;

// "wan+" or "ppp+" for a device name beginning with "wan" or "ppp".
std::optional<std::string> InterfacePattern(std::string_view device);

// How the framework hooks a line device in: through the pattern of its kind
// ("wan+", "ppp+") or, for a device of any other name (a port used
// directly, a VLAN device), by its exact name. Hooks of exact names carry
// HOOK_TAG, so the clean-up tells them from other programs' rules.
std::string HookOf(std::string_view device);
inline constexpr std::string_view HOOK_TAG = "-m comment --comment qel-line";
// The hooks of the devices, each once, in the order first met.
std::vector<std::string> LineHooks(const std::vector<std::string>& devices);

// Rule texts.
std::string HmarkRule(uint32_t capacity);
std::string HashMapRule(uint32_t hashMark, uint32_t lineMark);
std::string LineInMarkRule(std::string_view device, uint32_t lineMark);
std::string MarkBySrcRule(uint32_t srcLastByte, uint32_t lineMark);
inline constexpr std::string_view FILTER_TCP_RULE = "-p tcp -g QEL_MARK_OUT_NEW";
inline constexpr std::string_view FILTER_UDP_RULE = "-p udp -g QEL_MARK_OUT_NEW";
inline constexpr std::string_view FILTER_DNS_RULE = "-p udp -m udp --dport 53 -g QEL_MARK_OUT_NEW";
inline constexpr std::string_view MARK_OUT_NEW_MAP_RULE = "-j QEL_MARK_OUT_HASH_LINE_MAP";
inline constexpr std::string_view MARK_OUT_NEW_SAVE_RULE = "-j CONNMARK --save-mark --nfmask 0xffff --ctmask 0xffff";

struct LineInMark {
  std::string Device;
  uint32_t Mark = 0;
  bool operator==(const LineInMark&) const = default;
};

struct MarkBySrc {
  uint32_t SrcLastByte = 0;
  uint32_t Mark = 0;
  bool operator==(const MarkBySrc&) const = default;
};

struct HashMapEntry {
  uint32_t HashMark = 0;
  uint32_t LineMark = 0;
};

// Readers of one rule text of the per-line chains. The error text names what
// did not match or parse.
Result<HashMapEntry> ParseHashMapRule(std::string_view rule);
Result<LineInMark> ParseLineInMarkRule(std::string_view rule);
Result<MarkBySrc> ParseMarkBySrcRule(std::string_view rule);

// The modulus of the first HMARK rule of QEL_MARK_OUT_NEW; 0 without one.
// Error: "invalid number, <digits>".
Result<uint32_t> ParseHashCapacity(const std::vector<std::string>& rules);

// One fixed rule of the framework.
struct FrameworkRule {
  std::string_view table;
  std::string_view chain;
  std::string rule;
};
// The fixed rules in the order they are ensured, for one family and the
// hooks of the lines (LineHooks): a rule that names the devices is there
// once per hook, in the order of the hooks.
std::vector<FrameworkRule> FrameworkRules(int ipVersion, const std::vector<std::string>& hooks);
std::vector<FrameworkRule> FrameworkRules(int ipVersion, std::string_view hook);
// The user chains of each table, in the order they are created.
const std::vector<std::pair<std::string_view, std::string_view>>& FrameworkChains();

// Creates the missing chains and appends each missing fixed rule, in order,
// then removes the hooks of exact names that are no longer among the hooks
// (a port that is no longer a line must not be marked or masqueraded). The
// first failing append ends it, as in the set-up of a fresh host.
Result<> EnsureFramework(IptablesEditor& editor, const std::vector<std::string>& hooks);
Result<> EnsureFramework(IptablesEditor& editor, std::string_view hook);

// Whether the framework's output hook covers the device.
bool IsHooked(const IptablesEditor& editor, std::string_view device);

// Removes the jumps into the framework (for both patterns and every exact
// name it hooked in), then flushes and deletes its chains; missing pieces are
// skipped, and a chain that something else still jumps to is flushed but
// kept.
void RemoveFramework(IptablesEditor& editor);

// The distribution of the hash slots over the line marks.
struct HashSlotPlan {
  // Slot -> line mark as read from the chain, and as it should be.
  std::vector<std::optional<uint32_t>> current;
  std::vector<std::optional<uint32_t>> next;
  // Slots of rules beyond the capacity (left out).
  std::vector<uint32_t> beyondCapacity;
  // Hash marks handed out again, in the order they were handed out.
  std::vector<uint32_t> redistributed;
  // Line mark -> its hash marks before and after.
  std::map<uint32_t, std::vector<uint32_t>> before;
  std::map<uint32_t, std::vector<uint32_t>> after;
  // Most slots one line holds: ceil(capacity / lines).
  uint32_t bucketMax = 0;
  // No connected line: the chain is left as it is.
  bool noLine = false;
};

// Hands the capacity slots to the available line marks: a slot stays with
// its line while that line is available and within its share; the slots of
// missing lines, the surplus of lines over their share and empty slots go,
// one by one, to the line holding the fewest (the lowest mark among equals).
// In the end every line holds ceil(C/M) or floor(C/M) slots.
HashSlotPlan PlanHashSlots(uint32_t capacity, const std::set<uint32_t>& available,
                           const std::vector<HashMapEntry>& rules);

// The difference of two keyed rule sets: what to remove from the current set
// and what to add to reach the desired one. A rule whose value differs is
// removed and added again.
template <class K, class V>
struct KeyedDiff {
  std::vector<std::pair<K, V>> remove;
  std::vector<std::pair<K, V>> add;
};
template <class K, class V, class C>
KeyedDiff<K, V> DiffKeyed(const std::map<K, V, C>& current, const std::map<K, V, C>& desired) {
  KeyedDiff<K, V> d;
  std::vector<std::pair<K, V>> replace;
  for (const auto& [key, value] : current) {
    auto it = desired.find(key);
    if (it == desired.end()) {
      d.remove.emplace_back(key, value);
    } else if (!(it->second == value)) {
      d.remove.emplace_back(key, value);
      replace.emplace_back(key, it->second);
    }
  }
  d.add = std::move(replace);
  for (const auto& [key, value] : desired) {
    if (!current.contains(key)) d.add.emplace_back(key, value);
  }
  return d;
}

}  // namespace qel::flow
