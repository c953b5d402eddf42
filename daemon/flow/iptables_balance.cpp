/*
 * Turns line devices and line marks into iptables rule texts, reads such texts back into numbers,
 * and works out which line gets which hash slot. Device names become hooks first, and the hooks
 * give the fixed rules that set-up appends and removal deletes. Rule writers and readers form
 * pairs, so the wording of one has to change with the other. Nothing here runs iptables: edits go
 * to the IptablesEditor passed in, and the slot plan is only computed and returned.
 */
#include "flow/iptables_balance.h"

#include <algorithm>
#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "util/cmd.h"

namespace qel::flow {

namespace {

// Takes the digits without "0x", which the callers' regular expressions leave out. Empty text, a
// trailing character or a value over 32 bits is an error, so a mark is never silently cut short.
Result<uint32_t> ParseHex(const std::string& digits) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("invalid number, {}", digits));
  }
  return value;
}

}  // namespace

// Only the prefix counts: "wan0" and "wan0.5" both give "wan+", which iptables matches against
// every interface name beginning with "wan".
std::optional<std::string> InterfacePattern(std::string_view device) {
  if (device.starts_with("ppp")) return "ppp+";
  if (device.starts_with("wan")) return "wan+";
  return std::nullopt;
}

std::string HookOf(std::string_view device) {
  if (auto p = InterfacePattern(device)) return *p;
  return std::string(device);
}

// Many devices can share one hook, and a repeated hook would put the same jump into a chain twice.
// For example wan0, ppp1, wan3, eth1 give "wan+", "ppp+", "eth1".
std::vector<std::string> LineHooks(const std::vector<std::string>& devices) {
  std::vector<std::string> hooks;
  for (const auto& d : devices) {
    auto h = HookOf(d);
    if (std::find(hooks.begin(), hooks.end(), h) == hooks.end()) hooks.push_back(std::move(h));
  }
  return hooks;
}

namespace {

// Has to list the same patterns as InterfacePattern; one missing here would be tagged and then
// cleaned up like an exact name.
bool IsPattern(std::string_view hook) { return hook == "wan+" || hook == "ppp+"; }

// The matches after the device: the tag for an exact name.
std::string Tag(std::string_view hook) { return IsPattern(hook) ? "" : " " + std::string(HOOK_TAG); }

// The built-in chains the framework hooks into, and whether the rule is one
// of its tagged hooks.
bool IsTaggedHook(std::string_view chain, std::string_view rule) {
  if (!IsBuiltinChain(chain)) return false;
  // The tag must stand directly before the jump, the order in which FrameworkRules writes it. The
  // "QEL_" target is required too, so a rule that merely carries the same comment does not count.
  const std::string tag = " " + std::string(HOOK_TAG) + " -j QEL_";
  return rule.find(tag) != std::string_view::npos;
}

}  // namespace

// HMARK sets the mark to offset + hash % modulus: with capacity 256 a new connection gets a mark
// from 0x1010 to 0x110f. The fixed seed keeps the same addresses and ports on the same slot while
// the capacity is unchanged. ParseHashCapacity relies on the space after the modulus.
std::string HmarkRule(uint32_t capacity) {
  return fmt::format(
      "-m state --state NEW -j HMARK --hmark-src-prefix 32 --hmark-dst-prefix 32 --hmark-sport-mask 0xffff "
      "--hmark-dport-mask 0xffff --hmark-rnd 0xcafeface --hmark-mod {} --hmark-offset {}",
      capacity, HASH_MARK_BASE);
}

std::string HashMapRule(uint32_t hashMark, uint32_t lineMark) {
  return fmt::format("-m mark --mark {:#x}/0xffff -j MARK --set-xmark {:#x}/0xffff", hashMark, lineMark);
}

std::string LineInMarkRule(std::string_view device, uint32_t lineMark) {
  return fmt::format("-i {} -j MARK --set-xmark {:#x}/0xffff", device, lineMark);
}

