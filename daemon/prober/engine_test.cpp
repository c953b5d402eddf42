#include "prober/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/lab.h"
#include "support/testsupport.h"

namespace qel::prober {
namespace {

using namespace std::chrono_literals;

// The test's own network: line pb0 faces namespace "far" (198.51.100.0/24,
// 2001:db8:51::/64), which holds the targets 192.0.2.1 and 2001:db8:77::1
// on its loopback; 192.0.2.2 is routed there too but nobody answers it.
// Line pc0 faces namespace "void" (198.51.101.0/24), which holds no target:
// its probes leave by pc0 and are never answered, though the main table
// sends the targets' addresses through pb0.
bool Sh(const std::string& script) {
  auto r = testing::RunCommand({"bash", "-ec", script}, std::chrono::seconds(30));
  return r.status == 0;
}

class ProbeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QEL_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs only under lab/sandbox";
    ASSERT_TRUE(Sh(R"(
      ip netns del far 2>/dev/null || true; ip netns del void 2>/dev/null || true
      ip link del pb0 2>/dev/null || true; ip link del pc0 2>/dev/null || true
      ip netns add far; ip netns add void
      ip link add pb0 type veth peer name pb1 netns far
      ip link add pc0 type veth peer name pc1 netns void
      ip addr add 198.51.100.2/24 dev pb0
      ip addr add 2001:db8:51::2/64 dev pb0 nodad
      ip addr add 198.51.101.2/24 dev pc0
      ip link set pb0 up; ip link set pc0 up
      ip route add 192.0.2.0/24 via 198.51.100.1 dev pb0
      ip route add 2001:db8:77::/64 via 2001:db8:51::1 dev pb0
      ip route add default via 198.51.101.1 dev pc0 metric 500
      ip -n far addr add 198.51.100.1/24 dev pb1
      ip -n far addr add 2001:db8:51::1/64 dev pb1 nodad
      ip -n far addr add 192.0.2.1/32 dev lo
      ip -n far addr add 2001:db8:77::1/128 dev lo
      ip netns exec far sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1
      ip -n far link set lo up; ip -n far link set pb1 up
      ip -n void addr add 198.51.101.1/24 dev pc1
      ip -n void link set lo up; ip -n void link set pc1 up
    )"));
  }
  void TearDown() override {
    Sh("ip netns del far 2>/dev/null || true; ip netns del void 2>/dev/null || true; "
       "ip link del pb0 2>/dev/null || true; ip link del pc0 2>/dev/null || true");
  }

  EngineSettings Settings(SocketMode mode) {
    EngineSettings s;
    s.Interval = 100ms;
    s.Timeout = 300ms;
    s.Rules.DownRounds = 3;
    s.Rules.Hold = 2s;
    s.Targets = {"192.0.2.1", "192.0.2.2", "2001:db8:77::1"};
    s.Mode = mode;
    return s;
  }

  // The announced states of device and family, in order.
  std::vector<LineState> Seen(const std::string& device, int family) {
    std::lock_guard lk(mu_);
    std::vector<LineState> out;
    for (const auto& c : changes_)
      if (c.Device == device && c.Family == family) out.push_back(c.State);
    return out;
  }
  Engine::ChangeFunc Record() {
    return [this](const StateChange& c) {
      std::lock_guard lk(mu_);
      changes_.push_back(c);
      return true;
    };
  }
  bool WaitSeen(const std::string& device, int family, std::vector<LineState> want) {
    return testing::WaitFor([&] { return Seen(device, family) == want; }, 20s);
  }
  std::optional<LineQuality> Of(const Engine& e, const std::string& device, int family) {
    for (auto& q : e.Snapshot())
      if (q.Device == device && q.Family == family) return q;
    return std::nullopt;
  }

