// The lines view: the daemon's lines view condensed for the page, the line
// devices the listener takes from it, and the /api/lines route reading a
// stand-in daemon on a Unix socket: one that answers, one that holds the
// request, none at all, and many browsers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/localapi/lines.h"
#include "pkg/localapi/localapi.h"
#include "support/standin_http.h"
#include "support/testsupport.h"

namespace corvane::localapi {
namespace {

using nlohmann::json;
using qel::testing::StandInAnswer;
using qel::testing::StandInHttpServer;
using qel::testing::TempDir;

// Tests how the daemon's lines view becomes the console's answer, first as functions on text and
// then through the HTTP route. Status builds one daemon answer that the mapping, device and route
// tests share, so a change to it reaches all of them. LinesViewJson turns such text into the
// page's JSON or an error, and LineDevicesOfView takes the device names from it. The route tests
// give a LocalHttpServer the path of a socket, with or without a listener behind it, call Handle
// directly, and compare the answer and often what the daemon was asked.
constexpr const char* kAccount = "acct-0571-secret";

// Minute i of the history's day, as the daemon writes times.
std::string Minute(int i) {
  char buf[32];
  // Valid for 0 to 1439: minute 1387 is 23:07, and 1439 is the day's last, 23:59.
  std::snprintf(buf, sizeof buf, "2026-12-17T%02d:%02d:00Z", i / 60, i % 60);
  return buf;
}

// Three lines as the daemon's lines view gives them: a PPPoE line with both
// families probed and a full day of checks (the last three connected by
// IPv4 only), a VLAN line whose ISP is cut, and a disabled line.
json Status() {
  json hour = json::array();
  // The day's last hour, from minute 1380 on. The RTT rises by 1 each minute so that a point can
  // be told from its neighbours, and minute 7 lost all its probes: no RTT and a loss of 100.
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
  // Gives a line that is enabled but not connected, with neither history nor probe figures. The
  // update calls below replace whole top-level keys and leave the others at these values.
  auto line = [](int number, const std::string& card, const std::string& ifname, const std::string& vlan,
                 json devices) {
    return json{{"number", number}, {"cardName", card}, {"ifname", ifname}, {"vlanid", vlan},
                {"devices", devices}, {"disabled", false}, {"connected", false}, {"enabledIPv6", false},
                {"v6Connected", false}, {"ip", ""}, {"v4Prefix", 0}, {"v6IP", ""}, {"v6Prefix", 0},
                {"publicIP", ""}, {"uptime", ""}, {"failedReason", ""}, {"history", nullptr}, {"probe", nullptr}};
  };
  json ppp = line(1, "eth1", "ppp1", "", {"ppp1", "eth1"});
  ppp.update({{"ip", "100.64.1.10"}, {"v4Prefix", 32}, {"publicIP", "203.0.113.7"}, {"uptime", "01H:02M"},
              {"connected", true}, {"enabledIPv6", true}, {"v6IP", "2001:db8:1::10"}, {"v6Prefix", 64},
              {"history", {{"from", Minute(0)}, {"to", Minute(1439)},
                           {"results", std::string(1437, 'C') + "PPP"}, {"lastReason", "v6 check timed out"}}},
              {"probe", probe},
              // Whatever else a daemon sends stays out of the page.
              {"user", kAccount}});
  json cut = line(2, "eth2", "wan2", "20", {"wan2", "eth2.20", "eth2"});
  // The daemon writes "<nil>" for an address it does not have.
  cut.update({{"ip", "10.99.2.10"}, {"v4Prefix", 24}, {"publicIP", "<nil>"},
              {"history", {{"from", Minute(0)}, {"to", Minute(2)}, {"results", "CCF"},
                           {"lastReason", "Connection timed out after 5001 milliseconds"}}}});
  json off = line(3, "eth3", "wan3", "", {"wan3", "eth3"});
  off.update({{"failedReason", "Disabled"}, {"disabled", true}});
  return {{"code", 0}, {"data", {{"lines", {ppp, cut, off}}}}};
}

TEST(LinesView, MapsEveryLineWithWhatThePageShowsOnly) {
  auto text = LinesViewJson(Status().dump());
  ASSERT_TRUE(text) << text.error().text;
  // A search of the whole text finds these at any depth: the account planted under user, the
  // device list, the raw key of the last reason, and the ten-second window.
  for (const char* other : {kAccount, "\"devices\"", "lastReason", "last10s"})
    EXPECT_EQ(text->find(other), std::string::npos) << other << " in " << text->substr(0, 400);
  json v = json::parse(*text);
  ASSERT_EQ(v["lines"].size(), 3u);

  json ppp = v["lines"][0];
  EXPECT_EQ(ppp["number"], 1);
  EXPECT_EQ(ppp["device"], "ppp1");
  EXPECT_EQ(ppp["card"], "eth1");
  // The daemon's record has no kind; the view works it out from the other fields. This line has a
  // ppp1 interface and no VLAN id, the next one has VLAN id 20.
  EXPECT_EQ(ppp["kind"], "pppoe");
  EXPECT_EQ(ppp["ip"], "100.64.1.10/32");
  EXPECT_EQ(ppp["v6IP"], "2001:db8:1::10/64");
  EXPECT_EQ(ppp["publicIP"], "203.0.113.7");
  EXPECT_EQ(ppp["uptime"], "01H:02M");
  EXPECT_EQ(ppp["connected"], true);
  // The history of this line does hold a lastReason, but it is used only for a line that is not
  // connected.
  EXPECT_EQ(ppp["reason"], "") << "a connected line has no failure reason";
  std::string strip = ppp["history"]["results"];
  // The daemon's strip is 1437 C and three P, 1440 in all, one for each minute of the day. It must
  // arrive uncut, with from and to still at the first and last minute.
  ASSERT_EQ(strip.size(), LINES_HISTORY_RESULTS);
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
  // A point is an array of time, RTT and loss, no longer an object, so the position gives each
  // value its meaning.
  EXPECT_EQ(v4["hour"][0], json::array({Minute(1380), 10.5, 0.0}));
  EXPECT_EQ(v4["hour"][7], json::array({Minute(1387), nullptr, 100.0}));
  json v6 = probe["families"][1];
  EXPECT_EQ(v6["family"], "ipv6");
  // The five-minute window of this family has no probes, and its nulls must not turn into 0, which
  // would look like a perfect line. Its ten-second window does hold numbers, so null also shows
  // that it is not used instead.
  EXPECT_TRUE(v6["rttMs"].is_null());
  EXPECT_TRUE(v6["lossPct"].is_null());
  EXPECT_TRUE(v6["hour"].empty());

  json cut = v["lines"][1];
  EXPECT_EQ(cut["kind"], "vlan");
  EXPECT_EQ(cut["vlan"], "20");
  EXPECT_EQ(cut["connected"], false);
  // This line's failedReason is empty, so the reason comes from the history's lastReason. The
  // disabled line below has no history and shows its failedReason.
  EXPECT_EQ(cut["reason"], "Connection timed out after 5001 milliseconds") << "the last check's reason";
  EXPECT_EQ(cut["history"]["results"], "CCF") << "the daemon's strip as it gave it";
  // The daemon's "<nil>" becomes empty text and is not shown as an address.
  EXPECT_EQ(cut["publicIP"], "");
  EXPECT_TRUE(cut["probe"].is_null());

  json off = v["lines"][2];
  EXPECT_EQ(off["disabled"], true);
  EXPECT_EQ(off["reason"], "Disabled");
  EXPECT_TRUE(off["history"].is_null());
  EXPECT_TRUE(off["probe"].is_null());

}

// A line its checks call connected that the line probes veto shows why;
// a dial failure the daemon names comes first.
TEST(LinesView, ALineTheProbesHoldOutSaysWhy) {
  auto usage = [](json v4, json v6) { return json{{"ipv4", v4}, {"ipv6", v6}}; };
  // A null veto makes a usable family: usable and veto both follow from this one pointer, so a
  // record cannot contradict itself. connected stays true either way, since these lines pass their
  // own checks.
  auto fam = [](const char* veto, const char* why) {
    return json{{"connected", true}, {"usable", veto == nullptr}, {"veto", veto ? json(veto) : json(nullptr)},
                {"vetoReason", why}, {"distrusted", false}, {"noTarget", false}};
  };
  // Vetoed families are listed IPv4 first, joined by a semicolon. Where vetoReason is empty the
  // veto's own word is shown: "degraded" with no text gives "IPv4: degraded".
  struct Case {
    const char* name;
    json usage;
    const char* failed;
    std::string want;
  } cases[] = {
      {"down on IPv4", usage(fam("down", "the line probes find it down"), nullptr), "",
       "held out by the line probes: IPv4: the line probes find it down"},
      {"both families", usage(fam("degraded", ""), fam("down", "no answer")), "",
       "held out by the line probes: IPv4: degraded; IPv6: no answer"},
      {"not vetoed", usage(fam(nullptr, ""), nullptr), "", ""},
      {"no record from an older daemon", nullptr, "", ""},
      {"dial failure first", usage(fam("down", "x"), nullptr), "authentication failed", "authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rec = {{"number", 4}, {"cardName", "eth4"}, {"ifname", "wan4"}, {"vlanid", ""},
                {"connected", true}, {"ip", "10.99.4.10"}, {"v4Prefix", 24}, {"failedReason", c.failed}};
    // For the older daemon the key is left out altogether, not sent as null.
    if (!c.usage.is_null()) rec["usage"] = c.usage;
    auto text = LinesViewJson(json{{"code", 0}, {"data", {{"lines", {rec}}}}}.dump());
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(json::parse(*text)["lines"][0]["reason"], c.want);
  }
}

TEST(LinesView, RefusesWhatIsNotTheDaemonsView) {
  // The array [1,2] is valid JSON but gets the same message as broken text, since the view must be
  // an object. Key names are matched by case, so "Lines" is not a line list here. A code other
  // than 0 passes the daemon's own message on.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "the daemon's lines view is not JSON"},
      {"{\"code\":0,\"data\":{\"lines\":[", "the daemon's lines view is not JSON"},
      {"[1,2]", "the daemon's lines view is not JSON"},
      {R"({"code":-1,"message":"can not get the lines view: no answer from the event queue within 3000 ms"})",
       "the daemon refused its lines view: can not get the lines view: no answer from the event queue within 3000 ms"},
      {R"({"code":0})", "the daemon's lines view has no data"},
      {R"({"code":0,"data":{"Lines":[]}})", "the daemon's lines view has no line list"},
      {R"({"code":0,"data":{"lines":"x"}})", "the daemon's lines view has no line list"},
  };
  for (auto& c : cases) {
    auto r = LinesViewJson(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text, c.error) << c.body;
  }
  // An empty list is a proper answer and not an error: the page gets a view with no lines.
  auto none = LinesViewJson(R"({"code":0,"data":{"lines":[]}})");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, R"({"lines":[]})");
}

