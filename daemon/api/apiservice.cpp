#include "api/apiservice.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/counters.h"

namespace qel::api {

std::string SimpleResponse::JsonHead() const {
  nlohmann::ordered_json j;
  j["code"] = Code;
  if (!Message.empty()) j["message"] = Message;
  std::string head = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  head.pop_back();
  return head + ",\"data\":";
}

std::string SimpleResponse::ToJson() const {
  if (StreamedData) {
    std::string out = JsonHead();
    while (StreamedData(out)) {
    }
    out += '}';
    return out;
  }
  nlohmann::ordered_json j;
  j["code"] = Code;
  if (!Message.empty()) j["message"] = Message;
  if (RawData) {
    std::string head = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    head.pop_back();
    std::string out;
    out.reserve(head.size() + RawData->size() + 9);
    out += head;
    out += ",\"data\":";
    out += *RawData;
    out += '}';
    return out;
  }
  if (OrderedData) {
    j["data"] = *OrderedData;
  } else if (Data) {
    j["data"] = *Data;
  }
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the answer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

std::string ErrorEnvelope(const std::string& message) {
  return SimpleResponse{-1, message, std::nullopt}.ToJson();
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view raw) {
  // Absolute form ("http://host/path?x"): keep only the path and query.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (raw.starts_with(scheme)) {
      raw.remove_prefix(scheme.size());
      size_t slash = raw.find_first_of("/?");
      raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
      break;
    }
  }
  RequestTarget target;
  size_t q = raw.find('?');
  auto path = Unescape(raw.substr(0, q), false);
  if (!path) return std::unexpected(path.error());
  target.path = std::move(*path);
  if (q == std::string_view::npos) return target;

  std::string_view rest = raw.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    if (!name) return std::unexpected(name.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(pair.substr(eq + 1), true);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    target.query.emplace(std::move(*name), std::move(value));  // the first value stays
  }
  return target;
}

PeerVerdict CheckTcpPeer(const TcpEndpoints& ep, const PeerUidLookup& lookup) {
  const bool loopback = IsLoopback(ep.peer);
  auto owner = lookup ? lookup(ep) : Result<std::optional<uint32_t>>(Fail("no peer lookup"));
  if (!owner) {
    // Without an answer a loopback client cannot be told from an
    // unprivileged one; a client elsewhere is served as always.
    if (loopback) return {false, true, "permission denied: can not check the owner of the local client: " + owner.error().text};
    return {true, false, ""};
  }
  if (!*owner) {
    if (loopback) return {false, true, "permission denied: the local client's socket is not open on this host"};
    return {true, false, ""};
  }
  if (**owner == 0) return {true, true, ""};
  return {false, true,
          fmt::format("permission denied: over TCP the control API serves only root on this host "
                      "(the client's socket belongs to uid {})",
                      **owner)};
}

namespace {

// What one HTTP exchange collects between the calls of the access handler,
// and the answer a handler thread leaves for it.
struct Exchange {
  MHD_Connection* conn = nullptr;
  std::string raw_uri;
  std::string body;
  bool headers_seen = false;
  bool too_large = false;
  // Set while the connection is suspended for a handler thread, which fills
  // in status and answer and then resumes the connection.
  bool submitted = false;
  bool answered = false;
  Request req;
  int status = 0;
  std::string answer;
  // Set for an answer made while it is sent: answer then holds its head.
  std::function<bool(std::string&)> stream;
  std::string content_type;  // of answer; "" for the JSON envelope
};

// The answer of one request as the router gives it.
struct Routed {
  int status = 0;
  std::string body;  // the whole answer, or the head of a streamed one
  std::function<bool(std::string&)> stream;
  std::string content_type;  // "" for the JSON envelope
};

// The verdict on one TCP connection, taken when it is accepted.
struct ConnState {
  PeerVerdict verdict;
  std::string peer;
  bool counted = false;  // in the budget of refused local connections
};

}  // namespace

struct ApiService::Impl {
  explicit Impl(ApiServiceOptions o) : opts(std::move(o)) {
    if (!opts.PeerUid) opts.PeerUid = SockDiagPeerUid;
    auto at_least_one = [](unsigned& v) { v = v ? v : 1; };
    at_least_one(opts.Limits.PollThreads);
    at_least_one(opts.Limits.HandlerThreads);
    at_least_one(opts.Limits.IdleTimeoutSeconds);
  }

