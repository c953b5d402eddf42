#include "pkg/localapi/lines.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::localapi {

namespace {

struct Body {
  std::string text;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * n > DAEMON_STATUS_MAX_BYTES) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, size * n);
  return size * n;
}

}  // namespace

qel::Result<std::string> ReadDaemonStatus(const std::string& socket_path, std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return qel::Fail("the daemon's status cannot be read: no HTTP client");
  Body body;
  const std::string url = std::string("http://localhost") + DAEMON_STATUS_PATH;
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (body.too_large)
    return qel::Fail(fmt::format("the daemon's status is larger than {} bytes", DAEMON_STATUS_MAX_BYTES));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return qel::Fail(fmt::format("the daemon did not answer within {} ms ({})", timeout.count(), socket_path));
  if (rc != CURLE_OK)
    return qel::Fail(fmt::format("the daemon cannot be reached at {}: {}", socket_path, curl_easy_strerror(rc)));
  if (status != 200) {
    // The daemon's error envelope names the reason.
    auto j = nlohmann::json::parse(body.text, nullptr, false);
    std::string why = j.is_object() && j.contains("message") && j["message"].is_string()
                          ? j["message"].get<std::string>()
                          : fmt::format("HTTP status {}", status);
    return qel::Fail("the daemon refused its status: " + why);
  }
  return std::move(body.text);
}

namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

std::string Str(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

int Int(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// A number, or null for anything else (the prober writes null for no figure).
Out Number(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return nullptr;
  return it->get<double>();
}

std::string WithPrefix(const std::string& addr, int prefix) {
  if (addr.empty() || prefix <= 0) return addr;
  return addr + "/" + std::to_string(prefix);
}

// One history result as a strip character.
char StripMark(const Json& r) {
  if (!r.is_object()) return 'F';
  int checked = 0, connected = 0;
  for (auto [ok, reason, pub] : {std::array<const char*, 3>{"v4Connected", "v4FailReason", "v4PublicIP"},
                                 std::array<const char*, 3>{"v6Connected", "v6FailReason", "v6PublicIP"}}) {
    bool c = Flag(r, ok);
    if (c || !Str(r, reason).empty() || !Str(r, pub).empty()) ++checked;
    if (c) ++connected;
  }
  if (connected == 0) return 'F';
  return connected == checked ? 'C' : 'P';
}

Out History(const Json& history) {
  if (!history.is_array() || history.empty()) return nullptr;
  // The daemon lists the newest result first.
  const size_t n = std::min(history.size(), LINES_HISTORY_RESULTS);
  std::string strip(n, 'F');
  for (size_t i = 0; i < n; ++i) strip[n - 1 - i] = StripMark(history[i]);
  Out h;
  h["from"] = Str(history[n - 1], "time");
  h["to"] = Str(history[0], "time");
  h["results"] = std::move(strip);
  return h;
}

Out Family(const std::string& name, const Json& f) {
  Out o;
  o["family"] = name;
  o["state"] = Str(f, "state");
  o["since"] = Str(f, "since");
  const Json empty = Json::object();
  auto w = f.find("last5min");
  const Json& window = w != f.end() && w->is_object() ? *w : empty;
  o["rttMs"] = Number(window, "rttMedianMs");
  o["lossPct"] = Number(window, "lossPct");
  auto points = Out::array();
  if (auto h = f.find("hour"); h != f.end() && h->is_array()) {
    for (auto& p : *h) {
      if (!p.is_object()) continue;
      points.push_back(Out::array({Str(p, "t"), Number(p, "rttMs"), Number(p, "lossPct")}));
    }
  }
  o["hour"] = std::move(points);
  return o;
}

Out Probe(const Json& rec) {
  auto p = rec.find("probe");
  if (p == rec.end() || !p->is_object()) return nullptr;
  Out o;
  o["state"] = Str(*p, "state");
  o["since"] = Str(*p, "since");
  auto fams = Out::array();
  for (const char* name : {"ipv4", "ipv6"}) {
    auto f = p->find(name);
    if (f != p->end() && f->is_object()) fams.push_back(Family(name, *f));
  }
  o["families"] = std::move(fams);
  return o;
}

Out Line(const Json& rec) {
  Out o;
  const std::string device = Str(rec, "ifname");
  const std::string vlan = Str(rec, "vlanid");
  const bool connected = Flag(rec, "connected"), v6_connected = Flag(rec, "v6Connected");
  const Json empty = Json::array();
  auto h = rec.find("history");
  const Json& history = h != rec.end() ? *h : empty;
  o["number"] = Int(rec, "number");
  o["device"] = device;
  o["card"] = Str(rec, "cardName");
  o["vlan"] = vlan;
  o["kind"] = device.starts_with("ppp") ? "pppoe" : vlan.empty() ? "ethernet" : "vlan";
  o["disabled"] = Flag(rec, "disabled");
  o["connected"] = connected;
  o["enabledIPv6"] = Flag(rec, "enabledIPv6");
  o["v6Connected"] = v6_connected;
  o["ip"] = WithPrefix(Str(rec, "ip"), Int(rec, "v4Prefix"));
  o["v6IP"] = WithPrefix(Str(rec, "v6IP"), Int(rec, "v6Prefix"));
  o["publicIP"] = Str(rec, "publicIP");
  o["uptime"] = Str(rec, "uptime");
  // The dial failure the daemon names, else for a line not connected the
  // reason of its last check.
  std::string reason = Str(rec, "failedReason");
  if (reason.empty() && !connected && !v6_connected) {
    if (history.is_array() && !history.empty() && history[0].is_object()) {
      reason = Str(history[0], "v4FailReason");
      if (reason.empty()) reason = Str(history[0], "v6FailReason");
    }
    if (reason.empty() && Str(rec, "ip").empty() && Str(rec, "v6IP").empty()) reason = "no address";
  }
  o["reason"] = std::move(reason);
  o["probe"] = Probe(rec);
  o["history"] = History(history);
  return o;
}

}  // namespace

qel::Result<std::string> LinesViewJson(std::string_view status_body) {
  // The daemon's configuration is not needed and never passed on.
  Json::parser_callback_t skip = [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(event == Json::parse_event_t::key && depth == 2 && parsed == "Config");
  };
  Json j = Json::parse(status_body, skip, false);
  if (j.is_discarded() || !j.is_object()) return qel::Fail("the daemon's status is not JSON");
  if (auto code = j.find("code"); code != j.end() && code->is_number() && code->get<int>() != 0) {
    std::string why = Str(j, "message");
    return qel::Fail("the daemon refused its status: " + (why.empty() ? "error " + code->dump() : why));
  }
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return qel::Fail("the daemon's status has no data");
  auto lines = data->find("Lines");
  Out out;
  auto rows = Out::array();
  if (lines != data->end() && lines->is_array()) {
    for (auto& rec : *lines)
      if (rec.is_object()) rows.push_back(Line(rec));
  } else if (lines != data->end() && !lines->is_null()) {
    return qel::Fail("the daemon's status has no line list");
  }
  out["lines"] = std::move(rows);
  // Texts come from the kernel and the network: any byte may be in them.
  return out.dump(-1, ' ', false, Out::error_handler_t::replace);
}

}  // namespace corvane::localapi
