/*
 * Pings a set of targets over each configured line at a fixed interval and turns answers and
 * silence into state changes and quality figures. A path is one address family of one line, with
 * its own socket, history and rules. Loop runs on the engine's thread: it reads replies, sends the
 * next round on the paths, judges rounds that ran out of time and hands the changes to a callback.
 * Target names are looked up on a separate detached thread, whose results Loop picks up at a tick.
 * SetLine, RemoveLine, Distrust and the query methods share the lines and paths with Loop under
 * mu_, which is free while the callback runs or the loop sleeps.
 */
#include "prober/engine.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "appctx/context.h"

namespace qel::prober {
namespace {

constexpr uint16_t PAYLOAD_MAGIC = 0x51e1;
constexpr uint8_t ICMP4_ECHO = 8, ICMP4_ECHO_REPLY = 0;
constexpr uint8_t ICMP6_ECHO = 128, ICMP6_ECHO_REPLY_TYPE = 129;

// An echo request or reply as this engine sends it: the ICMP header and
// eight bytes of payload naming the round and the target.
struct Packet {
  uint8_t type;
  uint8_t code;
  uint16_t checksum;
  uint16_t ident;
  uint16_t seq;
  // From here on the fields stay in host byte order, since the target echoes them back unchanged
  // and this host is the one that reads them. ident and seq are in network order.
  uint32_t round;
  uint16_t target;
  uint16_t magic;
};
// The struct goes to sendto and Checksum as raw bytes, so padding would change both the wire
// format and the sum.
static_assert(sizeof(Packet) == 16);

// Internet checksum: adds the data as big-endian 16-bit words, folds the carries back in and
// inverts the result. A sum of 0x1fffe folds to 0xffff and gives 0. The value comes back in
// network order, ready to store in the packet.
uint16_t Checksum(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Accepts numeric addresses and does no lookup, so a false result is also how StartResolver tells
// names from addresses. The port stays 0, and len is set only on success.
bool ParseAddr(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// How long ago the kernel received the datagram msg holds, from its
// SCM_TIMESTAMPNS (on the system clock); 0 without one, or when the system
// clock moved in between.
int64_t WaitedUs(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{}, now{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative and corrects the seconds: stamped at 10.9 s and read at
    // 11.1 s gives 1000000 - 800000 = 200000 us.
    const int64_t waited = (static_cast<int64_t>(now.tv_sec) - stamp.tv_sec) * 1000000 + (now.tv_nsec - stamp.tv_nsec) / 1000;
    // A minute or more, or a negative wait, is taken for a clock step, and the reply is then timed
    // as if it had just arrived.
    return waited > 0 && waited < 60000000 ? waited : 0;
  }
  return 0;
}

// Compares addresses alone, without port or scope. Families other than AF_INET are read as IPv6,
// so callers pass nothing but these two.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// Carries a steady time over to the system clock by its age: something 5 s old on the steady clock
// becomes the system time now minus 5 s.
std::chrono::system_clock::time_point ToSystem(Rules::time_point t, Rules::time_point steadyNow) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - t));
}

}  // namespace

// The probing state of one line in one address family. The line owns it through a unique_ptr and
// byId_ holds a plain pointer to it, so ClosePath must run before it is destroyed.
struct Engine::Path {
  uint64_t id = 0;
  int family = AF_INET;
  std::string device;
  int number = 0;
  std::string sourceText;
  sockaddr_storage source{};
  socklen_t sourceLen = 0;
  int fd = -1;
  bool raw = false;
  uint16_t ident = 0;
  std::string error;
  // The earliest time for the next attempt to open the socket, so that a failing device is not
  // tried again at every round.
  int64_t nextOpenUs = 0;
  // Points at targets4_ or targets6_ of the engine. The history is sized for the number of targets
  // at creation, so a path has to be dropped before its list changes.
  const std::vector<Target>* targets = nullptr;
  ProbeHistory history;
  Rules rules;
  MinuteRing hour;
  // The newest round failed by the verdict window before its reply window
  // closed; such a round is not judged again when it closes.
  bool early = false;
  uint32_t earlyRound = 0;
  // The signed difference keeps the order right when round numbers wrap: with earlyRound
  // 0xffffffff, round 0 is 1 ahead and not yet judged. The mark also passes over answered rounds,
  // which ReadReplies has judged by then.
  bool JudgedEarly(uint32_t round) const { return early && static_cast<int32_t>(round - earlyRound) <= 0; }

  Path(size_t capacity, size_t ntargets, const RuleSettings& rs) : history(capacity, ntargets), rules(rs) {}
};

Engine::Engine(EngineSettings settings, ChangeFunc onChange, std::shared_ptr<util::Clock> clock)
    : s_(std::move(settings)), onChange_(std::move(onChange)), clock_(std::move(clock)), log_("prober") {
  if (s_.Interval.count() <= 0) s_.Interval = std::chrono::milliseconds(200);
  if (s_.Timeout.count() <= 0) s_.Timeout = std::chrono::milliseconds(1000);
  s_.Rules.Interval = s_.Interval;
  s_.Rules.Timeout = s_.Timeout;
  // Intervals needed to cover d, rounded up: with an interval of 200 ms, 1000 ms gives 1199 / 200
  // = 5 and 1100 ms gives 1299 / 200 = 6.
  auto per = [&](auto d) { return static_cast<size_t>((d + s_.Interval - std::chrono::milliseconds(1)) / s_.Interval); };
  // The history has to hold the long window plus the rounds still waiting for replies, with two to
  // spare for the edges.
  capacity_ = per(std::chrono::duration_cast<std::chrono::milliseconds>(LONG_WINDOW)) + per(s_.Timeout) + 2;
  // The ring of rounds whose reply window is open; 5 intervals of timeout give it 7 slots. Loop
  // expires the oldest round early should it still fill up.
  open_.resize(per(s_.Timeout) + 2);
  changes_.reserve(16);
}

