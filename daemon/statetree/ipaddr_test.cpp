/*
 * Checks the address, mask, list and hardware address helpers, mostly through tables of inputs and
 * expected results. Addresses are built either from text with A, which itself relies on
 * ParseIPAddress, or from raw bytes where the test needs a form that the parser would not give,
 * such as a mapped address with a 4-byte mask. The tests share no state and can run in any order.
 */
#include "statetree/ipaddr.h"

#include <gtest/gtest.h>

namespace qel::statetree {
namespace {

// A text that does not parse marks the test as failed and yields an empty address, so the caller
// goes on without dereferencing a failed result.
IPAddress A(const char* text) {
  auto a = ParseIPAddress(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IPAddress{};
}

IPBytes Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The cases pin two rules: IPs match across their 4- and 16-byte forms, masks do not.
// MaskOfPrefix(120, 16) covers the same IPv4 bits as a /24, since 96 + 24 = 120, and still counts
// as different.
TEST(IPAddress, Equal) {
  IPBytes m24 = {255, 255, 255, 0};
  struct Case {
    const char* what;
    IPAddress a, b;
    bool want;
  } cases[] = {
      {"same v4", {{10, 0, 0, 1}, m24}, {{10, 0, 0, 1}, m24}, true},
      {"4-byte equals mapped 16-byte", {{10, 0, 0, 1}, m24}, {Mapped(10, 0, 0, 1), m24}, true},
      {"mapped equals 4-byte", {Mapped(10, 0, 0, 1), m24}, {{10, 0, 0, 1}, m24}, true},
      {"both empty", {}, {}, true},
      {"empty ip against set ip", {{}, m24}, {{10, 0, 0, 1}, m24}, false},
      {"other ip", {{10, 0, 0, 1}, m24}, {{10, 0, 0, 2}, m24}, false},
      {"other prefix", A("10.0.0.1/24"), A("10.0.0.1/16"), false},
      {"empty mask equals only empty", {{10, 0, 0, 1}, {}}, {{10, 0, 0, 1}, m24}, false},
      {"masks compared byte for byte", {{10, 0, 0, 1}, m24}, {{10, 0, 0, 1}, MaskOfPrefix(120, 16)}, false},
      {"16-byte not mapped", {{10, 0, 0, 1}, m24}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, m24}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Equal(c.b), c.want) << c.what;
}

// The IPv6 cases cover the choice of zero run: in 2001:db8:0:0:1:0:0:1 both runs have length 2 and
// the first is compressed, while the single zero in 1:0:2:3:4:5:6:7 is written out.
TEST(IPAddress, String) {
  struct Case {
    IPAddress a;
    const char* want;
  } cases[] = {
      {{{192, 168, 1, 10}, {255, 255, 255, 0}}, "192.168.1.10/24"},
      {{Mapped(192, 168, 1, 10), {255, 255, 255, 0}}, "192.168.1.10/24"},
      {{{192, 168, 1, 10}, {255, 0, 255, 0}}, "192.168.1.10/0"},
      {{{192, 168, 1, 10}, {}}, "192.168.1.10/0"},
      {{{10, 0, 0, 1}, {255, 255, 255, 255}}, "10.0.0.1/32"},
      {{{}, {}}, "<nil>/0"},
      {A("2001:db8::1/64"), "2001:db8::1/64"},
      {A("2001:db8:0:0:1:0:0:1/64"), "2001:db8::1:0:0:1/64"},
      {A("1:0:2:3:4:5:6:7/128"), "1:0:2:3:4:5:6:7/128"},
      {A("::/0"), "::/0"},
      {A("::1/128"), "::1/128"},
      {A("fe80::/10"), "fe80::/10"},
      {A("FD00:0:0:1::ABCD/48"), "fd00:0:0:1::abcd/48"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want);
}

TEST(IPAddress, Parse) {
  auto a = ParseIPAddress("10.0.0.5/24");
  ASSERT_TRUE(a);
  // The address as written, not the network address.
  EXPECT_EQ(a->Ip, (IPBytes{10, 0, 0, 5}));
  EXPECT_EQ(a->Mask, (IPBytes{255, 255, 255, 0}));

  auto b = ParseIPAddress("fd00::5/64");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Ip.size(), 16u);
  EXPECT_EQ(b->Mask, MaskOfPrefix(64, 16));
  EXPECT_EQ(PrefixLength(b->Mask), 64);

  // Each text fails at a different point or in a different way: no slash, prefix above the width,
  // empty prefix, a sign, trailing characters, too few IPv4 parts, an empty address, a zone.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "abc/24", "10.0.0.1/", "fd00::1/129", "10.0.0.1/-1",
                          "10.0.0.1/2x", "10.0.0/24", "", "/24", "fe80::1%eth0/64"}) {
    auto r = ParseIPAddress(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // reason after the comma is left open.
    EXPECT_EQ(r.error().text.rfind(std::string("can not parse IP address: ") + bad + ", ", 0), 0u)
        << r.error().text;
  }
}

TEST(IPAddress, PrefixLengthOfMasks) {
  EXPECT_EQ(PrefixLength({}), 0);
  EXPECT_EQ(PrefixLength({255, 255, 240, 0}), 20);
  // 241 is 11110001 in binary: the lone last bit after the zeros makes the mask non-contiguous.
  EXPECT_EQ(PrefixLength({255, 255, 241, 0}), 0);
  // Here the stray bit sits in a later byte, which is caught by the scan over the remaining bytes.
  EXPECT_EQ(PrefixLength({255, 255, 0, 1}), 0);
  EXPECT_EQ(PrefixLength(MaskOfPrefix(128, 16)), 128);
  EXPECT_EQ(PrefixLength(MaskOfPrefix(0, 4)), 0);
}

TEST(IPAddrList, Operations) {
  IPAddrList l{A("10.0.0.1/24"), A("10.0.0.2/24"), A("10.0.0.3/24")};

  EXPECT_EQ(l.Find(A("10.0.0.2/24")), 1);
  EXPECT_EQ(l.Find(A("10.0.0.2/16")), -1);
  // A mapped IP with a 4-byte mask finds the entry stored in 4 bytes.
  EXPECT_EQ(l.Find(IPAddress{Mapped(10, 0, 0, 3), {255, 255, 255, 0}}), 2);

  auto [i, e] = l.FindByIP(Mapped(10, 0, 0, 2));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(e.Equal(A("10.0.0.2/24")));
  auto [j, none] = l.FindByIP({10, 0, 0, 9});
  EXPECT_EQ(j, -1);
  EXPECT_TRUE(none.Ip.empty());

  // Equal to the second entry but 16 bytes long, so the size of the stored IP shows whether the
  // replacement took place.
  IPAddress replaced{Mapped(10, 0, 0, 2), {255, 255, 255, 0}};
  auto r = l.AppendOrReplace(replaced);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].Ip.size(), 16u);  // the entry itself was replaced
  // The same IP with another mask is a new entry, which makes the list grow to four.
  auto app = l.AppendOrReplace(A("10.0.0.2/16"));
  ASSERT_EQ(app.size(), 4u);
  EXPECT_EQ(app.String(), "[10.0.0.1/24 10.0.0.2/24 10.0.0.3/24 10.0.0.2/16]");

