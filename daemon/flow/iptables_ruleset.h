#pragma once
// The iptables rule set of one address family held in memory: read from one
// iptables-save listing, changed by the same operations the iptables command
// offers (-N, -A, -I, -D, -F, -X), and written back as one
// iptables-restore --noflush batch that carries exactly those operations.
//
// Rules are kept in the text form iptables-save prints after "-A <chain> ",
// so a rule built by this daemon compares equal to its listing only when it
// is written in that form (the tests hold every rule text against a real
// listing).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qel::flow {

inline constexpr std::string_view TABLE_NAT = "nat";
inline constexpr std::string_view TABLE_MANGLE = "mangle";

// The chains the kernel gives every table; they exist even when a listing
// does not show the table yet (nftables creates tables on first use).
bool IsBuiltinChain(std::string_view chain);

struct IptablesTable {
  // Chain names in listing order.
  std::vector<std::string> chains;
  // Chain -> rule texts in chain order.
  std::map<std::string, std::vector<std::string>, std::less<>> rules;
};

// Table name -> table, as one listing shows them.
using IptablesTables = std::map<std::string, IptablesTable, std::less<>>;

// Parses iptables-save output: "*table", ":chain policy [p:b]", "-A chain
// rule", "COMMIT" and "#" comments. Blank lines are skipped. Anything else,
// a rule outside a table or of an undeclared chain, fails with the line.
Result<IptablesTables> ParseIptablesSave(std::string_view text);

// The form in which two rule texts compare: blanks collapsed, the implicit
// "-m tcp"/"-m udp" after "-p tcp"/"-p udp" dropped, and the state match
// written as the conntrack match some iptables versions print it as.
std::string RuleKey(std::string_view rule);

// One change: the table and the command as it appears in a batch ("-A
// QEL_SNAT -j MASQUERADE").
struct IptablesOp {
  std::string table;
  std::string line;
  bool operator==(const IptablesOp&) const = default;
};

// The rule set of one family with the changes made to it.
class IptablesEditor {
 public:
  IptablesEditor(int ipVersion, IptablesTables tables) : ipVersion_(ipVersion), tables_(std::move(tables)) {}

  int IpVersion() const { return ipVersion_; }

  bool HasChain(std::string_view table, std::string_view chain) const;
  // The rules of a chain; empty for a missing one.
  const std::vector<std::string>& Rules(std::string_view table, std::string_view chain) const;
  // Rules compare by RuleKey, so a rule matches its listing whichever of
  // the equivalent spellings the installed iptables prints.
  bool HasRule(std::string_view table, std::string_view chain, std::string_view rule) const;
  // Rules of the table, other than in chain itself, that jump or go to chain.
  bool IsReferenced(std::string_view table, std::string_view chain) const;

  // -N; fails when the chain exists.
  Result<> NewChain(std::string_view table, std::string_view chain);
  // -A
  Result<> Append(std::string_view table, std::string_view chain, std::string_view rule);
  // -I at 1-based position.
  Result<> Insert(std::string_view table, std::string_view chain, size_t position, std::string_view rule);
  // -D of the first equal rule (in the listing's own spelling); fails when
  // there is none.
  Result<> Delete(std::string_view table, std::string_view chain, std::string_view rule);
  // -F; flushing an empty chain records nothing.
  Result<> Flush(std::string_view table, std::string_view chain);
  // -X; the chain must be empty and unreferenced.
  Result<> DeleteChain(std::string_view table, std::string_view chain);

  // The rule set with the changes made.
  const IptablesTables& Tables() const { return tables_; }

  // The changes in the order they were made.
  const std::vector<IptablesOp>& Ops() const { return ops_; }
  size_t OpCount() const { return ops_.size(); }
  // The command line equivalent to one change, for logs:
  // "iptables -w -t mangle -A QEL_MARK_OUT -j ...".
  std::string CommandLine(const IptablesOp& op) const;

 private:
  IptablesTable& TableFor(std::string_view table);
  std::string Fault(std::string_view what) const;

  int ipVersion_;
  IptablesTables tables_;
  std::vector<IptablesOp> ops_;
};

// The batch for iptables-restore --noflush: one "*table ... COMMIT" section
// per table in the order of first change, each holding its changes in order.
// Empty when there is nothing to change.
std::string RestoreBatch(const std::vector<IptablesOp>& ops);
// A batch of the changes from index first on (the ones made after a point).
std::string RestoreBatch(const std::vector<IptablesOp>& ops, size_t first);

// "iptables" for 4, "ip6tables" for 6.
std::string_view IptablesProgram(int ipVersion);

}  // namespace qel::flow
