#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "api/apiservice.h"
#include "metrics/exposition.h"
#include "support/testsupport.h"
#include "util/cmd.h"
#include "util/counters.h"

namespace qel::metrics {
namespace {

using namespace std::chrono_literals;
using eventqueue::Event;
using statetree::NetDevAttrs;
using testing::TempDir;
using testing::WaitFor;

// Answers "get_line_quality" with the figures the test sets.
class FakeProber : public eventqueue::Subscriber {
 public:
  // Answers on the thread that delivers the event and holds mu while the callback runs, so the
  // callback must not take mu itself.
  void Notify(const Event& ev) override {
    if (ev.Type != eventqueue::EVENT_GET_LINE_QUALITY) return;
    if (auto cb = eventqueue::EventData<prober::QualityCallback>(ev); cb && *cb) {
      std::lock_guard lk(mu);
      (*cb)(quality);
    }
  }
  std::mutex mu;
  std::vector<prober::LineQuality> quality;
};

// An enabled device with the given number. The fixture passes 0 for the cards and the VLAN device,
// which carry lines without being one.
NetDevAttrs Line(int number, statetree::IPGetMethod v4, statetree::IPGetMethod v6) {
  NetDevAttrs a;
  a.Number = number;
  a.State = statetree::STATE_UP;
  a.IPv4Method = v4;
  a.IPv6Method = v6;
  return a;
}

// Desired: eth1/wan1 (MAC-VLAN, IPv4 only), eth2/vlan20/wan2 (on a VLAN,
// both families), eth3/ppp3 (PPPoE with its account, IPv4 only), eth1/wan4
// (disabled). Real: wan1 connected over IPv4, wan2 over IPv6 only.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::ResetCounters();
    ctx->Queue = queue;
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, nullptr);
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, nullptr);
    ctx->Version = "9.8.7-test";
    api = std::make_shared<api::ApiService>("none", (dir / "api.sock").string());
    ctx->ApiService = api;
    auto& d = *ctx->DesireTree;
    auto eth1 = *d.AddEthNode("eth1", Line(0, statetree::IPGET_NONE, statetree::IPGET_NONE), "test");
    ASSERT_TRUE(d.AddMacVlanNode(eth1, "wan1", Line(1, statetree::IPGET_DHCP, statetree::IPGET_NONE), "test"));
    auto eth2 = *d.AddEthNode("eth2", Line(0, statetree::IPGET_NONE, statetree::IPGET_NONE), "test");
    // wan2 sits two levels below its card: eth2, then eth2.20, then wan2. The expected labels are
    // card="eth2" and kind="vlan", so the card is the device at the bottom of the chain and not
    // the direct parent.
    NetDevAttrs vlan = Line(0, statetree::IPGET_NONE, statetree::IPGET_NONE);
    vlan.VlanId = 20;
    auto v20 = *d.AddVlanNode(eth2, "eth2.20", vlan, "test");
    ASSERT_TRUE(d.AddMacVlanNode(v20, "wan2", Line(2, statetree::IPGET_STATIC, statetree::IPGET_STATIC), "test"));
    auto eth3 = *d.AddEthNode("eth3", Line(0, statetree::IPGET_NONE, statetree::IPGET_NONE), "test");
    NetDevAttrs ppp = Line(3, statetree::IPGET_IPCP, statetree::IPGET_NONE);
    // Distinct strings, so that a search of the whole text can show that none of them got out.
    ppp.User = "account-name-3";
    ppp.Pass = "pass-word-3";
    ppp.PppoeAC = "ac-3";
    ASSERT_TRUE(d.AddPppoeNode(eth3, "ppp3", ppp, "test"));
    NetDevAttrs off = Line(4, statetree::IPGET_DHCP, statetree::IPGET_NONE);
    off.State = statetree::STATE_DISABLED;
    ASSERT_TRUE(d.AddMacVlanNode(eth1, "wan4", off, "test"));

    auto& r = *ctx->RealTree;
    auto reth1 = *r.AddEthNode("eth1", Line(0, statetree::IPGET_NONE, statetree::IPGET_NONE), "test");
    NetDevAttrs w1 = Line(1, statetree::IPGET_DHCP, statetree::IPGET_NONE);
    w1.IPv4Connected = true;
    ASSERT_TRUE(r.AddMacVlanNode(reth1, "wan1", w1, "test"));
    // Here wan2 hangs directly on eth2, with no VLAN device between, and ppp3 is absent
    // altogether. The text must still say kind="vlan", as the desired tree has it, and report ppp3
    // as not connected.
    auto reth2 = *r.AddEthNode("eth2", Line(0, statetree::IPGET_NONE, statetree::IPGET_NONE), "test");
    NetDevAttrs w2 = Line(2, statetree::IPGET_STATIC, statetree::IPGET_STATIC);
    w2.IPv6Connected = true;
    ASSERT_TRUE(r.AddMacVlanNode(reth2, "wan2", w2, "test"));

    prober::LineQuality q1;
    q1.Device = "wan1";
    q1.Number = 1;
    q1.State = prober::LineState::Up;
    q1.Verdict = prober::LineState::Up;
    q1.Changes = 2;
    // Taken from the system clock, not from the manual one, because the age in the text is
    // measured in real time.
    q1.Since = std::chrono::system_clock::now() - 30s;
    q1.Last10s = {.Probes = 100, .Lost = 5, .Rounds = 50, .LossPct = 5, .RttMedianUs = 12000, .RttP95Us = 25000};
    q1.Last5min = {.Probes = 3000, .Lost = 0, .Rounds = 1500, .LossPct = 0, .RttMedianUs = 11500, .RttP95Us = 20000};
    prober::LineQuality q2;
    q2.Device = "wan2";
    q2.Number = 2;
    // State and verdict differ on purpose, to show which of the two reaches the text. With 50 of
    // 50 probes lost there are no round-trip times, and no time of change is set, so those samples
    // must be missing.
    q2.State = prober::LineState::Recovering;
    q2.Verdict = prober::LineState::Down;
    q2.Last10s = {.Probes = 50, .Lost = 50, .Rounds = 50, .LossPct = 100};
    prober->quality = {q1, q2};

    MetricsOptions opts;
    opts.Clock = clock;
    // wan2 has no entry and must get no traffic samples; eth9 has one but is no line and must not
    // appear. The 5,000,000,000 bytes of ppp3 exceed 32 bits (4,294,967,295), so a narrowed
    // counter would show.
    opts.Links = [] {
      return Result<std::vector<LinkStats>>(std::vector<LinkStats>{{"wan1", 1000, 2000, 10, 20},
                                                                   {"ppp3", 5'000'000'000ull, 7, 3, 4},
                                                                   {"eth9", 1, 1, 1, 1}});
    };
    module = std::make_shared<Metrics>(std::move(opts));
    // Both subscribe before the queue starts, so the start event finds them in place.
    queue->AddSubscriber(module, eventqueue::MODULE_METRICS);
    queue->AddSubscriber(prober, eventqueue::MODULE_PROBER);
  }

  // Kept apart from SetUp so that a test can still change the context, such as the textfile path,
  // before the module receives it.
  void Start() {
    queue->Start();
    ASSERT_TRUE(queue->PushEvent({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL,
                                  .Type = eventqueue::EVENT_START, .Data = ctx}));
  }

  // The API stops before the queue, since its handlers wait for answers that come through the
  // queue. The module goes last; its textfile thread is stopped and joined on destruction, while
  // the clock and the directory still exist.
  void TearDown() override {
    api->Stop();
    queue->Stop();
    module.reset();
  }

  // Waits until the events posted so far (normal ones: a scrape goes ahead
  // of them) have been dispatched.
  void Drain() {
    // Shared with the closure by value: if the wait times out, the closure may still run after
    // this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(queue->RunInQueue([done] { *done = true; }, "test"));
    ASSERT_TRUE(WaitFor([&] { return done->load(); }, 10s));
  }

  // The text as GET /metrics answers it, once the module has started.
  std::string Scrape() {
    // Declared outside the wait so that the last answer survives it. Requests made before the
    // module has handled the start event may fail, hence the retries. The handler is called
    // directly, so the API's socket need not be open.
    api::ApiService::Handled h;
    EXPECT_TRUE(WaitFor(
        [&] {
          h = api->HandleWithType({.path = METRICS_PATH, .method = "GET"});
          return h.Status == 200;
        },
        10s));
    EXPECT_EQ(h.ContentType, "text/plain; version=0.0.4; charset=utf-8");
    return h.Body;
  }

  // Declared first and so destroyed last, after the members that may use files in it.
  TempDir dir;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<eventqueue::EventQueue> queue = std::make_shared<eventqueue::EventQueue>("queue");
  std::shared_ptr<appctx::AppContext> ctx = std::make_shared<appctx::AppContext>();
  std::shared_ptr<api::ApiService> api;
  // The member has the name of the namespace, yet prober::LineQuality still works in the fixture:
  // a name before :: is looked up among namespaces and types, not variables.
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::shared_ptr<Metrics> module;
};

