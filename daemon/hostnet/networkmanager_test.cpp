/*
 * Checks the NetworkManager wrapper against a scripted fake bus, and the real D-Bus client's
 * time-outs against a private dbus-daemon. The wrapper fills a cache of profiles from the bus when
 * it is built; a write changes the cached settings and sends the whole map, unless Hold() delays
 * that until Commit(). The tests therefore compare three things: the calls the fake recorded, the
 * wrapper's cache and the profiles the fake holds. Refusals are scripted through bus->failures.
 * Open() clears the recorded calls, so those left belong to the operation under test.
 */
#include "hostnet/networkmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include <sdbus-c++/sdbus-c++.h>

#include "hostnet/fake_nm_bus.h"

namespace qel::hostnet {
namespace {

using statetree::IPAddress;
using statetree::IPBytes;
using statetree::IPGetMethod;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using V = NmValue;

// The parse result is dereferenced without a check, so the text must be an address with a prefix
// length that parses.
IPAddress Addr(const char* text) { return *statetree::ParseIPAddress(text); }
IPBytes IP(const char* text) { return statetree::ParseIP(text); }
std::vector<uint8_t> Octets(const char* text) { return statetree::ParseIP(text); }

// NetworkManager's number for an IPv4 address: the octets in memory order.
uint32_t Num(const char* text) {
  IPBytes b = statetree::ParseIP(text);
  uint32_t n = 0;
  std::memcpy(&n, b.data(), 4);
  return n;
}

V Str(const char* s) { return V::String(s); }

// A sleeper that records what it was asked to wait.
class RecordingClock : public util::Clock {
 public:
  // Time stands still at the clock's zero point, so nothing under test can depend on its passing.
  time_point Now() const override { return time_point{}; }
  // The wait is noted and reported as done at once, so a test that provokes a wait does not become
  // slow.
  bool SleepFor(duration d, std::stop_token) override {
    sleeps.push_back(d);
    return true;
  }
  // Tests expect this to stay empty, which shows that an operation returned without waiting for
  // the device.
  std::vector<duration> sleeps;
};

using CaptureSink = qel::testing::LogCapture;

// The settings of a profile as this daemon writes it, with a fixed UUID.
NmSettings Profile(const std::string& device, const char* type = "802-3-ethernet") {
  // This is both a starting state and the expected result of a create call. The UUID is a constant
  // here, while a created profile gets a fresh one, so such comparisons first copy the real UUID
  // in. The empty 802-3-ethernet section is part of what is expected: it is sent even when no MAC
  // is given.
  return {
      {"connection",
       {{"id", V::String("zn-net-" + device)},
        {"type", Str(type)},
        {"uuid", Str("0b9a54be-f87e-11f1-8000-0242ac110002")},
        {"interface-name", V::String(device)},
        {"autoconnect", V::Bool(true)}}},
      {"802-3-ethernet", {}},
      {"ipv4", {{"method", Str("disabled")}}},
      {"ipv6", {{"method", Str("ignore")}}},
  };
}

// The wrapper and the test share the bus and the clock, so a test can script failures and read the
// record while the wrapper is in use. Tests that loop over cases put a new fake into bus before
// they open the next wrapper; otherwise profiles and failures of one case would reach the next.
class NmTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSink(logs); }
  // The sink is global to the process, so it is set back; later tests without this fixture would
  // otherwise log into the capture of a finished test.
  void TearDown() override { log::SetSink(log::StderrSink()); }

  // Returns null after a recorded failure, because ASSERT cannot be used in a function that
  // returns a value.
  std::unique_ptr<NetworkManagerWrapper> Open() {
    auto w = NewNetworkManagerWapper(bus, clock);
    EXPECT_TRUE(w.has_value()) << w.error().text;
    // Building the wrapper itself makes calls (OpenSettings, ListConnections, GetSettings,
    // OpenManager). They are dropped so that tests can compare the complete list of calls an
    // operation makes.
    bus->calls.clear();
    return w ? std::move(*w) : nullptr;
  }
  // A wrapper whose cache holds one profile of device with the given settings.
  std::unique_ptr<NetworkManagerWrapper> OpenWith(NmSettings settings) {
    // The object path is kept for the test, which needs it to check that later calls address this
    // profile. A second OpenWith overwrites it.
    path = bus->AddProfile(std::move(settings));
    return Open();
  }

  std::shared_ptr<FakeNmBus> bus = std::make_shared<FakeNmBus>();
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::string path;
};

// ---------------------------------------------------------------------------
// FixIPv6Addresses