Engine::~Engine() { Stop(); }

int64_t Engine::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_->Now().time_since_epoch()).count();
}

// Calling it while the thread runs does nothing and reports success. On failure no descriptor
// stays open.
Result<> Engine::Start() {
  if (thread_.joinable()) return {};
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return Fail(fmt::format("can not create epoll: {}", std::strerror(errno)));
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd_ < 0) {
    // close may overwrite errno, so the reason is kept first.
    int e = errno;
    close(epfd_);
    epfd_ = -1;
    return Fail(fmt::format("can not create eventfd: {}", std::strerror(e)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Zero marks the wake-up descriptor; sockets are registered under the id of their path.
  ev.data.u64 = 0;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  // Goes before the thread starts, because it sets resolver_ without taking mu_ and the loop reads
  // that pointer.
  StartResolver();
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  return {};
}

// Ends the loop, then closes every path and descriptor. A second call finds no thread and no open
// descriptor and does nothing, so the destructor can follow an explicit stop.
void Engine::Stop() {
  StopResolver();
  if (thread_.joinable()) {
    thread_.request_stop();
    uint64_t one = 1;
    // Wakes the loop from epoll_wait; otherwise the join would last until that wait timed out.
    [[maybe_unused]] auto n = write(wakefd_, &one, sizeof one);
    thread_.join();
  }
  std::lock_guard lk(mu_);
  for (auto& [name, line] : lines_) {
    if (line.v4) ClosePath(*line.v4);
    if (line.v6) ClosePath(*line.v6);
  }
  lines_.clear();
  byId_.clear();
  if (wakefd_ >= 0) close(wakefd_);
  if (epfd_ >= 0) close(epfd_);
  wakefd_ = epfd_ = -1;
}

// The addresses a target name resolves to: its first IPv4 and its first
// IPv6 address; empty with the reason in error when it does not resolve.
std::vector<Engine::Target> Engine::ResolveName(const std::string& name, std::string& error) {
  std::vector<Target> out;
  addrinfo hints{};
  // One socket type gives one entry per address instead of a repeat for each type. The family is
  // left open so that both kinds come back.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    error = gai_strerror(rc);
    return out;
  }
  bool got4 = false, got6 = false;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    bool is4 = ai->ai_family == AF_INET;
    // Skips further addresses of a family already found, and families other than the two.
    if ((is4 && got4) || (!is4 && (got6 || ai->ai_family != AF_INET6))) continue;
    Target r;
    std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = ai->ai_addrlen;
    out.push_back(r);
    (is4 ? got4 : got6) = true;
  }
  freeaddrinfo(res);
  if (out.empty()) error = "no IPv4 or IPv6 address";
  return out;
}

// The resolver's state, shared with its thread, which is never joined: a
// name lookup may wait on a slow name server for many seconds, and a stop
// of the engine must not. The thread ends at its next look at stop.
struct Engine::Resolver {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool fresh = false;  // results not taken yet
  std::map<std::string, std::vector<Target>> results;  // of the last pass; empty: not resolved
};

// Does nothing when every target is a numeric address; resolver_ then stays null and
// ResolveTargets has work to do just once.
void Engine::StartResolver() {
  std::vector<std::string> names;
  for (const auto& text : s_.Targets) {
    Target t;
    if (!ParseAddr(text, t.addr, t.len)) names.push_back(text);
  }
  if (names.empty()) return;
  resolver_ = std::make_shared<Resolver>();
  const auto retry = std::max(s_.ResolveRetry, std::chrono::milliseconds(1));
  // A configured retry longer than the built-in limit is kept, not shortened.
  const auto retryMax = std::max(retry, RESOLVE_RETRY_MAX);
  const auto refresh = std::max(s_.ResolveRefresh, retry);
  // The thread gets copies and a share of the Resolver, but no pointer to the engine, so it may
  // outlive it.
  std::thread([r = resolver_, names, retry, retryMax, refresh] {
    log::Logger log("prober");
    std::map<std::string, bool> failing;  // logged as not resolved
    auto wait = retry;
    for (;;) {
      std::map<std::string, std::vector<Target>> got;
      bool anyFailed = false;
      std::vector<std::pair<std::string, std::string>> notes;
      for (const auto& name : names) {
        std::string error;
        auto t = ResolveName(name, error);
        if (t.empty()) {
          anyFailed = true;
          // Notes are taken when a name starts or stops failing, so a name that stays unresolved
          // is logged once and not at every pass.
          if (!failing[name]) notes.push_back({name, error});
          failing[name] = true;
        } else if (failing[name]) {
          failing[name] = false;
          notes.push_back({name, ""});
        }
        got[name] = std::move(t);
      }
      {
        std::unique_lock lk(r->mu);
        // The lookups above run without the lock, so a stop may have come meanwhile; it is seen
        // here before anything is logged or published.
        if (r->stop) return;
        for (const auto& [name, error] : notes) {
          if (error.empty())
            log.Infof("probe target {} resolved", name);
          else
            log.Warnf("probe target {} not resolved: {}; tried again every {} s at most", name, error,
                      std::chrono::duration_cast<std::chrono::seconds>(retryMax).count());
        }
        r->results = std::move(got);
        r->fresh = true;
        const auto d = anyFailed ? wait : refresh;
        // The wait doubles while any name fails: starting at 1 s it runs 1, 2, 4 s and so on up to
        // retryMax. One failing name puts all of them on this faster schedule, and a pass without
        // failures resets it.
        wait = anyFailed ? std::min(wait * 2, retryMax) : retry;
        // Gives up the mutex while waiting. The predicate ends the wait at once on a stop, even
        // one set before the wait began.
        if (r->cv.wait_for(lk, d, [&] { return r->stop; })) return;
      }
    }
  }).detach();
}

