/*
 * Runs a libmicrohttpd daemon on loopback that records what clients send and gives back prepared
 * answers. Access gathers one request over several callbacks into a Pending kept in the request's
 * state slot, hands it to LoopbackHttpServer::Answer, and Completed frees it. The daemon's threads
 * and the test's thread share the request list, the script and the default answer under mu_. cv_
 * wakes both tests waiting for requests and answers being held back.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace qel::testing {
namespace {

struct Pending {
  RecordedRequest req;
  bool started = false;
};

std::string PeerOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Names are lowered because HTTP header names ignore case and the map does not; of a repeated
// header the last value stays.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  std::string name = key;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (*static_cast<std::map<std::string, std::string>*>(cls))[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result CollectArg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value ? value : "";
  return MHD_YES;
}

// The library calls this first with the headers alone, then for each piece of the body, and last
// with a size of zero; only then is the body complete.
MHD_Result Access(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                  const char* upload, size_t* upload_size, void** state) {
  auto* server = static_cast<LoopbackHttpServer*>(cls);
  auto* pending = static_cast<Pending*>(*state);
  if (!pending) {
    pending = new Pending;
    pending->req.method = method;
    pending->req.path = url;
    pending->req.peer = PeerOf(conn);
    MHD_get_connection_values(conn, MHD_HEADER_KIND, CollectHeader, &pending->req.headers);
    MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, CollectArg, &pending->req.args);
    *state = pending;
    return MHD_YES;
  }
  if (*upload_size) {
    // The size set to zero below reports the whole piece as consumed; bytes left over would be
    // offered again.
    pending->req.body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  ScriptedAnswer answer = server->Answer(pending->req);
  MHD_Response* resp =
      MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(resp, "Content-Type", "text/plain");
  MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(answer.status), resp);
  MHD_destroy_response(resp);
  return r;
}

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(bool ipv6) : ipv6_(ipv6) {
  sockaddr_storage addr{};
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // With a thread per connection, an answer held back in Answer does not stall other connections.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
  if (ipv6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Access, this, MHD_OPTION_SOCK_ADDR, &addr,
                             MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr, MHD_OPTION_END);
  if (!daemon_) return;
  // The address was given port 0, so the system chose a free port, which is read back here.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : 0;
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    // Held-back answers must wake first: MHD_stop_daemon waits for the connection threads and
    // would otherwise sit out their delays.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (daemon_) MHD_stop_daemon(daemon_);
}

std::string LoopbackHttpServer::BaseUrl() const {
  return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

void LoopbackHttpServer::Script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lk(mu_);
  script_.assign(answers.begin(), answers.end());
}

void LoopbackHttpServer::SetDefault(ScriptedAnswer answer) {
  std::lock_guard lk(mu_);
  default_ = std::make_unique<ScriptedAnswer>(std::move(answer));
}

ScriptedAnswer LoopbackHttpServer::Answer(const RecordedRequest& req) {
  std::unique_lock lk(mu_);
  // Recorded before the delay, so WaitRequests can return while the answer is still held back.
  requests_.push_back(req);
  cv_.notify_all();
  ScriptedAnswer answer;
  if (!script_.empty()) {
    answer = script_.front();
    script_.pop_front();
  } else if (default_) {
    answer = *default_;
  } else {
    // The peer text of an IPv6 caller is "[address]:port" already.
    answer.body = req.peer + "\n";
  }
  // The wait releases mu_, so other requests get through; their notifications do not shorten it,
  // as the predicate looks at stopping_ alone.
  if (answer.delay.count() > 0) cv_.wait_for(lk, answer.delay, [&] { return stopping_; });
  return answer;
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool LoopbackHttpServer::WaitRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return requests_.size() >= n; });
}

}  // namespace qel::testing
