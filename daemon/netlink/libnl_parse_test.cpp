// The libnl client without the kernel: reading link notifications from raw
// bytes, the device-creation requests it sends, and its dumps against a
// scripted transport that gives the answers the kernel gives only now and
// then.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>

#include "netlink/libnl_netlink.h"

namespace qel::netlink {
namespace {

// Builds rtnetlink link messages by hand, the way the kernel lays them out.
class MsgWriter {
 public:
  // Messages are appended to the same buffer, so calling Begin again after End builds a datagram
  // of several messages. The length in the header stays 0 until End fills it in, so a message is
  // only complete once End has run.
  MsgWriter& Begin(uint16_t type, int index, unsigned flags = 0) {
    // Kept as an offset rather than a pointer because later inserts can move the buffer.
    start_ = buf_.size();
    Put(nlmsghdr{0, type, 0, 0, 0});
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_type = ARPHRD_ETHER;
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    Put(ifi);
    return *this;
  }
  // Any message: the header flags and a fixed family header.
  template <class H>
  MsgWriter& BeginWith(uint16_t type, uint16_t flags, const H& header) {
    start_ = buf_.size();
    Put(nlmsghdr{0, type, flags, 0, 0});
    Put(header);
    return *this;
  }
  // Appends one attribute, padded on both sides. The first Align covers a fixed header whose size
  // is not a multiple of 4; the second lets the next attribute, or an enclosing Close, start from
  // a boundary.
  MsgWriter& Attr(uint16_t type, const void* data, size_t len) {
    Align();
    // The length counts the attribute header and payload but not the padding: "wan7" with its NUL
    // is 5 bytes, so the length is 9 while the attribute takes up 12.
    Put(nlattr{static_cast<uint16_t>(NLA_HDRLEN + len), type});
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + len);
    Align();
    return *this;
  }
  // The NUL terminator is part of the payload, hence the extra byte.
  MsgWriter& Str(uint16_t type, const std::string& s) { return Attr(type, s.c_str(), s.size() + 1); }
  template <class T>
  MsgWriter& Val(uint16_t type, T v) {
    // The value goes in as it lies in memory, in host byte order, and the type T sets the payload
    // size. Callers therefore spell out T, since a plain literal would be written as an int
    // whatever the attribute needs.
    return Attr(type, &v, sizeof v);
  }
  // Nested attribute: open, fill, close.
  size_t Open(uint16_t type) {
    // Writes a nested header with length 0 and returns its offset, which must be handed to Close.
    // An offset survives the buffer growing while the nest is filled.
    Align();
    const size_t at = buf_.size();
    Put(nlattr{0, static_cast<uint16_t>(type | NLA_F_NESTED)});
    return at;
  }
  void Close(size_t at) {
    // The length runs from the nest's own header to the current end of the buffer, so nests must
    // be closed innermost first: an outer one closed too early would leave out whatever is added
    // later.
    reinterpret_cast<nlattr*>(&buf_[at])->nla_len = static_cast<uint16_t>(buf_.size() - at);
  }
  MsgWriter& End() {
    // Padding comes before the length is taken, so the length covers it and a following Begin
    // starts on a 4-byte boundary.
    Align();
    reinterpret_cast<nlmsghdr*>(&buf_[start_])->nlmsg_len = static_cast<uint32_t>(buf_.size() - start_);
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return buf_; }

 private:
  template <class T>
  void Put(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    buf_.insert(buf_.end(), p, p + sizeof v);
  }
  // Rounds the size up to a multiple of 4 with zero bytes, for example 37 to 40. Alignment is
  // measured from the start of the buffer, which also suits each message because End leaves a
  // multiple of 4 behind.
  void Align() { buf_.resize(NLMSG_ALIGN(buf_.size())); }
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

// A macvlan "wan7" on link 2, up, with carrier.
void WriteMacvlan(MsgWriter& w, uint16_t type = RTM_NEWLINK) {
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  w.Begin(type, 7, IFF_UP | IFF_BROADCAST | IFF_LOWER_UP)
      .Str(IFLA_IFNAME, "wan7")
      .Val<uint32_t>(IFLA_MTU, 1500)
      .Val<uint32_t>(IFLA_LINK, 2)
      .Val<uint8_t>(IFLA_OPERSTATE, OPER_UP)
      .Attr(IFLA_ADDRESS, mac, 6);
  const size_t info = w.Open(IFLA_LINKINFO);
  w.Str(IFLA_INFO_KIND, "macvlan");
  const size_t data = w.Open(IFLA_INFO_DATA);
  w.Val<uint32_t>(IFLA_MACVLAN_MODE, MACVLAN_MODE_BRIDGE);
  // The data nest closes before the info nest, so that the length of the outer one takes in the
  // mode attribute.
  w.Close(data);
  w.Close(info);
  w.End();
}

// A VLAN "wan3.10" with id 10 on link 3.
void WriteVlan(MsgWriter& w) {
  w.Begin(RTM_NEWLINK, 8).Str(IFLA_IFNAME, "wan3.10").Val<uint32_t>(IFLA_LINK, 3);
  const size_t info = w.Open(IFLA_LINKINFO);
  w.Str(IFLA_INFO_KIND, "vlan");
  const size_t data = w.Open(IFLA_INFO_DATA);
  // The id is a 16-bit attribute, unlike the 32-bit macvlan mode above.
  w.Val<uint16_t>(IFLA_VLAN_ID, 10);
  w.Close(data);
  w.Close(info);
  w.End();
}

TEST(ParseLinkMessagesTest, ReadsNewAndDeletedLinks) {
  MsgWriter w;
  WriteMacvlan(w);
  // Goes into the same buffer, so the reader gets one datagram with two messages and has to step
  // from the first to the second by its length.
  WriteMacvlan(w, RTM_DELLINK);
  auto out = ParseLinkMessages(w.Bytes().data(), w.Bytes().size());
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0]) << out[0].error().text;
  ASSERT_TRUE(out[1]) << out[1].error().text;

