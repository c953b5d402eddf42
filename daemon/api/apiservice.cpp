#include "api/apiservice.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace qel::api {

std::string SimpleResponse::ToJson() const {
  nlohmann::ordered_json j;
  j["code"] = Code;
  if (!Message.empty()) j["message"] = Message;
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

struct ApiService::Impl {
  log::Logger log{"api"};
  mutable std::shared_mutex routes_mu;
  std::map<std::string, Handler> routes;

  std::mutex run_mu;  // Start/Stop
  MHD_Daemon* tcp = nullptr;
  MHD_Daemon* unix_daemon = nullptr;
  int tcp_port = 0;
};

namespace {

// What one HTTP exchange collects between the calls of the access handler.
struct Exchange {
  std::string raw_uri;
  std::string body;
  bool headers_seen = false;
  bool too_large = false;
};

void* OnUri(void*, const char* uri, MHD_Connection*) {
  auto* ex = new Exchange;
  ex->raw_uri = uri ? uri : "";
  return ex;
}

void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*con_cls);
  *con_cls = nullptr;
}

void OnMhdLog(void* cls, const char* fm, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fm, ap);
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  static_cast<log::Logger*>(cls)->Debugf("http: {}", text);
}

MHD_Result Send(MHD_Connection* conn, unsigned status, const std::string& body, bool json) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  if (json) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_Result r = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return r;
}

MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* service = static_cast<ApiService*>(cls);
  auto* ex = static_cast<Exchange*>(*con_cls);
  if (!ex) {
    ex = new Exchange;
    ex->raw_uri = url ? url : "";
    *con_cls = ex;
  }

  if (!ex->headers_seen) {
    ex->headers_seen = true;
    // Refuse a declared oversized body before reading any of it.
    const char* cl = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (cl) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(cl, &end, 10);
      if (errno == ERANGE || n > MAX_BODY_BYTES)
        return Send(conn, MHD_HTTP_CONTENT_TOO_LARGE, ErrorEnvelope("request body too large"), true);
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
    return Send(conn, MHD_HTTP_CONTENT_TOO_LARGE, ErrorEnvelope("request body too large"), true);

  auto target = ParseRequestTarget(ex->raw_uri);
  if (!target) return Send(conn, MHD_HTTP_BAD_REQUEST, ErrorEnvelope("bad request: " + target.error().text), true);

  Request req{std::move(target->path), method ? method : "", std::move(target->query), std::move(ex->body)};
  auto [status, body] = service->Handle(req);
  return Send(conn, static_cast<unsigned>(status), body, status != MHD_HTTP_NOT_FOUND);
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

ApiService::ApiService(std::string tcp_addr, std::string unix_addr)
    : tcp_addr_(std::move(tcp_addr)), unix_addr_(std::move(unix_addr)), impl_(std::make_unique<Impl>()) {}

ApiService::~ApiService() { Stop(); }

void ApiService::RegisterSimpleHandler(const std::string& path, Handler handler) {
  std::unique_lock lk(impl_->routes_mu);
  impl_->routes[path] = std::move(handler);
}

std::pair<int, std::string> ApiService::Handle(const Request& req) const {
  Handler handler;
  {
    std::shared_lock lk(impl_->routes_mu);
    auto it = impl_->routes.find(req.path);
    if (it == impl_->routes.end()) return {404, ""};
    handler = it->second;
  }
  impl_->log.Infof("Http API Receive request to: [{}] {}", req.method, req.path);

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
    return {500, reply.response.ToJson()};
  }
  return {200, reply.response.ToJson()};
}

void ApiService::Start() {
  std::lock_guard lk(impl_->run_mu);
  auto& log = impl_->log;
  const unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
  auto start = [&](int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this,
                            MHD_OPTION_EXTERNAL_LOGGER, &OnMhdLog, &impl_->log,
                            MHD_OPTION_LISTEN_SOCKET, fd,
                            MHD_OPTION_URI_LOG_CALLBACK, &OnUri, nullptr,
                            MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
                            MHD_OPTION_END);
  };

  if (!impl_->tcp) {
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
      impl_->tcp = start(*fd);
      if (!impl_->tcp) {
        ::close(*fd);
        log.Errorf("api tcp service error: {}", "cannot start the http server");
      } else {
        impl_->tcp_port = port;
      }
    }
  }

  if (!impl_->unix_daemon) {
    log.Infof("api unix service is started on: {}", unix_addr_);
    auto fd = ListenUnix(unix_addr_);
    if (!fd) {
      log.Errorf("api unix service error: {}", fd.error().text);
    } else {
      impl_->unix_daemon = start(*fd);
      if (!impl_->unix_daemon) {
        ::close(*fd);
        log.Errorf("api unix service error: {}", "cannot start the http server");
      }
    }
  }
}

void ApiService::Stop() {
  std::lock_guard lk(impl_->run_mu);
  if (impl_->tcp) MHD_stop_daemon(impl_->tcp);
  if (impl_->unix_daemon) MHD_stop_daemon(impl_->unix_daemon);
  impl_->tcp = nullptr;
  impl_->unix_daemon = nullptr;
  impl_->tcp_port = 0;
}

int ApiService::TcpPort() const {
  std::lock_guard lk(impl_->run_mu);
  return impl_->tcp_port;
}

}  // namespace qel::api