TEST(FixIPv6AddressesTest, Cases) {
  auto ip1 = Octets("fd00::1"), ip2 = Octets("fd00::2"), gw = Octets("fd00::ff");
  // One route entry, put into most inputs to show when the routes key is dropped and when it
  // stays.
  V routes = V::Array("(ayuayu)", {V::Struct({V::Bytes(ip1), V::UInt32(64), V::Bytes(gw), V::UInt32(5)})});
  // The two helpers build the two shapes an address entry can arrive in: a struct of plain fields,
  // or a list whose elements are each wrapped in a variant.
  auto struct_list = [](std::vector<V> fields) { return V::Struct(std::move(fields)); };
  auto variant_list = [](std::vector<V> fields) {
    V::List items;
    for (auto& f : fields) items.push_back(V::Variant(f));
    return V::Array("v", std::move(items));
  };
  struct Case {
    const char* name;
    NmSection in;
    NmSection want;
  };
  // Entries are address, prefix length and gateway. Once the addresses are a list of such entries,
  // the routes go, even if no entry could be converted; a list of strings or a missing addresses
  // key leaves the whole section as it was. In the third case the first list converts, the second
  // starts with a number instead of bytes and ends the conversion, so ip2 in the third list is not
  // reached and one entry remains.
  std::vector<Case> cases = {
      {"structs are kept and routes dropped",
       {{"method", Str("manual")},
        {"addresses", IPv6AddressesValue({{ip1, 64, gw}, {ip2, 48, {}}})},
        {"routes", routes}},
       {{"method", Str("manual")}, {"addresses", IPv6AddressesValue({{ip1, 64, gw}, {ip2, 48, {}}})}}},
      {"lists of variants convert, missing elements stay empty",
       {{"addresses",
         V::Array("av", {variant_list({V::Bytes(ip1)}), variant_list({V::Bytes(ip2), V::UInt32(64)})})},
        {"routes", routes}},
       {{"addresses", IPv6AddressesValue({{ip1, 0, {}}, {ip2, 64, {}}})}}},
      {"conversion stops at the first list that does not fit",
       {{"addresses", V::Array("av", {variant_list({V::Bytes(ip1), V::UInt32(64)}), variant_list({V::UInt32(1)}),
                                      variant_list({V::Bytes(ip2)})})}},
       {{"addresses", IPv6AddressesValue({{ip1, 64, {}}})}}},
      {"a fourth element does not fit",
       {{"addresses", V::Array("(ayuayu)", {struct_list({V::Bytes(ip1), V::UInt32(64), V::Bytes(gw), V::UInt32(1)})})},
        {"routes", routes}},
       {{"addresses", IPv6AddressesValue({})}}},
      {"a prefix of the wrong width does not fit",
       {{"addresses", V::Array("(ayiay)", {struct_list({V::Bytes(ip1), V::Int32(64), V::Bytes(gw)})})}},
       {{"addresses", IPv6AddressesValue({})}}},
      {"a list of strings is left alone",
       {{"addresses", V::Strings({"fd00::1/64"})}, {"routes", routes}},
       {{"addresses", V::Strings({"fd00::1/64"})}, {"routes", routes}}},
      {"no addresses: untouched", {{"routes", routes}}, {{"routes", routes}}},
  };
  for (auto& c : cases) {
    // FixIPv6Addresses changes the section in place, so it works on a copy of the input.
    NmSection s = c.in;
    FixIPv6Addresses(s);
    EXPECT_EQ(s, c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(NmTest, ConstructionCachesEveryReadableProfileByItsId) {
  auto ip = Octets("fd00::2"), gw = Octets("fd00::1");
  NmSettings lo = {{"connection", {{"id", Str("lo")}, {"type", Str("loopback")}}}};
  NmSettings wan3 = Profile("wan3", "macvlan");
  // The addresses come as lists of variants and an empty routes list is present, so the cached
  // section can equal the expected one only if it was converted on the way in.
  wan3["ipv6"] = {
      {"method", Str("manual")},
      {"addresses", V::Array("av", {V::Array("v", {V::Variant(V::Bytes(ip)), V::Variant(V::UInt32(64)),
                                                  V::Variant(V::Bytes(gw))})})},
      {"routes", V::Array("(ayuayu)", {})},
  };
  std::string lo_path = bus->AddProfile(lo);
  std::string wan3_path = bus->AddProfile(wan3);
  std::string broken = bus->AddProfile(Profile("wan4"));
  // A key made of method and path fails the call for this one object; the method name alone, as
  // used in other tests, fails it for all objects.
  bus->failures["GetSettings " + broken] = "Permission denied";
  bus->AddProfile({{"ipv4", {{"method", Str("auto")}}}});                              // no connection section
  bus->AddProfile({{"connection", {{"type", Str("vlan")}}}});                         // no id
  bus->AddProfile({{"connection", {{"id", V::UInt32(7)}, {"type", Str("vlan")}}}});  // id not text

  // Opened without the fixture's Open(), which would clear the calls that are checked at the end.
  auto w = NewNetworkManagerWapper(bus, clock);
  ASSERT_TRUE(w.has_value()) << w.error().text;
  const auto& cache = (*w)->Connections();
  // Six profiles are on the bus and two are cached: one cannot be read and three have no usable
  // id. These are skipped and do not fail the construction.
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("lo").Connection, lo_path);
  EXPECT_EQ(cache.at("lo").Settings, lo);
  NmSettings want = wan3;
  // The expected section differs from the one put in: the addresses are structs and the routes are
  // gone.
  want["ipv6"] = {{"method", Str("manual")}, {"addresses", IPv6AddressesValue({{ip, 64, gw}})}};
  EXPECT_EQ(cache.at("zn-net-wan3").Connection, wan3_path);
  EXPECT_EQ(cache.at("zn-net-wan3").Settings, want);
  EXPECT_TRUE((*w)->HasConnectionProfile("zn-net-wan3"));
  EXPECT_FALSE((*w)->HasConnectionProfile("zn-net-wan4"));

  auto methods = bus->Methods();
  EXPECT_EQ(methods.front(), "OpenSettings");
  EXPECT_EQ(methods[1], "ListConnections");
  // All six profiles are asked for, so the refused one in the middle did not stop the loop.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "GetSettings"), 6);
  EXPECT_EQ(methods.back(), "OpenManager");
}

TEST_F(NmTest, ConstructionFailures) {
  struct Case {
    const char* method;
    const char* want;
  };
  // The cases follow the order of the steps in the construction. Each step puts its own text
  // before the one from the bus, and the whole message is compared, so the texts have to stay
  // exactly as they are.
  for (const auto& c : std::vector<Case>{
           {"OpenSettings", "can not init the network manager wrapper, new setings: no bus"},
           {"ListConnections", "can not init the network manager wrapper, list connections: no bus"},
           {"OpenManager", "can not init the network manager wrapper, create NetworkManager error: no bus"},
       }) {
    // A fake of its own for each case, so that only the scripted step fails.
    auto b = std::make_shared<FakeNmBus>();
    b->failures[c.method] = "no bus";
    auto w = NewNetworkManagerWapper(b, clock);
    ASSERT_FALSE(w.has_value()) << c.method;
    EXPECT_EQ(w.error().text, c.want);
  }
}

// ---------------------------------------------------------------------------
// Creating profiles

TEST_F(NmTest, CreateWritesExactlyTheProfileSettings) {
  const statetree::HardwareAddr mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    const char* name;
    std::function<Result<void>(NetworkManagerWrapper&)> create;
    std::string device;
    NmSettings want;  // UUID taken from what was sent
  };
  // Works on its own copy of the settings and returns it, so calls can be nested. A section that
  // does not exist yet, such as "vlan", is created by the assignment; existing keys are
  // overwritten.
  auto with = [](NmSettings s, const char* section, NmSection extra) {
    for (auto& [k, v] : extra) s[section][k] = v;
    return s;
  };
  // A MAC appears as cloned-mac-address in the 802-3-ethernet section for VLAN and macvlan alike;
  // without one that section stays empty. The VLAN id 4094 is the highest that 802.1Q allows for
  // use. The macvlan mode 3 is what the lab test reads back from the kernel as "private".
  std::vector<Case> cases = {
      {"ethernet", [](auto& w) { return w.CreateEthernet("eth1"); }, "eth1", Profile("eth1")},
      {"vlan with mac", [&](auto& w) { return w.CreateVlan("wan2", "eth1", 100, mac); }, "wan2",
       with(with(Profile("wan2", "vlan"), "802-3-ethernet", {{"cloned-mac-address", V::Bytes(mac)}}), "vlan",
            {{"parent", Str("eth1")}, {"id", V::UInt32(100)}, {"flags", V::UInt32(1)}})},
      {"vlan without mac", [](auto& w) { return w.CreateVlan("wan2", "eth1", 4094, {}); }, "wan2",
       with(Profile("wan2", "vlan"), "vlan",
            {{"parent", Str("eth1")}, {"id", V::UInt32(4094)}, {"flags", V::UInt32(1)}})},
      {"macvlan with mac", [&](auto& w) { return w.CreateMacVlan("wan3", "eth1", mac); }, "wan3",
       with(with(Profile("wan3", "macvlan"), "802-3-ethernet", {{"cloned-mac-address", V::Bytes(mac)}}), "macvlan",
            {{"parent", Str("eth1")}, {"mode", V::UInt32(3)}})},
      {"macvlan without mac", [](auto& w) { return w.CreateMacVlan("wan3", "eth1", {}); }, "wan3",
       with(Profile("wan3", "macvlan"), "macvlan", {{"parent", Str("eth1")}, {"mode", V::UInt32(3)}})},
  };
  // Accepts a version 1 UUID, the time-based kind: the third group starts with 1 and the fourth
  // with 8, 9, a or b.
  const std::regex time_uuid("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> uuids;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus = std::make_shared<FakeNmBus>();
    auto w = Open();
    ASSERT_TRUE(c.create(*w).has_value());
    // Last() gives a pointer that is null when no such call was made, so it is asserted before
    // use.
    const auto* add = bus->Last("AddConnection");
    ASSERT_NE(add, nullptr);
    std::string uuid = add->settings.at("connection").at("uuid").Text();
    EXPECT_TRUE(std::regex_match(uuid, time_uuid)) << uuid;
    uuids.insert(uuid);
    // The UUID is not predictable, so the one sent is copied into the expected map; after that the
    // complete maps can be compared.
    c.want["connection"]["uuid"] = V::String(uuid);
    EXPECT_EQ(add->settings, c.want);
    // Cached at once under the profile name, with the new object.
    const auto& cached = w->Connections().at("zn-net-" + c.device);
    EXPECT_EQ(cached.Settings, c.want);
    // The path in the cache has to be that of the object the bus created, because later updates
    // and deletions are addressed with it.
    EXPECT_EQ(bus->connections.at(cached.Connection), c.want);
    // Without an earlier profile of that name there is no Delete call.
    EXPECT_THAT(bus->Methods(), ElementsAre("AddConnection"));
  }
  // Every case added its UUID to the set, so equal sizes mean that no two profiles share one.
  EXPECT_EQ(uuids.size(), cases.size());
  EXPECT_TRUE(logs->Has("Create ethernet device: eth1"));
  EXPECT_TRUE(logs->Has("Create vlan device: wan2"));
  EXPECT_TRUE(logs->Has("Create macvlan device: wan3"));
}

TEST_F(NmTest, CreateReplacesAProfileOfTheSameName) {
  auto w = OpenWith(Profile("eth1"));
  ASSERT_TRUE(w->CreateEthernet("eth1").has_value());
  // The old profile is deleted before the new one is added, so at no point are there two of the
  // same name.
  EXPECT_THAT(bus->Methods(), ElementsAre("Delete", "AddConnection"));
  EXPECT_EQ(bus->calls[0].path, path);
  EXPECT_FALSE(bus->connections.contains(path));
  // The object path changes with a re-creation, so a path read earlier must not be used
  // afterwards.
  EXPECT_NE(w->Connections().at("zn-net-eth1").Connection, path);
  EXPECT_EQ(bus->connections.size(), 1u);
}

TEST_F(NmTest, FailedCreateLeavesNeitherOldNorNewProfile) {
  auto w = OpenWith(Profile("wan3", "macvlan"));
  bus->failures["AddConnection"] = "connection.interface-name: interface name is not valid";
  auto r = w->CreateMacVlan("wan3", "eth1", {});
  // The old profile has already been deleted when AddConnection is refused, and it is not
  // restored. The caller gets the text from NetworkManager unchanged and has to create the profile
  // again.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "connection.interface-name: interface name is not valid");
  EXPECT_FALSE(w->HasConnectionProfile("zn-net-wan3"));
  EXPECT_TRUE(bus->connections.empty());
}

// ---------------------------------------------------------------------------
// Rewriting IP settings: the whole map sent with Update is compared.

struct UpdateCase {
  const char* name;
  // Replaces the whole section in the starting profile, so keys not listed here are absent.
  NmSection before;  // the section the profile starts with
  std::function<Result<void>(NetworkManagerWrapper&)> update;
  const char* section;
  // The complete section expected afterwards; a key left over from before fails the case just as a
  // missing one does.
  NmSection after;
};

// Runs each case on a fresh bus with one profile for eth1 and compares the whole map sent, so a
// change to a section the case does not name is noticed as well.
class NmUpdateTest : public NmTest {
 protected:
  void Run(const std::vector<UpdateCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      bus = std::make_shared<FakeNmBus>();
      NmSettings start = Profile("eth1");
      start[c.section] = c.before;
      auto w = OpenWith(start);
      auto r = c.update(*w);
      ASSERT_TRUE(r.has_value()) << r.error().text;
      // Built from the starting profile with one section exchanged, which demands that all other
      // sections go out unchanged.
      NmSettings want = start;
      want[c.section] = c.after;
      const auto* up = bus->Last("Update");
      ASSERT_NE(up, nullptr);
      EXPECT_EQ(up->path, path);
      EXPECT_EQ(up->settings, want) << SettingsString(up->settings);
      // The cache has to equal what was sent, since the next update starts from it.
      EXPECT_EQ(w->Connections().at("zn-net-eth1").Settings, want);
      // One update makes one call: the settings are taken from the cache and not fetched again.
      EXPECT_THAT(bus->Methods(), ElementsAre("Update"));
    }
  }
};