  const LinkUpdate& u = *out[0];
  EXPECT_EQ(u.type, LinkUpdate::Type::New);
  EXPECT_EQ(u.msgType, RTM_NEWLINK);
  EXPECT_EQ(u.link.index, 7);
  EXPECT_EQ(u.link.name, "wan7");
  EXPECT_EQ(u.link.kind, "macvlan");
  EXPECT_EQ(u.link.Kind(), LinkKind::Macvlan);
  EXPECT_EQ(u.link.macvlanMode, "bridge");
  EXPECT_EQ(u.link.parentIndex, 2);
  EXPECT_EQ(u.link.mac, "02:11:22:33:44:55");
  EXPECT_EQ(u.link.mtu, 1500u);
  EXPECT_EQ(u.link.operState, OPER_UP);
  EXPECT_TRUE(u.link.IsUp());

  EXPECT_EQ(out[1]->type, LinkUpdate::Type::Del);
  EXPECT_EQ(out[1]->msgType, RTM_DELLINK);
  EXPECT_EQ(out[1]->link.name, "wan7");

  MsgWriter v;
  WriteVlan(v);
  auto vl = ParseLinkMessages(v.Bytes().data(), v.Bytes().size());
  ASSERT_EQ(vl.size(), 1u);
  ASSERT_TRUE(vl[0]) << vl[0].error().text;
  EXPECT_EQ(vl[0]->link.Kind(), LinkKind::Vlan);
  EXPECT_EQ(vl[0]->link.vlanId, 10);
  EXPECT_EQ(vl[0]->link.parentIndex, 3);
}

TEST(ParseLinkMessagesTest, BadMessagesGiveErrorsAndLeaveTheRestReadable) {
  MsgWriter good;
  WriteMacvlan(good);
  const auto& g = good.Bytes();

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // The size of this list is also the expected number of entries. An empty list means the reader
    // returns nothing at all, which differs from returning an error entry.
    std::vector<bool> ok;  // per entry: readable or an error
  };
  std::vector<Case> cases;
  cases.push_back({"empty datagram", {}, {}});
  {
    MsgWriter w;
    // The end marker is not a link and not an error either, so it yields no entry.
    w.Begin(NLMSG_DONE, 0).End();
    cases.push_back({"end of dump only", w.Bytes(), {}});
  }
  {
    // 20 bytes hold the whole 16-byte netlink header but only 4 of the 16 bytes of the ifinfomsg,
    // while the header still states the full length.
    std::vector<uint8_t> b(g.begin(), g.begin() + 20);
    cases.push_back({"cut inside the message", b, {false}});
  }
  {
    std::vector<uint8_t> b = g;
    b.resize(b.size() - 8);  // header claims more than is there
    cases.push_back({"length beyond the datagram", b, {false}});
  }
  {
    MsgWriter w;
    // Begin writes an ifinfomsg whatever the type, so the type alone makes this message foreign.
    // Its length is sound, which lets the reader step over it to the good one.
    w.Begin(RTM_NEWADDR, 7).End();
    std::vector<uint8_t> b = w.Bytes();
    b.insert(b.end(), g.begin(), g.end());
    cases.push_back({"foreign message type, then a good one", b, {false, true}});
  }
  {
    // A link message whose header stops short of the ifinfomsg.
    std::vector<uint8_t> b(NLMSG_HDRLEN + 4, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(b.data());
    // The length is truthful, 16 + 4 = 20, and already a multiple of 4, so the good message can
    // follow without padding. Only the missing rest of the ifinfomsg is wrong.
    h->nlmsg_len = static_cast<uint32_t>(b.size());
    h->nlmsg_type = RTM_NEWLINK;
    b.insert(b.end(), g.begin(), g.end());
    cases.push_back({"short link message, then a good one", b, {false, true}});
  }
  {
    MsgWriter w;
    w.Begin(RTM_NEWLINK, 9).Val<uint32_t>(IFLA_MTU, 1500).End();
    cases.push_back({"link without name", w.Bytes(), {false}});
  }
  {
    MsgWriter w;
    // Index 0 never names a real interface, so a name by itself does not make the link acceptable.
    w.Begin(RTM_NEWLINK, 0).Str(IFLA_IFNAME, "x").End();
    cases.push_back({"link without index", w.Bytes(), {false}});
  }
  {
    MsgWriter w;
    // The name is the first attribute, at offset 16 + 16 = 32, and the whole message is 44 bytes
    // long, so a claimed attribute length of 400 runs far past its end.
    w.Begin(RTM_NEWLINK, 9).Str(IFLA_IFNAME, "eth9").End();
    std::vector<uint8_t> b = w.Bytes();
    // Stretch the name attribute past the end of the message.
    reinterpret_cast<nlattr*>(&b[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))])->nla_len = 400;
    cases.push_back({"attribute longer than the message", b, {false}});
  }
  {
    std::vector<uint8_t> b(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
    auto* h = reinterpret_cast<nlmsghdr*>(b.data());
    h->nlmsg_len = static_cast<uint32_t>(b.size());
    h->nlmsg_type = NLMSG_ERROR;
    // Netlink carries errors as negative errno values; a zero here would be an acknowledgement
    // instead.
    reinterpret_cast<nlmsgerr*>(b.data() + NLMSG_HDRLEN)->error = -ENOBUFS;
    cases.push_back({"error message", b, {false}});
  }

  for (const auto& c : cases) {
    auto out = ParseLinkMessages(c.bytes.data(), c.bytes.size());
    // Must stop the test on a mismatch, since the loop below indexes the expectations by the
    // position of each result.
    ASSERT_EQ(out.size(), c.ok.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].has_value(), c.ok[i]) << c.what << " entry " << i;
      if (out[i]) {
        // Holds for each readable entry because the cases that expect one all append the same good
        // macvlan message.
        EXPECT_EQ(out[i]->link.name, "wan7") << c.what;
      } else {
        EXPECT_FALSE(out[i].error().text.empty()) << c.what;
      }
    }
  }
}

