/*
 * Talks rtnetlink to the kernel through libnl: links, addresses, routes and policy rules become
 * requests, and the answers become plain records. The requests of one client share a socket and a
 * lock, and the kernel's own error text is kept beside the socket for the returned error. Input is
 * checked and encoded before the lock is taken; listings go through a dump that starts over when
 * the table changed underneath. Link messages are decoded by one bounds-checked parser that
 * listings, lookups and notifications share. Subscriptions stand apart: each has its own socket
 * and a thread that calls the handler.
 */
#include "netlink/libnl_netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/macvlan.h>
#include <netlink/route/link/vlan.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <span>
#include <thread>

#include "util/ifname.h"
#include "util/log.h"

namespace qel::netlink {

namespace {

const log::Logger& Log() {
  static const log::Logger logger("netlink");
  return logger;
}

// Owning handles for libnl objects.
template <class T, void (*Free)(T*)>
struct Deleter {
  // For the put functions this drops one reference and frees the object with the last one. That is
  // why an address can be released here right after a link, route or rule has taken its own
  // reference to it.
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using SockPtr = std::unique_ptr<nl_sock, Deleter<nl_sock, nl_socket_free>>;
using MsgPtr = std::unique_ptr<nl_msg, Deleter<nl_msg, nlmsg_free>>;
using AddrPtr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using RtAddrPtr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using RulePtr = std::unique_ptr<rtnl_rule, Deleter<rtnl_rule, rtnl_rule_put>>;
using CbPtr = std::unique_ptr<nl_cb, Deleter<nl_cb, nl_cb_put>>;

// Gives "" for a missing or empty address, which the records use for "not set". Four bytes of
// AF_INET and sixteen of AF_INET6 are written as an IP, and everything else as a MAC.
std::string AddrText(nl_addr* a) {
  if (!a || nl_addr_get_len(a) == 0) return "";
  const int family = nl_addr_get_family(a);
  const unsigned len = nl_addr_get_len(a);
  if ((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16))
    return FormatIp(family, nl_addr_get_binary_addr(a));
  return FormatMac(static_cast<const uint8_t*>(nl_addr_get_binary_addr(a)), len);
}

// An nl_addr of the text's family with the prefix length. family, when not
// AF_UNSPEC, must match the text's.
Result<AddrPtr> MakeIp(std::string_view text, int prefix, int family) {
  auto ip = ParseIp(text);
  if (!ip) return std::unexpected(ip.error());
  if (family != AF_UNSPEC && ip->family != family)
    return Fail(fmt::format("address {} is not of family {}", text, family));
  const int bits = static_cast<int>(ip->Size()) * 8;
  if (prefix < 0 || prefix > bits) return Fail(fmt::format("invalid prefix length {} for {}", prefix, text));
  AddrPtr a(nl_addr_build(ip->family, ip->bytes.data(), ip->Size()));
  if (!a) return Fail("out of memory");
  nl_addr_set_prefixlen(a.get(), prefix);
  return a;
}

// The unspecified address of a family with prefix length 0: the destination
// of a default route.
AddrPtr AnyAddr(int family) {
  // The buffer is large enough for both families; IPv4 uses its first 4 bytes. The result is null
  // when memory runs out, so the caller has to check it.
  const std::array<uint8_t, 16> zero{};
  AddrPtr a(nl_addr_build(family, zero.data(), family == AF_INET6 ? 16 : 4));
  if (a) nl_addr_set_prefixlen(a.get(), 0);
  return a;
}

Result<AddrPtr> MakeMac(std::string_view text) {
  auto mac = ParseMac(text);
  if (!mac) return std::unexpected(mac.error());
  AddrPtr a(nl_addr_build(AF_LLC, mac->data(), mac->size()));
  if (!a) return Fail("out of memory");
  return a;
}

struct MacvlanModeName {
  const char* name;
  uint32_t mode;
};
// Read in both directions: BuildMacvlanRequest looks up the value for a name, and ParseOneLink the
// name for a value. A mode added here is thereby accepted and displayed.
constexpr MacvlanModeName MACVLAN_MODES[] = {
    {"private", MACVLAN_MODE_PRIVATE}, {"vepa", MACVLAN_MODE_VEPA},     {"bridge", MACVLAN_MODE_BRIDGE},
    {"passthru", MACVLAN_MODE_PASSTHRU}, {"source", MACVLAN_MODE_SOURCE},
};

Addr AddrFrom(rtnl_addr* a) {
  Addr out;
  out.family = rtnl_addr_get_family(a);
  out.ifindex = rtnl_addr_get_ifindex(a);
  out.prefix = rtnl_addr_get_prefixlen(a);
  out.ip = AddrText(rtnl_addr_get_local(a));
  out.peer = AddrText(rtnl_addr_get_peer(a));
  // A peer that equals the address itself says nothing about a point-to-point link, so it is
  // cleared and peer is set just when it differs.
  if (out.peer == out.ip) out.peer.clear();
  if (const char* l = rtnl_addr_get_label(a)) out.label = l;
  out.scope = static_cast<uint8_t>(rtnl_addr_get_scope(a));
  out.flags = rtnl_addr_get_flags(a);
  return out;
}

// A single nexthop goes into ifindex and gateway, several go into nexthops, so a record uses one
// form or the other. A route without nexthops, such as a blackhole, leaves both empty.
Route RouteFrom(rtnl_route* r) {
  Route out;
  out.family = rtnl_route_get_family(r);
  out.table = rtnl_route_get_table(r);
  nl_addr* dst = rtnl_route_get_dst(r);
  out.dstLen = dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
  if (out.dstLen > 0) out.dst = AddrText(dst);
  out.prefsrc = AddrText(rtnl_route_get_pref_src(r));
  out.priority = rtnl_route_get_priority(r);
  out.protocol = rtnl_route_get_protocol(r);
  out.scope = rtnl_route_get_scope(r);
  out.type = rtnl_route_get_type(r);
  const int n = rtnl_route_get_nnexthops(r);
  if (n == 1) {
    rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
    out.ifindex = rtnl_route_nh_get_ifindex(nh);
    out.gateway = AddrText(rtnl_route_nh_get_gateway(nh));
  } else {
    for (int i = 0; i < n; ++i) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
      // The wire value is one less than the weight people configure: 0 on the wire is weight 1 and
      // 255 is weight 256. AddNextHop does the reverse.
      out.nexthops.push_back(
          {rtnl_route_nh_get_ifindex(nh), AddrText(rtnl_route_nh_get_gateway(nh)), rtnl_route_nh_get_weight(nh) + 1});
    }
  }
  return out;
}

Rule RuleFrom(rtnl_rule* r) {
  Rule out;
  out.family = rtnl_rule_get_family(r);
  out.priority = rtnl_rule_get_prio(r);
  out.table = rtnl_rule_get_table(r);
  // The kernel reports mark and mask together, and only for rules that
  // select on the mark; libnl gives 0 for both otherwise.
  const uint32_t mark = rtnl_rule_get_mark(r), mask = rtnl_rule_get_mask(r);
  // Testing both values keeps a rule that selects mark 0 under a mask: mark 0 with mask 0xff is
  // recorded, while 0 and 0 leaves both fields unset.
  if (mark != 0 || mask != 0) {
    out.mark = mark;
    out.mask = mask;
  }
  if (nl_addr* s = rtnl_rule_get_src(r)) {
    out.src = AddrText(s);
    out.srcLen = static_cast<int>(nl_addr_get_prefixlen(s));
  }
  if (nl_addr* d = rtnl_rule_get_dst(r)) {
    out.dst = AddrText(d);
    out.dstLen = static_cast<int>(nl_addr_get_prefixlen(d));
  }
  if (const char* i = rtnl_rule_get_iif(r)) out.iifName = i;
  if (const char* o = rtnl_rule_get_oif(r)) out.oifName = o;
  out.action = rtnl_rule_get_action(r);
  return out;
}

// Parses one rtnetlink message into its libnl object.
struct ParsedObject {
  nl_object* obj = nullptr;
  ~ParsedObject() {
    if (obj) nl_object_put(obj);
  }
};

// Callback for nl_msg_parse. The parser drops its own reference once the callback returns, so the
// object needs one more to outlive the call; ParsedObject gives it back.
void TakeObject(nl_object* obj, void* arg) {
  auto* out = static_cast<ParsedObject*>(arg);
  if (out->obj) return;  // one object per message
  nl_object_get(obj);
  out->obj = obj;
}

int ParseMsg(nl_msg* msg, ParsedObject& out) {
  nlmsg_set_proto(msg, NETLINK_ROUTE);
  const int err = nl_msg_parse(msg, TakeObject, &out);
  if (err < 0) return err;
  return out.obj ? 0 : -NLE_PARSE_ERR;
}

bool IsObjectType(nl_object* obj, const char* type) { return std::strcmp(nl_object_get_type(obj), type) == 0; }

// Walks the attributes of one nesting level with bounds checks; stops at the
// first attribute that does not fit.
template <class F>
void ForEachAttr(const uint8_t* p, size_t len, F&& fn) {
  // fn gets the type, the payload and its length. An attribute with length 7 has 3 payload bytes
  // after the 4-byte header, and the next one starts 8 bytes on. That padding may carry off past
  // len, which the loop condition catches before the subtraction len - off is made.
  size_t off = 0;
  while (off + NLA_HDRLEN <= len) {
    nlattr a;
    std::memcpy(&a, p + off, sizeof a);
    // A length below the header size would also keep off from advancing: with length 0 the loop
    // would never end.
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len - off) return;
    // The mask strips the nested and byte-order flag bits, so callers can compare with the plain
    // attribute numbers.
    fn(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), p + off + NLA_HDRLEN, size_t{a.nla_len} - NLA_HDRLEN);
    off += NLA_ALIGN(a.nla_len);
  }
}

