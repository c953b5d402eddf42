// The host network module with the real kernel and NetworkManager in the
// lab box: lines posted to the daemon become MAC-VLAN devices and addressed
// ports, changes and removals follow, a port found by its MAC is renamed, a
// restart recreates nothing and the link monitor sees a link taken down.
//
// The tests run in order on one lab and one line list, each starting from
// the state the previous one left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kDhcpLine =
    R"({"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1})";
constexpr const char* kStaticLine =
    R"({"cardName":"eth2","v4Proto":"static","ip":"%s","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2})";
// A line on the port itself names the port by its MAC.
constexpr const char* kPhysicalLine =
    R"({"cardName":"eth3","mac":"02:99:00:00:00:03","usePhysical":true,"v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3})";
// eth4's MAC under a name the box does not have.
constexpr const char* kRenamedLine =
    R"({"cardName":"eth9","mac":"02:99:00:00:00:04","usePhysical":true,"v4Proto":"static","ip":"10.99.4.10","mask":"255.255.255.0","gateway":"10.99.4.1","v6Proto":"none","number":4})";

std::string StaticLine(const std::string& ip) {
  std::string s = kStaticLine;
  s.replace(s.find("%s"), 2, ip);
  return s;
}

std::string List(std::initializer_list<std::string> lines) {
  std::string out = "[";
  for (const auto& l : lines) out += (out.size() > 1 ? "," : "") + l;
  return out + "]";
}

std::set<std::string> Strings(const json& arr) {
  std::set<std::string> out;
  for (const auto& v : arr) out.insert(v.get<std::string>());
  return out;
}

// What the reconciler would still find to do, connectivity flags left
// aside: missing or extra nodes, and for each desired attribute (its mask
// bits) a real value that differs.
std::vector<std::string> Differences(const json& desire, const json& real) {
  std::vector<std::string> out;
  for (auto& [path, d] : desire.items()) {
    if (!real.contains(path)) {
      out.push_back(path + " missing");
      continue;
    }
    const json& r = real[path];
    uint64_t mask = d["attrsMask"].get<int64_t>();
    auto differs = [&](uint64_t bit, const char* what, bool diff) {
      if ((mask & bit) && diff) out.push_back(path + " " + what);
    };
    int ds = d["state"], rs = r["state"];
    differs(0x2, "state", ds != rs && ((ds == 3 && rs == 1) || (ds == 1 && rs == 3)));
    differs(0x4, "type", d["type"] != r["type"]);
    differs(0x8, "mac", r["mac"] != "" && r["mac"] != d["mac"]);
    differs(0x10, "ipv4method", d["ipv4Method"] != r["ipv4Method"]);
    differs(0x20, "ipv4", Strings(d["ipv4Addrs"]) != Strings(r["ipv4Addrs"]));
    differs(0x40, "gw4", d["gateway4"] != r["gateway4"]);
    differs(0x100, "ipv6method", d["ip6Method"] != r["ip6Method"]);
    differs(0x1000, "vlanid", d["vlanId"] != r["vlanId"]);
    if (d["ipv4Method"] == 3 && r["ipv4Addrs"].empty()) out.push_back(path + " no lease");
  }
  for (auto& [path, r] : real.items()) {
    if (!desire.contains(path)) out.push_back(path + " extra");
  }
  return out;
}

class HostNetLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-hostnet", 1);
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(4, "1"));
    ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  }
  static void TearDownTestSuite() {
    if (lab_) lab_->StopDaemon();
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab_ && lab_->IsUp()); }

  static json Data(const std::string& path) {
    auto r = lab_->Request("GET", path);
    if (r.status != 200) return json();
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json() : j["data"];
  }
  static std::vector<std::string> Pending() {
    json d = Data("/reconcile/desire"), r = Data("/reconcile/real");
    if (!d.is_object() || !r.is_object()) return {"no tree dump"};
    return Differences(d, r);
  }
  static std::set<std::string> Paths(const json& tree) {
    std::set<std::string> out;
    if (tree.is_object()) {
      for (auto& [path, v] : tree.items()) out.insert(path);
    }
    return out;
  }
  // Posts the list, waits for the desired tree to hold exactly the devices
  // named (paths below Host) and to pass `also`, then for the real tree to
  // match it.
  static void Apply(const std::string& list, std::set<std::string> devices,
                    std::function<bool(const json&)> also = [](const json&) { return true; }) {
    auto r = lab_->Request("POST", "/netconf/config", list);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::parse(r.body)["code"], 0) << r.body;
    devices.insert("Host");
    ASSERT_TRUE(WaitFor([&] {
      json d = Data("/reconcile/desire");
      return Paths(d) == devices && also(d);
    }, seconds(10))) << Data("/reconcile/desire").dump();
    std::vector<std::string> left;
    bool settled = WaitFor([&] { return (left = Pending()).empty(); }, seconds(120), std::chrono::milliseconds(250));
    std::string text;
    for (auto& l : left) text += l + "; ";
    ASSERT_TRUE(settled) << "still different: " << text;
  }
  static std::string Box(const std::string& cmd) { return lab_->Exec(cmd).out; }
  static std::map<std::string, std::string> Profile(const std::string& name) {
    std::map<std::string, std::string> out;
    std::istringstream in(Box("nmcli -t -f all connection show " + name));
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
  }
  static bool HasLink(const std::string& name) {
    return lab_->ExecArgv({"ip", "link", "show", "dev", name}).status == 0;
  }

  static Lab* lab_;
};
Lab* HostNetLab::lab_ = nullptr;