// Random damage to a good datagram never crashes the reader, and whatever it
// accepts is a named link.
TEST(ParseLinkMessagesTest, SurvivesDamagedInput) {
  MsgWriter w;
  WriteMacvlan(w);
  WriteVlan(w);
  WriteMacvlan(w, RTM_DELLINK);
  // A fixed seed makes each run damage the same bytes, so a failure can be reproduced.
  std::mt19937 rng(20240305);
  for (int round = 0; round < 20000; ++round) {
    // Each round starts from a fresh copy; otherwise damage would pile up until hardly any message
    // got past the first checks.
    std::vector<uint8_t> b = w.Bytes();
    const int flips = 1 + static_cast<int>(rng() % 6);
    // Overwrites a random position with a random byte. Length fields, types and attribute headers
    // are hit as well as payload, and one position may be hit twice.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // About one round in four also cuts the datagram, to anything from 0 bytes up to one less than
    // its full size.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    for (const auto& u : ParseLinkMessages(b.data(), b.size())) {
      if (u) {
        EXPECT_GT(u->link.index, 0);
        EXPECT_FALSE(u->link.name.empty());
      } else {
        EXPECT_FALSE(u.error().text.empty());
      }
    }
  }
}

// The change subscription's reader: addresses and main-table default
// routes name their link; other routes give nothing; links read as ever.
TEST(ParseChangeMessagesTest, AddressesRoutesAndLinks) {
  auto addr = [](uint16_t type, uint32_t index) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 24;
    ifa.ifa_index = index;
    MsgWriter w;
    w.BeginWith(type, 0, ifa).Val<uint32_t>(IFA_LOCAL, htonl(0xc0000202)).End();
    return w.Bytes();
  };
  // A route message; table 0 in the header means "see RTA_TABLE".
  auto route = [](uint16_t type, uint8_t dstLen, uint8_t headerTable, std::optional<uint32_t> table,
                  std::optional<uint32_t> oif) {
    rtmsg rtm{};
    rtm.rtm_family = AF_INET6;
    // A destination length of 0 makes the route a default route; 64 in the cases below makes it a
    // prefix route.
    rtm.rtm_dst_len = dstLen;
    rtm.rtm_table = headerTable;
    rtm.rtm_type = RTN_UNICAST;
    MsgWriter w;
    w.BeginWith(type, 0, rtm);
    // The table field in the header is only 8 bits wide, so a table such as 1017 can only be given
    // through this 32-bit attribute.
    if (table) w.Val<uint32_t>(RTA_TABLE, *table);
    if (oif) w.Val<uint32_t>(RTA_OIF, *oif);
    w.End();
    return w.Bytes();
  };
  MsgWriter link;
  WriteMacvlan(link);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Per entry: type and link index, or none for an error entry.
    std::vector<std::optional<std::pair<LinkUpdate::Type, int>>> want;
  };
  using T = LinkUpdate::Type;
  // The expectations come in three shapes: a type with an index is one readable entry, a lone
  // nullopt is one error entry, and empty braces mean no entry. An address without a link is thus
  // an error, while a default route without an output link is passed over in silence.
  const Case cases[] = {
      {"new address", addr(RTM_NEWADDR, 4), {{{T::Addr, 4}}}},
      {"deleted address", addr(RTM_DELADDR, 5), {{{T::Addr, 5}}}},
      {"address without link", addr(RTM_NEWADDR, 0), {std::nullopt}},
      {"default route of the main table", route(RTM_NEWROUTE, 0, RT_TABLE_MAIN, std::nullopt, 6), {{{T::Route, 6}}}},
      {"main table named by attribute", route(RTM_DELROUTE, 0, RT_TABLE_UNSPEC, RT_TABLE_MAIN, 7), {{{T::Route, 7}}}},
      {"default route of another table", route(RTM_NEWROUTE, 0, 0, 1017, 6), {}},
      {"prefix route", route(RTM_NEWROUTE, 64, RT_TABLE_MAIN, std::nullopt, 6), {}},
      {"default route without output link", route(RTM_NEWROUTE, 0, RT_TABLE_MAIN, std::nullopt, std::nullopt), {}},
      {"link", link.Bytes(), {{{T::New, 7}}}},
  };
  for (const auto& c : cases) {
    auto out = ParseChangeMessages(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(out.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].has_value(), c.want[i].has_value()) << c.what;
      if (!out[i]) continue;
      EXPECT_EQ(out[i]->type, c.want[i]->first) << c.what;
      EXPECT_EQ(out[i]->link.index, c.want[i]->second) << c.what;
    }
  }

  // Several messages in one datagram, a short one among them.
  std::vector<uint8_t> all = addr(RTM_NEWADDR, 4);
  std::vector<uint8_t> shortMsg(NLMSG_HDRLEN + 2, 0);
  // The length is set before padding, to 16 + 2 = 18, which is too short for an rtmsg. The buffer
  // is then padded to 20, because the reader looks for the next message at the aligned offset.
  reinterpret_cast<nlmsghdr*>(shortMsg.data())->nlmsg_len = static_cast<uint32_t>(shortMsg.size());
  reinterpret_cast<nlmsghdr*>(shortMsg.data())->nlmsg_type = RTM_NEWROUTE;
  shortMsg.resize(NLMSG_ALIGN(shortMsg.size()));
  for (const auto& part : {shortMsg, link.Bytes()}) all.insert(all.end(), part.begin(), part.end());
  auto out = ParseChangeMessages(all.data(), all.size());
  // One entry per message, in datagram order: the broken route in the middle takes up a slot as an
  // error and does not hide the link after it.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0]);
  EXPECT_FALSE(out[1]);
  ASSERT_TRUE(out[2]);
  EXPECT_EQ(out[2]->link.name, "wan7");
}