template <class T>
std::optional<T> AttrValue(const uint8_t* p, size_t len) {
  // A payload longer than T is accepted and its first bytes are used, which suits kernel
  // structures that grow at the end. A shorter one gives no value instead of a partly filled one.
  if (len < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string AttrString(const uint8_t* p, size_t len) {
  // The terminating zero is optional: strnlen stops at the first zero or at the end of the
  // payload, whichever comes first.
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), len));
}

// Reads an RTM_NEWLINK / RTM_DELLINK message. Its own parser, not libnl's:
// notifications may be damaged, and libnl's link parser trusts its input.
Result<LinkUpdate> ParseOneLink(const nlmsghdr* hdr) {
  // The caller must guarantee that nlmsg_len bytes are readable from hdr. Type and length are
  // checked before the fixed header is read, and attributes that are too short fall back to 0 or
  // OPER_UNKNOWN instead of failing the message.
  if (hdr->nlmsg_type != RTM_NEWLINK && hdr->nlmsg_type != RTM_DELLINK)
    return Fail(fmt::format("unexpected message type {}", hdr->nlmsg_type));
  if (hdr->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
    return Fail(fmt::format("short link message ({} bytes)", hdr->nlmsg_len));
  const auto* base = reinterpret_cast<const uint8_t*>(hdr);
  ifinfomsg ifi;
  std::memcpy(&ifi, base + NLMSG_HDRLEN, sizeof ifi);

  LinkUpdate u;
  u.msgType = hdr->nlmsg_type;
  u.type = hdr->nlmsg_type == RTM_DELLINK ? LinkUpdate::Type::Del : LinkUpdate::Type::New;
  Link& l = u.link;
  l.index = ifi.ifi_index;
  l.arpType = ifi.ifi_type;
  l.flags = ifi.ifi_flags;
  // The kind-specific data is only remembered during the walk and decoded after it, because its
  // meaning depends on l.kind and this way the order of the two attributes does not matter.
  const uint8_t* infoData = nullptr;
  size_t infoDataLen = 0;
  // Both headers take 16 bytes, so the attributes start at 32. The length check above guarantees
  // at least that much, which keeps nlmsg_len - at from wrapping around.
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  ForEachAttr(base + at, hdr->nlmsg_len - at, [&](uint16_t type, const uint8_t* p, size_t len) {
    switch (type) {
      case IFLA_IFNAME: l.name = AttrString(p, len); break;
      case IFLA_ADDRESS: l.mac = FormatMac(p, std::min<size_t>(len, 32)); break;
      case IFLA_MTU: l.mtu = AttrValue<uint32_t>(p, len).value_or(0); break;
      case IFLA_LINK: l.parentIndex = AttrValue<int32_t>(p, len).value_or(0); break;
      case IFLA_MASTER: l.masterIndex = AttrValue<int32_t>(p, len).value_or(0); break;
      case IFLA_OPERSTATE: l.operState = AttrValue<uint8_t>(p, len).value_or(OPER_UNKNOWN); break;
      case IFLA_LINKINFO:
        ForEachAttr(p, len, [&](uint16_t t, const uint8_t* q, size_t n) {
          if (t == IFLA_INFO_KIND) l.kind = AttrString(q, n);
          if (t == IFLA_INFO_DATA) infoData = q, infoDataLen = n;
        });
        break;
      default: break;
    }
  });
  if (infoData && l.kind == "vlan") {
    ForEachAttr(infoData, infoDataLen, [&](uint16_t t, const uint8_t* q, size_t n) {
      if (t == IFLA_VLAN_ID) l.vlanId = AttrValue<uint16_t>(q, n).value_or(0);
    });
  } else if (infoData && l.kind == "macvlan") {
    ForEachAttr(infoData, infoDataLen, [&](uint16_t t, const uint8_t* q, size_t n) {
      if (t != IFLA_MACVLAN_MODE) return;
      const auto mode = AttrValue<uint32_t>(q, n);
      if (!mode) return;
      // The numeric text is set first and replaced when the table knows the value: 4 becomes
      // "bridge", while an unlisted 32 stays "mode(32)".
      l.macvlanMode = fmt::format("mode({})", *mode);
      for (const auto& x : MACVLAN_MODES)
        if (x.mode == *mode) l.macvlanMode = x.name;
    });
  }
  // Checked at the end because the name comes from an attribute, which the walk may not have
  // reached in a damaged message. Every update returned from here has a positive index and a name.
  if (l.index <= 0 || l.name.empty())
    return Fail(fmt::format("link message without index or name (index {})", l.index));
  if (!IsKnownLinkName(l.name)) return Fail(fmt::format("link message with invalid name {:?}", l.name));
  return u;
}

// Copies the message out, since the nl_msg it lives in is freed when the builder returns.
std::vector<uint8_t> MsgBytes(nl_msg* msg) {
  const nlmsghdr* hdr = nlmsg_hdr(msg);
  const auto* p = reinterpret_cast<const uint8_t*>(hdr);
  return std::vector<uint8_t>(p, p + hdr->nlmsg_len);
}

// NLM_F_EXCL makes the kernel refuse a name that is already in use instead of changing the
// existing device. The raw pointer goes into a MsgPtr at once, so the message is freed on return.
Result<std::vector<uint8_t>> BuildAddRequest(rtnl_link* l) {
  nl_msg* raw = nullptr;
  if (int err = rtnl_link_build_add_request(l, NLM_F_CREATE | NLM_F_EXCL, &raw); err < 0)
    return Fail(nl_geterror(err));
  MsgPtr msg(raw);
  return MsgBytes(msg.get());
}

Result<void> CheckNewDevice(const std::string& name, int parentIndex) {
  if (!util::IsValidInterfaceName(name)) return Fail(fmt::format("invalid link name: {:?}", name));
  if (parentIndex <= 0) return Fail(fmt::format("invalid parent link index {}", parentIndex));
  return {};
}


// How often a dump that keeps being interrupted is sent in all before its
// error is returned.
constexpr int DUMP_ATTEMPTS = 4;

}  // namespace

// ---------------------------------------------------------------------------
// Socket, error detail and dumps

struct LibnlNetlink::Socket {
  SockPtr sk;
  std::string detail;  // the kernel's extended-ack message of the last failure
  std::shared_ptr<NetlinkTransport> transport;  // none: the kernel

  ~Socket();

