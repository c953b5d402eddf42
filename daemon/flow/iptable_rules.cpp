/*
 * Keeps the iptables rules that spread new connections over several lines in step with the desired
 * lines, and removes them when there is nothing to balance. A job reads one family's listing into
 * an in-memory editor, records its changes there, has StablePlan confirm them with another
 * reading, and Apply then sends them as a restore batch. The deadline, the spent flag and the set
 * of cleared families live in MarkBalance, so the Check and Clear calls between BeginPass and
 * EndPass draw on one time budget. Outside such a pass each call starts its own budget.
 */
#include "flow/iptable_rules.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "flow/iptables_balance.h"
#include "flow/iptables_ruleset.h"
#include "util/cmd.h"
#include "util/ifname.h"
#include "util/counters.h"

namespace qel::flow {

namespace {

// The maintenance clean-up runs off the dispatch thread and may wait longer
// for a held table lock.
constexpr std::chrono::milliseconds CLEAN_ENVIRONMENT_BUDGET{30000};
constexpr std::string_view BUDGET_SPENT = "the time for iptables in this pass is spent";

// The program in the system directories, whatever the daemon's search path.
std::string Program(std::string_view name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string(name);
}

// Joins the trimmed stderr with either the runner's own error text or the exit status, for example
// "no chain, exit status 1". IsTimedOut searches this text, so the runner's wording must be kept
// in it.
Error RunError(const util::CmdResult& r) {
  return Error{fmt::format("{}, {}", util::TrimSpace(r.err), r.error ? r.error->text : std::string("exit status ") +
                                                                                              std::to_string(r.status))};
}

// Each hash brings its own leading space, so {16, 17} gives " 0x10 0x11" and an empty list gives
// an empty string.
std::string HashList(const std::vector<uint32_t>& hashes) {
  std::string s;
  for (uint32_t h : hashes) s += fmt::format(" {:#x}", h);
  return s;
}

std::string FullRule(std::string_view chain, std::string_view rule) { return fmt::format("-A {} {}", chain, rule); }

// Log lines held back until the changes they describe are the ones made.
class DeferredLog {
 public:
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Add(log::Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { Add(log::Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) { Add(log::Level::Debug, f, std::forward<A>(a)...); }
  // A null logger drops the lines; the maintenance clean-up relies on this to run silently.
  void Emit(const log::Logger* to) const {
    if (!to) return;
    for (const auto& [level, text] : lines_) to->Log(level, text);
  }

 private:
  template <class... A>
  void Add(log::Level level, fmt::format_string<A...> f, A&&... a) {
    // The level is tested and the text formatted when the line is added, so the arguments need not
    // outlive the call and a disabled level costs no formatting.
    if (log::Enabled(level)) lines_.emplace_back(level, fmt::format(f, std::forward<A>(a)...));
  }
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Logs the changes made since *from and moves it past them.
void LogOps(DeferredLog& log, const IptablesEditor& editor, size_t& from) {
  const auto& ops = editor.Ops();
  for (; from < ops.size(); ++from) log.Infof("iptables run: {}", editor.CommandLine(ops[from]));
}

// The changes one reading of the tables calls for, with their log.
struct Plan {
  // Plans are built with positional initialisers (editor, groups, log), so the order of these
  // members matters.
  IptablesEditor editor;
  // Where each part's changes begin (see Apply).
  std::vector<size_t> groups;
  // Travels with the plan so that a discarded reading takes its messages with it; only the plan
  // that is going to be applied has its log emitted.
  DeferredLog log;
};

// A listing taken while something else changes the tables can come back
// torn: iptables-nft may return a table's chains without their rules. Changes
// are therefore made only when two readings call for the same ones (of at
// most three); a reading that finds nothing to change is taken as it is.
// None when the readings never agree.
constexpr int PLAN_READINGS = 3;
// make is called up to three times and must start from a fresh listing each time, with no effect
// outside the plan it returns. A failed reading ends the attempt at once with its error, even if
// earlier readings succeeded.
template <class MakePlan>
Result<std::optional<Plan>> StablePlan(const MakePlan& make) {
  std::vector<Plan> plans;
  for (int reading = 0; reading < PLAN_READINGS; ++reading) {
    auto plan = make();
    if (!plan) return std::unexpected(plan.error());
    // The common case when the rules are already right: one listing and no second reading.
    if (plan->editor.OpCount() == 0) return std::optional<Plan>(std::move(*plan));
    // Compared with every earlier reading, not just the last one. If the readings call for changes
    // A, B, A, the third matches the first and is taken.
    for (const auto& earlier : plans) {
      if (earlier.editor.Ops() == plan->editor.Ops()) return std::optional<Plan>(std::move(*plan));
    }
    plans.push_back(std::move(*plan));
  }
  return std::optional<Plan>();
}

// The backend within the time left to a pass. A run that times out spends
// the rest: the table lock is held, and more runs would only wait for it.
class Budgeted {
 public:
  // The deadline is copied but spent is a reference to the caller's flag. A time-out noted here is
  // therefore seen by the next Budgeted made in the same pass, and the flag must outlive this
  // object.
  Budgeted(IptablesBackend& backend, std::chrono::steady_clock::time_point deadline, bool& spent)
      : backend_(backend), deadline_(deadline), spent_(spent) {}

  bool Spent() const { return spent_ || std::chrono::steady_clock::now() >= deadline_; }

  // Fails without starting a process when the time is used up.
  Result<std::string> Save(int ipVersion) {
    auto left = Left();
    if (!left) return std::unexpected(left.error());
    return Note(backend_.Save(ipVersion, *left));
  }
  Result<> Restore(int ipVersion, const std::string& batch) {
    auto left = Left();
    if (!left) return std::unexpected(left.error());
    return Note(backend_.Restore(ipVersion, batch, *left));
  }

 private:
  Result<std::chrono::milliseconds> Left() const {
    if (Spent()) return Fail(std::string(BUDGET_SPENT));
    // Rounded up, so a remainder of 0.4 ms becomes a 1 ms timeout instead of being cut to zero.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  }
  template <class R>
  R Note(R r) {
    // Only a time-out spends the budget. Any other failure, such as a refused batch, leaves the
    // remaining time for the retries in Apply.
    if (!r && IsTimedOut(r.error())) spent_ = true;
    return r;
  }

  IptablesBackend& backend_;
  std::chrono::steady_clock::time_point deadline_;
  bool& spent_;
};

// Reads the rule set of one family.
Result<IptablesEditor> ReadRules(Budgeted& backend, int ipVersion) {
  auto text = backend.Save(ipVersion);
  if (!text) return std::unexpected(text.error());
  auto tables = ParseIptablesSave(*text);
  if (!tables) return std::unexpected(tables.error());
  return IptablesEditor(ipVersion, std::move(*tables));
}

using Replan = std::function<Result<std::optional<Plan>>()>;

// Applies the changes in one batch. When it is refused, the rules are read
// again (replan): the legacy iptables commits table by table, so part of the
// batch may be in place, and a retry must add only what is still missing.
// Then each group of the new changes goes in a batch of its own, so one
// refused change does not hold back the others. A time-out ends the
// retries; what is left waits for the next pass.
void Apply(Budgeted& backend, const Plan& plan, const Replan& replan, const log::Logger* logger, uint64_t& batches) {
  const auto& ops = plan.editor.Ops();
  if (ops.empty()) return;
  const int v = plan.editor.IpVersion();
  // Tells whether to stop for lack of time, and logs it when so. It is asked before the new
  // readings and again before each group's batch.
  auto leftForLater = [&] {
    if (!backend.Spent()) return false;
    if (logger) logger->Errorf("iptables (ipv{}) took too long, the rest waits for the next pass", v);
    return true;
  };
  // Counted before the run, so refused batches are in the number too.
  ++batches;
  auto r = backend.Restore(v, RestoreBatch(ops));
  if (r) return;
  if (logger) logger->Errorf("iptables restore error: {}", r.error().text);
  // With at most one group there is nothing to split and a retry would only send the same changes
  // again. The plan for an invalid line list has no groups, so it also ends here.
  if (plan.groups.size() <= 1 || leftForLater()) return;
  auto fresh = replan();
  // Without a trustworthy new reading the old changes must not be sent again: some may already be
  // in place, and appending them twice would leave duplicate rules.
  if (!fresh || !*fresh) {
    if (logger) logger->Errorf("can not read iptables (ipv{}) again, retry at the next pass", v);
    return;
  }
  // Both the changes and the group starts come from the new plan. The old indexes do not fit it,
  // since changes already in place are gone from the list.
  const auto& again = (*fresh)->editor.Ops();
  const auto& groups = (*fresh)->groups;
  for (size_t g = 0; g < groups.size(); ++g) {
    // A group ends where the next one starts, and the last one at the end of the list. With starts
    // {0, 2, 2, 5} and 7 changes the parts are 0-1, none, 2-4 and 5-6; the empty one is skipped
    // below.
    size_t end = g + 1 < groups.size() ? groups[g + 1] : again.size();
    if (groups[g] >= end) continue;
    if (leftForLater()) return;
    std::vector<IptablesOp> part(again.begin() + static_cast<std::ptrdiff_t>(groups[g]),
                                 again.begin() + static_cast<std::ptrdiff_t>(end));
    ++batches;
    // A refused part is logged and the loop goes on with the next one.
    if (auto p = backend.Restore(v, RestoreBatch(part)); !p && logger) {
      logger->Errorf("iptables restore error: {}", p.error().text);
    }
  }
}

// The clean-up of one family, shared by Clear and the maintenance command.
// Only a failed listing is an error.
Result<> ClearFamily(Budgeted& backend, int ipVersion, const log::Logger* logger, uint64_t& batches) {
  // Also serves as the replan for Apply, so after a refusal only the framework rules still present
  // are planned for removal.
  auto make = [&]() -> Result<Plan> {
    auto editor = ReadRules(backend, ipVersion);
    if (!editor) return std::unexpected(editor.error());
    Plan p{std::move(*editor), {}, {}};
    RemoveFramework(p.editor);
    size_t logged = 0;
    LogOps(p.log, p.editor, logged);
    // Every change alone when the whole batch is refused: the clean-up goes
    // as far as it can.
    for (size_t i = 0; i < p.editor.OpCount(); ++i) p.groups.push_back(i);
    return p;
  };
  auto plan = StablePlan(make);
  if (!plan) return std::unexpected(plan.error());
  // Readings that disagree are not an error for the caller: nothing is changed and the call
  // succeeds.
  if (!*plan) {
    if (logger) logger->Errorf("iptables (ipv{}) keep changing while read, clear later", ipVersion);
    return {};
  }
  (*plan)->log.Emit(logger);
  Apply(backend, **plan, [&] { return StablePlan(make); }, logger, batches);
  return {};
}

// A line with no node in the real tree, or a node without attributes, counts as not connected.
bool Connected(const statetree::NodePtr& node, int ipVersion) {
  auto attrs = node ? node->AttrsView() : nullptr;
  if (!attrs) return false;
  return ipVersion == 6 ? attrs->IPv6Connected : attrs->IPv4Connected;
}

// A desired leaf with the line number it carries.
struct Line {
  std::string name;
  int number = 0;
  // Null when the device is not in the real state. Such a line still counts for the hooks and the
  // hash capacity, but gets no source or input mark rule and no hash slot.
  statetree::NodePtr real;
  bool vetoed4 = false;  // by the line probes
  bool vetoed6 = false;
};

// The marks of the lines that get hash slots, among the lines that may
// (eligible): the usable ones (connected, not vetoed); when none is, the
// connected ones; empty when none is connected (the map is kept as it is).
std::set<uint32_t> MapLines(const std::vector<Line>& lines, int ipVersion,
                            const std::function<bool(const Line&)>& eligible, DeferredLog& log) {
  std::set<uint32_t> usable, connected;
  for (const auto& line : lines) {
    if (!Connected(line.real, ipVersion) || !eligible(line)) continue;
    connected.insert(LineMark(line.number));
    if (!(ipVersion == 6 ? line.vetoed6 : line.vetoed4)) usable.insert(LineMark(line.number));
  }
  if (usable.empty() && !connected.empty())
    log.Infof("every connected line is vetoed by the line probes (ipv{}): the connected lines keep the map", ipVersion);
  return usable.empty() ? connected : usable;
}

// Works out the changes of one family on the editor only; nothing reaches the kernel until Apply.
// It holds references, so the log, the editor and the lines must outlive it. Every part compares
// first and records a change only where the rules differ, which lets StablePlan see an empty plan
// when all is in order.
class BalancePass {
 public:
  BalancePass(DeferredLog& logger, IptablesEditor& editor, int ipVersion, const std::vector<Line>& lines)
      : log_(logger), ed_(editor), v_(ipVersion), lines_(lines) {}

  Result<> Framework() {
    log_.Infof("Check flow balance framework (ipv{})...", v_);
    std::vector<std::string> devices;
    // All desired lines are hooked in, including those whose device is not there yet.
    for (const auto& line : lines_) devices.push_back(line.name);
    auto r = EnsureFramework(ed_, LineHooks(devices));
    if (!r) return Fail(fmt::format("check Environment Error: {}, exit status 1", r.error().text));
    return {};
  }

  // boundary() marks where the changes of the next part begin.
  Result<> OutputMark(const BalanceFeatures& features, const std::function<void()>& boundary) {
    log_.Infof("Check flow balance output mark (ipv{})...", v_);
    OutputMarkFilter(features);
    boundary();
    auto capacity = HashCapacity();
    if (!capacity) return std::unexpected(capacity.error());
    boundary();
    if (auto r = HashMarkMap(*capacity); !r) {
      return Fail(fmt::format("check output hash-mark map error: {}", r.error().text));
    }
    return {};
  }

  Result<> MarkOutBySrc() {
    log_.Infof("Check flow balance output mark by src ip (ipv{})...", v_);
    // Both sides are keyed by the last byte of the source address, which is derived from the line
    // number, so a line is compared with its own rule whatever the order in the chain.
    std::map<uint32_t, MarkBySrc> current, desired;
    // The rule text as listed, kept because a delete has to name the rule exactly as it stands in
    // the chain.
    std::map<uint32_t, std::string> listed;
    std::vector<std::string> extra;
    for (const auto& rule : ed_.Rules(TABLE_MANGLE, CHAIN_MARK_OUT_BY_SRC)) {
      auto r = ParseMarkBySrcRule(rule);
      if (!r) {
        log_.Errorf("parse error for line: {}, err: {}", FullRule(CHAIN_MARK_OUT_BY_SRC, rule), r.error().text);
        // A rule that does not parse is reported and left in the chain.
        continue;
      }
      // The first rule for a byte is the one compared with the desired state; later ones for the
      // same byte are surplus and are deleted whatever their mark.
      if (current.contains(r->SrcLastByte)) {
        extra.push_back(rule);
        continue;
      }
      current[r->SrcLastByte] = *r;
      listed[r->SrcLastByte] = rule;
    }
    for (const auto& line : lines_) {
      if (!line.real) continue;
      uint32_t byte = static_cast<uint32_t>(line.number) + SRC_LAST_BYTE_BASE;
      desired[byte] = MarkBySrc{byte, LineMark(line.number)};
    }
    if (log::Enabled(log::Level::Debug)) {
      log_.Debugf("  current mark out by src rules:");
      for (const auto& [k, r] : current) log_.Debugf("    src: x.x.x.{}, mark: {}", r.SrcLastByte, r.Mark);
      log_.Debugf("  desired mark out by src ules:");
      for (const auto& [k, r] : desired) log_.Debugf("    src: x.x.x.{}, mark: {}", r.SrcLastByte, r.Mark);
    }
    auto diff = DiffKeyed(current, desired);
    for (const auto& rule : extra) {
      // Can be used unchecked: only rules that parsed in the loop above are put in extra.
      auto r = ParseMarkBySrcRule(rule);
      log_.Infof("remove mark out by src rule: src suffix {}, mark {}", r->SrcLastByte, r->Mark);
      (void)ed_.Delete(TABLE_MANGLE, CHAIN_MARK_OUT_BY_SRC, rule);
    }
    // Removals come before additions, so a byte whose mark changes does not have its old rule
    // ahead of the new one.
    for (const auto& [key, r] : diff.remove) {
      log_.Infof("remove mark out by src rule: src suffix {}, mark {}", r.SrcLastByte, r.Mark);
      if (auto d = ed_.Delete(TABLE_MANGLE, CHAIN_MARK_OUT_BY_SRC, listed[key]); !d) {
        return Fail(fmt::format(
            "remove mark out by src rule error: can not remove mark out by src rule: src suffix {}, mark {}, error: {}",
            r.SrcLastByte, r.Mark, d.error().text));
      }
    }
    for (const auto& [key, r] : diff.add) {
      log_.Infof("add mark out by src rule: src suffix {}, mark {}", r.SrcLastByte, r.Mark);
      if (auto a = ed_.Append(TABLE_MANGLE, CHAIN_MARK_OUT_BY_SRC, MarkBySrcRule(r.SrcLastByte, r.Mark)); !a) {
        return Fail(fmt::format(
            "add line mark out by src rule error: can not add mark out by src rule: src suffix {}, mark {}, error: {}",
            r.SrcLastByte, r.Mark, a.error().text));
      }
    }
    return {};
  }

  // The hash map when the balance can not be built: only the lines that
  // are still as it was built for them (valid, connected, hooked in and
  // marked by their device as before) keep or get slots; with none, the map
  // is emptied and new connections follow the main table.
  void KeepUnchangedLines() {
    log_.Infof("Check output hash mark map (ipv{})...", v_);
    // The mark each device was given when the balance was last built, read back from the input
    // rules. The first rule of a device counts, as emplace ignores later ones.
    std::map<std::string, uint32_t, std::less<>> marked;
    for (const auto& rule : ed_.Rules(TABLE_MANGLE, CHAIN_MARK_IN_BY_LINE)) {
      if (auto r = ParseLineInMarkRule(rule)) marked.emplace(r->Device, r->Mark);
    }
    auto available = MapLines(
        lines_, v_,
        [&](const Line& line) {
          // A line renumbered from 2 to 5 still has a rule with LineMark(2), which differs from
          // LineMark(5), so it is not eligible. A device without a mark rule or without its hook
          // fails as well.
          auto m = marked.find(line.name);
          return m != marked.end() && m->second == LineMark(line.number) && IsHooked(ed_, line.name);
        },
        log_);
    // The capacity is taken from the chain and not from the number of lines, since this path must
    // not rebuild the hash rule and the map has to fit the one in force.
    auto capacity = ParseHashCapacity(ed_.Rules(TABLE_MANGLE, CHAIN_MARK_OUT_NEW));
    if (!capacity || *capacity == 0) return;
    std::vector<HashMapEntry> entries;
    for (const auto& rule : ed_.Rules(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP)) {
      if (auto r = ParseHashMapRule(rule)) entries.push_back(*r);
    }
    auto plan = PlanHashSlots(*capacity, available, entries);
    if (plan.noLine) {
      log_.Infof("no line left as the balance was built, hash map kept as it is");
      return;
    }
    // The size comparison catches rules that did not parse: they are missing from entries, so the
    // chain is rewritten even if the slots agree.
    bool same = plan.next == plan.current && entries.size() == ed_.Rules(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP).size();
    if (same) return;
    (void)ed_.Flush(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP);
    // One rule per hash, in slot order. Each slot below the capacity must hold a mark here, since
    // it is dereferenced without a check.
    for (uint32_t i = 0; i < *capacity; ++i) {
      (void)ed_.Append(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP, HashMapRule(HASH_MARK_BASE + i, *plan.next[i]));
    }
  }

  // Follows the same steps as MarkOutBySrc, keyed by device name: collect, set surplus rules
  // aside, compare, delete, then add.
  Result<> InputMark() {
    log_.Infof("Check flow balance input mark (ipv{})...", v_);
    log_.Infof("Check flow balance input mark lines (ipv{})...", v_);
    using ByName = std::map<std::string, LineInMark, statetree::SortedStringWithNumber>;
    // The map's comparator decides both which names are the same key and the order in which
    // changes are made. That order has to be the same in every reading, or StablePlan would find
    // no match.
    ByName current, desired;
    std::map<std::string, std::string, std::less<>> listed;
    std::vector<std::pair<LineInMark, std::string>> extra;
    for (const auto& rule : ed_.Rules(TABLE_MANGLE, CHAIN_MARK_IN_BY_LINE)) {
      auto r = ParseLineInMarkRule(rule);
      if (!r) {
        log_.Errorf("parse error for line: {}, err: {}", FullRule(CHAIN_MARK_IN_BY_LINE, rule), r.error().text);
        continue;
      }
      // A second rule for a device is surplus even when its mark is the right one.
      if (current.contains(r->Device)) {
        extra.emplace_back(*r, rule);
        continue;
      }
      current[r->Device] = *r;
      listed[r->Device] = rule;
    }
    for (const auto& line : lines_) {
      // Without a real device there is no desired rule for the line, so traffic is marked only for
      // lines that exist.
      if (!line.real) continue;
      desired[line.name] = LineInMark{line.name, LineMark(line.number)};
    }
    if (log::Enabled(log::Level::Debug)) {
      log_.Debugf("  current input line mark rules:");
      for (const auto& [k, r] : current) log_.Debugf("    dev: {}, mark: {}", r.Device, r.Mark);
      log_.Debugf("  desired input line mark rules:");
      for (const auto& [k, r] : desired) log_.Debugf("    dev: {}, mark: {}", r.Device, r.Mark);
    }
    auto diff = DiffKeyed(current, desired);
    for (const auto& [r, rule] : extra) {
      log_.Infof("remove line mark rule: dev {}, mark {}", r.Device, r.Mark);
      (void)ed_.Delete(TABLE_MANGLE, CHAIN_MARK_IN_BY_LINE, rule);
    }
    for (const auto& [key, r] : diff.remove) {
      log_.Infof("remove line mark rule: dev {}, mark {}", r.Device, r.Mark);
      if (auto d = ed_.Delete(TABLE_MANGLE, CHAIN_MARK_IN_BY_LINE, listed[key]); !d) {
        return Fail(fmt::format("remove line mark rule error: can not remove line mark rule: dev {}, mark {}, error: {}",
                                r.Device, r.Mark, d.error().text));
      }
    }
    // New rules go to the end of the chain, after the deletions, so an outdated rule of the same
    // device is gone by then.
    for (const auto& [key, r] : diff.add) {
      log_.Infof("add line mark rule: dev {}, mark {}", r.Device, r.Mark);
      if (auto a = ed_.Append(TABLE_MANGLE, CHAIN_MARK_IN_BY_LINE, LineInMarkRule(r.Device, r.Mark)); !a) {
        return Fail(fmt::format("add line mark rule error: can not add line mark rule: dev {}, mark {}, error: {}",
                                r.Device, r.Mark, a.error().text));
      }
    }
    return {};
  }

 private:
  // Each feature stands for one fixed rule in the filter chain and is handled on its own. Testing
  // for the rule first keeps a repeated check from appending a copy or deleting what is not there.
  void OutputMarkFilter(const BalanceFeatures& features) {
    log_.Infof("Check output mark filter (ipv{})...", v_);
    struct Feature {
      const char* name;
      bool on;
      std::string_view rule;
    };
    for (const Feature& f : {Feature{"tcp", features.tcp, FILTER_TCP_RULE}, Feature{"udp", features.udp, FILTER_UDP_RULE},
                             Feature{"dns", features.dns, FILTER_DNS_RULE}}) {
      if (f.on) {
        log_.Infof("enable {} balance...", f.name);
        if (!ed_.HasRule(TABLE_MANGLE, CHAIN_MARK_OUT_NEW_FILTER, f.rule)) {
          (void)ed_.Append(TABLE_MANGLE, CHAIN_MARK_OUT_NEW_FILTER, f.rule);
        }
      } else {
        log_.Infof("disable {} balance...", f.name);
        if (ed_.HasRule(TABLE_MANGLE, CHAIN_MARK_OUT_NEW_FILTER, f.rule)) {
          (void)ed_.Delete(TABLE_MANGLE, CHAIN_MARK_OUT_NEW_FILTER, f.rule);
        }
      }
    }
  }

  // Returns the capacity that holds after the recorded changes. It only grows: with a range of 4
  // and 3 lines it stays 4, and with 6 lines the chain is rewritten for 6. Shrinking would change
  // the hash of existing flows for no gain, as spare slots can be shared among the lines.
  Result<uint32_t> HashCapacity() {
    log_.Infof("Check output hash capacity (ipv{})...", v_);
    auto current = ParseHashCapacity(ed_.Rules(TABLE_MANGLE, CHAIN_MARK_OUT_NEW));
    if (!current) return Fail(fmt::format("can not get current session hash capaicty: {}", current.error().text));
    // Every desired line counts, connected or not, so a line that comes up later does not force a
    // new hash range.
    const auto desired = static_cast<uint32_t>(lines_.size());
    log_.Infof("current hash range: {}, desired range: {}", *current, desired);
    if (*current >= desired) return *current;
    log_.Infof("increase hash capacity from {} to {}", *current, desired);
    const std::string where = fmt::format("mangle:{}", CHAIN_MARK_OUT_NEW);
    // The chain is emptied and rebuilt as a whole, since the range is part of the hash rule
    // itself.
    if (auto r = ed_.Flush(TABLE_MANGLE, CHAIN_MARK_OUT_NEW); !r) {
      return Fail(fmt::format("can not flush iptable: {}, {}, exit status 1", where, r.error().text));
    }
    if (auto r = ed_.Insert(TABLE_MANGLE, CHAIN_MARK_OUT_NEW, 1, HmarkRule(desired)); !r) {
      return Fail(fmt::format("can not insert to iptable: {}:1, {}, exit status 1", where, r.error().text));
    }
    // Rules run from top to bottom, so the order is fixed: first the hash, then the map that turns
    // it into a line mark, then the save of the result.
    for (auto rule : {MARK_OUT_NEW_MAP_RULE, MARK_OUT_NEW_SAVE_RULE}) {
      if (auto r = ed_.Append(TABLE_MANGLE, CHAIN_MARK_OUT_NEW, rule); !r) {
        return Fail(fmt::format("can not add iptable rule, {}, exit status 1", r.error().text));
      }
    }
    return desired;
  }

  void LogMap(const char* marksTitle, const char* mapTitle, const std::map<uint32_t, std::vector<uint32_t>>& marks,
              const std::vector<std::optional<uint32_t>>& slots) {
    // Returns before the loops, so the lists are not formatted when debug output is off.
    if (!log::Enabled(log::Level::Debug)) return;
    log_.Debugf("{}", marksTitle);
    for (const auto& [mark, hashes] : marks) log_.Debugf("    mark:{:#x} hashs:{}", mark, HashList(hashes));
    log_.Debugf("{}", mapTitle);
    for (size_t i = 0; i < slots.size(); ++i) {
      // An empty slot is shown as 0xffffffff; this value is for the log only and goes into no
      // rule.
      log_.Debugf("    [{}]: hash {:#x} -> mark {:#x}", i, HASH_MARK_BASE + i, slots[i].value_or(0xffffffffu));
    }
  }

  Result<> HashMarkMap(uint32_t capacity) {
    log_.Infof("Check output hash mark map (ipv{})...", v_);
    // Every line is eligible here, in contrast to KeepUnchangedLines, because the other parts of
    // this pass bring the hooks and marks up to date.
    auto available = MapLines(lines_, v_, [](const Line&) { return true; }, log_);
    const auto& listing = ed_.Rules(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP);
    std::vector<HashMapEntry> entries;
    for (const auto& rule : listing) {
      auto r = ParseHashMapRule(rule);
      if (!r) {
        log_.Errorf("parse error for line: {}, err: {}", FullRule(CHAIN_MARK_OUT_HASH_LINE_MAP, rule),
                    r.error().text);
        // Not added to entries, so the sizes differ further down and the rewrite drops the
        // unreadable rule.
        continue;
      }
      entries.push_back(*r);
    }
    auto plan = PlanHashSlots(capacity, available, entries);
    for (uint32_t slot : plan.beyondCapacity) log_.Errorf("line-mark rule {} exceed the desired cap", slot);
    // Leaves before the flush, so the present map survives a moment in which no line is connected.
    if (plan.noLine) {
      log_.Infof("no available line mark for session hash, skip");
      return {};
    }
    LogMap("  current mark distrubtion on hashs:", "  current hash to line-mark map:", plan.before, plan.current);
    log_.Debugf("mark bucket max: {}", plan.bucketMax);
    log_.Debugf("redist hashs: [{}]", HashList(plan.redistributed));
    LogMap("  re-distributed mark on hashs:", "  re-distributed hash to line-mark map:", plan.after, plan.next);
    // Rewritten when a slot changes, and also when the chain holds anything
    // besides one rule per slot in slot order (a copy, a rule beyond the
    // capacity, a line that does not read).
    bool tidy = entries.size() == listing.size() && entries.size() == capacity;
    // With a capacity of 3 the entries must be HASH_MARK_BASE + 0, + 1 and + 2 in that order. The
    // tidy test in the loop condition also stops the loop from indexing entries when their number
    // is not the capacity.
    for (uint32_t i = 0; tidy && i < capacity; ++i) tidy = entries[i].HashMark == HASH_MARK_BASE + i;
    if (plan.next == plan.current && tidy) {
      log_.Infof("Output hash mark map is not changed");
      return {};
    }
    (void)ed_.Flush(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP);
    // The flush and all the appends belong to the same group of changes, so the map is not sent
    // half filled in a batch of its own.
    for (uint32_t i = 0; i < capacity; ++i) {
      auto rule = HashMapRule(HASH_MARK_BASE + i, *plan.next[i]);
      if (auto r = ed_.Append(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP, rule); !r) {
        return Fail(fmt::format("can not add iptable rule, {}, exit status 1", r.error().text));
      }
    }
    return {};
  }

  DeferredLog& log_;
  IptablesEditor& ed_;
  int v_;
  const std::vector<Line>& lines_;
};

}  // namespace

// Matches on the message text, so whatever builds or wraps an error on the way here has to keep
// the words "timed out".
bool IsTimedOut(const Error& e) { return e.text.find("timed out") != std::string::npos; }

Result<std::string> SystemIptables::Save(int ipVersion, std::chrono::milliseconds timeout) {
  // Counted before the run, so failed runs are included.
  ++processes_;
  auto r = util::RunArgv({Program(ipVersion == 6 ? "ip6tables-save" : "iptables-save")},
                         util::RunOptions{.timeout = timeout});
  if (!r.Ok()) return std::unexpected(RunError(r));
  return std::move(r.out);
}

Result<> SystemIptables::Restore(int ipVersion, const std::string& batch, std::chrono::milliseconds timeout) {
  ++processes_;
  util::CountUp(util::Counter::IptablesBatches);
  // --noflush keeps the rules the batch does not mention; without it the restore would empty every
  // table it names. -w given without seconds waits for the table lock without limit, so the run's
  // timeout is what ends the wait.
  auto r = util::RunArgv({Program(ipVersion == 6 ? "ip6tables-restore" : "iptables-restore"), "-w", "--noflush"},
                         util::RunOptions{.stdin_text = batch, .timeout = timeout});
  // Counts every failed run, time-outs included.
  if (!r.Ok()) util::CountUp(util::Counter::IptablesRefused);
  if (!r.Ok()) return std::unexpected(RunError(r));
  return {};
}

MarkBalance::MarkBalance(log::Logger logger) : MarkBalance(std::move(logger), std::make_shared<SystemIptables>()) {}

MarkBalance::MarkBalance(log::Logger logger, std::shared_ptr<IptablesBackend> backend)
    : logger_(std::move(logger)), backend_(std::move(backend)) {}

// Starts a new budget and forgets which families were cleared. It must run before a Budgeted is
// made, because that copies the deadline.
void MarkBalance::Begin(std::chrono::milliseconds budget) {
  deadline_ = std::chrono::steady_clock::now() + budget;
  spent_ = false;
  cleared_.clear();
}

// Until EndPass, Check and Clear leave the deadline alone and share this budget, and each family
// is cleared at most once successfully.
void MarkBalance::BeginPass(std::chrono::milliseconds budget) {
  Begin(budget);
  inPass_ = true;
}

// The deadline and the cleared set stay behind but do no harm: the next call outside a pass begins
// anew.
void MarkBalance::EndPass() { inPass_ = false; }

void MarkBalance::Check(int ipVersion, const statetree::StateTree& desire, const statetree::StateTree& real,
                        const BalanceFeatures& features, const report::LineUses* uses) {
  logger_.Infof("Check flow balance (ipv{})...", ipVersion);
  if (ipVersion != 4 && ipVersion != 6) {
    logger_.Errorf("can not check flow balance: bad ip version {}", ipVersion);
    return;
  }
  // A Check on its own gets a full budget. The Clear calls below then begin their own as well,
  // since inPass_ is still false.
  if (!inPass_) Begin(PASS_IPTABLES_BUDGET);
  // Both families are cleared whichever one was asked for. Within a pass, the Check of the other
  // family finds them in cleared_ and does not list the tables again.
  if (!features.Any()) {
    logger_.Infof("Flow balance is not enabled");
    (void)Clear(4);
    (void)Clear(6);
    return;
  }
  auto leaves = desire.GetLeaves();
  if (leaves.empty()) {
    // The lines are gone: so are their rules.
    logger_.Infof("can not check flow balance: no desired devices");
    (void)Clear(4);
    (void)Clear(6);
    return;
  }
  // Counts the leaves before they are validated, so two leaves of which one is invalid do not lead
  // to a clean-up but to the careful path below.
  if (leaves.size() == 1) {
    logger_.Infof("Only one desired line, clean all flow balance");
    (void)Clear(4);
    (void)Clear(6);
    return;
  }
  std::vector<Line> lines;
  // One bad leaf is enough to stop the full check, but the loop goes on so that lines holds all
  // the valid ones for KeepUnchangedLines. The last problem found is the one reported.
  std::optional<std::string> invalid;
  for (const auto& leaf : leaves) {
    // The name goes into rules; one that is no interface name stops the pass.
    if (!util::IsValidInterfaceName(leaf->Name())) {
      invalid = fmt::format("invalid device name: {}", leaf->Name());
      continue;
    }
    auto attrs = leaf->AttrsView();
    int number = attrs ? attrs->Number : 0;
    // Line marks and hash marks share one number space, with the hashes from HASH_MARK_BASE up. A
    // line mark in that range could be taken for a hash. The negative test comes first, before the
    // number is turned into a mark.
    if (number < 0 || LineMark(number) >= HASH_MARK_BASE) {
      invalid = fmt::format("invalid line number {} of {}", number, leaf->Name());
      continue;
    }
    Line line{leaf->Name(), number, real.FindNodeByName(leaf->Name())};
    // Without probe results, or without an entry for the line, the vetoes stay false and the line
    // counts as usable.
    if (uses) {
      if (auto u = uses->find(leaf->Name()); u != uses->end()) {
        line.vetoed4 = u->second.V4.Veto != report::LineVeto::None;
        line.vetoed6 = u->second.V6.Veto != report::LineVeto::None;
      }
    }
    lines.push_back(std::move(line));
  }
  // Used for the first readings, the batches and any new readings alike, so all of them together
  // stay within the deadline.
  Budgeted backend(*backend_, deadline_, spent_);
  if (invalid) {
    logger_.Errorf("can not check flow balance: {}", *invalid);
    // The rules stay as they are but for the hash map: no new connection
    // goes to a line that changed since the balance was built.
    auto make = [&]() -> Result<Plan> {
      auto editor = ReadRules(backend, ipVersion);
      if (!editor) return std::unexpected(editor.error());
      Plan p{std::move(*editor), {}, {}};
      // Without the map chain there is no balance to protect; the empty plan is accepted at once
      // and nothing is sent.
      if (!p.editor.HasChain(TABLE_MANGLE, CHAIN_MARK_OUT_HASH_LINE_MAP)) return p;
      BalancePass(p.log, p.editor, ipVersion, lines).KeepUnchangedLines();
      size_t logged = 0;
      LogOps(p.log, p.editor, logged);
      return p;
    };
    auto plan = StablePlan(make);
    if (!plan || !*plan) return;
    (*plan)->log.Emit(&logger_);
    Apply(backend, **plan, [&] { return StablePlan(make); }, &logger_, batches_);
    return;
  }

  // Run for each reading and again after a refused batch, so it starts from a new listing and
  // keeps everything it produces in the plan.
  auto make = [&]() -> Result<Plan> {
    auto editor = ReadRules(backend, ipVersion);
    if (!editor) return std::unexpected(editor.error());
    Plan p{std::move(*editor), {}, {}};
    BalancePass pass(p.log, p.editor, ipVersion, lines);
    // Where each part's changes begin: when the kernel refuses the whole
    // batch (a match or target it lacks), each part is tried on its own.
    auto boundary = [&] { p.groups.push_back(p.editor.OpCount()); };
    size_t logged = 0;
    // The part has already run when step is entered, so its messages come first, then its error,
    // then the commands it recorded. A failed part does not stop the following ones, and the
    // changes it had recorded stay in the plan.
    auto step = [&](Result<> r) {
      if (!r) p.log.Errorf("{}", r.error().text);
      LogOps(p.log, p.editor, logged);
    };
    // The starts are recorded in the order of the parts: framework, filter, hash capacity, hash
    // map, source marks, input marks. A part without changes gives two equal starts, which Apply
    // skips.
    boundary();
    step(pass.Framework());
    boundary();
    step(pass.OutputMark(features, boundary));
    boundary();
    step(pass.MarkOutBySrc());
    boundary();
    step(pass.InputMark());
    return p;
  };
  auto plan = StablePlan(make);
  if (!plan) {
    logger_.Errorf("can not read iptables (ipv{}): {}", ipVersion, plan.error().text);
    return;
  }
  if (!*plan) {
    logger_.Errorf("iptables (ipv{}) keep changing while read, check later", ipVersion);
    return;
  }
  (*plan)->log.Emit(&logger_);
  Apply(backend, **plan, [&] { return StablePlan(make); }, &logger_, batches_);
}

Result<void> MarkBalance::Clear(int ipVersion) {
  logger_.Infof("clear flow balance (ipv{})...", ipVersion);
  if (ipVersion != 4 && ipVersion != 6) return Fail("clear flow balance error: Bad IP Ver, must be 4 ro 6, exit status 1");
  // Begin also empties cleared_, so outside a pass every call does the work.
  if (!inPass_) {
    Begin(PASS_IPTABLES_BUDGET);
  } else if (cleared_.contains(ipVersion)) {
    return {};  // once a pass is enough
  }
  Budgeted backend(*backend_, deadline_, spent_);
  auto r = ClearFamily(backend, ipVersion, &logger_, batches_);
  if (!r) return Fail(fmt::format("clear flow balance error: {}", r.error().text));
  // Set once the listing was read, even if some changes were refused, so the family is not tried
  // again in this pass. After a failed listing it is not set, and a later Clear may try again.
  cleared_.insert(ipVersion);
  return {};
}

// Handles one family per call. A null or empty ipver means IPv4, and anything other than "4" or
// "6" is refused before the tables are read.
Result<void> CleanEnvironment(IptablesBackend& backend, const char* ipver) {
  std::string_view v = ipver ? ipver : "";
  int ipVersion = 0;
  if (v.empty() || v == "4") {
    ipVersion = 4;
  } else if (v == "6") {
    ipVersion = 6;
  } else {
    return Fail("clean up environment Error: Bad IP Ver, must be 4 ro 6, exit status 1");
  }
  uint64_t batches = 0;
  // Declared ahead of budgeted, which keeps a reference to it.
  bool spent = false;
  Budgeted budgeted(backend, std::chrono::steady_clock::now() + CLEAN_ENVIRONMENT_BUDGET, spent);
  // The null logger keeps the run silent; the result is the only report to the caller.
  auto r = ClearFamily(budgeted, ipVersion, nullptr, batches);
  if (!r) return Fail(fmt::format("clean up environment Error: {}", r.error().text));
  return {};
}

Result<void> CleanEnvironment() {
  SystemIptables backend;
  // getenv returns null when IPVER is not set, which selects IPv4.
  return CleanEnvironment(backend, std::getenv("IPVER"));
}

}  // namespace qel::flow
