// The light lines view: "/report/lines" against 64 lines with full days of
// checks (through the router, the event queue and the reporter), the strip
// of a history, and one build shared by the requests of the same moment.
#include "report/lines_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "report/reporter.h"
#include "statetree/statetree.h"
#include "support/testsupport.h"
#include "util/timefmt.h"

namespace qel::report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace eq = eventqueue;

// The journal of a PPPoE line's dial unit says why it failed.
class FakeLogs final : public DialLogReader {
 public:
  // The CHAP line is what the reporter turns into the failure reason expected of ppp64 below.
  Result<std::string> Journal(const std::string&) override {
    return std::string("Dec 18 08:00:01 box pppd[77]: CHAP authentication failed\n");
  }
  // Plants the account name in a dial log, so the search for it in the answer would catch a log
  // that slipped through.
  Result<std::string> PppLog(int) override { return std::string("PPP session is 7\nuser acct-secret\n"); }
};

// With v4 false the result always has an IPv4 reason, so IPv4 counts as checked either way. With
// v6 false and no v6Reason, IPv6 counts as not checked at all.
common::ConnCheckResult Check(const std::string& device, std::chrono::system_clock::time_point t, bool v4, bool v6,
                              const std::string& v6Reason = "") {
  common::ConnCheckResult r;
  r.Time = t;
  r.Device = device;
  r.V4Connected = v4;
  if (v4) r.V4PublicIP = statetree::ParseIP("203.0.113.9");
  else r.V4FailReason = "timed out";
  r.V6Connected = v6;
  r.V6FailReason = v6Reason;
  return r;
}

// 64 lines: wan1..wan62 MAC-VLAN lines with addresses on eth1..eth8, wan63
// disabled, ppp64 a PPPoE line still dialling (desired tree only).
class LinesViewRoute : public ::testing::Test {
 protected:
  // Fills the context and the trees before the reporter gets its start event and before the queue
  // runs, so the reporter starts with all 64 lines in place.
  void SetUp() override {
    auto queue = std::make_shared<eq::EventQueue>(eq::QUEUE_NAME);
    ctx_->Queue = queue;
    ctx_->ApiService = api_;
    ctx_->DesireTree = statetree::NewStateTree(eq::TREE_DESIRE, queue.get());
    ctx_->RealTree = statetree::NewStateTree(eq::TREE_REAL, queue.get());
    ctx_->DisabledTree = statetree::NewStateTree(eq::TREE_DISABLED, nullptr);
    ctx_->ConnHistory = std::make_shared<common::ConnCheckHistory>();
    ctx_->Config.MarvixAuth = "Bearer config-secret";
    reporter_ = std::make_shared<Reporter>(ReporterOptions{.Logs = std::make_shared<FakeLogs>(), .Workers = 1});
    queue->AddSubscriber(reporter_, eq::MODULE_REPORTER);
    for (int n = 1; n <= 64; ++n) {
      // Eight lines to a card: n 1 to 8 give eth1, 9 gives eth2, and 57 to 64 give eth8, as (64 -
      // 1) / 8 + 1 is 8.
      const std::string card = "eth" + std::to_string((n - 1) / 8 + 1);
      statetree::NetDevAttrs d;
      d.Number = n;
      d.State = n == 63 ? statetree::STATE_DISABLED : statetree::STATE_UP;
      d.AttrsMask = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;
      d.User = "acct-secret";
      d.Pass = "pass-secret";
      // The real copy keeps number, state and account but clears the mask and adds what a running
      // line has: an address and a passed IPv4 check.
      statetree::NetDevAttrs r = d;
      r.AttrsMask = 0;
      r.IPv4Addrs = {*statetree::ParseIPAddress("10.99." + std::to_string(n) + ".100/24")};
      r.IPv4Connected = true;
      auto tree = n == 63 ? ctx_->DisabledTree.get() : ctx_->DesireTree.get();
      auto add = [&](statetree::StateTree* t, const statetree::NetDevAttrs& a) {
        auto parent = t->FindNodeByName(card);
        // The first line on a card creates its node. Each tree has its own, so eth8 exists in the
        // disabled tree for wan63 and in the desired tree for ppp64.
        if (!parent) parent = *t->AddEthNode(card, {.State = statetree::STATE_UP}, "test");
        if (n == 64) (void)t->AddPppoeNode(parent, "ppp64", a, "");
        else (void)t->AddMacVlanNode(parent, "wan" + std::to_string(n), a, "");
      };
      add(tree, d);
      // wan63 and ppp64 get no node in the real tree, which leaves them without address or
      // connection.
      if (n < 63) add(ctx_->RealTree.get(), r);
    }
    reporter_->OnStart({.From = eq::FROM_MAIN, .To = eq::TO_ALL, .Type = eq::EVENT_START, .Data = ctx_});
    queue->Start();
  }
  void TearDown() override { ctx_->Queue->Stop(); }