  // Joins libnl's text for the code with the kernel's explanation, if one came, as "text
  // (detail)". Since detail outlives a request, each request clears it first; otherwise an error
  // could carry the explanation of an earlier one.
  Error Err(int err) const {
    std::string text = nl_geterror(err);
    if (!detail.empty()) text += " (" + detail + ")";
    return Error{text};
  }

  // Sends a request and waits for the kernel's answer.
  Result<void> Sync(nl_msg* msg) {
    detail.clear();
    const int err = nl_send_sync(sk.get(), msg);  // frees msg
    if (err < 0) return std::unexpected(Err(err));
    return {};
  }

  // Reads the answers to the last request, handing each parsed object of
  // the type to fn(object, header); unreadable messages are logged and
  // skipped.
  template <class F>
  int Receive(const char* objType, F& fn) {
    struct Ctx {
      F* fn;
      const char* objType;
    } ctx{&fn, objType};
    // Works on a clone of the socket's callbacks, so the handler for this request disappears with
    // it, while the error callback and any transport hooks are carried over. ctx may live on the
    // stack because nl_recvmsgs runs the callbacks before it returns.
    CbPtr base(nl_socket_get_cb(sk.get()));
    CbPtr cb(nl_cb_clone(base.get()));
    if (!cb) return -NLE_NOMEM;
    nl_cb_set(
        cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg* msg, void* arg) -> int {
          auto* c = static_cast<Ctx*>(arg);
          // Without an object type the message skips libnl's parser and fn reads the raw header
          // itself; links and their counters take this path.
          if (!c->objType) {
            (*c->fn)(nullptr, nlmsg_hdr(msg));
            return NL_OK;
          }
          ParsedObject parsed;
          if (int e = ParseMsg(msg, parsed); e < 0) {
            Log().Warnf("skip unreadable netlink message of type {}: {}", nlmsg_hdr(msg)->nlmsg_type,
                        nl_geterror(e));
            // Skipping keeps the rest of the dump: one unreadable record must not cost the caller
            // the whole list.
            return NL_SKIP;
          }
          if (IsObjectType(parsed.obj, c->objType)) (*c->fn)(parsed.obj, nlmsg_hdr(msg));
          return NL_OK;
        },
        &ctx);
    return nl_recvmsgs(sk.get(), cb.get());
  }

  // Dumps one kind of object: convert(object, header) gives the record of
  // each answer, or none to leave it out. An interrupted dump (the table
  // changed meanwhile, as when NetworkManager rewrites addresses) is sent
  // again and its records are collected afresh: only a complete run counts.
  template <class T, class F>
  Result<std::vector<T>> Dump(int type, int family, const char* objType, F&& convert) {
    // Every request header of the dumps used here starts with the family
    // byte and is at most 16 bytes long.
    uint8_t hdr[16] = {};
    hdr[0] = static_cast<uint8_t>(family);
    // The sizes are 16, 8 and 12 bytes. The last one also serves rule dumps, because fib_rule_hdr
    // has the same size as rtmsg.
    const size_t hdrLen = type == RTM_GETLINK ? sizeof(ifinfomsg)
                          : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                : sizeof(rtmsg);
    for (int attempt = 1;; ++attempt) {
      // Created anew for each attempt; keeping it across a retry would list the records of the
      // interrupted run twice.
      std::vector<T> out;
      auto collect = [&](nl_object* o, const nlmsghdr* h) {
        if (std::optional<T> v = convert(o, h)) out.push_back(std::move(*v));
      };
      detail.clear();
      int err = nl_send_simple(sk.get(), type, NLM_F_DUMP, hdr, hdrLen);
      if (err < 0) return std::unexpected(Err(err));
      err = Receive(objType, collect);
      // With DUMP_ATTEMPTS at 4, attempts 1 to 3 are repeated after an interruption and the fourth
      // returns the error. Other errors are returned at once.
      if (err == -NLE_DUMP_INTR && attempt < DUMP_ATTEMPTS) {
        Log().Debugf("netlink dump of type {} interrupted, retrying", type);
        continue;
      }
      if (err < 0) return std::unexpected(Err(err));
      return out;
    }
  }

  // Sends a request for one object and reads the answer and the ack.
  template <class F>
  Result<void> Get(MsgPtr req, const char* objType, F&& fn) {
    detail.clear();
    // libnl asks for an ack on each request, so a successful answer is followed by one. It has to
    // be read here, or the next request on this socket would find it in place of its own answer.
    // An error takes the place of the answer, and then nothing is left to wait for.
    int err = nl_send_auto(sk.get(), req.get());
    if (err >= 0) err = Receive(objType, fn);
    if (err >= 0) err = nl_wait_for_ack(sk.get());
    if (err < 0) return std::unexpected(Err(err));
    return {};
  }
};

namespace {

// Keeps the kernel's extended-ack message of an error answer; libnl itself
// only reports the errno.
int OnErrorMessage(sockaddr_nl*, nlmsgerr* e, void* arg) {
  // e points at the payload of the error message, so the header with the flags and the total
  // length lies 16 bytes before it.
  auto* detail = static_cast<std::string*>(arg);
  const auto* hdr = reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const uint8_t*>(e) - NLMSG_HDRLEN);
  if (hdr->nlmsg_flags & NLM_F_ACK_TLVS) {
    size_t off = NLMSG_HDRLEN + sizeof(nlmsgerr);
    // The attributes follow the error structure, at 16 + 20 = 36. If the kernel echoed the whole
    // request, its payload lies in between and is skipped; its header is already part of nlmsgerr.
    // A request of 60 bytes thus moves off from 36 to 80.
    if (!(hdr->nlmsg_flags & NLM_F_CAPPED)) off += NLMSG_ALIGN(e->msg.nlmsg_len - NLMSG_HDRLEN);
    const auto* base = reinterpret_cast<const uint8_t*>(hdr);
    while (off + NLA_HDRLEN <= hdr->nlmsg_len) {
      const auto* a = reinterpret_cast<const nlattr*>(base + off);
      if (a->nla_len < NLA_HDRLEN || off + a->nla_len > hdr->nlmsg_len) break;
      if ((a->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG && a->nla_len > NLA_HDRLEN) {
        const char* s = reinterpret_cast<const char*>(a) + NLA_HDRLEN;
        *detail = std::string(s, strnlen(s, a->nla_len - NLA_HDRLEN));
      }
      off += NLA_ALIGN(a->nla_len);
    }
  }
  return NL_STOP;  // libnl turns the errno into its error code
}

// Sockets whose traffic goes through a transport instead of the kernel.
// libnl's send and receive hooks carry no argument, so they look the
// transport up by socket.
struct TransportTable {
  std::mutex mu;
  std::map<const nl_sock*, std::shared_ptr<NetlinkTransport>> bySocket;

  // Hands out a shared pointer, so the transport stays alive during the call that follows and the
  // table lock is not held while it sends or receives.
  std::shared_ptr<NetlinkTransport> Find(const nl_sock* sk) {
    std::lock_guard lk(mu);
    auto it = bySocket.find(sk);
    return it == bySocket.end() ? nullptr : it->second;
  }
};

TransportTable& Transports() {
  static TransportTable table;
  return table;
}

// libnl expects the number of bytes sent or a negative code. The transport's own error text does
// not fit into that, so it goes to the debug log and the caller sees a general failure.
int SendOverTransport(nl_sock* sk, nl_msg* msg) {
  auto t = Transports().Find(sk);
  if (!t) return -NLE_BAD_SOCK;
  const nlmsghdr* hdr = nlmsg_hdr(msg);
  const auto* p = reinterpret_cast<const uint8_t*>(hdr);
  if (auto r = t->Send(std::span<const uint8_t>(p, hdr->nlmsg_len)); !r) {
    Log().Debugf("netlink transport send failed: {}", r.error().text);
    return -NLE_FAILURE;
  }
  return static_cast<int>(hdr->nlmsg_len);
}

// Hands libnl the next datagram in a buffer it frees with free().
int ReceiveOverTransport(nl_sock* sk, sockaddr_nl* from, unsigned char** buf, ucred** creds) {
  *buf = nullptr;
  if (creds) *creds = nullptr;
  auto t = Transports().Find(sk);
  if (!t) return -NLE_BAD_SOCK;
  auto data = t->Receive();
  if (!data) {
    Log().Debugf("netlink transport receive failed: {}", data.error().text);
    return -NLE_FAILURE;
  }
  // An empty datagram is turned into an error because libnl takes a return of 0 as "nothing
  // received", not as a failure. The upper limit keeps the size within the int returned below.
  if (data->empty() || data->size() > INT32_MAX) return -NLE_MSG_TRUNC;
  *buf = static_cast<unsigned char*>(std::malloc(data->size()));
  if (!*buf) return -NLE_NOMEM;
  std::memcpy(*buf, data->data(), data->size());
  *from = sockaddr_nl{};
  from->nl_family = AF_NETLINK;  // port 0: the kernel
  return static_cast<int>(data->size());
}

Result<SockPtr> Connect() {
  SockPtr sk(nl_socket_alloc());
  if (!sk) return Fail("can not allocate netlink socket");
  if (int err = nl_connect(sk.get(), NETLINK_ROUTE); err < 0)
    return Fail(fmt::format("can not connect netlink socket: {}", nl_geterror(err)));
  return sk;
}

}  // namespace