// Names the kernel reports and names the daemon gives new devices meet the
// same rule; only the kernel's loopback is reported without being a name
// the daemon may give.
// The traffic counters of a link message: the 64-bit block wins over the
// 32-bit one, whichever comes first; links without a name or without
// counters, other messages and broken ones give none.
TEST(ParseLinkStatsTest, CountersOfLinkMessages) {
  const uint64_t big = 5'000'000'000ull;  // past 32 bits
  rtnl_link_stats64 s64{};
  // Each counter has its own value in both blocks, so a swapped field or a value taken from the
  // wrong block shows up in the comparison.
  s64.rx_bytes = big, s64.tx_bytes = 20, s64.rx_packets = 30, s64.tx_packets = 40;
  rtnl_link_stats s32{};
  s32.rx_bytes = 1, s32.tx_bytes = 2, s32.rx_packets = 3, s32.tx_packets = 4;
  struct Case {
    const char* what;
    // Writes the case's message into the writer it is given. The lambdas refer to the two counter
    // blocks above, which therefore have to outlive the table.
    std::function<void(MsgWriter&)> write;
    std::optional<LinkStats> want;
  };
  // Each expected value gives the name, received and sent bytes, received and sent packets, and
  // the index. In the short case only the first 16 bytes of the 64-bit block are sent, which is
  // room for just two of its counters, so the result is none rather than a partly filled one.
  const Case cases[] = {
      {"64-bit after 32-bit",
       [&](MsgWriter& w) {
         w.Begin(RTM_NEWLINK, 5).Str(IFLA_IFNAME, "wan1").Attr(IFLA_STATS, &s32, sizeof s32).Attr(IFLA_STATS64, &s64, sizeof s64).End();
       },
       LinkStats{"wan1", big, 20, 30, 40, 5}},
      {"64-bit before 32-bit",
       [&](MsgWriter& w) {
         w.Begin(RTM_NEWLINK, 5).Attr(IFLA_STATS64, &s64, sizeof s64).Attr(IFLA_STATS, &s32, sizeof s32).Str(IFLA_IFNAME, "wan1").End();
       },
       LinkStats{"wan1", big, 20, 30, 40, 5}},
      {"32-bit only",
       [&](MsgWriter& w) { w.Begin(RTM_NEWLINK, 6).Str(IFLA_IFNAME, "ppp2").Attr(IFLA_STATS, &s32, sizeof s32).End(); },
       LinkStats{"ppp2", 1, 2, 3, 4, 6}},
      {"no name", [&](MsgWriter& w) { w.Begin(RTM_NEWLINK, 7).Attr(IFLA_STATS64, &s64, sizeof s64).End(); }, std::nullopt},
      {"no counters", [&](MsgWriter& w) { w.Begin(RTM_NEWLINK, 7).Str(IFLA_IFNAME, "eth7").End(); }, std::nullopt},
      {"short counters",
       [&](MsgWriter& w) { w.Begin(RTM_NEWLINK, 7).Str(IFLA_IFNAME, "eth7").Attr(IFLA_STATS64, &s64, 16).End(); },
       std::nullopt},
      {"deleted link",
       [&](MsgWriter& w) { w.Begin(RTM_DELLINK, 7).Str(IFLA_IFNAME, "eth7").Attr(IFLA_STATS64, &s64, sizeof s64).End(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MsgWriter w;
    c.write(w);
    EXPECT_EQ(ParseLinkStats(w.Bytes()), c.want);
  }

  // Cut anywhere, or with a length past the bytes given: none, and nothing
  // past the end is read.
  MsgWriter w;
  w.Begin(RTM_NEWLINK, 5).Str(IFLA_IFNAME, "wan1").Attr(IFLA_STATS64, &s64, sizeof s64).End();
  const std::vector<uint8_t> whole = w.Bytes();
  // Shows that the uncut message is readable; without this, a result of none for the cuts below
  // would prove nothing.
  ASSERT_TRUE(ParseLinkStats(whole));
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    // Copying each prefix into its own vector, instead of passing a shorter view of the whole,
    // lets a memory checker notice a read past the cut.
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
    EXPECT_EQ(ParseLinkStats(part), std::nullopt) << cut;
  }
  // The counters' attribute claims more than its message holds: the walk
  // stops there.
  std::vector<uint8_t> longAttr = whole;
  // Offset of the counters: 16 for the netlink header, 16 for the ifinfomsg, then the name
  // attribute, whose 4 + 5 = 9 bytes are padded to 12, which makes 44. The type check below
  // catches a layout change that would shift it.
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) + NLA_ALIGN(NLA_HDRLEN + 5);
  nlattr a;
  std::memcpy(&a, longAttr.data() + at, sizeof a);
  ASSERT_EQ(a.nla_type, IFLA_STATS64);
  // Only the attribute's length is changed; the message length stays right, so the check on the
  // attribute itself has to catch this.
  a.nla_len = 0xfff0;
  std::memcpy(longAttr.data() + at, &a, sizeof a);
  EXPECT_EQ(ParseLinkStats(longAttr), std::nullopt);
}

// Each name goes both ways: through the reader as a name in a link message, and through both
// request builders as a name for a new device. The two answers differ only for "lo".
TEST(LinkNameTest, OneRuleForReportedAndRequestedNames) {
  struct Case {
    const char* name;
    bool reported;
    bool requested;
  };
  const Case cases[] = {
      {"wan7", true, true}, {"eth0.100", true, true}, {"lo", true, false},
      {"wan+1", false, false}, {"-x", false, false}, {"a;b", false, false}, {"e\"1", false, false},
  };
  for (const auto& c : cases) {
    MsgWriter w;
    w.Begin(RTM_NEWLINK, 9).Str(IFLA_IFNAME, c.name).End();
    auto out = ParseLinkMessages(w.Bytes().data(), w.Bytes().size());
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].has_value(), c.reported) << c.name;
    // The parent, mode and VLAN id are valid here and below, so the name alone decides whether a
    // request is built.
    EXPECT_EQ(BuildMacvlanRequest({c.name, 4, "bridge"}).has_value(), c.requested) << c.name;
    EXPECT_EQ(BuildVlanRequest({c.name, 4, 10}).has_value(), c.requested) << c.name;
  }
}

