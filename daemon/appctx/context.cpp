/*
 * Turns the JSON text of the application configuration into a checked AppConfig and back, and
 * renders JSON values as plain text. Loading reads the file, parses it, decodes it key by key with
 * Take and then validates the whole record; the first failure ends it with a message. Saving goes
 * through ToJson, which leaves unset optional settings out. A setting given as 0 is stored as 0,
 * and for the prober Probe puts the defaults in later. CheckAppConfigOnHost stands apart because
 * it looks at the file system, which decoding and validation do not.
 */
#include "appctx/context.h"

#include <charconv>
#include <filesystem>
#include <cmath>
#include <limits>
#include <regex>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "util/io.h"
#include "util/json.h"
#include "util/logvalue.h"

namespace qel::appctx {
namespace {

using json = nlohmann::json;

// Reads key into out when present; a wrong type is the decoder's error.
template <class T>
Result<> Take(const json& j, const char* key, T& out) {
  // A missing key and an explicit null both leave out as it was, so the default of the AppConfig
  // member stands.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Integers are checked by hand because get<int>() would convert silently: 2.5 would become 2 and
  // true would become 1. Both are refused here, and so is 99999999999, which is above the largest
  // int.
  if constexpr (std::is_same_v<T, int>) {
    if (!it->is_number_integer() || *it < std::numeric_limits<int>::min() || *it > std::numeric_limits<int>::max())
      return Fail(fmt::format("json: cannot decode {} into key \"{}\" of type integer", it->type_name(), key));
    out = it->get<int>();
    return {};
  }
  // get<T>() throws on a wrong type, also for a list with an element that is not a string, as in
  // [1]. The catch turns that into a Result.
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    return Fail(fmt::format("json: cannot decode {} into key \"{}\" of type {}", it->type_name(), key,
                            std::is_same_v<T, bool>          ? "boolean"
                            : std::is_same_v<T, std::string> ? "string"
                                                             : "list of strings"));
  }
  return {};
}

// The difference between missing and 0 must survive, since ToJson and Probe rely on it: a missing
// key leaves out empty, 0 is stored as a set value. Being no template, this overload wins over the
// one above for std::optional<int>.
Result<> Take(const json& j, const char* key, std::optional<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  int v = 0;
  if (auto r = Take(j, key, v); !r) return r;
  out = v;
  return {};
}

// An optional setting where 0 means the default; others must lie in range.
Result<> CheckRange(const std::optional<int>& v, const char* key, int min, int max, const char* unit) {
  // Zero passes whatever min is; Probe later reads it as the default. With a range of 100 to
  // 10000, 0 and 100 pass and 99 does not.
  if (!v || *v == 0 || (*v >= min && *v <= max)) return {};
  return Fail(fmt::format("invalid {} value: {}, accepted {} to {} {}", key, *v, min, max, unit));
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsMacPair(const std::string& s) {
  // Only lower-case hex digits match, and regex_match needs the whole string to fit: "0a:fb"
  // passes, "AA:BB" and "aa:bb:cc" do not.
  static const std::regex re("^[0-9a-f]{2}:[0-9a-f]{2}$");
  return std::regex_match(s, re);
}

// Takes the shortest decimal digits that read back as the same double, then lays them out itself:
// plain notation for decimal exponents -4 to 5, scientific outside. 123456 stays "123456", 1234567
// becomes "1.234567e+06".
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // e.g. "-1.2345e+06"
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // A number with exponent exp has exp + 1 digits before the point. 100000 has the digits "1"
    // and exponent 5, so five zeros are added; 2.5 has the digits "25" and exponent 0, so the
    // point goes after the first.
    size_t intlen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intlen) {
      out = digits + std::string(intlen - digits.size(), '0');
    } else {
      out = digits.substr(0, intlen) + "." + digits.substr(intlen);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string GenericText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return FormatFloat(v.get<double>());
    case json::value_t::null: return "<nil>";
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += GenericText(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json keeps object keys sorted, so the text does not depend on the order in the
      // input: {"b":1,"a":2} gives "map[a:2 b:1]".
      for (auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + GenericText(e);
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

// The tests read these lines by index and exact text, including the spelling "LogReporturl", which
// differs from the JSON key "logReportUrl".
std::vector<std::string> AppConfig::Dump() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return {
      "marvixHost: " + MarvixHost,
      fmt::format("forceIPv6: {}", b(ForceIPv6)),
      fmt::format("enableAutoConf: {}", b(EnableAutoConf)),
      fmt::format("enableReport: {}", b(EnableReport)),
      fmt::format("enableReconcile: {}", b(EnableReconcile)),
      fmt::format("enableDebugLog: {}", b(EnableDebugLog)),
      fmt::format("enableTcpBalance: {}", b(EnableTcpBalance)),
      fmt::format("enableUdpBalance: {}", b(EnableUdpBalance)),
      fmt::format("enableDnsBalance: {}", b(EnableDnsBalance)),
      "balanceMode: " + BalanceMode,
      "macPrefix: " + MacPrefix,
      "macInfix: " + MacInfix,
      "LogReporturl: " + LogReportUrl,
      fmt::format("maxLines: {}", MaxLines),
  };
}

// Unlike Dump, the result holds both tokens, so it belongs in the configuration file and not in a
// log. The order of the assignments is the key order of a saved file.
nlohmann::ordered_json AppConfig::ToJson() const {
  nlohmann::ordered_json j;
  j["marvixHost"] = MarvixHost;
  j["marvixAuth"] = MarvixAuth;
  j["testV4Servers"] = TestV4Servers;
  j["testV6Servers"] = TestV6Servers;
  j["forceIPv6"] = ForceIPv6;
  j["enableAutoConf"] = EnableAutoConf;
  j["enableReport"] = EnableReport;
  j["enableReconcile"] = EnableReconcile;
  j["enableDebugLog"] = EnableDebugLog;
  j["enableTcpBalance"] = EnableTcpBalance;
  j["enableUdpBalance"] = EnableUdpBalance;
  j["enableDnsBalance"] = EnableDnsBalance;
  j["balanceMode"] = BalanceMode;
  j["macPrefix"] = MacPrefix;
  j["macInfix"] = MacInfix;
  j["logReportUrl"] = LogReportUrl;
  j["logReportAuth"] = LogReportAuth;
  j["maxLines"] = MaxLines;
  if (ConnCheckIntervalSec != 0) j["connCheckIntervalSec"] = ConnCheckIntervalSec;
  if (FlushDeadLineConns) j["flushDeadLineConns"] = true;
  // These conditions ask whether the optional is set, not whether it is nonzero, so
  // probeIntervalMs 0, which turns the prober off, is written back.
  if (ProbeIntervalMs) j["probeIntervalMs"] = *ProbeIntervalMs;
  if (ProbeTimeoutMs) j["probeTimeoutMs"] = *ProbeTimeoutMs;
  if (ProbeDownRounds) j["probeDownRounds"] = *ProbeDownRounds;
  if (ProbeHoldSec) j["probeHoldSec"] = *ProbeHoldSec;
  if (ProbeDegradedLossPct) j["probeDegradedLossPct"] = *ProbeDegradedLossPct;
  if (ProbeDegradedRttMs) j["probeDegradedRttMs"] = *ProbeDegradedRttMs;
  if (!ProbeTargets.empty()) j["probeTargets"] = ProbeTargets;
  if (!MetricsTextfile.empty()) j["metricsTextfile"] = MetricsTextfile;
  return j;
}

Result<AppConfig> ParseAppConfig(const std::string& text) {
  // Parsed quietly: the file holds tokens.
  auto parsed = util::ParseJsonQuietlySorted(text);
  if (!parsed) return std::unexpected(parsed.error());
  json j = std::move(*parsed);
  if (j.is_null()) j = json::object();
  if (!j.is_object()) return Fail(fmt::format("json: cannot decode {} into the configuration", j.type_name()));
  AppConfig c;
  Result<> r;
// Each use returns on the first wrong type, so with several bad keys the one listed first here is
// reported, whatever their order in the file.
#define TAKE(key, field) \
  if (r = Take(j, key, c.field); !r) return std::unexpected(r.error());
  TAKE("marvixHost", MarvixHost)
  TAKE("marvixAuth", MarvixAuth)
  TAKE("testV4Servers", TestV4Servers)
  TAKE("testV6Servers", TestV6Servers)
  TAKE("forceIPv6", ForceIPv6)
  TAKE("enableAutoConf", EnableAutoConf)
  TAKE("enableReport", EnableReport)
  TAKE("enableReconcile", EnableReconcile)
  TAKE("enableDebugLog", EnableDebugLog)
  TAKE("enableTcpBalance", EnableTcpBalance)
  TAKE("enableUdpBalance", EnableUdpBalance)
  TAKE("enableDnsBalance", EnableDnsBalance)
  TAKE("balanceMode", BalanceMode)
  TAKE("macPrefix", MacPrefix)
  TAKE("macInfix", MacInfix)
  TAKE("logReportUrl", LogReportUrl)
  TAKE("logReportAuth", LogReportAuth)
  TAKE("maxLines", MaxLines)
  TAKE("connCheckIntervalSec", ConnCheckIntervalSec)
  TAKE("flushDeadLineConns", FlushDeadLineConns)
  TAKE("probeIntervalMs", ProbeIntervalMs)
  TAKE("probeTimeoutMs", ProbeTimeoutMs)
  TAKE("probeDownRounds", ProbeDownRounds)
  TAKE("probeHoldSec", ProbeHoldSec)
  TAKE("probeDegradedLossPct", ProbeDegradedLossPct)
  TAKE("probeDegradedRttMs", ProbeDegradedRttMs)
  TAKE("probeTargets", ProbeTargets)
  TAKE("metricsTextfile", MetricsTextfile)
#undef TAKE
  if (auto v = ValidAppConfig(c); !v) return std::unexpected(v.error());
  return c;
}

// The first failed check decides the message, and the tests pin this order: an empty record
// reports auth, not host.
Result<> ValidAppConfig(const AppConfig& c) {
  if (c.MarvixAuth.empty()) return Fail("auth is invalid");
  if (c.MarvixHost.empty()) return Fail("marvix host is invalid");
  if (c.TestV4Servers.empty()) return Fail("IPv4 connectivity check server is empty");
  if (c.TestV6Servers.empty()) return Fail("IPv6 connectivity check server is empty");
  if (!c.MacPrefix.empty() && !IsMacPair(c.MacPrefix)) return Fail("invalid MacPrefix value");
  if (!c.MacInfix.empty() && c.MacInfix != "@parent" && !IsMacPair(c.MacInfix))
    return Fail("invalid MacInfix value");
  if (c.MaxLines < 0 || c.MaxLines > MAX_LINES_LIMIT) return Fail("invalid MaxLines value");
  if (c.ConnCheckIntervalSec != 0 &&
      (c.ConnCheckIntervalSec < CONN_CHECK_INTERVAL_MIN || c.ConnCheckIntervalSec > CONN_CHECK_INTERVAL_MAX))
    return Fail(fmt::format("invalid connCheckIntervalSec value: {}, accepted {} to {} seconds",
                            c.ConnCheckIntervalSec, CONN_CHECK_INTERVAL_MIN, CONN_CHECK_INTERVAL_MAX));
  // Checked apart from the other probe settings because 0 means off here and not the default, and
  // the message has to say so.
  if (c.ProbeIntervalMs && *c.ProbeIntervalMs != 0 &&
      (*c.ProbeIntervalMs < PROBE_INTERVAL_MIN_MS || *c.ProbeIntervalMs > PROBE_INTERVAL_MAX_MS))
    return Fail(fmt::format("invalid probeIntervalMs value: {}, accepted 0 (off) or {} to {} milliseconds",
                            *c.ProbeIntervalMs, PROBE_INTERVAL_MIN_MS, PROBE_INTERVAL_MAX_MS));
  Result<> r;
  if (r = CheckRange(c.ProbeTimeoutMs, "probeTimeoutMs", PROBE_TIMEOUT_MIN_MS, PROBE_TIMEOUT_MAX_MS, "milliseconds");
      !r)
    return r;
  if (r = CheckRange(c.ProbeDownRounds, "probeDownRounds", PROBE_DOWN_ROUNDS_MIN, PROBE_DOWN_ROUNDS_MAX, "rounds"); !r)
    return r;
  if (r = CheckRange(c.ProbeHoldSec, "probeHoldSec", PROBE_HOLD_MIN_SEC, PROBE_HOLD_MAX_SEC, "seconds"); !r) return r;
  if (r = CheckRange(c.ProbeDegradedLossPct, "probeDegradedLossPct", PROBE_DEGRADED_LOSS_MIN_PCT,
                     PROBE_DEGRADED_LOSS_MAX_PCT, "percent");
      !r)
    return r;
  if (r = CheckRange(c.ProbeDegradedRttMs, "probeDegradedRttMs", PROBE_DEGRADED_RTT_MIN_MS, PROBE_DEGRADED_RTT_MAX_MS,
                     "milliseconds");
      !r)
    return r;
  int v4 = 0, v6 = 0;
  for (const auto& t : c.ProbeTargets) {
    if (!IsIPLiteral(t)) return Fail(fmt::format("invalid probeTargets value: \"{}\", not an IP address", t));
    (t.find(':') == std::string::npos ? v4 : v6)++;
  }
  // The limit holds for each IP version on its own: eight IPv4 and eight IPv6 targets pass
  // together, nine of one kind do not.
  if (v4 > PROBE_TARGETS_MAX || v6 > PROBE_TARGETS_MAX)
    return Fail(fmt::format("invalid probeTargets value: at most {} addresses per IP version", PROBE_TARGETS_MAX));
  if (!c.MetricsTextfile.empty()) {
    const std::filesystem::path p(c.MetricsTextfile);
    if (!p.is_absolute())
      return Fail(fmt::format("invalid metricsTextfile value: \"{}\", not an absolute path",
                              util::LogValue(c.MetricsTextfile)));
    // A path has no filename when it ends in a slash. Without the slash a directory passes here,
    // and it takes CheckAppConfigOnHost to find it out.
    if (!p.has_filename())
      return Fail(fmt::format("invalid metricsTextfile value: \"{}\", a directory, not a file",
                              util::LogValue(c.MetricsTextfile)));
  }
  return {};
}

Result<> CheckAppConfigOnHost(const AppConfig& c) {
  if (c.MetricsTextfile.empty()) return {};
  const std::filesystem::path p(c.MetricsTextfile);
  std::error_code ec;
  // With an error_code argument is_directory does not throw, and a failed lookup reads as false. A
  // file that does not exist yet therefore passes here; only its parent must be there.
  if (std::filesystem::is_directory(p, ec))
    return Fail(fmt::format("invalid metricsTextfile value: \"{}\", a directory, not a file",
                            util::LogValue(c.MetricsTextfile)));
  if (!std::filesystem::is_directory(p.parent_path(), ec))
    return Fail(fmt::format("invalid metricsTextfile value: \"{}\", the directory {} does not exist",
                            util::LogValue(c.MetricsTextfile), util::LogValue(p.parent_path().string())));
  return {};
}

ProbeSettings AppConfig::Probe() const {
  ProbeSettings p;
  auto pick = [](const std::optional<int>& v, int& out) {
    if (v && *v != 0) out = *v;
  };
  // The interval bypasses pick, since its 0 means off and has to reach the prober: 0 stays 0, a
  // missing key gives 200.
  if (ProbeIntervalMs) p.IntervalMs = *ProbeIntervalMs;
  pick(ProbeTimeoutMs, p.TimeoutMs);
  pick(ProbeDownRounds, p.DownRounds);
  pick(ProbeHoldSec, p.HoldSec);
  pick(ProbeDegradedLossPct, p.DegradedLossPct);
  pick(ProbeDegradedRttMs, p.DegradedRttMs);
  p.Targets = ProbeTargets;
  return p;
}

Result<AppConfig> LoadAppConfig(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseAppConfig(*text);
}

Result<> SaveAppConfig(const AppConfig& c, const std::string& path) {
  // Writes the record as it is, without ValidAppConfig. A record changed in memory has to be valid
  // before this call, or the next LoadAppConfig refuses the file.
  return util::WriteFileAtomic(path, c.ToJson().dump(2), APP_CONFIG_MODE);
}

}  // namespace qel::appctx
