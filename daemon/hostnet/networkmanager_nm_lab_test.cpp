// The NetworkManager wrapper against the real NetworkManager of the lab box:
// profiles created, rewritten, activated and deleted over the box's system
// D-Bus, checked against what the kernel and nmcli in the box report. The
// test process stays on the host and reaches the box's bus socket through
// the box's root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostnet/networkmanager.h"
#include "support/lab.h"

namespace qel::hostnet {
namespace {

using namespace std::chrono_literals;
using qel::testing::Lab;
using statetree::IPAddress;

IPAddress Addr(const char* text) { return *statetree::ParseIPAddress(text); }
statetree::IPBytes IP(const std::string& text) { return statetree::ParseIP(text); }

// The lab box is started once for the whole suite and shared through the static members, while
// each test gets a wrapper of its own in nm_. Tests therefore meet whatever earlier ones left in
// the box, and SetUp has to clear it away.
class NmLabTest : public ::testing::Test {
 protected:
  // A failed Up() only leaves up_ false here; SetUp turns that into a failure of each test. The
  // bus address goes into the environment before any wrapper is opened, because Open() passes no
  // address of its own.
  static void SetUpTestSuite() {
    lab_ = new Lab();
    up_ = lab_->Up(2, "1", "");
    if (up_) {
      std::string socket = lab_->BoxPath("/run/dbus/system_bus_socket");
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(up_) << "lab up failed, see " << Lab::RunDir() << "/logs";
    // Start every test from a box without the daemon's profiles or devices.
    nm_ = Open();
    ASSERT_TRUE(nm_);
    // DeleteConnectionProfile also drops the entry from the cache that Connections() shows, so the
    // names are copied out first and the deletions run after the loop over the cache has ended.
    std::vector<std::string> ours;
    for (const auto& [name, c] : nm_->Connections()) {
      if (name.starts_with("zn-net-")) ours.push_back(name);
    }
    for (const auto& name : ours) ASSERT_TRUE(nm_->DeleteConnectionProfile(name).has_value()) << name;
    // wan3 remains when a test stops before its RemoveDevice call. The closing "true" and the
    // ignored result cover the usual case, in which there is no such link.
    lab_->Exec("ip link del wan3 2>/dev/null; true");
  }

  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then gets a null pointer and has to assert on it before use.
  static std::unique_ptr<NetworkManagerWrapper> Open() {
    auto w = NewNetworkManagerWapper();
    EXPECT_TRUE(w.has_value()) << w.error().text;
    return w ? std::move(*w) : nullptr;
  }

  // A non-zero status fails the test, but the output is still returned, without its trailing
  // newlines so that it compares equal to a plain literal. When Box() stands behind the "<<" of an
  // expectation, the command runs only if that expectation fails.
  static std::string Box(const std::string& command) {
    auto r = lab_->Exec(command);
    EXPECT_EQ(r.status, 0) << command;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Global addresses of a device ("10.99.2.10/24"); empty when it is absent.
  static std::set<std::string> Addresses(const std::string& dev) {
    // The command fails for an unknown device, so an absent device and one without global
    // addresses both give the empty set.
    auto r = lab_->Exec("ip -j addr show dev " + dev);
    std::set<std::string> out;
    if (r.status != 0) return out;
    for (const auto& link : nlohmann::json::parse(r.out)) {
      for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
        // IPv6 link-local addresses have scope "link" and are left out; otherwise an interface
        // that is merely up could show an fe80:: address where the tests expect an empty set.
        if (a.value("scope", "") != "global") continue;
        out.insert(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
      }
    }
    return out;
  }
  static bool HasAddress(const std::string& dev, const std::string& addr) { return Addresses(dev).contains(addr); }

  // "via metric" of the default route of a family on a device, or "".
  static std::string DefaultRoute(const std::string& dev, int family) {
    auto r = lab_->Exec(fmt::format("ip -{} -j route show default dev {}", family, dev));
    // The JSON parser throws on empty text, so empty output is caught before it.
    if (r.status != 0 || r.out.empty()) return "";
    auto routes = nlohmann::json::parse(r.out);
    if (routes.empty()) return "";
    return routes[0].value("gateway", "") + " " + std::to_string(routes[0].value("metric", 0));
  }

  // Names of all profiles NetworkManager has, one entry per profile.
  static std::multiset<std::string> ProfileNames() {
    // NetworkManager accepts several profiles with the same name; a plain set would hide the
    // duplicate that the re-create check looks for.
    std::multiset<std::string> out;
    std::string text = Box("nmcli -t -f NAME connection show");
    size_t start = 0;
    // Box() has removed the last newline, so the final name ends with the text. For "lo" and
    // "zn-net-eth2" the first round takes 0 to 2 and sets start to 3; the second finds no newline,
    // takes 3 to 14 and sets start to 15, which ends the loop.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // DeviceUp returns before the activation has finished, so the state of the box is polled every
  // 200 ms for up to 30 s instead of being checked once.
  static bool Eventually(const std::function<bool()>& cond) {
    return qel::testing::WaitFor(cond, 30s, 200ms);
  }

  static inline Lab* lab_ = nullptr;
  static inline bool up_ = false;
  std::unique_ptr<NetworkManagerWrapper> nm_;
};

TEST_F(NmLabTest, StaticEthernetProfileReachesTheKernelAndFollowsChanges) {
  ASSERT_TRUE(nm_->CreateEthernet("eth2").has_value());
  EXPECT_EQ(ProfileNames().count("zn-net-eth2"), 1u);
  // The order the host network module applies a static line in.
  ASSERT_TRUE(nm_->UpdateIPStatic("eth2", Addr("10.99.2.10/24"), 4).has_value());
  // The address has to be stored before this call: NetworkManager refuses the manual method while
  // the profile has no address.
  ASSERT_TRUE(nm_->UpdateIPMethod("eth2", statetree::IPGET_STATIC, 4).has_value());
  ASSERT_TRUE(nm_->UpdateGateway("eth2", IP(Lab::Gateway4(2)), 402, 4).has_value());
  ASSERT_TRUE(nm_->UpdateIPStatic("eth2", Addr("2001:db8:99:2::10/64"), 6).has_value());
  ASSERT_TRUE(nm_->UpdateIPMethod("eth2", statetree::IPGET_STATIC, 6).has_value());
  ASSERT_TRUE(nm_->UpdateGateway("eth2", IP(Lab::Gateway6(2)), 402, 6).has_value());
  EXPECT_EQ(nm_->GetIPMethod("eth2", 4), statetree::IPGET_STATIC);
  // The updates rewrite the stored profile; this activation puts both families on the device.
  ASSERT_TRUE(nm_->DeviceUp("eth2").has_value());

  EXPECT_TRUE(Eventually([] { return HasAddress("eth2", "10.99.2.10/24"); })) << Box("ip addr show eth2");
  EXPECT_TRUE(Eventually([] { return HasAddress("eth2", "2001:db8:99:2::10/64"); })) << Box("ip addr show eth2");
  EXPECT_TRUE(Eventually([] { return DefaultRoute("eth2", 4) == "10.99.2.1 402"; })) << Box("ip route");
  EXPECT_TRUE(Eventually([] { return DefaultRoute("eth2", 6) == "2001:db8:99:2::1 402"; })) << Box("ip -6 route");
  // The line works: the test server behind ISP 2 sees the static address.
  EXPECT_EQ(Box(fmt::format("curl -s -m 5 --interface eth2 http://{}/", Lab::kTestServer4)).substr(0, 11),
            "10.99.2.10:");

  // A new address and metric on the cached profile, applied by re-activation.
  ASSERT_TRUE(nm_->UpdateIPStatic("eth2", Addr("10.99.2.11/24"), 4).has_value());
  ASSERT_TRUE(nm_->UpdateGateway("eth2", IP(Lab::Gateway4(2)), 405, 4).has_value());
  ASSERT_TRUE(nm_->DeviceUp("eth2").has_value());
  // The new address has to be present and the old one gone in the same poll, so an address merely
  // added beside the old one does not pass.
  EXPECT_TRUE(Eventually([] { return Addresses("eth2").contains("10.99.2.11/24") &&
                                     !Addresses("eth2").contains("10.99.2.10/24"); }))
      << Box("ip addr show eth2");
  EXPECT_TRUE(Eventually([] { return DefaultRoute("eth2", 4) == "10.99.2.1 405"; })) << Box("ip route");

  ASSERT_TRUE(nm_->DeviceDown("eth2").has_value());
  EXPECT_TRUE(Eventually([] { return Addresses("eth2").empty(); })) << Box("ip addr show eth2");
  EXPECT_EQ(Box("nmcli -g GENERAL.STATE device show eth2").substr(0, 2), "30");  // disconnected
}

TEST_F(NmLabTest, MethodChangesTakeEffect) {
  // DHCP with the line's route metric, as a DHCP line is set up.
  ASSERT_TRUE(nm_->CreateEthernet("eth1").has_value());
  ASSERT_TRUE(nm_->UpdateIPMethod("eth1", statetree::IPGET_DHCP, 4).has_value());
  // A DHCP line takes its gateway from the lease, so the empty gateway passes only the metric on
  // to the profile.
  ASSERT_TRUE(nm_->UpdateGateway("eth1", {}, 401, 4).has_value());
  ASSERT_TRUE(nm_->DeviceUp("eth1").has_value());
  EXPECT_TRUE(Eventually([] {
    for (const auto& a : Addresses("eth1")) {
      if (a.starts_with("10.99.1.1") && a.ends_with("/24") && a != "10.99.1.1/24") return true;
    }
    return false;
  })) << Box("ip addr show eth1");
  EXPECT_TRUE(Eventually([] { return DefaultRoute("eth1", 4) == "10.99.1.1 401"; })) << Box("ip route");
  EXPECT_EQ(nm_->GetIPMethod("eth1", 4), statetree::IPGET_DHCP);

  // DHCP to static.
  ASSERT_TRUE(nm_->UpdateIPStatic("eth1", Addr("10.99.1.5/24"), 4).has_value());
  ASSERT_TRUE(nm_->UpdateIPMethod("eth1", statetree::IPGET_STATIC, 4).has_value());
  ASSERT_TRUE(nm_->DeviceUp("eth1").has_value());
  // Comparing the whole set also shows that the leased address is gone.
  EXPECT_TRUE(Eventually([] { return Addresses("eth1") == std::set<std::string>{"10.99.1.5/24"}; }))
      << Box("ip addr show eth1");

  // Static to none: the addresses go with the method.
  ASSERT_TRUE(nm_->UpdateIPMethod("eth1", statetree::IPGET_NONE, 4).has_value());
  ASSERT_TRUE(nm_->DeviceUp("eth1").has_value());
  EXPECT_TRUE(Eventually([] { return Addresses("eth1").empty(); })) << Box("ip addr show eth1");
  // nmcli prints one line per field. The line for the addresses is empty and Box() strips it, so
  // "disabled" remains alone; a leftover address would appear behind it.
  EXPECT_EQ(Box("nmcli -g ipv4.method,ipv4.addresses connection show zn-net-eth1"), "disabled");
  EXPECT_EQ(nm_->GetIPMethod("eth1", 4), statetree::IPGET_NONE);
}

TEST_F(NmLabTest, MacVlanProfileCreatesTheDeviceAndRemoveDeviceDeletesIt) {
  ASSERT_TRUE(nm_->CreateEthernet("eth2").has_value());
  // The macvlan sits on eth2, so the parent is brought up before wan3 is created and activated.
  ASSERT_TRUE(nm_->DeviceUp("eth2").has_value());
  ASSERT_TRUE(nm_->CreateMacVlan("wan3", "eth2", *statetree::ParseMAC("02:99:00:00:02:33")).has_value());
  ASSERT_TRUE(nm_->UpdateIPStatic("wan3", Addr("10.99.2.33/24"), 4).has_value());
  ASSERT_TRUE(nm_->UpdateIPMethod("wan3", statetree::IPGET_STATIC, 4).has_value());
  ASSERT_TRUE(nm_->DeviceUp("wan3").has_value());

  EXPECT_TRUE(Eventually([] { return HasAddress("wan3", "10.99.2.33/24"); })) << Box("ip addr show wan3");
  // The -d option makes ip print the linkinfo part, which holds the kind and the macvlan mode.
  auto link = nlohmann::json::parse(Box("ip -j -d link show wan3"));
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0]["address"], "02:99:00:00:02:33");
  EXPECT_EQ(link[0]["link"], "eth2");
  EXPECT_EQ(link[0]["linkinfo"]["info_kind"], "macvlan");
  EXPECT_EQ(link[0]["linkinfo"]["info_data"]["mode"], "private");
  EXPECT_EQ(Box(fmt::format("curl -s -m 5 --interface wan3 http://{}/", Lab::kTestServer4)).substr(0, 11),
            "10.99.2.33:");

  // A new MAC on the profile reaches the device with the next activation.
  ASSERT_TRUE(nm_->UpdateMacAddress("wan3", *statetree::ParseMAC("02:99:00:00:02:34")).has_value());
  ASSERT_TRUE(nm_->DeviceUp("wan3").has_value());
  EXPECT_TRUE(Eventually([] {
    return Box("cat /sys/class/net/wan3/address") == "02:99:00:00:02:34";
  }));

  ASSERT_TRUE(nm_->RemoveDevice("wan3").has_value());
  // Exec is called directly because a non-zero status is the awaited result here, and Box() would
  // count it as a failure.
  EXPECT_TRUE(Eventually([] { return lab_->Exec("ip link show wan3").status != 0; }));
  EXPECT_FALSE(nm_->HasConnectionProfile("zn-net-wan3"));
  EXPECT_EQ(ProfileNames().count("zn-net-wan3"), 0u);
  EXPECT_EQ(ProfileNames().count("zn-net-eth2"), 1u);
}

TEST_F(NmLabTest, ASecondWrapperReadsTheProfilesBack) {
  ASSERT_TRUE(nm_->CreateEthernet("eth2").has_value());
  ASSERT_TRUE(nm_->UpdateIPStatic("eth2", Addr("10.99.2.20/24"), 4).has_value());
  ASSERT_TRUE(nm_->UpdateIPMethod("eth2", statetree::IPGET_STATIC, 4).has_value());
  ASSERT_TRUE(nm_->UpdateGateway("eth2", IP(Lab::Gateway4(2)), 402, 4).has_value());
  ASSERT_TRUE(nm_->UpdateIPStatic("eth2", Addr("2001:db8:99:2::20/64"), 6).has_value());
  ASSERT_TRUE(nm_->UpdateIPMethod("eth2", statetree::IPGET_STATIC, 6).has_value());
  ASSERT_TRUE(nm_->UpdateGateway("eth2", IP(Lab::Gateway6(2)), 402, 6).has_value());
  ASSERT_TRUE(nm_->DeviceUp("eth2").has_value());

  // The second wrapper fills its own cache from NetworkManager, as after a restart of the daemon.
  auto second = Open();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->HasConnectionProfile("zn-net-eth2"));
  EXPECT_EQ(second->Connections().at("zn-net-eth2").Connection, nm_->Connections().at("zn-net-eth2").Connection);
  EXPECT_EQ(second->GetIPMethod("eth2", 4), statetree::IPGET_STATIC);
  EXPECT_EQ(second->GetIPMethod("eth2", 6), statetree::IPGET_STATIC);
  const NmSection& ipv6 = second->Connections().at("zn-net-eth2").Settings.at("ipv6");
  ASSERT_TRUE(ipv6.contains("addresses"));
  EXPECT_EQ(IPv6AddressesOf(ipv6.at("addresses")),
            (std::vector<DbusIPv6Address>{{IP("2001:db8:99:2::20"), 64, IP(Lab::Gateway6(2))}}));
  EXPECT_FALSE(ipv6.contains("routes"));

