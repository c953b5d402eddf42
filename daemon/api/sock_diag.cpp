/*
 * Finds the uid that owns the client end of a TCP connection by asking the Linux kernel over a
 * netlink sock_diag socket. SockDiagPeerUid builds a request, sends it and passes each received
 * datagram to the parser until one settles the question. Builder and parser both bring addresses
 * into one 16-byte form, so IPv4 and IPv4-mapped IPv6 compare equal. The same endpoints and
 * sequence number must go to both, since the parser uses them to recognise its answer. IsLoopback
 * and EndpointText work on a socket address alone and need no kernel query.
 */
#include "api/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qel::api {
namespace {

// An address in its 16-byte IPv6 form (IPv4 as ::ffff:a.b.c.d) and its
// port in network order.
struct Endpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;  // network order
  bool v4 = false;    // IPv4 or IPv4-mapped
};

// Port and address bytes are copied without swapping, because the diag structures also hold them
// in network order. Any family other than IPv4 or IPv6 gives nullopt, which callers must check.
std::optional<Endpoint> EndpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &sin->sin_addr, 4);
    e.port = sin->sin_port;
    e.v4 = true;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.addr.data(), &sin6->sin6_addr, 16);
    e.port = sin6->sin6_port;
    e.v4 = IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr);
    return e;
  }
  return std::nullopt;
}

// The address of a diag socket id in 16-byte form.
std::array<uint8_t, 16> DiagAddr(const uint32_t (&a)[4], uint8_t family) {
  std::array<uint8_t, 16> out{};
  if (family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a[0], 4);
  } else {
    std::memcpy(out.data(), a, 16);
  }
  return out;
}

// The first letter is lowered so the text reads on after a prefix, as in "sock_diag: send:
// connection refused".
std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// The wire layout of the message: the netlink header is 16 bytes, already aligned, so the body
// starts exactly where the payload is expected.
struct Request {
  nlmsghdr nh;
  inet_diag_req_v2 req;
};

}  // namespace

bool IsLoopback(const sockaddr_storage& addr) {
  auto e = EndpointOf(addr);
  if (!e) return false;
  if (e->v4) return e->addr[12] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e->addr == one;
}

std::string EndpointText(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sin->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(sin6->sin6_port));
  }
  return fmt::format("(family {})", addr.ss_family);
}

std::vector<uint8_t> BuildPeerSocketRequest(const TcpEndpoints& ep, uint32_t seq) {
  auto local = EndpointOf(ep.local);
  auto peer = EndpointOf(ep.peer);
  // An empty vector is the signal for an unsupported family; SockDiagPeerUid turns it into an
  // error before opening a socket.
  if (!local || !peer) return {};
  Request r{};
  r.nh.nlmsg_len = sizeof r;
  r.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nh.nlmsg_flags = NLM_F_REQUEST;
  r.nh.nlmsg_seq = seq;
  r.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set so that the request excludes no state; unsuitable ones are sorted out
  // in the parser.
  r.req.idiag_states = ~0u;
  // The client's socket: its own end is our peer, its remote end is us.
  r.req.id.idiag_sport = peer->port;
  r.req.id.idiag_dport = local->port;
  r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer->v4 && local->v4) {
    // An IPv4 client seen through a dual-stack listener: the kernel keeps
    // such connections in its IPv4 tables, whatever family the client used.
    r.req.sdiag_family = AF_INET;
    std::memcpy(&r.req.id.idiag_src[0], peer->addr.data() + 12, 4);
    std::memcpy(&r.req.id.idiag_dst[0], local->addr.data() + 12, 4);
  } else {
    r.req.sdiag_family = AF_INET6;
    std::memcpy(r.req.id.idiag_src, peer->addr.data(), 16);
    std::memcpy(r.req.id.idiag_dst, local->addr.data(), 16);
  }
  std::vector<uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