  std::mutex mu_;
  std::vector<StateChange> changes_;
};

// Answered rounds make both families up; cutting the far side takes them
// down after the failed rounds; restoring it brings them back through the
// hold. Once with ping sockets, once with raw sockets because the kernel
// refuses ping sockets to this group.
TEST_F(ProbeNet, CutAndRecoveryOverEitherSocketKind) {
  struct Case {
    const char* name;
    SocketMode mode;
    const char* pingGroups;
    bool raw;
  } cases[] = {
      {"ping sockets", SocketMode::Datagram, "0 2147483647", false},
      {"raw sockets when ping sockets are refused", SocketMode::Auto, "1 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    changes_.clear();
    ASSERT_TRUE(Sh(std::string("sysctl -qw net.ipv4.ping_group_range='") + c.pingGroups + "'"));
    ASSERT_TRUE(Sh("ip -n far link set pb1 up"));
    Engine engine(Settings(c.mode), Record());
    ASSERT_TRUE(engine.Start().has_value());
    engine.SetLine({.Device = "pb0", .Number = 1, .Source4 = "198.51.100.2", .Source6 = "2001:db8:51::2"});

    ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Up}));
    ASSERT_TRUE(WaitSeen("pb0", 6, {LineState::Up}));
    ASSERT_TRUE(testing::WaitFor([&] { return Of(engine, "pb0", 4).value().Last10s.Rounds >= 5; }, 10s));
    auto q4 = Of(engine, "pb0", 4);
    ASSERT_TRUE(q4);
    EXPECT_EQ(q4->Raw, c.raw);
    EXPECT_EQ(q4->Targets, 2);
    EXPECT_EQ(q4->Error, "");
    EXPECT_EQ(q4->State, LineState::Up);
    EXPECT_GE(q4->Last10s.RttMedianUs, 0);
    EXPECT_DOUBLE_EQ(q4->Last10s.LossPct, 0) << "192.0.2.2 never answers, 192.0.2.1 always";
    EXPECT_GT(q4->Last10s.Lost, 0) << "the silent target's probes are lost";
    EXPECT_NE(q4->Since, std::chrono::system_clock::time_point{});

    ASSERT_TRUE(Sh("ip -n far link set pb1 down"));
    ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Up, LineState::Down}));
    ASSERT_TRUE(WaitSeen("pb0", 6, {LineState::Up, LineState::Down}));

    // A check that passes now overrides the IPv4 verdict: no verdict until
    // a probe answers. One that began before the last answer does not.
    engine.Distrust("pb0", 4, std::chrono::steady_clock::now());
    engine.Distrust("pb0", 6, std::chrono::steady_clock::time_point{} + 1s);
    auto v = engine.Verdicts();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].State, LineState::Unknown);
    EXPECT_TRUE(v[0].Distrusted);
    EXPECT_EQ(v[1].State, LineState::Down);
    EXPECT_FALSE(v[1].Distrusted);
    ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Up, LineState::Down, LineState::Unknown}));

    ASSERT_TRUE(Sh("ip -n far link set pb1 up"));
    // Answering again, the line is held out first.
    EXPECT_TRUE(testing::WaitFor([&] { return Of(engine, "pb0", 4).value().State == LineState::Recovering; }, 20s, 5ms));
    EXPECT_TRUE(WaitSeen("pb0", 4, {LineState::Up, LineState::Down, LineState::Unknown, LineState::Down}))
        << "the distrust ends with an answer, and the hold is served";
    EXPECT_FALSE(engine.Verdicts()[0].Distrusted);
    ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Up, LineState::Down, LineState::Unknown, LineState::Down, LineState::Up}));
    ASSERT_TRUE(WaitSeen("pb0", 6, {LineState::Up, LineState::Down, LineState::Up}));
    EXPECT_GT(Of(engine, "pb0", 4)->Last5min.Lost, 0);
    engine.Stop();
  }
}