// The entry is removed while sk still exists, since members are destroyed after this body. A stale
// entry could otherwise be found by a later socket allocated at the same address. Sockets
// connected to the kernel have no entry.
LibnlNetlink::Socket::~Socket() {
  if (!transport) return;
  std::lock_guard lk(Transports().mu);
  Transports().bySocket.erase(sk.get());
}

// The Socket lives on the heap because the error callback keeps a pointer to its detail string.
// Moving the unique_ptr into the client leaves that address unchanged; moving the Socket itself
// would not.
Result<std::unique_ptr<LibnlNetlink>> LibnlNetlink::Open() {
  auto sk = Connect();
  if (!sk) return std::unexpected(sk.error());
  auto sock = std::make_unique<Socket>();
  sock->sk = std::move(*sk);
  const int fd = nl_socket_get_fd(sock->sk.get());
  const int one = 1;
  // Ask for the kernel's error messages without the echoed request; older
  // kernels without them still work.
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  nl_socket_modify_err_cb(sock->sk.get(), NL_CB_CUSTOM, OnErrorMessage, &sock->detail);
  return std::unique_ptr<LibnlNetlink>(new LibnlNetlink(std::move(sock)));
}

// No nl_connect here: both hooks replace libnl's own I/O, so the socket object serves as state and
// as the key into the table. Requests, parsing and error details then work as with the kernel.
Result<std::unique_ptr<LibnlNetlink>> LibnlNetlink::OpenOver(std::shared_ptr<NetlinkTransport> transport) {
  if (!transport) return Fail("netlink transport missing");
  auto sock = std::make_unique<Socket>();
  sock->sk.reset(nl_socket_alloc());
  if (!sock->sk) return Fail("can not allocate netlink socket");
  sock->transport = std::move(transport);
  {
    std::lock_guard lk(Transports().mu);
    Transports().bySocket[sock->sk.get()] = sock->transport;
  }
  CbPtr cb(nl_socket_get_cb(sock->sk.get()));
  nl_cb_overwrite_send(cb.get(), SendOverTransport);
  nl_cb_overwrite_recv(cb.get(), ReceiveOverTransport);
  nl_socket_modify_err_cb(sock->sk.get(), NL_CB_CUSTOM, OnErrorMessage, &sock->detail);
  return std::unique_ptr<LibnlNetlink>(new LibnlNetlink(std::move(sock)));
}

LibnlNetlink::LibnlNetlink(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}
LibnlNetlink::~LibnlNetlink() = default;

// ---------------------------------------------------------------------------
// Links

Result<std::vector<Link>> LibnlNetlink::ListLinks() {
  // The lock covers the request and all its answers. They share one socket, so a second request in
  // between would mix its answers with these.
  std::lock_guard lk(mu_);
  return sock_->Dump<Link>(RTM_GETLINK, AF_UNSPEC, nullptr, [](nl_object*, const nlmsghdr* h) -> std::optional<Link> {
    auto u = ParseOneLink(h);
    if (u) return std::move(u->link);
    // An unreadable link is left out with a warning, so the list may be shorter than the kernel's
    // but is still returned.
    Log().Warnf("skip unreadable link in listing: {}", u.error().text);
    return std::nullopt;
  });
}

// Accepts a message of any length and gives no value for anything unusable. The header is copied
// out before use, so the span needs no particular alignment.
std::optional<LinkStats> ParseLinkStats(std::span<const uint8_t> message) {
  nlmsghdr hdr;
  if (message.size() < sizeof hdr) return std::nullopt;
  std::memcpy(&hdr, message.data(), sizeof hdr);
  // nlmsg_len is a claim inside the message; it has to fit the bytes really given before the
  // attribute walk relies on it.
  if (hdr.nlmsg_type != RTM_NEWLINK || hdr.nlmsg_len > message.size() ||
      hdr.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
    return std::nullopt;
  ifinfomsg ifi;
  std::memcpy(&ifi, message.data() + NLMSG_HDRLEN, sizeof ifi);
  LinkStats out;
  out.index = ifi.ifi_index;
  // The 64-bit counters win in either order: they overwrite 32-bit ones read earlier, and 32-bit
  // ones coming later are ignored. A link with 5000000000 received bytes would read 705032704 in
  // the 32-bit form.
  bool stats32 = false, stats64 = false;
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  if (at > hdr.nlmsg_len) return std::nullopt;
  ForEachAttr(message.data() + at, hdr.nlmsg_len - at, [&](uint16_t type, const uint8_t* p, size_t len) {
    if (type == IFLA_IFNAME) {
      out.name = AttrString(p, len);
    } else if (type == IFLA_STATS64) {
      if (auto s = AttrValue<rtnl_link_stats64>(p, len)) {
        out.rxBytes = s->rx_bytes, out.txBytes = s->tx_bytes;
        out.rxPackets = s->rx_packets, out.txPackets = s->tx_packets;
        stats64 = true;
      }
    } else if (type == IFLA_STATS && !stats64) {
      if (auto s = AttrValue<rtnl_link_stats>(p, len)) {
        out.rxBytes = s->rx_bytes, out.txBytes = s->tx_bytes;
        out.rxPackets = s->rx_packets, out.txPackets = s->tx_packets;
        stats32 = true;
      }
    }
  });
  // Both flags false means no counters were present, which is different from counters that are all
  // 0, so the link is left out.
  if (out.name.empty() || !(stats32 || stats64)) return std::nullopt;
  return out;
}

Result<std::vector<LinkStats>> LibnlNetlink::ListLinkStats() {
  std::lock_guard lk(mu_);
  // The same request as ListLinks, read for other attributes. Links that ParseLinkStats rejects
  // are dropped here without a log line.
  return sock_->Dump<LinkStats>(RTM_GETLINK, AF_UNSPEC, nullptr, [](nl_object*, const nlmsghdr* h) {
    return ParseLinkStats(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h), h->nlmsg_len));
  });
}

Result<Link> LibnlNetlink::LinkByName(const std::string& name) {
  // An impossible name can not belong to a device, so the answer is ERR_NO_DEVICE, with the reason
  // added, and the kernel is not asked.
  if (!IsKnownLinkName(name)) return Fail(fmt::format("{} (invalid link name {:?})", ERR_NO_DEVICE, name));
  return GetLink(0, name);
}

Result<Link> LibnlNetlink::LinkByIndex(int index) {
  if (index <= 0) return Fail(fmt::format("{} (invalid link index {})", ERR_NO_DEVICE, index));
  return GetLink(index, "");
}

// One of the two keys is set: LinkByName passes index 0, and LinkByIndex an empty name, which
// becomes a null pointer in the request.
Result<Link> LibnlNetlink::GetLink(int index, const std::string& name) {
  nl_msg* raw = nullptr;
  if (int err = rtnl_link_build_get_request(index, name.empty() ? nullptr : name.c_str(), &raw); err < 0)
    return Fail(nl_geterror(err));
  std::optional<Link> found;
  std::lock_guard lk(mu_);
  std::string bad;
  auto r = sock_->Get(MsgPtr(raw), nullptr, [&](nl_object*, const nlmsghdr* h) {
    if (found) return;
    if (auto u = ParseOneLink(h))
      found = std::move(u->link);
    else
      bad = u.error().text;
  });
  if (!r) return std::unexpected(r.error());
  // Three outcomes after a successful exchange: a link, a link message that could not be read, or
  // no link message at all, which counts as a missing device.
  if (!found) return Fail(bad.empty() ? std::string(ERR_NO_DEVICE) : "unreadable link: " + bad);
  return *found;
}