// --- dumps over a scripted transport ---

// Plays the kernel's side of dumps: each dump request is answered with the
// next scripted run of records, stamped with the request's sequence number
// and closed by NLMSG_DONE. A run can be marked interrupted, as the kernel
// marks a dump during which the table changed.
class ScriptedKernel : public NetlinkTransport {
 public:
  struct Run {
    std::vector<std::vector<uint8_t>> records;  // one message each, flags filled in here
    bool interrupted = false;
  };
  // Answers are used up in order. Tests may append more while a client is open, because the
  // position is held as an index into this list.
  std::vector<Run> runs;
  std::vector<uint16_t> requests;  // message type of every request

  Result<void> Send(std::span<const uint8_t> request) override {
    nlmsghdr h;
    if (request.size() < sizeof h) return Fail("short request");
    std::memcpy(&h, request.data(), sizeof h);
    // Recorded before the checks that follow, so a request that finds no scripted answer still
    // counts. The tests rely on this to see every attempt.
    requests.push_back(h.nlmsg_type);
    if (!(h.nlmsg_flags & NLM_F_DUMP)) return Fail("not a dump");
    // A client that asks more often than scripted gets an error instead of waiting for an answer.
    if (next_ >= runs.size()) return Fail("no answer scripted");
    const Run& run = runs[next_++];
    // The records of a run come in two datagrams, the end of the dump in a
    // third, as the kernel splits a long dump.
    std::vector<uint8_t> first, second, done;
    // The first half, rounded down, goes into the first datagram: 3 records split into 1 and 2,
    // and a single record lands in the second, leaving the first empty.
    for (size_t i = 0; i < run.records.size(); ++i) {
      std::vector<uint8_t> m = run.records[i];
      auto* mh = reinterpret_cast<nlmsghdr*>(m.data());
      // The reply carries the request's sequence number, by which a netlink client tells its own
      // answers from stale ones. It is stamped on a copy, as the script itself stays unchanged.
      mh->nlmsg_seq = h.nlmsg_seq;
      mh->nlmsg_flags = NLM_F_MULTI | (run.interrupted ? NLM_F_DUMP_INTR : 0);
      auto& into = i < run.records.size() / 2 ? first : second;
      into.insert(into.end(), m.begin(), m.end());
    }
    MsgWriter end;
    end.BeginWith(NLMSG_DONE, NLM_F_MULTI, int32_t{0}).End();
    done = end.Bytes();
    auto* dh = reinterpret_cast<nlmsghdr*>(done.data());
    dh->nlmsg_seq = h.nlmsg_seq;
    // In an interrupted run the end marker carries the flag as well as each record.
    if (run.interrupted) dh->nlmsg_flags |= NLM_F_DUMP_INTR;
    // Keeps the order of delivery and leaves out empty datagrams, which would reach the client as
    // a read of zero bytes.
    for (auto* d : {&first, &second, &done})
      if (!d->empty()) pending_.push_back(std::move(*d));
    return {};
  }
  // Hands out one datagram per call, oldest first. With nothing queued it fails rather than
  // blocks, so a client that reads past the end of a dump gets an error and does not hang the
  // test.
  Result<std::vector<uint8_t>> Receive() override {
    if (pending_.empty()) return Fail("nothing to read");
    auto d = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return d;
  }

