// The console's HTTP listener: libmicrohttpd with one thread per connection,
// fed by an accept loop of its own over one listening socket per device it
// serves (IPv6 and IPv4 on each when the box has IPv6).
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

#include "common/logger.h"
#include "pkg/localapi/localapi.h"

namespace corvane::localapi {

namespace {

// How often the served devices are matched against the links and the line
// list when no connection arrives.
constexpr int SYNC_INTERVAL_MS = 1000;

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

HttpListener::HttpListener(LocalHttpServer& server)
    : server_(server), lines_(server.settings().LineConfigFile) {}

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
  if (::listen(fd, 64) != 0) return fail("listen on");
  if (port_ == 0) {
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname on");
    port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

void HttpListener::Sync() {
  const std::set<std::string>& uplinks = lines_.Current();
  auto links = Links();
  std::lock_guard lk(mu_);
  // Close first: a device that became an uplink, went away or changed index.
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    auto link = links.find(it->first);
    if (link != links.end() && server_.ServesDevice(link->second, uplinks)) {
      it->second.name = link->second;
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = sockets_.erase(it);
  }
  for (auto& [index, name] : links) {
    if (sockets_.count(index) || !server_.ServesDevice(name, uplinks)) continue;
    auto fd = Open(index, name);
    if (!fd) {
      // A device that went away meanwhile; tried again on the next pass.
      common::Log().Debugf("{}", fd.error().text);
      continue;
    }
    sockets_[index] = Socket{*fd, name};
  }
}

std::vector<std::string> HttpListener::Devices() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [index, s] : sockets_) out.push_back(s.name);
  return out;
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
  MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, &server_,
                                   MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
                                   MHD_OPTION_EXTERNAL_LOGGER, &Discard, nullptr,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 120u,
                                   // One thread per connection: bound them, in
                                   // total and per client address.
                                   MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS,
                                   MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_CONNECTIONS_PER_ADDRESS,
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
  Sync();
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
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Sync below runs on this thread only, so the socket is still open.
      for (;;) {
        sockaddr_storage peer {};
        socklen_t len = sizeof peer;
        int c = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) break;
        // Over a limit libmicrohttpd closes it at once.
        (void)MHD_add_connection(static_cast<MHD_Daemon*>(daemon_), c, reinterpret_cast<sockaddr*>(&peer), len);
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (n == 0 || now - synced >= std::chrono::milliseconds(SYNC_INTERVAL_MS)) {
      Sync();
      synced = now;
    }
  }
}

void HttpListener::Stop() {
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