TEST(LinesView, LineDevicesAreEveryDeviceOfEveryLine) {
  auto all = LineDevicesOfView(Status().dump());
  ASSERT_TRUE(all) << all.error().text;
  // Lines that are down or disabled count too: wan3 and eth3 belong to the disabled line.
  EXPECT_EQ(*all, (std::set<std::string>{"ppp1", "eth1", "wan2", "eth2.20", "eth2", "wan3", "eth3"}));
  // The devices view has the same shape with fewer keys.
  auto lean = LineDevicesOfView(
      R"({"code":0,"data":{"lines":[{"number":4,"cardName":"lan9","ifname":"lan9","devices":["lan9"]},)"
      R"({"number":5,"cardName":"","ifname":"wan5","devices":[]}]}})");
  ASSERT_TRUE(lean) << lean.error().text;
  EXPECT_EQ(*lean, (std::set<std::string>{"lan9", "wan5"}));
  // One bad line or device list fails the whole view. Skipping it would give a set that lacks a
  // line's device without the caller knowing.
  for (const char* bad : {R"({"code":0,"data":{"lines":[7]}})", R"({"code":0,"data":{"lines":[{"devices":"eth1"}]}})",
                          R"({"code":-1,"message":"reporter is not running"})", "{"}) {
    EXPECT_FALSE(LineDevicesOfView(bad)) << bad << ": a view that cannot be read names no devices";
  }
}