TEST_F(HostNetLab, LinesBecomeDevicesProfilesAndRoutes) {
  Apply(List({kDhcpLine, StaticLine("10.99.2.10"), kPhysicalLine}),
        {"Host/eth1", "Host/eth1/wan1", "Host/eth2", "Host/eth2/wan2", "Host/eth3"});

  auto wan1 = Profile("zn-net-wan1");
  EXPECT_EQ(wan1["connection.type"], "macvlan");
  EXPECT_EQ(wan1["connection.interface-name"], "wan1");
  EXPECT_EQ(wan1["connection.autoconnect"], "yes");
  EXPECT_EQ(wan1["macvlan.parent"], "eth1");
  EXPECT_EQ(wan1["macvlan.mode"], "3");
  EXPECT_EQ(wan1["ipv4.method"], "auto");
  EXPECT_EQ(wan1["ipv4.route-metric"], "401");
  EXPECT_EQ(wan1["ipv4.addresses"], "");
  EXPECT_EQ(wan1["ipv6.method"], "ignore");
  auto wan2 = Profile("zn-net-wan2");
  EXPECT_EQ(wan2["ipv4.method"], "manual");
  EXPECT_EQ(wan2["ipv4.addresses"], "10.99.2.10/24");
  EXPECT_EQ(wan2["ipv4.gateway"], "10.99.2.1");
  EXPECT_EQ(wan2["ipv4.route-metric"], "402");
  auto eth3 = Profile("zn-net-eth3");
  EXPECT_EQ(eth3["connection.type"], "802-3-ethernet");
  EXPECT_EQ(eth3["ipv4.addresses"], "10.99.3.10/24");
  EXPECT_EQ(eth3["ipv4.route-metric"], "403");
  for (auto port : {"zn-net-eth1", "zn-net-eth2"}) EXPECT_EQ(Profile(port)["ipv4.method"], "disabled") << port;

  // The MAC-VLANs carry the line's addresses; the DHCP one got a lease.
  EXPECT_NE(Box("ip -4 -o addr show dev wan1").find("inet 10.99.1.1"), std::string::npos);
  EXPECT_NE(Box("ip -4 -o addr show dev wan2").find("inet 10.99.2.10/24"), std::string::npos);
  EXPECT_NE(Box("ip -4 -o addr show dev eth3").find("inet 10.99.3.10/24"), std::string::npos);
  std::string routes = Box("ip -4 route show default");
  for (auto want : {"default via 10.99.1.1 dev wan1 proto dhcp", "default via 10.99.2.1 dev wan2",
                    "default via 10.99.3.1 dev eth3"}) {
    EXPECT_NE(routes.find(want), std::string::npos) << want << " in\n" << routes;
  }
  for (auto [dev, metric] : {std::pair{"wan1", "401"}, {"wan2", "402"}, {"eth3", "403"}}) {
    EXPECT_NE(Box(std::string("ip -4 route show default dev ") + dev).find(std::string("metric ") + metric),
              std::string::npos)
        << dev;
  }
  // Each line reaches the test server through its own ISP.
  EXPECT_EQ(Box("curl -s -m 5 --interface wan2 http://10.99.254.1/").substr(0, 11), "10.99.2.10:");
  EXPECT_EQ(Box("curl -s -m 5 --interface eth3 http://10.99.254.1/").substr(0, 11), "10.99.3.10:");

  std::istringstream roots(ReadFile(lab_->BoxPath("/opt/zuno/qel-network/data/root_devices_cache")));
  std::set<std::string> names;
  for (std::string n; roots >> n;) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"eth1", "eth2", "eth3"}));

  // IPv6 is off on devices whose line does not want it.
  EXPECT_EQ(Box("cat /proc/sys/net/ipv6/conf/wan1/disable_ipv6"), "1\n");
}

