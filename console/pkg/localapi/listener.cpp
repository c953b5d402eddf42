// The console's HTTP listener: libmicrohttpd with one thread per connection,
// fed by an accept loop of its own over one listening socket per device it
// serves (IPv6 and IPv4 on each when the box has IPv6). The accept loop
// counts the connections and refuses those past the limits itself, so the
// server never reaches a limit of its own; a thread beside it looks up the
// line devices every second (the daemon's every few seconds).
#include <arpa/inet.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/ranges.h>

#include "common/logger.h"
#include "pkg/localapi/localapi.h"

namespace corvane::localapi {

namespace {

// How often the served devices are matched against the links and the line
// devices, and how often the line devices are looked up.
constexpr int SYNC_INTERVAL_MS = 1000;
// Room the server is given beyond the connections admitted here: a closed
// connection leaves its count here before the server has reaped it.
constexpr unsigned SERVER_CONNECTION_LIMIT = 4 * (MAX_CONNECTIONS + MAX_OWN_CONNECTIONS);
// A connection handed to the server that it has not started by then was
// dropped by it: its place is given back.
constexpr std::chrono::seconds PENDING_START_LIMIT{10};
// Refused connections are logged once per this time at most.
constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{10};

// Whether a connection comes from the box itself: its client address is
// the address it connected to.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// The client address without its port, as the key of its count.
std::string AddressKey(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

// Closes a refused connection with a reset: nothing of it stays behind.
void Reset(int fd) {
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void OnConnection(void* cls, MHD_Connection* conn, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* listener = static_cast<HttpListener*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = info ? listener->ConnectionStarted(info->connect_fd) : nullptr;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    listener->ConnectionEnded(*socket_context);
    *socket_context = nullptr;
  }
}

struct Pending {
  std::string body;
  bool too_large = false;
  std::function<void()> after;
};

MHD_Result CollectValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* q = static_cast<std::map<std::string, std::string>*>(cls);
  if (key && !q->count(key)) (*q)[key] = value ? value : "";
  return MHD_YES;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* h = static_cast<std::map<std::string, std::string>*>(cls);
  if (!key) return MHD_YES;
  std::string name = key;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h->count(name)) (*h)[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result Send(MHD_Connection* conn, const Response& r, Pending* p) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  for (auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result res = MHD_queue_response(conn, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  if (p) p->after = r.after;
  return res;
}

MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_size, void** con_cls) {
  auto* server = static_cast<LocalHttpServer*>(cls);
  auto* p = static_cast<Pending*>(*con_cls);
  if (!p) {
    p = new Pending;
    *con_cls = p;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (p->body.size() + *upload_size > MAX_BODY_BYTES) p->too_large = true;
    else p->body.append(upload_data, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (p->too_large) {
    Response r;
    r.status = 413;
    r.body = "request body too large";
    return Send(conn, r, p);
  }
  Request req;
  req.method = method ? method : "";
  req.path = url ? url : "";
  req.body = std::move(p->body);
  MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &CollectValue, &req.query);
  MHD_get_connection_values(conn, MHD_HEADER_KIND, &CollectHeader, &req.headers);
  Response r;
  try {
    r = server->Handle(req);
  } catch (const std::exception& e) {
    common::Log().Errorf("handler of {} failed: {}", req.path, e.what());
    r = Response{};
    r.status = 500;
    r.body = "internal server error";
  }
  return Send(conn, r, p);
}

void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode code) {
  auto* p = static_cast<Pending*>(*con_cls);
  *con_cls = nullptr;
  if (!p) return;
  // The answer has gone out: start what it promised.
  if (p->after && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) p->after();
  delete p;
}

void Discard(void*, const char*, va_list) {}

// The box's network devices: index and name.
std::map<unsigned, std::string> Links() {
  std::map<unsigned, std::string> out;
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return out;
  for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name; ++i) {
    if (!i->if_name) break;
    out[i->if_index] = i->if_name;
  }
  if_freenameindex(list);
  return out;
}

}  // namespace

struct HttpListener::Slot {
  std::string peer;
  bool own = false;
};

HttpListener::HttpListener(LocalHttpServer& server)
    : server_(server), gate_(server.settings().AllowLineDevices) {}

HttpListener::~HttpListener() { Stop(); }

qel::Result<int> HttpListener::Open(unsigned ifindex, const std::string& name) {
  int fd = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return qel::Fail(fmt::format("socket: {}", std::strerror(errno)));
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    return qel::Fail(fmt::format("{} {} (index {}): {}", what, name, ifindex, std::strerror(err)));
  };
  int one = 1, zero = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family_ == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // Bound by index: a device renamed keeps its socket, a device deleted and
  // made anew (a new index) gets a new one.
  int index = static_cast<int>(ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) return fail("bind to device");
  sockaddr_storage ss {};
  socklen_t len = 0;
  if (family_ == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port_));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port_));
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("listen tcp :" + std::to_string(port_) + " on");
  // A burst is accepted (and the connections past the limits reset) as
  // fast as it comes: a deep queue keeps a later client from waiting for a
  // second SYN.
  if (::listen(fd, 1024) != 0) return fail("listen on");
  if (port_ == 0) {
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname on");
    port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

void HttpListener::Sync() {
  UplinkView view;
  {
    std::lock_guard lk(view_mu_);
    if (view_) view = *view_;
  }
  auto links = Links();
  const std::set<unsigned> served = gate_.Served(links, view);
  {
    std::lock_guard lk(mu_);
    // Close first: a device that became an uplink, went away or changed index.
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      auto link = links.find(it->first);
      if (link != links.end() && served.count(it->first)) {
        it->second.name = link->second;
        ++it;
        continue;
      }
      ::close(it->second.fd);
      it = sockets_.erase(it);
    }
    for (auto& [index, name] : links) {
      if (sockets_.count(index) || !served.count(index)) continue;
      auto fd = Open(index, name);
      if (!fd) {
        // A device that went away meanwhile; tried again on the next pass.
        common::Log().Debugf("{}", fd.error().text);
        continue;
      }
      sockets_[index] = Socket{*fd, name};
    }
  }
  // Connections the server dropped before it started them.
  std::lock_guard lk(conn_mu_);
  const auto limit = std::chrono::steady_clock::now() - PENDING_START_LIMIT;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.at > limit) {
      ++it;
      continue;
    }
    Release(it->second.peer, it->second.own);
    it = pending_.erase(it);
  }
}