 private:
  size_t next_ = 0;
  // Datagrams not read yet. Send appends behind them, so a client that gave up on a dump halfway
  // would meet the rest of it before the answer to its next request.
  std::vector<std::vector<uint8_t>> pending_;
};

// One message of a link dump; the name follows from the index, so 3 gives "eth3". Sequence number
// and flags stay 0 here because Send fills them in.
std::vector<uint8_t> LinkRecord(int index) {
  MsgWriter w;
  ifinfomsg ifi{};
  ifi.ifi_type = ARPHRD_ETHER;
  ifi.ifi_index = index;
  w.BeginWith(RTM_NEWLINK, 0, ifi).Str(IFLA_IFNAME, "eth" + std::to_string(index)).End();
  return w.Bytes();
}

// A link of a dump with its traffic counters.
std::vector<uint8_t> LinkStatsRecord(int index) {
  MsgWriter w;
  ifinfomsg ifi{};
  ifi.ifi_type = ARPHRD_ETHER;
  ifi.ifi_index = index;
  rtnl_link_stats64 s{};
  s.rx_bytes = 1000u * index;
  w.BeginWith(RTM_NEWLINK, 0, ifi).Str(IFLA_IFNAME, "eth" + std::to_string(index)).Attr(IFLA_STATS64, &s, sizeof s).End();
  return w.Bytes();
}

std::vector<uint8_t> AddrRecord(int index) {
  MsgWriter w;
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 24;
  ifa.ifa_index = static_cast<uint32_t>(index);
  // The index is also the last byte of the address, which keeps the records of a dump apart: index
  // 3 gives 192.0.2.3.
  const uint8_t ip[4] = {192, 0, 2, static_cast<uint8_t>(index)};
  w.BeginWith(RTM_NEWADDR, 0, ifa).Attr(IFA_ADDRESS, ip, 4).Attr(IFA_LOCAL, ip, 4).End();
  return w.Bytes();
}

// The destination length stays 0, which makes this a default route in the main table, the kind the
// test's filter asks for. The priority differs by index, so records that share a gateway are still
// separate routes.
std::vector<uint8_t> RouteRecord(int index) {
  MsgWriter w;
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_BOOT;
  rt.rtm_scope = RT_SCOPE_UNIVERSE;
  rt.rtm_type = RTN_UNICAST;
  const uint8_t gw[4] = {192, 0, 2, 1};
  w.BeginWith(RTM_NEWROUTE, 0, rt)
      .Val<uint32_t>(RTA_TABLE, RT_TABLE_MAIN)
      .Val<uint32_t>(RTA_PRIORITY, 400 + index)
      .Val<uint32_t>(RTA_OIF, index)
      .Attr(RTA_GATEWAY, gw, 4)
      .End();
  return w.Bytes();
}

// A rule names no interface, so the index is carried in the table number: index 2 gives table 102,
// and the test takes the 100 off again.
std::vector<uint8_t> RuleRecord(int index) {
  MsgWriter w;
  fib_rule_hdr fr{};
  fr.family = AF_INET;
  fr.action = FR_ACT_TO_TBL;
  w.BeginWith(RTM_NEWRULE, 0, fr)
      .Val<uint32_t>(FRA_PRIORITY, 1000 + index)
      .Val<uint32_t>(FRA_TABLE, 100 + index)
      .End();
  return w.Bytes();
}