TEST_F(NmUpdateTest, UpdateIPStaticVersion4) {
  V address_data = V::Array("a{sv}", {V::VariantMap({{"address", Str("10.9.9.9")}, {"prefix", V::UInt32(16)}})});
  Run({
      {"fresh profile gets one triple", {{"method", Str("disabled")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("10.1.2.3/24"), 4); }, "ipv4",
       {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, 0}})}}},
      {"gateway and further entries are kept, address-data dropped",
       {{"method", Str("manual")},
        {"addresses", V::UInt32Lists({{Num("10.9.9.9"), 16, Num("10.9.0.1")}, {Num("10.8.0.2"), 8, 0}})},
        {"address-data", address_data},
        {"gateway", Str("10.9.0.1")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("10.1.2.3/24"), 4); }, "ipv4",
       {{"method", Str("manual")},
        {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, Num("10.9.0.1")}, {Num("10.8.0.2"), 8, 0}})},
        {"gateway", Str("10.9.0.1")}}},
      {"an empty list is replaced", {{"method", Str("manual")}, {"addresses", V::UInt32Lists({})}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("192.168.7.1/30"), 4); }, "ipv4",
       {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{Num("192.168.7.1"), 30, 0}})}}},
      {"an IPv6 address has no IPv4 form: zeros", {{"method", Str("disabled")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("fd00::2/64"), 4); }, "ipv4",
       {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{0, 0, 0}})}}},
      {"an absent address: zeros", {{"method", Str("disabled")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", IPAddress{}, 4); }, "ipv4",
       {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{0, 0, 0}})}}},
      {"a mask that is not a prefix gives length 0", {{"method", Str("disabled")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", IPAddress{IP("10.1.2.3"), {255, 0, 255, 0}}, 4); }, "ipv4",
       {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 0, 0}})}}},
      {"the IPv4-mapped form counts as IPv4", {{"method", Str("disabled")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", IPAddress{IP("::ffff:10.1.2.3"), {255, 255, 0, 0}}, 4); },
       "ipv4", {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 16, 0}})}}},
  });
}

