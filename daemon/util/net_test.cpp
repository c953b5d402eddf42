/*
 * Checks the helpers that need no kernel: mask parsing, MAC derivation and the choice among
 * routes. Mask and route cases are tables, each run through one loop, and the route test supplies
 * interface names from a map.
 */
#include "util/net.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qel::util {
namespace {

// In the wrapping cases 256 becomes 0 and -1 becomes 255. Number errors quote the offending piece,
// blanks included; the count error needs pieces that are all valid numbers.
TEST(ParseIPv4Mask, PiecesModulo256AndErrors) {
  struct Case {
    std::string text;
    bool ok;
    IPv4Mask want;
    std::string error;
  } cases[] = {
      {"255.255.255.0", true, {0xff, 0xff, 0xff, 0x00}, ""},
      {"255.255.256.0", true, {0xff, 0xff, 0x00, 0x00}, ""},
      {"255.255.255.-1", true, {0xff, 0xff, 0xff, 0xff}, ""},
      {"0.0.0.0", true, {0, 0, 0, 0}, ""},
      {"+255.0.0.0", true, {0xff, 0, 0, 0}, ""},
      {"255.255.0", false, {}, "invalid ipv4 mask"},
      {"255.255.255.0.0", false, {}, "invalid ipv4 mask"},
      {"255.255.x.0", false, {}, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"255..255.0", false, {}, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"", false, {}, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"255.255.255.0 ", false, {}, "strconv.Atoi: parsing \"0 \": invalid syntax"},
      {"255.+-1.0.0", false, {}, "strconv.Atoi: parsing \"+-1\": invalid syntax"},
      {"99999999999999999999.0.0.0", false, {},
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (auto& c : cases) {
    auto got = ParseIPv4Mask(c.text);
    // Stops the test at a mismatch, because the next lines read either the value or the error, and
    // only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*got, c.want) << c.text;
    else EXPECT_EQ(got.error().text, c.error) << c.text;
  }
}

TEST(MakeRandomMacAddress, DerivedFromMd5OfMachineAndLine) {
  // Digests from md5sum: md5("machine-a1") = 67e9e26dcbb0..., md5("machine-a7") = d9ec63f5691a...
  EXPECT_EQ(MacToString(MakeRandomMacAddress("machine-a", 1)), "64:e9:e2:6d:cb:b0");
  // The first digest byte changes from 0xd9 to 0xd8 (0xd9 & 0xfc); the next five are unchanged.
  EXPECT_EQ(MacToString(MakeRandomMacAddress("machine-a", 7)), "d8:ec:63:f5:69:1a");

  std::set<MacAddress> seen;
  for (int line = 0; line < 300; ++line) {
    MacAddress mac = MakeRandomMacAddress("0f3c2a9e5d7b4c81a6e2f0d9c8b7a615", line);
    EXPECT_EQ(mac[0] & 0x03, 0) << line;  // unicast, universally administered
    EXPECT_EQ(mac, MakeRandomMacAddress("0f3c2a9e5d7b4c81a6e2f0d9c8b7a615", line));
    seen.insert(mac);
  }
  // A set drops duplicates, so 300 entries mean that no two of these lines share an address.
  EXPECT_EQ(seen.size(), 300u);
  // The same line on another machine gets another address.
  EXPECT_NE(MakeRandomMacAddress("box-1", 2), MakeRandomMacAddress("box-2", 2));
}

TEST(PickBestDefaultRoute, LowestMetricWithKnownInterfaceInKernelOrder) {
  // Indexes 9 and 0, used in some cases below, have no entry, so lookup returns nothing for them.
  std::map<int, std::string> links = {{2, "eth0"}, {3, "wan1"}, {4, "ppp1"}};
  auto lookup = [&](int idx) -> std::optional<std::string> {
    auto it = links.find(idx);
    if (it == links.end()) return std::nullopt;
    return it->second;
  };
  // With equal metrics of 100 the route listed first wins, although its index 4 is higher than 2.
  // In the skipped case the route with metric 1 has the unknown index 9, so metric 50 wins through
  // eth0.
  struct Case {
    const char* name;
    std::vector<DefaultRouteEntry> routes;
    std::optional<std::string> want_ifname;
    std::string want_gw;
  } cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"lowest metric wins", {{"10.0.0.1", 2, 300}, {"10.1.0.1", 3, 100}, {"", 4, 200}}, "wan1", "10.1.0.1"},
      {"equal metrics keep kernel order", {{"10.0.0.1", 4, 100}, {"10.1.0.1", 2, 100}}, "ppp1", "10.0.0.1"},
      {"unknown interface skipped", {{"10.9.0.1", 9, 1}, {"10.0.0.1", 2, 50}}, "eth0", "10.0.0.1"},
      {"no interface known", {{"10.9.0.1", 9, 1}, {"", 0, 5}}, std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto got = PickBestDefaultRoute(c.routes, lookup);
    // Both sides must agree on having a result before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want_ifname.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->ifname, *c.want_ifname) << c.name;
    EXPECT_EQ(got->gateway, c.want_gw) << c.name;
  }
}

}  // namespace
}  // namespace qel::util