// A dump that the kernel marks interrupted is sent again, and the answer is
// the second run alone: the records of the first never come back twice.
TEST(DumpTest, InterruptedDumpStartsAfresh) {
  struct Case {
    const char* what;
    std::vector<uint8_t> (*record)(int index);
    // The list call; gives the index each returned record names.
    std::function<Result<std::vector<int>>(Netlink&)> list;
  };
  // Reduces any of the list results to plain indices, so one comparison serves every kind of
  // record. An error is passed on with its text intact.
  auto keys = [](auto&& r, auto key) -> Result<std::vector<int>> {
    if (!r) return std::unexpected(r.error());
    std::vector<int> out;
    for (const auto& x : *r) out.push_back(key(x));
    return out;
  };
  const Case cases[] = {
      {"links", LinkRecord,
       [&](Netlink& n) { return keys(n.ListLinks(), [](const Link& l) { return l.index; }); }},
      {"link statistics", LinkStatsRecord,
       [&](Netlink& n) { return keys(n.ListLinkStats(), [](const LinkStats& l) { return l.index; }); }},
      {"addresses", AddrRecord,
       [&](Netlink& n) { return keys(n.ListAddrs(AF_INET, 0), [](const Addr& a) { return a.ifindex; }); }},
      {"routes", RouteRecord,
       [&](Netlink& n) {
         return keys(n.ListRoutes(RouteFilter::MainDefaults(AF_INET)), [](const Route& r) { return r.ifindex; });
       }},
      {"rules", RuleRecord,
       [&](Netlink& n) { return keys(n.ListRules(AF_INET), [](const Rule& r) { return int(r.table) - 100; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kernel = std::make_shared<ScriptedKernel>();
    // The interrupted run holds 2 and 3, the clean one 2, 3 and 4. If records of the first attempt
    // were kept, the result would show 2 and 3 twice.
    kernel->runs.push_back({{c.record(2), c.record(3)}, true});
    kernel->runs.push_back({{c.record(2), c.record(3), c.record(4)}, false});
    // The test keeps its own reference to the transport, so that it can count requests and script
    // more answers while the client is in use.
    auto nl = LibnlNetlink::OpenOver(kernel);
    ASSERT_TRUE(nl) << nl.error().text;
    auto got = c.list(**nl);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, (std::vector<int>{2, 3, 4}));
    // One request for the interrupted run and one for the repeat, so opening the client sends
    // nothing and a clean answer is not asked for again.
    EXPECT_EQ(kernel->requests.size(), 2u);

    // A later listing starts from nothing as well.
    kernel->runs.push_back({{c.record(5)}, false});
    auto again = c.list(**nl);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, (std::vector<int>{5}));
  }
}

TEST(DumpTest, DumpThatKeepsBeingInterruptedFails) {
  auto kernel = std::make_shared<ScriptedKernel>();
  // As many interrupted runs as attempts are expected. A fifth attempt would fail for want of an
  // answer but still be recorded, so the count below tells giving up in time from running out of
  // script.
  for (int i = 0; i < 4; ++i) kernel->runs.push_back({{LinkRecord(2)}, true});
  auto nl = LibnlNetlink::OpenOver(kernel);
  ASSERT_TRUE(nl) << nl.error().text;
  auto links = (*nl)->ListLinks();
  ASSERT_FALSE(links) << "an inconsistent listing is never returned";
  EXPECT_FALSE(links.error().text.empty());
  EXPECT_EQ(kernel->requests.size(), 4u) << "a bounded number of attempts";

  // The socket stays usable for the next listing.
  kernel->runs.push_back({{LinkRecord(3)}, false});
  kernel->requests.clear();
  auto next = (*nl)->ListLinks();
  ASSERT_TRUE(next) << next.error().text;
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].name, "eth3");
}

// Walks the attributes of one level.
std::map<uint16_t, std::vector<uint8_t>> Attrs(const uint8_t* p, size_t len) {
  std::map<uint16_t, std::vector<uint8_t>> out;
  size_t off = 0;
  while (off + NLA_HDRLEN <= len) {
    const auto* a = reinterpret_cast<const nlattr*>(p + off);
    // Stops at a length that is too small or runs past the end, keeping what was read so far.
    // Without the lower bound, a length of 0 would never move the offset on and the loop would not
    // end.
    if (a->nla_len < NLA_HDRLEN || off + a->nla_len > len) break;
    // The mask strips the nested flag from the type, so nested attributes are found under their
    // plain number whether or not the sender set it. If a type occurs twice, the later one stays.
    out[a->nla_type & NLA_TYPE_MASK] =
        std::vector<uint8_t>(p + off + NLA_HDRLEN, p + off + a->nla_len);
    // Steps over the padding too: an attribute of length 9 moves the offset by 12.
    off += NLA_ALIGN(a->nla_len);
  }
  return out;
}

// A link request taken apart by nesting level: the top-level attributes, those inside the link
// info, and those inside its kind-specific data. A level missing from the message leaves its map
// empty.
struct Request {
  nlmsghdr hdr;
  ifinfomsg ifi;
  std::map<uint16_t, std::vector<uint8_t>> attrs, info, data;
};

// Expects a complete link request, since the fixed headers are copied and the attribute length is
// worked out without checks. Attributes start at offset 32 and are copied out, so the result does
// not depend on the input buffer.
Request Decode(const std::vector<uint8_t>& b) {
  Request r{};
  std::memcpy(&r.hdr, b.data(), sizeof r.hdr);
  std::memcpy(&r.ifi, b.data() + NLMSG_HDRLEN, sizeof r.ifi);
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  r.attrs = Attrs(b.data() + at, r.hdr.nlmsg_len - at);
  if (r.attrs.count(IFLA_LINKINFO)) {
    auto& li = r.attrs[IFLA_LINKINFO];
    r.info = Attrs(li.data(), li.size());
    if (r.info.count(IFLA_INFO_DATA)) r.data = Attrs(r.info[IFLA_INFO_DATA].data(), r.info[IFLA_INFO_DATA].size());
  }
  return r;
}

// Ends at the first NUL, or takes all the bytes if there is none, so it works with and without a
// terminator.
std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), std::find(v.begin(), v.end(), 0)); }
template <class T>
T As(const std::vector<uint8_t>& v) {
  // Starts from zero and copies at most the bytes present, so an absent attribute, which the map
  // lookup turns into an empty one, reads as 0.
  T x{};
  std::memcpy(&x, v.data(), std::min(sizeof x, v.size()));
  return x;
}

