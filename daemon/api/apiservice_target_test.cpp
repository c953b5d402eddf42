/*
 * Checks the parts of the control API that can be tested without calling Start: request target
 * parsing, the JSON envelope, routing, the decision about TCP clients, and the netlink messages
 * that find a client's uid. Most tests walk a table of cases and name the failing one. Addr and
 * Conn turn text into socket addresses for the later tests. BuildPeerSocketRequest's bytes are
 * checked first and then reused by Record to forge kernel answers, which Reply packs into a buffer
 * for ParsePeerSocketReply. A wrong request layout would therefore also spoil the reply test.
 */
#include "api/apiservice.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

#include <gtest/gtest.h>

#include "api/sock_diag.h"

namespace qel::api {
namespace {

// Splitting has to come before decoding: in "dev%20ice=ppp0%26device%3Devil" the escaped '&' and
// '=' stay inside the one value "ppp0&device=evil" and add no second parameter. Only the first '='
// of a pair separates, so "c=x=y" gives "x=y". Empty pieces between '&' add nothing, and an
// absolute URL without a path gives "/".
TEST(ParseRequestTarget, PathAndFirstValuePerName) {
  struct Case {
    std::string raw;
    std::string path;
    Query query;
  } cases[] = {
      {"/version", "/version", {}},
      {"/hostnet/ppp_ipup?device=ppp1&device=ppp2", "/hostnet/ppp_ipup", {{"device", "ppp1"}}},
      {"/x?device", "/x", {{"device", ""}}},
      {"/x?device=&other=1", "/x", {{"device", ""}, {"other", "1"}}},
      {"/x?device&device=ppp2", "/x", {{"device", ""}}},
      {"/x?a=1+2&b=%2F%3d&c=x=y", "/x", {{"a", "1 2"}, {"b", "/="}, {"c", "x=y"}}},
      {"/x?dev%20ice=ppp0%26device%3Devil", "/x", {{"dev ice", "ppp0&device=evil"}}},
      {"/x?&&a=1&", "/x", {{"a", "1"}}},
      {"/x?", "/x", {}},
      {"/a%2Fb+c", "/a/b+c", {}},  // '+' is a blank only in the query
      {"http://localhost/hostnet/ppp_ipdown?device=ppp3", "/hostnet/ppp_ipdown", {{"device", "ppp3"}}},
      {"http://localhost", "/", {}},
  };
  for (auto& c : cases) {
    auto got = ParseRequestTarget(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().text;
    EXPECT_EQ(got->path, c.path) << c.raw;
    EXPECT_EQ(got->query, c.query) << c.raw;
  }
}

// The error quotes at most three characters from the '%' on, fewer when the input ends first:
// "/ver%g1sion" reports "%g1", "ppp1%" reports just "%". Paths, names and values are held to the
// same rule.
TEST(ParseRequestTarget, RefusesBadEscapesAndSemicolons) {
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {"/x?device=%zz", "invalid URL escape \"%zz\""},
      {"/x?device=ppp1%", "invalid URL escape \"%\""},
      {"/x?%4", "invalid URL escape \"%4\""},
      {"/ver%g1sion", "invalid URL escape \"%g1\""},
      {"/x?a=1;b=2", "invalid semicolon separator in query"},
  };
  for (auto& c : cases) {
    auto got = ParseRequestTarget(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().text, c.error) << c.raw;
  }
}

// An absent Data drops the key, while a JSON null is a value and is sent as "data":null. Keys of a
// plain nlohmann::json object come out sorted, so b, a is written as a, b. The byte 0xff is not
// valid UTF-8 and must become U+FFFD (ef bf bd) instead of making the dump throw.
TEST(SimpleResponse, CompactEnvelopeLeavesOutEmptyParts) {
  struct Case {
    SimpleResponse r;
    std::string want;
  } cases[] = {
      {{0, "", std::nullopt}, R"({"code":0})"},
      {{-1, "bad operation", std::nullopt}, R"({"code":-1,"message":"bad operation"})"},
      {{0, "", nlohmann::json("0.7.9")}, R"({"code":0,"data":"0.7.9"})"},
      {{0, "", nlohmann::json(nullptr)}, R"({"code":0,"data":null})"},
      {{3, "note", nlohmann::json{{"b", 1}, {"a", {1, 2}}}}, R"({"code":3,"message":"note","data":{"a":[1,2],"b":1}})"},
      {{-1, "bad \xff byte", std::nullopt}, "{\"code\":-1,\"message\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (auto& c : cases) EXPECT_EQ(c.r.ToJson(), c.want);
}

// Handle is called directly on a service that is never started, so the socket path need not exist.
// Paths match byte for byte: a trailing slash, other case or a missing leading slash gives 404
// with an empty body.
TEST(ApiServiceHandle, StatusEnvelopeAndExactRouting) {
  ApiService svc(":0", "/nonexistent/never-started.sock");
  svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  // An error overrides the response's own code and message but keeps its data: 7 and "replaced"
  // are set here, yet the answer carries -1, "bad operation" and {"kept":true}.
  svc.RegisterSimpleHandler("/fail", [](const Request&) {
    Reply r = Reply::Failed("bad operation");
    r.response.Data = nlohmann::json{{"kept", true}};
    r.response.Message = "replaced";
    r.response.Code = 7;
    return r;
  });
  // The return type must be spelled out: a body that only throws would deduce void, which does not
  // convert to Handler. The exception has to end as a 500 with its text, not leave Handle.
  svc.RegisterSimpleHandler("/throw", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/version", 200, R"({"code":0,"data":"0.7.9"})"},
      {"/fail", 500, R"({"code":-1,"message":"bad operation","data":{"kept":true}})"},
      {"/throw", 500, R"({"code":-1,"message":"boom"})"},
      {"/version/", 404, ""},
      {"/VERSION", 404, ""},
      {"version", 404, ""},
      {"", 404, ""},
  };
  for (auto& c : cases) {
    auto [status, body] = svc.Handle(Request{c.path, "GET", {}, ""});
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
}

sockaddr_storage Addr(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &sin->sin_addr), 1) << ip;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr), 1) << ip;
  }
  return ss;
}