TEST_F(NmUpdateTest, UpdateIPStaticVersion6) {
  auto gw = Octets("fd00::1");
  // An IPv6 entry holds its addresses as octets, so a missing gateway is an empty list of bytes
  // and not 0 as in the IPv4 triple. A gateway that is already there survives the change of
  // address.
  Run({
      {"fresh profile gets one entry without gateway", {{"method", Str("ignore")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("fd00::2/64"), 6); }, "ipv6",
       {{"method", Str("manual")}, {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, {}}})}}},
      {"the gateway is kept, address-data dropped",
       {{"method", Str("manual")},
        {"addresses", IPv6AddressesValue({{Octets("fd00::9"), 48, gw}})},
        {"address-data", V::Array("a{sv}", {})}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("fd00::2/64"), 6); }, "ipv6",
       {{"method", Str("manual")}, {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, gw}})}}},
      {"an IPv4 address is written in its mapped form", {{"method", Str("ignore")}},
       [](auto& w) { return w.UpdateIPStatic("eth1", Addr("10.1.2.3/24"), 6); }, "ipv6",
       {{"method", Str("manual")}, {"addresses", IPv6AddressesValue({{Octets("::ffff:10.1.2.3"), 24, {}}})}}},
  });
}

// The route metric is written in every case, as a signed 64-bit number. Where the gateway goes
// depends on the method and on whether the profile has a real address.
TEST_F(NmUpdateTest, UpdateGateway) {
  Run({
      {"v4 on a fresh profile", {{"method", Str("manual")}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 407, 4); }, "ipv4",
       {{"method", Str("manual")},
        {"addresses", V::UInt32Lists({{0, 0, Num("10.1.2.1")}})},
        {"route-metric", V::Int64(407)}}},
      {"v4 keeps the address and replaces the old gateway",
       {{"method", Str("manual")},
        {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, Num("10.1.2.254")}})},
        {"address-data", V::Array("a{sv}", {})},
        {"route-metric", V::Int64(400)}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 403, 4); }, "ipv4",
       {{"method", Str("manual")},
        {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, Num("10.1.2.1")}})},
        {"route-metric", V::Int64(403)}}},
      // A DHCP line gets no all-zero address entry, which would stall its
      // activation beside the lease: only the metric.
      {"v4 without a gateway writes the metric of a DHCP line", {{"method", Str("auto")}},
       [](auto& w) { return w.UpdateGateway("eth1", {}, 407, 4); }, "ipv4",
       {{"method", Str("auto")}, {"route-metric", V::Int64(407)}}},
      {"v4 gateway of a DHCP line writes only the metric", {{"method", Str("auto")}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 402, 4); }, "ipv4",
       {{"method", Str("auto")}, {"route-metric", V::Int64(402)}}},
      // A DHCP profile as NetworkManager reports it after a refresh: an
      // empty address list. A repair writes what creation wrote.
      {"v4 gateway of a DHCP profile read back writes only the metric",
       {{"method", Str("auto")}, {"addresses", V::UInt32Lists({})}, {"address-data", V::Array("a{sv}", {})}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 402, 4); }, "ipv4",
       {{"method", Str("auto")}, {"route-metric", V::Int64(402)}}},
      {"v4 all-zero entry of an earlier write is taken away with its gateway",
       {{"method", Str("auto")},
        {"addresses", V::UInt32Lists({{0, 0, Num("10.1.2.1")}})},
        {"gateway", Str("10.1.2.1")},
        {"route-metric", V::Int64(402)}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 402, 4); }, "ipv4",
       {{"method", Str("auto")}, {"route-metric", V::Int64(402)}}},
      {"v4 gateway of a disabled profile writes only the metric",
       {{"method", Str("disabled")}, {"addresses", V::UInt32Lists({})}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 400, 4); }, "ipv4",
       {{"method", Str("disabled")}, {"route-metric", V::Int64(400)}}},
      {"v4 static address beside DHCP carries the gateway",
       {{"method", Str("auto")}, {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, 0}})}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("10.1.2.1"), 402, 4); }, "ipv4",
       {{"method", Str("auto")},
        {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, Num("10.1.2.1")}})},
        {"route-metric", V::Int64(402)}}},
      {"v6 gateway of a DHCP profile read back writes only the metric",
       {{"method", Str("auto")}, {"addresses", IPv6AddressesValue({})}, {"gateway", Str("fd00::1")}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("fd00::1"), 405, 6); }, "ipv6",
       {{"method", Str("auto")}, {"route-metric", V::Int64(405)}}},
      {"v4 with an IPv6 gateway writes 0", {{"method", Str("manual")}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("fd00::1"), 401, 4); }, "ipv4",
       {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{0, 0, 0}})}, {"route-metric", V::Int64(401)}}},
      {"v6 keeps address and prefix",
       {{"method", Str("manual")}, {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, {}}})}},
       [](auto& w) { return w.UpdateGateway("eth1", IP("fd00::1"), 405, 6); }, "ipv6",
       {{"method", Str("manual")},
        {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, Octets("fd00::1")}})},
        {"route-metric", V::Int64(405)}}},
      {"v6 without a gateway empties it",
       {{"method", Str("auto")}, {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, Octets("fd00::1")}})}},
       [](auto& w) { return w.UpdateGateway("eth1", {}, 405, 6); }, "ipv6",
       {{"method", Str("auto")},
        {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, {}}})},
        {"route-metric", V::Int64(405)}}},
  });
}

TEST_F(NmUpdateTest, UpdateIPMethod) {
  NmSection static4 = {{"method", Str("manual")},
                       {"addresses", V::UInt32Lists({{Num("10.1.2.3"), 24, Num("10.1.2.1")}})},
                       {"address-data", V::Array("a{sv}", {})},
                       {"gateway", Str("10.1.2.1")},
                       {"route-metric", V::Int64(407)}};
  NmSection static6 = {{"method", Str("manual")},
                       {"addresses", IPv6AddressesValue({{Octets("fd00::2"), 64, {}}})},
                       {"gateway", Str("fd00::1")}};
  // Captures by copy, because the returned function runs long after the arguments of this call are
  // gone.
  auto method = [](IPGetMethod m, int version) {
    return [=](NetworkManagerWrapper& w) { return w.UpdateIPMethod("eth1", m, version); };
  };
  // DHCP and none take the static leftovers away (addresses, address-data, gateway) but keep the
  // route metric. None is written as "disabled" for IPv4 and "ignore" for IPv6. Static changes the
  // method alone. SLAAC leaves the section as it is, yet an Update is still sent. Version 5 lands
  // in the ipv4 section here, whereas UpdateIPStatic and UpdateGateway refuse it.
  Run({
      {"dhcp on a static v4 profile", static4, method(statetree::IPGET_DHCP, 4), "ipv4",
       {{"method", Str("auto")}, {"route-metric", V::Int64(407)}}},
      {"dhcp on a static v6 profile", static6, method(statetree::IPGET_DHCP, 6), "ipv6", {{"method", Str("auto")}}},
      {"none on v4 writes disabled", static4, method(statetree::IPGET_NONE, 4), "ipv4",
       {{"method", Str("disabled")}, {"route-metric", V::Int64(407)}}},
      {"none on v6 writes ignore", static6, method(statetree::IPGET_NONE, 6), "ipv6", {{"method", Str("ignore")}}},
      {"static only sets the method", {{"method", Str("auto")}, {"gateway", Str("10.1.2.1")}},
       method(statetree::IPGET_STATIC, 4), "ipv4", {{"method", Str("manual")}, {"gateway", Str("10.1.2.1")}}},
      {"other methods change nothing but are still sent", static6, method(statetree::IPGET_SLAAC, 6), "ipv6",
       static6},
      {"any version but 6 means ipv4", static4, method(statetree::IPGET_DHCP, 5), "ipv4",
       {{"method", Str("auto")}, {"route-metric", V::Int64(407)}}},
  });
}

