/*
 * Asks the running daemon for its line status and turns the answer into an aligned text table, or
 * passes the JSON through. StatusCommand makes the request, checks the answer's code and hands its
 * data to FormatStatusTable, which builds one row of strings per line, sorts the rows, measures
 * the columns and pads them. The helpers read single JSON fields and turn a missing or wrongly
 * typed one into an empty string, false or a dash, so a sparse record still fills its row. No
 * state is kept between calls.
 */
#include "cmd/qel-networkd/status_cmd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/http.h"

namespace qel::cmd {
namespace {

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  std::string s = it->get<std::string>();
  // "<nil>" arrives as the text of an absent address; made empty here, it ends up as a dash like a
  // missing field.
  return s == "<nil>" ? "" : s;
}

bool Flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string WithPrefix(const std::string& ip, const nlohmann::json& j, const char* prefixKey) {
  if (ip.empty()) return "";
  auto it = j.find(prefixKey);
  // Without an integer prefix the bare address is still worth showing, so only the suffix is
  // dropped.
  if (it == j.end() || !it->is_number_integer()) return ip;
  return fmt::format("{}/{}", ip, it->get<int>());
}

std::string Dash(std::string s) { return s.empty() ? "-" : s; }

// "up", "down", or "-" when the version has no address to test.
std::string Conn(bool hasAddress, bool connected) {
  if (!hasAddress) return "-";
  return connected ? "up" : "down";
}

// The line probes' columns: state, RTT median and loss over the last 10 s
// of the family that decides the line's state (IPv4 first), and the time of
// the last change; "-" when the line is not probed.
std::array<std::string, 4> ProbeColumns(const nlohmann::json& l) {
  std::array<std::string, 4> out{"-", "-", "-", "-"};
  auto p = l.find("probe");
  if (p == l.end() || !p->is_object()) return out;
  const std::string state = Text(*p, "state");
  out[0] = Dash(state);
  out[3] = Dash(Text(*p, "since"));
  const nlohmann::json* fam = nullptr;
  for (const char* key : {"ipv4", "ipv6"}) {
    auto f = p->find(key);
    if (f == p->end() || !f->is_object()) continue;
    // The first family present is taken, and IPv6 replaces IPv4 only when IPv4's state differs
    // from the line's and IPv6's matches it. With the line "down", IPv4 "up" and IPv6 "down", the
    // figures come from IPv6.
    if (!fam || (Text(*fam, "state") != state && Text(*f, "state") == state)) fam = &*f;
  }
  if (!fam) return out;
  auto last = fam->find("last10s");
  if (last == fam->end() || !last->is_object()) return out;
  auto num = [&](const char* key) -> std::string {
    auto v = last->find(key);
    // A null median fails the number test and gives a dash, while a real 0 is printed as "0.0".
    if (v == last->end() || !v->is_number()) return "-";
    return fmt::format("{:.1f}", v->get<double>());
  };
  out[1] = num("rttMedianMs");
  out[2] = num("lossPct");
  return out;
}

// How the line is used, from its "usage" record: per IP version the line
// probes' veto ("v4:down", "v6:degraded") or their distrust after a passing
// check overrode them ("v4:distrusted"); "-" when neither.
std::string VetoColumn(const nlohmann::json& l) {
  auto u = l.find("usage");
  if (u == l.end() || !u->is_object()) return "-";
  std::string out;
  for (const auto& [key, tag] : {std::pair{"ipv4", "v4"}, std::pair{"ipv6", "v6"}}) {
    auto f = u->find(key);
    if (f == u->end() || !f->is_object()) continue;
    // A null veto reads as empty, and only then is the distrust flag looked at, so a veto hides
    // the distrust. Vetoes on both versions join as "v4:down,v6:degraded".
    std::string what = Text(*f, "veto");
    if (what.empty() && Flag(*f, "distrusted")) what = "distrusted";
    if (what.empty()) continue;
    out += fmt::format("{}{}:{}", out.empty() ? "" : ",", tag, what);
  }
  return Dash(out);
}

}  // namespace