void Engine::StopResolver() {
  if (!resolver_) return;
  {
    std::lock_guard lk(resolver_->mu);
    resolver_->stop = true;
  }
  resolver_->cv.notify_all();
  // Drops the engine's share; the thread's own share keeps the state alive until it returns.
  resolver_.reset();
}

// Rebuilds both target lists and restarts the paths of a family whose list changed. The caller
// holds mu_. The first call goes through even when no name has resolved yet, so numeric targets
// are probed without waiting for a name server.
void Engine::ResolveTargets() {
  // Names the resolver has found since the last look; a name that no
  // longer resolves keeps the addresses it had.
  if (resolver_) {
    std::lock_guard lk(resolver_->mu);
    if (!resolver_->fresh && resolved_) return;
    resolver_->fresh = false;
    for (auto& [name, t] : resolver_->results)
      if (!t.empty()) named_[name] = t;
  } else if (resolved_) {
    return;
  }
  std::vector<Target> v4, v6;
  for (const auto& text : s_.Targets) {
    Target t;
    if (ParseAddr(text, t.addr, t.len)) {
      (t.addr.ss_family == AF_INET ? v4 : v6).push_back(t);
      continue;
    }
    if (auto it = named_.find(text); it != named_.end())
      for (const auto& r : it->second) (r.addr.ss_family == AF_INET ? v4 : v6).push_back(r);
  }
  // Keeps the first of equal addresses, in order, and at most PROBE_TARGETS_MAX per family. Two
  // names for one host would otherwise count its answers twice.
  auto dedupe = [](std::vector<Target>& v) {
    std::vector<Target> out;
    for (const auto& t : v) {
      if (std::none_of(out.begin(), out.end(), [&](const Target& o) { return SameHost(o.addr, t.addr); }) &&
          out.size() < static_cast<size_t>(appctx::PROBE_TARGETS_MAX))
        out.push_back(t);
    }
    v = std::move(out);
  };
  dedupe(v4);
  dedupe(v6);
  // Order matters here: a target's index travels in the packets and selects its place in the
  // history, so a mere reordering counts as a change.
  auto same = [](const std::vector<Target>& a, const std::vector<Target>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameHost(a[i].addr, b[i].addr)) return false;
    return true;
  };
  const bool change4 = !same(v4, targets4_), change6 = !same(v6, targets6_);
  if (resolved_ && !change4 && !change6) return;
  log_.Infof("probe targets: {} IPv4, {} IPv6, every {} ms, reply window {} ms", v4.size(), v6.size(),
             s_.Interval.count(), s_.Timeout.count());
  // The paths of a family whose targets changed start afresh.
  for (auto& [name, line] : lines_) {
    for (auto* p : {change4 ? &line.v4 : nullptr, change6 ? &line.v6 : nullptr}) {
      if (!p || !*p) continue;
      // Announced while the path still exists, since the message needs its last verdict.
      AnnounceDrop(**p);
      ClosePath(**p);
      p->reset();
    }
  }
  targets4_ = std::move(v4);
  targets6_ = std::move(v6);
  resolved_ = true;
  const int64_t nowUs = NowUs();
  for (auto& [name, line] : lines_) {
    // Also creates the paths of lines that were set before the first resolution, or when their
    // family had no target.
    if (!line.v4 && !line.spec.Source4.empty()) line.v4 = MakePath(line, AF_INET, line.spec.Source4);
    if (!line.v6 && !line.spec.Source6.empty()) line.v6 = MakePath(line, AF_INET6, line.spec.Source6);
    UpdateLineState(line, nowUs);
  }
}

// Returns null when the family has no targets. Otherwise a path comes back even if its address or
// socket is bad, with the reason in error: its rounds are still begun and run out unanswered.
std::unique_ptr<Engine::Path> Engine::MakePath(const Line& line, int family, const std::string& source) {
  const auto& targets = family == AF_INET ? targets4_ : targets6_;
  if (targets.empty()) return nullptr;
  auto p = std::make_unique<Path>(capacity_, targets.size(), s_.Rules);
  p->id = nextId_++;
  p->family = family;
  p->device = line.spec.Device;
  p->number = line.spec.Number;
  p->sourceText = source;
  p->targets = &targets;
  if (!ParseAddr(source, p->source, p->sourceLen) || p->source.ss_family != family) {
    // A source that does not parse leaves sourceLen at 0, which keeps SendRound from trying to
    // open a socket for it.
    p->error = fmt::format("invalid source address {}", source);
  } else {
    OpenSocket(*p);
  }
  byId_[p->id] = p.get();
  return p;
}

