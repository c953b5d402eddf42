/*
 * Asks the kernel for all links over rtnetlink and extracts name and traffic counters from the
 * replies. ReadLinkStats sends one dump request, then passes each received buffer to ParseLinkDump
 * until that sets done. Links gather in one vector across the buffers, and one deadline covers the
 * whole exchange.
 */
#include "metrics/linkstats.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qel::metrics {
namespace {

// Copies the value out instead of casting the pointer, as the byte buffer promises no alignment
// for T.
template <class T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Result<> ParseLinkDump(std::span<const uint8_t> buf, std::vector<LinkStats>& out, bool& done) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= buf.size()) {
    auto h = Read<nlmsghdr>(buf.data() + off);
    // The length is compared with the room left, so no sum can overflow. A length below the header
    // size would otherwise let the loop stand still.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) return Fail("truncated netlink message");
    const uint8_t* body = buf.data() + off + NLMSG_HDRLEN;
    const size_t bodyLen = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN);
    if (h.nlmsg_type == NLMSG_DONE) {
      done = true;
      return {};
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      // An error number of 0 is an acknowledgement, and the parse goes on. The kernel sends errors
      // negated, so -EPERM becomes EPERM for strerror.
      int err = bodyLen >= sizeof(int) ? Read<int>(body) : -EIO;
      if (err != 0) return Fail(fmt::format("link dump: {}", std::strerror(-err)));
    } else if (h.nlmsg_type == RTM_NEWLINK && bodyLen >= NLMSG_ALIGN(sizeof(ifinfomsg))) {
      LinkStats link;
      bool stats = false, stats64 = false;
      size_t a = NLMSG_ALIGN(sizeof(ifinfomsg));
      while (a + sizeof(rtattr) <= bodyLen) {
        auto attr = Read<rtattr>(body + a);
        // A bad attribute ends only this message's attributes. The link is still kept if its name
        // and statistics came before it.
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > bodyLen - a) break;
        const uint8_t* data = body + a + RTA_LENGTH(0);
        const size_t len = attr.rta_len - RTA_LENGTH(0);
        switch (attr.rta_type) {
          case IFLA_IFNAME:
            // The name arrives with its NUL: "wan1" has rta_len 9, 4 for the header and 5 of data,
            // and strnlen cuts it to four. The next attribute starts at 12, the length rounded up
            // to 4.
            link.Device.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
            break;
          case IFLA_STATS64:
            if (len >= sizeof(rtnl_link_stats64)) {
              auto s = Read<rtnl_link_stats64>(data);
              link.RxBytes = s.rx_bytes;
              link.TxBytes = s.tx_bytes;
              link.RxPackets = s.rx_packets;
              link.TxPackets = s.tx_packets;
              stats64 = true;
            }
            break;
          case IFLA_STATS:
            // The 64-bit block wins in either order: it overwrites 32-bit values already read, and
            // once seen it keeps them out.
            if (len >= sizeof(rtnl_link_stats) && !stats64) {
              auto s = Read<rtnl_link_stats>(data);
              link.RxBytes = s.rx_bytes;
              link.TxBytes = s.tx_bytes;
              link.RxPackets = s.rx_packets;
              link.TxPackets = s.tx_packets;
              stats = true;
            }
            break;
          default: break;
        }
        a += RTA_ALIGN(attr.rta_len);
      }
      if (!link.Device.empty() && (stats || stats64)) out.push_back(std::move(link));
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return {};
}

Result<std::vector<LinkStats>> ReadLinkStats(std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(fmt::format("link dump: socket: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Fail(fmt::format("link dump: send: {}", std::strerror(errno)));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<LinkStats> out;
  std::vector<uint8_t> buf(32 * 1024);
  bool done = false;
  while (!done) {
    // Recomputed on each round, so interruptions and many small replies can't stretch the total
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("link dump: no answer in time");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Fail(rc == 0 ? std::string("link dump: no answer in time")
                                     : fmt::format("link dump: poll: {}", std::strerror(errno)));
    // Never blocks, even if poll reported data that is gone by now; EAGAIN then returns to the
    // wait under the same deadline.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(fmt::format("link dump: receive: {}", std::strerror(errno)));
    }
    if (auto r = ParseLinkDump(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), out, done); !r)
      return std::unexpected(r.error());
  }
  return out;
}

}  // namespace qel::metrics
