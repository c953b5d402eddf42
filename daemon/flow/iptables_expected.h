#pragma once
// Test data: the chains the mark-based balance builds, as "iptables -S
// <chain>" lists them (testdata/mark_balance_*.txt), and the reading of a
// live listing to hold against them. Header only; for tests.
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "util/cmd.h"

namespace qel::flow::testdata {

// (family, table, chain) -> listing lines.
using ChainListings = std::map<std::tuple<int, std::string, std::string>, std::vector<std::string>>;

// Reads the "== <family> <table> <chain>" sections of a test data file;
// "#" lines outside a listing are comments.
inline ChainListings ParseExpectedListings(const std::string& text) {
  ChainListings out;
  std::vector<std::string>* current = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("== ")) {
      std::istringstream head(line.substr(3));
      int family = 0;
      std::string table, chain;
      head >> family >> table >> chain;
      current = &out[{family, table, chain}];
    } else if (line.starts_with("#") || line.empty()) {
      continue;
    } else if (current) {
      current->push_back(line);
    }
  }
  return out;
}

// "iptables -S <chain>" of one table; for a built-in chain only the rules
// that lead into the balance's chains ("QEL_"), without the policy line.
inline std::vector<std::string> ListChain(int family, const std::string& table, const std::string& chain) {
  auto r = util::RunArgv({family == 6 ? "ip6tables" : "iptables", "-w", "-t", table, "-S", chain});
  std::vector<std::string> lines;
  if (!r.Ok()) return lines;
  const bool builtin = chain == "PREROUTING" || chain == "INPUT" || chain == "FORWARD" || chain == "OUTPUT" ||
                       chain == "POSTROUTING";
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (builtin && (line.starts_with("-P ") || line.find("QEL_") == std::string::npos)) continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qel::flow::testdata
