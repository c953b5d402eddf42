// The reporting module on a live event queue, with trees the test fills, a
// manual clock for the trigger and a loopback HTTP server standing in for
// the test servers and the platform. Runs in the sandbox: saving the
// configuration writes its fixed path, and "lo" is the sandbox's own.
#include "report/reporter.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netconf/netconf.h"
#include "prober/prober.h"
#include "report/verdicts_fake.h"
#include "support/http_server.h"
#include "support/testsupport.h"
#include "util/crypto.h"

namespace qel::report {
namespace {

using namespace std::chrono_literals;
using eventqueue::Event;
using statetree::NetDevAttrs;
using statetree::NodePtr;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LoopbackHttpServer;
using testing::WaitFor;
namespace fs = std::filesystem;

// Notify runs on the dispatch thread while tests read from their own thread, so each access to
// seen goes through mu. Count and Of are const, which is why the mutex is mutable.
struct Recorder : eventqueue::Subscriber {
  mutable std::mutex mu;
  std::vector<Event> seen;
  void Notify(const Event& e) override {
    std::lock_guard lk(mu);
    seen.push_back(e);
  }
  size_t Count(const std::string& type) const {
    std::lock_guard lk(mu);
    return std::count_if(seen.begin(), seen.end(), [&](const Event& e) { return e.Type == type; });
  }
  // Hands back copies in arrival order, so a test can index and unpack the events without holding
  // mu while further events come in.
  std::vector<Event> Of(const std::string& type) const {
    std::lock_guard lk(mu);
    std::vector<Event> out;
    for (auto& e : seen)
      if (e.Type == type) out.push_back(e);
    return out;
  }
};

// Stands in for the module on the queue: records what reaches it (events
// addressed "me" come back to their sender only) and passes it on.
struct Tap : eventqueue::Subscriber {
  // TearDown drops this pointer to break the chain from the queue to the reporter. Notify uses it
  // without a null test, so the queue has to be stopped before that.
  std::shared_ptr<eventqueue::Subscriber> inner;
  std::shared_ptr<Recorder> recorder;
  // Recording comes before the handler runs. A test that waits for a Count therefore knows that
  // the event arrived, not that the handler has finished; it needs a Flush before it looks at what
  // the handler did.
  void Notify(const Event& e) override {
    recorder->Notify(e);
    inner->Notify(e);
  }
};

// A manual clock that counts the sleeps begun, so a test knows when the
// trigger has finished a turn and gone back to sleep.
class CountingClock final : public util::Clock {
 public:
  time_point Now() const override { return inner_.Now(); }
  // The count rises before inner_ knows of the sleeper. A higher Sleeps() proves that the previous
  // turn is over, but the new sleep may not be registered yet, which is why Tick waits for
  // Sleepers() before it moves the time.
  bool SleepFor(duration d, std::stop_token st) override {
    ++sleeps_;
    return inner_.SleepFor(d, st);
  }
  void Advance(duration d) { inner_.Advance(d); }
  int Sleepers() const { return inner_.Sleepers(); }
  int Sleeps() const { return sleeps_.load(); }

 private:
  util::ManualClock inner_;
  std::atomic<int> sleeps_{0};
};

// Answers every URL from a table; counts calls.
struct FakeHttp {
  std::mutex mu;
  // Keyed by the exact URL. Tests fill it before Start, so the check workers find it complete and
  // filling it needs no lock.
  std::map<std::string, Result<util::HttpResponse>> answers;
  std::vector<util::HttpRequest> calls;
  // Called from the check workers, hence the lock. Tests pass the object with std::ref: the mutex
  // makes it uncopyable, which std::function would not accept, and the calls must land in the
  // test's own instance.
  Result<util::HttpResponse> operator()(const util::HttpRequest& req) {
    std::lock_guard lk(mu);
    calls.push_back(req);
    auto it = answers.find(req.Url);
    // The error text carries the URL, so a test can tell from a failure reason which of several
    // URLs it came from.
    if (it == answers.end()) return Fail("Get \"" + req.Url + "\": Couldn't connect to server");
    return it->second;
  }
};

// Attributes of a device that is up. The mask matters on desired nodes, where it says which facts
// are asked for; real nodes in these tests get 0. Parent cards use number 0.
NetDevAttrs Line(int number, statetree::NodeAttrsMask mask) {
  NetDevAttrs a;
  a.Number = number;
  a.State = statetree::STATE_UP;
  a.AttrsMask = mask;
  return a;
}

NetDevAttrs WithV4(NetDevAttrs a, const char* cidr) {
  a.IPv4Addrs = {*statetree::ParseIPAddress(cidr)};
  return a;
}

constexpr auto kWantV4 = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED;

class ReporterTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, but GoogleTest still calls
  // TearDown. At that point tap and reporter are null, and TearDown has to cope with that.
  void SetUp() override {
    if (std::getenv("QEL_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs only under lab/sandbox";
    ASSERT_TRUE(server.Ok());
    log::SetSink(sink);
    log::SetLevel(log::Level::Debug);
    fs::create_directories("/opt/zuno/qel-network/conf");
    fs::create_directories("/var/log/qel-network");
    ctx->Version = "0.7.9";
    ctx->MachineId = "machine-1";
    ctx->Queue = queue;
    ctx->ApiService = api;
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, queue.get());
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, queue.get());
    // The desired and real trees post their changes to the queue, which is how the reporter hears
    // of lines. This tree is given no queue, so filling it posts nothing there.
    ctx->DisabledTree = statetree::NewStateTree(eventqueue::TREE_DISABLED, nullptr);
    ctx->ConnHistory = std::make_shared<common::ConnCheckHistory>();
    // The platform and both test URLs share one loopback server. The request path tells them
    // apart: /v4 and /v6 are checks, /internal/report/... is a report, so a test that counts
    // requests must account for both kinds.
    ctx->Config.MarvixHost = server.BaseUrl();
    ctx->Config.MarvixAuth = "Bearer lab-token";
    ctx->Config.LogReportAuth = "log-secret";
    ctx->Config.TestV4Servers = {server.BaseUrl() + "/v4"};
    ctx->Config.TestV6Servers = {server.BaseUrl() + "/v6"};
    opts.Clock = clock;
    opts.LastReportPath = "/var/log/qel-network/last-report.log";
    // Runs on the report's task, so hookInputs is guarded by mu. The input is stored before the
    // failure is decided, so a failing hook leaves its input behind as well.
    opts.MacUpdater = [this](const std::string& input) -> Result<> {
      std::lock_guard lk(mu);
      hookInputs.push_back(input);
      if (hookFails) return Fail("hook exited with status 3");
      return {};
    };
    // No default route unless a test supplies one. The built-in lookup would read the routes of
    // the machine the test runs on and make the outcome depend on it.
    opts.DefaultRoute = [] { return std::optional<DefaultRouteDevice>(); };
  }
  // The order matters: stop the queue so that no handler is running, release both references to
  // the reporter so that its destructor joins the threads, and put the log sink back last so that
  // what the reporter logs while stopping still reaches the capture.
  void TearDown() override {
    queue->Stop();
    // The queue keeps its subscribers and the context keeps the queue: let
    // go of the reporter here so that it is destroyed, and its tasks joined,
    // before the test ends.
    if (tap) tap->inner.reset();
    reporter.reset();
    log::SetSink(log::StderrSink());
  }