// Opens, binds and registers the probe socket. It may be called again for the same path after a
// failure; fd is set only when every required step has worked.
void Engine::OpenSocket(Path& p) {
  int proto = p.family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = -1;
  bool raw = s_.Mode == SocketMode::Raw;
  if (!raw) {
    fd = socket(p.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    int e = errno;
    // In Auto mode an unprivileged ping socket is tried first, and a raw one follows only where
    // the kernel refuses or lacks that kind. Other errors, such as running out of descriptors, are
    // reported as they are.
    if (fd < 0 && s_.Mode == SocketMode::Auto && (e == EACCES || e == EPERM || e == EPROTONOSUPPORT))
      raw = true;
  }
  if (raw) fd = socket(p.family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  auto fail = [&](const char* what) {
    // errno is read before close can change it, so fail has to be called right after the call that
    // failed.
    p.error = fmt::format("{}: {}", what, std::strerror(errno));
    if (fd >= 0) close(fd);
    p.fd = -1;
    p.nextOpenUs = NowUs() + 1000000;  // tried again a second later
  };
  if (fd < 0) return fail("can not open probe socket");
  // Ties the probes to this line whatever the routing table prefers; the bind below fixes their
  // source address.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, p.device.c_str(), static_cast<socklen_t>(p.device.size())) != 0)
    return fail("can not bind probe socket to device");
  if (bind(fd, reinterpret_cast<const sockaddr*>(&p.source), p.sourceLen) != 0)
    return fail("can not bind probe socket to address");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);  // without it, replies are timed when read
  if (raw && p.family == AF_INET) {
    icmp_filter filt{};
    // A set bit blocks a type, so this mask, 0xfffffffe, lets echo replies (type 0) through and
    // nothing else. Without a filter a raw socket is woken by other ICMP traffic too.
    filt.data = ~(1U << ICMP4_ECHO_REPLY);
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filt, sizeof filt);
  } else if (raw) {
    icmp6_filter filt;
    ICMP6_FILTER_SETBLOCKALL(&filt);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY_TYPE, &filt);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filt, sizeof filt);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The id and not a pointer: an event fetched just before the path was removed then finds nothing
  // in byId_ instead of freed memory.
  ev.data.u64 = p.id;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return fail("can not watch probe socket");
  p.fd = fd;
  p.raw = raw;
  // Tells this path's replies apart on raw sockets, which also see those meant for others. Process
  // 1000 with path 1 gives 131000 + 7919 = 138919, which is 7847 in 16 bits.
  p.ident = static_cast<uint16_t>((static_cast<uint64_t>(getpid()) * 131 + p.id * 7919) & 0xffff);
  if (p.ident == 0) p.ident = 1;
  // An error still set here comes from an earlier failure, so the line is logged on recovery and
  // not at a first clean start.
  if (!p.error.empty()) log_.Infof("{} IPv{}: probes go out again", p.device, p.family == AF_INET ? 4 : 6);
  p.error.clear();
}

// Closes the socket and removes the path from byId_, but leaves the object itself to its owner. It
// also works for a path without a socket.
void Engine::ClosePath(Path& p) {
  if (p.fd >= 0) {
    if (epfd_ >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, p.fd, nullptr);
    close(p.fd);
  }
  p.fd = -1;
  byId_.erase(p.id);
}

// Adds a line or changes one; an identical spec changes nothing. A family is restarted only if its
// source or the line number changed, so the other keeps its history.
void Engine::SetLine(const LineSpec& spec) {
  std::lock_guard lk(mu_);
  auto [it, added] = lines_.try_emplace(spec.Device);
  Line& line = it->second;
  if (!added && line.spec == spec) return;
  LineSpec old = line.spec;
  line.spec = spec;
  auto update = [&](std::unique_ptr<Path>& p, int family, const std::string& source, const std::string& oldSource) {
    if (p && (source != oldSource || spec.Number != old.Number)) {
      AnnounceDrop(*p);
      ClosePath(*p);
      p.reset();
    }
    // Before the first resolution no path is made; ResolveTargets does it then.
    if (!p && !source.empty() && resolved_) p = MakePath(line, family, source);
  };
  update(line.v4, AF_INET, spec.Source4, old.Source4);
  update(line.v6, AF_INET6, spec.Source6, old.Source6);
  UpdateLineState(line, NowUs());
  log_.Infof("probing {} (line {}): IPv4 {}, IPv6 {}", spec.Device, spec.Number,
             spec.Source4.empty() ? "-" : spec.Source4, spec.Source6.empty() ? "-" : spec.Source6);
}

void Engine::RemoveLine(const std::string& device) {
  std::lock_guard lk(mu_);
  auto it = lines_.find(device);
  if (it == lines_.end()) return;
  for (auto* p : {it->second.v4.get(), it->second.v6.get()}) {
    if (!p) continue;
    // No line state is updated here, as the line goes away as a whole. The counts in tallies_ stay
    // and go on if the device comes back.
    AnnounceDrop(*p);
    ClosePath(*p);
  }
  lines_.erase(it);
  log_.Infof("no longer probing {}", device);
}

