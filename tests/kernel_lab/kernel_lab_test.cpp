// The lab on a full kernel (user-mode Linux guest, lab/lib/uml.sh): what the
// machine's own kernel cannot show. One lab for all cases:
//   ISP 1 serves DHCPv4 on VLAN 10, ISP 2 on VLANs 20 (outer) and 30 (inner),
//   ISP 3 runs a PPPoE access concentrator (user3 / pass3).
// The cases: the guest is cut off from the host's network; the tc actions of
// the container wiring load; a PPPoE dial started as a line's unit reaches
// ip-up, a wrong password fails in the unit's journal; VLAN lines posted to
// the daemon become real VLAN and MAC-VLAN devices through NetworkManager
// and go away again.
#include "kernel_lab.h"

namespace qel::testing {
namespace {

// The guest goes down once, after the last case of every suite.
class TakeDownLab : public ::testing::Environment {
 public:
  void TearDown() override { KernelLab::TakeDown(); }
};
const auto* const kTakeDown = ::testing::AddGlobalTestEnvironment(new TakeDownLab);

TEST_F(KernelLab, GuestHasNoDeviceTowardsTheHost) {
  // The guest's own namespace holds the loopback device only; the box and
  // the ISPs live in namespaces inside the guest, none on the host.
  EXPECT_EQ(lab_->Guest("ls /sys/class/net").out, "lo\n");
  EXPECT_EQ(lab_->Guest("ip netns list | cut -d' ' -f1 | sort | tr '\\n' ' '").out,
            "qel-kern-box qel-kern-isp1 qel-kern-isp2 qel-kern-isp3 ");
  auto host = RunCommand({"ip", "netns", "list"});
  ASSERT_EQ(host.status, 0);
  EXPECT_FALSE(Has(host.out, "qel-kern-")) << host.out;
  // The guest's kernel has what the namespace lab lacks.
  EXPECT_EQ(lab_->Guest("for m in 8021q pppoe ppp_async macvlan dummy; do "
                        "grep -q \"^$m \" /proc/modules || echo \"$m missing\"; done")
                .out,
            "");
}

TEST_F(KernelLab, TcActionsOfTheContainerWiringLoad) {
  const std::string object = QEL_TC_BPF_OBJECT;
  ASSERT_FALSE(object.empty()) << "no BPF object: clang and libbpf-dev are needed at build time";
  // The object is read inside the box through the shared run directory.
  ASSERT_EQ(RunCommand({"cp", object, Lab::RunDir() + "/tc_mark.bpf.o"}).status, 0);
  ASSERT_TRUE(BoxOk("ip link add tcx0 type dummy && ip link add tcx1 type dummy && "
                    "ip link set tcx0 up && ip link set tcx1 up && tc qdisc add dev tcx0 ingress"));
  struct Case {
    int pref;
    std::string filter;  // after "tc filter add dev tcx0 ingress pref N"
    std::string shown;   // in the filter's listing
  };
  const std::vector<Case> cases = {
      {10, "protocol ip u32 match ip dst 10.0.0.1/32 action gact drop", "gact action drop"},
      {20, "protocol ip u32 match ip dst 10.0.0.2/32 action skbedit mark 7", "skbedit"},
      {30, "protocol ip u32 match ip dst 10.0.0.3/32 action pedit ex munge ip ttl set 9", "pedit"},
      {40, "protocol ip u32 match ip dst 10.0.0.4/32 action mirred egress redirect dev tcx1",
       "Egress Redirect to device tcx1"},
      {50, "protocol ip u32 match ip dst 10.0.0.5/32 action bpf obj /run/qel-lab/tc_mark.bpf.o sec tc",
       "tc_mark.bpf.o:[tc]"},
      {60, "protocol all bpf direct-action obj /run/qel-lab/tc_mark.bpf.o sec tc", "direct-action"},
  };
  // One command for all cases (each command costs seconds in the guest):
  // per case a line "@@ PREF STATUS", the output of the add, then the
  // filter's listing.
  std::string script;
  for (const auto& c : cases) {
    std::string pref = std::to_string(c.pref);
    script += "out=$(tc filter add dev tcx0 ingress pref " + pref + " " + c.filter + " 2>&1); echo \"@@ " + pref +
              " $?\"; echo \"$out\"; tc filter show dev tcx0 ingress pref " + pref + "; ";
  }
  std::string all = lab_->Exec(script).out;
  for (const auto& c : cases) {
    std::string mark = "@@ " + std::to_string(c.pref) + " ";
    auto at = all.find(mark);
    ASSERT_NE(at, std::string::npos) << c.filter << " not run:\n" << all;
    auto end = all.find("@@ ", at + mark.size());
    std::string part = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_EQ(part.substr(mark.size(), 2), "0\n") << c.filter << ":\n" << part;
    EXPECT_TRUE(Has(part, c.shown)) << c.filter << ":\n" << part;
  }
  EXPECT_TRUE(BoxOk("ip link del tcx0 && ip link del tcx1"));
}

// A dial as the daemon's line unit starts it: the per-line pppd link, the
// rp-pppoe plug-in over the carrier device, pppd in the unit's foreground.
std::string DialCommand(int unit, const std::string& nic, const std::string& user, const std::string& password) {
  std::string n = std::to_string(unit), dev = "ppp" + n;
  return "ln -sfn /usr/sbin/pppd /usr/sbin/pppd-" + n + " && plugin=$(ls /usr/lib/pppd/*/rp-pppoe.so | head -n 1) && " +
         "systemd-run --unit qel-" + dev + " /usr/sbin/pppd-" + n + " ipparam " + dev + " linkname " + dev +
         " plugin \"$plugin\" rp_pppoe_verbose 1 nic-" + nic + " unit " + n +
         " mtu 1480 mru 1480 noipdefault noauth default-asyncmap hide-password nodetach noaccomp nodeflate"
         " nopcomp novj novjccomp persist maxfail 0 user " + user + " password " + password +
         " lcp-echo-interval 30 lcp-echo-failure 10 holdoff 30";
}

TEST_F(KernelLab, PppoeDialAsALineUnitReachesIpUp) {
  const std::string calls = Lab::RunDir() + "/ip-up.calls";
  std::remove(calls.c_str());
  // pppd runs ip-up.local in place of the ip-up.d scripts when it exists.
  ASSERT_TRUE(BoxOk("printf '#!/bin/sh\\necho \"$1 $4 $5\" >>/run/qel-lab/ip-up.calls\\n' >/etc/ppp/ip-up.local && "
                    "chmod 0755 /etc/ppp/ip-up.local"));
  ASSERT_TRUE(BoxOk(DialCommand(3, "eth3", "user3", "pass3") + " && " + DialCommand(4, "eth3", "user3", "wrong")));

  EXPECT_TRUE(WaitFor([&] { return Has(ReadFile(calls), "ppp3 10.99.103."); }, seconds(180), milliseconds(500)))
      << lab_->Exec("journalctl -u qel-ppp3").out;
  EXPECT_TRUE(Has(ReadFile(calls), " 10.99.103.1\n")) << ReadFile(calls);
  EXPECT_TRUE(BoxOk("systemctl is-active -q qel-ppp3"));
  EXPECT_TRUE(Has(Box("curl -s -m 10 --interface ppp3 http://10.99.254.1/"), "10.99.103.")) << "the test server over ppp3";
  // pppd's messages reach the unit's journal and the line's dial log.
  EXPECT_TRUE(Has(Box("journalctl -u qel-ppp3"), "PPP session is"));
  EXPECT_TRUE(Has(lab_->ReadBoxFile("/var/log/qel-network/ppp/pppd-3.log"), "local  IP address 10.99.103."));

  // The access concentrator refuses the wrong password; pppd keeps redialling
  // (persist) and never reaches ip-up.
  EXPECT_TRUE(WaitFor([&] { return Has(Box("journalctl -u qel-ppp4"), "CHAP authentication failed"); }, seconds(180),
                      milliseconds(500)))
      << Box("journalctl -u qel-ppp4");
  EXPECT_TRUE(Has(lab_->ReadBoxFile("/var/log/qel-network/ppp/pppd-4.log"), "CHAP authentication failed"));
  EXPECT_FALSE(Has(ReadFile(calls), "ppp4"));

  // Stopping the units ends the sessions.
  EXPECT_TRUE(BoxOk("systemctl stop qel-ppp3 qel-ppp4"));
  EXPECT_TRUE(WaitFor([&] { return !BoxOk("ip link show dev ppp3 2>/dev/null"); }, seconds(60), milliseconds(500)));
  EXPECT_FALSE(BoxOk("systemctl is-active -q qel-ppp3"));
}

// Line 1: one tag, DHCP, on its MAC-VLAN over eth1.10; line 3 shares that
// VLAN with a static MAC-VLAN; line 2: two tags, static, on the inner VLAN.
constexpr const char* kVlanLines = R"([
{"cardName":"eth1","vlanID":"10","mac":"02:99:10:00:00:01","v4Proto":"dhcp","v6Proto":"none","number":1},
{"cardName":"eth2","vlanID":"20,30","mac":"02:99:10:00:00:02","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
{"cardName":"eth1","vlanID":"10","mac":"02:99:10:00:00:03","v4Proto":"static","ip":"10.99.1.20","mask":"255.255.255.0","gateway":"10.99.1.1","v6Proto":"none","number":3}
])";
// A plain line on the third port: every VLAN line is gone.
constexpr const char* kPlainLine = R"([
{"cardName":"eth3","mac":"02:99:10:00:00:04","v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":4}
])";

