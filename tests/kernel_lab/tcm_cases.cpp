// Boxes wired to lines by the box network script, on the full kernel: the
// tc redirect rules, the veth pairs and the BPF header actions carry real
// traffic between the boxes and the ISPs.
//   - Boxes on the plain static line eth3 (ISP 3's gateway 10.99.3.1): the
//     boxes are processes in network namespaces of their own and a docker
//     stand-in answers the script (lab/tcm_boxes.sh).
//   - A PPPoE session to ISP 3's access concentrator: the path for a line
//     without an Ethernet header.
//   - A Docker Engine in the guest's box: the daemon's container monitor
//     wires a box container from its start event on.
// Every command in the guest costs seconds, so each case batches its box
// commands into a few runs whose output comes back in sections.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "kernel_lab.h"

namespace qel::testing {
namespace {

constexpr const char* kLine = "eth3";
constexpr const char* kLineAddr = "10.99.3.50";

// Output of a batched command: each "@@ NAME" line starts section NAME.
std::map<std::string, std::string> Sections(const std::string& all) {
  std::map<std::string, std::string> out;
  std::string name;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? all.size() : nl + 1;
    if (line.starts_with("@@ ")) {
      name = line.substr(3);
      out[name];
    } else if (!name.empty()) {
      out[name] += line + "\n";
    }
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "ADDRESS:PORT" as the test server answers: the address and the port.
std::pair<std::string, int> Caller(const std::string& answer) {
  std::string a = Trim(answer);
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return {"", 0};
  return {a.substr(0, colon), std::atoi(a.c_str() + colon + 1)};
}

class BoxLinks : public KernelLab {
 protected:
  // Runs a bash command line in the box with the box helpers loaded (and,
  // with standin, the docker stand-in first in PATH); the output by section.
  static std::map<std::string, std::string> InBox(const std::string& command, bool standin = true,
                                                   seconds timeout = seconds(120)) {
    std::string prefix = ". " + SourceDir() + "/lab/tcm_boxes.sh; ";
    if (standin) prefix += "export PATH=$TCM_W/bin:$PATH; ";
    return Sections(lab_->Exec(prefix + command, timeout).out);
  }
  static std::map<std::string, std::string> AtIsp(int n, const std::string& command) {
    return Sections(lab_->Isp(n, command, seconds(60)).out);
  }
  // The box network script itself, for the action no command runs by hand.
  static std::string Script() { return SourceDir() + "/daemon/tcm/tcm.sh"; }
  // Undoes everything a case did to the box, even when it failed halfway.
  struct Cleanup {
    std::string command;
    ~Cleanup() { InBox(command, false); }
  };
};

// Rule handles "TABLE::HANDLE" of the device's ingress filters.
constexpr const char* kHandles =
    "tc filter show dev eth3 parent ffff: | grep -oE 'fh [0-9a-f]+::[0-9a-f]+ ' | cut -c4- | tr -d ' ' | "
    "sort | tr '\\n' ' '; echo";

bool HasHandle(const std::string& list, const std::string& handle) { return Has(" " + list, " " + handle + " "); }

TEST_F(BoxLinks, BoxesShareAStaticLine) {
  Cleanup cleanup{"tcm_clean eth3; ip route del default via 10.99.3.1 dev eth3; ip addr flush dev eth3"};
  // A host service on 9000 (inside box 1's range) before any box is wired;
  // box 1 listens on 9000 too and on 9100, box 2 on 8081.
  auto up = InBox(std::string("tcm_standin; tcm_line eth3 ") + kLineAddr + "/24 10.99.3.1; "
                  "B1=$(tcm_newbox qel-box-web-1); B2=$(tcm_newbox qel-box-db-1); "
                  "tcm_listen host 9000 host; tcm_listen $B1 9000 web; tcm_listen $B1 9100 web; "
                  "tcm_listen $B2 8081 db; tcm_wait_listen host 9000; "
                  "echo '@@ up1'; qel-networkd set-link-up qel-box-web-1 eth3 '' 2>&1; echo \"status $?\"; "
                  "echo '@@ up2'; qel-networkd set-link-up qel-box-db-1 eth3 '' 2>&1; echo \"status $?\"; "
                  "echo '@@ expose'; qel-networkd expose-ports qel-box-db-1 eth3 8080,abc,8081 '' 2>&1; "
                  "echo \"status $?\"; "
                  "tcm_wait_listen $B1 9100; tcm_wait_listen $B2 8081; "
                  "echo '@@ hostmac'; ip -br link show dev eth3 | awk '{ print $3 }'; "
                  "for b in 1 2; do p=$(eval echo \\$B$b); "
                  "echo \"@@ addr$b\"; nsenter -t $p -n ip -4 -br addr show dev eth3 | awk '{ print $3 }'; "
                  "echo \"@@ mac$b\"; nsenter -t $p -n ip -br link show dev eth3 | awk '{ print $3 }'; "
                  "echo \"@@ route$b\"; nsenter -t $p -n ip route show default; "
                  "echo \"@@ range$b\"; nsenter -t $p -n sysctl -n net.ipv4.ip_local_port_range; "
                  "echo \"@@ reserved$b\"; nsenter -t $p -n sysctl -n net.ipv4.ip_local_reserved_ports; "
                  "echo \"@@ out$b\"; nsenter -t $p -n curl -s -m 10 http://10.99.254.1/; echo; done; "
                  "echo '@@ reserved'; sysctl -n net.ipv4.ip_local_reserved_ports; "
                  "echo '@@ handles'; " + kHandles);
  ASSERT_EQ(Trim(up["up1"]).substr(Trim(up["up1"]).rfind('\n') + 1), "status 0") << up["up1"];
  ASSERT_EQ(Trim(up["up2"]).substr(Trim(up["up2"]).rfind('\n') + 1), "status 0") << up["up2"];
  EXPECT_TRUE(Has(up["expose"], "status 0")) << up["expose"];
  EXPECT_TRUE(Has(up["expose"], "Bad port number: abc")) << up["expose"];

  // Each box holds a copy of the line: address, MAC, default route; its own
  // port range.
  const std::string hostmac = Trim(up["hostmac"]);
  ASSERT_FALSE(hostmac.empty());
  struct Want {
    int box;
    std::string range;
    int lo, hi;
  };
  for (const auto& w : std::vector<Want>{{1, "8192\t12287", 8192, 12287}, {2, "12288\t16383", 12288, 16383}}) {
    std::string b = std::to_string(w.box);
    EXPECT_EQ(Trim(up["addr" + b]), std::string(kLineAddr) + "/24") << "box " << b;
    EXPECT_EQ(Trim(up["mac" + b]), hostmac) << "box " << b;
    EXPECT_TRUE(Has(up["route" + b], "default via 10.99.3.1 dev eth3")) << "box " << b << ": " << up["route" + b];
    EXPECT_EQ(Trim(up["range" + b]), w.range) << "box " << b;
    // Its request leaves through the line with the line's address, and the
    // answer comes back to its own port.
    auto [addr, port] = Caller(up["out" + b]);
    EXPECT_EQ(addr, kLineAddr) << "box " << b << ": " << up["out" + b];
    EXPECT_TRUE(port >= w.lo && port <= w.hi) << "box " << b << ": " << up["out" + b];
    // The exposed ports are reserved in every box and on the host.
    EXPECT_EQ(Trim(up["reserved" + b]), "8080-8081") << "box " << b;
  }
  EXPECT_EQ(Trim(up["reserved"]), "8080-8081");
  // Box 1: dynamic rules 901, ICMP and ARP copies 1; box 2: 902, 2 and its
  // static ports on handles 50 and 51; the host service's exemption at 800.
  for (const char* h : {"1::901", "2::901", "3::1", "4::1", "1::902", "2::902", "3::2", "4::2", "1::50", "1::51",
                        "2::50", "2::51", "1::800", "2::800"}) {
    EXPECT_TRUE(HasHandle(up["handles"], h)) << h << " missing in " << up["handles"];
  }

  // From the ISP: box 1's range reaches box 1, except the host's own port;
  // the exposed port reaches box 2; ping and ARP are answered once, by the
  // host alone.
  auto isp = AtIsp(3, std::string("for p in 9100 9000 8081; do echo \"@@ who$p\"; curl -s -m 10 http://") +
                          kLineAddr + ":$p/who; done; "
                          "echo '@@ ping'; ping -c 2 -i 0.5 -w 5 " + kLineAddr + "; "
                          "echo '@@ arp'; busybox arping -c 2 -w 3 -I box " + kLineAddr + " 2>&1");
  EXPECT_EQ(Trim(isp["who9100"]), "web");
  EXPECT_EQ(Trim(isp["who9000"]), "host");
  EXPECT_EQ(Trim(isp["who8081"]), "db");
  EXPECT_TRUE(Has(isp["ping"], "2 received")) << isp["ping"];
  EXPECT_FALSE(Has(isp["ping"], "DUP")) << isp["ping"];
  EXPECT_TRUE(Has(isp["arp"], "Received 2 response")) << isp["arp"];

  // A seventh box finds no free id while six boxes hold the six ranges.
  // check-link finds box 1's veth pair deleted by hand; taking the link down
  // and up again, as the container monitor does then, rebuilds it. Box 2's
  // link taken down leaves none of its rules.
  auto more = InBox(
      "for i in 3 4 5 6; do tcm_newbox qel-box-fill$i-1 $i >/dev/null; done; tcm_newbox qel-box-late-1 >/dev/null; "
      "echo '@@ seventh'; qel-networkd set-link-up qel-box-late-1 eth3 '' 2>&1; echo \"status $?\"; "
      "for i in 3 4 5 6; do tcm_dropbox qel-box-fill$i-1; done; tcm_dropbox qel-box-late-1; "
      "check() { (cd /tmp && bash -s check-link qel-box-web-1 eth3 '' <" + Script() + " 2>/dev/null); }; "
      "echo '@@ check'; check; ip link del v1eth3; echo '@@ gone'; check; "
      "qel-networkd set-link-down qel-box-web-1 eth3 '' >/dev/null 2>&1; "
      "qel-networkd set-link-up qel-box-web-1 eth3 '' >/dev/null 2>&1; echo '@@ rebuilt'; check; "
      "echo '@@ again'; tcm_in qel-box-web-1 curl -s -m 10 http://10.99.254.1/; echo; "
      "echo '@@ down'; qel-networkd set-link-down qel-box-db-1 eth3 '' 2>&1; echo \"status $?\"; "
      "echo '@@ v2'; ip -br link show dev v2eth3 2>&1; "
      "echo '@@ box2dev'; tcm_in qel-box-db-1 ip -br link show dev eth3 2>&1; "
      "echo '@@ reserved'; sysctl -n net.ipv4.ip_local_reserved_ports; "
      "echo '@@ handles'; " + std::string(kHandles));
  EXPECT_TRUE(Has(more["seventh"], "Can not use any availble box id")) << more["seventh"];
  EXPECT_TRUE(Has(more["seventh"], "status 1")) << more["seventh"];
  EXPECT_EQ(Trim(more["check"]), "qel-box-web-1 0");
  EXPECT_EQ(Trim(more["gone"]), "qel-box-web-1 1");
  EXPECT_EQ(Trim(more["rebuilt"]), "qel-box-web-1 0");
  EXPECT_EQ(Caller(more["again"]).first, kLineAddr) << more["again"];
  EXPECT_TRUE(Has(more["down"], "status 0")) << more["down"];
  EXPECT_TRUE(Has(more["v2"], "does not exist")) << more["v2"];
  EXPECT_TRUE(Has(more["box2dev"], "does not exist")) << more["box2dev"];
  EXPECT_EQ(Trim(more["reserved"]), "");
  for (const char* h : {"1::902", "2::902", "3::2", "4::2", "1::50", "1::51", "2::50", "2::51"}) {
    EXPECT_FALSE(HasHandle(more["handles"], h)) << h << " left in " << more["handles"];
  }
  for (const char* h : {"1::901", "4::1", "1::800"}) {
    EXPECT_TRUE(HasHandle(more["handles"], h)) << h << " missing in " << more["handles"];
  }
}

// A PPPoE dial over eth3 to ISP 3 as a line's unit starts it (unit 7, so
// that it meets no other case's session).
std::string DialPpp7() {
  return "ln -sfn /usr/sbin/pppd /usr/sbin/pppd-7 && plugin=$(ls /usr/lib/pppd/*/rp-pppoe.so | head -n 1) && "
         "systemd-run --unit qel-ppp7 /usr/sbin/pppd-7 ipparam ppp7 linkname ppp7 plugin \"$plugin\" "
         "nic-eth3 unit 7 mtu 1480 mru 1480 noipdefault noauth default-asyncmap hide-password nodetach noaccomp "
         "nodeflate nopcomp novj novjccomp persist maxfail 0 user user3 password pass3 "
         "lcp-echo-interval 30 lcp-echo-failure 10 holdoff 30";
}

TEST_F(BoxLinks, BoxOnAPppLineGetsEthernetHeadersMadeUp) {
  Cleanup cleanup{"tcm_clean ppp7; systemctl stop qel-ppp7 2>/dev/null"};
  // The session's peer is the box's gateway (a default route via it).
  auto up = InBox(
      "ip link set eth3 up; " + DialPpp7() + " >/dev/null 2>&1; "
      "for i in $(seq 240); do ip -4 -br addr show dev ppp7 2>/dev/null | grep -q peer && break; sleep 0.5; done; "
      "ip route replace default via 10.99.103.1 dev ppp7 metric 50; "
      "echo '@@ ppp'; ip -4 -br addr show dev ppp7 | awk '{ print $3 }'; "
      "tcm_standin; B=$(tcm_newbox qel-box-web-1); tcm_listen $B 9100 web; "
      "echo '@@ up'; qel-networkd set-link-up qel-box-web-1 ppp7 '' 2>&1; echo \"status $?\"; "
      "tcm_wait_listen $B 9100; "
      "echo '@@ addr'; tcm_in qel-box-web-1 ip -4 -br addr show dev ppp7 | awk '{ print $3 }'; "
      "echo '@@ mac'; tcm_in qel-box-web-1 ip -br link show dev ppp7 | awk '{ print $3 }'; "
      "echo '@@ route'; tcm_in qel-box-web-1 ip route show default; "
      "echo '@@ check'; (cd /tmp && bash -s check-link qel-box-web-1 ppp7 '' <" + Script() + " 2>/dev/null); "
      "echo '@@ out'; tcm_in qel-box-web-1 curl -s -m 10 http://10.99.254.1/; echo");
  const std::string addr = Trim(up["ppp"]);
  ASSERT_TRUE(addr.starts_with("10.99.103.")) << "no session: " << up["ppp"] << Box("journalctl -u qel-ppp7");
  ASSERT_TRUE(Has(up["up"], "status 0")) << up["up"];
  EXPECT_EQ(Trim(up["addr"]), addr + "/32");
  EXPECT_EQ(Trim(up["mac"]), "12:12:12:12:12:12");
  EXPECT_TRUE(Has(up["route"], "default via 10.99.103.1 dev ppp7")) << up["route"];
  EXPECT_EQ(Trim(up["check"]), "qel-box-web-1 0");
  // Out: the header the box puts on is taken off before the session; in:
  // the answer, and the ISP's own request to box 1's range, get one.
  auto [caller, port] = Caller(up["out"]);
  EXPECT_EQ(caller, addr) << up["out"];
  EXPECT_TRUE(port >= 8192 && port <= 12287) << up["out"];
  EXPECT_EQ(Trim(lab_->Isp(3, "curl -s -m 10 http://" + addr + ":9100/who").out), "web");
}

// The box image for the engine: busybox-static with its applet links, made
// on the host into the run directory the box shares.
bool MakeBoxImage(const std::string& tar) {
  return RunCommand({"sh", "-c",
                     "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; mkdir \"$d/bin\"; "
                     "cp /bin/busybox \"$d/bin/\"; for a in $(/bin/busybox --list); do "
                     "[ \"$a\" = busybox ] || ln -s busybox \"$d/bin/$a\"; done; tar -C \"$d\" -cf \"$1\" .",
                     "sh", tar})
             .status == 0;
}

TEST_F(BoxLinks, MonitorWiresTheBoxesTheEngineStarts) {
  if (RunCommand({"sh", "-c", "command -v dockerd && test -x /bin/busybox"}).status != 0) {
    GTEST_SKIP() << "no dockerd or busybox (scripts/install-deps.sh)";
  }
  ASSERT_TRUE(MakeBoxImage(Lab::RunDir() + "/tcm-box-img.tar"));
  struct Stop {
    ~Stop() { lab_->StopDaemon(); }
  };
  Cleanup cleanup{"tcm_clean eth3; ip route del default via 10.99.3.1 dev eth3; ip addr flush dev eth3"};
  auto engine = InBox(std::string("tcm_line eth3 ") + kLineAddr +
                          "/24 10.99.3.1; tcm_engine_start /run/qel-lab/tcm-box-img.tar; "
                          "echo '@@ image'; docker image ls -q qel-box-img:lab",
                      false);
  ASSERT_FALSE(Trim(engine["image"]).empty()) << "the engine did not come up:\n" << Box("tail -n 20 /run/tcm-lab/engine/log");
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  Stop stop;

  // The start event wires the box, then exposes its port; the time from
  // `docker run` to the working line is a figure of the run.
  auto up = InBox("s=$(date +%s.%N); docker run -d --network none --init --name qel-box-web-1 -e QEL_DEVICES=eth3 "
                  "-e QEL_NETWORK_BOX_ID=1 -e QEL_NETWORK_EXPOSE_PORTS=8080 qel-box-img:lab sleep 3600 >/dev/null; "
                  "P=$(docker inspect -f '{{.State.Pid}}' qel-box-web-1); "
                  "for i in $(seq 500); do nsenter -t $P -n curl -s -m 5 -o /dev/null http://10.99.254.1/ && break; "
                  "sleep 0.5; done; echo '@@ seconds'; echo \"$(date +%s.%N) - $s\" | bc; "
                  "for i in $(seq 500); do [ \"$(nsenter -t $P -n sysctl -n net.ipv4.ip_local_reserved_ports)\" = 8080 ] "
                  "&& break; sleep 0.5; done; "
                  "echo '@@ key'; docker inspect -f '{{.Id}}' qel-box-web-1 | cut -c1-8; "
                  "echo '@@ addr'; nsenter -t $P -n ip -4 -br addr show dev eth3 | awk '{ print $3 }'; "
                  "echo '@@ range'; nsenter -t $P -n sysctl -n net.ipv4.ip_local_port_range; "
                  "echo '@@ reserved'; nsenter -t $P -n sysctl -n net.ipv4.ip_local_reserved_ports; "
                  "echo '@@ out'; nsenter -t $P -n curl -s -m 10 http://10.99.254.1/; echo",
                  false);
  std::cout << "[ FIGURE   ] engine start to a working line: " << Trim(up["seconds"]) << " s\n";
  EXPECT_EQ(Trim(up["addr"]), std::string(kLineAddr) + "/24") << lab_->DaemonLog();
  EXPECT_EQ(Trim(up["range"]), "8192\t12287");
  EXPECT_EQ(Trim(up["reserved"]), "8080");
  EXPECT_EQ(Caller(up["out"]).first, kLineAddr) << up["out"];
  // The monitor ran the script for the container under its key.
  EXPECT_TRUE(Has(lab_->DaemonLog(), "INIT BOX: " + Trim(up["key"]) + " eth3")) << lab_->DaemonLog();

  // Removing the container takes its links down: none of its rules stay,
  // and its port is free again (the last step of the run).
  auto down = InBox("docker rm -f qel-box-web-1 >/dev/null; "
                    "for i in $(seq 500); do tc filter show dev eth3 parent ffff: | grep -qE 'fh (4::1|1::901|1::1) ' || "
                    "[ -n \"$(sysctl -n net.ipv4.ip_local_reserved_ports)\" ] || break; sleep 0.5; done; echo '@@ handles'; " + std::string(kHandles) +
                    "; echo '@@ reserved'; sysctl -n net.ipv4.ip_local_reserved_ports",
                    false);
  for (const char* h : {"1::1", "2::1", "1::901", "2::901", "3::1", "4::1"}) {
    EXPECT_FALSE(HasHandle(down["handles"], h)) << h << " left in " << down["handles"] << lab_->DaemonLog();
  }
  EXPECT_EQ(Trim(down["reserved"]), "");
}

}  // namespace
}  // namespace qel::testing