  // The listener a callback belongs to.
  struct Listener {
    ApiService* service = nullptr;
    Impl* impl = nullptr;
    bool tcp = false;
  };

  ApiServiceOptions opts;
  log::Logger log{"api"};
  mutable std::shared_mutex routes_mu;
  std::map<std::string, Handler> routes;

  std::mutex run_mu;  // Start/Stop
  MHD_Daemon* tcp = nullptr;
  MHD_Daemon* unix_daemon = nullptr;
  int tcp_port = 0;
  Listener tcp_listener, unix_listener;

  // Handler threads and the requests waiting for one.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<Exchange*> jobs;
  bool stopping = false;
  int unsent = 0;  // requests handed to a handler thread whose answer is not sent yet
  std::condition_variable sent_cv;
  std::vector<std::thread> workers;

  std::atomic<unsigned> refused_local{0};
  std::atomic<int64_t> last_refusal_log{0};
  std::atomic<unsigned> refusals_unlogged{0};

  // Runs one request through the router.
  Routed Route(const Request& req) const;

  // Hands a complete request to a handler thread and suspends its
  // connection; false when the service is stopping.
  bool Submit(Exchange* ex) {
    std::lock_guard lk(jobs_mu);
    if (stopping) return false;
    ex->submitted = true;
    ++unsent;
    MHD_suspend_connection(ex->conn);
    jobs.push_back(ex);
    jobs_cv.notify_one();
    return true;
  }

  void Work(ApiService*) {
    while (true) {
      Exchange* ex = nullptr;
      {
        std::unique_lock lk(jobs_mu);
        jobs_cv.wait(lk, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        ex = jobs.front();
        jobs.pop_front();
      }
      Routed routed = Route(ex->req);
      ex->status = routed.status;
      ex->answer = std::move(routed.body);
      ex->stream = std::move(routed.stream);
      ex->content_type = std::move(routed.content_type);
      ex->answered = true;
      // The last touch of ex here: once resumed, the connection goes on.
      MHD_resume_connection(ex->conn);
    }
  }

  void StartWorkers(ApiService* service) {
    std::lock_guard lk(jobs_mu);
    stopping = false;
    while (workers.size() < opts.Limits.HandlerThreads) workers.emplace_back([this, service] { Work(service); });
  }

  // Answers the requests no thread has taken with 503, lets the running
  // ones finish and joins the threads.
  void StopWorkers() {
    std::deque<Exchange*> left;
    {
      std::lock_guard lk(jobs_mu);
      stopping = true;
      left.swap(jobs);
    }
    jobs_cv.notify_all();
    for (Exchange* ex : left) {
      ex->status = MHD_HTTP_SERVICE_UNAVAILABLE;
      ex->answer = SimpleResponse{-1, "the control API is stopping", std::nullopt}.ToJson();
      ex->answered = true;
      MHD_resume_connection(ex->conn);
    }
    for (auto& t : workers) t.join();
    workers.clear();
    // The answers are in; give the polling threads a moment to send them
    // before the servers close every connection.
    std::unique_lock lk(jobs_mu);
    sent_cv.wait_for(lk, std::chrono::seconds(2), [&] { return unsent == 0; });
  }

  // A request has ended: its answer is sent or its client is gone.
  void Completed(const Exchange& ex) {
    if (!ex.submitted) return;
    std::lock_guard lk(jobs_mu);
    --unsent;
    sent_cv.notify_all();
  }

  // One warning per ten seconds at most: refused clients must not be able
  // to fill the log.
  void LogRefusal(const std::string& peer, const std::string& why) {
    ++refusals_unlogged;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = last_refusal_log.load();
    if (now - last < 10 && last != 0) return;
    if (!last_refusal_log.compare_exchange_strong(last, now)) return;
    unsigned n = refusals_unlogged.exchange(0);
    log.Warnf("api tcp request from {} refused: {} ({} refused since the last report)", peer, why, n);
  }
};

namespace {

void* OnUri(void*, const char* uri, MHD_Connection* conn) {
  auto* ex = new Exchange;
  ex->conn = conn;
  ex->raw_uri = uri ? uri : "";
  return ex;
}

void OnCompleted(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  auto* ex = static_cast<Exchange*>(*con_cls);
  if (ex) static_cast<ApiService::Impl::Listener*>(cls)->impl->Completed(*ex);
  delete ex;
  *con_cls = nullptr;
}

// Takes the verdict on a TCP client as soon as it is accepted, while its
// socket is certainly still open.
void OnConnection(void* cls, MHD_Connection* conn, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* l = static_cast<ApiService::Impl::Listener*>(cls);
  ApiService::Impl* impl = l->impl;
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* st = static_cast<ConnState*>(*socket_context);
    if (st && st->counted) --impl->refused_local;
    delete st;
    *socket_context = nullptr;
    return;
  }
  auto* st = new ConnState;
  *socket_context = st;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) {
    st->verdict = {false, true, "permission denied: can not identify the client"};
    return;
  }
  int fd = info->connect_fd;
  TcpEndpoints ep;
  socklen_t ll = sizeof ep.local, pl = sizeof ep.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ep.local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&ep.peer), &pl) != 0) {
    st->verdict = {false, true, "permission denied: can not identify the client"};
  } else {
    st->peer = EndpointText(ep.peer);
    st->verdict = CheckTcpPeer(ep, impl->opts.PeerUid);
  }
  if (!st->verdict.Allowed) {
    st->counted = true;
    // Past the budget a refused local client is cut off at once, so that
    // unprivileged users cannot take every connection slot.
    if (impl->refused_local.fetch_add(1) >= impl->opts.Limits.LocalRefusedConnections) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

void OnMhdLog(void* cls, const char* fm, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fm, ap);
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  static_cast<log::Logger*>(cls)->Debugf("http: {}", text);
}