  // The reporter takes opts by value, so a test has to finish its changes to opts before this
  // call. Configuration that the start handler acts on, such as EnableReport, must be in ctx by
  // then too.
  void Start() {
    reporter = std::make_shared<Reporter>(opts);
    tap = std::make_shared<Tap>();
    tap->inner = reporter;
    tap->recorder = recorder;
    // The tap subscribes under the reporter's module name, so events addressed to that module
    // reach the tap, which records them and passes them on.
    queue->AddSubscriber(tap, eventqueue::MODULE_REPORTER);
    (void)queue->PushEvent({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
    // The start event was pushed before the dispatch thread begins, so the reporter has its
    // context before it sees a tree event. The Flush that follows makes sure the start handler has
    // run when Start returns.
    queue->Start();
    Flush();
  }
  // Waits for two markers in a row: a handler that ran ahead of the first may have posted another
  // event, which the second then gives time to be handled. Work on check workers or report tasks
  // is not covered; a test waits for its result with WaitFor first.
  void Flush() {
    for (int i = 0; i < 2; ++i) {
      std::atomic<bool> done = false;
      queue->RunInQueue([&] { done = true; }, "test");
      ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10s));
    }
  }
  // Runs fn on the dispatch thread and waits for it.
  void OnQueue(std::function<void()> fn) {
    // The trees, the configuration and the module state belong to the dispatch thread, so tests
    // change them through here. The flag is set after fn returns, so its writes are visible to the
    // caller once the wait ends.
    std::atomic<bool> done = false;
    queue->RunInQueue([&] {
      fn();
      done = true;
    }, "test");
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10s));
  }
  // One trigger turn: waits for the trigger to sleep, moves the clock on,
  // waits for the turn to end in the next sleep and for its event.
  void Tick() {
    // Moving the clock while the trigger is still working on its turn could miss the sleep it is
    // about to begin. A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }, 5s));
    // Taken before the clock moves, so that the next sleep, begun at the end of the turn, is sure
    // to raise the count above it.
    const int sleeps = clock->Sleeps();
    clock->Advance(TRIGGER_TICK);
    ASSERT_TRUE(WaitFor([&] { return clock->Sleeps() > sleeps; }, 5s));
    Flush();
  }
  // The request waits for the dispatch thread to answer. Calling this inside OnQueue would make
  // that thread wait for itself until the status timeout.
  nlohmann::json Status() {
    auto [code, body] = api->Handle({"/report/status", "GET", {}, ""});
    EXPECT_EQ(code, 200) << body;
    return nlohmann::json::parse(body);
  }
  // To be called on the dispatch thread. The parent card is made on first use and shared by later
  // lines. PPPoE lines are added through the same call as the others: what sets them apart here is
  // the "ppp" name.
  NodePtr Desired(const std::string& parent, const std::string& name, NetDevAttrs attrs) {
    auto& t = *ctx->DesireTree;
    NodePtr p = t.FindNodeByName(parent);
    if (!p) p = *t.AddEthNode(parent, Line(0, 0), "netconf");
    return *t.AddMacVlanNode(p, name, std::move(attrs), "netconf");
  }
  // The same for the real tree, with "hostnet" as the source of the change in place of "netconf".
  // A line that is in the desired tree but not here stands for one that has not come up.
  NodePtr Real(const std::string& parent, const std::string& name, NetDevAttrs attrs) {
    auto& t = *ctx->RealTree;
    NodePtr p = t.FindNodeByName(parent);
    if (!p) p = *t.AddEthNode(parent, Line(0, 0), "hostnet");
    return *t.AddMacVlanNode(p, name, std::move(attrs), "hostnet");
  }

  std::shared_ptr<testing::LogCapture> sink = std::make_shared<testing::LogCapture>();
  LoopbackHttpServer server;
  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
  // The socket path is not used by these tests: they pass requests straight to Handle, on the
  // calling thread, which is why a test can time an answer or run two requests side by side.
  std::shared_ptr<api::ApiService> api = std::make_shared<api::ApiService>("none", "/run/reporter-test.sock");
  std::shared_ptr<appctx::AppContext> ctx = std::make_shared<appctx::AppContext>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ReporterOptions opts;
  std::shared_ptr<Reporter> reporter;
  std::shared_ptr<Tap> tap;
  // Guards hookInputs, which the report's task appends to while the test waits for it. The hook
  // captures the fixture, so the tasks must be joined in TearDown, before these members are
  // destroyed.
  std::mutex mu;
  std::vector<std::string> hookInputs;
  std::atomic<bool> hookFails = false;  // read on the report's task
};

TEST_F(ReporterTest, TriggerChecksAt30AndReportsAt60AndStopsAtOnce) {
  // Set before Start, so the start handler itself brings up the trigger and no enable request is
  // needed.
  ctx->Config.EnableReport = true;
  Start();
  ASSERT_TRUE(reporter->TriggerRunning());
  // Six turns of 5 s bring the clock to exactly 30 s. The first check is due once more than
  // FIRST_CHECK_DELAY has passed, so 30 s is still too early and the turn at 35 s is the first
  // that posts it.
  for (int t = 5; t <= 30; t += 5) Tick();
  EXPECT_EQ(recorder->Count("check_all_connectivity"), 0u) << "not yet at 30 s";
  Tick();  // 35 s
  EXPECT_EQ(recorder->Count("check_all_connectivity"), 1u);
  // The same strict comparison holds for reports: at exactly 60 s nothing is posted, and the turn
  // at 65 s posts the first report.
  for (int t = 40; t <= 60; t += 5) Tick();
  EXPECT_EQ(recorder->Count("start_report"), 0u);
  Tick();  // 65 s
  EXPECT_EQ(recorder->Count("start_report"), 1u);
  EXPECT_EQ(recorder->Count("check_all_connectivity"), 1u) << "one event per turn";
  for (int t = 70; t <= 100; t += 5) Tick();
  EXPECT_EQ(recorder->Count("check_all_connectivity"), 2u);

  // Disabling stops the trigger at once and saves the switch.
  ASSERT_EQ(api->Handle({"/report/disable", "GET", {}, ""}).first, 200);
  // The clock is not moved from here on. The trigger must leave its sleep through its stop token,
  // since with a manual clock no time would ever wake it.
  Flush();
  EXPECT_FALSE(reporter->TriggerRunning());
  EXPECT_THAT(testing::ReadFile(appctx::APP_CONFIG_PATH), HasSubstr("\"enableReport\": false"));
  EXPECT_TRUE(sink->Has("reporter trigger is stopped"));
}

TEST_F(ReporterTest, CheckIntervalSettingSpeedsUpChecksButNotReports) {
  ctx->Config.EnableReport = true;
  ctx->Config.ConnCheckIntervalSec = 10;
  Start();
  for (int t = 5; t <= 60; t += 5) Tick();
  // The first check is due after the shorter of the check interval and 30 s, here 10 s. Time moves
  // in steps of 5 s and exactly 10 s is not enough, so each check comes 15 s after the one before:
  // four by 60 s.
  EXPECT_EQ(recorder->Count("check_all_connectivity"), 4u);  // at 15, 30, 45 and 60 s
  EXPECT_EQ(recorder->Count("start_report"), 0u);
  Tick();
  EXPECT_EQ(recorder->Count("start_report"), 1u);
}

TEST_F(ReporterTest, EnableTwiceStartsOneTriggerAndSavesOnce) {
  Start();
  EXPECT_FALSE(reporter->TriggerRunning());
  ASSERT_EQ(api->Handle({"/report/enable", "GET", {}, ""}).first, 200);
  Flush();
  EXPECT_TRUE(reporter->TriggerRunning());
  EXPECT_THAT(testing::ReadFile(appctx::APP_CONFIG_PATH), HasSubstr("\"enableReport\": true"));
  // Removing the file makes a second save visible: had the repeated enable written the
  // configuration again, the file would be back.
  fs::remove(appctx::APP_CONFIG_PATH);
  ASSERT_EQ(api->Handle({"/report/enable", "GET", {}, ""}).first, 200);
  Flush();
  EXPECT_FALSE(fs::exists(appctx::APP_CONFIG_PATH)) << "already enabled: nothing saved";
  EXPECT_TRUE(reporter->TriggerRunning());
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }, 5s)) << "exactly one trigger sleeps";
  // That something does not happen cannot be waited for, so a second trigger is given a moment to
  // reach its own sleep, which would raise the number of sleepers to 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock->Sleepers(), 1);
}