std::string MarkBySrcRule(uint32_t srcLastByte, uint32_t lineMark) {
  return fmt::format("-m u32 --u32 \"0xc&0xff={:#x}\" -j MARK --set-xmark {:#x}/0xffff", srcLastByte, lineMark);
}

// The search may start anywhere in the rule and ignores the masks. A text of another shape and a
// number too large for 32 bits both fail, with different messages.
Result<HashMapEntry> ParseHashMapRule(std::string_view rule) {
  static const std::regex re("-m mark --mark 0x([0-9a-f]+)/.* -j MARK --set-xmark 0x([0-9a-f]+)/");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(rule.begin(), rule.end(), m, re)) return Fail("no hash map rule");
  auto hash = ParseHex(m[1].str());
  if (!hash) return std::unexpected(hash.error());
  auto mark = ParseHex(m[2].str());
  if (!mark) return std::unexpected(mark.error());
  return HashMapEntry{*hash, *mark};
}

Result<LineInMark> ParseLineInMarkRule(std::string_view rule) {
  // The device group takes everything up to the jump, so further matches after the name end up in
  // Device and make it differ from the plain name.
  static const std::regex re("-i (.+) -j MARK --set-xmark 0x([0-9a-f]+)/");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(rule.begin(), rule.end(), m, re)) return Fail("no line mark rule");
  auto mark = ParseHex(m[2].str());
  if (!mark) return std::unexpected(mark.error());
  return LineInMark{util::TrimSpace(m[1].str()), *mark};
}

Result<MarkBySrc> ParseMarkBySrcRule(std::string_view rule) {
  // Matches the quoted u32 expression exactly as MarkBySrcRule writes it; another offset, mask or
  // spelling is no match.
  static const std::regex re("--u32 \"0xc&0xff=0x([0-9a-f]+)\" -j MARK --set-xmark 0x([0-9a-f]+)/");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(rule.begin(), rule.end(), m, re)) return Fail("no mark by src rule");
  auto byte = ParseHex(m[1].str());
  if (!byte) return std::unexpected(byte.error());
  auto mark = ParseHex(m[2].str());
  if (!mark) return std::unexpected(mark.error());
  return MarkBySrc{*byte, *mark};
}

Result<uint32_t> ParseHashCapacity(const std::vector<std::string>& rules) {
  static const std::regex re("hmark-mod ([0-9]+) ");
  for (const auto& rule : rules) {
    std::smatch m;
    // The modulus is decimal, unlike the marks. Rules without it are skipped, and the first one
    // that has it decides, even if its number does not parse.
    if (!std::regex_search(rule, m, re)) continue;
    std::string digits = m[1].str();
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail(fmt::format("invalid number, {}", digits));
    }
    return value;
  }
  return 0u;
}

// Set-up and removal both walk this list, so a chain used in FrameworkRules has to be here to be
// created and deleted.
const std::vector<std::pair<std::string_view, std::string_view>>& FrameworkChains() {
  static const std::vector<std::pair<std::string_view, std::string_view>> chains = {
      {TABLE_NAT, CHAIN_SNAT},
      {TABLE_MANGLE, CHAIN_MARK_OUT},
      {TABLE_MANGLE, CHAIN_MARK_OUT_NEW},
      {TABLE_MANGLE, CHAIN_MARK_OUT_NEW_FILTER},
      {TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP},
      {TABLE_MANGLE, CHAIN_MARK_IN},
      {TABLE_MANGLE, CHAIN_MARK_IN_NEW},
      {TABLE_MANGLE, CHAIN_MARK_IN_NEW_FILTER},
      {TABLE_MANGLE, CHAIN_MARK_IN_BY_LINE},
      {TABLE_MANGLE, CHAIN_MARK_OUT_BY_SRC},
  };
  return chains;
}

