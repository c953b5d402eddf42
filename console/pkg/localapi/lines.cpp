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
  // Some 17 MB for 64 lines with full histories: large reads.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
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
  const Json none;
  auto h = rec.find("history");
  const Json& history = h != rec.end() && h->is_object() ? *h : none;
  o["number"] = Int(rec, "number");
  o["device"] = device;
  o["card"] = Str(rec, "cardName");
  o["vlan"] = vlan;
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
  if (reason.empty() && !connected && !v6_connected) {
    reason = Str(history, "lastReason");
    if (reason.empty() && Addr(rec, "ip").empty() && Addr(rec, "v6IP").empty()) reason = "no address";
  }
  o["reason"] = std::move(reason);
  o["probe"] = Probe(rec);
  if (history.is_object()) {
    o["history"] = {{"from", Str(history, "from")}, {"to", Str(history, "to")}, {"results", Str(history, "results")}};
  } else {
    o["history"] = nullptr;
  }
  return o;
}

// Reads the daemon's status into a tree, but for what the view never
// needs: the configuration is skipped, and each line's history (1440
// results of a full day) is condensed while it is read into
// {"from", "to", "results" (the strip), "lastReason"}, so no tree of the
// results is ever built.
class StatusReader final : public nlohmann::json_sax<Json> {
 public:
  Json& Root() { return root_; }

  bool null() override { return Value(nullptr); }
  bool boolean(bool v) override {
    if (InResult()) {
      if (key_ == "v4Connected") result_.v4 = v;
      else if (key_ == "v6Connected") result_.v6 = v;
      return true;
    }
    return Value(v);
  }
  bool number_integer(number_integer_t v) override { return Value(v); }
  bool number_unsigned(number_unsigned_t v) override { return Value(v); }
  bool number_float(number_float_t v, const string_t&) override { return Value(v); }
  bool binary(binary_t&) override { return Value(nullptr); }
  bool string(string_t& v) override {
    if (InResult()) {
      if (key_ == "time") result_.time = std::move(v);
      else if (key_ == "v4FailReason") result_.v4_reason = std::move(v);
      else if (key_ == "v6FailReason") result_.v6_reason = std::move(v);
      else if (key_ == "v4PublicIP") result_.v4_public = !v.empty() && v != "<nil>";
      else if (key_ == "v6PublicIP") result_.v6_public = !v.empty() && v != "<nil>";
      return true;
    }
    return Value(std::move(v));
  }
  bool start_object(std::size_t) override {
    if (skip_ || history_) {
      ++depth_;
      if (history_ && depth_ == history_depth_ + 1) result_ = {};
      return true;
    }
    return Open(Json::object());
  }
  bool end_object() override {
    if (skip_ || history_) {
      if (history_ && depth_ == history_depth_ + 1) AddResult();
      return Close();
    }
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ || history_) {
      ++depth_;
      return true;
    }
    // A line's history: the value of "history" in an object of data.Lines.
    if (stack_.size() == 4 && key_ == "history") {
      history_ = true;
      history_depth_ = ++depth_;
      strip_.clear();
      from_.clear();
      to_.clear();
      last_reason_.clear();
      return true;
    }
    return Open(Json::array());
  }
  bool end_array() override {
    if (skip_ || history_) {
      if (history_ && depth_ == history_depth_) {
        history_ = false;
        --depth_;
        key_ = "history";  // the results' keys came since
        if (strip_.empty()) return Value(nullptr);
        std::reverse(strip_.begin(), strip_.end());  // oldest first
        return Value(Json{{"from", from_}, {"to", to_}, {"results", strip_}, {"lastReason", last_reason_}});
      }
      return Close();
    }
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    // The daemon's configuration, in data, is never read.
    if (!skip_ && !history_ && stack_.size() == 2 && key_ == "Config") {
      skip_ = true;
      skip_depth_ = depth_;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Result {
    std::string time, v4_reason, v6_reason;
    bool v4 = false, v6 = false, v4_public = false, v6_public = false;
  };

  bool InResult() const { return history_ && depth_ == history_depth_ + 1; }

  // A value in place: the root, an array's next item or the current key's.
  Json* Place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Value(Json&& v) {
    if (skip_) {
      if (depth_ == skip_depth_) skip_ = false;  // a skipped plain value
      return true;
    }
    if (history_) return true;
    Place(std::move(v));
    return true;
  }
  bool Open(Json&& v) {
    stack_.push_back(Place(std::move(v)));
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (skip_ && depth_ == skip_depth_) skip_ = false;
    return true;
  }
  void AddResult() {
    if (strip_.size() >= LINES_HISTORY_RESULTS) return;
    // A family was checked when it has a result: connected, a reason or a
    // public address.
    const int checked = (result_.v4 || !result_.v4_reason.empty() || result_.v4_public) +
                        (result_.v6 || !result_.v6_reason.empty() || result_.v6_public);
    const int connected = result_.v4 + result_.v6;
    strip_ += connected == 0 ? 'F' : connected == checked ? 'C' : 'P';
    if (strip_.size() == 1) {  // the newest
      to_ = result_.time;
      last_reason_ = !result_.v4_reason.empty() ? result_.v4_reason : result_.v6_reason;
    }
    from_ = std::move(result_.time);
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  int depth_ = 0;
  bool skip_ = false;
  int skip_depth_ = 0;
  bool history_ = false;
  int history_depth_ = 0;
  Result result_;
  std::string strip_, from_, to_, last_reason_;
};

}  // namespace

qel::Result<std::string> LinesViewJson(std::string_view status_body) {
  StatusReader reader;
  if (!Json::sax_parse(status_body, &reader, nlohmann::json::input_format_t::json, false) ||
      !reader.Root().is_object())
    return qel::Fail("the daemon's status is not JSON");
  Json& j = reader.Root();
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
