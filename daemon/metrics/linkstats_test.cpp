/*
 * Tests the dump parser on replies built byte by byte, and the reader once on the real kernel.
 * DumpBuilder chains messages and attributes into one buffer and fills in each message length when
 * the message ends. The cases cover which links are kept, where a dump ends, kernel errors, and
 * lengths that don't fit the data.
 */
#include "metrics/linkstats.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace qel::metrics {
namespace {

// A dump reply written by hand, message by message.
class DumpBuilder {
 public:
  // Starts a message; attributes go into it until the next one.
  DumpBuilder& Message(uint16_t type) {
    // The previous message is ended first, as its length is known only now; the new header goes in
    // with length 0.
    Close();
    start_ = buf_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    Put(&h, sizeof h);
    if (type == RTM_NEWLINK) {
      ifinfomsg i{};
      Put(&i, sizeof i);
    }
    return *this;
  }
  // Leaves the message open like Message does, so the next call or Bytes closes it. The kernel's
  // convention is a negative number, such as -EPERM.
  DumpBuilder& Error(int err) {
    Close();
    start_ = buf_.size();
    nlmsghdr h{};
    h.nlmsg_type = NLMSG_ERROR;
    Put(&h, sizeof h);
    nlmsgerr e{};
    e.error = err;
    Put(&e, sizeof e);
    return *this;
  }
  DumpBuilder& Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    // The length covers the header and the data but not the padding, as the parser expects.
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    Put(&a, sizeof a);
    Put(data, len);
    Pad();
    return *this;
  }
  // The extra byte is the terminating NUL, which the kernel sends too.
  DumpBuilder& Name(const std::string& n) { return Attr(IFLA_IFNAME, n.c_str(), n.size() + 1); }
  DumpBuilder& Stats64(uint64_t rxb, uint64_t txb, uint64_t rxp, uint64_t txp) {
    rtnl_link_stats64 s{};
    s.rx_bytes = rxb;
    s.tx_bytes = txb;
    s.rx_packets = rxp;
    s.tx_packets = txp;
    return Attr(IFLA_STATS64, &s, sizeof s);
  }
  DumpBuilder& Stats32(uint32_t rxb, uint32_t txb, uint32_t rxp, uint32_t txp) {
    rtnl_link_stats s{};
    s.rx_bytes = rxb;
    s.tx_bytes = txb;
    s.rx_packets = rxp;
    s.tx_packets = txp;
    return Attr(IFLA_STATS, &s, sizeof s);
  }
  std::vector<uint8_t> Bytes() {
    Close();
    return buf_;
  }

 private:
  void Put(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void Pad() { buf_.resize(NLMSG_ALIGN(buf_.size())); }
  // Writes the length over the start of the header, where nlmsg_len is the first field. It is
  // measured before padding. SIZE_MAX in start_ means no message is open, which makes a repeated
  // call harmless.
  void Close() {
    if (start_ == SIZE_MAX) return;
    uint32_t len = static_cast<uint32_t>(buf_.size() - start_);
    std::memcpy(buf_.data() + start_, &len, sizeof len);
    Pad();
    start_ = SIZE_MAX;
  }
  std::vector<uint8_t> buf_;
  size_t start_ = SIZE_MAX;
};

// Two of the five links survive: one has no name, one has no statistics, and one stands after
// NLMSG_DONE, where the parse stops. The first has its 32-bit block ahead of the 64-bit one, so it
// checks the overwriting; ppp2 checks the fallback.
TEST(LinkDump, LinksWithNameAndStatisticsUntilDone) {
  const uint64_t big = 5'000'000'000ull;  // past 32 bits
  auto bytes = DumpBuilder()
                   .Message(RTM_NEWLINK).Name("wan1").Stats32(1, 2, 3, 4).Stats64(big, 20, 30, 40)
                   .Message(RTM_NEWLINK).Stats64(1, 1, 1, 1)  // no name
                   .Message(RTM_NEWLINK).Name("ppp2").Stats32(100, 200, 3, 4)
                   .Message(RTM_NEWLINK).Name("nostats")
                   .Message(NLMSG_DONE)
                   .Message(RTM_NEWLINK).Name("after-done").Stats32(1, 1, 1, 1)
                   .Bytes();
  std::vector<LinkStats> links;
  bool done = false;
  ASSERT_TRUE(ParseLinkDump(bytes, links, done));
  EXPECT_TRUE(done);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Device, "wan1");
  EXPECT_EQ(links[0].RxBytes, big) << "the 64-bit block wins over the 32-bit one";
  EXPECT_EQ(links[0].TxBytes, 20u);
  EXPECT_EQ(links[0].RxPackets, 30u);
  EXPECT_EQ(links[0].TxPackets, 40u);
  EXPECT_EQ(links[1].Device, "ppp2");
  EXPECT_EQ(links[1].RxBytes, 100u);
  EXPECT_EQ(links[1].TxBytes, 200u);
}

TEST(LinkDump, PartsOfADumpErrorsAndBrokenMessages) {
  std::vector<LinkStats> links;
  bool done = false;
  auto part = DumpBuilder().Message(RTM_NEWLINK).Name("eth0").Stats64(1, 2, 3, 4).Bytes();
  ASSERT_TRUE(ParseLinkDump(part, links, done));
  // Without NLMSG_DONE the parse succeeds but leaves done alone, which tells the reader to receive
  // again.
  EXPECT_FALSE(done) << "more to come";
  EXPECT_EQ(links.size(), 1u);

  auto err = DumpBuilder().Error(-EPERM).Bytes();
  auto r = ParseLinkDump(err, links, done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "link dump: Operation not permitted");

  // A message that claims more than the buffer holds, and attributes that
  // run past their message: nothing is read past the end.
  auto whole = DumpBuilder().Message(RTM_NEWLINK).Name("eth1").Stats64(5, 6, 7, 8).Bytes();
  // Every shorter length is tried. Below the header size the parse succeeds with nothing found;
  // from there on it fails, as the message claims more than is left. Both are right, so the result
  // is ignored, and only the absence of links and of done counts.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    std::vector<uint8_t> shorter(whole.begin(), whole.begin() + static_cast<long>(cut));
    std::vector<LinkStats> none;
    bool d = false;
    (void)ParseLinkDump(shorter, none, d);
    EXPECT_TRUE(none.empty()) << cut;
    EXPECT_FALSE(d);
  }
  auto badAttr = whole;
  // The name attribute's length now runs past the message.
  rtattr a;
  // The name is the first attribute, right behind the two headers.
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  std::memcpy(&a, badAttr.data() + at, sizeof a);
  // That is 65520 bytes, far more than the message has. The parser gives up on its attributes
  // before reaching the statistics, so the link has neither and is left out, yet the parse itself
  // succeeds.
  a.rta_len = 0xfff0;
  std::memcpy(badAttr.data() + at, &a, sizeof a);
  std::vector<LinkStats> none;
  ASSERT_TRUE(ParseLinkDump(badAttr, none, done));
  EXPECT_TRUE(none.empty());
}

// Needs a kernel that allows a netlink route socket and shows a device named lo.
TEST(LinkDump, ReadsTheLoopbackOfThisHost) {
  auto links = ReadLinkStats();
  ASSERT_TRUE(links) << links.error().text;
  bool lo = false;
  for (const auto& l : *links) lo = lo || l.Device == "lo";
  EXPECT_TRUE(lo);
}

}  // namespace
}  // namespace qel::metrics