  // Calls the service's handler directly. The raw body stays in last_ for text searches; a body
  // that does not parse gives a discarded value instead of an exception, so the caller's is_object
  // check can print it.
  json Get(const std::string& target) {
    auto t = api::ParseRequestTarget(target);
    auto [status, body] = api_->Handle({t->path, "GET", t->query, ""});
    EXPECT_EQ(status, 200) << body;
    last_ = body;
    return json::parse(body, nullptr, false);
  }

  std::shared_ptr<api::ApiService> api_ = std::make_shared<api::ApiService>("none", "/tmp/qel-lines-view-test.sock");
  std::shared_ptr<appctx::AppContext> ctx_ = std::make_shared<appctx::AppContext>();
  std::shared_ptr<Reporter> reporter_;
  std::string last_;
};

// Checks the whole answer first, then one line of each kind: running, disabled and dialling. The
// devices view is asked last, on the same trees.
TEST_F(LinesViewRoute, SixtyFourLinesWithStripsAndNoFullHistories) {
  // A full day on every running line; wan1's last three checks connected
  // by IPv4 only.
  const auto t0 = std::chrono::system_clock::now() - 24h;
  // Pushes oldest first, one check a minute for each running line.
  for (size_t i = 0; i < common::CONN_CHECK_HISTORY_SIZE; ++i)
    for (int n = 1; n <= 62; ++n) {
      // Adding 3 to i avoids an unsigned subtraction. With 1440 checks it picks 1437 to 1439.
      const bool last3 = n == 1 && i + 3 >= common::CONN_CHECK_HISTORY_SIZE;
      // IPv4 fails in minutes 0, 9, 18 and so on. The last three minutes are no multiples of 9, so
      // there wan1 has IPv4 without IPv6, which makes each of them a P.
      ctx_->ConnHistory->PushResult(Check("wan" + std::to_string(n), t0 + std::chrono::minutes(i), i % 9 != 0,
                                          !last3, last3 ? "v6 timed out" : ""));
    }
  json v = Get("/report/lines");
  ASSERT_TRUE(v.is_object()) << last_.substr(0, 300);
  json lines = v["data"]["lines"];
  ASSERT_EQ(lines.size(), 64u);
  // Nothing of an account, a setting, a dial log or a full history.
  for (const char* secret : {"acct-secret", "pass-secret", "config-secret", "lastDialLog", "v4FailReason", "Config"})
    EXPECT_EQ(last_.find(secret), std::string::npos) << secret;
  // The limit is 409600 bytes. The strips take 62 times 1440, or 89280, and the rest is ample for
  // the other keys, but not for full results.
  EXPECT_LT(last_.size(), size_t{400} << 10) << "a strip per line, not the results";

  json wan1 = lines[0];
  EXPECT_EQ(wan1["number"], 1);
  EXPECT_EQ(wan1["ifname"], "wan1");
  EXPECT_EQ(wan1["cardName"], "eth1");
  EXPECT_EQ(wan1["devices"], json::array({"wan1", "eth1"}));
  EXPECT_EQ(wan1["ip"], "10.99.1.100");
  EXPECT_EQ(wan1["v4Prefix"], 24);
  EXPECT_EQ(wan1["connected"], true);
  EXPECT_TRUE(wan1["probe"].is_null()) << "no prober here";
  const std::string strip = wan1["history"]["results"];
  ASSERT_EQ(strip.size(), common::CONN_CHECK_HISTORY_SIZE);
  // The end of the strip is the newest part, so the three IPv6 failures stand there.
  EXPECT_EQ(strip.substr(strip.size() - 3), "PPP");
  EXPECT_EQ(strip[0], 'P') << "the oldest check (minute 0) passed by IPv6 only";
  EXPECT_EQ(strip[1], 'C');
  EXPECT_EQ(wan1["history"]["from"], util::FormatRFC3339(t0));
  EXPECT_EQ(wan1["history"]["to"], util::FormatRFC3339(t0 + std::chrono::minutes(1439)));
  // The newest check has no IPv4 reason, so the IPv6 one is taken.
  EXPECT_EQ(wan1["history"]["lastReason"], "v6 timed out");

  // The 63 desired lines fill 0 to 62, and the disabled tree is appended after them.
  json off = lines[63];
  EXPECT_EQ(off["ifname"], "wan63");
  EXPECT_EQ(off["disabled"], true);
  EXPECT_EQ(off["failedReason"], "Disabled");
  EXPECT_TRUE(off["history"].is_null());
  EXPECT_EQ(off["devices"], json::array({"wan63", "eth8"}));

  // The PPPoE line still dialling: its dial failure, from the journal.
  json ppp;
  // Found by name, so the test does not depend on its place among the desired lines.
  for (auto& l : lines)
    if (l["ifname"] == "ppp64") ppp = l;
  ASSERT_TRUE(ppp.is_object());
  EXPECT_EQ(ppp["devices"], json::array({"ppp64", "eth8"}));
  EXPECT_EQ(ppp["failedReason"], "认证失败");
  // No check was pushed for ppp64, so its history is null although the line is not disabled.
  EXPECT_TRUE(ppp["history"].is_null());

  // The devices alone.
  json d = Get("/report/lines?view=devices");
  ASSERT_EQ(d["data"]["lines"].size(), 64u);
  for (auto& l : d["data"]["lines"]) {
    std::vector<std::string> keys;
    for (auto it = l.begin(); it != l.end(); ++it) keys.push_back(it.key());
    // This json type keeps keys sorted, so the list is alphabetical and not in the order written.
    EXPECT_EQ(keys, (std::vector<std::string>{"cardName", "devices", "ifname", "number", "vlanid"})) << l.dump();
  }
}

