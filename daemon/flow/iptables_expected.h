#pragma once
// Test data: the chains the mark-based balance builds, as "iptables -S
// <chain>" lists them (testdata/mark_balance_*.txt), and the reading of a
// live listing to hold against them. Header only; for tests.
#include <cstdio>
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

// One line of the balance: its device and its number.
struct ExpectedLine {
  std::string device;
  int number = 0;
};

// The listings of every balance chain of one family, for lines that all
// exist in the real tree: the framework hooked in for the first line's
// pattern, the filter of the features in the order tcp, udp, dns (as a
// fresh set-up adds them), the hash rule with the capacity, slotMarks[i]
// the line mark of hash slot i, and the source and input rule of each line
// in the order given. Built from plain text, independently of the code
// under test; the 3-line test data file holds the same for three lines.
inline ChainListings ExpectedListings(int family, const std::vector<ExpectedLine>& lines, bool tcp, bool udp,
                                      bool dns, int capacity, const std::vector<int>& slotMarks) {
  auto hex = [](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return std::string(buf);
  };
  const std::string p = lines.front().device.starts_with("ppp") ? "ppp+" : "wan+";
  const std::string save = "-j CONNMARK --save-mark --nfmask 0xffff --ctmask 0xffff";
  ChainListings out;
  auto put = [&](const std::string& table, const std::string& chain, std::vector<std::string> rules) {
    out[{family, table, chain}] = std::move(rules);
  };
  put("nat", "QEL_SNAT", {"-N QEL_SNAT", "-A QEL_SNAT -j MASQUERADE"});
  std::vector<std::string> post = {"-A POSTROUTING -o " + p + " -m addrtype --src-type LOCAL -j QEL_SNAT"};
  if (family == 4) post.push_back("-A POSTROUTING -s 172.20.0.0/14 -o " + p + " -j QEL_SNAT");
  put("nat", "POSTROUTING", post);
  std::vector<std::string> pre;
  if (family == 4) {
    pre = {"-A PREROUTING -s 172.20.0.0/16 ! -d 172.16.0.0/12 -j QEL_MARK_OUT_BY_SRC",
           "-A PREROUTING -s 172.21.0.0/16 ! -d 172.16.0.0/12 -j QEL_MARK_OUT"};
  }
  put("mangle", "PREROUTING", pre);
  put("mangle", "INPUT", {"-A INPUT -i " + p + " -j QEL_MARK_IN"});
  put("mangle", "FORWARD", {"-A FORWARD -i " + p + " -j QEL_MARK_IN"});
  put("mangle", "OUTPUT", {"-A OUTPUT -o " + p + " -j QEL_MARK_OUT"});
  put("mangle", "QEL_MARK_OUT",
      {"-N QEL_MARK_OUT", "-A QEL_MARK_OUT -m state --state NEW -g QEL_MARK_OUT_NEW_FILTER",
       "-A QEL_MARK_OUT -m state --state RELATED,ESTABLISHED -j CONNMARK --restore-mark --nfmask 0xffff --ctmask 0xffff"});
  std::vector<std::string> filter = {"-N QEL_MARK_OUT_NEW_FILTER"};
  if (tcp) filter.push_back("-A QEL_MARK_OUT_NEW_FILTER -p tcp -g QEL_MARK_OUT_NEW");
  if (udp) filter.push_back("-A QEL_MARK_OUT_NEW_FILTER -p udp -g QEL_MARK_OUT_NEW");
  if (dns) filter.push_back("-A QEL_MARK_OUT_NEW_FILTER -p udp -m udp --dport 53 -g QEL_MARK_OUT_NEW");
  put("mangle", "QEL_MARK_OUT_NEW_FILTER", filter);
  put("mangle", "QEL_MARK_OUT_NEW",
      {"-N QEL_MARK_OUT_NEW",
       "-A QEL_MARK_OUT_NEW -m state --state NEW -j HMARK --hmark-src-prefix 32 --hmark-dst-prefix 32 "
       "--hmark-sport-mask 0xffff --hmark-dport-mask 0xffff --hmark-rnd 0xcafeface --hmark-mod " +
           std::to_string(capacity) + " --hmark-offset 4112",
       "-A QEL_MARK_OUT_NEW -j QEL_MARK_OUT_HASH_LINE_MAP", "-A QEL_MARK_OUT_NEW " + save});
  std::vector<std::string> map = {"-N QEL_MARK_OUT_HASH_LINE_MAP"};
  for (size_t i = 0; i < slotMarks.size(); ++i) {
    map.push_back("-A QEL_MARK_OUT_HASH_LINE_MAP -m mark --mark " + hex(0x1010 + static_cast<int>(i)) +
                  "/0xffff -j MARK --set-xmark " + hex(slotMarks[i]) + "/0xffff");
  }
  put("mangle", "QEL_MARK_OUT_HASH_LINE_MAP", map);
  put("mangle", "QEL_MARK_IN", {"-N QEL_MARK_IN", "-A QEL_MARK_IN -m state --state NEW -g QEL_MARK_IN_NEW_FILTER"});
  put("mangle", "QEL_MARK_IN_NEW_FILTER", {"-N QEL_MARK_IN_NEW_FILTER", "-A QEL_MARK_IN_NEW_FILTER -p udp -g QEL_MARK_IN_NEW"});
  put("mangle", "QEL_MARK_IN_NEW",
      {"-N QEL_MARK_IN_NEW", "-A QEL_MARK_IN_NEW -j QEL_MARK_IN_BY_LINE",
       "-A QEL_MARK_IN_NEW -m state --state NEW " + save});
  std::vector<std::string> in = {"-N QEL_MARK_IN_BY_LINE"};
  std::vector<std::string> src = {"-N QEL_MARK_OUT_BY_SRC"};
  for (const auto& l : lines) {
    in.push_back("-A QEL_MARK_IN_BY_LINE -i " + l.device + " -j MARK --set-xmark " + hex(l.number + 16) + "/0xffff");
    src.push_back("-A QEL_MARK_OUT_BY_SRC -m u32 --u32 \"0xc&0xff=" + hex(l.number + 2) +
                  "\" -j MARK --set-xmark " + hex(l.number + 16) + "/0xffff");
  }
  put("mangle", "QEL_MARK_IN_BY_LINE", in);
  put("mangle", "QEL_MARK_OUT_BY_SRC", src);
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