MHD_Result Send(MHD_Connection* conn, unsigned status, const std::string& body, bool json,
                const std::string& content_type = "") {
  MHD_Response* resp =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  if (!content_type.empty()) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
  } else if (json) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  }
  MHD_Result r = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return r;
}

// A streamed answer while it is sent: the text not yet handed over and the
// source of the rest. Owned by its MHD response.
struct Streamed {
  std::string pending;
  size_t offset = 0;
  std::function<bool(std::string&)> next;
  bool ended = false;
};

ssize_t ReadStreamed(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<Streamed*>(cls);
  while (s->offset == s->pending.size()) {
    if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
    s->pending.clear();
    s->offset = 0;
    try {
      if (!s->next(s->pending)) {
        s->pending += '}';
        s->ended = true;
      }
    } catch (...) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  const size_t n = std::min(max, s->pending.size() - s->offset);
  std::memcpy(buf, s->pending.data() + s->offset, n);
  s->offset += n;
  return static_cast<ssize_t>(n);
}

MHD_Result SendStreamed(MHD_Connection* conn, unsigned status, std::string head,
                        std::function<bool(std::string&)> next) {
  auto* s = new Streamed{std::move(head), 0, std::move(next), false};
  MHD_Response* resp = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 64 * 1024, &ReadStreamed, s, [](void* cls) { delete static_cast<Streamed*>(cls); });
  if (!resp) {
    delete s;
    return MHD_NO;
  }
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_Result r = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return r;
}

MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* l = static_cast<ApiService::Impl::Listener*>(cls);
  auto* ex = static_cast<Exchange*>(*con_cls);
  if (!ex) {
    ex = new Exchange;
    ex->conn = conn;
    ex->raw_uri = url ? url : "";
    *con_cls = ex;
  }

  // Every answer is counted by path and status; a request refused before
  // its target was read counts under its raw path.
  auto count = [ex](int status) {
    std::string_view path = ex->req.path;
    if (!ex->submitted) path = std::string_view(ex->raw_uri).substr(0, ex->raw_uri.find('?'));
    util::CountApiRequest(path, status);
  };
  auto refuse = [&](unsigned status, const std::string& why) {
    count(static_cast<int>(status));
    return Send(conn, status, ErrorEnvelope(why), true);
  };

  if (ex->submitted) {
    // Back from a handler thread.
    if (!ex->answered) return MHD_YES;
    count(ex->status);
    if (ex->stream)
      return SendStreamed(conn, static_cast<unsigned>(ex->status), std::move(ex->answer), std::move(ex->stream));
    return Send(conn, static_cast<unsigned>(ex->status), ex->answer, ex->status != MHD_HTTP_NOT_FOUND,
                ex->content_type);
  }

  if (!ex->headers_seen) {
    ex->headers_seen = true;
    if (l->tcp) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      auto* st = info ? static_cast<ConnState*>(info->socket_context) : nullptr;
      if (!st || !st->verdict.Allowed) {
        std::string why = st ? st->verdict.Reason : "permission denied: can not identify the client";
        l->impl->LogRefusal(st ? st->peer : "an unknown client", why);
        return refuse(MHD_HTTP_FORBIDDEN, why);
      }
    }
    // Refuse a declared oversized body before reading any of it.
    const char* cl = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (cl) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(cl, &end, 10);
      if (errno == ERANGE || n > MAX_BODY_BYTES)
        return refuse(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
    }
    return MHD_YES;
  }

  if (*upload_data_size > 0) {
    // A chunked body has no declared size: keep reading, keep nothing once
    // over the limit, and refuse at the end.
    if (!ex->too_large) {
      if (ex->body.size() + *upload_data_size > MAX_BODY_BYTES) {
        ex->too_large = true;
        std::string().swap(ex->body);
      } else {
        ex->body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    return MHD_YES;
  }

  if (ex->too_large)
    return refuse(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");

  auto target = ParseRequestTarget(ex->raw_uri);
  if (!target) return refuse(MHD_HTTP_BAD_REQUEST, "bad request: " + target.error().text);

  ex->req = Request{std::move(target->path), method ? method : "", std::move(target->query), std::move(ex->body)};
  // Operations may wait for seconds: they run on a handler thread, never
  // on this polling thread.
  if (!l->impl->Submit(ex)) return refuse(MHD_HTTP_SERVICE_UNAVAILABLE, "the control API is stopping");
  return MHD_YES;
}

Result<int> ListenTcp(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;  // empty host: every address, both families
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &list);
  }
  if (rc != 0) return Fail(fmt::format("listen tcp {}: {}", addr, ::gai_strerror(rc)));

  std::string last = "no usable address";
  for (int pass = 0; pass < 2; ++pass) {
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = "socket: " + ErrnoText(errno);
        continue;
      }
      int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        last = "bind: " + ErrnoText(errno);
        ::close(fd);
        continue;
      }
      if (::listen(fd, SOMAXCONN) != 0) {
        last = "listen: " + ErrnoText(errno);
        ::close(fd);
        continue;
      }
      ::freeaddrinfo(list);
      return fd;
    }
    // A host without IPv6 cannot open the dual-stack socket: fall back to IPv4.
    if (!host.empty() || hints.ai_family == AF_INET) break;
    ::freeaddrinfo(list);
    list = nullptr;
    hints.ai_family = AF_INET;
    if (::getaddrinfo(nullptr, port.c_str(), &hints, &list) != 0) break;
  }
  if (list) ::freeaddrinfo(list);
  return Fail(fmt::format("listen tcp {}: {}", addr, last));
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return Fail(fmt::format("listen unix {}: invalid socket path", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // A socket left by an earlier run would make bind fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("listen unix {}: remove: {}", path, ErrnoText(errno)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("listen unix {}: socket: {}", path, ErrnoText(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("listen unix {}: bind: {}", path, ErrnoText(e)));
  }
  // The operations change the host's network: only root may connect,
  // whatever umask the daemon was started with.
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("listen unix {}: listen: {}", path, ErrnoText(e)));
  }
  return fd;
}

}  // namespace

ApiService::ApiService(std::string tcp_addr, std::string unix_addr, ApiServiceOptions opts)
    : tcp_addr_(std::move(tcp_addr)), unix_addr_(std::move(unix_addr)), impl_(std::make_unique<Impl>(std::move(opts))) {
  impl_->tcp_listener = {this, impl_.get(), true};
  impl_->unix_listener = {this, impl_.get(), false};
}

ApiService::~ApiService() { Stop(); }

void ApiService::RegisterSimpleHandler(const std::string& path, Handler handler) {
  util::KnowApiPath(path);
  std::unique_lock lk(impl_->routes_mu);
  impl_->routes[path] = std::move(handler);
}

std::pair<int, std::string> ApiService::Handle(const Request& req) const {
  auto h = HandleWithType(req);
  return {h.Status, std::move(h.Body)};
}

ApiService::Handled ApiService::HandleWithType(const Request& req) const {
  Routed routed = impl_->Route(req);
  if (routed.stream) {
    while (routed.stream(routed.body)) {
    }
    routed.body += '}';
  }
  return {routed.status, std::move(routed.body), std::move(routed.content_type)};
}