void Engine::SendRound(Path& p, uint32_t round, int64_t nowUs) {
  // Comes before any check of the socket, so that a round that can not be sent still counts as
  // lost.
  p.history.BeginRound(round, nowUs);
  if (p.fd < 0 && !p.sourceLen) return;
  if (p.fd < 0) {
    if (nowUs < p.nextOpenUs) return;
    OpenSocket(p);
    if (p.fd < 0) return;
  }
  Packet pkt{};
  pkt.type = p.family == AF_INET ? ICMP4_ECHO : ICMP6_ECHO;
  pkt.ident = htons(p.ident);
  // Only the low 16 bits fit: round 65537 goes out as 1. The full number is in the payload, and
  // ReadReplies checks one against the other.
  pkt.seq = htons(static_cast<uint16_t>(round));
  pkt.round = round;
  pkt.magic = PAYLOAD_MAGIC;
  for (size_t t = 0; t < p.targets->size(); ++t) {
    pkt.target = static_cast<uint16_t>(t);
    // The checksum field is part of what is summed and the target changes each time, so it is
    // cleared and computed anew for each packet. For ICMPv6 the kernel fills it in, since that sum
    // also covers the addresses.
    pkt.checksum = 0;
    if (p.family == AF_INET) pkt.checksum = Checksum(&pkt, sizeof pkt);
    const Target& dst = (*p.targets)[t];
    // A failed send leaves the probe pending: it counts as lost when its
    // window closes.
    if (sendto(p.fd, &pkt, sizeof pkt, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst.addr), dst.len) < 0 &&
        (errno == ENODEV || errno == ENXIO)) {
      // The socket is bound to a device that is gone; one of the same name
      // (a new PPPoE session) gets a socket of its own a second later.
      p.error = fmt::format("probe device gone: {}", std::strerror(errno));
      // Unlike ClosePath this leaves the path in byId_, so its rounds go on expiring as lost until
      // the socket opens again.
      epoll_ctl(epfd_, EPOLL_CTL_DEL, p.fd, nullptr);
      close(p.fd);
      p.fd = -1;
      p.nextOpenUs = nowUs + 1000000;
      return;
    }
  }
}

// Reads what is queued on one socket, at most 1024 datagrams per call so that a flood can not hold
// the lock without end. epoll reports the socket again if more is left.
void Engine::ReadReplies(Path& p) {
  alignas(8) uint8_t buf[1500];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
  for (int n = 0; n < 1024 && p.fd >= 0; ++n) {
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    // Set up afresh for each datagram, because recvmsg overwrites the name and control lengths.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(p.fd, &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or an error the next round meets again
    }
    // The reply's arrival, from the kernel's receive time: a reply read
    // late (this thread stalled) keeps its true round trip.
    int64_t nowUs = NowUs() - WaitedUs(msg);
    size_t off = 0;
    if (p.raw && p.family == AF_INET) {
      if (got < 20) continue;
      // Raw IPv4 sockets deliver the IP header too. Its length is in the low four bits, in words
      // of four bytes: 0x45 gives 5 * 4 = 20.
      off = static_cast<size_t>(buf[0] & 0x0f) * 4;
    }
    if (static_cast<size_t>(got) < off + sizeof(Packet)) continue;
    Packet pkt;
    std::memcpy(&pkt, buf + off, sizeof pkt);
    uint8_t want = p.family == AF_INET ? ICMP4_ECHO_REPLY : ICMP6_ECHO_REPLY_TYPE;
    if (pkt.type != want || pkt.code != 0 || pkt.magic != PAYLOAD_MAGIC) continue;
    // Ping sockets are left out: there the kernel puts in its own identifier and sorts the replies
    // by it.
    if (p.raw && ntohs(pkt.ident) != p.ident) continue;
    if (ntohs(pkt.seq) != static_cast<uint16_t>(pkt.round)) continue;
    // The index comes from the network and is checked before it is used. The reply must also come
    // from the very target it names.
    if (pkt.target >= p.targets->size() || !SameHost(from, (*p.targets)[pkt.target].addr)) continue;
    switch (p.history.Answer(pkt.round, pkt.target, nowUs)) {
      case ProbeHistory::AnswerResult::First:
        // The sample goes in before Judge, so the rules already know this round trip when they
        // decide.
        p.rules.AddRtt(nowUs - p.history.SentUs(pkt.round));
        Judge(p, true, nowUs);
        break;
      // The round itself is not judged a second time, but the rules still hear that the line
      // answers, which may change the verdict.
      case ProbeHistory::AnswerResult::Again: {
        const LineState before = p.rules.Verdict();
        if (auto v = p.rules.OnAnswer(Rules::time_point(std::chrono::microseconds(nowUs))))
          Announce(p, before, *v, p.history.Stats(nowUs, std::chrono::duration_cast<std::chrono::microseconds>(SHORT_WINDOW).count()));
        break;
      }
      case ProbeHistory::AnswerResult::Ignored: break;
    }
  }
}

// Feeds one finished round to the rules together with a grade of the recent rounds, and announces
// a changed verdict. nowUs is the arrival time for an answered round, which may lie before the
// present.
void Engine::Judge(Path& p, bool answered, int64_t nowUs) {
  int64_t windowUs = std::chrono::duration_cast<std::chrono::microseconds>(SHORT_WINDOW).count();
  // A line coming back is judged on the rounds since it answers again, not
  // on those lost while it was down.
  if (auto since = p.rules.RecoveringSince()) {
    int64_t sinceUs = std::chrono::duration_cast<std::chrono::microseconds>(since->time_since_epoch()).count();
    // A line that began to answer 3 s ago gets a window of 3000001 us, if SHORT_WINDOW is not
    // shorter; the extra microsecond keeps the window from being empty at the first answer.
    windowUs = std::min(windowUs, nowUs - sinceUs + 1);
  }
  auto last10 = p.history.Stats(nowUs, windowUs);
  const Grade grade = GradeOf(last10, s_.Rules);
  // Read before OnRound, which may change it.
  const LineState before = p.rules.Verdict();
  auto now = Rules::time_point(std::chrono::microseconds(nowUs));
  if (auto changed = p.rules.OnRound(now, answered, grade)) Announce(p, before, *changed, last10);
}