// Has three outcomes: a uid when the exact socket has an owner, an empty optional when the kernel
// answered but no owner can be named, and an error when the reply is malformed, reports a failure
// or holds no answer.
Result<std::optional<uint32_t>> ParsePeerSocketReply(const uint8_t* data, size_t len, const TcpEndpoints& ep,
                                                     uint32_t seq) {
  auto local = EndpointOf(ep.local);
  auto peer = EndpointOf(ep.peer);
  if (!local || !peer) return Fail("sock_diag: not an IPv4 or IPv6 connection");
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= len) {
    nlmsghdr nh;
    std::memcpy(&nh, data + off, sizeof nh);
    // Rejecting lengths below the header size also guarantees that the offset advances on each
    // pass, so a zero length cannot loop forever.
    if (nh.nlmsg_len < sizeof(nlmsghdr) || off + nh.nlmsg_len > len) return Fail("sock_diag: truncated reply");
    const uint8_t* payload = data + off + NLMSG_HDRLEN;
    size_t plen = nh.nlmsg_len - std::min<size_t>(nh.nlmsg_len, NLMSG_HDRLEN);
    // Advances before any continue below, so skipped messages are stepped over. Lengths are padded
    // to 4 bytes: a 21-byte message moves the offset by 24.
    off += NLMSG_ALIGN(nh.nlmsg_len);
    if (nh.nlmsg_seq != seq) continue;  // not the answer to this request
    if (nh.nlmsg_type == NLMSG_DONE) return std::optional<uint32_t>{};
    if (nh.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err;
      if (plen < sizeof err) return Fail("sock_diag: truncated error reply");
      std::memcpy(&err, payload, sizeof err);
      if (err.error == 0) continue;  // an acknowledgement
      // The kernel found no such socket, which is a valid answer and not a failure. Netlink
      // carries errors as negative errno values.
      if (err.error == -ENOENT) return std::optional<uint32_t>{};
      return Fail("sock_diag: " + ErrnoText(-err.error));
    }
    if (nh.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg m;
    if (plen < sizeof m) return Fail("sock_diag: truncated socket record");
    std::memcpy(&m, payload, sizeof m);
    if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return Fail("sock_diag: unexpected family");
    // The exact socket asked for; a lookup that fell back to a listening
    // socket of the same address and port does not count.
    if (m.id.idiag_sport != peer->port || m.id.idiag_dport != local->port ||
        DiagAddr(m.id.idiag_src, m.idiag_family) != peer->addr ||
        DiagAddr(m.id.idiag_dst, m.idiag_family) != local->addr)
      return std::optional<uint32_t>{};
    // Time-wait and request sockets report uid 0 without having an owner,
    // and an orphaned socket (inode 0) has no process behind it.
    if (m.idiag_state == TCP_LISTEN || m.idiag_state == TCP_TIME_WAIT || m.idiag_state == TCP_SYN_RECV ||
        m.idiag_state == TCP_CLOSE || m.idiag_state == 12 /* TCP_NEW_SYN_RECV */ || m.idiag_inode == 0)
      return std::optional<uint32_t>{};
    return std::optional<uint32_t>{m.idiag_uid};
  }
  // SockDiagPeerUid compares against this exact text to decide whether to keep receiving, so the
  // two strings must change together.
  return Fail("sock_diag: no answer");
}

Result<std::optional<uint32_t>> SockDiagPeerUid(const TcpEndpoints& ep) {
  // Shared by all threads; the atomic increment gives concurrent calls different numbers.
  static std::atomic<uint32_t> next_seq{1};
  const uint32_t seq = next_seq.fetch_add(1);
  std::vector<uint8_t> req = BuildPeerSocketRequest(ep, seq);
  if (req.empty()) return Fail("sock_diag: not an IPv4 or IPv6 connection");

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(fmt::format("sock_diag: socket: {}", ErrnoText(errno)));
  // Limits each recv to one second, so a silent kernel ends in a receive error instead of blocking
  // the caller.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("sock_diag: send: {}", ErrnoText(e)));
  }
  // Aligned for a netlink header at the start of the buffer.
  alignas(nlmsghdr) uint8_t buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("sock_diag: receive: {}", ErrnoText(e)));
    }
    auto r = ParsePeerSocketReply(buf, static_cast<size_t>(n), ep, seq);
    // A datagram holding only other sequence numbers: wait for ours.
    if (!r && r.error().text == "sock_diag: no answer") continue;
    ::close(fd);
    return r;
  }
}

}  // namespace qel::api