Routed ApiService::Impl::Route(const Request& req) const {
  Handler handler;
  {
    std::shared_lock lk(routes_mu);
    auto it = routes.find(req.path);
    if (it == routes.end()) return {404, "", nullptr};
    handler = it->second;
  }
  log.Infof("Http API Receive request to: [{}] {}", req.method, req.path);

  Reply reply;
  try {
    reply = handler(req);
  } catch (const std::exception& e) {
    // An operation must not take the listener down with it.
    reply = Reply::Failed(e.what());
  } catch (...) {
    reply = Reply::Failed("operation failed");
  }
  if (reply.error) {
    reply.response.Code = -1;
    reply.response.Message = reply.error->text;
    reply.response.StreamedData = nullptr;
    return {500, reply.response.ToJson(), nullptr};
  }
  if (reply.response.Text) return {200, std::move(*reply.response.Text), nullptr, reply.response.ContentType};
  if (reply.response.StreamedData) return {200, reply.response.JsonHead(), std::move(reply.response.StreamedData)};
  return {200, reply.response.ToJson(), nullptr};
}

void ApiService::Start() {
  std::lock_guard lk(impl_->run_mu);
  auto& log = impl_->log;
  const ApiLimits& lim = impl_->opts.Limits;
  impl_->StartWorkers(this);

  // poll(), not epoll: with a thread pool, libmicrohttpd 0.9.75 removes the
  // listening socket from each worker's epoll set in MHD_quiesce_daemon while
  // the worker itself may already have removed it, and aborts the process on
  // the second removal. A few hundred connections at most make poll() cheap.
  const unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto start = [&](int fd, Impl::Listener* l) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const bool tcp = l->tcp;
    std::vector<MHD_OptionItem> o = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&OnMhdLog), &impl_->log},
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), l},
        {MHD_OPTION_THREAD_POOL_SIZE, lim.PollThreads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, tcp ? lim.TcpConnections : lim.UnixConnections, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, lim.IdleTimeoutSeconds, nullptr},
    };
    if (tcp) {
      o.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, lim.TcpConnectionsPerAddress, nullptr});
      o.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), l});
    }
    o.push_back({MHD_OPTION_END, 0, nullptr});
    return MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, l, MHD_OPTION_ARRAY, o.data(), MHD_OPTION_END);
  };

  if (!impl_->tcp) {
    if (tcp_addr_.empty() || tcp_addr_ == TCP_LISTEN_NONE) {
      log.Infof("api tcp service is off");
    } else {
      log.Infof("api tcp service is started on: {}", tcp_addr_);
      auto fd = ListenTcp(tcp_addr_);
      if (!fd) {
        log.Errorf("api tcp service error: {}", fd.error().text);
      } else {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int port = 0;
        if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
          port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        impl_->tcp = start(*fd, &impl_->tcp_listener);
        if (!impl_->tcp) {
          ::close(*fd);
          log.Errorf("api tcp service error: {}", "cannot start the http server");
        } else {
          impl_->tcp_port = port;
        }
      }
    }
  }

  if (!impl_->unix_daemon) {
    log.Infof("api unix service is started on: {}", unix_addr_);
    auto fd = ListenUnix(unix_addr_);
    if (!fd) {
      log.Errorf("api unix service error: {}", fd.error().text);
    } else {
      impl_->unix_daemon = start(*fd, &impl_->unix_listener);
      if (!impl_->unix_daemon) {
        ::close(*fd);
        log.Errorf("api unix service error: {}", "cannot start the http server");
      }
    }
  }
}

void ApiService::Stop() {
  std::lock_guard lk(impl_->run_mu);
  // No new connections; the listening sockets are ours to close.
  int tcp_fd = impl_->tcp ? MHD_quiesce_daemon(impl_->tcp) : -1;
  int unix_fd = impl_->unix_daemon ? MHD_quiesce_daemon(impl_->unix_daemon) : -1;
  // Every suspended connection is resumed before the servers stop.
  impl_->StopWorkers();
  if (impl_->tcp) MHD_stop_daemon(impl_->tcp);
  if (impl_->unix_daemon) MHD_stop_daemon(impl_->unix_daemon);
  if (tcp_fd >= 0) ::close(tcp_fd);
  if (unix_fd >= 0) ::close(unix_fd);
  impl_->tcp = nullptr;
  impl_->unix_daemon = nullptr;
  impl_->tcp_port = 0;
}

int ApiService::TcpPort() const {
  std::lock_guard lk(impl_->run_mu);
  return impl_->tcp_port;
}

}  // namespace qel::api