// orig tells the kernel which link is meant and changes holds just the attributes to alter, so
// everything else keeps its value. change runs before the lock is taken, and if it fails nothing
// is sent.
Result<void> LibnlNetlink::ChangeLink(int index, const std::function<Result<void>(rtnl_link*)>& change) {
  if (index <= 0) return Fail(fmt::format("{} (invalid link index {})", ERR_NO_DEVICE, index));
  LinkPtr orig(rtnl_link_alloc()), changes(rtnl_link_alloc());
  if (!orig || !changes) return Fail("out of memory");
  rtnl_link_set_ifindex(orig.get(), index);
  if (auto r = change(changes.get()); !r) return r;
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  if (int err = rtnl_link_change(sock_->sk.get(), orig.get(), changes.get(), 0); err < 0)
    return std::unexpected(sock_->Err(err));
  return {};
}

Result<void> LibnlNetlink::SetLinkUp(int index) {
  return ChangeLink(index, [](rtnl_link* l) -> Result<void> {
    // Also marks IFF_UP as the one flag to change, so the link's other flags stay as they are.
    rtnl_link_set_flags(l, IFF_UP);
    return {};
  });
}

Result<void> LibnlNetlink::SetLinkDown(int index) {
  return ChangeLink(index, [](rtnl_link* l) -> Result<void> {
    // Clearing has to be explicit: this marks IFF_UP as changed with value 0. Leaving the flag
    // unset would ask for no change at all.
    rtnl_link_unset_flags(l, IFF_UP);
    return {};
  });
}

Result<void> LibnlNetlink::RenameLink(int index, const std::string& newName) {
  if (!util::IsValidInterfaceName(newName)) return Fail(fmt::format("invalid link name: {:?}", newName));
  return ChangeLink(index, [&](rtnl_link* l) -> Result<void> {
    rtnl_link_set_name(l, newName.c_str());
    return {};
  });
}

Result<void> LibnlNetlink::SetLinkMac(int index, const std::string& mac) {
  auto addr = MakeMac(mac);
  if (!addr) return std::unexpected(addr.error());
  return ChangeLink(index, [&](rtnl_link* l) -> Result<void> {
    rtnl_link_set_addr(l, addr->get());
    return {};
  });
}

Result<void> LibnlNetlink::DeleteLink(int index) {
  if (index <= 0) return Fail(fmt::format("{} (invalid link index {})", ERR_NO_DEVICE, index));
  LinkPtr l(rtnl_link_alloc());
  if (!l) return Fail("out of memory");
  rtnl_link_set_ifindex(l.get(), index);
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  if (int err = rtnl_link_delete(sock_->sk.get(), l.get()); err < 0) return std::unexpected(sock_->Err(err));
  return {};
}

// Checks and encodes the request without sending it; AddDevice does that. The mode must match a
// table name exactly, so "bridged" is refused. With an empty mac the attribute is left out and the
// kernel chooses the address.
Result<std::vector<uint8_t>> BuildMacvlanRequest(const MacvlanParams& params) {
  if (auto r = CheckNewDevice(params.name, params.parentIndex); !r) return std::unexpected(r.error());
  const MacvlanModeName* mode = nullptr;
  for (const auto& m : MACVLAN_MODES)
    if (params.mode == m.name) mode = &m;
  if (!mode) return Fail(fmt::format("invalid macvlan mode: {:?}", params.mode));
  LinkPtr l(rtnl_link_macvlan_alloc());
  if (!l) return Fail("out of memory");
  rtnl_link_set_name(l.get(), params.name.c_str());
  rtnl_link_set_link(l.get(), params.parentIndex);
  if (int err = rtnl_link_macvlan_set_mode(l.get(), mode->mode); err < 0) return Fail(nl_geterror(err));
  if (!params.mac.empty()) {
    auto mac = MakeMac(params.mac);
    if (!mac) return std::unexpected(mac.error());
    rtnl_link_set_addr(l.get(), mac->get());
  }
  return BuildAddRequest(l.get());
}

Result<std::vector<uint8_t>> BuildVlanRequest(const VlanParams& params) {
  if (auto r = CheckNewDevice(params.name, params.parentIndex); !r) return std::unexpected(r.error());
  // The id field has 12 bits, and its values 0 and 4095 are reserved, which leaves 1 to 4094. The
  // check comes before the cast to 16 bits, which would turn 65537 into 1.
  if (params.vlanId < 1 || params.vlanId > 4094) return Fail(fmt::format("invalid vlan id {}", params.vlanId));
  if (params.protocol != VLAN_PROTO_8021Q && params.protocol != VLAN_PROTO_8021AD)
    return Fail(fmt::format("invalid vlan protocol 0x{:04x}", params.protocol));
  LinkPtr l(rtnl_link_vlan_alloc());
  if (!l) return Fail("out of memory");
  rtnl_link_set_name(l.get(), params.name.c_str());
  rtnl_link_set_link(l.get(), params.parentIndex);
  if (int err = rtnl_link_vlan_set_id(l.get(), static_cast<uint16_t>(params.vlanId)); err < 0)
    return Fail(nl_geterror(err));
  // The kernel takes the protocol in network byte order.
  if (int err = rtnl_link_vlan_set_protocol(l.get(), htons(params.protocol)); err < 0) return Fail(nl_geterror(err));
  if (!params.mac.empty()) {
    auto mac = MakeMac(params.mac);
    if (!mac) return std::unexpected(mac.error());
    rtnl_link_set_addr(l.get(), mac->get());
  }
  return BuildAddRequest(l.get());
}

// Takes the builder's Result as it is, so a refused parameter returns here before the socket is
// touched. The kernel's ack carries no device data, so the new link is looked up by name. If that
// lookup fails, the caller gets an error although the device was created.
Result<Link> LibnlNetlink::AddDevice(const std::string& name, const Result<std::vector<uint8_t>>& request) {
  if (!request) return std::unexpected(request.error());
  {
    std::lock_guard lk(mu_);
    // nlmsg_convert wants a pointer it could write through and request is const, hence the copy.
    // The bytes are copied once more into a message that Sync frees, which is why msg gives up
    // ownership.
    std::vector<uint8_t> buf(*request);
    MsgPtr msg(nlmsg_convert(reinterpret_cast<nlmsghdr*>(buf.data())));
    if (!msg) return Fail("out of memory");
    if (auto r = sock_->Sync(msg.release()); !r) return std::unexpected(r.error());
  }
  // Outside the block on purpose: GetLink locks mu_ itself, so it must have been released here.
  return LinkByName(name);
}

Result<Link> LibnlNetlink::AddMacvlan(const MacvlanParams& params) { return AddDevice(params.name, BuildMacvlanRequest(params)); }

Result<Link> LibnlNetlink::AddVlan(const VlanParams& params) { return AddDevice(params.name, BuildVlanRequest(params)); }

// ---------------------------------------------------------------------------
// Addresses

Result<std::vector<Addr>> LibnlNetlink::ListAddrs(int family, int ifindex) {
  std::lock_guard lk(mu_);
  return sock_->Dump<Addr>(RTM_GETADDR, family, "route/addr", [&](nl_object* o, const nlmsghdr*) -> std::optional<Addr> {
    Addr a = AddrFrom(reinterpret_cast<rtnl_addr*>(o));
    // The request carries the family alone, so the index is filtered here, with 0 standing for all
    // links. The family is checked once more on each answer.
    if ((family == AF_UNSPEC || a.family == family) && (ifindex == 0 || a.ifindex == ifindex)) return a;
    return std::nullopt;
  });
}