// A line's device is "lo" here, so the check really goes out bound to it.
TEST_F(ReporterTest, TreeEventsStartChecksWhoseResultsReachTreeAndHistory) {
  server.SetDefault({.status = 200, .body = "203.0.113.7:40112\n"});
  Start();
  OnQueue([&] {
    // The desired node goes in first. A check is started for a device that is a configured line,
    // so the line must be known when the event of the real node is handled.
    Desired("eth0", "lo", Line(1, kWantV4));
    Real("eth0", "lo", WithV4(Line(1, 0), "127.0.0.1/8"));
  });
  NodePtr real = ctx->RealTree->FindNodeByName("lo");
  ASSERT_TRUE(WaitFor([&] { return real->AttrsView()->IPv4Connected; }, 10s));
  auto attrs = real->AttrsView();
  EXPECT_EQ(statetree::IPString(attrs->RuntimeStatus.V4PublicIP), "203.0.113.7");
  EXPECT_FALSE(attrs->IPv6Connected);
  auto history = ctx->ConnHistory->GetResultList("lo");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].V4Connected);
  EXPECT_EQ(history[0].V6FailReason, "") << "IPv6 was not asked for: no address";
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v4");
  auto finished = recorder->Of("connect_check_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].Desc, "[lo] check: v4:true, v6:false");
  // Storing the result changes the real node, and that change comes back to the reporter as an
  // event. If it started another check, each result would cause the next one without end; the
  // Flush lets the event be handled before the requests are counted again.
  Flush();
  EXPECT_EQ(server.Requests().size(), 1u) << "the reporter's own change starts no new check";
}

// Any answer counts, however long: a test server's big page (a portal, an
// error page) marks the line connected; only its beginning is read.
TEST_F(ReporterTest, LongAnswersCountAsConnected) {
  struct Case {
    int status;
    std::string body;
    std::string publicIP;
  };
  // Three bodies that end differently: an address followed by 64 KiB of blanks, which is still
  // found at the start; a page of 1 MiB with an error status and no address; and digits one byte
  // longer than the read limit, which form no address. All three count as connected, the last two
  // without a public address.
  for (const Case& c : std::vector<Case>{
           {200, "203.0.113.7:40112\n" + std::string(64 * 1024, ' '), "203.0.113.7"},
           {404, "<html>" + std::string(1 << 20, 'x') + "</html>", ""},
           {200, std::string(CONN_CHECK_MAX_BODY + 1, '7'), ""},
       }) {
    server.Script({{.status = c.status, .body = c.body}});
    // Calls the check function directly with the real HTTP client, without a reporter or a queue,
    // because the handling of the body is what is tested.
    auto r = CheckServerConnectivity(0, "lo", server.BaseUrl() + "/v4", util::HttpDo);
    ASSERT_TRUE(r) << r.error().text;
    // An answer without an address gives an empty value, which is turned into an empty text here
    // and not passed to IPString.
    EXPECT_EQ(r->empty() ? "" : statetree::IPString(*r), c.publicIP) << c.body.substr(0, 20);
  }
}

TEST_F(ReporterTest, FailedUrlsGiveTheLastErrorAndAtMostThreeTries) {
  FakeHttp fake;
  opts.Http = std::ref(fake);
  // Seven addresses from the block reserved for documentation. The fake HTTP function fails for
  // each, so the check uses up all the tries it is allowed.
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back("http://192.0.2." + std::to_string(i) + "/");
  ctx->Config.TestV4Servers = seven;
  Start();
  OnQueue([&] {
    Desired("eth0", "wan1", Line(1, kWantV4));
    Real("eth0", "wan1", WithV4(Line(1, 0), "10.99.1.100/24"));
  });
  ASSERT_TRUE(WaitFor([&] { return recorder->Count("connect_check_finished") == 1; }, 10s));
  std::lock_guard lk(fake.mu);
  ASSERT_EQ(fake.calls.size(), 3u);
  std::set<std::string> urls;
  for (auto& c : fake.calls) {
    urls.insert(c.Url);
    EXPECT_EQ(c.Device, "wan1");
    // The bound of an ordinary check. An urgent one has 2 s, so this also shows that a check
    // started by a tree event is not urgent.
    EXPECT_EQ(c.Timeout, 5s);
    EXPECT_NE(std::find(seven.begin(), seven.end(), c.Url), seven.end());
  }
  EXPECT_EQ(urls.size(), 3u) << "each URL at most once";
  // The any_cast throws unless Data holds exactly this type, so the line also pins what the check
  // workers put into the event.
  auto result = std::any_cast<common::ConnCheckResult>(recorder->Of("connect_check_finished")[0].Data);
  EXPECT_FALSE(result.V4Connected);
  // An ordinary check tries its URLs one after another, so the last call recorded is the one whose
  // error ends up as the reason. Which URL that is depends on the random pick, hence the lookup.
  EXPECT_EQ(result.V4FailReason, "Get \"" + fake.calls.back().Url + "\": Couldn't connect to server");
  EXPECT_TRUE(result.V4PublicIP.empty());
}

TEST_F(ReporterTest, NeedConnectivityCheck) {
  Start();
  OnQueue([&] {
    Desired("eth0", "wan1", Line(1, kWantV4));
    Desired("eth0", "wan2", Line(2, 0));  // connectivity not asked for
    // This line asks for IPv6 but its real device below has no address of either version, so there
    // is nothing to check from.
    Desired("eth0", "wan3", Line(3, statetree::NETDEV_ATTR_MASK_IPV6CONNECTED));
    Real("eth0", "wan1", WithV4(Line(1, 0), "10.99.1.100/24"));
    Real("eth0", "wan2", WithV4(Line(2, 0), "10.99.2.100/24"));
    Real("eth0", "wan3", Line(3, 0));  // no address
    Real("eth0", "wan4", WithV4(Line(4, 0), "10.99.4.100/24"));  // not configured
    // Asked inside the same turn of the dispatch thread that filled the trees, since the method
    // reads both trees and that thread alone may touch them.
    EXPECT_TRUE(reporter->NeedConnectivityCheck(ctx->RealTree->FindNodeByName("wan1")));
    EXPECT_FALSE(reporter->NeedConnectivityCheck(ctx->RealTree->FindNodeByName("wan2")));
    EXPECT_FALSE(reporter->NeedConnectivityCheck(ctx->RealTree->FindNodeByName("wan3")));
    EXPECT_FALSE(reporter->NeedConnectivityCheck(ctx->RealTree->FindNodeByName("wan4")));
    // A parent device is not a line, whatever its mask says.
    ctx->DesireTree->ChangeNodeAttrs(ctx->DesireTree->FindNodeByName("eth0"), Line(0, kWantV4), "netconf");
    // eth0 now asks for connectivity like a line, but it has children in the desired tree and so
    // is no leaf. A card that carries lines must not be checked as one of them.
    EXPECT_FALSE(reporter->NeedConnectivityCheck(ctx->RealTree->FindNodeByName("eth0")));
  });
}

TEST_F(ReporterTest, CarrierLossClearsTheFlagsAtOnce) {
  FakeHttp fake;
  fake.answers.emplace(ctx->Config.TestV4Servers[0], util::HttpResponse{200, "200 OK", "203.0.113.7"});
  opts.Http = std::ref(fake);
  Start();
  NodePtr real;
  OnQueue([&] {
    Desired("eth0", "wan1", Line(1, kWantV4));
    real = Real("eth0", "wan1", WithV4(Line(1, 0), "10.99.1.100/24"));
  });
  ASSERT_TRUE(WaitFor([&] { return real->AttrsView()->IPv4Connected; }, 10s));
  OnQueue([&] {
    // A copy, so that the node is altered by ChangeNodeAttrs alone. The copy still says
    // IPv4Connected; if the flag is false afterwards, the reporter cleared it and not this change.
    NetDevAttrs down = *real->Attrs();
    down.State = statetree::STATE_DOWN;
    ctx->RealTree->ChangeNodeAttrs(real, down, "hostnet");
  });
  // There is deliberately no Flush before this: the flag has to be down by the time the turn that
  // changed the state ends, or routing could go on using a dead line for a while.
  EXPECT_FALSE(real->AttrsView()->IPv4Connected) << "cleared by the handler of the change itself";
  auto history = ctx->ConnHistory->GetResultList("wan1");
  // One entry from the check that passed and one for the loss of carrier, newest in front.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.front().V4FailReason, "link is down");
  Flush();
  std::lock_guard lk(fake.mu);
  EXPECT_EQ(fake.calls.size(), 1u) << "no probe through a device without carrier";
}