TEST_F(HostNetLab, ChangedAddressReachesTheDevice) {
  Apply(List({kDhcpLine, StaticLine("10.99.2.20"), kPhysicalLine}),
        {"Host/eth1", "Host/eth1/wan1", "Host/eth2", "Host/eth2/wan2", "Host/eth3"},
        [](const json& d) { return d["Host/eth2/wan2"]["ipv4Addrs"] == json::array({"10.99.2.20/24"}); });
  std::string addrs = Box("ip -4 -o addr show dev wan2");
  EXPECT_NE(addrs.find("inet 10.99.2.20/24"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.99.2.10"), std::string::npos) << addrs;
  EXPECT_EQ(Profile("zn-net-wan2")["ipv4.addresses"], "10.99.2.20/24");
}

TEST_F(HostNetLab, RemovedLineTakesItsDeviceAndProfile) {
  Apply(List({StaticLine("10.99.2.20"), kPhysicalLine}), {"Host/eth2", "Host/eth2/wan2", "Host/eth3"});
  EXPECT_FALSE(HasLink("wan1"));
  EXPECT_EQ(lab_->Exec("nmcli -t -f NAME connection show | grep -x zn-net-wan1").status, 1);
  // Its port is released: no profile, out of the root-device file, but
  // still on the box.
  EXPECT_EQ(lab_->Exec("nmcli -t -f NAME connection show | grep -x zn-net-eth1").status, 1);
  EXPECT_EQ(ReadFile(lab_->BoxPath("/opt/zuno/qel-network/data/root_devices_cache")).find("eth1"), std::string::npos);
  EXPECT_TRUE(HasLink("eth1"));
}

TEST_F(HostNetLab, PortFoundByMacIsRenamed) {
  ASSERT_TRUE(HasLink("eth4"));
  Apply(List({StaticLine("10.99.2.20"), kPhysicalLine, kRenamedLine}),
        {"Host/eth2", "Host/eth2/wan2", "Host/eth3", "Host/eth9"});
  EXPECT_FALSE(HasLink("eth4"));
  EXPECT_NE(Box("ip -o link show dev eth9").find("02:99:00:00:00:04"), std::string::npos);
  EXPECT_EQ(ReadFile(lab_->BoxPath("/etc/udev/rules.d/80-zn-net-029900000004.rules")),
            "ACTION==\"add\", SUBSYSTEM==\"net\", DRIVERS==\"?*\", ATTR{type}==\"1\", "
            "ATTR{address}==\"02:99:00:00:00:04\", NAME=\"eth9\"\n");
  EXPECT_EQ(Profile("zn-net-eth9")["ipv4.addresses"], "10.99.4.10/24");
  EXPECT_EQ(Box("curl -s -m 5 --interface eth9 http://10.99.254.1/").substr(0, 11), "10.99.4.10:");

  // The rename API refuses a name that would escape the rule file.
  auto bad = lab_->Request("GET", "/hostnet/rename_device?src=eth9&dst=x%22%0AACTION");
  EXPECT_NE(bad.body.find("invalid device name"), std::string::npos) << bad.body;
  EXPECT_TRUE(HasLink("eth9"));
}

TEST_F(HostNetLab, RestartRecreatesNothing) {
  std::string links = Box("ip -o link show | cut -d: -f1,2");
  std::string profiles = Box("nmcli -t -f NAME,UUID connection show | sort");
  ASSERT_EQ(lab_->StopDaemon(), 0);
  ASSERT_TRUE(lab_->StartDaemon()) << lab_->DaemonLog();
  // The start-up pass of the line list read from the file.
  ASSERT_TRUE(WaitFor([] { return lab_->DaemonLog().find("reconcile count:") != std::string::npos; }, seconds(60)))
      << lab_->DaemonLog();
  EXPECT_TRUE(Pending().empty());
  std::string log = lab_->DaemonLog();
  EXPECT_EQ(log.find("is added under"), std::string::npos);
  EXPECT_EQ(log.find("is removed from"), std::string::npos);
  EXPECT_EQ(log.find("Create macvlan device"), std::string::npos);
  EXPECT_EQ(Box("ip -o link show | cut -d: -f1,2"), links);
  EXPECT_EQ(Box("nmcli -t -f NAME,UUID connection show | sort"), profiles);
}

TEST_F(HostNetLab, MonitorSeesALinkTakenDown) {
  ASSERT_EQ(Data("/reconcile/real")["Host/eth2/wan2"]["state"], 3);
  ASSERT_EQ(lab_->Exec("ip link set wan2 down").status, 0);
  EXPECT_TRUE(WaitFor([] { return Data("/reconcile/real")["Host/eth2/wan2"]["state"] == 1; }, seconds(10),
                      std::chrono::milliseconds(100)));
  EXPECT_NE(lab_->DaemonLog().find("t:[sys_link_change], i:[netlink: msg_type: 16, name: wan2"), std::string::npos);
  // And back up by hand: the monitor follows again.
  ASSERT_EQ(lab_->Exec("ip link set wan2 up").status, 0);
  EXPECT_TRUE(WaitFor([] { return Data("/reconcile/real")["Host/eth2/wan2"]["state"] == 3; }, seconds(10),
                      std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace qel::testing
