/*
 * Exercises the line configuration code through its public functions, from JSON text to files on
 * disk. Many of the validation tests are tables: a case takes a valid line from DhcpLine, changes
 * it and states the complete error text, with an empty text standing for success. The expected
 * texts therefore pin both the rules and the order in which they are checked. ErrorOf turns a
 * Result into that text. Tests that touch files work in a TempDir of their own, so they do not
 * depend on each other.
 */
#include "netconf/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace qel::netconf {
namespace {

using qel::testing::TempDir;

// A valid untagged DHCP line that each case bends into shape.
LineConfig DhcpLine(int number = 1, std::string card = "eth0") {
  // The two protocol words are set because CheckLine refuses empty ones. "dhcp" also gives the
  // line the ethernet mode, so LineDevices has names to check; with "none" and no gateway the line
  // would build nothing and the device name rules would have nothing to look at.
  LineConfig l;
  l.CardName = std::move(card);
  l.IPv4BootProto = "dhcp";
  l.IPv6BootProto = "none";
  l.LineNumber = number;
  return l;
}

// Maps success to an empty text so that one EXPECT_EQ covers valid and invalid cases alike. An
// error that carried an empty text would be mistaken for success.
std::string ErrorOf(const Result<>& r) { return r ? "" : r.error().text; }

struct LineCase {
  const char* name;
  std::function<void(LineConfig&)> edit;
  std::string want;  // empty: valid
};

TEST(ValidateLineConfig, SingleLineRules) {
  // The device name cases count the bytes of the built name. "enx00112233.100" has 11 + 4 = 15 and
  // fits, "enp0s20f0u1u2.4094" has 13 + 5 = 18 and does not. Tag "0000000000007" has the value 7
  // but goes into the name as written. With tag "0" the line is untagged, so the 15-byte card gets
  // no suffix and passes.
  const LineCase cases[] = {
      {"plain dhcp line", [](LineConfig&) {}, ""},
      {"empty card", [](LineConfig& l) { l.CardName = ""; }, "invalid CardName"},
      {"card with slash", [](LineConfig& l) { l.CardName = "../../etc"; }, "invalid CardName"},
      {"card with colon", [](LineConfig& l) { l.CardName = "eth0:1"; }, "invalid CardName"},
      {"card with blank", [](LineConfig& l) { l.CardName = "eth 0"; }, "invalid CardName"},
      {"card with tab", [](LineConfig& l) { l.CardName = "eth\t0"; }, "invalid CardName"},
      {"card with newline", [](LineConfig& l) { l.CardName = "eth0\nx"; }, "invalid CardName"},
      {"card with quote", [](LineConfig& l) { l.CardName = "eth'0"; }, "invalid CardName"},
      {"card with double quote", [](LineConfig& l) { l.CardName = "eth\"0"; }, "invalid CardName"},
      {"card with control byte", [](LineConfig& l) { l.CardName = std::string("eth\x01", 4); }, "invalid CardName"},
      {"card dot", [](LineConfig& l) { l.CardName = "."; }, "invalid CardName"},
      {"card dot dot", [](LineConfig& l) { l.CardName = ".."; }, "invalid CardName"},
      {"card of 16 bytes", [](LineConfig& l) { l.CardName = "abcdefghijklmnop"; }, "invalid CardName"},
      {"card of 15 bytes", [](LineConfig& l) { l.CardName = "abcdefghijklmno"; }, ""},
      {"card with dash and dot", [](LineConfig& l) { l.CardName = "enp1s0-a.b"; }, ""},
      {"card with semicolons", [](LineConfig& l) { l.CardName = ";reboot;"; }, "invalid CardName"},
      {"card with command substitution", [](LineConfig& l) { l.CardName = "$(reboot)"; }, "invalid CardName"},
      {"card with pipe and ampersand", [](LineConfig& l) { l.CardName = "a|b&c"; }, "invalid CardName"},
      {"card starting with a dash", [](LineConfig& l) { l.CardName = "-eth1"; }, "invalid CardName"},
      {"card glob", [](LineConfig& l) { l.CardName = "*"; }, "invalid CardName"},
      {"card with right-to-left override", [](LineConfig& l) { l.CardName = "eth\xe2\x80\xae" "0"; },
       "invalid CardName"},
      {"card loopback", [](LineConfig& l) { l.CardName = "lo"; }, "invalid CardName"},
      {"card with underscore", [](LineConfig& l) { l.CardName = "usb_0"; }, ""},
      {"mac with colons", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:01"; }, ""},
      {"mac with hyphens", [](LineConfig& l) { l.Mac = "02-00-5E-10-00-01"; }, ""},
      {"mac with dots", [](LineConfig& l) { l.Mac = "0200.5e10.0001"; }, ""},
      {"mac of 8 octets", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:00:00:01"; },
       "mac address 02:00:5e:10:00:00:00:01 of line [1] is not 6 bytes long"},
      {"mac of 20 octets", [](LineConfig& l) { l.Mac = "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"; },
       "mac address 00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01 of line [1] is not 6 bytes long"},
      {"broadcast mac", [](LineConfig& l) { l.Mac = "ff:ff:ff:ff:ff:ff"; },
       "mac address ff:ff:ff:ff:ff:ff of line [1] is a multicast or broadcast address"},
      {"multicast mac", [](LineConfig& l) { l.Mac = "01:00:5e:00:00:01"; },
       "mac address 01:00:5e:00:00:01 of line [1] is a multicast or broadcast address"},
      {"multicast mac with dots", [](LineConfig& l) { l.Mac = "3333.0000.0001"; },
       "mac address 3333.0000.0001 of line [1] is a multicast or broadcast address"},
      {"zero mac", [](LineConfig& l) { l.Mac = "00:00:00:00:00:00"; },
       "mac address 00:00:00:00:00:00 of line [1] is all zero"},
      {"locally administered unicast mac", [](LineConfig& l) { l.Mac = "fe:00:00:00:00:01"; }, ""},
      {"mac of 7 octets", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:00:01"; }, "invalid MAC address: 02:00:5e:10:00:00:01"},
      {"mac mixed separators", [](LineConfig& l) { l.Mac = "02:00-5e:10:00:01"; }, "invalid MAC address: 02:00-5e:10:00:01"},
      {"mac not hex", [](LineConfig& l) { l.Mac = "02:00:5e:10:00:zz"; }, "invalid MAC address: 02:00:5e:10:00:zz"},
      {"empty v4 proto", [](LineConfig& l) { l.IPv4BootProto = ""; }, "invalid IPv4 bootproto"},
      {"empty v6 proto", [](LineConfig& l) { l.IPv6BootProto = ""; }, "invalid IPv6 bootproto"},
      {"unknown proto word is accepted", [](LineConfig& l) { l.IPv4BootProto = "bootp"; }, ""},
      {"bad ipv4", [](LineConfig& l) { l.IPv4 = "10.0.0.300"; }, "invalid IPv4 address"},
      {"ipv6 text as ipv4", [](LineConfig& l) { l.IPv4 = "2001:db8::2"; }, "invalid IPv4 address"},
      {"mapped ipv4 as ipv4", [](LineConfig& l) { l.IPv4 = "::ffff:10.0.0.2"; }, "invalid IPv4 address"},
      {"ipv4 text as ipv6", [](LineConfig& l) { l.IPv6 = "10.0.0.2"; }, "invalid IPv6 address"},
      {"ipv6 gateway as ipv4 gateway", [](LineConfig& l) { l.IPv4Gateway = "fe80::1"; }, "invalid IPv4 gateway address"},
      {"ipv4 gateway as ipv6 gateway", [](LineConfig& l) { l.IPv6Gateway = "10.0.0.1"; }, "invalid IPv6 gateway address"},
      {"ipv4 with leading zero", [](LineConfig& l) { l.IPv4 = "10.0.0.01"; }, "invalid IPv4 address"},
      {"bad ipv6", [](LineConfig& l) { l.IPv6 = "fe80::1::2"; }, "invalid IPv6 address"},
      {"bad ipv4 gateway", [](LineConfig& l) { l.IPv4Gateway = "gw"; }, "invalid IPv4 gateway address"},
      {"bad ipv6 gateway", [](LineConfig& l) { l.IPv6Gateway = "fe80::1%eth0"; }, "invalid IPv6 gateway address"},
      {"mask of three pieces", [](LineConfig& l) { l.IPv4Mask = "255.255.0"; }, "invalid IPv4 Mask"},
      {"mask with word", [](LineConfig& l) { l.IPv4Mask = "255.255.x.0"; }, "invalid IPv4 Mask"},
      {"mask over 255 is taken modulo", [](LineConfig& l) { l.IPv4Mask = "255.255.256.0"; }, ""},
      {"mask with a hole", [](LineConfig& l) { l.IPv4Mask = "255.0.255.0"; }, "invalid IPv4 Mask"},
      {"mask of trailing ones", [](LineConfig& l) { l.IPv4Mask = "0.0.0.255"; }, "invalid IPv4 Mask"},
      {"mask /0", [](LineConfig& l) { l.IPv4Mask = "0.0.0.0"; }, ""},
      {"mask /32", [](LineConfig& l) { l.IPv4Mask = "255.255.255.255"; }, ""},
      {"vlan 4094", [](LineConfig& l) { l.VlanId = "4094"; }, ""},
      {"vlan 0 and 4094", [](LineConfig& l) { l.VlanId = "0,4094"; }, ""},
      {"vlan with blank after comma", [](LineConfig& l) { l.VlanId = "10, 20"; },
       "invalid vlan id: strconv.Atoi: parsing \" 20\": invalid syntax"},
      {"vlan with trailing comma", [](LineConfig& l) { l.VlanId = "10,"; },
       "invalid vlan id: strconv.Atoi: parsing \"\": invalid syntax"},
      {"vlan too big for any integer", [](LineConfig& l) { l.VlanId = "99999999999999999999"; },
       "invalid vlan id: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"three vlans", [](LineConfig& l) { l.VlanId = "1,2,3"; }, "invalid vlan id: 1,2,3, most 2 vlan id is available"},
      {"vlan -1", [](LineConfig& l) { l.VlanId = "-1"; }, "invalid vlan id: exceed range [0~4094]"},
      {"vlan with plus sign", [](LineConfig& l) { l.VlanId = "+5"; },
       "invalid vlan id: strconv.Atoi: parsing \"+5\": invalid syntax"},
      {"second vlan with plus sign", [](LineConfig& l) { l.VlanId = "5,+6"; },
       "invalid vlan id: strconv.Atoi: parsing \"+6\": invalid syntax"},
      {"vlan 4095", [](LineConfig& l) { l.VlanId = "4095"; }, "invalid vlan id: exceed range [0~4094]"},
      {"second vlan out of range", [](LineConfig& l) { l.VlanId = "10,5000"; }, "invalid vlan id: exceed range [0~4094]"},
      {"static v4 without gateway", [](LineConfig& l) { l.IPv4BootProto = "static"; l.IPv4 = "10.0.0.2"; },
       "in static ipv4 method, gateway v4 must be provided"},
      {"static v4 without address", [](LineConfig& l) { l.IPv4BootProto = "static"; l.IPv4Gateway = "10.0.0.1"; },
       "in static ipv4 method, ipv4 address must be provided correctly"},
      {"static v4 complete", [](LineConfig& l) {
         l.IPv4BootProto = "static"; l.IPv4 = "10.0.0.2"; l.IPv4Gateway = "10.0.0.1"; }, ""},
      {"static v6 without gateway", [](LineConfig& l) { l.IPv6BootProto = "static"; l.IPv6 = "2001:db8::2"; },
       "in static ipv6 method, gateway v6 must be provided"},
      {"static v6 without address", [](LineConfig& l) { l.IPv6BootProto = "static"; l.IPv6Gateway = "2001:db8::1"; },
       "in static ipv6 method, ipv6 address must be provided correctly"},
      {"static with account is exempt", [](LineConfig& l) { l.IPv4BootProto = "static"; l.Account = "a"; }, ""},
      {"static with password only is exempt", [](LineConfig& l) {
         // Neither gateway nor address is set, yet both static rules are passed over, because
         // IsPppoe accepts a password without an account. GuessMode does not, as the mode table
         // further down shows.
         l.IPv4BootProto = "static"; l.IPv6BootProto = "static"; l.Password = "p"; }, ""},
      {"line number 0", [](LineConfig& l) { l.LineNumber = 0; }, "line number [0] exceeds range [1~4095]"},
      {"negative line number", [](LineConfig& l) { l.LineNumber = -5; }, "line number [-5] exceeds range [1~4095]"},
      {"line number 4096", [](LineConfig& l) { l.LineNumber = 4096; }, "line number [4096] exceeds range [1~4095]"},
      {"largest line number", [](LineConfig& l) { l.LineNumber = 2147483647; },
       "line number [2147483647] exceeds range [1~4095]"},
      {"line number 4095", [](LineConfig& l) { l.LineNumber = 4095; }, ""},
      {"line number 236 takes table 252", [](LineConfig& l) { l.LineNumber = 236; }, ""},
      {"line number 237 would take the default table", [](LineConfig& l) { l.LineNumber = 237; },
       "line number [237] can not be used: its route table 253 is one of the kernel's own (253~255)"},
      {"line number 238 would take the main table", [](LineConfig& l) { l.LineNumber = 238; },
       "line number [238] can not be used: its route table 254 is one of the kernel's own (253~255)"},
      {"line number 239 would take the local table", [](LineConfig& l) { l.LineNumber = 239; },
       "line number [239] can not be used: its route table 255 is one of the kernel's own (253~255)"},
      {"line number 240 takes table 256", [](LineConfig& l) { l.LineNumber = 240; }, ""},
      {"v6MaskLen 129", [](LineConfig& l) { l.IPv6MaskLen = 129; }, "v6MaskLen 129 of line [1] exceeds 128"},
      {"v6MaskLen 128", [](LineConfig& l) { l.IPv6MaskLen = 128; }, ""},
      {"v6MaskLen below 0 is /128", [](LineConfig& l) { l.IPv6MaskLen = -1; }, ""},
      {"vlan device name over 15 bytes", [](LineConfig& l) { l.CardName = "enx001122334455"; l.VlanId = "100"; },
       "device name enx001122334455.100 of line [1] is longer than 15 bytes"},
      {"vlan device name of 15 bytes", [](LineConfig& l) { l.CardName = "enx00112233"; l.VlanId = "100"; }, ""},
      {"long name of a ppp line on vlan", [](LineConfig& l) { l.CardName = "enp0s20f0u1u2"; l.VlanId = "4094"; l.Account = "a"; },
       "device name enp0s20f0u1u2.4094 of line [1] is longer than 15 bytes"},
      {"long card untagged is fine", [](LineConfig& l) { l.CardName = "enx001122334455"; l.VlanId = "0"; }, ""},
      {"long vlan piece with leading zeros", [](LineConfig& l) { l.CardName = "eth0"; l.VlanId = "0000000000007"; },
       "device name eth0.0000000000007 of line [1] is longer than 15 bytes"},
  };
  for (const auto& c : cases) {
    // A new line per case keeps one edit from reaching the next. The one-element list goes through
    // the list rules as well, so an empty want means that the whole of ValidateLineConfig accepted
    // it.
    LineConfig l = DhcpLine();
    c.edit(l);
    EXPECT_EQ(ErrorOf(ValidateLineConfig({l})), c.want) << c.name;
  }
}

// pppd holds names and secrets in 256-byte buffers and reads them as C
// strings: a longer value or a NUL byte would dial with another value than
// the one configured. The message never shows the value.
TEST(ValidateLineConfig, PppoeTextsFitPppd) {
  // Built from the constant, so the longest value and the one a byte past it follow if
  // PPPOE_TEXT_MAX_BYTES changes; the expected messages, though, spell out 255.
  const std::string max(PPPOE_TEXT_MAX_BYTES, 'k');
  const std::string over = max + "k";
  // The length is given because the constructor for C strings would stop at the NUL and leave
  // "se", a valid value that would test nothing.
  const std::string nul("se\0cret", 7);
  const LineCase cases[] = {
      {"255-byte values", [&](LineConfig& l) { l.Account = max; l.Password = max; l.PppoeAC = max; l.PppoeService = max; }, ""},
      {"account of 256 bytes", [&](LineConfig& l) { l.Account = over; }, "account of line [1] is longer than 255 bytes"},
      {"password of 256 bytes", [&](LineConfig& l) { l.Account = "a"; l.Password = over; },
       "password of line [1] is longer than 255 bytes"},
      {"ac name of 256 bytes", [&](LineConfig& l) { l.Account = "a"; l.PppoeAC = over; },
       "pppoeAC of line [1] is longer than 255 bytes"},
      {"service name of 256 bytes", [&](LineConfig& l) { l.Account = "a"; l.PppoeService = over; },
       "pppoeService of line [1] is longer than 255 bytes"},
      {"150 KB account", [&](LineConfig& l) { l.Account = std::string(150 * 1024, 'a'); },
       "account of line [1] is longer than 255 bytes"},
      {"NUL in the account", [&](LineConfig& l) { l.Account = nul; }, "account of line [1] holds a NUL byte"},
      {"NUL in the password", [&](LineConfig& l) { l.Account = "a"; l.Password = nul; },
       "password of line [1] holds a NUL byte"},
      {"NUL in the service name", [&](LineConfig& l) { l.Account = "a"; l.PppoeService = nul; },
       "pppoeService of line [1] holds a NUL byte"},
      // The options file writes control bytes as octal escapes.
      {"newline and tab in the password", [&](LineConfig& l) { l.Account = "a"; l.Password = "pa\nss\tword"; }, ""},
  };
  for (const auto& c : cases) {
    LineConfig l = DhcpLine();
    c.edit(l);
    EXPECT_EQ(ErrorOf(ValidateLineConfig({l})), c.want) << c.name;
  }
}

// A line that breaks every rule at once; mending one fault at a time must
// reveal the next message in the order the rules are checked.
TEST(ValidateLineConfig, RulesAreCheckedInOrder) {
  // The fields not set here count as well: the protocol texts are empty and the line number is 0,
  // and these break rules of their own further down the ladder.
  LineConfig l;
  l.CardName = "lo";
  l.Mac = "nonsense";
  l.IPv4 = "x";
  l.IPv6 = "y";
  l.IPv4Gateway = "z";
  l.IPv6Gateway = "w";
  l.IPv4Mask = "1.2";
  l.VlanId = "1,2,3";
  l.IPv6MaskLen = 129;
  // A step pairs the message expected now with the change that removes its cause. Some changes
  // prepare a later step: the "static" protocols switch on the address rules, the 15-byte card is
  // valid alone but too long once tag 100 is added, and the mask is first wrong in form and then
  // has a hole.
  const std::pair<std::string, std::function<void(LineConfig&)>> ladder[] = {
      {"invalid CardName", [](LineConfig& x) { x.CardName = "enx001122334455"; }},
      {"invalid MAC address: nonsense", [](LineConfig& x) { x.Mac = "ff:ff:ff:ff:ff:ff"; }},
      {"mac address ff:ff:ff:ff:ff:ff of line [0] is a multicast or broadcast address",
       [](LineConfig& x) { x.Mac = ""; }},
      {"invalid IPv4 bootproto", [](LineConfig& x) { x.IPv4BootProto = "static"; }},
      {"invalid IPv6 bootproto", [](LineConfig& x) { x.IPv6BootProto = "static"; }},
      {"invalid IPv4 address", [](LineConfig& x) { x.IPv4 = ""; }},
      {"invalid IPv6 address", [](LineConfig& x) { x.IPv6 = ""; }},
      {"invalid IPv4 gateway address", [](LineConfig& x) { x.IPv4Gateway = ""; }},
      {"invalid IPv6 gateway address", [](LineConfig& x) { x.IPv6Gateway = ""; }},
      {"invalid IPv4 Mask", [](LineConfig& x) { x.IPv4Mask = "255.0.255.0"; }},
      {"invalid IPv4 Mask", [](LineConfig& x) { x.IPv4Mask = ""; }},
      {"invalid vlan id: 1,2,3, most 2 vlan id is available", [](LineConfig& x) { x.VlanId = "+100"; }},
      {"invalid vlan id: strconv.Atoi: parsing \"+100\": invalid syntax", [](LineConfig& x) { x.VlanId = "100"; }},
      {"in static ipv4 method, gateway v4 must be provided", [](LineConfig& x) { x.IPv4Gateway = "10.0.0.1"; }},
      {"in static ipv4 method, ipv4 address must be provided correctly", [](LineConfig& x) { x.IPv4 = "10.0.0.2"; }},
      {"in static ipv6 method, gateway v6 must be provided", [](LineConfig& x) { x.IPv6Gateway = "2001:db8::1"; }},
      {"in static ipv6 method, ipv6 address must be provided correctly", [](LineConfig& x) { x.IPv6 = "2001:db8::2"; }},
      {"line number [0] exceeds range [1~4095]", [](LineConfig& x) { x.LineNumber = 3; }},
      {"v6MaskLen 129 of line [3] exceeds 128", [](LineConfig& x) { x.IPv6MaskLen = 64; }},
      {"device name enx001122334455.100 of line [3] is longer than 15 bytes", [](LineConfig& x) { x.VlanId = ""; }},
      {"", [](LineConfig&) {}},
  };
  for (const auto& [want, fix] : ladder) {
    ASSERT_EQ(ErrorOf(ValidateLineConfig({l})), want);
    fix(l);
  }
}

// Rules that compare lines with each other. They run after every line has passed its own checks,
// so a bad card in the third line wins over a duplicate number in the first two. Among the
// duplicates the order is number, MAC, IPv4, IPv6.
TEST(ValidateLineConfig, ListRulesAndDuplicates) {
  // These helpers set one field and share the card eth0. That is no clash: an untagged DHCP line
  // makes a macvlan named after its number, so wan1 and wan2 both sit on the shared card.
  auto withMac = [](int n, std::string mac) { auto l = DhcpLine(n); l.Mac = std::move(mac); return l; };
  auto withIPv4 = [](int n, std::string ip) { auto l = DhcpLine(n); l.IPv4 = std::move(ip); return l; };
  auto withIPv6 = [](int n, std::string ip) { auto l = DhcpLine(n); l.IPv6 = std::move(ip); return l; };
  auto badCard = [](int n) { return DhcpLine(n, ""); };
  struct Case {
    const char* name;
    LineConfigs lines;
    std::string want;
  };
  // Duplicates are found by comparing the texts, not the addresses they stand for. Hence 0a
  // against 0A in a MAC, or 2001:db8::2 against 2001:0db8::2, count as different values in these
  // cases.
  const Case cases[] = {
      {"empty list", {}, ""},
      {"distinct lines", {DhcpLine(1), DhcpLine(2), DhcpLine(3, "eth1")}, ""},
      {"duplicate number", {DhcpLine(3), DhcpLine(3, "eth9")}, "line number [3] is duplicated in config"},
      {"duplicate mac", {withMac(1, "02:00:00:00:00:01"), withMac(2, "02:00:00:00:00:01")},
       "mac address 02:00:00:00:00:01 is duplicated in config"},
      {"mac differing in case only", {withMac(1, "02:00:00:00:00:0a"), withMac(2, "02:00:00:00:00:0A")}, ""},
      {"duplicate ipv4", {withIPv4(1, "10.0.0.2"), withIPv4(2, "10.0.0.2")},
       "ipv4 address 10.0.0.2 is duplicated in config"},
      {"duplicate ipv6", {withIPv6(1, "2001:db8::2"), withIPv6(2, "2001:db8::2")},
       "ipv6 address 2001:db8::2 is duplicated in config"},
      {"same ipv6 in another spelling", {withIPv6(1, "2001:db8::2"), withIPv6(2, "2001:0db8::2")}, ""},
      {"number reported before mac",
       {withMac(1, "02:00:00:00:00:01"), withMac(1, "02:00:00:00:00:01")}, "line number [1] is duplicated in config"},
      {"mac reported before ipv4",
       {[&] { auto l = withMac(1, "02:00:00:00:00:01"); l.IPv4 = "10.0.0.2"; return l; }(),
        [&] { auto l = withMac(2, "02:00:00:00:00:01"); l.IPv4 = "10.0.0.2"; return l; }()},
       "mac address 02:00:00:00:00:01 is duplicated in config"},
      {"line error beats duplicates", {DhcpLine(1), DhcpLine(1), badCard(2)}, "invalid CardName"},
      {"first bad line wins",
       [] { auto a = DhcpLine(1); a.IPv4 = "bad"; auto b = DhcpLine(2, ""); return LineConfigs{a, b}; }(),
       "invalid IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ValidateLineConfig(c.lines)), c.want) << c.name;
}

// A value of the list that ends in a line end must not forge a log line
// when its error is logged: every value an error quotes is escaped.
TEST(ValidateLineConfig, ErrorsEscapeTheValuesTheyQuote) {
  // Starts with a line end followed by text shaped like a log entry. Written out raw, it would
  // begin a line of its own in the log; escaped, the line end becomes the two characters \n and
  // the text stays inside the message.
  const std::string forged = "\n2026-12-18 00:00:00 [I] api: line list accepted";
  auto line = [](int n, std::function<void(LineConfig&)> edit) {
    auto l = DhcpLine(n);
    edit(l);
    return l;
  };
  struct Case {
    const char* name;
    LineConfigs lines;
    // The beginning of the message is compared, in the forged cases up to just past the escaped
    // line end; the loop then searches the whole message for raw control bytes.
    std::string want_start;
  };
  // The forged text cannot be tried on the duplicate check: ParseMac refuses it first, so that
  // case uses plain addresses. The card with a control byte is refused by a message that does not
  // quote the value at all. The forged VLAN text still splits into three pieces, because the added
  // part holds no comma of its own.
  const Case cases[] = {
      {"mac", {line(1, [&](LineConfig& l) { l.Mac = "02:00:00:00:00:01" + forged; })},
       "invalid MAC address: 02:00:00:00:00:01\\n2026-12-18"},
      {"duplicate mac", {line(1, [&](LineConfig& l) { l.Mac = "02:00:00:00:00:01"; }),
                         line(2, [&](LineConfig& l) { l.Mac = "02:00:00:00:00:01"; })},
       "mac address 02:00:00:00:00:01 is duplicated"},
      {"vlan", {line(1, [&](LineConfig& l) { l.VlanId = "1,2,3" + forged; })}, "invalid vlan id: 1,2,3\\n2026-12-18"},
      {"device name", {line(1, [&](LineConfig& l) { l.VlanId = "7"; l.CardName = "eth0\x01"; })}, "invalid CardName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = ErrorOf(ValidateLineConfig(c.lines));
    EXPECT_TRUE(err.starts_with(c.want_start)) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x01'), std::string::npos) << err;
  }
}

// Lines may share a card or a VLAN device, but one name must never stand for
// two different devices: lookups by name would find the wrong one.
TEST(ValidateLineConfig, DeviceNamesDoNotCollide) {
  // Makes a tagged DHCP line. One tag yields the card, card.tag and wanN; two tags yield the card,
  // card.outer and a name from the card's first three bytes, with no wanN at all.
  auto vlan = [](int n, std::string card, std::string tags) {
    auto l = DhcpLine(n, std::move(card));
    l.VlanId = std::move(tags);
    return l;
  };
  // With an account the line gets pppN on top: above wanN when it is untagged or has one tag,
  // above the inner VLAN device when it has two.
  auto ppp = [](int n, std::string card, std::string tags = "") {
    auto l = DhcpLine(n, std::move(card));
    l.VlanId = std::move(tags);
    l.Account = "user";
    return l;
  };
  // UsePhysical drops the macvlan of an untagged line, so the card itself is the line's one
  // device.
  auto physical = [](int n, std::string card) {
    auto l = DhcpLine(n, std::move(card));
    l.UsePhysical = true;
    return l;
  };
  // LineDevices does not look at DisableLine, so the names of a disabled line are taken like those
  // of any other.
  auto disabled = [](LineConfig l) {
    l.DisableLine = true;
    return l;
  };
  struct Case {
    const char* name;
    LineConfigs lines;
    std::string want;
  };
  // The message starts with the later line in the list and ends with the one that registered the
  // name first, so the pair on wan3 is tried in both orders. Sharing is fine when name, parent and
  // kind agree, as with enp1s0.100 and enp.100.200 used by two lines. On enp1s0 and enp2s0 the
  // same inner name has different parents and is refused.
  const Case cases[] = {
      {"lines share a card", {DhcpLine(1), DhcpLine(2), ppp(3, "eth0")}, ""},
      {"lines share both vlans", {vlan(1, "enp1s0", "100,200"), ppp(2, "enp1s0", "100,200")}, ""},
      {"physical line on a shared card", {DhcpLine(1), physical(2, "eth0")}, ""},
      {"card named like a macvlan of a later line", {DhcpLine(1, "wan3"), DhcpLine(3, "eth0")},
       "macvlan device name wan3 of line [3] collides with the card of line [1]"},
      {"card named like a macvlan of an earlier line", {DhcpLine(3, "eth0"), DhcpLine(1, "wan3")},
       "card name wan3 of line [1] collides with the macvlan device of line [3]"},
      {"card named like a pppoe device", {ppp(2, "eth0"), DhcpLine(1, "ppp2")},
       "card name ppp2 of line [1] collides with the pppoe device of line [2]"},
      {"card named like an outer vlan", {vlan(1, "eth0", "10"), DhcpLine(2, "eth0.10")},
       "card name eth0.10 of line [2] collides with the vlan device of line [1]"},
      {"card named like an inner vlan", {vlan(1, "enp1s0", "100,200"), physical(2, "enp.100.200")},
       "card name enp.100.200 of line [2] collides with the vlan device of line [1]"},
      {"same inner vlan name on two cards", {vlan(1, "enp1s0", "100,200"), vlan(2, "enp2s0", "100,200")},
       "vlan device name enp.100.200 of line [2] collides with the vlan device of line [1]"},
      {"disabled lines count too", {disabled(DhcpLine(1, "wan3")), DhcpLine(3, "eth0")},
       "macvlan device name wan3 of line [3] collides with the card of line [1]"},
      {"a line that builds nothing makes no name", {[] {
         auto l = DhcpLine(1, "wan3");
         l.IPv4BootProto = "none";
         return l;
       }(), DhcpLine(3, "eth0")}, ""},
      {"duplicate numbers are reported first", {DhcpLine(3, "wan3"), DhcpLine(3, "eth0")},
       "line number [3] is duplicated in config"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ValidateLineConfig(c.lines)), c.want) << c.name;
}

// Covers the limit on the list's length: the default of 512, a configured one, and the rule that 0
// or a negative setting means the default.
TEST(ValidateLineConfig, NumberOfLines) {
  // Numbers 237-239 are never a line's (their tables are the kernel's).
  auto lines = [](int n) {
    LineConfigs out;
    // Numbers from 237 on are moved up by 3, so 237 becomes 240 and the 513th line gets 516. Cards
    // repeat after seven lines, which is allowed; the numbers, and with them the wanN names, stay
    // distinct.
    for (int i = 1; i <= n; ++i) out.push_back(DhcpLine(i < 237 ? i : i + 3, "eth" + std::to_string(i % 7)));
    return out;
  };
  EXPECT_EQ(ErrorOf(ValidateLineConfig(lines(512))), "");
  EXPECT_EQ(ErrorOf(ValidateLineConfig(lines(513))), "too many lines: 513, most 512 lines are available");
  EXPECT_EQ(ErrorOf(ValidateLineConfig(lines(513), 0)), "too many lines: 513, most 512 lines are available");
  EXPECT_EQ(ErrorOf(ValidateLineConfig(lines(513), 1000)), "");
  EXPECT_EQ(ErrorOf(ValidateLineConfig(lines(4), 3)), "too many lines: 4, most 3 lines are available");
  // The count is checked before anything else in the list.
  LineConfigs bad = lines(4);
  // The empty card would fail CheckLine, so the message about the count proves that the size is
  // tested before the loop over the lines.
  bad[0].CardName = "";
  EXPECT_EQ(ErrorOf(ValidateLineConfig(bad, 3)), "too many lines: 4, most 3 lines are available");
  EXPECT_EQ(EffectiveMaxLines(0), MAX_LINES_DEFAULT);
  EXPECT_EQ(EffectiveMaxLines(-1), MAX_LINES_DEFAULT);
  EXPECT_EQ(EffectiveMaxLines(40), 40);
}

// Takes GuessMode through its branches: an account wins over tags, and tags win over the protocol
// and the gateway. The last case shows that a password alone does not make a PPP line, unlike in
// the static address rules.
TEST(GuessMode, Table) {
  struct Case {
    const char* name;
    std::function<void(LineConfig&)> edit;
    int want;
    const char* word;
  };
  const Case cases[] = {
      {"dhcp untagged", [](LineConfig&) {}, LINE_MODE_ETHER, "ethernet"},
      {"none without gateway", [](LineConfig& l) { l.IPv4BootProto = "none"; }, LINE_MODE_UNSPEC, "unspecified"},
      {"none with gateway", [](LineConfig& l) { l.IPv4BootProto = "none"; l.IPv4Gateway = "10.0.0.1"; },
       LINE_MODE_ETHER, "ethernet"},
      {"DHCP in capitals is not dhcp", [](LineConfig& l) { l.IPv4BootProto = "DHCP"; }, LINE_MODE_UNSPEC,
       "unspecified"},
      {"vlan 0 is untagged", [](LineConfig& l) { l.VlanId = "0"; }, LINE_MODE_ETHER, "ethernet"},
      {"two zero tags are tagged", [](LineConfig& l) { l.VlanId = "0,0"; }, LINE_MODE_VLAN, "vlan"},
      {"one tag", [](LineConfig& l) { l.VlanId = "100"; l.IPv4BootProto = "none"; }, LINE_MODE_VLAN, "vlan"},
      {"account untagged", [](LineConfig& l) { l.Account = "a"; }, LINE_MODE_ETHER_PPP, "ppp"},
      {"account on vlan 0", [](LineConfig& l) { l.Account = "a"; l.VlanId = "0"; }, LINE_MODE_ETHER_PPP, "ppp"},
      {"account tagged", [](LineConfig& l) { l.Account = "a"; l.VlanId = "10,20"; }, LINE_MODE_VLAN_PPP,
       "ppp on vlan"},
      {"password alone is not ppp", [](LineConfig& l) { l.Password = "p"; l.IPv4BootProto = "none"; },
       LINE_MODE_UNSPEC, "unspecified"},
  };
  for (const auto& c : cases) {
    LineConfig l = DhcpLine();
    c.edit(l);
    EXPECT_EQ(l.GuessMode(), c.want) << c.name;
    EXPECT_STREQ(LineModeString(l.GuessMode()), c.word) << c.name;
  }
}

// The keys differ from kFields in letter case, so they are found in FindField's second pass. The
// nested value of unknownKey is skipped whole, without a type check.
TEST(DecodeLineConfigs, KeysMatchWithoutCase) {
  auto r = DecodeLineConfigs(
      R"([{"CARDNAME":"eth0","Number":7,"V4proto":"dhcp","v6proto":"none","VLANid":"10","UsePhysical":true,)"
      R"("DISABLED":true,"EnableV6":1,"unknownKey":{"deep":[1,2]}}])");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  const auto& l = r->front();
  EXPECT_EQ(l.CardName, "eth0");
  EXPECT_EQ(l.LineNumber, 7);
  EXPECT_EQ(l.IPv4BootProto, "dhcp");
  EXPECT_EQ(l.IPv6BootProto, "none");
  EXPECT_EQ(l.VlanId, "10");
  EXPECT_TRUE(l.UsePhysical);
  EXPECT_TRUE(l.DisableLine);
  EXPECT_EQ(l.EnableIPv6, 1);
  EXPECT_EQ(l.Mac, "");  // missing keys stay empty
}

TEST(DecodeLineConfigs, EmptyForms) {
  for (const char* text : {"null", "[]", " [ ] ", "[null]"}) {
    auto r = DecodeLineConfigs(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    // "[null]" is a list with one record of defaults, not an empty list: DecodeLine returns an
    // unchanged LineConfig for null.
    EXPECT_EQ(r->size(), std::string(text) == "[null]" ? 1u : 0u) << text;
  }
  // A null value leaves its field empty.
  auto r = DecodeLineConfigs(R"([{"cardName":null,"number":null,"disabled":null}])");
  ASSERT_TRUE(r);
  // The defaulted operator== compares all members, so this also shows that number is still 0 and
  // disabled still false.
  EXPECT_EQ(r->front(), LineConfig{});
}

TEST(DecodeLineConfigs, WrongTypesFailTheWholeRead) {
  // Several numbers lie outside int. 1e2 is a whole value but is held as a float, and
  // 18446744073709551615 fits in uint64_t but not in int64_t, so it checks the unsigned path of
  // DecodeField. Two lists have a good first record and a bad second one: the good one is not
  // returned. The last three texts fail in the parser itself: a missing bracket, no text, and a
  // byte that is not UTF-8.
  const char* cases[] = {
      R"([{"cardName":"eth0","number":"3"}])",
      R"([{"cardName":"eth0","number":3.5}])",
      R"([{"cardName":"eth0","number":1e2}])",
      R"([{"cardName":"eth0","number":true}])",
      R"([{"cardName":"eth0","number":99999999999}])",
      R"([{"cardName":"eth0","number":-99999999999}])",
      R"([{"cardName":"eth0","number":18446744073709551615}])",
      R"([{"cardName":7}])",
      R"([{"cardName":["eth0"]}])",
      R"([{"disabled":1}])",
      R"([{"usePhysical":"true"}])",
      R"([{"v6MaskLen":"64"}])",
      R"([{"Account":{}}])",
      R"([{"cardName":"eth0"}, 5])",
      R"([{"cardName":"eth0"}, "x"])",
      R"({"cardName":"eth0"})",
      R"("x")",
      R"(3)",
      R"([{"cardName":"eth0"})",
      "",
      "[{\"cardName\":\"\xff\"}]",
  };
  for (const char* text : cases) {
    auto r = DecodeLineConfigs(std::string_view(text));
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty()) << text;
    }
  }
  auto r = DecodeLineConfigs(R"([{"cardName":"eth0","number":"3"}])");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("\"number\""), std::string::npos) << r.error().text;
}

// A damaged line file must not put its PPPoE password into an error: the
// errors reach the log, the API answer, verify-netconf and qelnetconf.
TEST(DecodeLineConfigs, ErrorsNeverQuoteTheInput) {
  const std::string marker = "Pw-Marker-93";
  // Ends right after the opening quote of the password, so a case appends the marker and goes on
  // from inside the string.
  const std::string line = R"({"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1,"password":")";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the whole error
  };
  const std::string head = "[" + line + marker;
  auto at = [&](const char* kind, size_t afterMarker) {
    return fmt::format("json parse error: {} at byte {}", kind, head.size() + afterMarker);
  };
  // Two layers are covered. The first six texts fail in the parser, which gives a position except
  // for the number out of range. The last three parse well and fail in DecodeField, which names
  // the JSON type it met. In the quoted number case the marker sits in an integer field, where the
  // message must still say no more than "string".
  const Case cases[] = {
      {"cut inside the password", head, at("unexpected end of input", 1)},
      {"control byte in the password", head + "\x01\"}]", at("syntax error", 1)},
      {"bad escape in the password", head + "\\u12\"}]", at("syntax error", 5)},
      {"not UTF-8 in the password", head + "\xff\"}]", at("invalid UTF-8", 1)},
      {"junk after the password", head + "\"} x]", at("syntax error", 4)},
      {"number too large", "[" + line + marker + "\",\"enableV6\":1e999}]", "json parse error: number out of range"},
      {"quoted number", "[" + line + marker + "\",\"number\":\"" + marker + "\"}]",
       "json: cannot unmarshal string into field \"number\" of type int"},
      {"password as a number", R"([{"cardName":"eth0","password":9393939393}])",
       "json: cannot unmarshal number into field \"password\" of type string"},
      {"password as an object", "[{\"password\":{\"" + marker + "\":1}}]",
       "json: cannot unmarshal object into field \"password\" of type string"},
  };
  TempDir dir;
  const std::string path = dir / "c.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeLineConfigs(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text, c.want);
    // The same text is tried again from a file, since the loader and VerifyNetconfFile must pass
    // the error on unchanged.
    qel::testing::WriteFile(path, c.text);
    auto loaded = LoadLineConfigFile(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, c.want);
    EXPECT_EQ(ErrorOf(VerifyNetconfFile(path)), c.want);
    for (const auto& text : {decoded.error().text, loaded.error().text}) {
      EXPECT_EQ(text.find(marker), std::string::npos) << text;
      // These are the digits of the password written as a number. DecodeField prints the digits
      // for an integer field, so a password has to take the branch that names the type alone.
      EXPECT_EQ(text.find("9393939393"), std::string::npos) << text;
    }
  }
}

// The parser would stop at a NUL byte and ignore what follows: "[]" and a
// NUL would wipe every line. The whole text counts.
TEST(DecodeLineConfigs, NulByteIsAnError) {
  // A valid list, used twice: with a NUL and more text behind it, where the valid start must not
  // be enough, and at the end without them, to show that the NUL is what caused the failure.
  const std::string one = R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1}])";
  // The lengths are spelled out because a C string would end at the NUL and drop the very bytes
  // under test.
  const std::string cases[] = {
      std::string("[]\0junk", 7),
      std::string("[]\0", 3),
      one + std::string("\0[]", 3),
      std::string("\0", 1),
  };
  TempDir dir;
  const std::string path = dir / "c.json";
  for (const auto& text : cases) {
    auto r = DecodeLineConfigs(text);
    ASSERT_FALSE(r) << text.size();
    EXPECT_THAT(r.error().text, ::testing::StartsWith("json parse error: NUL byte at byte ")) << r.error().text;
    qel::testing::WriteFile(path, text);
    EXPECT_FALSE(LoadLineConfigFile(path)) << text.size();
    EXPECT_FALSE(VerifyNetconfFile(path)) << text.size();
  }
  EXPECT_EQ(DecodeLineConfigs(std::string("[]\0junk", 7)).error().text, "json parse error: NUL byte at byte 3");
  EXPECT_TRUE(DecodeLineConfigs(one));
}

