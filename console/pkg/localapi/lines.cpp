/*
 * Fetches the daemon's line report over a Unix socket with libcurl and turns it either into the
 * page's JSON or into a set of device names. ReadDaemon only transports: it bounds time and size
 * and turns a failure into text. The two converters take the body as a plain string, check its
 * envelope through LinesOf, then read each record through small typed getters that give an empty
 * value for a missing or mistyped field. The page's records are built field by field, so a new
 * daemon field stays out of the view until Line or a helper copies it.
 */
#include "pkg/localapi/lines.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::localapi {

namespace {

// State shared with the write callback during one transfer. too_large tells a stop made by Collect
// apart from a failure of the connection.
struct Body {
  std::string text;
  size_t max = 0;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  // Tested before the append, so text never grows past max. With max 4194304 and 4190000 bytes
  // held, a chunk of 16384 would make 4206384 and is refused whole; an answer of exactly max bytes
  // still passes.
  if (body->text.size() + size * n > body->max) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, size * n);
  return size * n;
}

}  // namespace

qel::Result<std::string> ReadDaemon(const std::string& socket_path, const std::string& path,
                                    std::chrono::milliseconds timeout, size_t max_bytes) {
  // The global setup of libcurl must not run twice at the same time, and requests may come from
  // several threads, so the first caller does it and the others wait.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return qel::Fail("the daemon cannot be asked: no HTTP client");
  Body body;
  body.max = max_bytes;
  // The host only fills the URL and the Host header, as the connection goes to the socket. path
  // must start with a slash, or it would run into the host name.
  const std::string url = "http://localhost" + path;
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, connecting included. Zero would mean no limit to libcurl, so
  // timeout must be at least 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Must come before the checks of rc: a stop by Collect also sets a write error there, which
  // would be reported as a daemon that cannot be reached.
  if (body.too_large) return qel::Fail(fmt::format("the daemon's answer is larger than {} bytes", max_bytes));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return qel::Fail(fmt::format("the daemon did not answer within {} ms ({})", timeout.count(), socket_path));
  if (rc != CURLE_OK)
    return qel::Fail(fmt::format("the daemon cannot be reached at {}: {}", socket_path, curl_easy_strerror(rc)));
  if (status == 404) return qel::Fail("the daemon has no lines view (an older version)");
  if (status != 200) {
    // The daemon's error envelope names the reason.
    auto j = nlohmann::json::parse(body.text, nullptr, false);
    // A body that is not JSON parses to a discarded value instead of throwing; it is no object, so
    // the text falls back to the HTTP status.
    std::string why = j.is_object() && j.contains("message") && j["message"].is_string()
                          ? j["message"].get<std::string>()
                          : fmt::format("HTTP status {}", status);
    return qel::Fail("the daemon refused its lines view: " + why);
  }
  return std::move(body.text);
}

qel::Result<std::set<std::string>> ReadDaemonLineDevices(const std::string& socket_path,
                                                         std::chrono::milliseconds timeout) {
  auto body = ReadDaemon(socket_path, DAEMON_LINE_DEVICES_PATH, timeout);
  if (!body) return qel::Fail(body.error().text);
  return LineDevicesOfView(*body);
}

namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