// The line probes' verdicts never touch the connected flags or the
// history: a down verdict asks for one urgent check of the line (its URLs
// side by side within 2 s), and the status shows the veto beside the flag.
// A check that passes overrides the verdict only when it began after the
// verdict and no probe answered since it began: then the prober is told to
// distrust its probes.
TEST_F(ReporterTest, DownVerdictAsksForAnUrgentCheckThatMayOverrideIt) {
  FakeHttp fake;
  fake.answers.emplace(ctx->Config.TestV4Servers[0], util::HttpResponse{200, "200 OK", "203.0.113.7"});
  opts.Http = std::ref(fake);
  auto prober = FakeVerdicts::On(*queue);
  Start();
  NodePtr wan1, wan2;
  OnQueue([&] {
    Desired("eth0", "wan1", Line(1, kWantV4));
    Desired("eth0", "wan2", Line(2, kWantV4));
    wan1 = Real("eth0", "wan1", WithV4(Line(1, 0), "10.99.1.100/24"));
    wan2 = Real("eth0", "wan2", WithV4(Line(2, 0), "10.99.2.100/24"));
  });
  auto connected = [](const NodePtr& n) { return n->AttrsView()->IPv4Connected; };
  ASSERT_TRUE(WaitFor([&] { return connected(wan1) && connected(wan2); }, 10s));
  // The flags can be seen before the handlers are quite done. The counts below are a baseline for
  // exact comparisons, so pending events must be handled first.
  Flush();
  const size_t historyBefore = ctx->ConnHistory->GetResultList("wan1").size();
  const size_t finishedBefore = recorder->Count(eventqueue::EVENT_CONNECT_CHECK_FINISHED);
  const size_t callsBefore = [&] {
    std::lock_guard lk(fake.mu);
    return fake.calls.size();
  }();

  // Down since a moment ago; the last answer came before that.
  const auto verdictAt = std::chrono::steady_clock::now() - 1s;
  OnQueue([&] {
    auto& v = prober->Set("wan1", 4, prober::LineState::Down);
    v.Since = verdictAt;
    // The last answer lies 600 ms before the verdict, more than SILENT_BEFORE_DOWN (250 ms). The
    // verdict therefore counts as one of silence, which a passing check may override; a shorter
    // gap would make it a recovery hold.
    v.LastAnswer = verdictAt - 600ms;
    prober->Set("wan2", 4, prober::LineState::Up);
  });
  EXPECT_EQ(Status()["data"]["Lines"][0]["usage"]["ipv4"]["veto"], "down");
  OnQueue([&] {
    // The handler is called directly on the dispatch thread and not through the queue, so the
    // recorder does not see this event. The finished check it leads to arrives through the queue
    // and is counted.
    reporter->OnLineProbeState({.From = prober::PROBER_NAME,
                                .Type = eventqueue::EVENT_LINE_PROBE_STATE,
                                .Data = prober::LineProbeState{.Device = "wan1", .Family = 4,
                                                               .State = prober::LineState::Down}});
  });
  EXPECT_TRUE(connected(wan1)) << "the check's flag stays the check's";
  ASSERT_TRUE(WaitFor([&] { return recorder->Count(eventqueue::EVENT_CONNECT_CHECK_FINISHED) > finishedBefore; }, 10s));
  Flush();
  {
    std::lock_guard lk(fake.mu);
    ASSERT_EQ(fake.calls.size(), callsBefore + 1) << "one check of the line";
    EXPECT_EQ(fake.calls.back().Device, "wan1");
    // The urgent bound, where the checks that first marked the lines connected had 5 s. The URL
    // list holds one entry, so one extra call means exactly one extra check.
    EXPECT_EQ(fake.calls.back().Timeout, 2s) << "urgent";
  }
  EXPECT_EQ(ctx->ConnHistory->GetResultList("wan1").size(), historyBefore + 1) << "only the check writes history";
  ASSERT_EQ(prober->distrusts.size(), 1u);
  EXPECT_EQ(prober->distrusts[0].Device, "wan1");
  EXPECT_EQ(prober->distrusts[0].Family, 4);
  // The prober gets the time at which the check began, so it can compare that with its own
  // verdict. The check was asked for by the verdict, so its start must lie after it.
  EXPECT_GT(prober->distrusts[0].CheckStarted, verdictAt);
  auto line = Status()["data"]["Lines"][0];
  EXPECT_EQ(line["connected"], true);
  EXPECT_EQ(line["failedReason"], "");
  EXPECT_EQ(line["usage"]["ipv4"]["veto"], "down") << "the prober, not the reporter, lifts it";
  // The flag and the use of a line are separate: the check says connected, the probes' veto
  // stands, and the line is not usable while it does.
  EXPECT_EQ(line["usage"]["ipv4"]["usable"], false);
  EXPECT_EQ(line["usage"]["ipv6"], nullptr) << "no IPv6 address";

  // When a passing check overrides the verdict (the check's start against
  // the verdict's last change and the probes' last answer).
  struct Case {
    const char* name;
    prober::LineState state;
    // Both times are offsets from the start of the check: negative is before it, positive after
    // it. With -500 ms and -900 ms the verdict came after 400 ms of silence and before the check,
    // so a pass overrides it.
    std::chrono::milliseconds since;       // verdict, from the check's start
    std::chrono::milliseconds lastAnswer;  // from the check's start; 0: none
    bool passed;
    bool distrust;
  } cases[] = {
      {"begun after the verdict, no answer since", prober::LineState::Down, -500ms, -900ms, true, true},
      {"never answered", prober::LineState::Down, -500ms, 0ms, true, true},
      {"begun before the verdict", prober::LineState::Down, 300ms, -900ms, true, false},
      {"a probe answered since it began", prober::LineState::Down, -500ms, 200ms, true, false},
      {"the check failed", prober::LineState::Down, -500ms, -900ms, false, false},
      {"degraded", prober::LineState::Degraded, -500ms, -900ms, true, false},
      {"a recovery hold: answered since the verdict", prober::LineState::Down, -500ms, -100ms, true, false},
      {"a hold that began as the probes answered", prober::LineState::Down, -500ms, -550ms, true, false},
      {"no verdict", prober::LineState::Unknown, -500ms, -900ms, true, false},
  };
  const auto started = std::chrono::steady_clock::now();
  // How the refusals come about: with -500 and -550 ms only 50 ms of silence led to the verdict,
  // below the 250 ms needed; -100 ms is an answer after the verdict; +200 ms is one after the
  // check began; a verdict at +300 ms is newer than the check and cannot be contradicted by it.
  for (const auto& c : cases) {
    prober->distrusts.clear();
    OnQueue([&] {
      auto& v = prober->Set("wan2", 4, c.state);
      v.Since = started + c.since;
      // A last answer of 0 stands for none and becomes the default time point, the same value as
      // in an entry that no probe has answered.
      v.LastAnswer = c.lastAnswer == 0ms ? std::chrono::steady_clock::time_point{} : started + c.lastAnswer;
      // A made-up result, handed to the handler without any HTTP call. The start time travels in
      // Extra, as it does from the check workers, so the verdict's times can be placed around it
      // exactly.
      reporter->OnConnCheckFinished({.Type = eventqueue::EVENT_CONNECT_CHECK_FINISHED,
                                     .Data = common::ConnCheckResult{.Device = "wan2", .V4Connected = c.passed},
                                     .Extra = CheckStarted{started}});
    });
    // Lets whatever the handler posted be handled before the distrust notices are counted.
    Flush();
    EXPECT_EQ(prober->distrusts.size(), c.distrust ? 1u : 0u) << c.name;
    // The flag follows the check in each case, whatever the probes say. The failed case leaves it
    // false and the next one raises it again, so the cases do not depend on each other.
    EXPECT_EQ(connected(wan2), c.passed) << c.name;
  }
}