std::set<std::string> Paths(const json& tree) {
  std::set<std::string> out;
  if (tree.is_object()) {
    for (auto& [path, v] : tree.items()) out.insert(path);
  }
  return out;
}

// What still differs between the desired and the real tree: missing or
// extra nodes, and the desired type, VLAN id, IPv4 method and addresses.
std::vector<std::string> Differences(const json& desire, const json& real) {
  if (!desire.is_object() || !real.is_object()) return {"no tree dump"};
  std::vector<std::string> out;
  for (auto& [path, d] : desire.items()) {
    if (!real.contains(path)) {
      out.push_back(path + " missing");
      continue;
    }
    const json& r = real[path];
    for (auto key : {"type", "vlanId", "ipv4Method"}) {
      if (d.value(key, json()) != r.value(key, json())) out.push_back(path + " " + key);
    }
    auto addrs = [](const json& n) {
      std::set<std::string> s;
      for (const auto& a : n.value("ipv4Addrs", json::array())) s.insert(a.get<std::string>());
      return s;
    };
    if (d.value("ipv4Method", 0) == 3 ? addrs(r).empty() : addrs(d) != addrs(r)) out.push_back(path + " ipv4");
  }
  for (auto& [path, r] : real.items()) {
    if (!desire.contains(path)) out.push_back(path + " extra");
  }
  return out;
}