  EXPECT_EQ(l.Remove(A("10.0.0.1/24")).String(), "[10.0.0.2/24 10.0.0.3/24]");
  EXPECT_EQ(l.Remove(A("10.0.0.9/24")).String(), l.String());
  // With duplicates only the first goes; the later one stays in its place.
  IPAddrList dup{A("10.0.0.1/24"), A("10.0.0.2/24"), A("10.0.0.1/24")};
  EXPECT_EQ(dup.Remove(A("10.0.0.1/24")).String(), "[10.0.0.2/24 10.0.0.1/24]");
  EXPECT_EQ(IPAddrList{}.String(), "[]");
}

TEST(HardwareAddr, ParseAndString) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: does not parse
  } cases[] = {
      {"00:1A:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e"},
      {"001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"00:1a:2b:3c:4d", nullptr},
      {"00:1a:2b-3c:4d:5e", nullptr},
      {"00:1a:2b:3c:4d:5g", nullptr},
      {"001a.2b3c.4d5", nullptr},
      {"", nullptr},
      {"hello", nullptr},
  };
  // The result is dereferenced only after ASSERT_TRUE, which leaves the test on failure.
  for (const auto& c : cases) {
    auto m = ParseMAC(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(m) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(MacString(*m), c.want);
    }
  }
  EXPECT_EQ(MacString({}), "");
  // The text quoted by the error is escaped: a line end cannot forge a log line.
  auto forged = ParseMAC("00:1a\n2026-12-18 [I] accepted");
  ASSERT_FALSE(forged);
  // The doubled backslash stands for a backslash and the letter n in the message, not a line end.
  EXPECT_EQ(forged.error().text, "invalid MAC address: 00:1a\\n2026-12-18 [I] accepted");
  // The prefix part is three characters long with the carriage return, so it passes the length
  // limit and fails on the number itself.
  auto cidr = ParseIPAddress("10.0.0.1/33\r");
  ASSERT_FALSE(cidr);
  EXPECT_EQ(cidr.error().text.find('\r'), std::string::npos) << cidr.error().text;
}

TEST(IPBytes, ParseAndString) {
  EXPECT_EQ(ParseIP("192.168.0.1"), (IPBytes{192, 168, 0, 1}));
  EXPECT_EQ(ParseIP("::ffff:192.168.0.1").size(), 16u);
  // Parsing keeps the mapped form in 16 bytes; only the printed text turns into a dotted quad.
  EXPECT_EQ(IPString(ParseIP("::ffff:192.168.0.1")), "192.168.0.1");
  EXPECT_TRUE(ParseIP("192.168.0.256").empty());
  // The text printed for an empty IP reads back as empty, so an unset address survives a round
  // trip.
  EXPECT_TRUE(ParseIP("<nil>").empty());
  EXPECT_EQ(IPString({}), "<nil>");
  EXPECT_TRUE(IPEqual({}, {}));
  // An unset IP is not the same as 0.0.0.0.
  EXPECT_FALSE(IPEqual({}, {0, 0, 0, 0}));
}

}  // namespace
}  // namespace qel::statetree
