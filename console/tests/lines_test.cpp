// The lines view: the daemon's status condensed for the page (from a status
// like the daemon's), and the /api/lines route reading a stand-in daemon on a
// Unix socket: one that answers, one that holds the request, none at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/localapi/lines.h"
#include "pkg/localapi/localapi.h"
#include "support/testsupport.h"

namespace corvane::localapi {
namespace {

using nlohmann::json;
using qel::testing::TempDir;

constexpr const char* kAccount = "acct-0571-secret";
constexpr const char* kPassword = "pw-very-secret";
constexpr const char* kConfigToken = "cfg-token-should-stay";

json Result(const std::string& time, bool v4, const std::string& v4_reason, bool v6 = false,
            const std::string& v6_reason = "") {
  return {{"time", time},        {"device", "x"},           {"v4Connected", v4}, {"v4FailReason", v4_reason},
          {"v4PublicIP", v4 ? "203.0.113.7" : ""}, {"v6Connected", v6}, {"v6FailReason", v6_reason},
          {"v6PublicIP", ""}};
}

// Minute i of the history's day, as the daemon writes times.
std::string Minute(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-12-17T%02d:%02d:00Z", i / 60, i % 60);
  return buf;
}

// Three lines as the daemon lists them: a PPPoE line with both families
// probed and a full day of history (the last three checks failed on IPv6
// only), a VLAN line whose ISP is cut, and a disabled line.
json Status() {
  json pppoe_history = json::array();
  for (int i = 1439; i >= 0; --i) {  // newest first
    bool v6 = i < 1437;
    pppoe_history.push_back(Result(Minute(i), true, "", v6, v6 ? "" : "v6 check timed out"));
  }
  json cut_history = json::array({Result(Minute(2), false, "Connection timed out after 5001 milliseconds"),
                                  Result(Minute(1), true, ""), Result(Minute(0), true, "")});
  json hour = json::array();
  for (int m = 0; m < 60; ++m)
    hour.push_back({{"t", Minute(1380 + m)}, {"rttMs", m == 7 ? json(nullptr) : json(10.5 + m)},
                    {"lossPct", m == 7 ? json(100.0) : json(0.0)}});
  json window = {{"probes", 30}, {"lost", 3}, {"lossPct", 10.0}, {"rttMedianMs", 12.25}, {"rttP95Ms", 30.0},
                 {"jitterMs", 1.5}};
  json probe = {{"state", "degraded"},
                {"since", "2026-12-17T23:50:00Z"},
                {"changes", 3},
                {"ipv4", {{"state", "up"}, {"since", ""}, {"changes", 0}, {"last10s", window},
                          {"last5min", window}, {"hour", hour}}},
                {"ipv6", {{"state", "degraded"}, {"since", "2026-12-17T23:50:00Z"}, {"changes", 3},
                          {"last10s", window}, {"last5min", {{"probes", 0}, {"lost", 0}, {"lossPct", nullptr},
                                                             {"rttMedianMs", nullptr}}},
                          {"hour", json::array()}}}};
  auto line = [](int number, const std::string& card, const std::string& ifname, const std::string& vlan) {
    return json{{"number", number}, {"cardName", card}, {"ifname", ifname}, {"vlanid", vlan},
                {"mac", "02:99:00:00:00:01"}, {"ip", ""}, {"user", ""}, {"pass", ""}, {"pppoeAC", ""},
                {"pppoeService", ""}, {"publicIP", ""}, {"v4Prefix", 0}, {"gateway4", ""}, {"uptime", ""},
                {"connected", false}, {"enabledIPv6", false}, {"v6IP", ""}, {"v6Prefix", 0}, {"gateway6", ""},
                {"v6Connected", false}, {"failedReason", ""}, {"lastDialLog", nullptr}, {"history", nullptr},
                {"disabled", false}};
  };
  json ppp = line(1, "eth1", "ppp1", "");
  ppp.update({{"ip", "100.64.1.10"}, {"v4Prefix", 32}, {"user", kAccount}, {"pass", kPassword},
              {"pppoeAC", "ac-" + std::string(kAccount)}, {"publicIP", "203.0.113.7"}, {"uptime", "01H:02M"},
              {"connected", true}, {"enabledIPv6", true}, {"v6IP", "2001:db8:1::10"}, {"v6Prefix", 64},
              {"v6Connected", false}, {"lastDialLog", {"user " + std::string(kAccount) + " logged in"}},
              {"history", pppoe_history}, {"probe", probe}});
  json cut = line(2, "eth2", "wan2", "20");
  // The daemon writes "<nil>" for an address it does not have.
  cut.update({{"ip", "10.99.2.10"}, {"v4Prefix", 24}, {"publicIP", "<nil>"}, {"history", cut_history},
              {"probe", nullptr}});
  for (auto& r : cut["history"]) r["v6PublicIP"] = "<nil>";
  json off = line(3, "eth3", "wan3", "");
  off.update({{"failedReason", "Disabled"}, {"disabled", true}});
  return {{"code", 0},
          {"data", {{"Version", "1.2.3"},
                    {"Config", {{"marvixAuth", kConfigToken}, {"lines", {{"account", kAccount}}}}},
                    {"Lines", {ppp, cut, off}},
                    {"LineConfigSaved", true}}}};
}

TEST(LinesView, MapsEveryLineAndLeavesOutAccountsAndConfiguration) {
  auto text = LinesViewJson(Status().dump());
  ASSERT_TRUE(text) << text.error().text;
  for (const char* secret : {kAccount, kPassword, kConfigToken, "Config", "lastDialLog", "pppoeAC"})
    EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << text->substr(0, 400);
  json v = json::parse(*text);
  ASSERT_EQ(v["lines"].size(), 3u);

  json ppp = v["lines"][0];
  EXPECT_EQ(ppp["number"], 1);
  EXPECT_EQ(ppp["device"], "ppp1");
  EXPECT_EQ(ppp["card"], "eth1");
  EXPECT_EQ(ppp["kind"], "pppoe");
  EXPECT_EQ(ppp["ip"], "100.64.1.10/32");
  EXPECT_EQ(ppp["v6IP"], "2001:db8:1::10/64");
  EXPECT_EQ(ppp["publicIP"], "203.0.113.7");
  EXPECT_EQ(ppp["uptime"], "01H:02M");
  EXPECT_EQ(ppp["connected"], true);
  EXPECT_EQ(ppp["reason"], "") << "a connected line has no failure reason";
  // The day's strip: oldest first, the last three checks connected by IPv4 only.
  std::string strip = ppp["history"]["results"];
  ASSERT_EQ(strip.size(), LINES_HISTORY_RESULTS);
  EXPECT_EQ(strip.find_first_not_of('C'), LINES_HISTORY_RESULTS - 3);
  EXPECT_EQ(strip.substr(LINES_HISTORY_RESULTS - 3), "PPP");
  EXPECT_EQ(ppp["history"]["from"], Minute(0));
  EXPECT_EQ(ppp["history"]["to"], Minute(1439));
  // The prober's figures: the line's state, and per family the five-minute
  // RTT and loss and the hour's points (a minute without RTT stays null).
  json probe = ppp["probe"];
  EXPECT_EQ(probe["state"], "degraded");
  EXPECT_EQ(probe["since"], "2026-12-17T23:50:00Z");
  ASSERT_EQ(probe["families"].size(), 2u);
  json v4 = probe["families"][0];
  EXPECT_EQ(v4["family"], "ipv4");
  EXPECT_EQ(v4["state"], "up");
  EXPECT_EQ(v4["rttMs"], 12.25);
  EXPECT_EQ(v4["lossPct"], 10.0);
  ASSERT_EQ(v4["hour"].size(), 60u);
  EXPECT_EQ(v4["hour"][0], json::array({Minute(1380), 10.5, 0.0}));
  EXPECT_EQ(v4["hour"][7], json::array({Minute(1387), nullptr, 100.0}));
  json v6 = probe["families"][1];
  EXPECT_EQ(v6["family"], "ipv6");
  EXPECT_TRUE(v6["rttMs"].is_null());
  EXPECT_TRUE(v6["lossPct"].is_null());
  EXPECT_TRUE(v6["hour"].empty());

  json cut = v["lines"][1];
  EXPECT_EQ(cut["kind"], "vlan");
  EXPECT_EQ(cut["vlan"], "20");
  EXPECT_EQ(cut["connected"], false);
  EXPECT_EQ(cut["reason"], "Connection timed out after 5001 milliseconds") << "the last check's reason";
  EXPECT_EQ(cut["history"]["results"], "CCF") << "a family without a result is not counted";
  EXPECT_EQ(cut["publicIP"], "");
  EXPECT_TRUE(cut["probe"].is_null());

  json off = v["lines"][2];
  EXPECT_EQ(off["disabled"], true);
  EXPECT_EQ(off["reason"], "Disabled");
  EXPECT_TRUE(off["history"].is_null());
  EXPECT_TRUE(off["probe"].is_null());
}

TEST(LinesView, ReadsStatusesOfOtherShapes) {
  // Without the prober's key.
  json s = Status();
  for (auto& l : s["data"]["Lines"]) l.erase("probe");
  auto text = LinesViewJson(s.dump());
  ASSERT_TRUE(text) << text.error().text;
  json v = json::parse(*text);
  EXPECT_TRUE(v["lines"][0]["probe"].is_null());
  EXPECT_EQ(v["lines"][0]["history"]["results"].get<std::string>().size(), LINES_HISTORY_RESULTS);

  // Keys in the daemon's order (history before the prober's figures), a
  // plain configuration value, and a history longer than a day: the newest
  // day is shown.
  std::string line = R"({"number":7,"ifname":"wan7","cardName":"eth7","connected":false,"history":[)";
  for (int i = 0; i < 1500; ++i)
    line += (i ? "," : "") + Result(Minute(1499 - i), i >= 2, i < 2 ? "timed out" : "").dump();
  line += R"(],"disabled":false,"probe":{"state":"down","since":"","ipv4":{"state":"down","hour":[]}}})";
  for (const char* config : {R"("Config":"plain",)", R"("Config":[{"a":[1,{"b":2}]}],)", ""}) {
    SCOPED_TRACE(config);
    auto long_day = LinesViewJson(std::string(R"({"code":0,"data":{"Version":"1",)") + config +
                                  R"("Lines":[)" + line + R"(]}})");
    ASSERT_TRUE(long_day) << long_day.error().text;
    json l = json::parse(*long_day)["lines"][0];
    EXPECT_EQ(l["device"], "wan7");
    EXPECT_EQ(l["reason"], "timed out");
    EXPECT_EQ(l["probe"]["state"], "down");
    EXPECT_EQ(l["history"]["from"], Minute(1499 - 1439));
    EXPECT_EQ(l["history"]["to"], Minute(1499));
    EXPECT_EQ(l["history"]["results"], std::string(1438, 'C') + "FF");
  }

  auto none = LinesViewJson(R"({"code":0,"data":{"Version":"1","Config":{},"Lines":[],"LineConfigSaved":true}})");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, R"({"lines":[]})");
}

TEST(LinesView, RefusesWhatIsNotTheDaemonsStatus) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "the daemon's status is not JSON"},
      {"{\"code\":0,\"data\":{\"Lines\":[", "the daemon's status is not JSON"},
      {"[1,2]", "the daemon's status is not JSON"},
      {R"({"code":-1,"message":"can not get status: no answer from the event queue within 5000 ms"})",
       "the daemon refused its status: can not get status: no answer from the event queue within 5000 ms"},
      {R"({"code":0})", "the daemon's status has no data"},
      {R"({"code":0,"data":{"Lines":"x"}})", "the daemon's status has no line list"},
  };
  for (auto& c : cases) {
    auto r = LinesViewJson(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text, c.error) << c.body;
  }
}