// The server's end comes first and the client's second, as seen from the accepted connection.
TcpEndpoints Conn(const std::string& local, uint16_t lport, const std::string& peer, uint16_t pport) {
  return TcpEndpoints{Addr(local, lport), Addr(peer, pport)};
}

TEST(CheckTcpPeer, LocalClientsMustBeRootOthersAreServed) {
  using Owner = Result<std::optional<uint32_t>>;
  // Three lookup outcomes must stay apart: a uid, which may be 0, a successful lookup that found
  // no socket (none), and a lookup that failed (broken). Reading none as uid 0 would make an
  // unowned socket root's.
  const Owner root = std::optional<uint32_t>(0u), nobody = std::optional<uint32_t>(65534u), none = std::nullopt;
  const Owner broken = Fail("sock_diag: permission denied");
  struct Case {
    std::string peer;
    Owner owner;
    bool allowed;
    std::string reason;  // part of the message
  } cases[] = {
      {"127.0.0.1", root, true, ""},
      {"127.0.0.1", nobody, false, "serves only root on this host (the client's socket belongs to uid 65534)"},
      {"127.3.2.1", nobody, false, "uid 65534"},
      {"127.0.0.1", none, false, "the local client's socket is not open on this host"},
      {"127.0.0.1", broken, false, "can not check the owner of the local client: sock_diag: permission denied"},
      {"::1", root, true, ""},
      {"::1", nobody, false, "uid 65534"},
      {"::1", none, false, "not open on this host"},
      {"::ffff:127.0.0.1", nobody, false, "uid 65534"},
      {"::ffff:127.0.0.1", root, true, ""},
      // Elsewhere: served, unless the socket turns out to be on this host.
      {"10.1.2.3", none, true, ""},
      {"10.1.2.3", broken, true, ""},
      {"10.1.2.3", nobody, false, "uid 65534"},
      {"10.1.2.3", root, true, ""},
      {"2001:db8::7", none, true, ""},
      {"::ffff:10.1.2.3", none, true, ""},
      {"::2", none, true, ""},
  };
  for (auto& c : cases) {
    TcpEndpoints seen;
    PeerUidLookup lookup = [&](const TcpEndpoints& ep) {
      seen = ep;
      return c.owner;
    };
    auto ep = Conn(c.peer.find(':') == std::string::npos ? "127.0.0.1" : "::1", 5679, c.peer, 40000);
    PeerVerdict v = CheckTcpPeer(ep, lookup);
    EXPECT_EQ(v.Allowed, c.allowed) << c.peer;
    if (c.allowed) {
      EXPECT_EQ(v.Reason, "") << c.peer;
    } else {
      EXPECT_TRUE(v.Reason.starts_with("permission denied: ")) << v.Reason;
      EXPECT_NE(v.Reason.find(c.reason), std::string::npos) << c.peer << ": " << v.Reason;
    }
    EXPECT_EQ(EndpointText(seen.peer), EndpointText(ep.peer)) << "the lookup gets the connection as accepted";
  }
  // No lookup at all: loopback refused.
  EXPECT_FALSE(CheckTcpPeer(Conn("127.0.0.1", 5679, "127.0.0.1", 1), PeerUidLookup{}).Allowed);
}