// This kernel has no 802.1Q module, so the VLAN path is checked on the
// request it sends: a create-exclusive RTM_NEWLINK carrying name, parent,
// kind "vlan", the id and the tag protocol in network byte order.
TEST(DeviceRequestTest, VlanRequest) {
  struct Case {
    VlanParams params;
    // Written as a plain number and compared byte by byte below: 0x88a8 must appear as 0x88 and
    // then 0xa8, whatever the byte order of the host.
    uint16_t wireProto;
  };
  const Case cases[] = {
      {{"wan3", 2, 100, VLAN_PROTO_8021Q, ""}, 0x8100},
      {{"wan4.s", 5, 4094, VLAN_PROTO_8021AD, "02:aa:bb:cc:dd:ee"}, 0x88a8},
  };
  for (const auto& c : cases) {
    auto b = BuildVlanRequest(c.params);
    ASSERT_TRUE(b) << b.error().text;
    Request r = Decode(*b);
    EXPECT_EQ(r.hdr.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(r.hdr.nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL), NLM_F_CREATE | NLM_F_EXCL);
    // The stated length must cover the entire buffer, so the request is one message with nothing
    // behind it.
    EXPECT_EQ(r.hdr.nlmsg_len, b->size());
    EXPECT_EQ(AsString(r.attrs[IFLA_IFNAME]), c.params.name);
    EXPECT_EQ(As<uint32_t>(r.attrs[IFLA_LINK]), static_cast<uint32_t>(c.params.parentIndex));
    EXPECT_EQ(AsString(r.info[IFLA_INFO_KIND]), "vlan");
    EXPECT_EQ(As<uint16_t>(r.data[IFLA_VLAN_ID]), c.params.vlanId);
    // Stops the test before the two bytes are indexed, should the attribute be missing.
    ASSERT_EQ(r.data[IFLA_VLAN_PROTOCOL].size(), 2u);
    EXPECT_EQ(r.data[IFLA_VLAN_PROTOCOL][0], c.wireProto >> 8);
    EXPECT_EQ(r.data[IFLA_VLAN_PROTOCOL][1], c.wireProto & 0xff);
    // With no MAC requested the attribute has to be absent altogether, not present and empty.
    // Otherwise its bytes are formatted back and must give the text that was asked for.
    if (c.params.mac.empty()) {
      EXPECT_EQ(r.attrs.count(IFLA_ADDRESS), 0u);
    } else {
      auto mac = r.attrs[IFLA_ADDRESS];
      EXPECT_EQ(FormatMac(mac.data(), mac.size()), c.params.mac);
    }
  }
}

TEST(DeviceRequestTest, MacvlanRequest) {
  struct Case {
    const char* mode;
    uint32_t wire;
  };
  const Case cases[] = {{"private", MACVLAN_MODE_PRIVATE},
                        {"vepa", MACVLAN_MODE_VEPA},
                        {"bridge", MACVLAN_MODE_BRIDGE},
                        {"passthru", MACVLAN_MODE_PASSTHRU},
                        {"source", MACVLAN_MODE_SOURCE}};
  for (const auto& c : cases) {
    auto b = BuildMacvlanRequest({"wan9", 4, c.mode, "02:00:00:00:00:09"});
    ASSERT_TRUE(b) << c.mode << ": " << b.error().text;
    Request r = Decode(*b);
    EXPECT_EQ(AsString(r.attrs[IFLA_IFNAME]), "wan9");
    EXPECT_EQ(As<uint32_t>(r.attrs[IFLA_LINK]), 4u);
    EXPECT_EQ(AsString(r.info[IFLA_INFO_KIND]), "macvlan");
    EXPECT_EQ(As<uint32_t>(r.data[IFLA_MACVLAN_MODE]), c.wire) << c.mode;
    auto mac = r.attrs[IFLA_ADDRESS];
    EXPECT_EQ(FormatMac(mac.data(), mac.size()), "02:00:00:00:00:09");
  }
}

TEST(DeviceRequestTest, RejectsBadParamsBeforeTheKernel) {
  // Each row breaks one rule: id 0 or 4095 (usable ids run from 1 to 4094), parent 0, an empty
  // name, a slash, a name of 16 characters where 15 fit beside the NUL, a tag protocol other than
  // the two accepted above, and a MAC cut short.
  const VlanParams badVlans[] = {
      {"wan3", 2, 0},     {"wan3", 2, 4095},  {"wan3", 0, 10},          {"", 2, 10},
      {"a/b", 2, 10},     {"abcdefghijklmnop", 2, 10},                  {"wan3", 2, 10, 0x9100},
      {"wan3", 2, 10, VLAN_PROTO_8021Q, "02:00"},
  };
  for (const auto& s : badVlans) {
    auto b = BuildVlanRequest(s);
    ASSERT_FALSE(b) << s.name << " " << s.vlanId;
    EXPECT_FALSE(b.error().text.empty());
  }
  // Again one fault per row: an unknown mode, an empty mode, which is not replaced by a default, a
  // negative parent, a space in the name, and a MAC with letters that are not hex digits.
  const MacvlanParams badMacvlans[] = {
      {"wan9", 4, "bridged"}, {"wan9", 4, ""}, {"wan9", -1, "bridge"}, {"wan 9", 4, "bridge"},
      {"wan9", 4, "bridge", "zz:00:00:00:00:00"},
  };
  for (const auto& s : badMacvlans) EXPECT_FALSE(BuildMacvlanRequest(s)) << s.name << " " << s.mode;
}

}  // namespace
}  // namespace qel::netlink