// A check that started while the device had an address may finish after
// the address is gone: the line must not be marked connected for it.
TEST_F(ReporterTest, ResultForAVanishedAddressDoesNotMarkTheLineConnected) {
  Start();
  NodePtr real;
  OnQueue([&] {
    // The mask asks for nothing, so the reporter starts no check of its own and the one history
    // entry counted below is the made-up result.
    Desired("eth0", "wan1", Line(1, 0));
    real = Real("eth0", "wan1", WithV4(Line(1, 0), "10.99.1.100/24"));
  });
  OnQueue([&] {
    // The result says that both versions passed, while the device has an IPv4 address and no IPv6
    // one. Each version is judged against the addresses the device has now, so one flag is set and
    // the other is not.
    reporter->OnConnCheckFinished({.Type = "connect_check_finished",
                                   .Data = common::ConnCheckResult{.Device = "wan1", .V4Connected = true,
                                                                   .V6Connected = true}});
  });
  EXPECT_TRUE(real->AttrsView()->IPv4Connected);
  EXPECT_FALSE(real->AttrsView()->IPv6Connected) << "the device has no IPv6 address";
  EXPECT_EQ(ctx->ConnHistory->GetResultList("wan1").size(), 1u);
}

TEST_F(ReporterTest, RemovalFromTheDesiredTreeDropsTheHistoryARealRemovalDoesNot) {
  Start();
  OnQueue([&] {
    Desired("eth0", "wan1", Line(1, kWantV4));
    Desired("eth0", "wan2", Line(2, kWantV4));
    // Put into the history by hand. Neither line gets an address in this test, so no check adds
    // entries that would upset the counts.
    ctx->ConnHistory->PushResult({.Device = "wan1"});
    ctx->ConnHistory->PushResult({.Device = "wan2"});
    Real("eth0", "wan2", Line(2, 0));
  });
  // Opposite removals: wan2 leaves the real tree but stays configured, as when a device goes away
  // for a time, and keeps its history; wan1 leaves the configuration, and its history goes with
  // it.
  OnQueue([&] {
    (void)ctx->RealTree->RemoveNode(ctx->RealTree->FindNodeByName("wan2"), "hostnet");
    (void)ctx->DesireTree->RemoveNode(ctx->DesireTree->FindNodeByName("wan1"), "netconf");
  });
  Flush();
  EXPECT_TRUE(ctx->ConnHistory->GetResultList("wan1").empty());
  EXPECT_EQ(ctx->ConnHistory->GetResultList("wan2").size(), 1u);

  // A result for a device that is gone is dropped, history included.
  OnQueue([&] {
    // wan2 is still configured but has no real node any more. The result is passed as if a check
    // had been under way when the device vanished; the history stays at its one earlier entry.
    reporter->OnConnCheckFinished({.Type = eventqueue::EVENT_CONNECT_CHECK_FINISHED,
                                   .Data = common::ConnCheckResult{.Device = "wan2", .V4Connected = true}});
  });
  EXPECT_EQ(ctx->ConnHistory->GetResultList("wan2").size(), 1u);
}

TEST_F(ReporterTest, StatusAnswerEmptiesEverySecret) {
  Start();
  OnQueue([&] {
    NetDevAttrs ppp = Line(1, 0);
    ppp.User = "user1";
    ppp.Pass = "ppp-secret";
    Desired("eth0", "wan1", WithV4(ppp, "10.0.0.1/24"));
    NetDevAttrs r = WithV4(Line(1, 0), "10.99.1.100/24");
    // Set by hand. The line asks for no check, so nothing overwrites the flag before the status is
    // read.
    r.IPv4Connected = true;
    Real("eth0", "wan1", r);
    NetDevAttrs off = Line(2, kWantV4);
    off.State = statetree::STATE_DISABLED;
    off.Pass = "disabled-secret";
    // A disabled line is in neither of the other trees, so its card and its record come from this
    // tree alone, and so might its password.
    auto eth1 = *ctx->DisabledTree->AddEthNode("eth1", Line(0, 0), "netconf");
    (void)ctx->DisabledTree->AddMacVlanNode(eth1, "wan2", off, "netconf");
    // Pushed from old to new with fixed times one minute apart, while the answer must list them
    // the other way round.
    auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1709640000));
    ctx->ConnHistory->PushResult({.Time = t0, .Device = "wan1", .V4Connected = false});
    ctx->ConnHistory->PushResult({.Time = t0 + 1min, .Device = "wan1", .V4Connected = true});
  });
  auto [code, body] = api->Handle({"/report/status", "GET", {}, ""});
  ASSERT_EQ(code, 200) << body;
  // Looks through the raw text and not at known keys, so a secret that turned up under some other
  // key would be found too.
  for (const char* secret : {"ppp-secret", "disabled-secret", "lab-token", "log-secret"})
    EXPECT_THAT(body, Not(HasSubstr(secret))) << secret;
  auto j = nlohmann::json::parse(body)["data"];
  EXPECT_EQ(j["Version"], "0.7.9");
  EXPECT_EQ(j["Config"]["marvixAuth"], "");
  EXPECT_EQ(j["Config"]["logReportAuth"], "");
  EXPECT_EQ(j["Config"]["marvixHost"], server.BaseUrl());
  ASSERT_EQ(j["Lines"].size(), 2u);
  const auto& wan1 = j["Lines"][0];
  EXPECT_EQ(wan1["ifname"], "wan1");
  EXPECT_EQ(wan1["user"], "user1");
  EXPECT_EQ(wan1["pass"], "");
  EXPECT_EQ(wan1["connected"], true);
  ASSERT_EQ(wan1["history"].size(), 2u);
  EXPECT_EQ(wan1["history"][0]["v4Connected"], true) << "newest first";
  const auto& wan2 = j["Lines"][1];
  EXPECT_EQ(wan2["disabled"], true);
  EXPECT_EQ(wan2["failedReason"], "Disabled");
  EXPECT_EQ(wan2["history"], nullptr);
}

// Answers "get_line_quality" as the prober does, with figures the test sets.
struct FakeProber : eventqueue::Subscriber {
  std::vector<prober::LineQuality> quality;
  std::atomic<int> asked{0};
  void Notify(const Event& e) override {
    if (e.Type != eventqueue::EVENT_GET_LINE_QUALITY) return;
    ++asked;
    // Answers at once, on the dispatch thread, within the event itself. Both the pointer from
    // EventData and the function behind it are tested, as an event may carry other data or an
    // empty callback.
    if (auto cb = eventqueue::EventData<prober::QualityCallback>(e); cb && *cb) (*cb)(quality);
  }
};