std::string FormatStatusTable(const nlohmann::json& status) {
  using Row = std::array<std::string, 16>;
  std::vector<Row> rows;
  rows.push_back({"NUM", "DEVICE", "CARD", "IPV4", "IPV6", "GATEWAY", "V4", "V6", "PUBLIC", "UPTIME", "PROBE",
                  "RTT_MS", "LOSS_%", "PROBE_SINCE", "VETO", "REASON"});
  auto lines = status.find("Lines");
  if (lines != status.end() && lines->is_array()) {
    for (const auto& l : *lines) {
      if (!l.is_object()) continue;
      const std::string v4 = Text(l, "ip"), v6 = Text(l, "v6IP");
      // The gateway follows the address family: a line with an IPv4 address but no IPv4 gateway
      // shows a dash even if it has an IPv6 one.
      std::string gateway = !v4.empty() ? Text(l, "gateway4") : Text(l, "gateway6");
      // The IPv4 public address, else the IPv6 one of the newest check.
      std::string publicIP = v4.empty() ? "" : Text(l, "publicIP");
      if (publicIP.empty()) {
        auto h = l.find("history");
        if (h != l.end() && h->is_array() && !h->empty() && h->front().is_object())
          publicIP = Text(h->front(), v4.empty() ? "v6PublicIP" : "v4PublicIP");
      }
      auto number = l.find("number");
      auto probe = ProbeColumns(l);
      // A row without an integer number gets "?", which the sort key below cannot parse.
      rows.push_back({number != l.end() && number->is_number_integer() ? std::to_string(number->get<int>()) : "?",
                      Dash(Text(l, "ifname")), Dash(Text(l, "cardName")), Dash(WithPrefix(v4, l, "v4Prefix")),
                      Dash(WithPrefix(v6, l, "v6Prefix")), Dash(gateway), Conn(!v4.empty(), Flag(l, "connected")),
                      Conn(!v6.empty(), Flag(l, "v6Connected")), Dash(publicIP), Dash(Text(l, "uptime")),
                      probe[0], probe[1], probe[2], probe[3], VetoColumn(l), Dash(Text(l, "failedReason"))});
    }
  }
  // By line number, as the lines are numbered; the daemon lists them by tree
  // order. Rows without a number go last.
  auto key = [](const Row& r) {
    int n = 0;
    auto [p, ec] = std::from_chars(r[0].data(), r[0].data() + r[0].size(), n);
    // The whole cell must parse as a number; "?" gives the largest int and so sorts behind the
    // numbered rows.
    return ec == std::errc() && p == r[0].data() + r[0].size() ? n : std::numeric_limits<int>::max();
  };
  // The header is row 0 and stays out of the sort. Being stable, the sort leaves rows with equal
  // keys in the daemon's order.
  std::stable_sort(rows.begin() + 1, rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
  std::array<size_t, std::tuple_size_v<Row>> width{};
  // Widths count bytes, header included. The free-text reason is the last column and gets no
  // padding, so non-ASCII text in it can not shift the others.
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

Result<std::string> StatusCommand(bool json, const std::string& socketPath) {
  util::HttpRequest req;
  req.Url = "http://localhost/report/status";
  req.UnixSocket = socketPath;
  req.Timeout = STATUS_CMD_TIMEOUT;
  req.MaxBodyBytes = 64 * 1024 * 1024;
  auto answer = util::HttpDo(req);
  if (!answer) return Fail(fmt::format("can not reach qel-networkd on {}: is it running?", socketPath));
  if (answer->Status == 404) return Fail("qel-networkd does not serve the line status yet: try again shortly");
  // With exceptions off, bad JSON comes back as a discarded value, which the next test turns into
  // an error.
  auto body = nlohmann::json::parse(answer->Body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return Fail(fmt::format("qel-networkd answered {} with a body that is not JSON", answer->StatusText));
  // An answer without a code counts as -1, that is, as a failure.
  if (body.value("code", -1) != 0) {
    std::string message = body.contains("message") && body["message"].is_string() ? body["message"].get<std::string>() : "";
    return Fail(fmt::format("qel-networkd: {}", message.empty() ? answer->StatusText : message));
  }
  // This comes after the code check, so a failure the daemon reports is an error with json too,
  // not output.
  if (json) return answer->Body + "\n";
  auto data = body.find("data");
  // Without data the table is the header alone.
  return FormatStatusTable(data != body.end() ? *data : nlohmann::json::object());
}

}  // namespace qel::cmd