TEST_F(NmTest, UpdateMacAddressCreatesTheSectionWhenMissing) {
  const statetree::HardwareAddr mac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  NmSettings start = Profile("wan3", "macvlan");
  // A cached profile need not have this section, so the update has to create it instead of
  // failing.
  start.erase("802-3-ethernet");
  auto w = OpenWith(start);
  ASSERT_TRUE(w->UpdateMacAddress("wan3", mac).has_value());
  NmSettings want = start;
  want["802-3-ethernet"] = {{"cloned-mac-address", V::Bytes(mac)}};
  ASSERT_NE(bus->Last("Update"), nullptr);
  EXPECT_EQ(bus->Last("Update")->settings, want);
  EXPECT_TRUE(logs->Has("Setup device [wan3] MAC: 02:aa:bb:cc:dd:ee"));

  // A second change replaces the value, other keys of the section stay.
  const statetree::HardwareAddr mac2 = {0x02, 0, 0, 0, 0, 1};
  // Put into the fake's profile behind the wrapper's back. The cache does not learn of it, so the
  // next Update goes out without the mtu key.
  bus->connections[path]["802-3-ethernet"]["mtu"] = V::UInt32(1400);
  ASSERT_TRUE(w->UpdateMacAddress("wan3", mac2).has_value());
  want["802-3-ethernet"]["cloned-mac-address"] = V::Bytes(mac2);
  EXPECT_EQ(bus->Last("Update")->settings, want);  // the cache, not NetworkManager's copy, is sent
}