// A request as the console's own page would send it, with a host and no origin. The test below
// adds an origin that does not match this host and is refused with 403.
Request LinesRequest() { return {"POST", "/api/lines", {}, "{}", {{"host", "192.168.1.1:5678"}}}; }

TEST(LinesRoute, AnswersTheViewOfTheDaemonsLines) {
  TempDir dir;
  std::string sock = (dir / "networkd.sock").string();
  StandInHttpServer daemon(sock, {"200 OK", Status().dump()});
  ASSERT_TRUE(daemon.Ok());
  Settings s;
  s.DaemonSocket = sock;
  LocalHttpServer server(s);
  Response r = server.Handle(LinesRequest());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  json v = json::parse(r.body);
  ASSERT_EQ(v["lines"].size(), 3u);
  EXPECT_EQ(v["lines"][1]["device"], "wan2");
  // The browser's POST becomes a GET on the socket, and comparing the whole list also proves that
  // the daemon was asked once.
  EXPECT_EQ(daemon.RequestLines(), std::vector<std::string>{"GET /report/lines HTTP/1.1"});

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
    std::optional<StandInAnswer> answer;  // none: nobody listens
    std::string error;
  } cases[] = {
      {"silent", StandInAnswer{.hold = true}, "the daemon did not answer within 300 ms"},
      {"absent", std::nullopt, "the daemon cannot be reached at "},
      {"refusing", StandInAnswer{"503 Service Unavailable", R"({"code":-1,"message":"the control API is stopping"})"},
       "the daemon refused its lines view: the control API is stopping"},
      {"view error", StandInAnswer{"200 OK", R"({"code":-1,"message":"reporter is not running"})"},
       "the daemon refused its lines view: reporter is not running"},
      {"older daemon", StandInAnswer{"404 Not Found", ""}, "the daemon has no lines view"},
      // A view past the cap is dropped as it comes, never held whole.
      {"oversized", StandInAnswer{"200 OK", std::string(DAEMON_LINES_MAX_BYTES + 1, ' ')},
       "the daemon's answer is larger than 4194304 bytes"},
  };
  // The oversized body is one byte past DAEMON_LINES_MAX_BYTES, and its expected message spells
  // the cap out as a number, so a change of the constant needs a change of that text.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own socket path, so nothing has ever listened at the one for the absent
    // daemon.
    std::string sock = (dir / (std::string(c.name) + ".sock")).string();
    std::unique_ptr<StandInHttpServer> daemon;
    if (c.answer) {
      daemon = std::make_unique<StandInHttpServer>(sock, *c.answer);
      ASSERT_TRUE(daemon->Ok());
    }
    Settings s;
    s.DaemonSocket = sock;
    // Short, so that the silent case ends soon. The expected message for that case names the same
    // 300 ms, so the two change together.
    s.DaemonTimeout = std::chrono::milliseconds(300);
    LocalHttpServer server(s);
    Response r = server.Handle(LinesRequest());
    // The status is 502 whether the daemon is silent, absent, answers with an error status of its
    // own, or sends 200 with a code of -1. A 503 from the console means its own limit on requests,
    // as the next test shows.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    json v = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(v.is_object() && v["error"].is_string()) << r.body;
    // Only the start is compared, because the message for the absent daemon goes on after the
    // words given here.
    EXPECT_TRUE(v["error"].get<std::string>().starts_with(c.error)) << v["error"];
  }
}