// Probes leave by the line's own device: pc0's probes go to a namespace
// without targets, so pc0 has never answered and gives no verdict (its
// targets might just ignore echo requests), while pb0 is up. A removed line
// is no longer probed; a line whose address changes starts afresh, and the
// path it had is announced gone.
TEST_F(ProbeNet, EachLineProbesThroughItsOwnDevice) {
  ASSERT_TRUE(Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
  Engine engine(Settings(SocketMode::Auto), Record());
  ASSERT_TRUE(engine.Start().has_value());
  engine.SetLine({.Device = "pb0", .Number = 1, .Source4 = "198.51.100.2"});
  engine.SetLine({.Device = "pc0", .Number = 2, .Source4 = "198.51.101.2"});
  ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Up}));
  ASSERT_TRUE(testing::WaitFor([&] { return Of(engine, "pc0", 4).value().Last10s.Rounds >= 10; }, 10s));
  EXPECT_TRUE(Seen("pc0", 4).empty()) << "never answered: no verdict, no announcement";
  EXPECT_EQ(Of(engine, "pc0", 4)->Last10s.Lost, Of(engine, "pc0", 4)->Last10s.Probes);
  EXPECT_TRUE(Seen("pc0", 6).empty()) << "no IPv6 address, no IPv6 probes";
  EXPECT_FALSE(Of(engine, "pc0", 6));
  auto verdicts = engine.Verdicts();
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0].Device, "pb0");
  EXPECT_EQ(verdicts[0].State, LineState::Up);
  EXPECT_NE(verdicts[0].LastAnswer, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(verdicts[0].Changes, 1u);
  EXPECT_EQ(verdicts[1].Device, "pc0");
  EXPECT_EQ(verdicts[1].State, LineState::Unknown);
  EXPECT_EQ(verdicts[1].LastAnswer, std::chrono::steady_clock::time_point{});
  EXPECT_FALSE(verdicts[1].NoTarget);

  engine.RemoveLine("pc0");
  EXPECT_FALSE(Of(engine, "pc0", 4));
  EXPECT_TRUE(testing::WaitFor([&] { return Seen("pc0", 4) == std::vector<LineState>{LineState::Unknown}; }, 5s))
      << "a dropped path is announced";
  // A source address the line does not have: the socket cannot bind, and
  // the line says why.
  engine.SetLine({.Device = "pb0", .Number = 1, .Source4 = "198.51.100.99"});
  auto q = Of(engine, "pb0", 4);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->State, LineState::Unknown) << "a new address starts afresh";
  EXPECT_NE(q->Error.find("can not bind probe socket to address"), std::string::npos) << q->Error;
  EXPECT_TRUE(WaitSeen("pb0", 4, {LineState::Up, LineState::Unknown})) << "the rebuilt path is announced";
}

// A change the callback cannot take (the event queue is full) is offered
// again on the loop's next passes; later changes of the same path join it,
// so that the one taken at last tells where the path went from where.
TEST_F(ProbeNet, ChangesNotTakenAreOfferedAgain) {
  ASSERT_TRUE(Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
  std::atomic<bool> refusing{true};
  std::atomic<int> refused{0};
  auto record = Record();
  Engine engine(Settings(SocketMode::Datagram), [&](const StateChange& c) {
    if (refusing) {
      ++refused;
      return false;
    }
    return record(c);
  });
  ASSERT_TRUE(engine.Start().has_value());
  engine.SetLine({.Device = "pb0", .Number = 1, .Source4 = "198.51.100.2"});
  ASSERT_TRUE(testing::WaitFor([&] { return engine.Verdicts()[0].State == LineState::Up; }, 20s));
  ASSERT_TRUE(Sh("ip -n far link set pb1 down"));
  ASSERT_TRUE(testing::WaitFor([&] { return engine.Verdicts()[0].State == LineState::Down; }, 20s));
  EXPECT_GT(refused.load(), 2) << "offered again while refused";
  EXPECT_TRUE(Seen("pb0", 4).empty());
  refusing = false;
  ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Down}));
  std::lock_guard lk(mu_);
  EXPECT_EQ(changes_[0].Previous, LineState::Unknown) << "from where the path was when first refused";
}