TEST_F(NmTest, UpdateErrors) {
  NmSettings no_ip = Profile("eth1");
  // The profile stays known but has neither IP section, which separates the missing-section errors
  // from those for an unknown profile.
  no_ip.erase("ipv4");
  no_ip.erase("ipv6");
  auto w = OpenWith(no_ip);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* want;
  };
  // One wrapper serves all cases, since a call refused by these checks sends nothing. The static
  // and gateway calls accept versions 4 and 6 and refuse others, here 5 and 0. The names in the
  // errors are profile names, so device eth9 appears as zn-net-eth9.
  std::vector<Case> cases = {
      {"static v4 without section", [&] { return w->UpdateIPStatic("eth1", Addr("10.0.0.2/24"), 4); },
       "can not get ipv4 connection settings"},
      {"static v6 without section", [&] { return w->UpdateIPStatic("eth1", Addr("fd00::2/64"), 6); },
       "can not get ipv6 connection settings"},
      {"static bad version", [&] { return w->UpdateIPStatic("eth1", Addr("10.0.0.2/24"), 5); }, "bad ip version"},
      {"gateway v4 without section", [&] { return w->UpdateGateway("eth1", IP("10.0.0.1"), 400, 4); },
       "can not get ipv4 connection settings"},
      {"gateway v6 without section", [&] { return w->UpdateGateway("eth1", IP("fd00::1"), 400, 6); },
       "can not get ipv6 connection settings"},
      {"gateway bad version", [&] { return w->UpdateGateway("eth1", IP("10.0.0.1"), 400, 0); }, "bad ip version"},
      {"method without section", [&] { return w->UpdateIPMethod("eth1", statetree::IPGET_DHCP, 4); },
       "can not get ip section settings"},
      {"static, unknown profile", [&] { return w->UpdateIPStatic("eth9", Addr("10.0.0.2/24"), 4); },
       "can not found connection profile: zn-net-eth9"},
      {"gateway, unknown profile", [&] { return w->UpdateGateway("eth9", {}, 400, 4); },
       "can not found connection profile: zn-net-eth9"},
      {"method, unknown profile", [&] { return w->UpdateIPMethod("eth9", statetree::IPGET_DHCP, 4); },
       "can not found connection profile: zn-net-eth9"},
      {"mac, unknown profile", [&] { return w->UpdateMacAddress("eth9", {2, 0, 0, 0, 0, 1}); },
       "can not found connection profile: zn-net-eth9"},
      {"up, unknown profile", [&] { return w->DeviceUp("eth9"); }, "can not found connection profile: zn-net-eth9"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
  }
  EXPECT_TRUE(bus->calls.empty()) << "no failed precondition reaches NetworkManager";
  EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(NmTest, FailedUpdateIsLoggedAndItsChangeSentWithTheNextOne) {
  auto w = OpenWith(Profile("eth1"));
  bus->failures["Update"] = "ipv4.addresses: this property cannot be empty for 'method=manual'";
  auto r = w->UpdateIPMethod("eth1", statetree::IPGET_STATIC, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "ipv4.addresses: this property cannot be empty for 'method=manual'");
  EXPECT_TRUE(logs->Has(
      "Can not update connection profile zn-net-eth1, ipv4.addresses: this property cannot be empty for "
      "'method=manual'"));
  // The refusal leaves NetworkManager's profile as it was, while the cache already holds the new
  // method.
  EXPECT_EQ(bus->connections.at(path).at("ipv4").at("method"), Str("disabled"));

  bus->failures.clear();
  ASSERT_TRUE(w->UpdateIPStatic("eth1", Addr("10.0.0.2/24"), 4).has_value());
  NmSection want = {{"method", Str("manual")}, {"addresses", V::UInt32Lists({{Num("10.0.0.2"), 24, 0}})}};
  // One successful write brings both changes to NetworkManager: the method that was refused before
  // and the address.
  EXPECT_EQ(bus->connections.at(path).at("ipv4"), want);
}

// ---------------------------------------------------------------------------
// Reading the method back

TEST_F(NmTest, GetIPMethod) {
  struct Case {
    NmSection section;
    int version;
    IPGetMethod want;
  };
  // Reading back is not the exact reverse of writing: none is written as "ignore" for IPv6, and
  // "ignore" is read as unspecified. Unknown words, a method that is not text and a missing method
  // are read as unspecified too.
  std::vector<Case> cases = {
      {{{"method", Str("manual")}}, 4, statetree::IPGET_STATIC},
      {{{"method", Str("auto")}}, 6, statetree::IPGET_DHCP},
      {{{"method", Str("disabled")}}, 4, statetree::IPGET_NONE},
      {{{"method", Str("ignore")}}, 6, statetree::IPGET_UNSPEC},
      {{{"method", Str("link-local")}}, 4, statetree::IPGET_UNSPEC},
      {{{"method", V::UInt32(1)}}, 4, statetree::IPGET_UNSPEC},
      {{{"addresses", V::UInt32Lists({})}}, 4, statetree::IPGET_UNSPEC},
  };
  for (const auto& c : cases) {
    bus = std::make_shared<FakeNmBus>();
    NmSettings s = Profile("eth1");
    s[c.version == 6 ? "ipv6" : "ipv4"] = c.section;
    auto w = OpenWith(s);
    EXPECT_EQ(w->GetIPMethod("eth1", c.version), c.want) << SettingsString(s);
  }

  bus = std::make_shared<FakeNmBus>();
  NmSettings no_v6 = Profile("eth1");
  no_v6.erase("ipv6");
  auto w = OpenWith(no_v6);
  // A missing section and an unknown profile give the same answer as an unknown method; only the
  // unknown profile leaves a log entry.
  EXPECT_EQ(w->GetIPMethod("eth1", 6), statetree::IPGET_UNSPEC);
  EXPECT_EQ(w->GetIPMethod("eth1", 4), statetree::IPGET_NONE);
  EXPECT_EQ(w->GetIPMethod("eth2", 4), statetree::IPGET_UNSPEC);
  EXPECT_TRUE(logs->Has("get ip method failed, can not find profile: zn-net-eth2"));
  // The method is answered from the cache, so a change made elsewhere after the construction is
  // not seen.
  EXPECT_TRUE(bus->calls.empty());
}

// ---------------------------------------------------------------------------
// Held writes

// A held profile reaches NetworkManager once, with everything written to it
// in between: a new one in its AddConnection, a changed one in one Update.
TEST_F(NmTest, HeldWritesGoOutInOneCall) {
  auto w = OpenWith(Profile("eth1"));
  // Hold() takes the device name and may come before the profile exists, so that the creation
  // itself is held as well.
  w->Hold("wan3");
  ASSERT_TRUE(w->CreateMacVlan("wan3", "eth1", {}).has_value());
  ASSERT_TRUE(w->UpdateIPStatic("wan3", statetree::IPAddress{IP("10.1.2.3"), {255, 255, 255, 0}}, 4).has_value());
  ASSERT_TRUE(w->UpdateGateway("wan3", IP("10.1.2.1"), 403, 4).has_value());
  EXPECT_TRUE(bus->calls.empty());
  // A held profile is in the cache at once, which is what lets the following updates find it.
  EXPECT_TRUE(w->HasConnectionProfile("zn-net-wan3"));
  ASSERT_TRUE(w->Commit("wan3").has_value());
  ASSERT_THAT(bus->Methods(), ElementsAre("AddConnection"));
  const NmSettings& sent = bus->calls[0].settings;
  // The create, address and gateway calls have merged into one triple: the mask gives 24, and the
  // gateway call filled the third field.
  EXPECT_EQ(sent.at("ipv4").at("addresses").AsUInt32Lists(),
            (std::vector<std::vector<uint32_t>>{{Num("10.1.2.3"), 24, Num("10.1.2.1")}}));
  EXPECT_EQ(sent.at("ipv4").at("route-metric").Signed(), 403);
  // The profile has no object on the bus while it is held, so the commit has to store the path
  // that AddConnection returns.
  EXPECT_TRUE(bus->connections.contains(w->Connections().at("zn-net-wan3").Connection)) << "the new profile's path";
  // Committing again succeeds without a call, so a caller need not track whether something is
  // still pending.
  ASSERT_TRUE(w->Commit("wan3").has_value());
  EXPECT_EQ(bus->calls.size(), 1u) << "nothing held any more";

  bus->calls.clear();
  w->Hold("eth1");
  ASSERT_TRUE(w->UpdateIPMethod("eth1", statetree::IPGET_DHCP, 4).has_value());
  ASSERT_TRUE(w->UpdateGateway("eth1", {}, 401, 4).has_value());
  EXPECT_TRUE(bus->calls.empty());
  ASSERT_TRUE(w->Commit("eth1").has_value());
  // A profile that NetworkManager already has is changed with an Update and keeps its object.
  ASSERT_THAT(bus->Methods(), ElementsAre("Update"));
  EXPECT_EQ(bus->calls[0].settings.at("ipv4").at("method").Text(), "auto");
  EXPECT_EQ(bus->calls[0].settings.at("ipv4").at("route-metric").Signed(), 401);

  // Held but unchanged: nothing to send. Not held: sent at once.
  bus->calls.clear();
  w->Hold("eth1");
  ASSERT_TRUE(w->Commit("eth1").has_value());
  ASSERT_TRUE(w->UpdateIPMethod("eth1", statetree::IPGET_NONE, 4).has_value());
  // The single Update comes from the last write. The commit had nothing to send but still ended
  // the hold, so that write was not delayed.
  EXPECT_THAT(bus->Methods(), ElementsAre("Update"));
}

// A new profile that NetworkManager refuses at the commit is gone from the
// cache, as after a failed create; a refused change stays in the cache for
// the next write, as after a failed update.
TEST_F(NmTest, RefusedCommits) {
  auto w = OpenWith(Profile("eth1"));
  w->Hold("wan3");
  // Creating succeeds while held, because nothing has been sent yet; a refusal by NetworkManager
  // shows at the commit. Callers of held writes therefore have to check the result of Commit().
  ASSERT_TRUE(w->CreateMacVlan("wan3", "eth1", {}).has_value());
  bus->failures["AddConnection"] = "interface name is not valid";
  auto added = w->Commit("wan3");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text, "interface name is not valid");
  EXPECT_FALSE(w->HasConnectionProfile("zn-net-wan3"));

  // Assigning a new map also removes the AddConnection failure from before.
  bus->failures = {{"Update", "Insufficient privileges"}};
  w->Hold("eth1");
  ASSERT_TRUE(w->UpdateIPMethod("eth1", statetree::IPGET_DHCP, 4).has_value());
  auto changed = w->Commit("eth1");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text, "Insufficient privileges");
  EXPECT_TRUE(logs->Has("Can not update connection profile zn-net-eth1, Insufficient privileges"));
  // The method is read from the cache, which kept the refused change.
  EXPECT_EQ(w->GetIPMethod("eth1", 4), statetree::IPGET_DHCP);
  bus->failures.clear();

  // Deleting a held profile that was never sent needs no call.
  bus->calls.clear();
  w->Hold("wan4");
  ASSERT_TRUE(w->CreateMacVlan("wan4", "eth1", {}).has_value());
  ASSERT_TRUE(w->DeleteConnectionProfile("zn-net-wan4").has_value());
  EXPECT_FALSE(w->HasConnectionProfile("zn-net-wan4"));
  // The deletion has also dropped the pending creation; otherwise this commit would add the
  // profile that was just deleted.
  ASSERT_TRUE(w->Commit("wan4").has_value());
  EXPECT_TRUE(bus->calls.empty());
}

// ---------------------------------------------------------------------------
// Devices