// Order matters within a chain. An outgoing packet enters QEL_MARK_OUT: a new one goes through the
// filter chain to QEL_MARK_OUT_NEW, a later one gets its connection's mark back. The filter's,
// HMARK and per-line rules depend on features, capacity or lines and are not among these fixed
// ones.
std::vector<FrameworkRule> FrameworkRules(int ipVersion, const std::vector<std::string>& hooks) {
  std::vector<FrameworkRule> rules = {{TABLE_NAT, CHAIN_SNAT, "-j MASQUERADE"}};
  auto each = [&](std::string_view table, std::string_view chain, auto rule) {
    for (const auto& h : hooks) rules.push_back({table, chain, rule(h)});
  };
  each(TABLE_NAT, "POSTROUTING",
       [](const std::string& h) { return "-o " + h + " -m addrtype --src-type LOCAL" + Tag(h) + " -j QEL_SNAT"; });
  if (ipVersion == 4) {
    each(TABLE_NAT, "POSTROUTING",
         [](const std::string& h) { return "-s 172.20.0.0/14 -o " + h + Tag(h) + " -j QEL_SNAT"; });
  }
  each(TABLE_MANGLE, "OUTPUT", [](const std::string& h) { return "-o " + h + Tag(h) + " -j QEL_MARK_OUT"; });
  // "-g" does not come back to this chain, so a new packet skips the restore rule. In
  // QEL_MARK_OUT_NEW the map comes before the save: the other way round the connection would store
  // the hash mark, and its later packets would carry that instead of a line mark.
  std::vector<FrameworkRule> mangle = {
      {TABLE_MANGLE, CHAIN_MARK_OUT, "-m state --state NEW -g QEL_MARK_OUT_NEW_FILTER"},
      {TABLE_MANGLE, CHAIN_MARK_OUT,
       "-m state --state RELATED,ESTABLISHED -j CONNMARK --restore-mark --nfmask 0xffff --ctmask 0xffff"},
      {TABLE_MANGLE, CHAIN_MARK_OUT_NEW, std::string(MARK_OUT_NEW_MAP_RULE)},
      {TABLE_MANGLE, CHAIN_MARK_OUT_NEW, std::string(MARK_OUT_NEW_SAVE_RULE)},
  };
  rules.insert(rules.end(), mangle.begin(), mangle.end());
  each(TABLE_MANGLE, "INPUT", [](const std::string& h) { return "-i " + h + Tag(h) + " -j QEL_MARK_IN"; });
  // The arrival line's mark is set first and then saved in the connection. Replies count as
  // ESTABLISHED, so QEL_MARK_OUT restores that mark and they leave by the line the request came in
  // on.
  std::vector<FrameworkRule> in = {
      {TABLE_MANGLE, CHAIN_MARK_IN, "-m state --state NEW -g QEL_MARK_IN_NEW_FILTER"},
      {TABLE_MANGLE, CHAIN_MARK_IN_NEW_FILTER, "-p udp -g QEL_MARK_IN_NEW"},
      {TABLE_MANGLE, CHAIN_MARK_IN_NEW, "-j QEL_MARK_IN_BY_LINE"},
      {TABLE_MANGLE, CHAIN_MARK_IN_NEW,
       "-m state --state NEW -j CONNMARK --save-mark --nfmask 0xffff --ctmask 0xffff"},
  };
  rules.insert(rules.end(), in.begin(), in.end());
  each(TABLE_MANGLE, "FORWARD", [](const std::string& h) { return "-i " + h + Tag(h) + " -j QEL_MARK_IN"; });
  if (ipVersion == 4) {
    rules.push_back({TABLE_MANGLE, "PREROUTING", "-s 172.20.0.0/16 ! -d 172.16.0.0/12 -j QEL_MARK_OUT_BY_SRC"});
    rules.push_back({TABLE_MANGLE, "PREROUTING", "-s 172.21.0.0/16 ! -d 172.16.0.0/12 -j QEL_MARK_OUT"});
  }
  return rules;
}

std::vector<FrameworkRule> FrameworkRules(int ipVersion, std::string_view hook) {
  return FrameworkRules(ipVersion, std::vector<std::string>{std::string(hook)});
}

