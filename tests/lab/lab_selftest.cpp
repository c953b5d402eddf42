// Self-test of the lab: the box's NetworkManager, DHCP and static lines to
// the ISPs, MAC-VLAN, the service-manager shims, daemon start and stop, and
// a teardown that leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/lab.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string LabName() {
  const char* v = std::getenv("QEL_LAB_NAME");
  return v ? v : "qel-lab";
}

// Named network namespaces of the lab, with their inode numbers.
std::map<std::string, ino_t> LabNamespaces() {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = e.path().filename();
    struct stat st {};
    if (name.rfind(LabName() + "-", 0) == 0 && ::stat(e.path().c_str(), &st) == 0) {
      out[name] = st.st_ino;
    }
  }
  return out;
}

// Live (non-zombie) processes whose network namespace is one of inodes.
std::set<std::string> ProcessesIn(const std::set<ino_t>& inodes) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((e.path() / "ns/net").c_str(), &st) != 0 || !inodes.count(st.st_ino)) continue;
    std::string status = ReadFile(e.path() / "status");
    if (status.find("State:\tZ") != std::string::npos) continue;
    out.insert(pid + " " + ReadFile(e.path() / "comm"));
  }
  return out;
}

class LabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new Lab();
    up_ = lab_->Up(3, "1", "3");  // ISP 3: router advertisements and DHCPv6
  }
  static void TearDownTestSuite() {
    delete lab_;  // takes the lab down
    lab_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(up_) << "lab up failed, see " << Lab::RunDir() << "/logs"; }

  // Adds and activates a NetworkManager profile; returns nmcli's status.
  static int Activate(const std::string& add_args, const std::string& name) {
    auto add = lab_->Exec("nmcli con add con-name " + name + " " + add_args);
    if (add.status != 0) return add.status;
    return lab_->Exec("nmcli --wait 30 con up " + name).status;
  }

  static Lab* lab_;
  static bool up_;
};
Lab* LabTest::lab_ = nullptr;
bool LabTest::up_ = false;

TEST_F(LabTest, NetworkManagerAnswersAndManagesUnconfiguredPorts) {
  auto st = lab_->Exec("nmcli -t general status");
  ASSERT_EQ(st.status, 0);
  EXPECT_NE(st.out.find(":enabled"), std::string::npos) << st.out;
  for (int i = 1; i <= 3; ++i) {
    std::string dev = "eth" + std::to_string(i);
    auto state = lab_->Exec("nmcli -g GENERAL.STATE,GENERAL.CONNECTION device show " + dev);
    ASSERT_EQ(state.status, 0) << dev;
    // Managed, and no automatic profile was made for it.
    EXPECT_NE(state.out.find("disconnected"), std::string::npos) << dev << ": " << state.out;
  }
  // The box's udevd handled the ports.
  auto udev = lab_->Exec("udevadm info -q property /sys/class/net/eth2");
  EXPECT_NE(udev.out.find("ID_NET_DRIVER=veth"), std::string::npos) << udev.out;
}

TEST_F(LabTest, DhcpProfileOnEth1GetsLeaseAndIspSeesBoxAddress) {
  ASSERT_EQ(Activate("type ethernet ifname eth1 ipv4.method auto ipv6.method ignore", "t-dhcp1"), 0);
  auto addr = lab_->Exec("ip -4 -o addr show dev eth1 | awk '{print $4}'");
  std::smatch m;
  std::string cidr = Trim(addr.out);
  ASSERT_TRUE(std::regex_match(cidr, m, std::regex(R"(10\.99\.1\.(\d+)/24)"))) << cidr;
  int host = std::stoi(m[1]);
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 199);
  std::string ip = cidr.substr(0, cidr.find('/'));
  auto reply = lab_->Exec("curl -sS --max-time 5 http://" + Lab::Gateway4(1) + "/");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out.rfind(ip + ":", 0), 0u) << reply.out;
  std::string leases = ReadFile(Lab::RunDir() + "/isp/isp1.leases");
  EXPECT_NE(leases.find(ip), std::string::npos) << leases;
  // The default route leads to the shared test server.
  auto test = lab_->Exec(std::string("curl -sS --max-time 5 http://") + Lab::kTestServer4 + "/");
  EXPECT_EQ(test.out.rfind(ip + ":", 0), 0u) << test.out;
}

