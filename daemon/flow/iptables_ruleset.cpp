/*
 * Turns an iptables-save listing into per-table chains and rule texts, lets an editor change that
 * copy, and renders the changes as batch text. Each successful edit updates the tables in memory
 * and appends one matching command to the op list, so later edits and queries see the earlier
 * ones; a refused edit records no op. RestoreBatch works from the op list alone, not by comparing
 * tables, so a change made without an op would never reach the output. Rule lookups try the exact
 * text first and then the normalised key from RuleKey. Nothing here runs a command.
 */
#include "flow/iptables_ruleset.h"

#include <algorithm>

#include <fmt/format.h>

namespace qel::flow {

namespace {

// Rules returns a reference, so a missing table or chain needs an empty vector that outlives the
// call. A caller holding this reference won't see rules added to that chain later.
const std::vector<std::string> NO_RULES;

// The next blank-separated word of line from pos on.
std::string_view NextWord(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  // An empty word means the end of the line. Otherwise pos is left just behind the word, so
  // repeated calls walk the rule.
  return line.substr(start, pos - start);
}

// The rule jumps ("-j") or goes ("-g") to chain.
bool Targets(std::string_view rule, std::string_view chain) {
  size_t pos = 0;
  std::string_view prev;
  for (;;) {
    std::string_view word = NextWord(rule, pos);
    if (word.empty()) return false;
    // Whole words are compared, so a jump to QEL_MARK_OUT_NEW does not count as one to
    // QEL_MARK_OUT.
    if ((prev == "-j" || prev == "-g") && word == chain) return true;
    prev = word;
  }
}

}  // namespace

bool IsBuiltinChain(std::string_view chain) {
  return chain == "PREROUTING" || chain == "INPUT" || chain == "FORWARD" || chain == "OUTPUT" ||
         chain == "POSTROUTING";
}

std::string_view IptablesProgram(int ipVersion) { return ipVersion == 6 ? "ip6tables" : "iptables"; }

Result<IptablesTables> ParseIptablesSave(std::string_view text) {
  IptablesTables tables;
  IptablesTable* current = nullptr;
  size_t start = 0;
  // With "<=", text ending in a newline yields one last empty line, which is skipped. When no
  // newline is found, end becomes text.size(), so start moves past it and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&] { return Fail(fmt::format("bad iptables listing line: {}", line)); };
    if (line.front() == '*') {
      std::string_view name = line.substr(1);
      if (name.empty()) return bad();
      // A table name that appears twice continues the same entry instead of replacing it.
      current = &tables[std::string(name)];
      continue;
    }
    if (line == "COMMIT") {
      if (current == nullptr) return bad();
      current = nullptr;
      continue;
    }
    if (current == nullptr) return bad();
    if (line.front() == ':') {
      size_t pos = 1;
      std::string_view chain = NextWord(line, pos);
      if (chain.empty()) return bad();
      // A repeated declaration is ignored, which keeps the name once in chains and leaves rules
      // already read in place. The policy and counters after the name are dropped.
      if (!current->rules.contains(chain)) {
        current->chains.emplace_back(chain);
        current->rules.emplace(std::string(chain), std::vector<std::string>{});
      }
      continue;
    }
    if (line.starts_with("-A ")) {
      size_t pos = 3;
      std::string_view chain = NextWord(line, pos);
      while (pos < line.size() && line[pos] == ' ') ++pos;
      auto it = current->rules.find(chain);
      // Built-in chains get no exception here, unlike in HasChain: the listing must declare a
      // chain with ":" before its first rule.
      if (chain.empty() || it == current->rules.end()) return bad();
      it->second.emplace_back(line.substr(pos));
      continue;
    }
    return bad();
  }
  // A listing cut off inside a table is refused, so callers don't take a partial rule set for the
  // whole one.
  if (current != nullptr) return Fail("bad iptables listing: table without COMMIT");
  return tables;
}

bool IptablesEditor::HasChain(std::string_view table, std::string_view chain) const {
  if (IsBuiltinChain(chain)) return true;
  auto t = tables_.find(table);
  return t != tables_.end() && t->second.rules.contains(chain);
}

const std::vector<std::string>& IptablesEditor::Rules(std::string_view table, std::string_view chain) const {
  auto t = tables_.find(table);
  if (t == tables_.end()) return NO_RULES;
  auto c = t->second.rules.find(chain);
  return c == t->second.rules.end() ? NO_RULES : c->second;
}

// Splits the rule into words and joins them again with single blanks, rewriting some on the way.
// "-p udp -m udp --dport 53" becomes "-p udp --dport 53", and "-m state --state NEW" becomes "-m
// conntrack --ctstate NEW". Option order still counts, so the same options in another order give a
// different key.
std::string RuleKey(std::string_view rule) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  for (;;) {
    std::string_view w = NextWord(rule, pos);
    if (w.empty()) break;
    words.push_back(w);
  }
  std::string key;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    // "-p udp -m udp" -> "-p udp"
    if (w == "-m" && i >= 2 && words[i - 2] == "-p" && i + 1 < words.size() && words[i + 1] == words[i - 1]) {
      ++i;
      continue;
    }
    // "-m state --state" -> "-m conntrack --ctstate"
    if (w == "state" && i >= 1 && words[i - 1] == "-m") w = "conntrack";
    if (w == "--state") w = "--ctstate";
    if (!key.empty()) key += ' ';
    key += w;
  }
  return key;
}

namespace {

// An exact match wins even when an equivalent spelling stands earlier in the chain; keys are built
// only when no exact text is found.
std::vector<std::string>::const_iterator FindRule(const std::vector<std::string>& rules, std::string_view rule) {
  auto exact = std::find(rules.begin(), rules.end(), rule);
  if (exact != rules.end()) return exact;
  const std::string key = RuleKey(rule);
  return std::find_if(rules.begin(), rules.end(), [&](const std::string& r) { return RuleKey(r) == key; });
}

}  // namespace