TEST_F(KernelLab, VlanLinesBecomeRealDevicesAndGoAway) {
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  auto post = [](const char* list, const std::set<std::string>& devices) {
    auto r = lab_->Request("POST", "/netconf/config", list);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    ASSERT_TRUE(Has(r.body, "\"code\":0")) << r.body;
    ASSERT_TRUE(WaitFor([&] { return Paths(Data("/reconcile/desire")) == devices; }, seconds(60), milliseconds(500)))
        << Data("/reconcile/desire").dump();
    std::vector<std::string> left;
    bool settled = WaitFor([&] { return (left = Differences(Data("/reconcile/desire"), Data("/reconcile/real"))).empty(); },
                           seconds(600), seconds(1));
    std::string text;
    for (const auto& l : left) text += l + "; ";
    ASSERT_TRUE(settled) << "still different: " << text;
  };
  post(kVlanLines, {"Host", "Host/eth1", "Host/eth1/eth1.10", "Host/eth1/eth1.10/wan1", "Host/eth1/eth1.10/wan3",
                    "Host/eth2", "Host/eth2/eth2.20", "Host/eth2/eth2.20/eth.20.30"});

  // Real 802.1Q devices, stacked as the lines ask.
  struct Shown {
    std::string name, shown;
  };
  auto links = PerName("ip -d link show dev {}", {"eth1.10", "eth2.20", "eth.20.30", "wan1", "wan3"});
  for (const auto& l : std::vector<Shown>{{"eth1.10", "eth1.10@eth1:"},
                                          {"eth1.10", "vlan protocol 802.1Q id 10 "},
                                          {"eth2.20", "vlan protocol 802.1Q id 20 "},
                                          {"eth.20.30", "eth.20.30@eth2.20:"},
                                          {"eth.20.30", "vlan protocol 802.1Q id 30 "},
                                          {"wan1", "wan1@eth1.10:"},
                                          {"wan1", "macvlan mode "},
                                          {"wan3", "wan3@eth1.10:"},
                                          {"wan3", "link/ether 02:99:10:00:00:03"}}) {
    EXPECT_TRUE(Has(links[l.name], l.shown)) << l.name << ":\n" << links[l.name];
  }
  // NetworkManager holds the profiles the daemon wrote.
  auto profiles = PerName("nmcli -t -f all connection show {}", {"zn-net-eth1.10", "zn-net-eth.20.30", "zn-net-wan1"});
  for (const auto& p : std::vector<Shown>{{"zn-net-eth1.10", "connection.type:vlan\n"},
                                          {"zn-net-eth1.10", "vlan.parent:eth1\n"},
                                          {"zn-net-eth1.10", "vlan.id:10\n"},
                                          {"zn-net-eth.20.30", "vlan.parent:eth2.20\n"},
                                          {"zn-net-eth.20.30", "vlan.id:30\n"},
                                          {"zn-net-eth.20.30", "ipv4.addresses:10.99.2.10/24\n"},
                                          {"zn-net-wan1", "macvlan.parent:eth1.10\n"},
                                          {"zn-net-wan1", "ipv4.method:auto\n"}}) {
    EXPECT_TRUE(Has(profiles[p.name], p.shown)) << p.name << " has no " << p.shown;
  }
  // Each line reaches the test server through its ISP's VLAN, with its own
  // address (the DHCP one from the ISP's pool).
  auto answers = PerName("curl -s -m 10 --interface {} http://10.99.254.1/", {"wan1", "wan3", "eth.20.30"});
  for (const auto& l : std::vector<Shown>{{"wan1", "10.99.1.1"}, {"wan3", "10.99.1.20:"}, {"eth.20.30", "10.99.2.10:"}}) {
    EXPECT_EQ(answers[l.name].substr(0, l.shown.size()), l.shown) << l.name << " got '" << answers[l.name] << "'";
  }
  std::string lease = Box("ip -4 -o addr show dev wan1");
  EXPECT_TRUE(Has(lease, "inet 10.99.1.1") && Has(lease, "dynamic")) << lease;

  post(kPlainLine, {"Host", "Host/eth3", "Host/eth3/wan4"});
  EXPECT_EQ(Box("for d in eth1.10 wan1 wan3 eth2.20 eth.20.30; do "
                "ip link show dev $d >/dev/null 2>&1 && echo \"$d is still there\"; done"),
            "");
  std::string left = Box("nmcli -g NAME connection show");
  for (auto name : {"zn-net-eth1.10", "zn-net-wan1", "zn-net-wan3", "zn-net-eth2.20", "zn-net-eth.20.30"}) {
    EXPECT_FALSE(Has(left, std::string(name) + "\n")) << name << " in\n" << left;
  }
  EXPECT_EQ(lab_->StopDaemon(), 0) << lab_->DaemonLog();
}

}  // namespace
}  // namespace qel::testing