TEST_F(LabTest, StaticAddressOnEth2ReachesIsp2Only) {
  ASSERT_EQ(Activate("type ethernet ifname eth2 ipv4.method manual ipv4.addresses 10.99.2.2/24 "
                     "ipv4.gateway 10.99.2.1 ipv6.method ignore",
                     "t-static2"),
            0);
  auto reply = lab_->Exec("curl -sS --max-time 5 --interface eth2 http://" + Lab::Gateway4(2) + "/");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out.rfind("10.99.2.2:", 0), 0u) << reply.out;
  auto test = lab_->Exec(std::string("curl -sS --max-time 5 --interface eth2 http://") +
                         Lab::kTestServer4 + "/");
  EXPECT_EQ(test.out.rfind("10.99.2.2:", 0), 0u) << test.out;
  // ISP 3 is not reachable through eth2: the ISPs route nothing.
  auto other = lab_->Exec("curl -sS --max-time 1 --interface eth2 http://" + Lab::Gateway4(3) + "/");
  EXPECT_NE(other.status, 0) << other.out;
}

TEST_F(LabTest, Eth3GetsIpv6FromRouterAdvertisementAndDhcpv6) {
  ASSERT_EQ(Activate("type ethernet ifname eth3 ipv4.method disabled ipv6.method auto", "t-v6-3"), 0);
  std::string addr;
  ASSERT_TRUE(WaitFor(
      [&] {
        addr = Trim(lab_->Exec("ip -6 -o addr show dev eth3 scope global | awk '{print $4}' | "
                               "grep '^2001:db8:99:3::1../128$'")
                        .out);
        return !addr.empty();
      },
      15s))
      << lab_->Exec("ip -6 addr show dev eth3").out;
  std::string ip = addr.substr(0, addr.find('/'));
  auto route = lab_->Exec("ip -6 route show default dev eth3");
  EXPECT_NE(route.out.find("proto ra"), std::string::npos) << route.out;
  auto reply = lab_->Exec(std::string("curl -sS --max-time 5 --interface eth3 http://[") +
                          Lab::kTestServer6 + "]/");
  // An IPv6 caller is named in brackets, so the port cannot be read as part
  // of the address.
  EXPECT_EQ(reply.out.rfind("[" + ip + "]:", 0), 0u) << reply.out;
}

TEST_F(LabTest, MacVlanOnEth1TalksWithItsOwnMac) {
  ASSERT_EQ(Activate("type macvlan ifname mv1 dev eth1 mode bridge ipv4.method manual "
                     "ipv4.addresses 10.99.1.50/24 ipv6.method ignore",
                     "t-mv1"),
            0);
  auto reply = lab_->Exec("curl -sS --max-time 5 --interface mv1 http://" + Lab::Gateway4(1) + "/");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out.rfind("10.99.1.50:", 0), 0u) << reply.out;
  auto mac = lab_->Exec("cat /sys/class/net/mv1/address");
  auto neigh = lab_->Isp(1, "ip neigh show 10.99.1.50");
  EXPECT_NE(neigh.out.find(Trim(mac.out)), std::string::npos) << neigh.out;
  EXPECT_EQ(neigh.out.find("02:99:00:00:00:01"), std::string::npos) << neigh.out;
}

TEST_F(LabTest, BoxWritesStayInsideTheBox) {
  const std::string conf = "/etc/NetworkManager/conf.d/zz-selftest.conf";
  ASSERT_EQ(lab_->Exec("echo '[main]' > " + conf + " && touch /usr/sbin/qel-selftest").status, 0);
  EXPECT_TRUE(std::filesystem::exists(lab_->BoxPath(conf)));
  EXPECT_FALSE(std::filesystem::exists(conf));
  EXPECT_FALSE(std::filesystem::exists("/usr/sbin/qel-selftest"));
  std::string app = ReadFile(lab_->BoxPath("/opt/zuno/qel-network/conf/appconfig.json"));
  EXPECT_NE(app.find("\"marvixAuth\": \"Bearer lab\""), std::string::npos) << app;
  EXPECT_NE(app.find(Lab::kTestServer4), std::string::npos) << app;
}