namespace {

// Serves both adding and deleting, so a deletion also needs a valid link index, address and
// prefix. Label, scope and flags are passed on when they are set and otherwise left to the
// defaults.
Result<RtAddrPtr> BuildAddr(const Addr& a) {
  if (a.ifindex <= 0) return Fail(fmt::format("{} (invalid link index {})", ERR_NO_DEVICE, a.ifindex));
  auto local = MakeIp(a.ip, a.prefix, a.family);
  if (!local) return std::unexpected(local.error());
  RtAddrPtr out(rtnl_addr_alloc());
  if (!out) return Fail("out of memory");
  rtnl_addr_set_ifindex(out.get(), a.ifindex);
  rtnl_addr_set_family(out.get(), a.family);
  if (int err = rtnl_addr_set_local(out.get(), local->get()); err < 0) return Fail(nl_geterror(err));
  rtnl_addr_set_prefixlen(out.get(), a.prefix);
  if (!a.peer.empty()) {
    // The peer shares the prefix length and must be of the same family as the address; an IPv6
    // peer for an IPv4 address fails in MakeIp.
    auto peer = MakeIp(a.peer, a.prefix, a.family);
    if (!peer) return std::unexpected(peer.error());
    if (int err = rtnl_addr_set_peer(out.get(), peer->get()); err < 0) return Fail(nl_geterror(err));
  }
  if (!a.label.empty()) {
    if (int err = rtnl_addr_set_label(out.get(), a.label.c_str()); err < 0) return Fail(nl_geterror(err));
  }
  if (a.scope) rtnl_addr_set_scope(out.get(), a.scope);
  if (a.flags) rtnl_addr_set_flags(out.get(), a.flags);
  return out;
}

}  // namespace

Result<void> LibnlNetlink::AddAddr(const Addr& addr) {
  auto a = BuildAddr(addr);
  if (!a) return std::unexpected(a.error());
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  // NLM_F_EXCL asks the kernel to refuse an address that the link already has, so the caller
  // learns about the duplicate.
  if (int err = rtnl_addr_add(sock_->sk.get(), a->get(), NLM_F_EXCL); err < 0)
    return std::unexpected(sock_->Err(err));
  return {};
}

Result<void> LibnlNetlink::DeleteAddr(const Addr& addr) {
  auto a = BuildAddr(addr);
  if (!a) return std::unexpected(a.error());
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  if (int err = rtnl_addr_delete(sock_->sk.get(), a->get(), 0); err < 0) return std::unexpected(sock_->Err(err));
  return {};
}

// ---------------------------------------------------------------------------
// Routes

Result<std::vector<Route>> LibnlNetlink::ListRoutes(const RouteFilter& filter) {
  std::lock_guard lk(mu_);
  return sock_->Dump<Route>(RTM_GETROUTE, filter.family, "route/route",
                            [&](nl_object* o, const nlmsghdr*) -> std::optional<Route> {
                              auto* rt = reinterpret_cast<rtnl_route*>(o);
                              if (rtnl_route_get_flags(rt) & RTM_F_CLONED) return std::nullopt;  // cache entries
                              // The filter works on the converted record, so the conversion comes
                              // first. Table, device and the other criteria are applied here
                              // because the request carries nothing but the family.
                              Route route = RouteFrom(rt);
                              if (!filter.Matches(route)) return std::nullopt;
                              return route;
                            });
}

namespace {

// nh belongs to this function until the route takes it in the last step, so each return before
// that has to free it. A path may lack the device or the gateway; the missing part is left out of
// the request.
Result<void> AddNextHop(rtnl_route* r, int family, int ifindex, const std::string& gateway, int weight) {
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return Fail("out of memory");
  if (ifindex > 0) rtnl_route_nh_set_ifindex(nh, ifindex);
  if (!gateway.empty()) {
    // A gateway is a single host, hence the full prefix length of 32 or 128.
    auto gw = MakeIp(gateway, family == AF_INET6 ? 128 : 32, family);
    if (!gw) {
      rtnl_route_nh_free(nh);
      return std::unexpected(gw.error());
    }
    rtnl_route_nh_set_gateway(nh, gw->get());
  }
  if (weight < 1 || weight > 256) {
    rtnl_route_nh_free(nh);
    return Fail(fmt::format("invalid nexthop weight {}", weight));
  }
  // The range check above makes this fit: weight 1 is stored as 0 and 256 as 255, the largest
  // value of a byte.
  rtnl_route_nh_set_weight(nh, static_cast<uint8_t>(weight - 1));
  rtnl_route_add_nexthop(r, nh);  // the route owns it now
  return {};
}

// The libnl route for a request. For a deletion the metric, when 0, the
// protocol and the scope match any route.
Result<RoutePtr> BuildRoute(const Route& route, bool forDelete) {
  // The family can not be left open, because it decides the size of the default destination and
  // which addresses MakeIp accepts.
  if (route.family != AF_INET && route.family != AF_INET6)
    return Fail(fmt::format("invalid route family {}", route.family));
  RoutePtr r(rtnl_route_alloc());
  if (!r) return Fail("out of memory");
  rtnl_route_set_family(r.get(), static_cast<uint8_t>(route.family));
  rtnl_route_set_table(r.get(), route.table);
  rtnl_route_set_type(r.get(), route.type);
  // Just the empty text with length 0 means the default route. An empty dst with a length of 24
  // goes to MakeIp instead of silently becoming a default route.
  if (route.dstLen == 0 && route.dst.empty()) {
    AddrPtr any = AnyAddr(route.family);
    if (!any) return Fail("out of memory");
    rtnl_route_set_dst(r.get(), any.get());
  } else {
    auto dst = MakeIp(route.dst, route.dstLen, route.family);
    if (!dst) return std::unexpected(dst.error());
    rtnl_route_set_dst(r.get(), dst->get());
  }
  // A deletion leaves the preferred source out, so a route is found whatever source it was added
  // with.
  if (!route.prefsrc.empty() && !forDelete) {
    auto src = MakeIp(route.prefsrc, route.family == AF_INET6 ? 128 : 32, route.family);
    if (!src) return std::unexpected(src.error());
    rtnl_route_set_pref_src(r.get(), src->get());
  }
  if (forDelete) {
    // These are the values the kernel reads as "any" when deleting. The scope has to be set
    // explicitly, because libnl otherwise derives one from the route and the deletion would miss
    // routes with a different scope.
    rtnl_route_set_protocol(r.get(), RTPROT_UNSPEC);
    rtnl_route_set_scope(r.get(), RT_SCOPE_NOWHERE);
    if (route.priority) rtnl_route_set_priority(r.get(), route.priority);
  } else {
    rtnl_route_set_protocol(r.get(), route.protocol);
    rtnl_route_set_scope(r.get(), route.scope);
    rtnl_route_set_priority(r.get(), route.priority);
  }
  if (route.IsMultipath()) {
    for (const auto& nh : route.nexthops)
      if (auto e = AddNextHop(r.get(), route.family, nh.ifindex, nh.gateway, nh.weight); !e)
        return std::unexpected(e.error());
  } else if (route.ifindex > 0 || !route.gateway.empty()) {
    // The single path gets weight 1, which is 0 on the wire. With neither device nor gateway no
    // nexthop is added: a deletion then matches through any path, and a blackhole route needs
    // none.
    if (auto e = AddNextHop(r.get(), route.family, route.ifindex, route.gateway, 1); !e)
      return std::unexpected(e.error());
  }
  return r;
}

}  // namespace

// The three ways of adding differ in flags alone. libnl adds NLM_F_CREATE itself, so the kernel
// may create the route in each of them.
Result<void> LibnlNetlink::SendRoute(const Route& route, int flags) {
  auto r = BuildRoute(route, false);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  if (int err = rtnl_route_add(sock_->sk.get(), r->get(), flags); err < 0) return std::unexpected(sock_->Err(err));
  return {};
}

// Fails when a route with the same table, destination and metric exists: a second IPv4 default
// with metric 10 in the main table is refused, one with metric 400 is not.
Result<void> LibnlNetlink::AddRoute(const Route& route) { return SendRoute(route, NLM_F_EXCL); }

// Overwrites the route with the same key or, since creation is allowed too, adds it when there is
// none.
Result<void> LibnlNetlink::ReplaceRoute(const Route& route) { return SendRoute(route, NLM_F_REPLACE); }