// Each line of the status answer ends with the line probes' figures: an
// object for a probed line, null for a line the prober does not probe and
// for a disabled one. The records the site hook reads have no such key.
TEST_F(ReporterTest, StatusShowsTheLineProbes) {
  auto fake = std::make_shared<FakeProber>();
  prober::LineQuality q;
  q.Device = "wan1";
  q.Number = 1;
  q.Family = 4;
  q.State = q.Verdict = prober::LineState::Degraded;
  q.LineWorst = prober::LineState::Degraded;
  q.Changes = q.LineChanges = 2;
  // The figures fit together: 10 of 50 probes lost is 20 percent. The median is given in
  // microseconds and shown in milliseconds, so 30000 must appear as 30.0.
  q.Last10s = {.Probes = 50, .Lost = 10, .Rounds = 50, .LossPct = 20, .RttMedianUs = 30000};
  fake->quality = {q};
  queue->AddSubscriber(fake, prober::PROBER_NAME);
  Start();
  OnQueue([&] {
    Desired("eth0", "wan1", Line(1, kWantV4));
    Real("eth0", "wan1", WithV4(Line(1, 0), "10.99.1.100/24"));
    Desired("eth0", "wan2", Line(2, kWantV4));
    Real("eth0", "wan2", WithV4(Line(2, 0), "10.99.2.100/24"));
    NetDevAttrs off = Line(3, kWantV4);
    off.State = statetree::STATE_DISABLED;
    auto eth1 = *ctx->DisabledTree->AddEthNode("eth1", Line(0, 0), "netconf");
    (void)ctx->DisabledTree->AddMacVlanNode(eth1, "wan3", off, "netconf");
  });
  auto [code, body] = api->Handle({"/report/status", "GET", {}, ""});
  ASSERT_EQ(code, 200) << body;
  // The quality of all lines is fetched with one request per status answer, however many lines
  // there are.
  EXPECT_EQ(fake->asked.load(), 1);
  // Compared as text because the order of the keys is part of what is tested, and nlohmann::json
  // sorts keys when it parses. Where the order matters further down, ordered_json is used, which
  // keeps them as they came.
  EXPECT_THAT(body, HasSubstr(R"("disabled":false,"probe":{"state":"degraded")"));
  // The line's use follows, the last key of a line: both versions for a
  // line in use (null without an address), null for a disabled one.
  {
    auto l = nlohmann::ordered_json::parse(body)["data"]["Lines"][0];
    std::vector<std::string> keys, useKeys;
    for (const auto& [k, v] : l.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "probe");
    EXPECT_EQ(keys.back(), "usage");
    for (const auto& [k, v] : l["usage"]["ipv4"].items()) useKeys.push_back(k);
    EXPECT_EQ(useKeys, (std::vector<std::string>{"connected", "usable", "veto", "vetoReason", "distrusted", "noTarget"}));
    EXPECT_EQ(l["usage"]["ipv4"]["veto"], nullptr);
    EXPECT_EQ(l["usage"]["ipv6"], nullptr) << "no IPv6 address";
  }
  auto lines = nlohmann::ordered_json::parse(body)["data"]["Lines"];
  ASSERT_EQ(lines.size(), 3u);
  const auto& wan1 = lines[0]["probe"];
  EXPECT_EQ(wan1["changes"], 2);
  EXPECT_EQ(wan1["ipv4"]["state"], "degraded");
  EXPECT_EQ(wan1["ipv4"]["last10s"]["lossPct"], 20.0);
  EXPECT_EQ(wan1["ipv4"]["last10s"]["rttMedianMs"], 30.0);
  EXPECT_FALSE(wan1.contains("ipv6"));
  for (size_t i : {1, 2}) {
    // Tested before the value: operator[] on a json that is not const adds a missing key as null,
    // so the comparison with null alone would pass for a line without the key.
    ASSERT_TRUE(lines[i].contains("probe")) << lines[i]["ifname"];
    EXPECT_EQ(lines[i]["probe"], nullptr) << lines[i]["ifname"];
  }
  EXPECT_EQ(lines[2]["usage"], nlohmann::ordered_json::parse(R"({"ipv4":null,"ipv6":null})"));

  // The prober off: every line shows null.
  fake->quality.clear();
  auto off = Status()["data"]["Lines"];
  for (const auto& l : off) EXPECT_EQ(l["probe"], nullptr) << l["ifname"];

  // The report's records, as the site hook gets them, keep their keys.
  OnQueue([&] {
    ctx->Config.EnableReport = true;
    // Called directly in the turn that switches reporting on, since the handler refuses a report
    // while it is off. No trigger is started, so this is the one report of the test.
    reporter->OnStartReport({});
  });
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lk(mu); return !hookInputs.empty(); }, 10s));
  std::lock_guard lk(mu);
  EXPECT_THAT(hookInputs.front(), Not(HasSubstr("\"probe\"")));
  EXPECT_THAT(hookInputs.front(), Not(HasSubstr("\"usage\"")));
  EXPECT_THAT(hookInputs.front(), HasSubstr("\"ifname\":\"wan1\""));
}

// Dial logs that take their time, as journalctl can on a box with a big
// journal.
class SlowDialLogs final : public DialLogReader {
 public:
  // The gate is a shared future, so any number of reads can wait on it and one set_value lets all
  // of them go.
  explicit SlowDialLogs(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  Result<std::string> Journal(const std::string& unit) override {
    // Counted before the wait, so a test can see that a read has begun while it is still held up.
    ++reads;
    gate_.wait();
    return "Dec 16 08:00:01 box pppd[77]: " + unit + ": PAP authentication failed\n";
  }
  Result<std::string> PppLog(int) override {
    ++reads;
    gate_.wait();
    // The first line belongs to an earlier attempt and must be dropped, as the log of the last
    // dial begins at "PPP session is 3". The blanks around "LCP up" must be trimmed.
    return "old attempt\nPPP session is 3\n  LCP up  \n";
  }
  std::atomic<int> reads{0};

 private:
  std::shared_future<void> gate_;
};

TEST_F(ReporterTest, StatusReadsDialLogsOffTheDispatchThread) {
  std::promise<void> release;
  auto logs = std::make_shared<SlowDialLogs>(release.get_future().share());
  opts.Logs = logs;
  // Longer than the default of 500 ms, so that the answer is sure to include the logs once they
  // are released and does not go out without them on a slow machine.
  opts.StatusDialLogWait = 10s;
  Start();
  // A PPPoE line that has not come up: its last dial log and the failure
  // reason from its unit's journal belong in the answer.
  OnQueue([&] { Desired("eth0", "ppp3", Line(3, kWantV4)); });
  // The request blocks until the logs are read, so it runs on a thread of its own and leaves the
  // test free to look at the dispatch thread meanwhile.
  auto answer = std::async(std::launch::async, [&] { return api->Handle({"/report/status", "GET", {}, ""}); });
  ASSERT_TRUE(WaitFor([&] { return logs->reads > 0; }, 5s));
  // Meanwhile the dispatch thread serves other events.
  std::atomic<bool> served{false};
  queue->RunInQueue([&] { served = true; }, "test");
  EXPECT_TRUE(WaitFor([&] { return served.load(); }, 2s));
  release.set_value();
  auto [code, body] = answer.get();
  ASSERT_EQ(code, 200) << body;
  auto line = nlohmann::json::parse(body)["data"]["Lines"][0];
  EXPECT_EQ(line["ifname"], "ppp3");
  // Taken from the journal line about the failed PAP authentication; the log from PppLog supplies
  // the lines of the last dial checked next.
  EXPECT_EQ(line["failedReason"], "认证失败");
  EXPECT_EQ(line["lastDialLog"], nlohmann::json::array({"PPP session is 3", "LCP up"}));
}

// When lines fail, their dial logs can take seconds to read: the status
// answer still comes, in time, with every line, and the reads stay capped
// however many requests come in.
TEST_F(ReporterTest, StatusAnswersWhileDialLogsHang) {
  std::promise<void> release;
  auto logs = std::make_shared<SlowDialLogs>(release.get_future().share());
  opts.Logs = logs;
  Start();
  // 48 lines up, 16 PPPoE lines still dialling.
  OnQueue([&] {
    for (int n = 1; n <= 64; ++n) {
      const std::string card = "eth" + std::to_string((n - 1) / 8);
      if (n <= 48) {
        Desired(card, "wan" + std::to_string(n), Line(n, kWantV4));
        Real(card, "wan" + std::to_string(n), WithV4(Line(n, 0), ("10.99." + std::to_string(n) + ".100/24").c_str()));
      } else {
        Desired(card, "ppp" + std::to_string(n), Line(n, kWantV4));
      }
    }
  });
  // Opens the gate on each way out of the test, the early return of a failed ASSERT included, so
  // that the held reads can end before TearDown destroys the reporter.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } atEnd{release};
  auto a = std::async(std::launch::async, [&] { return api->Handle({"/report/status", "GET", {}, ""}); });
  auto b = std::async(std::launch::async, [&] { return api->Handle({"/report/status", "GET", {}, ""}); });
  for (auto* f : {&a, &b}) {
    auto [code, body] = f->get();
    ASSERT_EQ(code, 200) << body;
    auto lines = nlohmann::json::parse(body)["data"]["Lines"];
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[63]["ifname"], "ppp64");
    EXPECT_EQ(lines[63]["failedReason"], "") << "not read yet";
    EXPECT_EQ(lines[63]["lastDialLog"], nlohmann::json::array());
  }
  // The held reads keep all the slots taken, so the second request can start none of its own and
  // shares what the first began.
  EXPECT_EQ(logs->reads, static_cast<int>(DIAL_LOG_PARALLEL)) << "one capped batch for both requests";
  // Each of the 16 dialling lines has two logs, the journal of its unit and its ppp log, which
  // makes 32.
  EXPECT_TRUE(sink->Has("dial logs not read in time: 32 of 32"));
}