TEST(SockDiag, LoopbackAndEndpointText) {
  struct Case {
    std::string ip;
    bool loopback;
    std::string text;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1:80"},   {"127.255.0.9", true, "127.255.0.9:80"},
      {"128.0.0.1", false, "128.0.0.1:80"},  {"10.0.0.1", false, "10.0.0.1:80"},
      {"::1", true, "[::1]:80"},             {"::", false, "[::]:80"},
      {"::ffff:127.0.0.2", true, "[::ffff:127.0.0.2]:80"}, {"::ffff:10.0.0.1", false, "[::ffff:10.0.0.1]:80"},
      {"fe80::1", false, "[fe80::1]:80"},
  };
  for (auto& c : cases) {
    auto a = Addr(c.ip, 80);
    EXPECT_EQ(IsLoopback(a), c.loopback) << c.ip;
    EXPECT_EQ(EndpointText(a), c.text);
  }
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_FALSE(IsLoopback(unix_addr));
}

// Mirrors the message on the wire: the 16-byte header is followed directly by the request, with no
// padding between them, so the bytes can be copied over the struct as a whole.
struct DiagRequest {
  nlmsghdr nh;
  inet_diag_req_v2 req;
};

// The question is put from the client's side, so the ends swap: for a connection accepted on port
// 5679 from 40001, the source port is 40001 and the destination 5679. Mapped addresses are asked
// about as AF_INET.
TEST(SockDiag, RequestAsksForTheClientsSocket) {
  struct Case {
    TcpEndpoints ep;
    int family;
    std::string src, dst;  // the client's own end, then ours
  } cases[] = {
      {Conn("127.0.0.1", 5679, "127.0.0.9", 40001), AF_INET, "127.0.0.9", "127.0.0.1"},
      {Conn("::ffff:127.0.0.1", 5679, "::ffff:127.0.0.9", 40001), AF_INET, "127.0.0.9", "127.0.0.1"},
      {Conn("::1", 5679, "::1", 40001), AF_INET6, "::1", "::1"},
      {Conn("2001:db8::1", 5679, "2001:db8::2", 40001), AF_INET6, "2001:db8::2", "2001:db8::1"},
  };
  for (auto& c : cases) {
    auto bytes = BuildPeerSocketRequest(c.ep, 77);
    // Must stop the test on a mismatch, because the copy below reads a full DiagRequest from the
    // buffer.
    ASSERT_EQ(bytes.size(), sizeof(DiagRequest));
    DiagRequest r;
    std::memcpy(&r, bytes.data(), sizeof r);
    EXPECT_EQ(r.nh.nlmsg_len, sizeof r);
    EXPECT_EQ(r.nh.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(r.nh.nlmsg_flags, NLM_F_REQUEST) << "one socket, not a dump";
    EXPECT_EQ(r.nh.nlmsg_seq, 77u);
    EXPECT_EQ(r.req.sdiag_family, c.family);
    EXPECT_EQ(r.req.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(ntohs(r.req.id.idiag_sport), 40001);
    EXPECT_EQ(ntohs(r.req.id.idiag_dport), 5679);
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    ::inet_ntop(c.family, r.req.id.idiag_src, src, sizeof src);
    ::inet_ntop(c.family, r.req.id.idiag_dst, dst, sizeof dst);
    EXPECT_EQ(src, c.src);
    EXPECT_EQ(dst, c.dst);
    // The client's cookie is unknown at this point; any other value would make the kernel compare
    // it with the socket's own and reject the match.
    EXPECT_EQ(r.req.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  }
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_TRUE(BuildPeerSocketRequest(TcpEndpoints{unix_addr, unix_addr}, 1).empty());
}

// A reply of the kernel: netlink messages one after the other.
struct Reply {
  // From here on the plain name Reply means this struct and hides the API's Reply within the
  // unnamed namespace.
  std::vector<uint8_t> bytes;
  void Add(uint16_t type, uint32_t seq, const void* payload, size_t len) {
    nlmsghdr nh{};
    // The length counts header and payload without the trailing padding, while the buffer grows to
    // the aligned size so that the next message starts where a netlink reader expects it.
    nh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
    nh.nlmsg_type = type;
    nh.nlmsg_seq = seq;
    size_t at = bytes.size();
    bytes.resize(at + NLMSG_ALIGN(nh.nlmsg_len));
    std::memcpy(bytes.data() + at, &nh, sizeof nh);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, payload, len);
  }
  // The kernel sends errno values negated; 0 makes the message an acknowledgement.
  void Error(uint32_t seq, int err) {
    nlmsgerr e{};
    e.error = err;
    Add(NLMSG_ERROR, seq, &e, sizeof e);
  }
};

// Takes the socket id from a built request, which already has the client's end as source and ports
// in network order. ep must be an IP connection, as the request is empty for other families. The
// cookie is changed because a real answer carries the socket's own, so the parser must not demand
// the one it sent.
inet_diag_msg Record(const TcpEndpoints& ep, uint8_t state, uint32_t uid, uint32_t inode) {
  auto bytes = BuildPeerSocketRequest(ep, 1);
  DiagRequest r;
  std::memcpy(&r, bytes.data(), sizeof r);
  inet_diag_msg m{};
  m.idiag_family = r.req.sdiag_family;
  m.idiag_state = state;
  m.id = r.req.id;
  m.id.idiag_cookie[0] = 42;
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  return m;
}

// The inode tells an owned socket from an orphan: TCP_FIN_WAIT2 with inode 9 yields uid 0, but
// with inode 0 it yields no owner, although both records report uid 0.
TEST(SockDiag, ReplyGivesTheOwnerOfAnOpenConnectedSocketOnly) {
  const auto ep4 = Conn("127.0.0.1", 5679, "127.0.0.9", 40001);
  const auto ep6 = Conn("::1", 5679, "::1", 40002);
  using Owner = std::optional<uint32_t>;
  auto rec = [](const TcpEndpoints& ep, uint8_t state, uint32_t uid, uint32_t inode) {
    Reply r;
    auto m = Record(ep, state, uid, inode);
    r.Add(SOCK_DIAG_BY_FAMILY, 5, &m, sizeof m);
    return r;
  };
  Reply v6_of_v4;  // a dual-stack client socket answers an IPv4 question in IPv6 form
  {
    // Record reduces mapped addresses to IPv4, so the family and both addresses are put back into
    // IPv6 form by hand.
    auto m = Record(Conn("::ffff:127.0.0.1", 5679, "::ffff:127.0.0.9", 40001), TCP_ESTABLISHED, 1000, 9);
    m.idiag_family = AF_INET6;
    in6_addr a;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.9", &a);
    std::memcpy(m.id.idiag_src, &a, 16);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a);
    std::memcpy(m.id.idiag_dst, &a, 16);
    v6_of_v4.Add(SOCK_DIAG_BY_FAMILY, 5, &m, sizeof m);
  }
  // Reports uid 0 for client port 40009 instead of 40001; accepting it would pass off another
  // connection's root owner as this client's.
  Reply other_port = rec(Conn("127.0.0.1", 5679, "127.0.0.9", 40009), TCP_ESTABLISHED, 0, 9);
  Reply listener;
  {
    // A listener has no remote end, hence the zeroed destination. Uid 0 and a live inode are kept
    // so that ownership alone cannot rule it out.
    auto m = Record(ep4, TCP_LISTEN, 0, 9);
    std::memset(m.id.idiag_dst, 0, sizeof m.id.idiag_dst);
    m.id.idiag_dport = 0;
    listener.Add(SOCK_DIAG_BY_FAMILY, 5, &m, sizeof m);
  }
  Reply enoent, eperm, ack_then_record, foreign_seq, truncated;
  enoent.Error(5, -ENOENT);
  eperm.Error(5, -EPERM);
  ack_then_record.Error(5, 0);
  {
    auto m = Record(ep4, TCP_ESTABLISHED, 7, 9);
    ack_then_record.Add(SOCK_DIAG_BY_FAMILY, 5, &m, sizeof m);
    // The same good record under sequence 4, while the parser is asked for 5: it must not be used,
    // and a buffer with nothing else in it is an error, not "no owner".
    foreign_seq.Add(SOCK_DIAG_BY_FAMILY, 4, &m, sizeof m);
    // The header's length agrees with the shortened payload, so only a check of the payload
    // against the record's size can notice it.
    truncated.Add(SOCK_DIAG_BY_FAMILY, 5, &m, sizeof m - 8);
  }

  struct Case {
    const char* name;
    TcpEndpoints ep;
    Reply reply;
    // Two levels of optional: std::nullopt expects a failure, while Owner() expects success with
    // no owner found. ENOENT belongs to the second kind, EPERM to the first.
    std::optional<Owner> want;  // none: an error
  } cases[] = {
      {"established, user", ep4, rec(ep4, TCP_ESTABLISHED, 1000, 9), Owner(1000)},
      {"established, root", ep4, rec(ep4, TCP_ESTABLISHED, 0, 9), Owner(0)},
      {"half closed by its owner", ep6, rec(ep6, TCP_FIN_WAIT2, 0, 9), Owner(0)},
      {"IPv6", ep6, rec(ep6, TCP_ESTABLISHED, 65534, 9), Owner(65534)},
      {"dual-stack client", ep4, v6_of_v4, Owner(1000)},
      // Sockets that report uid 0 without anybody owning them.
      {"time-wait", ep4, rec(ep4, TCP_TIME_WAIT, 0, 0), Owner()},
      {"time-wait in fin-wait-2", ep4, rec(ep4, TCP_FIN_WAIT2, 0, 0), Owner()},
      {"orphaned", ep4, rec(ep4, TCP_FIN_WAIT1, 0, 0), Owner()},
      {"listener fallback", ep4, listener, Owner()},
      {"another connection", ep4, other_port, Owner()},
      {"no such socket", ep4, enoent, Owner()},
      {"acknowledgement first", ep4, ack_then_record, Owner(7)},
      {"kernel error", ep4, eperm, std::nullopt},
      {"other sequence only", ep4, foreign_seq, std::nullopt},
      {"truncated", ep4, truncated, std::nullopt},
  };
  for (auto& c : cases) {
    // The 5 has to match the sequence number given to the forged messages above.
    auto got = ParsePeerSocketReply(c.reply.bytes.data(), c.reply.bytes.size(), c.ep, 5);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, *c.want) << c.name;
  }
  auto err = ParsePeerSocketReply(eperm.bytes.data(), eperm.bytes.size(), ep4, 5);
  EXPECT_EQ(err.error().text, "sock_diag: operation not permitted");
}

}  // namespace
}  // namespace qel::api