TEST_F(NmTest, DeviceUpActivatesTheProfileOnTheDeviceAndReturnsAtOnce) {
  auto w = OpenWith(Profile("eth1"));
  std::string dev = bus->AddDevice("eth1");
  ASSERT_TRUE(w->DeviceUp("eth1").has_value());
  // The device's object path is looked up by interface name for this call, and the activation then
  // names both the profile and the device.
  EXPECT_THAT(bus->Methods(), ElementsAre("GetDeviceByIpIface", "ActivateConnection"));
  // For the lookup the fake records the interface name in the path field, and for the activation
  // it records the device.
  EXPECT_EQ(bus->calls[0].path, "eth1");
  EXPECT_EQ(bus->calls[1].path, dev);
  // The arguments are the profile's path and "/", which in NetworkManager's interface means no
  // specific object.
  EXPECT_THAT(bus->calls[1].args, ElementsAre(path, "/"));
  // Success means that NetworkManager took the request, not that the device is up; a caller that
  // needs the address has to wait for it.
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_TRUE(logs->Has("UP device: eth1"));

  ASSERT_TRUE(w->DeviceDown("eth1").has_value());
  EXPECT_EQ(bus->Last("Disconnect")->path, dev);
  EXPECT_TRUE(bus->active.empty());
  EXPECT_TRUE(logs->Has("Down device: eth1"));
}

TEST_F(NmTest, RemoveDeviceDeletesTheDeviceAndThenItsProfile) {
  auto w = OpenWith(Profile("wan3", "macvlan"));
  std::string dev = bus->AddDevice("wan3");
  ASSERT_TRUE(w->RemoveDevice("wan3").has_value());
  // The device goes first. If its deletion is refused, the profile is still there and the removal
  // can be tried again.
  EXPECT_THAT(bus->Methods(), ElementsAre("GetDeviceByIpIface", "DeleteDevice", "Delete"));
  EXPECT_EQ(bus->calls[1].path, dev);
  EXPECT_EQ(bus->calls[2].path, path);
  EXPECT_FALSE(w->HasConnectionProfile("zn-net-wan3"));
  EXPECT_TRUE(logs->Has("Remove device: wan3"));

  // A device without a cached profile is still removed; a failing profile
  // deletion does not fail the removal.
  bus = std::make_shared<FakeNmBus>();
  auto w2 = OpenWith(Profile("wan4", "macvlan"));
  bus->AddDevice("wan4");
  // wan5 exists as a device but has no profile in the cache.
  bus->AddDevice("wan5");
  bus->failures["Delete"] = "busy";
  EXPECT_TRUE(w2->RemoveDevice("wan4").has_value());
  // A profile whose deletion was refused stays in the cache, which matches what NetworkManager
  // still has.
  EXPECT_TRUE(w2->HasConnectionProfile("zn-net-wan4"));
  EXPECT_TRUE(w2->RemoveDevice("wan5").has_value());
  EXPECT_TRUE(bus->devices.empty());
}