// The value of the one sample line that starts with head ("name{labels}"),
// or NaN when there is none.
double Value(const std::string& text, const std::string& head) {
  // The space after head keeps a longer name from matching. A hit must also begin a line: in "#
  // TYPE qel_flow_passes_total counter" the name follows a space, so the search moves on. The NaN
  // for a missing sample equals nothing, which makes a comparison with an expected number fail.
  size_t at = 0;
  while ((at = text.find(head + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + head.size() + 1));
    at += head.size();
  }
  return std::nan("");
}

TEST_F(MetricsTest, EveryLineWithItsLabelsFamiliesAndFigures) {
  Start();
  // Change events are the prober's wake-ups for others: the counts are the
  // prober's own, whatever events went by.
  for (int family : {4, 4, 4, 6})
    queue->PushEvent({.From = eventqueue::MODULE_PROBER, .To = eventqueue::TO_OTHERS,
                      .Type = eventqueue::EVENT_LINE_PROBE_STATE,
                      .Data = prober::LineProbeState{.Device = "wan1", .Number = 1, .Family = family}});
  // One count goes by device name and two by line number; both must end up on the same line,
  // giving 1 up and 2 dials.
  util::CountPpp("ppp3", util::PppCounter::Ups);
  util::CountPpp(3, util::PppCounter::Dials);
  util::CountPpp(3, util::PppCounter::Dials);
  // A scrape overtakes normal events, so without this the normal queue's depth might not be 0.
  Drain();
  const std::string text = Scrape();

  // The heads are compared as text, so the labels must stand in the order in which they are
  // written out. The closing brace is left off to let a case add family, state or window.
  const std::string wan1 = R"(line="1",device="wan1",card="eth1",kind="ethernet")";
  const std::string wan2 = R"(line="2",device="wan2",card="eth2",kind="vlan")";
  const std::string ppp3 = R"(line="3",device="ppp3",card="eth3",kind="pppoe")";
  struct Case {
    std::string head;
    double value;
  };
  // The prober's units are converted on the way: a median of 12000 microseconds becomes 0.012
  // seconds, and a loss of 5 percent becomes a ratio of 0.05.
  const std::vector<Case> cases = {
      {"qel_line_connected{" + wan1 + R"(,family="ipv4"})", 1},
      {"qel_line_connected{" + wan2 + R"(,family="ipv4"})", 0},
      {"qel_line_connected{" + wan2 + R"(,family="ipv6"})", 1},
      {"qel_line_connected{" + ppp3 + R"(,family="ipv4"})", 0},
      {"qel_line_probe_state{" + wan1 + R"(,family="ipv4",state="up"})", 1},
      {"qel_line_probe_state{" + wan1 + R"(,family="ipv4",state="down"})", 0},
      // A line on hold after a down is still down.
      {"qel_line_probe_state{" + wan2 + R"(,family="ipv4",state="down"})", 1},
      {"qel_line_probe_state{" + wan2 + R"(,family="ipv4",state="unknown"})", 0},
      {"qel_line_rtt_median_seconds{" + wan1 + R"(,family="ipv4",window="10s"})", 0.012},
      {"qel_line_rtt_p95_seconds{" + wan1 + R"(,family="ipv4",window="5m"})", 0.02},
      {"qel_line_loss_ratio{" + wan1 + R"(,family="ipv4",window="10s"})", 0.05},
      {"qel_line_loss_ratio{" + wan2 + R"(,family="ipv4",window="10s"})", 1},
      {"qel_line_state_changes_total{" + wan1 + R"(,family="ipv4"})", 2},
      {"qel_line_state_changes_total{" + wan2 + R"(,family="ipv4"})", 0},
      {"qel_line_receive_bytes_total{" + wan1 + "}", 1000},
      {"qel_line_transmit_packets_total{" + wan1 + "}", 20},
      {"qel_line_receive_bytes_total{" + ppp3 + "}", 5e9},
      {"qel_line_pppoe_dials_total{" + ppp3 + "}", 2},
      {"qel_line_pppoe_ups_total{" + ppp3 + "}", 1},
      {"qel_line_pppoe_downs_total{" + ppp3 + "}", 0},
      {R"(qel_build_info{version="9.8.7-test"})", 1},
      {R"(qel_event_queue_depth{queue="normal"})", 0},
  };
  // Compared with a tolerance of a few last digits, because the converted figures come from
  // floating-point arithmetic.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Value(text, c.head), c.value) << c.head << "\n" << text;

  // The change was set 30 s back, so the age cannot be less. The upper bound leaves room for a
  // slow machine and would still catch an age given in milliseconds.
  double age = Value(text, "qel_line_state_change_age_seconds{" + wan1 + R"(,family="ipv4"})");
  EXPECT_GE(age, 30);
  EXPECT_LT(age, 300);
  // Figures that do not exist are left out, not written as zero.
  for (const std::string& absent :
       {"qel_line_rtt_median_seconds{" + wan2, "qel_line_state_change_age_seconds{" + wan2,
        "qel_line_connected{" + ppp3 + R"(,family="ipv6")", "qel_line_receive_bytes_total{" + wan2,
        "qel_line_pppoe_dials_total{" + wan1, std::string(R"(device="wan4")"), std::string(R"(device="eth9")")})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // No account, password or concentrator name of a PPPoE line.
  for (const char* secret : {"account-name-3", "pass-word-3", "ac-3"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // Each scrape reads the prober as it is then: a line it no longer follows
  // has no probe figures; followed again, its count is the prober's (which
  // keeps counting through a redial), not one of this module's.
  {
    // The queue's thread reads the vector under the same mutex. The first entry is wan1.
    std::lock_guard lk(prober->mu);
    prober->quality.erase(prober->quality.begin());
  }
  // Searching up to state= leaves out wan1's connected sample, which has no such label and comes
  // from the trees.
  EXPECT_EQ(Scrape().find(R"(device="wan1",card="eth1",kind="ethernet",family="ipv4",state=)"), std::string::npos);
  {
    std::lock_guard lk(prober->mu);
    // The count jumps from 2 to 5 with no events between, which a count kept by the module could
    // not follow.
    prober->quality.push_back(prober::LineQuality{
        .Device = "wan1", .Number = 1, .State = prober::LineState::Up, .Verdict = prober::LineState::Degraded, .Changes = 5});
  }
  const std::string again = Scrape();
  EXPECT_EQ(Value(again, "qel_line_state_changes_total{" + wan1 + R"(,family="ipv4"})"), 5);
  EXPECT_EQ(Value(again, "qel_line_probe_state{" + wan1 + R"(,family="ipv4",state="degraded"})"), 1)
      << "the verdict, not the rules' state";
}

TEST_F(MetricsTest, DaemonCountersAndApiRequestsByPath) {
  Start();
  util::CountUp(util::Counter::FlowPasses, 3);
  util::CountUp(util::Counter::IptablesRefused);
  { util::ReconcilePassTimer pass; }
  api->Start();
  const std::string sock = (dir / "api.sock").string();
  // The number of attempts varies, but the last one succeeded, so the later text must show at
  // least one 200 for this path.
  ASSERT_TRUE(WaitFor([&] { return testing::HttpRequest("GET", "http://localhost/metrics", "", sock).status == 200; },
                      10s));
  // The single request for an unknown path, which is why its count under "other" can be checked
  // exactly.
  EXPECT_EQ(testing::HttpRequest("GET", "http://localhost/nowhere", "", sock).status, 404);
  auto served = testing::HttpRequest("GET", "http://localhost/metrics", "", sock);
  ASSERT_EQ(served.status, 200);
  const std::string& text = served.body;
  EXPECT_EQ(Value(text, "qel_flow_passes_total"), 3);
  EXPECT_EQ(Value(text, "qel_iptables_refused_batches_total"), 1);
  // The timer's block has ended before the scrape, so its pass is already counted.
  EXPECT_GE(Value(text, "qel_reconcile_passes_total"), 1);
  EXPECT_GE(Value(text, "qel_reconcile_duration_seconds_count"), 1);
  // A Prometheus histogram's buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(Value(text, R"(qel_reconcile_duration_seconds_bucket{le="+Inf"})"),
            Value(text, "qel_reconcile_duration_seconds_count"));
  EXPECT_GE(Value(text, R"(qel_api_requests_total{path="/metrics",code="200"})"), 1);
  EXPECT_EQ(Value(text, R"(qel_api_requests_total{path="other",code="404"})"), 1);
  EXPECT_NE(text.find("# TYPE qel_reconcile_duration_seconds histogram\n"), std::string::npos);
}

// promtool, the checker of the Prometheus project, accepts the text.
TEST_F(MetricsTest, PromtoolAcceptsTheText) {
  if (util::ProgramMissing("promtool")) GTEST_SKIP() << "promtool is not installed";
  Start();
  queue->PushEvent({.From = eventqueue::MODULE_PROBER, .To = eventqueue::TO_OTHERS,
                    .Type = eventqueue::EVENT_LINE_PROBE_STATE,
                    .Data = prober::LineProbeState{.Device = "wan1", .Number = 1, .Family = 4}});
  // Quote, backslash and newline are the characters that must be escaped in a label value; a raw
  // newline would cut the sample in two.
  util::KnowApiPath("/a\"path\\with\nodd bytes");
  util::CountApiRequest("/a\"path\\with\nodd bytes", 200);
  { util::ReconcilePassTimer pass; }
  const std::string text = Scrape();
  auto r = util::RunArgv({"promtool", "check", "metrics"}, {.stdin_text = text, .timeout = 30s});
  EXPECT_TRUE(r.Ok()) << r.out << r.err << "\n" << text;
  // Remarks that promtool prints about the text count as failures too.
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(MetricsTest, TextfileWrittenAtStartAndEveryInterval) {
  const auto path = dir / "qel.prom";
  ctx->Config.MetricsTextfile = path.string();
  Start();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path); }, 10s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string first = testing::ReadFile(path);
  EXPECT_EQ(Value(first, R"(qel_build_info{version="9.8.7-test"})"), 1);
  EXPECT_EQ(Value(first, "qel_flow_passes_total"), 0);

  util::CountUp(util::Counter::FlowPasses, 7);
  // The task must be asleep before the clock moves. Otherwise its interval would start from the
  // advanced time and the second write would come later than expected.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }, 10s));
  clock->Advance(TEXTFILE_INTERVAL - 1s);
  // Real time, during which the manual clock stands at 14 s, gives a write that comes too early
  // the chance to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Value(testing::ReadFile(path), "qel_flow_passes_total"), 0) << "not before the interval";
  clock->Advance(1s);
  EXPECT_TRUE(WaitFor([&] { return Value(testing::ReadFile(path), "qel_flow_passes_total") == 7; }, 10s));
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // The API's socket is never opened in this test, so the metrics file is the sole entry.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qel::metrics