Result<> EnsureFramework(IptablesEditor& editor, const std::vector<std::string>& hooks) {
  // Chains before the rules of their group; creating every chain up front
  // gives the same tables, since a chain is only entered through the rules.
  for (const auto& [table, chain] : FrameworkChains()) {
    if (!editor.HasChain(table, chain)) {
      if (auto r = editor.NewChain(table, chain); !r) return r;
    }
  }
  const auto fixed = FrameworkRules(editor.IpVersion(), hooks);
  for (const auto& f : fixed) {
    if (editor.HasRule(f.table, f.chain, f.rule)) continue;
    if (auto r = editor.Append(f.table, f.chain, f.rule); !r) return r;
  }
  // Tagged hooks of devices that are no longer lines.
  for (std::string_view table : {TABLE_NAT, TABLE_MANGLE}) {
    for (const char* chain : {"POSTROUTING", "OUTPUT", "INPUT", "FORWARD"}) {
      std::vector<std::string> stale;
      for (const auto& rule : editor.Rules(table, chain)) {
        // Pattern hooks carry no tag, so "wan+" and "ppp+" rules stay even when the hooks no
        // longer name them.
        if (!IsTaggedHook(chain, rule)) continue;
        bool wanted = std::any_of(fixed.begin(), fixed.end(), [&](const FrameworkRule& f) {
          return f.table == table && f.chain == chain && RuleKey(f.rule) == RuleKey(rule);
        });
        if (!wanted) stale.push_back(rule);
      }
      // Deleted after the loop, because deleting would change the rule list being walked. A failed
      // delete does not fail the set-up.
      for (const auto& rule : stale) (void)editor.Delete(table, chain, rule);
    }
  }
  return {};
}

Result<> EnsureFramework(IptablesEditor& editor, std::string_view hook) {
  return EnsureFramework(editor, std::vector<std::string>{std::string(hook)});
}

// Asks for the mangle OUTPUT jump alone, on behalf of the device's other hooks; the text has to
// equal the one in FrameworkRules.
bool IsHooked(const IptablesEditor& editor, std::string_view device) {
  const std::string h = HookOf(device);
  return editor.HasRule(TABLE_MANGLE, "OUTPUT", "-o " + h + Tag(h) + " -j QEL_MARK_OUT");
}

// Jumps go before chains, since iptables refuses to delete a chain that is still referenced.
void RemoveFramework(IptablesEditor& editor) {
  for (std::string_view pattern : {"ppp+", "wan+"}) {
    for (const auto& fixed : FrameworkRules(editor.IpVersion(), pattern)) {
      // Rules inside the framework's own chains are left to the flush below. The PREROUTING rules
      // name no device, so the first pattern's round already removes them.
      if (!IsBuiltinChain(fixed.chain)) continue;
      // Every copy goes, as repeated clean-ups would remove them.
      while (editor.HasRule(fixed.table, fixed.chain, fixed.rule)) {
        (void)editor.Delete(fixed.table, fixed.chain, fixed.rule);
      }
    }
  }
  // The hooks of exact names, whichever devices they name.
  for (std::string_view table : {TABLE_NAT, TABLE_MANGLE}) {
    for (const char* chain : {"POSTROUTING", "OUTPUT", "INPUT", "FORWARD"}) {
      std::vector<std::string> tagged;
      for (const auto& rule : editor.Rules(table, chain)) {
        if (IsTaggedHook(chain, rule)) tagged.push_back(rule);
      }
      for (const auto& rule : tagged) (void)editor.Delete(table, chain, rule);
    }
  }
  // Flush all first, so that jumps between the framework's own chains do not
  // keep one of them alive; then delete what nothing else refers to.
  for (const auto& [table, chain] : FrameworkChains()) {
    if (editor.HasChain(table, chain)) (void)editor.Flush(table, chain);
  }
  for (const auto& [table, chain] : FrameworkChains()) {
    if (editor.HasChain(table, chain) && !editor.IsReferenced(table, chain)) (void)editor.DeleteChain(table, chain);
  }
}

