// Lines broken by hand in the lab box are put back by the daemon, and the
// daemon then leaves them alone: a DHCPv6 line whose configured gateway is
// not its ISP's router, and each line after its repair, go through passes
// without an activation or a profile write.
//
// The tests run in order on one lab and one line list (lines_lab.h).
#include <gtest/gtest.h>

#include "hostnet_lab/lines_lab.h"

namespace qel::testing {
namespace {

using std::chrono::seconds;

class HostNetRepairLab : public LinesLab {
 protected:
  static void SetUpTestSuite() {
    StartLines("qel-hostnet-repair");
    std::string why;
    ASSERT_TRUE(LinesUp(seconds(120), seconds(3), &why)) << why << "\n" << lab_->DaemonLog();
  }
  static void TearDownTestSuite() { StopLines(); }
  void SetUp() override { ASSERT_TRUE(lab_ && lab_->IsUp()); }
};

// The ISP of wan4 advertises its router from its link-local address; the
// line keeps that router and no pass tries to force the configured one.
TEST_F(HostNetRepairLab, DhcpV6LineKeepsTheRouterItsIspAdvertises) {
  EXPECT_NE(lab_->Exec("ip -6 route show default dev wan4").out.find("via fe80::"), std::string::npos);
  std::string passes = NextPasses(lab_->DaemonLog().size(), 2, seconds(4 * kPassSeconds));
  ASSERT_FALSE(passes.empty()) << "no two passes";
  EXPECT_EQ(Count(passes, "UP device: wan4"), 0u) << passes;
  EXPECT_EQ(Count(passes, "Setup IPv6 Gateway on device [wan4]"), 0u) << passes;
  EXPECT_EQ(Text(Operations(passes)), "");
}

// One break at a time, each while the lines have been up for a while. The
// DHCP line with its gateway is broken both ways that once left it stuck.
TEST_F(HostNetRepairLab, BreaksAreRepairedAndThenLeftAlone) {
  // Each break is run together with a look that shows it took effect, in
  // one shell: the daemon may repair it a second later, before a separate
  // look would come.
  struct Break {
    const char* what;
    const char* command;  // run in the box
    const char* shows;    // succeeds right after the break
  } breaks[] = {
      {"address deleted", "ip addr del 10.99.3.10/24 dev eth3", "! ip -4 addr show dev eth3 | grep -q 10.99.3.10/24"},
      {"DHCP address flushed", "ip -4 addr flush dev wan1", "! ip -4 addr show dev wan1 | grep -q inet"},
      // Every default route of the line: the flow control keeps its own
      // beside NetworkManager's.
      {"default route deleted", "ip -4 route del default dev wan1 && while ip -4 route del default dev wan1 2>/dev/null; do :; done",
       "! ip -4 route show default dev wan1 | grep -q ."},
      {"link set down", "ip link set wan2 down", "ip -o link show dev wan2 | grep -q 'state DOWN'"},
      {"MAC changed", "ip link set wan2 address 02:99:10:00:00:ff",
       "ip -o link show dev wan2 | grep -q 02:99:10:00:00:ff"},
      {"profile deleted", "nmcli connection delete zn-net-eth3", "! nmcli -g NAME connection show | grep -qx zn-net-eth3"},
      {"link deleted", "ip link del wan2", "! ip link show dev wan2 2>/dev/null"},
      // The daemon may take the stray device away before it is even set up.
      {"stray MAC-VLAN on a managed port", "ip link add stray1 link eth2 type macvlan",
       "ip link set stray1 up 2>/dev/null; true"},
  };
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.what);
    // Up since the last repair at least, through two passes.
    std::string why;
    ASSERT_TRUE(LinesUp(seconds(60), seconds(0), &why)) << "before the break: " << why;
    const std::string command = std::string(b.command) + " && { " + b.shows + "; }";
    auto r = lab_->Exec(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out;
    // Repaired well before the daemon's timer would have come round.
    ASSERT_TRUE(LinesUp(seconds(60), seconds(0), &why)) << "not repaired: " << why;
    std::string passes = NextPasses(lab_->DaemonLog().size(), 2, seconds(4 * kPassSeconds));
    ASSERT_FALSE(passes.empty()) << "no two passes after the repair";
    EXPECT_EQ(Text(Operations(passes)), "") << "the daemon acts again after the repair";
  }
  std::string log = lab_->DaemonLog();
  EXPECT_EQ(Count(log, "rollback"), 0u);
}

}  // namespace
}  // namespace qel::testing