// Queues a change for Loop to deliver and updates the counts. It is called with mu_ held and after
// the rules have changed, because UpdateLineState reads the new verdict from them.
void Engine::Announce(const Path& p, LineState previous, LineState state, const QualityStats& last10) {
  StateChange c;
  c.Device = p.device;
  c.Number = p.number;
  c.Family = p.family == AF_INET ? 4 : 6;
  c.State = state;
  c.Previous = previous;
  c.Time = std::chrono::system_clock::now();
  c.Last10s = last10;
  changes_.push_back(std::move(c));
  const int64_t nowUs = NowUs();
  // Counted by device and family, not by path, so the numbers survive a restart of the path.
  auto& t = tallies_[p.device][p.family == AF_INET ? 0 : 1];
  ++t.changes;
  t.sinceUs = nowUs;
  if (auto it = lines_.find(p.device); it != lines_.end()) UpdateLineState(it->second, nowUs);
}

// Tells the callback that a path's state is no longer known. The message goes out even if the
// state was unknown already, but then it does not count as a change. The line's own state is left
// to the caller, which may first put a new path in place.
void Engine::AnnounceDrop(const Path& p) {
  StateChange c;
  c.Device = p.device;
  c.Number = p.number;
  c.Family = p.family == AF_INET ? 4 : 6;
  c.State = LineState::Unknown;
  c.Previous = p.rules.Verdict();
  c.Time = std::chrono::system_clock::now();
  if (c.Previous != LineState::Unknown) {
    auto& t = tallies_[p.device][p.family == AF_INET ? 0 : 1];
    ++t.changes;
    t.sinceUs = NowUs();
  }
  changes_.push_back(std::move(c));
}

// Lets a check made elsewhere overrule a verdict of the probes; the rules decide from its start
// time whether it applies. The change is queued and goes out when the loop next delivers.
void Engine::Distrust(const std::string& device, int family, std::chrono::steady_clock::time_point checkStarted) {
  std::lock_guard lk(mu_);
  auto it = lines_.find(device);
  if (it == lines_.end()) return;
  Path* p = (family == 6 ? it->second.v6 : it->second.v4).get();
  if (!p) return;
  const int64_t nowUs = NowUs();
  const LineState before = p->rules.Verdict();
  auto changed = p->rules.Distrust(checkStarted, Rules::time_point(std::chrono::microseconds(nowUs)));
  if (!changed) return;
  log_.Warnf("{} IPv{}: a connectivity check passed while the probes say down; the probes are not trusted until they answer again",
             device, family);
  Announce(*p, before, *changed,
           p->history.Stats(nowUs, std::chrono::duration_cast<std::chrono::microseconds>(SHORT_WINDOW).count()));
}

// The line's state is the worse of its two families, or that of the only one it has; with no path
// it is unknown. The time and count move only when the result differs.
void Engine::UpdateLineState(Line& line, int64_t nowUs) {
  LineState worst = LineState::Unknown;
  if (line.v4 && line.v6)
    worst = Worse(line.v4->rules.Verdict(), line.v6->rules.Verdict());
  else if (line.v4 || line.v6)
    worst = (line.v4 ? line.v4 : line.v6)->rules.Verdict();
  if (worst == line.state) return;
  line.state = worst;
  line.sinceUs = nowUs;
  ++line.changes;
}

void Engine::CloseMinute(int64_t nowUs) {
  using namespace std::chrono;
  auto sysNow = system_clock::now();
  if (minuteStart_ == system_clock::time_point{}) {
    minuteStart_ = floor<minutes>(sysNow);
    // The first call only marks the current minute, so the first entry is written when that minute
    // ends.
    return;
  }
  if (sysNow < minuteStart_ + minutes(1)) return;
  // The minute's rounds; after a jump of the clock, at most the last minute.
  auto span = std::min<system_clock::duration>(sysNow - minuteStart_, minutes(1));
  int64_t windowUs = duration_cast<microseconds>(span).count();
  // If the loop resumes at 12:03:10 with 12:00 still open, one entry for 12:00 is written from the
  // last 60 s, and the next minute begins at 12:03.
  for (auto& [id, p] : byId_) p->hour.Push(MinuteOf(minuteStart_, p->history.Stats(nowUs, windowUs)));
  minuteStart_ = floor<minutes>(sysNow);
}

// Closes the rounds whose reply window has ended. All rounds get the same timeout and are queued
// in order, so looking at the head is enough.
void Engine::ExpireRounds(int64_t nowUs) {
  while (openCount_ > 0 && open_[openHead_].deadlineUs <= nowUs) {
    uint32_t r = open_[openHead_].round;
    openHead_ = (openHead_ + 1) % open_.size();
    --openCount_;
    for (auto& [id, p] : byId_) {
      // A path made after the round was sent knows nothing of it.
      if (!p->history.Holds(r)) continue;
      // Only a round that ended unanswered, and that JudgeEarly has not passed yet, goes to the
      // rules as failed.
      if (!p->history.Expire(r) && !p->JudgedEarly(r)) Judge(*p, false, nowUs);
    }
  }
}