TEST_F(LabTest, ShimsRunTrackAndStopTransientUnits) {
  // A dial unit as the daemon starts it, with a pppd that only waits (the
  // kernel has no PPP). The process list and the unit definition show its
  // command line the way the daemon reads them back.
  ASSERT_EQ(lab_->Exec("printf '#!/bin/bash\\nwhile :; do sleep 1; done\\n' > /usr/sbin/pppd && "
                       "chmod +x /usr/sbin/pppd && ln -sf /usr/sbin/pppd /usr/sbin/pppd-7")
                .status,
            0);
  ASSERT_EQ(lab_->Exec("systemd-run --unit qel-ppp7 /usr/sbin/pppd-7 plugin /lab/rp-pppoe.so "
                       "nic-eth1 unit 7 user alice password s3cret lcp-echo-interval 30")
                .status,
            0);
  EXPECT_EQ(lab_->Exec("systemctl is-active qel-ppp7").out, "active\n");
  auto ps = lab_->Exec("ps -e -o pid,cmd  | grep -E 'pppd.*rp-pppoe' | grep -v grep");
  EXPECT_NE(ps.out.find("/usr/sbin/pppd-7 plugin /lab/rp-pppoe.so nic-eth1 unit 7"), std::string::npos)
      << ps.out;
  auto pass = lab_->Exec(
      "systemctl show -p ExecStart qel-ppp7.service  | grep -o -E ' password .+ ' | awk '{print $2}'");
  EXPECT_EQ(pass.out, "s3cret\n");
  // A second start of a loaded unit is refused, as by systemd.
  EXPECT_NE(lab_->Exec("systemd-run --unit qel-ppp7 /usr/sbin/pppd-7").status, 0);
  EXPECT_EQ(lab_->Exec("systemctl stop qel-ppp7 && systemctl is-active qel-ppp7").out, "inactive\n");
  EXPECT_EQ(lab_->Exec("pgrep -f pppd-7").status, 1);
  EXPECT_EQ(lab_->Exec("systemctl stop qel-ppp7").status, 5);  // collected: not loaded

  // A unit that fails stays failed, with its output in the journal, until reset.
  ASSERT_EQ(lab_->Exec("systemd-run --unit qel-ppp8 bash -c 'echo PPP session is down; exit 2'").status, 0);
  ASSERT_TRUE(WaitFor([] { return lab_->Exec("systemctl is-active qel-ppp8").out == "failed\n"; }, 5s));
  EXPECT_EQ(lab_->Exec("journalctl -u qel-ppp8 -n 50").out, "PPP session is down\n");
  EXPECT_NE(lab_->Exec("systemd-run --unit qel-ppp8 /usr/sbin/pppd-7").status, 0);
  EXPECT_EQ(lab_->Exec("systemctl reset-failed qel-ppp8; systemctl is-active qel-ppp8").out, "inactive\n");
  EXPECT_EQ(lab_->Exec("journalctl -u qel-ppp9").out, "-- No entries --\n");
  // Like systemd-run, a missing program is refused.
  EXPECT_NE(lab_->Exec("systemd-run --unit qel-ppp9 /usr/sbin/pppd-9").status, 0);

  // Other units are stand-ins whose actions succeed.
  EXPECT_EQ(lab_->Exec("systemctl restart rsyslog && systemctl disable --now tolmo-multiwan qel_pppoe").status, 0);

  // A pppd program's output also goes to its dial log, named after the
  // program as the box's syslog rule names it.
  ASSERT_EQ(lab_->Exec("printf '#!/bin/bash\\necho PPP session is 6\\necho failed >&2\\n' > /usr/sbin/pppd-6 && "
                       "chmod +x /usr/sbin/pppd-6 && systemd-run --unit qel-ppp6 /usr/sbin/pppd-6")
                .status,
            0);
  ASSERT_TRUE(WaitFor([] { return lab_->Exec("systemctl is-active qel-ppp6").out == "inactive\n"; }, 5s));
  EXPECT_EQ(ReadFile(lab_->BoxPath("/var/log/qel-network/ppp/pppd-6.log")), "PPP session is 6\nfailed\n");
  EXPECT_EQ(lab_->Exec("journalctl -u qel-ppp6").out, "PPP session is 6\nfailed\n");
  EXPECT_FALSE(std::filesystem::exists(lab_->BoxPath("/var/log/qel-network/ppp/bash.log")));
}