TEST(DecodeLineConfigs, IntegerLimits) {
  // Both ends of int are accepted. The maximum arrives as an unsigned number and the minimum as a
  // signed one, so they take different branches in DecodeField. The maximum is far beyond the
  // range of line numbers, but that is judged by ValidateLineConfig, not by decoding.
  auto r = DecodeLineConfigs(R"([{"number":2147483647,"v6MaskLen":-2147483648,"enableV6":-1}])");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->front().LineNumber, 2147483647);
  EXPECT_EQ(r->front().IPv6MaskLen, -2147483648);
  EXPECT_EQ(r->front().EnableIPv6, -1);
  EXPECT_FALSE(DecodeLineConfigs(R"([{"number":2147483648}])"));
}

// Sets and compares the text members one by one, so a text without an entry in kFields would show
// up here as untrimmed. The numbers and flags must come through the copy unchanged.
TEST(TidyLineConfigs, TrimsEveryTextAndKeepsTheRest) {
  LineConfig l;
  l.CardName = " eth0 ";
  l.Mac = "\t02:00:00:00:00:01\n";
  l.IPv4 = " 10.0.0.2";
  l.IPv4Mask = "255.0.0.0 ";
  l.IPv4Gateway = " 10.0.0.1 ";
  l.IPv4BootProto = " static ";
  l.IPv6 = " ::2 ";
  l.IPv6Gateway = " ::1 ";
  // Together with the tab and newline around the MAC and the blanks elsewhere, this covers the six
  // characters in kBlanks.
  l.IPv6BootProto = "\r\nnone\v\f";
  l.VlanId = " 10 ";
  l.Account = " acc ";
  l.Password = " p w ";
  l.PppoeAC = " ac ";
  l.PppoeService = " svc ";
  l.UsePhysical = true;
  l.EnableIPv6 = 2;
  l.IPv6MaskLen = 64;
  l.LineNumber = 9;
  l.DisableLine = true;
  const LineConfigs before{l};
  auto out = TidyLineConfigs(before);
  ASSERT_EQ(out.size(), 1u);
  const auto& t = out.front();
  EXPECT_EQ(before.front().CardName, " eth0 ");  // input untouched
  EXPECT_EQ(t.CardName, "eth0");
  EXPECT_EQ(t.Mac, "02:00:00:00:00:01");
  EXPECT_EQ(t.IPv4, "10.0.0.2");
  EXPECT_EQ(t.IPv4Mask, "255.0.0.0");
  EXPECT_EQ(t.IPv4Gateway, "10.0.0.1");
  EXPECT_EQ(t.IPv4BootProto, "static");
  EXPECT_EQ(t.IPv6, "::2");
  EXPECT_EQ(t.IPv6Gateway, "::1");
  EXPECT_EQ(t.IPv6BootProto, "none");
  EXPECT_EQ(t.VlanId, "10");
  EXPECT_EQ(t.Account, "acc");
  EXPECT_EQ(t.Password, "p w");
  EXPECT_EQ(t.PppoeAC, "ac");
  EXPECT_EQ(t.PppoeService, "svc");
  EXPECT_TRUE(t.UsePhysical);
  EXPECT_EQ(t.EnableIPv6, 2);
  EXPECT_EQ(t.IPv6MaskLen, 64);
  EXPECT_EQ(t.LineNumber, 9);
  EXPECT_TRUE(t.DisableLine);
}