// Fails unanswered rounds as soon as the verdict window of the rules has passed, when that is
// shorter than the reply window. Returns the time at which the next round falls due, so that Loop
// can sleep until then.
int64_t Engine::JudgeEarly(int64_t nowUs, int64_t timeoutUs) {
  int64_t next = INT64_MAX;
  for (auto& [id, p] : byId_) {
    const int64_t windowUs = p->rules.WindowUs();
    if (windowUs >= timeoutUs) continue;  // judged when the reply window closes
    // Oldest first, so that the rounds reach the rules in order.
    for (size_t k = 0; k < openCount_; ++k) {
      const uint32_t r = open_[(openHead_ + k) % open_.size()].round;
      if (!p->history.Holds(r) || p->JudgedEarly(r)) continue;
      const bool answered = p->history.Answered(r);
      const int64_t dueUs = p->history.SentUs(r) + windowUs;
      if (!answered && dueUs > nowUs) {
        next = std::min(next, dueUs);
        // Later rounds were sent later and fall due later, so the search for this path ends. For a
        // round sent at 1000 ms and a window of 400 ms, next becomes 1400 ms.
        break;
      }
      p->early = true;
      p->earlyRound = r;
      if (!answered) Judge(*p, false, nowUs);
    }
  }
  return next;
}

// Lets time alone change a verdict, without a round ending, and returns the next moment at which
// that may happen.
int64_t Engine::JudgeSilence(int64_t nowUs) {
  int64_t next = INT64_MAX;
  const auto now = Rules::time_point(std::chrono::microseconds(nowUs));
  for (auto& [id, p] : byId_) {
    const LineState before = p->rules.Verdict();
    if (auto changed = p->rules.OnTick(now))
      Announce(*p, before, *changed,
               p->history.Stats(nowUs, std::chrono::duration_cast<std::chrono::microseconds>(SHORT_WINDOW).count()));
    // Asked after OnTick, so that a deadline just dealt with does not come back as due.
    if (auto due = p->rules.DownDue())
      next = std::min(next, std::chrono::duration_cast<std::chrono::microseconds>(due->time_since_epoch()).count());
  }
  return next;
}

void Engine::Loop(std::stop_token st) {
  {
    std::lock_guard lk(mu_);
    ResolveTargets();
  }
  const int64_t intervalUs = std::chrono::duration_cast<std::chrono::microseconds>(s_.Interval).count();
  const int64_t timeoutUs = std::chrono::duration_cast<std::chrono::microseconds>(s_.Timeout).count();
  // The first round goes out at once.
  int64_t nextTick = NowUs();
  std::vector<StateChange> out;
  out.reserve(16);
  int retryLogged = 0;
  std::vector<epoll_event> events(64);
  // Hands the changes to the callback, outside the lock. A change the
  // callback did not take waits in retry_, and a later change of the same
  // path joins it there, so that no path's changes overtake each other.
  auto offer = [&](const StateChange& c) { return !onChange_ || onChange_(c); };
  auto deliver = [&] {
    {
      std::lock_guard lk(mu_);
      if (changes_.empty() && retry_.empty()) return;
      // out is empty here, so the two vectors trade their storage and the lock is held just for
      // the swap.
      out.swap(changes_);
    }
    // Older changes are offered first, and those taken leave the list.
    std::erase_if(retry_, [&](const StateChange& c) { return offer(c); });
    for (const auto& c : out) {
      log_.Infof("{} IPv{}: {} -> {}, loss {:.0f}%, rtt {} us (last 10 s)", c.Device, c.Family,
                 LineStateString(c.Previous), LineStateString(c.State), c.Last10s.LossPct, c.Last10s.RttMedianUs);
      auto waiting = std::find_if(retry_.begin(), retry_.end(),
                                  [&](const StateChange& r) { return r.Device == c.Device && r.Family == c.Family; });
      if (waiting != retry_.end()) {
        const LineState first = waiting->Previous;
        *waiting = c;
        // Merges the two: if A to B is waiting and B to C arrives, the callback later sees one
        // change from A to C. So retry_ holds at most one entry per path.
        waiting->Previous = first;
      } else if (!offer(c)) {
        retry_.push_back(c);
      }
    }
    if (!retry_.empty() && retryLogged == 0) log_.Warnf("{} probe state changes wait for room in the queue", retry_.size());
    // Keeps the warning to one per backlog; it is armed again once everything has been taken.
    retryLogged = retry_.empty() ? 0 : 1;
    out.clear();
  };
  // Reads the replies of the sockets epoll found ready; under the lock.
  auto readReady = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[static_cast<size_t>(i)].data.u64;
      if (id == 0) {
        uint64_t v;
        // Resets the eventfd counter; left unread, it would end every later wait at once.
        [[maybe_unused]] auto r = read(wakefd_, &v, sizeof v);
        continue;
      }
      auto it = byId_.find(id);
      if (it != byId_.end()) ReadReplies(*it->second);
    }
  };
  // Room for every socket at once (and the wake-up), so that one call finds
  // every ready socket; grows only when lines are added.
  auto fitEvents = [&] {
    if (events.size() < byId_.size() + 1) events.resize(byId_.size() + 1 + 16);
  };
  while (!st.stop_requested()) {
    int waitMs;
    {
      std::lock_guard lk(mu_);
      fitEvents();
      // Replies that came while this thread did not run are read before any
      // window is judged, from every ready socket: a stall of the thread
      // fails no round.
      const int cap = static_cast<int>(events.size());
      // A full array may mean that more sockets are ready, so the call is repeated, but at most 8
      // times to keep the lock short. An error returns -1, which reads nothing and ends the loop.
      for (int n = cap, pass = 0; n == cap && pass < 8; ++pass) {
        n = epoll_wait(epfd_, events.data(), cap, 0);
        readReady(n);
      }
      // Taken after the replies are read, so the time spent reading them counts in the checks
      // below.
      int64_t now = NowUs();
      if (now >= nextTick) {
        // Comes before the round is sent, since it may replace paths and their targets.
        ResolveTargets();
        CloseMinute(now);
        ++round_;
        // Without a free slot the new round would overwrite the oldest one, which then would not
        // be judged at its end.
        if (openCount_ == open_.size()) {
          // The loop fell far behind: close the oldest window now.
          ExpireRounds(open_[openHead_].deadlineUs);
        }
        for (auto& [name, line] : lines_) {
          if (line.v4) SendRound(*line.v4, round_, now);
          if (line.v6) SendRound(*line.v6, round_, now);
        }
        open_[(openHead_ + openCount_) % open_.size()] = {round_, now + timeoutUs};
        ++openCount_;
        nextTick += intervalUs;
        // Ticks keep to a fixed grid, but missed ones are dropped and not made up in a burst: with
        // 200 ms, a tick due at 1000 that runs at 1650 is followed by one at 1850.
        if (nextTick <= now) nextTick = now + intervalUs;
      }
      ExpireRounds(now);
      int64_t due = std::min(nextTick, JudgeEarly(now, timeoutUs));
      due = std::min(due, JudgeSilence(now));
      if (openCount_ > 0) due = std::min(due, open_[openHead_].deadlineUs);
      // Rounded up to whole milliseconds, 1500 us to 2 ms, so that the loop does not wake just
      // before the deadline and spin. A time already past gives 0.
      waitMs = static_cast<int>(std::clamp<int64_t>((due - now + 999) / 1000, 0, 60000));
    }
    deliver();
    // Waits without the lock, so the other methods can change or read the lines meanwhile.
    int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), waitMs);
    // A timeout or an interrupted wait goes straight to the top, where the deadlines are checked.
    if (n <= 0) continue;
    {
      std::lock_guard lk(mu_);
      readReady(n);
    }
    deliver();
  }
}