TEST_F(NmTest, DeviceOperationFailures) {
  struct Case {
    const char* name;
    const char* failure;  // scripted failing method ("" for none)
    std::function<Result<void>(NetworkManagerWrapper&)> op;
    bool device_exists;
    const char* want;
  };
  auto up = [](NetworkManagerWrapper& w) { return w.DeviceUp("eth1"); };
  auto down = [](NetworkManagerWrapper& w) { return w.DeviceDown("eth1"); };
  auto remove = [](NetworkManagerWrapper& w) { return w.RemoveDevice("eth1"); };
  // A failed device lookup gives the same text for all three operations; the words differ only
  // once the device was found and the operation itself is refused.
  std::vector<Case> cases = {
      {"up, no device", "", up, false, "can not activate device: No device found for the requested iface."},
      {"up, activation refused", "ActivateConnection", up, true, "can not activate device: refused"},
      {"down, no device", "", down, false, "can not activate device: No device found for the requested iface."},
      {"down, disconnect refused", "Disconnect", down, true, "can not down device: refused"},
      {"remove, no device", "", remove, false, "can not activate device: No device found for the requested iface."},
      {"remove, delete refused", "DeleteDevice", remove, true, "can not down device: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus = std::make_shared<FakeNmBus>();
    // The clock is shared by all cases, unlike the bus, so its record is emptied for each.
    clock->sleeps.clear();
    auto w = OpenWith(Profile("eth1"));
    if (c.device_exists) bus->AddDevice("eth1");
    if (*c.failure) bus->failures[c.failure] = "refused";
    auto r = c.op(*w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_TRUE(clock->sleeps.empty());
    // This matters most for RemoveDevice, which must not delete the profile when the device could
    // not be removed.
    EXPECT_TRUE(w->HasConnectionProfile("zn-net-eth1")) << "the profile stays";
  }
}

// ---------------------------------------------------------------------------
// Deleting profiles and a restart

TEST_F(NmTest, DeleteConnectionProfile) {
  auto w = OpenWith(Profile("eth1"));
  // Deleting a profile that is not cached counts as success, so cleanup code can call it without
  // asking first.
  EXPECT_TRUE(w->DeleteConnectionProfile("zn-net-eth7").has_value());
  EXPECT_TRUE(bus->calls.empty()) << "an uncached profile needs no call";

  bus->failures["Delete"] = "Insufficient privileges";
  auto r = w->DeleteConnectionProfile("zn-net-eth1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Insufficient privileges");
  // The entry leaves the cache only after NetworkManager has deleted the profile, so a refused
  // deletion can be repeated.
  EXPECT_TRUE(w->HasConnectionProfile("zn-net-eth1"));

  bus->failures.clear();
  EXPECT_TRUE(w->DeleteConnectionProfile("zn-net-eth1").has_value());
  EXPECT_FALSE(w->HasConnectionProfile("zn-net-eth1"));
  EXPECT_TRUE(bus->connections.empty());
}

TEST_F(NmTest, AProfileOfAnEarlierRunIsUpdatedNotRecreated) {
  auto first = Open();
  ASSERT_TRUE(first->CreateMacVlan("wan3", "eth1", {2, 0, 0, 0, 0, 3}).has_value());
  ASSERT_TRUE(first->UpdateIPStatic("wan3", Addr("fd00::3/64"), 6).has_value());
  std::string created = first->Connections().at("zn-net-wan3").Connection;

  // Opened on the same fake bus, which plays the NetworkManager that outlives a restart of the
  // daemon. Open() also clears the calls made by the first wrapper.
  auto second = Open();
  ASSERT_TRUE(second->HasConnectionProfile("zn-net-wan3"));
  EXPECT_EQ(second->Connections().at("zn-net-wan3").Settings, first->Connections().at("zn-net-wan3").Settings);
  ASSERT_TRUE(second->UpdateGateway("wan3", IP("fd00::1"), 403, 6).has_value());
  EXPECT_THAT(bus->Methods(), ElementsAre("Update"));
  // The update goes to the object the first wrapper created, so nothing is deleted or added.
  EXPECT_EQ(bus->calls[0].path, created);
  EXPECT_EQ(bus->connections.size(), 1u);
}

// A private message bus (dbus-daemon on a Unix socket in a temporary
// directory) on which a connection owns NetworkManager's name and never
// reads what is sent to it: every call waits for an answer that never comes.
class SilentNetworkManager {
 public:
  // Writes a bus configuration, starts the daemon, waits for its socket and claims
  // NetworkManager's name. A failed step ends the constructor early with owner_ still null, so
  // callers must check Ready() before they use the address.
  SilentNetworkManager() {
    const std::string socket = (dir_ / "bus").string();
    address_ = "unix:path=" + socket;
    // The own="*" rule lets an ordinary user claim NetworkManager's name, which the policy of a
    // normal system bus does not allow.
    testing::WriteFile(dir_ / "bus.conf",
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>" + address_ + "</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the daemon stays the direct child, so pid_ is the process that the destructor
    // has to end. The string config must outlive the spawn call, because argv only points into it.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's own output is discarded to keep it out of the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns the error number itself and does not report through errno. The cast is
    // needed because its signature takes non-const pointers; the strings are not modified.
    const int err = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      pid_ = -1;
      return;
    }
    // The daemon starts on its own time, so connecting before the socket file exists would fail.
    if (!testing::WaitFor([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) return;
    try {
      // No event loop is started on this connection, so calls to the claimed name are delivered
      // but not answered. Without an owner of the name the bus itself would answer with an error
      // at once, and no time-out would be seen.
      owner_ = sdbus::createSessionBusConnectionWithAddress(address_);
      owner_->requestName("org.freedesktop.NetworkManager");
    } catch (const sdbus::Error& e) {
      owner_.reset();
      error_ = e.what();
    }
  }
  ~SilentNetworkManager() {
    // The connection is closed while the bus is still running, and the daemon is stopped after
    // that.
    owner_.reset();
    // The check matters because kill(-1) would signal every process the user may reach. waitpid
    // then collects the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return owner_ != nullptr; }
  const std::string& Error() const { return error_; }
  const std::string& Address() const { return address_; }

 private:
  // Declared first and so destroyed last: the directory outlives the connection and the daemon
  // that use the socket in it.
  testing::TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  std::string error_;
  std::unique_ptr<sdbus::IConnection> owner_;
};

// Every call gives up after the bus's time-out instead of holding the
// dispatch thread for the D-Bus default of about 25 seconds.
TEST(NmBusTest, EveryCallEndsAtItsTimeOut) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  SilentNetworkManager nm;
  ASSERT_TRUE(nm.Ready()) << "private bus did not start: " << nm.Error();
  using Clock = std::chrono::steady_clock;
  constexpr auto TIMEOUT = std::chrono::milliseconds(300);
  // Far below the D-Bus default: only the bus's own time-out ends a call
  // this early.
  constexpr auto BOUND = std::chrono::seconds(4);

  // Opening the settings and the manager succeeds although nobody answers, so neither step waits
  // for a reply.
  auto bus = NewNmBusAt(nm.Address(), TIMEOUT);
  ASSERT_TRUE(bus->OpenSettings().has_value());
  ASSERT_TRUE(bus->OpenManager().has_value());
  // These objects need not exist, since the silent owner of the name does not look at any call.
  const std::string conn = "/org/freedesktop/NetworkManager/Settings/1";
  const std::string dev = "/org/freedesktop/NetworkManager/Devices/1";
  const NmSettings settings = {{"connection", {{"id", Str("zn-net-wan1")}}}};
  // Success becomes an empty text, which then fails the check for "timed out" below.
  auto err = [](const auto& r) { return r ? std::string() : r.error().text; };
  const std::pair<const char*, std::function<std::string()>> calls[] = {
      {"ListConnections", [&] { return err(bus->ListConnections()); }},
      {"GetSettings", [&] { return err(bus->GetSettings(conn)); }},
      {"AddConnection", [&] { return err(bus->AddConnection(settings)); }},
      {"Update", [&] { return err(bus->UpdateConnection(conn, settings)); }},
      {"Delete", [&] { return err(bus->DeleteConnection(conn)); }},
      {"GetDeviceByIpIface", [&] { return err(bus->GetDeviceByIpIface("wan1")); }},
      {"ActivateConnection", [&] { return err(bus->ActivateConnection(conn, dev, "/")); }},
      {"Disconnect", [&] { return err(bus->DisconnectDevice(dev)); }},
      {"DeleteDevice", [&] { return err(bus->DeleteDevice(dev)); }},
  };
  for (const auto& [method, call] : calls) {
    // Each call is timed by itself, so the failure message can name the method that waited too
    // long.
    const auto start = Clock::now();
    const std::string failure = call();
    const auto took = Clock::now() - start;
    EXPECT_THAT(failure, HasSubstr("timed out")) << method;
    // The lower bound shows that the call really waited for an answer and was not turned away at
    // once.
    EXPECT_GE(took, TIMEOUT) << method;
    EXPECT_LT(took, BOUND) << method;
  }

  // The wrapper built on such a bus fails the same way, with its own text.
  const auto start = Clock::now();
  // ListConnections is the first step of the construction that waits for an answer, so the error
  // names it. Construction ends there, after a single time-out.
  auto w = NewNetworkManagerWapper(NewNmBusAt(nm.Address(), TIMEOUT));
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text, HasSubstr("can not init the network manager wrapper, list connections: "));
  EXPECT_LT(Clock::now() - start, BOUND);
}

// The time-out of the daemon's own bus: NM_CALL_TIMEOUT, not the D-Bus
// default.
TEST(NmBusTest, DefaultTimeOutIsFiveSeconds) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  SilentNetworkManager nm;
  ASSERT_TRUE(nm.Ready()) << "private bus did not start: " << nm.Error();
  // No time-out is passed, so the default of NewNmBusAt applies.
  auto bus = NewNmBusAt(nm.Address());
  ASSERT_TRUE(bus->OpenSettings().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = bus->ListConnections();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, NM_CALL_TIMEOUT);
  // Ten seconds of slack for a loaded machine. With the five seconds of the test's name the limit
  // is 15, still below the D-Bus default of about 25.
  EXPECT_LT(took, NM_CALL_TIMEOUT + std::chrono::seconds(10));
}

TEST(NmValueTest, TextFormsNameTypeAndValue) {
  // The text is the D-Bus signature, a space and the value. Octets are printed as decimal numbers,
  // so 0xfd shows as 253, and a variant shows its inner type in angle brackets, as in <u 24>.
  EXPECT_EQ(V::UInt32Lists({{1, 24, 0}}).String(), "aau [[1,24,0]]");
  EXPECT_EQ(IPv6AddressesValue({{{0xfd, 0}, 64, {}}}).String(), "a(ayuay) [([253,0],64,[])]");
  EXPECT_EQ(V::VariantMap({{"prefix", V::UInt32(24)}}).String(), "a{sv} [\"prefix\":<u 24>]");
  EXPECT_EQ(V::Int64(-3).String(), "x -3");
  // The comparisons of whole maps rely on this: a setting written with the wrong integer type
  // differs from the expected one even when the number is equal.
  EXPECT_NE(V::Int32(3), V::UInt32(3)) << "the width is part of the value";
}

}  // namespace
}  // namespace qel::hostnet