TEST_F(ReporterTest, StatusNeverWaitsForAnAnswerThatCannotCome) {
  // Short, to keep the test quick, and repeated in the expected text as 2000 ms.
  opts.StatusTimeout = 2s;
  // Does the work of Start by hand, as Start would also run the queue and wait for it.
  reporter = std::make_shared<Reporter>(opts);
  tap = std::make_shared<Tap>();
  tap->inner = reporter;
  tap->recorder = recorder;
  queue->AddSubscriber(tap, eventqueue::MODULE_REPORTER);
  // Called on the test's thread, which is allowed here because no dispatch thread exists that
  // could touch the module state. It registers the API routes used next.
  reporter->OnStart({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
  // The dispatch thread is not running: the request is queued, never answered.
  auto [code, body] = api->Handle({"/report/status", "GET", {}, ""});
  EXPECT_EQ(code, 500);
  EXPECT_THAT(body, HasSubstr("can not get status: no answer from the event queue within 2000 ms"));
  // A full quick queue refuses it: the answer comes at once.
  while (queue->PushQuickEvent({.From = "test", .To = eventqueue::TO_ME, .Type = "filler"})) {
  }
  // The loop above filled the quick queue until a push was refused. Started after that, the clock
  // measures the refused request alone.
  auto begin = std::chrono::steady_clock::now();
  auto [code2, body2] = api->Handle({"/report/status", "GET", {}, ""});
  EXPECT_EQ(code2, 500);
  EXPECT_THAT(body2, HasSubstr("can not get status: !!!queue is full"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << "refused at once, not after the wait";
}

class ReportTest : public ReporterTest {
 protected:
  void SetUp() override {
    // A skip in the base returns from the base's SetUp and not from this one. The two lines below
    // still run then, which works because they use members built with the fixture.
    ReporterTest::SetUp();
    ctx->Config.EnableReport = true;
    server.SetDefault({.status = 200, .body = "{}"});
  }
  void Report() {
    // Taken before the trigger, so that the report asked for now is told apart from earlier ones
    // in the same test.
    size_t before = recorder->Count("report_finished");
    ASSERT_EQ(api->Handle({"/report/trigger", "GET", {}, ""}).first, 200);
    Flush();
    // The outcome is not checked: if no finish event comes, this costs the full 10 s and the
    // assertions of the test show what is missing. Tests that expect no such event call the
    // trigger path themselves.
    WaitFor([&] { return recorder->Count("report_finished") > before; }, 10s);
    Flush();
  }
};

TEST_F(ReportTest, PostsTheLinesWithBearerTokenAndKeepsTheLastReport) {
  Start();
  OnQueue([&] {
    // Asks for no connectivity check, so the one request the server sees is the report. The name
    // of the first line does not mark it as PPPoE, which selects the public endpoint.
    Desired("eth0", "wan1", Line(1, 0));
    NetDevAttrs r = WithV4(Line(1, 0), "10.99.1.100/24");
    r.IPv4Connected = true;
    Real("eth0", "wan1", r);
  });
  Report();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/internal/report/dialling_result_for_public");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer lab-token");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  // Compared as text, which pins the order of the keys as well as the values. A version without an
  // address is reported with an empty IP and false, with no reason of its own.
  EXPECT_EQ(reqs[0].body,
            R"({"deviceUUID":"machine-1","diallingResult":[{"cardName":"eth0","ifname":"wan1","number":1,)"
            R"("ip":"10.99.1.100","connected":true,"successed":true,"failedReason":"","v6Connected":false,)"
            R"("v6Successed":false,"v6IP":""}]})");
  EXPECT_EQ(testing::ReadFile(opts.LastReportPath), reqs[0].body);
  struct stat st {};
  ASSERT_EQ(stat(opts.LastReportPath.c_str(), &st), 0);
  // The full mode is compared: a file created with 0660 under the common umask 022 would end up as
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  auto fin = recorder->Of("report_finished");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(std::any_cast<bool>(fin[0].Data), true);
  EXPECT_EQ(fin[0].Desc, "report:true");
  ASSERT_EQ(hookInputs.size(), 1u);
  // The hook gets the bare list of lines, where the request body wraps its list in an object with
  // the device's id.
  EXPECT_EQ(nlohmann::json::parse(hookInputs[0])[0]["ifname"], "wan1");
}

TEST_F(ReportTest, PppFirstLineChoosesTheDiallingEndpointAndRefusalsAreLogged) {
  server.SetDefault({.status = 500, .body = "overloaded"});
  Start();
  // There is no real node, so the line is reported as not connected with an empty address, and no
  // check adds a request.
  OnQueue([&] { Desired("eth0", "ppp1", Line(1, kWantV4)); });
  Report();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/internal/report/dialling_result");
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("ifname":"ppp1","number":1,"ip":"","connected":false,"successed":false)"));
  EXPECT_TRUE(sink->Has("Can not report lines status: Server Response 500 Internal Server Error"));
  EXPECT_TRUE(sink->Has("Resp: overloaded"));
  // A refused report still ends with a finish event, which carries false. With at(0) a missing
  // event throws instead of reading past the end.
  EXPECT_EQ(std::any_cast<bool>(recorder->Of("report_finished").at(0).Data), false);
}

// Dial logs as the system has them at the moment.
class FixedDialLogs final : public DialLogReader {
 public:
  // Gives the same text for every unit and number and does not block, for tests about the content
  // of the logs.
  FixedDialLogs(std::string journal, std::string pppLog) : journal_(std::move(journal)), pppLog_(std::move(pppLog)) {}
  Result<std::string> Journal(const std::string&) override { return journal_; }
  Result<std::string> PppLog(int) override { return pppLog_; }

 private:
  std::string journal_, pppLog_;
};

// pppd logs a concentrator's name as it was sent, whatever its bytes: the
// report still goes out, every time, with U+FFFD in place of such a byte.
TEST_F(ReportTest, DialLogBytesThatAreNotUtf8DoNotStopTheReport) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, and nlohmann's dump throws on them by default.
  // A hex escape takes in all hex digits that follow it, so the next character in these literals
  // has to be something else, here a colon, a blank or a hyphen.
  opts.Logs = std::make_shared<FixedDialLogs>("pppd[7]: AC \xff\xfe: Unable to complete PPPoE Discovery\n",
                                              "PPP session is 7\nPADO from AC \xff\xfe-bras\n");
  Start();
  OnQueue([&] { Desired("eth0", "ppp1", Line(1, kWantV4)); });
  // A second round, because the log text is still the same then: a report that worked once must
  // not fail when the reason is used again.
  for (size_t round = 1; round <= 2; ++round) {
    Report();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), round) << sink->Text();
    EXPECT_EQ(reqs.back().path, "/internal/report/dialling_result");
    auto body = nlohmann::json::parse(reqs.back().body);
    EXPECT_EQ(body["diallingResult"][0]["failedReason"], "PPPoE发现服务失败");
  }
  EXPECT_FALSE(sink->Has("Format info failed"));
  std::lock_guard lk(mu);
  ASSERT_EQ(hookInputs.size(), 2u);
  auto info = nlohmann::json::parse(hookInputs[0]);
  // Each bad byte is replaced on its own, so two of them give two U+FFFD, and the text around them
  // is kept.
  EXPECT_EQ(info[0]["lastDialLog"], nlohmann::json::array({"PPP session is 7", "PADO from AC \uFFFD\uFFFD-bras"}));
}