// Fills one report from the line, the counts and the path, with the caller holding mu_. Without a
// path the fields kept per line and device are still set and NoTarget is true.
LineQuality Engine::QualityOf(const Line& line, const Path* p, int family, int64_t nowUs) const {
  const auto steadyNow = Rules::time_point(std::chrono::microseconds(nowUs));
  LineQuality q;
  q.Device = line.spec.Device;
  q.Number = line.spec.Number;
  q.Family = family;
  q.Source = family == 4 ? line.spec.Source4 : line.spec.Source6;
  if (auto it = tallies_.find(line.spec.Device); it != tallies_.end()) {
    const Tally& t = it->second[family == 4 ? 0 : 1];
    q.Changes = t.changes;
    // A time of 0 means no change so far, and Since keeps its default.
    if (t.sinceUs != 0) q.Since = ToSystem(Rules::time_point(std::chrono::microseconds(t.sinceUs)), steadyNow);
  }
  q.LineWorst = line.state;
  if (line.sinceUs != 0) q.LineSince = ToSystem(Rules::time_point(std::chrono::microseconds(line.sinceUs)), steadyNow);
  q.LineChanges = line.changes;
  if (!p) {
    q.NoTarget = true;
    return q;
  }
  q.State = p->rules.State();
  q.Verdict = p->rules.Verdict();
  q.Distrusted = p->rules.Distrusted();
  q.Targets = static_cast<int>(p->targets->size());
  q.Raw = p->raw;
  q.Error = p->error;
  q.Last10s = p->history.Stats(nowUs, std::chrono::duration_cast<std::chrono::microseconds>(SHORT_WINDOW).count());
  q.Last5min = p->history.Stats(nowUs, std::chrono::duration_cast<std::chrono::microseconds>(LONG_WINDOW).count());
  q.Hour = p->hour.Minutes();
  return q;
}

// Reports each family that has a source address, with or without a path. The statistics are
// computed under the lock, so the loop waits meanwhile.
std::vector<LineQuality> Engine::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<LineQuality> out;
  int64_t now = NowUs();
  for (const auto& [name, line] : lines_) {
    if (!line.spec.Source4.empty()) out.push_back(QualityOf(line, line.v4.get(), 4, now));
    if (!line.spec.Source6.empty()) out.push_back(QualityOf(line, line.v6.get(), 6, now));
  }
  return out;
}

// A lighter form of Snapshot: it leaves out the statistics, and its times stay on the steady
// clock, so they can be compared with the start of a check.
std::vector<LineVerdict> Engine::Verdicts() const {
  std::lock_guard lk(mu_);
  std::vector<LineVerdict> out;
  out.reserve(lines_.size() * 2);
  auto steady = [](Rules::time_point t) {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.time_since_epoch()));
  };
  for (const auto& [name, line] : lines_) {
    for (int family : {4, 6}) {
      const std::string& source = family == 4 ? line.spec.Source4 : line.spec.Source6;
      if (source.empty()) continue;
      LineVerdict v;
      v.Device = line.spec.Device;
      v.Number = line.spec.Number;
      v.Family = family;
      const Path* p = (family == 4 ? line.v4 : line.v6).get();
      if (!p) {
        v.NoTarget = true;
      } else {
        v.State = p->rules.Verdict();
        v.Distrusted = p->rules.Distrusted();
        v.LastAnswer = steady(p->rules.LastAnswer());
      }
      if (auto it = tallies_.find(name); it != tallies_.end()) {
        const Tally& t = it->second[family == 4 ? 0 : 1];
        v.Changes = t.changes;
        if (t.sinceUs != 0) v.Since = std::chrono::steady_clock::time_point(std::chrono::microseconds(t.sinceUs));
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

// The number of the newest round begun; rounds are counted for the whole engine, not per path.
uint32_t Engine::Rounds() const {
  std::lock_guard lk(mu_);
  return round_;
}

}  // namespace qel::prober
