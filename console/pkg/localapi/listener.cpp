// The console's HTTP listener: libmicrohttpd with one thread per connection
// on every address of the box (IPv6 and IPv4 when the box has IPv6).
#include <microhttpd.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/logger.h"
#include "pkg/localapi/localapi.h"

namespace corvane::localapi {

namespace {

struct Pending {
  std::string body;
  bool too_large = false;
  std::function<void()> after;
};

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* q = static_cast<std::map<std::string, std::string>*>(cls);
  if (key && !q->count(key)) (*q)[key] = value ? value : "";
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

std::string LocalDevice(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return "";
  sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return DeviceOfLocalAddress(reinterpret_cast<sockaddr*>(&ss));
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
  if (auto refused = server->RefuseByDevice(LocalDevice(conn))) return Send(conn, *refused, p);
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
  MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &CollectQuery, &req.query);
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

}  // namespace

HttpListener::~HttpListener() { Stop(); }

qel::Result<> HttpListener::Start(int port) {
  if (port < 0 || port > 65535) return qel::Fail("invalid port " + std::to_string(port));
  unsigned base = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  MHD_Daemon* d = nullptr;
  for (unsigned extra : {static_cast<unsigned>(MHD_USE_DUAL_STACK), 0u}) {
    d = MHD_start_daemon(base | extra, static_cast<uint16_t>(port), nullptr, nullptr, &OnRequest, &server_,
                         MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
                         MHD_OPTION_EXTERNAL_LOGGER, &Discard, nullptr,
                         MHD_OPTION_CONNECTION_TIMEOUT, 120u,
                         // One thread per connection: bound them, in total
                         // and per client address.
                         MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS,
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_CONNECTIONS_PER_ADDRESS,
                         MHD_OPTION_END);
    if (d) break;
  }
  if (!d) return qel::Fail("listen tcp :" + std::to_string(port) + ": " + std::strerror(errno));
  daemon_ = d;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  return {};
}

void HttpListener::Stop() {
  if (daemon_) {
    MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
    daemon_ = nullptr;
  }
}

}  // namespace corvane::localapi