// find gives end() on a JSON value that is not an object, so a null record reads as empty too;
// Line relies on this for a missing history.
std::string Str(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An address; the daemon writes "<nil>" for none.
std::string Addr(const Json& rec, const char* key) {
  std::string a = Str(rec, key);
  return a == "<nil>" ? std::string() : a;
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
  // A measured zero stays 0.0 and differs from null: a loss of 0 is a result, no loss figure is
  // not.
  return it->get<double>();
}

std::string WithPrefix(const std::string& addr, int prefix) {
  if (addr.empty() || prefix <= 0) return addr;
  return addr + "/" + std::to_string(prefix);
}

Out Family(const std::string& name, const Json& f) {
  Out o;
  o["family"] = name;
  o["state"] = Str(f, "state");
  o["since"] = Str(f, "since");
  const Json empty = Json::object();
  auto w = f.find("last5min");
  // Binds to the record or to empty without a copy, so empty has to live as long as window is
  // used.
  const Json& window = w != f.end() && w->is_object() ? *w : empty;
  o["rttMs"] = Number(window, "rttMedianMs");
  o["lossPct"] = Number(window, "lossPct");
  auto points = Out::array();
  if (auto h = f.find("hour"); h != f.end() && h->is_array()) {
    for (auto& p : *h) {
      if (!p.is_object()) continue;
      // Each point is a triple by position: {"t":"12:00","rttMs":8.5} becomes ["12:00",8.5,null],
      // so a missing figure keeps its place.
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

// Why the line probes hold the line out of use ("" when they do not), from
// the daemon's record of how the line is used.
std::string VetoText(const Json& rec) {
  auto u = rec.find("usage");
  if (u == rec.end() || !u->is_object()) return "";
  std::string out;
  // The order fixes the text: vetoes on both families read "IPv4: reason; IPv6: reason". The
  // daemon's vetoReason is preferred, and the veto value itself stands in when that is empty.
  for (const auto& [key, name] : {std::pair{"ipv4", "IPv4"}, std::pair{"ipv6", "IPv6"}}) {
    auto f = u->find(key);
    if (f == u->end() || !f->is_object()) continue;
    auto veto = f->find("veto");
    if (veto == f->end() || !veto->is_string()) continue;
    std::string why = Str(*f, "vetoReason");
    out += fmt::format("{}{}: {}", out.empty() ? "" : "; ", name, why.empty() ? veto->get<std::string>() : why);
  }
  return out.empty() ? "" : "held out by the line probes: " + out;
}

Out Line(const Json& rec) {
  Out o;
  const std::string device = Str(rec, "ifname");
  const std::string vlan = Str(rec, "vlanid");
  const bool connected = Flag(rec, "connected"), v6_connected = Flag(rec, "v6Connected");
  const Json none;
  auto h = rec.find("history");
  const Json& history = h != rec.end() && h->is_object() ? *h : none;
  const std::string strip = Str(history, "results");
  o["number"] = Int(rec, "number");
  o["device"] = device;
  o["card"] = Str(rec, "cardName");
  o["vlan"] = vlan;
  // The device name decides before the VLAN: ppp0 with vlanid "35" is "pppoe", eth1 with "35" is
  // "vlan", and eth1 without one is "ethernet".
  o["kind"] = device.starts_with("ppp") ? "pppoe" : vlan.empty() ? "ethernet" : "vlan";
  o["disabled"] = Flag(rec, "disabled");
  o["connected"] = connected;
  o["enabledIPv6"] = Flag(rec, "enabledIPv6");
  o["v6Connected"] = v6_connected;
  o["ip"] = WithPrefix(Addr(rec, "ip"), Int(rec, "v4Prefix"));
  o["v6IP"] = WithPrefix(Addr(rec, "v6IP"), Int(rec, "v6Prefix"));
  o["publicIP"] = Addr(rec, "publicIP");
  o["uptime"] = Str(rec, "uptime");
  // The dial failure the daemon names, else for a line not connected the
  // reason of its last check.
  std::string reason = Str(rec, "failedReason");
  // One connected family is enough to skip this step, so an old check result is not shown for a
  // line in use. "no address" is given only when both addresses are empty.
  if (reason.empty() && !connected && !v6_connected) {
    reason = Str(history, "lastReason");
    if (reason.empty() && Addr(rec, "ip").empty() && Addr(rec, "v6IP").empty()) reason = "no address";
  }
  // Comes last, so a veto by the probes never hides a dial or check failure, yet still explains a
  // connected line that is held out.
  if (reason.empty()) reason = VetoText(rec);
  o["reason"] = std::move(reason);
  o["probe"] = Probe(rec);
  if (!strip.empty()) {
    o["history"] = {{"from", Str(history, "from")}, {"to", Str(history, "to")}, {"results", strip}};
  } else {
    o["history"] = nullptr;
  }
  return o;
}

// The lines of the daemon's answer, or why there are none.
qel::Result<const Json*> LinesOf(const Json& j) {
  // Text that failed to parse also ends here, since the callers parse without exceptions and pass
  // on the discarded value.
  if (!j.is_object()) return qel::Fail("the daemon's lines view is not JSON");
  // An absent code counts as success. A code of 7 without a message gives "error 7".
  if (auto code = j.find("code"); code != j.end() && code->is_number() && code->get<int>() != 0) {
    std::string why = Str(j, "message");
    return qel::Fail("the daemon refused its lines view: " + (why.empty() ? "error " + code->dump() : why));
  }
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return qel::Fail("the daemon's lines view has no data");
  auto lines = data->find("lines");
  if (lines == data->end() || !lines->is_array()) return qel::Fail("the daemon's lines view has no line list");
  // Points into j, so the caller must keep the parsed document alive and unchanged while it uses
  // the list.
  return &*lines;
}

}  // namespace

qel::Result<std::string> LinesViewJson(std::string_view daemon_body) {
  Json j = Json::parse(daemon_body, nullptr, false);
  auto lines = LinesOf(j);
  if (!lines) return qel::Fail(lines.error().text);
  auto rows = Out::array();
  // A record that is not an object is left out and the other rows are still shown, whereas
  // LineDevicesOfView fails on one.
  for (auto& rec : **lines)
    if (rec.is_object()) rows.push_back(Line(rec));
  Out out;
  out["lines"] = std::move(rows);
  // Texts come from the kernel and the network: any byte may be in them.
  return out.dump(-1, ' ', false, Out::error_handler_t::replace);
}

qel::Result<std::set<std::string>> LineDevicesOfView(std::string_view daemon_body) {
  Json j = Json::parse(daemon_body, nullptr, false);
  auto lines = LinesOf(j);
  if (!lines) return qel::Fail(lines.error().text);
  std::set<std::string> out;
  for (auto& rec : **lines) {
    // Fails the whole look instead of skipping the record: a shorter set would pass for complete,
    // and the caller could take a line's device for one that is not a line.
    if (!rec.is_object()) return qel::Fail("a line of the daemon's lines view is not an object");
    for (const char* key : {"ifname", "cardName"})
      if (auto v = Str(rec, key); !v.empty()) out.insert(v);
    auto devs = rec.find("devices");
    // The devices list is optional, as the two names above are already in the set. With ifname
    // ppp0, cardName eth1 and devices [ppp0, eth1.35, eth1] the set holds three names.
    if (devs == rec.end()) continue;
    if (!devs->is_array()) return qel::Fail("a line's devices are not a list");
    for (auto& d : *devs)
      if (d.is_string() && !d.get_ref<const std::string&>().empty()) out.insert(d.get<std::string>());
  }
  return out;
}

}  // namespace corvane::localapi