// Encrypts token as the platform does: Base64 of IV + AES-128-CBC.
std::string ProtectToken(const std::string& key, const std::string& token) {
  const std::string iv = "fedcba9876543210";
  // Padding adds between 1 and 16 bytes, so 32 extra are enough. A token of 22 bytes grows to 32:
  // EncryptUpdate writes the first full block (n1 = 16), EncryptFinal_ex the padded rest after it
  // (n2 = 16), and resize cuts off what is left.
  std::string out(token.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return util::Base64Encode(iv + out);
}

TEST_F(ReportTest, EncryptedTokenGoesOutDecryptedAndABadOneStopsTheReport) {
  testing::TempDir dir;
  const std::string key = "0123456789abcdef";
  opts.TokenKeyPath = (dir / "token.key").string();
  // The key file holds the key as hex digits with a line end, which the reader has to tolerate.
  // The mode lets the owner alone read it.
  testing::WriteFile(opts.TokenKeyPath, util::HexEncode(key) + "\n", 0600);
  const std::string stored = ProtectToken(key, "Bearer decrypted-token");
  ctx->Config.MarvixAuth = stored;
  Start();
  OnQueue([&] { Desired("eth0", "wan1", Line(1, kWantV4)); });
  Report();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer decrypted-token");

  // Blanks and an exclamation mark are outside the Base64 alphabet, so decoding fails before any
  // key is used.
  OnQueue([&] { ctx->Config.MarvixAuth = "not base64 at all!"; });
  ASSERT_EQ(api->Handle({"/report/trigger", "GET", {}, ""}).first, 200);
  // The error shows up on the report's task and no finish event follows, so the log line is the
  // one sign to wait for; Report would sit out its 10 s here.
  ASSERT_TRUE(WaitFor([&] { return sink->Has("can not report, token error: "); }, 10s));
  Flush();
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(recorder->Count("report_finished"), 1u) << "no finish event after a token error";
}

TEST_F(ReportTest, MacUpdaterFailureAndDisabledReportingSendNothing) {
  hookFails = true;
  Start();
  OnQueue([&] { Desired("eth0", "wan1", Line(1, kWantV4)); });
  ASSERT_EQ(api->Handle({"/report/trigger", "GET", {}, ""}).first, 200);
  // The hook runs on the report's task: wait for its failure before the next round.
  ASSERT_TRUE(WaitFor([&] { return sink->Has("Mac updater failed hook exited with status 3"); }, 10s));
  Flush();

  // With the hook working again, the second round can be stopped by nothing but the disabled
  // switch.
  hookFails = false;
  OnQueue([&] { ctx->Config.EnableReport = false; });
  ASSERT_EQ(api->Handle({"/report/trigger", "GET", {}, ""}).first, 200);
  Flush();
  EXPECT_TRUE(sink->Has("Receive report request, but report is disabled!"));
  // Gives a report sent by mistake the time to reach the server before its absence is checked. The
  // check below covers both rounds.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ReportTest, WithoutLinesOnlyTheDefaultRouteDeviceIsReported) {
  opts.DefaultRoute = [] { return std::optional<DefaultRouteDevice>({"lo", "127.0.0.1", ""}); };
  // The test URLs answer through "lo" too.
  ctx->Config.TestV4Servers = {server.BaseUrl() + "/v4"};
  ctx->Config.TestV6Servers = {"http://[::1]:9/"};  // nothing listens
  Start();
  Report();
  auto reqs = server.Requests();
  // The device has an IPv4 address and no IPv6 one, so the IPv6 URL is not asked for. The check
  // runs ahead of the report because its result goes into the body.
  ASSERT_EQ(reqs.size(), 2u);  // the IPv4 test URL, then the report
  EXPECT_EQ(reqs[0].path, "/v4");
  EXPECT_EQ(reqs[1].path, "/internal/report/dialling_result_for_public");
  EXPECT_EQ(reqs[1].body,
            R"({"deviceUUID":"machine-1","diallingResult":[{"cardName":"lo","ifname":"lo","number":0,)"
            R"("ip":"127.0.0.1","connected":true,"successed":true,"failedReason":"","v6Connected":false,)"
            R"("v6Successed":false,"v6IP":""}]})");
}

TEST(PendingCheckQueue, MergesByDeviceAndRefusesWhenFull) {
  // Room for two requests, so that the third device finds it full.
  PendingCheckQueue q(2);
  using R = PendingCheckQueue::PushResult;
  EXPECT_EQ(q.Push({"wan1", true, false}), R::Queued);
  EXPECT_EQ(q.Push({"wan2", true, false}), R::Queued);
  // Merging replaces a waiting request and takes no new place, so it succeeds even when the queue
  // is full.
  EXPECT_EQ(q.Push({"wan1", false, true}), R::Merged);
  EXPECT_EQ(q.Push({"wan3", true, false}), R::Full);
  EXPECT_EQ(q.Size(), 2u);
  std::stop_source stop;
  auto first = q.Pop(stop.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Device, "wan1") << "keeps its place";
  EXPECT_FALSE(first->IPv4);
  EXPECT_TRUE(first->IPv6) << "takes the newer request's versions";
  EXPECT_EQ(q.Pop(stop.get_token())->Device, "wan2");
  // The pause lets Pop reach its wait first, so the stop has to wake it. The thread is declared
  // after the stop source and is joined before that is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.Pop(stop.get_token())) << "an empty queue waits until stopped";
}

// Urgent requests go ahead of the others, in their own order; a waiting
// request made urgent moves ahead and stays urgent when merged again.
TEST(PendingCheckQueue, UrgentRequestsGoFirst) {
  PendingCheckQueue q(8);
  // How the order develops: wan1, wan2, wan3; urgent wan4 goes to the front; wan3, made urgent,
  // moves in behind wan4; its later ordinary request changes the versions but not the place; wan5
  // joins the urgent ones behind wan3.
  for (const char* dev : {"wan1", "wan2", "wan3"}) q.Push({dev, true, false});
  q.Push({"wan4", true, false, true});
  q.Push({"wan3", true, false, true});
  q.Push({"wan3", true, true, false});
  q.Push({"wan5", true, false, true});
  std::stop_source stop;
  std::vector<std::string> order;
  std::vector<bool> urgent;
  // Pop waits on an empty queue and nothing requests a stop here, so the size is tested before
  // each call.
  while (q.Size() > 0) {
    auto r = q.Pop(stop.get_token());
    order.push_back(r->Device);
    urgent.push_back(r->Urgent);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"wan4", "wan3", "wan5", "wan1", "wan2"}));
  EXPECT_EQ(urgent, (std::vector<bool>{true, true, true, false, false}));
}

// An urgent check asks every picked URL at once with the short bound; the
// first answer wins; with none, the reason is a URL's error.
TEST(UrgentCheck, AllUrlsSideBySideWithTheShortBound) {
  // One URL more than a check may pick, so the pick has to leave one out.
  std::vector<std::string> urls = {"http://192.0.2.1/", "http://192.0.2.2/", "http://192.0.2.3/", "http://192.0.2.4/"};
  std::mutex mu;
  std::vector<util::HttpRequest> calls;
  std::atomic<int> inFlight{0}, most{0};
  std::string answering;
  HttpFunc http = [&](const util::HttpRequest& req) -> Result<util::HttpResponse> {
    {
      std::lock_guard lk(mu);
      calls.push_back(req);
    }
    int now = ++inFlight;
    // Raises most to now unless it is already as high. When another thread changes it in between,
    // the exchange fails and puts the current value into m, and the comparison is made again.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    // Holds each call long enough for the others to begin. URLs tried one after another would
    // leave most at 1.
    std::this_thread::sleep_for(300ms);
    --inFlight;
    if (req.Url == answering) return util::HttpResponse{200, "200 OK", "198.51.100.9"};
    return Fail("Get \"" + req.Url + "\": Operation timed out");
  };
  std::mt19937 rng(1);
  for (const char* want : {"", "http://192.0.2.2/"}) {
    SCOPED_TRACE(want);
    answering = want;
    calls.clear();
    most = 0;
    auto r = CheckDevice(0, {"wan1", true, false, true}, urls, {}, http, rng);
    EXPECT_EQ(calls.size(), CONN_CHECK_MAX_URLS);
    EXPECT_EQ(most.load(), static_cast<int>(CONN_CHECK_MAX_URLS)) << "side by side";
    for (const auto& c : calls) EXPECT_EQ(c.Timeout, URGENT_CHECK_TIMEOUT);
    // The random pick may have left out the URL that answers. The expected result is worked out
    // from the calls really made, so the test holds for any pick and not just for this seed.
    bool picked = false;
    for (const auto& c : calls) picked = picked || c.Url == answering;
    EXPECT_EQ(r.V4Connected, picked && !answering.empty());
    if (r.V4Connected) {
      EXPECT_EQ(statetree::IPString(r.V4PublicIP), "198.51.100.9");
      EXPECT_EQ(r.V4FailReason, "");
    } else {
      EXPECT_THAT(r.V4FailReason, HasSubstr("Operation timed out"));
    }
  }
}

}  // namespace
}  // namespace qel::report