// The file text for DhcpLine(), byte for byte: one blank per level, keys in the order of kFields,
// empty and zero fields written out, no newline after the last bracket. A change to kFields or to
// the indentation has to be mirrored here.
const char* const kOneLineFile =
    "[\n"
    " {\n"
    "  \"cardName\": \"eth0\",\n"
    "  \"mac\": \"\",\n"
    "  \"usePhysical\": false,\n"
    "  \"ip\": \"\",\n"
    "  \"mask\": \"\",\n"
    "  \"gateway\": \"\",\n"
    "  \"v4Proto\": \"dhcp\",\n"
    "  \"enableV6\": 0,\n"
    "  \"v6IP\": \"\",\n"
    "  \"v6MaskLen\": 0,\n"
    "  \"v6Gateway\": \"\",\n"
    "  \"v6Proto\": \"none\",\n"
    "  \"vlanID\": \"\",\n"
    "  \"account\": \"\",\n"
    "  \"password\": \"\",\n"
    "  \"pppoeAC\": \"\",\n"
    "  \"pppoeService\": \"\",\n"
    "  \"number\": 1,\n"
    "  \"disabled\": false\n"
    " }\n"
    "]";

TEST(SaveLineConfigFile, FileFormAndMode) {
  TempDir dir;
  const std::string path = dir / "platform-config.json";
  ASSERT_TRUE(SaveLineConfigFile(path, {DhcpLine()}));
  EXPECT_EQ(qel::testing::ReadFile(path), kOneLineFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Written and read back, a list is the same list.
  LineConfig full = DhcpLine(4, "enp1s0");
  // The filled line must be valid and already trimmed, since loading tidies and validates it and
  // the result is compared with what was saved. The quote and the backslash in the password test
  // JSON escaping in both directions.
  full.Mac = "02:00:00:00:00:04";
  full.VlanId = "10,20";
  full.Account = "acc";
  full.Password = "pa\"ss\\";
  full.PppoeAC = "ac";
  full.PppoeService = "svc";
  full.EnableIPv6 = 1;
  full.IPv6MaskLen = 64;
  full.DisableLine = true;
  const LineConfigs lines{DhcpLine(), full};
  ASSERT_TRUE(SaveLineConfigFile(path, lines));
  auto back = LoadLineConfigFile(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, lines);
  std::string text = qel::testing::ReadFile(path);
  EXPECT_NE(text.back(), '\n');
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // The longer text from before must be gone completely; leftovers behind the brackets would make
  // the comparison fail.
  ASSERT_TRUE(SaveLineConfigFile(path, {}));
  EXPECT_EQ(qel::testing::ReadFile(path), "[]");
}

// A file that exists keeps its own mode, here 0640, rather than the 0600 a new one gets. A missing
// directory comes back as a failed Result.
TEST(SaveLineConfigFile, KeepsModeOfExistingFileAndFailsCleanly) {
  TempDir dir;
  const std::string path = dir / "c.json";
  qel::testing::WriteFile(path, "old", 0640);
  ASSERT_TRUE(SaveLineConfigFile(path, {DhcpLine()}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(SaveLineConfigFile((dir / "missing" / "c.json").string(), {DhcpLine()}));
}

TEST(EncodeLineConfigs, CompactForm) {
  LineConfig l = DhcpLine();
  l.CardName = "e\xff";  // not UTF-8: replaced, never a failure
  std::string text = EncodeLineConfigs({l});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // rfind with start 0 can match at the beginning alone, so this is a prefix test. EF BF BD is
  // U+FFFD in UTF-8, put in place of the byte 0xff.
  EXPECT_EQ(text.rfind("[{\"cardName\":\"e\xEF\xBF\xBD\",\"mac\":\"\",\"usePhysical\":false,", 0), 0u) << text;
  EXPECT_EQ(EncodeLineConfigs({}), "[]");
}

TEST(LoadLineConfigFile, TidiesValidatesAndPassesErrorsOn) {
  TempDir dir;
  const std::string path = dir / "c.json";
  qel::testing::WriteFile(path, R"([{"cardName":" eth0 ","v4Proto":"dhcp","v6Proto":"none","vlanID":" 10 ","number":1}])");
  // Blanks around the card and the tag would fail validation, so success here depends on tidying
  // running first.
  auto r = LoadLineConfigFile(path);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->front().CardName, "eth0");
  EXPECT_EQ(r->front().VlanId, "10");

  qel::testing::WriteFile(path, R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","vlanID":"10, 20","number":1}])");
  r = LoadLineConfigFile(path);
  ASSERT_FALSE(r);
  // Tidying trims the ends of the whole vlanID and not its pieces, so the blank after the comma
  // reaches ParseVlanTags, which refuses " 20".
  EXPECT_EQ(r.error().text, "invalid vlan id: strconv.Atoi: parsing \" 20\": invalid syntax");

  qel::testing::WriteFile(path, R"([{"cardName":"eth0","Number":"1"}])");
  EXPECT_FALSE(LoadLineConfigFile(path));

  r = LoadLineConfigFile(dir / "absent.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("absent.json"), std::string::npos);
}

TEST(VerifyNetconfFile, Outcomes) {
  TempDir dir;
  const std::string path = dir / "c.json";
  struct Case {
    std::string content;
    std::string want;
  };
  // An empty list and null load without error and are refused by VerifyNetconfFile itself. A
  // record without "number" keeps the default 0 and falls out of range. The entry with two valid
  // lines must stay last, because the limit test below fetches it by position.
  const Case cases[] = {
      {"[]", "config file don't have any line config"},
      {"null", "config file don't have any line config"},
      {R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1}])", ""},
      {R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none"}])", "line number [0] exceeds range [1~4095]"},
      {R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1},)"
       R"({"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1}])",
       "line number [1] is duplicated in config"},
      {R"([{"cardName":"eth0 x","v4Proto":"dhcp","v6Proto":"none"}])", "invalid CardName"},
      {R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1},)"
       R"({"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":2}])", ""},
  };
  for (const auto& c : cases) {
    qel::testing::WriteFile(path, c.content);
    EXPECT_EQ(ErrorOf(VerifyNetconfFile(path)), c.want) << c.content;
  }
  EXPECT_FALSE(VerifyNetconfFile(dir / "absent.json"));

  // A raised line limit lets a longer list through.
  qel::testing::WriteFile(path, cases[std::size(cases) - 1].content);
  // Two lines against a limit of 1, then of 2: a list exactly as long as the limit passes.
  EXPECT_EQ(ErrorOf(VerifyNetconfFile(path, 1)), "too many lines: 2, most 1 lines are available");
  EXPECT_EQ(ErrorOf(VerifyNetconfFile(path, 2)), "");
}

}  // namespace
}  // namespace qel::netconf