std::vector<std::string> HttpListener::Devices() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [index, s] : sockets_) out.push_back(s.name);
  return out;
}

std::pair<unsigned, unsigned> HttpListener::Held() const {
  std::lock_guard lk(conn_mu_);
  return {lan_, own_};
}

// Caller holds conn_mu_.
bool HttpListener::Admit(const std::string& peer, bool own) {
  if (own) {
    if (own_ >= MAX_OWN_CONNECTIONS) return false;
    ++own_;
    return true;
  }
  unsigned& from = per_peer_[peer];
  if (lan_ >= MAX_CONNECTIONS || from >= MAX_CONNECTIONS_PER_ADDRESS) {
    if (from == 0) per_peer_.erase(peer);
    return false;
  }
  ++from;
  ++lan_;
  return true;
}

// Caller holds conn_mu_.
void HttpListener::Release(const std::string& peer, bool own) {
  if (own) {
    if (own_ > 0) --own_;
    return;
  }
  if (lan_ > 0) --lan_;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

void* HttpListener::ConnectionStarted(int fd) {
  std::lock_guard lk(conn_mu_);
  auto it = pending_.find(fd);
  if (it == pending_.end()) return nullptr;
  auto* slot = new Slot{std::move(it->second.peer), it->second.own};
  pending_.erase(it);
  return slot;
}

void HttpListener::ConnectionEnded(void* slot) {
  auto* s = static_cast<Slot*>(slot);
  if (!s) return;
  {
    std::lock_guard lk(conn_mu_);
    Release(s->peer, s->own);
  }
  delete s;
}

void HttpListener::Accept(int listen_fd) {
  for (;;) {
    sockaddr_storage peer {}, local {};
    socklen_t len = sizeof peer, local_len = sizeof local;
    int c = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    const bool own = ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && SameAddress(peer, local);
    const std::string key = AddressKey(peer);
    {
      std::lock_guard lk(conn_mu_);
      if (!Admit(key, own)) {
        Reset(c);
        ++refused_;
        const auto now = std::chrono::steady_clock::now();
        if (now - refusal_logged_ >= REFUSAL_LOG_INTERVAL) {
          common::Log().Errorf("connections over the limit refused, from {} the last ({} since the last report; "
                               "{} from other hosts held, {} from the box)",
                               key, refused_, lan_, own_);
          refused_ = 0;
          refusal_logged_ = now;
        }
        continue;
      }
      // A place left by a connection the server dropped unstarted (its
      // descriptor is free again).
      if (auto old = pending_.find(c); old != pending_.end()) {
        Release(old->second.peer, old->second.own);
        pending_.erase(old);
      }
      pending_[c] = Pending{key, own, std::chrono::steady_clock::now()};
    }
    if (MHD_add_connection(static_cast<MHD_Daemon*>(daemon_), c, reinterpret_cast<sockaddr*>(&peer), len) != MHD_YES) {
      // The server closed it.
      std::lock_guard lk(conn_mu_);
      if (auto it = pending_.find(c); it != pending_.end()) {
        Release(it->second.peer, it->second.own);
        pending_.erase(it);
      }
    }
  }
}

void HttpListener::Watch(std::stop_token st) {
  UplinkSource last;
  {
    std::lock_guard lk(view_mu_);
    last = view_ ? view_->From : UplinkSource::None;
  }
  bool first = last != UplinkSource::None;  // Start logged only a failed look
  // The daemon's answer serves the looks of the next few seconds; a failed
  // ask is made again at the next look.
  UplinkReaders readers = server_.UplinkSources();
  auto ask = std::move(readers.Daemon);
  std::optional<qel::Result<std::set<std::string>>> daemon;
  auto asked = std::chrono::steady_clock::time_point{};
  readers.Daemon = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!daemon || !*daemon || now - asked >= DAEMON_DEVICES_INTERVAL) {
      daemon = ask();
      asked = now;
    }
    return *daemon;
  };
  while (!st.stop_requested()) {
    UplinkView view = LookUpUplinks(readers);
    if (first || view.From != last) {
      if (view.From == UplinkSource::None)
        common::Log().Errorf("the line devices cannot be read ({}): serving loopback and the devices known not to "
                             "be lines only",
                             view.Why);
      else
        common::Log().Infof("line devices from {}: {}", UplinkSourceName(view.From), fmt::join(view.Devices, " "));
      last = view.From;
      first = false;
    }
    {
      std::lock_guard lk(view_mu_);
      view_ = std::move(view);
    }
    std::unique_lock lk(view_mu_);
    view_cv_.wait_for(lk, st, std::chrono::milliseconds(SYNC_INTERVAL_MS), [] { return false; });
  }
}