// Example: 7 slots, marks 17, 18, 19, with slots 0-3 on 17 and 4-6 on 18. The share is 3, so 17
// gives up slot 3; only one line may hold 3, so 18 gives up slot 6. Both go to 19, which leaves 3,
// 2 and 2 slots, and only two slots changed line.
HashSlotPlan PlanHashSlots(uint32_t capacity, const std::set<uint32_t>& available,
                           const std::vector<HashMapEntry>& rules) {
  HashSlotPlan plan;
  plan.current.assign(capacity, std::nullopt);
  std::map<uint32_t, std::vector<uint32_t>> lists;
  // Creates an empty list for each available line, so a line without slots is counted and can
  // receive some.
  for (uint32_t mark : available) lists[mark];
  std::vector<uint32_t>& redist = plan.redistributed;
  std::vector<bool> seen(capacity, false);
  for (const auto& rule : rules) {
    // The lower bound is tested first because the unsigned subtraction would wrap below the base.
    if (rule.HashMark < HASH_MARK_BASE || rule.HashMark - HASH_MARK_BASE >= capacity) {
      plan.beyondCapacity.push_back(rule.HashMark - HASH_MARK_BASE);
      continue;
    }
    uint32_t slot = rule.HashMark - HASH_MARK_BASE;
    // A slot listed twice keeps its first line; the rewrite drops the copy.
    if (seen[slot]) continue;
    seen[slot] = true;
    plan.current[slot] = rule.LineMark;
    auto it = lists.find(rule.LineMark);
    if (it != lists.end()) {
      it->second.push_back(rule.HashMark);
    } else {
      redist.push_back(rule.HashMark);
    }
  }
  // From here on each slot is in exactly one place, a line's list or redist; the steps below only
  // move slots between them.
  for (uint32_t slot = 0; slot < capacity; ++slot) {
    if (!plan.current[slot]) redist.push_back(HASH_MARK_BASE + slot);
  }
  plan.before = lists;
  // Returning here also avoids dividing by zero lines below.
  if (lists.empty()) {
    plan.noLine = true;
    plan.next = plan.current;
    return plan;
  }
  const uint32_t lines = static_cast<uint32_t>(lists.size());
  const uint32_t bucket = (capacity + lines - 1) / lines;
  plan.bucketMax = bucket;
  // The slots listed first in the chain stay; the surplus is taken from the end.
  for (auto& [mark, hashes] : lists) {
    if (hashes.size() > bucket) {
      redist.insert(redist.end(), hashes.begin() + bucket, hashes.end());
      hashes.resize(bucket);
    }
  }
  // Only this many lines may keep the rounded-up share, the lowest marks first; other full lines
  // give back one slot. Shorter lists are already within the rounded-down share. With no remainder
  // the share is exact.
  uint32_t remainder = capacity % lines;
  if (remainder > 0) {
    uint32_t used = 0;
    for (auto& [mark, hashes] : lists) {
      if (hashes.size() != bucket) continue;
      if (used < remainder) {
        ++used;
      } else {
        redist.push_back(hashes.back());
        hashes.pop_back();
      }
    }
  }
  // Only the hashes not yet handed out are given away below; those that
  // stayed with their line are already in its list.
  for (uint32_t hash : redist) {
    auto shortest = lists.begin();
    for (auto it = lists.begin(); it != lists.end(); ++it) {
      // The strict comparison keeps the lowest mark on a tie, so the same input gives the same
      // plan.
      if (it->second.size() < shortest->second.size()) shortest = it;
    }
    shortest->second.push_back(hash);
  }
  // Every slot is filled by now, and rules outside the capacity were dropped above, so the index
  // stays in range.
  plan.next.assign(capacity, std::nullopt);
  for (const auto& [mark, hashes] : lists) {
    for (uint32_t hash : hashes) plan.next[hash - HASH_MARK_BASE] = mark;
  }
  plan.after = std::move(lists);
  return plan;
}

}  // namespace qel::flow