Result<void> LibnlNetlink::AddMultipathRoute(const Route& route) {
  if (!route.IsMultipath()) return Fail("multipath route without nexthops");
  // Without NLM_F_EXCL or NLM_F_REPLACE an IPv4 multipath route may stand beside a single-path
  // route of the same key instead of being refused or taking its place.
  return SendRoute(route, 0);
}

// Fields left empty widen the match, and the kernel removes one matching route per call. Table,
// type and destination always take part, so a caller with several candidates should name the
// metric or the nexthops.
Result<void> LibnlNetlink::DeleteRoute(const Route& route) {
  auto r = BuildRoute(route, true);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  if (int err = rtnl_route_delete(sock_->sk.get(), r->get(), 0); err < 0) return std::unexpected(sock_->Err(err));
  return {};
}

// ---------------------------------------------------------------------------
// Rules

Result<std::vector<Rule>> LibnlNetlink::ListRules(int family) {
  std::lock_guard lk(mu_);
  return sock_->Dump<Rule>(RTM_GETRULE, family, "route/rule", [&](nl_object* o, const nlmsghdr*) -> std::optional<Rule> {
    Rule rule = RuleFrom(reinterpret_cast<rtnl_rule*>(o));
    if (family == AF_UNSPEC || rule.family == family) return rule;
    return std::nullopt;
  });
}

namespace {

// Used for adding and for deleting. A field that is left out gets the kernel's default when adding
// and matches anything when deleting: a request with just mark 21 deletes the first rule with that
// mark, whatever its preference or table.
Result<RulePtr> BuildRule(const Rule& rule) {
  if (rule.family != AF_INET && rule.family != AF_INET6)
    return Fail(fmt::format("invalid rule family {}", rule.family));
  RulePtr r(rtnl_rule_alloc());
  if (!r) return Fail("out of memory");
  rtnl_rule_set_family(r.get(), rule.family);
  rtnl_rule_set_action(r.get(), rule.action);
  if (rule.priority) rtnl_rule_set_prio(r.get(), rule.priority);
  if (rule.table) rtnl_rule_set_table(r.get(), rule.table);
  // Mark and mask are optionals, so mark 0 can be asked for and differs from no mark. For priority
  // and table 0 itself means "not given".
  if (rule.mark) rtnl_rule_set_mark(r.get(), *rule.mark);
  if (rule.mask) rtnl_rule_set_mask(r.get(), *rule.mask);
  if (!rule.src.empty()) {
    auto src = MakeIp(rule.src, rule.srcLen, rule.family);
    if (!src) return std::unexpected(src.error());
    if (int err = rtnl_rule_set_src(r.get(), src->get()); err < 0) return Fail(nl_geterror(err));
  }
  if (!rule.dst.empty()) {
    auto dst = MakeIp(rule.dst, rule.dstLen, rule.family);
    if (!dst) return std::unexpected(dst.error());
    if (int err = rtnl_rule_set_dst(r.get(), dst->get()); err < 0) return Fail(nl_geterror(err));
  }
  if (!rule.iifName.empty()) {
    if (int err = rtnl_rule_set_iif(r.get(), rule.iifName.c_str()); err < 0) return Fail(nl_geterror(err));
  }
  if (!rule.oifName.empty()) {
    if (int err = rtnl_rule_set_oif(r.get(), rule.oifName.c_str()); err < 0) return Fail(nl_geterror(err));
  }
  return r;
}

}  // namespace

Result<void> LibnlNetlink::AddRule(const Rule& rule) {
  auto r = BuildRule(rule);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  // NLM_F_EXCL makes the kernel refuse an identical rule; without it repeated adds could pile up
  // copies, and one deletion would remove just one of them.
  if (int err = rtnl_rule_add(sock_->sk.get(), r->get(), NLM_F_EXCL); err < 0) return std::unexpected(sock_->Err(err));
  return {};
}

Result<void> LibnlNetlink::DeleteRule(const Rule& rule) {
  auto r = BuildRule(rule);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(mu_);
  sock_->detail.clear();
  if (int err = rtnl_rule_delete(sock_->sk.get(), r->get(), 0); err < 0) return std::unexpected(sock_->Err(err));
  return {};
}

// ---------------------------------------------------------------------------
// Link notifications

std::vector<Result<LinkUpdate>> ParseLinkMessages(const void* data, size_t len) {
  // Gives one entry per message, in order, with no entry for NOOP and DONE. A bad message becomes
  // an error entry of its own, so the updates around it still reach the caller.
  std::vector<Result<LinkUpdate>> out;
  if (len == 0) return out;
  // One datagram is far below 16 MiB; a larger length is no datagram.
  if (len > (size_t{1} << 24)) {
    out.push_back(Fail(fmt::format("netlink datagram of {} bytes", len)));
    return out;
  }
  // Copy into aligned storage: the walk below reads headers in place.
  std::vector<uint32_t> buf(len / 4 + 1);
  // The buffer is rounded up to whole words: 10 bytes get 3 words, 12 bytes, and the tail stays
  // zero.
  std::memcpy(buf.data(), data, len);
  const auto* hdr = reinterpret_cast<const nlmsghdr*>(buf.data());
  // Signed on purpose: NLMSG_NEXT subtracts the padded length, so a last message of 33 bytes with
  // 33 left takes 36 and rest ends at -3. The check after the loop reads that as complete, and a
  // positive rest as a message that was cut off.
  int rest = static_cast<int>(std::min<size_t>(len, INT32_MAX));
  for (; NLMSG_OK(hdr, rest); hdr = NLMSG_NEXT(hdr, rest)) {
    if (hdr->nlmsg_type == NLMSG_NOOP || hdr->nlmsg_type == NLMSG_DONE) continue;
    if (hdr->nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      if (hdr->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
        code = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(hdr))->error;
      out.push_back(Fail(fmt::format("netlink error message: {}", std::strerror(-code))));
      continue;
    }
    out.push_back(ParseOneLink(hdr));
  }
  if (rest > 0) out.push_back(Fail(fmt::format("truncated netlink message ({} bytes left)", rest)));
  return out;
}