// A target name that does not resolve at start (as at boot, before any
// line is up) leaves the line without a target, and says so; the name is
// looked up again until it resolves, and again later: a new address
// rebuilds the line's path, which is announced. The sandbox's own /etc
// holds the names (files only: no name server is asked).
TEST_F(ProbeNet, TargetNamesAreResolvedAgain) {
  ASSERT_TRUE(Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'; echo 'hosts: files' >/etc/nsswitch.conf; "
                 "sed -i '/probe-target.test/d' /etc/hosts"));
  EngineSettings s = Settings(SocketMode::Datagram);
  s.Targets = {"probe-target.test"};
  s.ResolveRetry = 200ms;
  s.ResolveRefresh = 1s;
  Engine engine(s, Record());
  ASSERT_TRUE(engine.Start().has_value());
  engine.SetLine({.Device = "pb0", .Number = 1, .Source4 = "198.51.100.2"});
  ASSERT_TRUE(testing::WaitFor([&] { return engine.Rounds() >= 5; }, 10s));
  auto v = engine.Verdicts();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].NoTarget);
  EXPECT_EQ(v[0].State, LineState::Unknown);
  auto q = Of(engine, "pb0", 4);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->NoTarget);
  EXPECT_EQ(q->Targets, 0);

  ASSERT_TRUE(Sh("echo '192.0.2.1 probe-target.test' >>/etc/hosts"));
  ASSERT_TRUE(WaitSeen("pb0", 4, {LineState::Up}));
  v = engine.Verdicts();
  EXPECT_FALSE(v[0].NoTarget);
  EXPECT_EQ(Of(engine, "pb0", 4)->Targets, 1);

  // The name moves to an address nobody answers: the path starts afresh
  // (announced) and, never answered, gives no verdict.
  ASSERT_TRUE(Sh("sed -i 's/^192.0.2.1 probe-target.test/192.0.2.2 probe-target.test/' /etc/hosts"));
  EXPECT_TRUE(WaitSeen("pb0", 4, {LineState::Up, LineState::Unknown}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Seen("pb0", 4), (std::vector<LineState>{LineState::Up, LineState::Unknown}));
  EXPECT_EQ(engine.Verdicts()[0].State, LineState::Unknown);
  EXPECT_FALSE(engine.Verdicts()[0].NoTarget);
  engine.Stop();
}

// After a stall of the probe thread, the replies waiting on every socket
// are read before any reply window is judged: 70 dual-stack lines (140
// sockets, more than one read of epoll returns at a time) lose no round.
// The stall: the thread waits in the change callback for a second while
// the replies of the first round wait on their sockets.
TEST_F(ProbeNet, EveryReadySocketIsReadAfterAStall) {
  constexpr int kLines = 70;
  ASSERT_TRUE(Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'; "
                 "for n in $(seq 1 " + std::to_string(kLines) + "); do\n"
                 "  ip link add vs$n type veth peer name vt$n netns far\n"
                 "  ip addr add 198.18.$n.2/24 dev vs$n; ip addr add 2001:db8:18:$n::2/64 dev vs$n nodad\n"
                 "  ip -n far addr add 198.18.$n.1/24 dev vt$n; ip -n far addr add 2001:db8:18:$n::1/64 dev vt$n nodad\n"
                 "  ip link set vs$n up; ip -n far link set vt$n up\n"
                 "  ip route add 192.0.2.0/24 via 198.18.$n.1 dev vs$n metric $((n + 10))\n"
                 "  ip route add 2001:db8:77::/64 via 2001:db8:18:$n::1 dev vs$n metric $((n + 10))\n"
                 "done"));
  std::mutex m;
  std::condition_variable cv;
  bool stalled = false, release = false;
  EngineSettings s = Settings(SocketMode::Datagram);
  s.Targets = {"192.0.2.1", "2001:db8:77::1"};
  Engine engine(s, [&](const StateChange&) {
    std::unique_lock lk(m);
    if (!stalled) {
      stalled = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return true;
  });
  ASSERT_TRUE(engine.Start().has_value());
  for (int n = 1; n <= kLines; ++n)
    engine.SetLine({.Device = "vs" + std::to_string(n), .Number = n, .Source4 = "198.18." + std::to_string(n) + ".2",
                    .Source6 = "2001:db8:18:" + std::to_string(n) + "::2"});
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return stalled; })) << "no line answered";
  }
  std::this_thread::sleep_for(1s);  // every reply window of the first round passes
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  auto settled = [&] {
    auto all = engine.Snapshot();
    return all.size() == 2 * kLines &&
           std::all_of(all.begin(), all.end(), [](const LineQuality& q) { return q.Last10s.Rounds >= 5; });
  };
  ASSERT_TRUE(testing::WaitFor(settled, 30s));
  for (const auto& q : engine.Snapshot()) {
    EXPECT_EQ(q.Last10s.Lost, 0) << q.Device << " IPv" << q.Family;
    EXPECT_EQ(q.Verdict, LineState::Up) << q.Device << " IPv" << q.Family;
  }
  engine.Stop();
  Sh("for n in $(seq 1 " + std::to_string(kLines) + "); do ip link del vs$n 2>/dev/null || true; done");
}

}  // namespace
}  // namespace qel::prober