// A stand-in daemon on a Unix socket: it reads each request and answers
// with the given response, or holds the connection open without a word.
class FakeDaemon {
 public:
  FakeDaemon(std::string path, std::string response) : path_(std::move(path)), response_(std::move(response)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
          ::pipe(stop_) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int c : held_) ::close(c);
    for (int f : {fd_, stop_[0], stop_[1]})
      if (f >= 0) ::close(f);
  }
  bool Ok() const { return ok_; }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      if (response_.empty()) {
        held_.push_back(c);
        continue;
      }
      for (size_t at = 0; at < response_.size();) {
        ssize_t n = ::write(c, response_.data() + at, response_.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string path_, response_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string HttpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Request LinesRequest() { return {"POST", "/api/lines", {}, "{}", {{"host", "192.168.1.1:5678"}}}; }

TEST(LinesRoute, AnswersTheViewOfTheDaemonsStatus) {
  TempDir dir;
  std::string sock = (dir / "networkd.sock").string();
  FakeDaemon daemon(sock, HttpAnswer(200, Status().dump()));
  ASSERT_TRUE(daemon.Ok());
  Settings s;
  s.DaemonSocket = sock;
  LocalHttpServer server(s);
  Response r = server.Handle(LinesRequest());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);
  json v = json::parse(r.body);
  ASSERT_EQ(v["lines"].size(), 3u);
  EXPECT_EQ(v["lines"][1]["device"], "wan2");
  EXPECT_EQ(daemon.Requests(), std::vector<std::string>{"GET /report/status HTTP/1.1"});

  // Another web page gets nothing, and the daemon is not asked.
  Request foreign = LinesRequest();
  foreign.headers["origin"] = "http://evil.example";
  EXPECT_EQ(server.Handle(foreign).status, 403);
  EXPECT_EQ(daemon.Requests().size(), 1u);
}

TEST(LinesRoute, ADaemonThatCannotTellGivesAClearErrorInTime) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string response;  // empty: the daemon holds the request
    bool listening;
    std::string error;
  } cases[] = {
      {"silent", "", true, "the daemon did not answer within 300 ms"},
      {"absent", "", false, "the daemon cannot be reached at "},
      {"refusing", HttpAnswer(503, R"({"code":-1,"message":"the control API is stopping"})"), true,
       "the daemon refused its status: the control API is stopping"},
      {"status error", HttpAnswer(200, R"({"code":-1,"message":"reporter is not running"})"), true,
       "the daemon refused its status: reporter is not running"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sock = (dir / (std::string(c.name) + ".sock")).string();
    std::unique_ptr<FakeDaemon> daemon;
    if (c.listening) {
      daemon = std::make_unique<FakeDaemon>(sock, c.response);
      ASSERT_TRUE(daemon->Ok());
    }
    Settings s;
    s.DaemonSocket = sock;
    s.DaemonTimeout = std::chrono::milliseconds(300);
    LocalHttpServer server(s);
    Response r = server.Handle(LinesRequest());
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    json v = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(v.is_object() && v["error"].is_string()) << r.body;
    EXPECT_TRUE(v["error"].get<std::string>().starts_with(c.error)) << v["error"];
  }
}

}  // namespace
}  // namespace corvane::localapi