// More browsers asking at once than the bound: as many as it allows are
// served, and they share one read of the daemon; the others are told to
// come back at once, without reaching the daemon. A second later the daemon
// is read anew.
TEST(LinesRoute, ManyBrowsersAtOnceShareOneReadAndTheRestAreToldToWait) {
  TempDir dir;
  std::string sock = (dir / "networkd.sock").string();
  StandInHttpServer daemon(sock);
  // The handler waits on a shared future, so several calls could wait on the one promise. Once set
  // it stays ready, and the second read at the end of the test passes straight through.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  daemon.SetHandler([released](const std::string&) {
    released.wait();
    return StandInAnswer{"200 OK", Status().dump()};
  });
  ASSERT_TRUE(daemon.Ok());
  Settings s;
  s.DaemonSocket = sock;
  LocalHttpServer server(s);
  const int served = static_cast<int>(LINES_VIEW_CONCURRENCY);
  // Four more than the bound, so exactly four are expected to be turned away.
  const int kBrowsers = served + 4;
  // Each thread writes its own element, and the vector is read only after the joins, so it needs
  // no lock.
  std::vector<int> status(kBrowsers, 0);
  std::atomic<int> done{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < kBrowsers; ++i)
    browsers.emplace_back([&, i] {
      status[i] = server.Handle(LinesRequest()).status;
      // Counts answers of any status, and only after the status is stored.
      ++done;
    });
  // The first read is held at the daemon: everyone past the bound is
  // answered meanwhile.
  bool others_answered =
      qel::testing::WaitFor([&] { return done.load() == kBrowsers - served; }, std::chrono::seconds(10));
  // The release and the joins come before the assertion on purpose. A failed ASSERT returns from
  // the test at once, and destroying threads that are not yet joined would end the whole program.
  release.set_value();
  for (auto& t : browsers) t.join();
  ASSERT_TRUE(others_answered);
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), served);
  EXPECT_EQ(std::count(status.begin(), status.end(), 503), kBrowsers - served);
  EXPECT_EQ(daemon.Requests().size(), 1u) << "one read for the requests of the same moment";

  // Waits 100 ms past the time for which one read is shared, so the next request cannot be served
  // from the first.
  std::this_thread::sleep_for(LINES_VIEW_REUSE + std::chrono::milliseconds(100));
  EXPECT_EQ(server.Handle(LinesRequest()).status, 200);
  EXPECT_EQ(daemon.Requests().size(), 2u) << "a later request reads the daemon again";
}

}  // namespace
}  // namespace corvane::localapi