  // The settings read back are accepted whole by NetworkManager.
  ASSERT_TRUE(second->UpdateIPStatic("eth2", Addr("10.99.2.21/24"), 4).has_value());
  ASSERT_TRUE(second->UpdateGateway("eth2", IP(Lab::Gateway4(2)), 407, 4).has_value());
  ASSERT_TRUE(second->DeviceUp("eth2").has_value());
  EXPECT_TRUE(Eventually([] { return HasAddress("eth2", "10.99.2.21/24"); })) << Box("ip addr show eth2");
  EXPECT_TRUE(Eventually([] { return DefaultRoute("eth2", 4) == "10.99.2.1 407"; })) << Box("ip route");
  // Only IPv4 was changed, but an update sends the whole cached map, so an ipv6 section spoiled
  // while it was read back would show here.
  EXPECT_TRUE(HasAddress("eth2", "2001:db8:99:2::20/64")) << "IPv6 survives the round trip";
  EXPECT_EQ(Box("nmcli -g ipv6.method connection show zn-net-eth2"), "manual");

  // Re-creating replaces the profile instead of adding a second one.
  ASSERT_TRUE(second->CreateEthernet("eth2").has_value());
  EXPECT_EQ(ProfileNames().count("zn-net-eth2"), 1u);

  ASSERT_TRUE(second->DeleteConnectionProfile("zn-net-eth2").has_value());
  EXPECT_FALSE(second->HasConnectionProfile("zn-net-eth2"));
  EXPECT_EQ(ProfileNames().count("zn-net-eth2"), 0u);
  // A new wrapper knows only what NetworkManager reports, so this shows that the deletion went
  // further than the cache of the second one.
  auto third = Open();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->HasConnectionProfile("zn-net-eth2"));
}

TEST_F(NmLabTest, NetworkManagerRefusalsComeBackAsErrors) {
  // A profile for a device the box does not have can be written but not activated.
  ASSERT_TRUE(nm_->CreateEthernet("eth9").has_value());
  auto up = nm_->DeviceUp("eth9");
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().text.starts_with("can not activate device: ")) << up.error().text;
  auto down = nm_->DeviceDown("eth9");
  ASSERT_FALSE(down.has_value());
  // Both operations look the device up first, and a failed lookup carries this prefix in either of
  // them.
  EXPECT_TRUE(down.error().text.starts_with("can not activate device: ")) << down.error().text;

  // Manual addressing without an address is refused by NetworkManager; the
  // change stays in the cache and goes out with the next update.
  auto r = nm_->UpdateIPMethod("eth9", statetree::IPGET_STATIC, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("ipv4.addresses"), std::string::npos) << r.error().text;
  ASSERT_TRUE(nm_->UpdateIPStatic("eth9", Addr("10.99.9.2/24"), 4).has_value());
  EXPECT_EQ(Box("nmcli -g ipv4.method,ipv4.addresses connection show zn-net-eth9"), "manual\n10.99.9.2/24");
}

}  // namespace
}  // namespace qel::hostnet