namespace {

// Reads an RTM_NEWADDR / RTM_DELADDR message: which link it is about.
Result<LinkUpdate> ParseOneAddrChange(const nlmsghdr* hdr) {
  // Reports which link was affected, not which address, so a subscriber has to list the addresses
  // of that link to learn the new state.
  if (hdr->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
    return Fail(fmt::format("short address message ({} bytes)", hdr->nlmsg_len));
  ifaddrmsg ifa;
  std::memcpy(&ifa, reinterpret_cast<const uint8_t*>(hdr) + NLMSG_HDRLEN, sizeof ifa);
  // The kernel's index is unsigned and the record's is an int; a value above INT32_MAX would turn
  // negative in the cast.
  if (ifa.ifa_index == 0 || ifa.ifa_index > INT32_MAX) return Fail("address message without link");
  LinkUpdate u;
  u.type = LinkUpdate::Type::Addr;
  u.msgType = hdr->nlmsg_type;
  u.link.index = static_cast<int>(ifa.ifa_index);
  return u;
}

// Reads an RTM_NEWROUTE / RTM_DELROUTE message: the link of a single-path
// default route of the main table, none for any other route.
Result<std::optional<LinkUpdate>> ParseOneRouteChange(const nlmsghdr* hdr) {
  if (hdr->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return Fail(fmt::format("short route message ({} bytes)", hdr->nlmsg_len));
  const auto* base = reinterpret_cast<const uint8_t*>(hdr);
  rtmsg rtm;
  std::memcpy(&rtm, base + NLMSG_HDRLEN, sizeof rtm);
  // The header has one byte for the table, so numbers above 255, such as 1000, arrive in
  // RTA_TABLE, which takes precedence when it is readable.
  uint32_t table = rtm.rtm_table;
  int oif = 0;
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
  ForEachAttr(base + at, hdr->nlmsg_len - at, [&](uint16_t type, const uint8_t* p, size_t len) {
    if (type == RTA_TABLE) table = AttrValue<uint32_t>(p, len).value_or(table);
    if (type == RTA_OIF) oif = static_cast<int>(AttrValue<uint32_t>(p, len).value_or(0));
  });
  // A multipath route lists its devices inside another attribute and has no RTA_OIF, so oif stays
  // 0 and it is dropped here, like a route with a prefix or one from another table.
  if (rtm.rtm_dst_len != 0 || table != TABLE_MAIN || oif <= 0) return std::optional<LinkUpdate>{};
  LinkUpdate u;
  u.type = LinkUpdate::Type::Route;
  u.msgType = hdr->nlmsg_type;
  u.link.index = oif;
  return std::optional<LinkUpdate>{u};
}

}  // namespace

// Walks the datagram the same way as ParseLinkMessages, but reads address and route changes too.
// Unlike there, a message may leave no entry for another reason: a route change that is of no
// interest.
std::vector<Result<LinkUpdate>> ParseChangeMessages(const void* data, size_t len) {
  std::vector<Result<LinkUpdate>> out;
  if (len == 0) return out;
  if (len > (size_t{1} << 24)) {
    out.push_back(Fail(fmt::format("netlink datagram of {} bytes", len)));
    return out;
  }
  std::vector<uint32_t> buf(len / 4 + 1);
  std::memcpy(buf.data(), data, len);
  const auto* hdr = reinterpret_cast<const nlmsghdr*>(buf.data());
  int rest = static_cast<int>(std::min<size_t>(len, INT32_MAX));
  for (; NLMSG_OK(hdr, rest); hdr = NLMSG_NEXT(hdr, rest)) {
    switch (hdr->nlmsg_type) {
      case NLMSG_NOOP:
      case NLMSG_DONE: break;
      case RTM_NEWADDR:
      case RTM_DELADDR: out.push_back(ParseOneAddrChange(hdr)); break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        // Three outcomes: an error becomes an error entry, a relevant route an update, and an
        // empty optional adds nothing.
        auto r = ParseOneRouteChange(hdr);
        if (!r) {
          out.push_back(std::unexpected(r.error()));
        } else if (*r) {
          out.push_back(std::move(**r));
        }
        break;
      }
      default: {
        // Link messages and anything else read as ParseLinkMessages reads
        // them, error messages included.
        const size_t one = std::min<size_t>(hdr->nlmsg_len, static_cast<size_t>(rest));
        // Passes on this one message with its own length, so its neighbours are not parsed a
        // second time.
        for (auto& u : ParseLinkMessages(hdr, one)) out.push_back(std::move(u));
        break;
      }
    }
  }
  if (rest > 0) out.push_back(Fail(fmt::format("truncated netlink message ({} bytes left)", rest)));
  return out;
}

namespace {

// Owns the socket, the stop descriptor and the thread that reads from them. The handler runs on
// that thread, one update at a time. It must not destroy its own subscription, because the
// destructor waits for the very thread the handler runs on.
class LibnlLinkSubscription final : public LinkSubscription {
 public:
  LibnlLinkSubscription(SockPtr sk, int stopFd, LinkUpdateHandler handler, bool changes)
      : sk_(std::move(sk)), stopFd_(stopFd), handler_(std::move(handler)), changes_(changes) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LibnlLinkSubscription() override {
    // The order matters: the write wakes the thread out of poll, join waits until it has left Run,
    // and after that the descriptor is closed. Once the destructor returns, the handler is not
    // called again.
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) Log().Errorf("can not stop link monitor: {}", std::strerror(errno));
    thread_.join();
    close(stopFd_);
  }

 private:
  void Run() {
    const int fd = nl_socket_get_fd(sk_.get());
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      // Waits without a timeout, so the stop descriptor is what gets an idle thread out of poll.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Log().Errorf("link monitor poll failed: {}", std::strerror(errno));
        return;
      }
      // Checked before the socket, so a stop request wins over notifications that are still
      // queued.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      // MSG_TRUNC returns the full datagram length even when the buffer is smaller, which is how
      // truncation is noticed below. MSG_DONTWAIT keeps a false wake-up from blocking here, where
      // a stop request would go unseen.
      const ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ENOBUFS) {
          // The kernel dropped notifications it could not queue: the
          // subscriber has to read the links afresh.
          Log().Warnf("link notifications lost: {}", std::strerror(errno));
          Deliver(LostUpdate());
          continue;
        }
        Log().Errorf("can not read link notifications: {}", std::strerror(errno));
        // The pause keeps a lasting error from turning the loop into a busy one that floods the
        // log. A destructor running meanwhile waits for it to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (from.nl_pid != 0) {
        Log().Warnf("skip netlink message from port {}, not the kernel", from.nl_pid);
        continue;
      }
      size_t len = static_cast<size_t>(n);
      const bool truncated = len > buf.size();
      if (truncated) {
        Log().Warnf("link notification of {} bytes truncated to {}", len, buf.size());
        // A datagram of 70000 bytes leaves 65536 in the buffer. The complete messages in it are
        // still delivered, and the lost update follows them, so a subscriber that reads afresh
        // does so last.
        len = buf.size();
      }
      for (auto& u : changes_ ? ParseChangeMessages(buf.data(), len) : ParseLinkMessages(buf.data(), len)) {
        if (!u) {
          Log().Warnf("skip link notification: {}", u.error().text);
          continue;
        }
        Deliver(*u);
      }
      // The cut-off part of the datagram is gone like a dropped one.
      if (truncated) Deliver(LostUpdate());
    }
  }

  static LinkUpdate LostUpdate() {
    LinkUpdate u;
    u.type = LinkUpdate::Type::Lost;
    return u;
  }

  // The handler belongs to another module: nothing it throws may end this
  // thread.
  void Deliver(const LinkUpdate& u) {
    try {
      // Exceptions are logged and dropped; the update counts as delivered and is not repeated.
      handler_(u);
    } catch (const std::exception& e) {
      Log().Errorf("link update handler failed: {}", e.what());
    } catch (...) {
      Log().Errorf("link update handler failed");
    }
  }

  SockPtr sk_;
  int stopFd_;
  LinkUpdateHandler handler_;
  bool changes_;  // addresses and routes too
  std::thread thread_;
};

// Takes over the connected socket, and its handle closes it on each error return. The groups are
// joined before this returns, so changes from then on are queued; a caller that subscribes first
// and lists afterwards misses nothing in between.
Result<std::unique_ptr<LinkSubscription>> Subscribe(Result<SockPtr> sk, LinkUpdateHandler handler, bool changes) {
  if (!handler) return Fail("link subscription without handler");
  if (!sk) return std::unexpected(sk.error());
  if (int err = nl_socket_add_membership(sk->get(), RTNLGRP_LINK); err < 0)
    return Fail(fmt::format("can not join link notifications: {}", nl_geterror(err)));
  if (changes) {
    for (int group : {RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}) {
      if (int err = nl_socket_add_membership(sk->get(), group); err < 0)
        return Fail(fmt::format("can not join address and route notifications: {}", nl_geterror(err)));
    }
  }
  // Room for bursts: many links changing at once.
  nl_socket_set_buffer_size(sk->get(), changes ? 4 << 20 : 1 << 20, 0);
  // Created as the last step that can fail, so no later error return has to close it. The
  // subscription object takes it over.
  const int stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return Fail(fmt::format("can not create eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<LinkSubscription>(
      new LibnlLinkSubscription(std::move(*sk), stopFd, std::move(handler), changes));
}

}  // namespace

Result<std::unique_ptr<LinkSubscription>> LibnlNetlink::SubscribeLinks(LinkUpdateHandler handler) {
  // Checked before Connect so that a missing handler opens no socket. The new socket is separate
  // from the request socket, so notifications can not mix with answers and mu_ is not needed.
  if (!handler) return Fail("link subscription without handler");
  return Subscribe(Connect(), std::move(handler), false);
}

Result<std::unique_ptr<LinkSubscription>> LibnlNetlink::SubscribeLinkChanges(LinkUpdateHandler handler) {
  if (!handler) return Fail("link subscription without handler");
  // The flag adds the address and route groups, a larger receive buffer and the parser that
  // understands those messages.
  return Subscribe(Connect(), std::move(handler), true);
}

}  // namespace qel::netlink