bool IptablesEditor::HasRule(std::string_view table, std::string_view chain, std::string_view rule) const {
  const auto& rules = Rules(table, chain);
  return FindRule(rules, rule) != rules.end();
}

// Looks in one table only, since iptables jumps cannot cross tables.
bool IptablesEditor::IsReferenced(std::string_view table, std::string_view chain) const {
  auto t = tables_.find(table);
  if (t == tables_.end()) return false;
  for (const auto& [name, rules] : t->second.rules) {
    if (name == chain) continue;
    for (const auto& rule : rules) {
      if (Targets(rule, chain)) return true;
    }
  }
  return false;
}

IptablesTable& IptablesEditor::TableFor(std::string_view table) {
  auto t = tables_.find(table);
  if (t == tables_.end()) t = tables_.emplace(std::string(table), IptablesTable{}).first;
  return t->second;
}

std::string IptablesEditor::Fault(std::string_view what) const {
  return fmt::format("{}: {}", IptablesProgram(ipVersion_), what);
}

// Built-in names are refused too, because HasChain reports them as present in any table.
Result<> IptablesEditor::NewChain(std::string_view table, std::string_view chain) {
  if (HasChain(table, chain)) return Fail(Fault("Chain already exists."));
  auto& t = TableFor(table);
  t.chains.emplace_back(chain);
  t.rules.emplace(std::string(chain), std::vector<std::string>{});
  ops_.push_back({std::string(table), fmt::format("-N {}", chain)});
  return {};
}

Result<> IptablesEditor::Append(std::string_view table, std::string_view chain, std::string_view rule) {
  if (!HasChain(table, chain)) return Fail(Fault("No chain/target/match by that name."));
  // For a built-in chain the listing did not show, this creates the entry in rules; chains is left
  // without it.
  TableFor(table).rules[std::string(chain)].emplace_back(rule);
  ops_.push_back({std::string(table), fmt::format("-A {} {}", chain, rule)});
  return {};
}

Result<> IptablesEditor::Insert(std::string_view table, std::string_view chain, size_t position,
                                std::string_view rule) {
  if (!HasChain(table, chain)) return Fail(Fault("No chain/target/match by that name."));
  auto& rules = TableFor(table).rules[std::string(chain)];
  // With three rules, positions 1 to 4 are accepted and 4 appends; an empty chain takes only 1.
  if (position < 1 || position > rules.size() + 1) return Fail(Fault("Index of insertion too big."));
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(position - 1), std::string(rule));
  ops_.push_back({std::string(table), fmt::format("-I {} {} {}", chain, position, rule)});
  return {};
}

Result<> IptablesEditor::Delete(std::string_view table, std::string_view chain, std::string_view rule) {
  if (!HasChain(table, chain)) return Fail(Fault("No chain/target/match by that name."));
  auto& rules = TableFor(table).rules[std::string(chain)];
  auto it = FindRule(rules, rule);
  if (it == rules.end()) return Fail(Fault("Bad rule (does a matching rule exist in that chain?)."));
  // The op must be recorded before the erase, which invalidates the iterator. It carries the
  // stored spelling, not the caller's.
  ops_.push_back({std::string(table), fmt::format("-D {} {}", chain, *it)});
  rules.erase(it);
  return {};
}

Result<> IptablesEditor::Flush(std::string_view table, std::string_view chain) {
  if (!HasChain(table, chain)) return Fail(Fault("No chain/target/match by that name."));
  auto& rules = TableFor(table).rules[std::string(chain)];
  if (rules.empty()) return {};
  rules.clear();
  ops_.push_back({std::string(table), fmt::format("-F {}", chain)});
  return {};
}

// Callers must first flush the chain and remove the jumps to it from other chains of the table, in
// either order.
Result<> IptablesEditor::DeleteChain(std::string_view table, std::string_view chain) {
  if (IsBuiltinChain(chain) || !HasChain(table, chain)) return Fail(Fault("No chain/target/match by that name."));
  auto& t = TableFor(table);
  auto it = t.rules.find(chain);
  if (!it->second.empty()) return Fail(Fault("Directory not empty."));
  if (IsReferenced(table, chain)) return Fail(Fault("Too many links."));
  t.rules.erase(it);
  std::erase(t.chains, chain);
  ops_.push_back({std::string(table), fmt::format("-X {}", chain)});
  return {};
}

std::string IptablesEditor::CommandLine(const IptablesOp& op) const {
  return fmt::format("{} -w -t {} {}", IptablesProgram(ipVersion_), op.table, op.line);
}

// Ops for mangle, nat, mangle give a "*mangle" section with both of its lines, then "*nat". Order
// is kept within a table but not between tables. If first is at or past the end, the batch is
// empty.
std::string RestoreBatch(const std::vector<IptablesOp>& ops, size_t first) {
  std::vector<std::string_view> order;
  for (size_t i = first; i < ops.size(); ++i) {
    if (std::find(order.begin(), order.end(), ops[i].table) == order.end()) order.push_back(ops[i].table);
  }
  std::string batch;
  for (auto table : order) {
    batch += fmt::format("*{}\n", table);
    for (size_t i = first; i < ops.size(); ++i) {
      if (ops[i].table == table) batch += ops[i].line + "\n";
    }
    batch += "COMMIT\n";
  }
  return batch;
}

std::string RestoreBatch(const std::vector<IptablesOp>& ops) { return RestoreBatch(ops, 0); }

}  // namespace qel::flow