TEST(HistoryStrip, OneCharacterPerCheckOldestFirst) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    std::vector<common::ConnCheckResult> newestFirst;
    std::string results, lastReason;
  };
  // Clearing the reason leaves IPv4 with nothing to say, so one family is checked and the strip
  // shows C, not P.
  auto v6only = Check("x", t, false, true);
  v6only.V4FailReason.clear();  // IPv4 not checked: the line has no IPv4
  // The first case is fed as F, P, C and must come out reversed as CPF. Its newest check has a
  // reason for both families, and the IPv4 one wins.
  std::vector<Case> cases = {
      {"both connected, then IPv4 only, then none",
       {Check("x", t + 2min, false, false, "v6 refused"), Check("x", t + 1min, true, false, "v6 down"),
        Check("x", t, true, true)},
       "CPF", "timed out"},
      {"one family checked and connected", {v6only}, "C", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryStrip s;
    for (auto& r : c.newestFirst) s.Add(r);
    std::string out;
    s.AppendJson(out);
    json j = json::parse(out);
    EXPECT_EQ(j["results"], c.results);
    EXPECT_EQ(j["lastReason"], c.lastReason);
    EXPECT_EQ(j["from"], util::FormatRFC3339(c.newestFirst.back().Time));
    EXPECT_EQ(j["to"], util::FormatRFC3339(c.newestFirst.front().Time));
  }
  std::string none;
  HistoryStrip().AppendJson(none);
  EXPECT_EQ(none, "null");
}

// The builder numbers its texts by the times it ran, so the text itself shows whether a call built
// or reused.
TEST(SharedLinesView, RequestsOfTheSameMomentShareOneBuild) {
  SharedLinesView view(500ms);
  std::atomic<int> builds{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks until released, which holds the first build open while the other callers arrive. The
  // future stays ready afterwards, so later calls pass straight through.
  auto slow = [&]() -> Result<std::string> {
    ++builds;
    released.wait();
    return "view " + std::to_string(builds.load());
  };
  std::vector<std::future<std::string>> asked;
  for (int i = 0; i < 8; ++i)
    asked.push_back(std::async(std::launch::async, [&] {
      // The first star opens the Result, the second the shared string.
      auto r = view.Get(slow);
      return r ? **r : r.error().text;
    }));
  ASSERT_TRUE(testing::WaitFor([&] { return builds.load() == 1; }, 5s));
  std::this_thread::sleep_for(50ms);  // the others reach the wait
  release.set_value();
  for (auto& a : asked) EXPECT_EQ(a.get(), "view 1");
  EXPECT_EQ(view.Builds(), 1u);
  // Within the reuse time the build is answered again; after it, made anew.
  EXPECT_EQ(**view.Get(slow), "view 1");
  // Longer than the 500 ms of reuse, so the next call must build.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(**view.Get(slow), "view 2");
  // A failed build is answered as failed, and not kept.
  std::this_thread::sleep_for(600ms);
  // The kept text has expired again, so this builder does run. It leaves the counter alone, which
  // is why the next text is view 3.
  auto failed = view.Get([] { return Result<std::string>(Fail("no answer from the event queue")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no answer from the event queue");
  // No pause before this call: a failure is not reused, so the build runs at once.
  EXPECT_EQ(**view.Get(slow), "view 3");
}

}  // namespace
}  // namespace qel::report