TEST_F(LabTest, SystemctlRestartsAndReloadsTheBoxNetworkManager) {
  auto pid = [] { return Trim(lab_->Exec("systemctl show -p MainPID --value NetworkManager").out); };
  std::string before = pid();
  ASSERT_NE(before, "0");
  EXPECT_EQ(lab_->Exec("systemctl status NetworkManager").status, 0);
  EXPECT_EQ(lab_->Exec("systemctl reload NetworkManager").status, 0);
  EXPECT_EQ(pid(), before);
  ASSERT_EQ(lab_->Exec("systemctl restart NetworkManager").status, 0);
  std::string after = pid();
  EXPECT_NE(after, before);
  EXPECT_NE(after, "0");
  EXPECT_TRUE(WaitFor([] { return lab_->Exec("nmcli -t general status").status == 0; }, 20s));
}

TEST_F(LabTest, DaemonStartsAnswersOnItsSocketAndStops) {
  // The real daemon is not needed to test the mechanics.
  ::setenv("QEL_NETWORKD", (SourceDir() + "/tests/lab/fake_networkd.py").c_str(), 1);
  ASSERT_TRUE(lab_->StartDaemon({"--debug"}));
  auto r = lab_->Request("GET", "/version");
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"path\": \"/version\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("[\"serve\", \"--debug\"]"), std::string::npos) << r.body;
  auto inside = lab_->Exec("curl -s --unix-socket /run/qel-networkd.sock http://localhost/x");
  EXPECT_NE(inside.out.find("\"/x\""), std::string::npos) << inside.out;
  EXPECT_FALSE(lab_->StartDaemon());  // already running

  // systemctl in the box restarts the daemon with the same arguments.
  ASSERT_EQ(lab_->Exec("systemctl restart qel-networkd").status, 0);
  EXPECT_TRUE(WaitFor([] { return lab_->Request("GET", "/version").status == 200; }, 10s));

  EXPECT_EQ(lab_->StopDaemon(SIGINT), 0);
  EXPECT_NE(lab_->DaemonLog().find("stopping on signal 2"), std::string::npos) << lab_->DaemonLog();
  EXPECT_NE(lab_->Request("GET", "/version", "", 1000).status, 200);
  EXPECT_EQ(lab_->StopDaemon(), -1);  // not running
  ::unsetenv("QEL_NETWORKD");
}

// VLAN ISPs and PPPoE concentrators need the full kernel; malformed VLAN
// entries are refused before anything is made.
TEST(LabOptions, RefusesWhatTheNamespaceLabCannotServe) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--vlan", "1:10"}, "need the full-kernel lab"},
      {{"--pppoe", "1"}, "need the full-kernel lab"},
      {{"--vlan", "1:0"}, "VLAN tag 0 out of 1..4094"},
      {{"--vlan", "1:10.4095"}, "VLAN tag 4095 out of 1..4094"},
      {{"--vlan", "1:10.20.30"}, "bad VLAN entry 1:10.20.30"},
      {{"--vlan", "eth1:10"}, "bad VLAN entry eth1:10"},
      {{"--pppoe", "1;2"}, "bad port list"},
  };
  auto before = LabNamespaces();
  for (const auto& c : cases) {
    std::vector<std::string> argv{"bash", "-c", "\"$@\" 2>&1", "up", Lab::Script(), "up", "--ports", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunCommand(argv);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.args.back() << ": " << r.out;
  }
  EXPECT_EQ(LabNamespaces(), before);
}