qel::Result<> HttpListener::Start(int port) {
  if (port < 0 || port > 65535) return qel::Fail("invalid port " + std::to_string(port));
  port_ = port;
  family_ = AF_INET6;
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) family_ = AF_INET;
  else ::close(probe);

  // The loopback device first: it decides the port when none is given, and
  // a port in use fails the start.
  unsigned lo = if_nametoindex("lo");
  if (lo == 0) return qel::Fail("no loopback device");
  auto lo_fd = Open(lo, "lo");
  if (!lo_fd) return qel::Fail(lo_fd.error().text);
  sockets_[lo] = Socket{*lo_fd, "lo"};

  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG |
                   MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
  // The limits are kept by the accept loop; the server's own is only a
  // backstop it never reaches.
  MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, &server_,
                                   MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
                                   MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this,
                                   MHD_OPTION_EXTERNAL_LOGGER, &Discard, nullptr,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 120u,
                                   MHD_OPTION_CONNECTION_LIMIT, SERVER_CONNECTION_LIMIT,
                                   MHD_OPTION_END);
  if (!d) {
    Stop();
    return qel::Fail("start the HTTP server failed");
  }
  daemon_ = d;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    Stop();
    return qel::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  // The first look before any device but loopback is served.
  {
    UplinkView view = LookUpUplinks(server_.UplinkSources());
    if (view.From == UplinkSource::None)
      common::Log().Errorf("the line devices cannot be read ({}): serving loopback only", view.Why);
    std::lock_guard lk(view_mu_);
    view_ = std::move(view);
  }
  Sync();
  watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
  thread_ = std::thread([this] { Run(); });
  return {};
}

void HttpListener::Run() {
  auto synced = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    {
      std::lock_guard lk(mu_);
      for (auto& [index, s] : sockets_) fds.push_back({s.fd, POLLIN, 0});
    }
    int n = ::poll(fds.data(), fds.size(), SYNC_INTERVAL_MS);
    if (n < 0 && errno != EINTR) {
      common::Log().Errorf("poll of the listening sockets failed: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(SYNC_INTERVAL_MS));
    }
    if (fds[0].revents & POLLIN) return;
    // Sync below runs on this thread only, so the sockets are still open.
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) Accept(fds[i].fd);
    auto now = std::chrono::steady_clock::now();
    if (n == 0 || now - synced >= std::chrono::milliseconds(SYNC_INTERVAL_MS)) {
      Sync();
      synced = now;
    }
  }
}

void HttpListener::Stop() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  {
    std::lock_guard lk(mu_);
    for (auto& [index, s] : sockets_) ::close(s.fd);
    sockets_.clear();
  }
  if (daemon_) {
    MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
    daemon_ = nullptr;
  }
}

}  // namespace corvane::localapi