// The full-kernel guest has a /tmp of its own: programs under the host's /tmp
// are shared with it at the same path when it boots (both the named and the
// resolved directory of a link, once each, not the run directory), and /tmp
// itself is refused before anything starts. A stand-in for linux.uml
// records its start and fails, so nothing boots.
TEST(LabOptions, FullKernelGuestSharesProgramsUnderTmp) {
  if (!std::filesystem::is_directory("/usr/lib/uml/modules")) GTEST_SKIP() << "no user-mode Linux modules";
  TempDir d;
  const std::string dir = d.path().string();
  WriteFile(d / "uml", "#!/bin/sh\necho started >" + dir + "/uml.started\nexit 1\n", 0755);
  std::filesystem::create_directories(d / "bin");
  std::filesystem::create_directories(d / "link");
  std::filesystem::create_directories(d / "real");
  WriteFile(d / "bin/qel-networkd", "#!/bin/sh\n", 0755);
  WriteFile(d / "real/qel-networkd", "#!/bin/sh\n", 0755);
  std::filesystem::create_symlink(d / "real/qel-networkd", d / "link/qel-networkd");
  auto up = [&](const std::string& bin_dir) {
    return RunCommand({"bash", "-c", "\"$@\" 2>&1", "up", "env", "QEL_LAB_KERNEL=uml", "QEL_LAB_NAME=" + LabName() + "-sh",
                       "QEL_LAB_DIR=" + dir + "/run", "QEL_LAB_UML=" + dir + "/uml", "QEL_BIN_DIR=" + bin_dir,
                       "QEL_NETWORKD=" + dir + "/link/qel-networkd", Lab::Script(), "up", "--ports", "1"});
  };

  auto refused = up("/tmp");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("QEL_BIN_DIR is /tmp, which the full-kernel guest replaces with its own"),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(std::filesystem::exists(d / "uml.started"));

  auto failed = up(dir + "/bin/");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("the guest did not boot"), std::string::npos) << failed.out;
  EXPECT_TRUE(std::filesystem::exists(d / "uml.started"));
  std::string raw = ReadFile(d / "run/uml/shares");
  std::vector<std::string> fields;
  for (size_t at = 0, end; (end = raw.find('\0', at)) != std::string::npos; at = end + 1)
    fields.push_back(raw.substr(at, end - at));
  ASSERT_EQ(fields.size() % 2, 0u) << raw;
  std::multiset<std::string> guest;
  for (size_t i = 0; i < fields.size(); i += 2) {
    EXPECT_EQ(fields[i], fields[i + 1]) << "no links on the way";
    guest.insert(fields[i + 1]);
  }
  for (const char* sub : {"/bin", "/link", "/real"}) EXPECT_EQ(guest.count(dir + sub), 1u) << sub << ": " << raw;
  for (const auto& g : guest) EXPECT_FALSE(g.starts_with(dir + "/run")) << g;
}

// Bringing the lab down ends every process in its namespaces and deletes the
// namespaces, also when the lab was left broken (holder and services killed).
TEST(LabLifecycle, DownLeavesNoProcessOrNamespace) {
  Lab lab;
  ASSERT_TRUE(lab.Up(2, "1", ""));
  ASSERT_TRUE(lab.Up(2, "1", ""));  // already up: nothing changes
  ASSERT_TRUE(lab.IsUp());
  auto spaces = LabNamespaces();
  ASSERT_EQ(spaces.size(), 3u);  // box, isp1, isp2
  std::set<ino_t> inodes;
  for (const auto& [name, ino] : spaces) inodes.insert(ino);
  auto procs = ProcessesIn(inodes);
  EXPECT_GE(procs.size(), 6u);  // holder, dbus, udevd, NetworkManager, http servers, dnsmasq

  // Break it: the holder and NetworkManager die without the lab knowing.
  ASSERT_EQ(RunCommand({"bash", "-c",
                        "kill -9 $(cat " + Lab::RunDir() + "/holder.pid) " +
                            "$(cat " + Lab::RunDir() + "/units/NetworkManager/mainpid)"})
                .status,
            0);
  EXPECT_FALSE(lab.IsUp());

  ASSERT_TRUE(lab.Down());
  EXPECT_TRUE(LabNamespaces().empty());
  EXPECT_TRUE(WaitFor([&] { return ProcessesIn(inodes).empty(); }, 5s));
  for (const auto& p : ProcessesIn(inodes)) ADD_FAILURE() << "left behind: " << p;
  EXPECT_FALSE(lab.IsUp());
  EXPECT_TRUE(lab.Down());  // idempotent
}

}  // namespace
}  // namespace qel::testing
