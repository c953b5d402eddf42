#pragma once
// The control API: one exact-path router served over the daemon's Unix
// socket and a TCP address, answering with the {"code","message","data"}
// envelope.
//
// Who may ask: the Unix socket is root's alone (mode 0600). Over TCP a client
// on this host is served only when its socket belongs to root, found through
// the kernel's socket diagnostics; other local clients get 403. A client on
// another machine reaches the TCP listener only when it was widened past
// loopback, and is served.
//
// Threads: each listener polls its connections with a few threads (epoll)
// and never runs an operation itself. A complete request is handed to a
// fixed pool of handler threads and its connection is suspended until the
// answer is ready, so operations that wait (up to 20 s on a reply from the
// dispatch thread) hold a handler thread, never the polling of other
// connections. Connections are limited in number, in total and per client
// address, and closed after a few idle seconds.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/sock_diag.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::api {

inline constexpr const char* UNIX_SOCKET_PATH = "/run/qel-networkd.sock";
// A TCP address of "none" (or an empty one) turns the TCP listener off.
inline constexpr const char* TCP_LISTEN_NONE = "none";
// Request bodies above this size are refused with 413.
inline constexpr size_t MAX_BODY_BYTES = 4 * 1024 * 1024;

struct ApiLimits {
  unsigned PollThreads = 2;                // per listener
  unsigned HandlerThreads = 8;             // shared by both listeners
  unsigned TcpConnections = 128;
  unsigned TcpConnectionsPerAddress = 32;
  unsigned UnixConnections = 256;          // the pppd hooks of many lines may call at once
  // Connections of local non-root users at once (they only ever get 403);
  // more are closed as soon as they are accepted.
  unsigned LocalRefusedConnections = 8;
  unsigned IdleTimeoutSeconds = 5;         // to read a request, or between requests
};

struct ApiServiceOptions {
  ApiLimits Limits;
  PeerUidLookup PeerUid;  // default: SockDiagPeerUid
};

// Whether a TCP client is served, and why not.
struct PeerVerdict {
  bool Allowed = false;
  bool Local = false;  // the client is on this host
  std::string Reason;  // the 403 message when not allowed
};
// Loopback clients, and clients whose socket the lookup finds on this host,
// are served only when that socket belongs to uid 0; a failed lookup refuses
// them. Clients not on this host are served.
PeerVerdict CheckTcpPeer(const TcpEndpoints& ep, const PeerUidLookup& lookup);

struct SimpleResponse {
  int Code = 0;
  std::string Message;                  // left out when empty
  std::optional<nlohmann::json> Data;   // left out when none
  // Sent as "data" instead of Data when set: an object keeps its key order.
  std::optional<nlohmann::ordered_json> OrderedData;
  // Sent as "data" verbatim, before the others: JSON text made by the
  // operation itself (for large answers).
  std::optional<std::string> RawData;
  // Sent as "data" before all the others, piece by piece while the answer
  // goes out (for answers too large to hold at once): each call appends the
  // next piece of the JSON text to out and returns false after the last.
  // The listeners call it on their own threads, after the operation ended.
  std::function<bool(std::string& out)> StreamedData;
  // Sent as the whole body instead of the envelope, with ContentType, when
  // set: for answers in another format than JSON.
  std::optional<std::string> Text;
  std::string ContentType;
  // Compact JSON: {"code":0,"message":"...","data":...}; a streamed "data"
  // is drained into it.
  std::string ToJson() const;
  // The text before "data"'s value: {"code":0,"message":"...","data":
  std::string JsonHead() const;
};

using Query = std::map<std::string, std::string>;  // first value per name

struct Request {
  std::string path;
  std::string method;
  Query query;
  std::string body;
};

// What an operation gives back: the response, and an error that turns the
// answer into status 500 with code -1 and the error's text (Data is kept).
struct Reply {
  SimpleResponse response;
  std::optional<Error> error;

  static Reply Ok(std::optional<nlohmann::json> data = std::nullopt) {
    return Reply{SimpleResponse{0, "", std::move(data)}, std::nullopt};
  }
  static Reply Failed(std::string text) { return Reply{{}, Error{std::move(text)}}; }
  static Reply Plain(std::string text, std::string contentType) {
    SimpleResponse r;
    r.Text = std::move(text);
    r.ContentType = std::move(contentType);
    return Reply{std::move(r), std::nullopt};
  }
};

using Handler = std::function<Reply(const Request&)>;

// The decoded path and the query map of a raw request target such as
// "/hostnet/ppp_ipup?device=ppp1&local_ip=10.0.0.2". Query names and values
// are percent-decoded with '+' as blank; the first value of a name wins and a
// name without '=' gets "". A bad escape or a ';' separator is an error.
struct RequestTarget {
  std::string path;
  Query query;
};
Result<RequestTarget> ParseRequestTarget(std::string_view raw);

class ApiService {
 public:
  // tcp_addr "host:port" (":5679" listens on every address) or "none";
  // unix_addr is the socket path.
  explicit ApiService(std::string tcp_addr, std::string unix_addr = UNIX_SOCKET_PATH,
                      ApiServiceOptions opts = {});
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // Routes requests whose path is exactly path. Safe while serving.
  void RegisterSimpleHandler(const std::string& path, Handler handler);

  // Starts both listeners and returns at once; a listener that fails is
  // logged and the other one keeps working.
  void Start();
  // Stops accepting, lets operations already running finish (each is
  // bounded by its own wait), answers queued ones with 503 and joins every
  // thread of the service.
  void Stop();

  const std::string& TcpAddr() const { return tcp_addr_; }
  const std::string& UnixAddr() const { return unix_addr_; }
  // The TCP port actually bound (useful with port 0); 0 when not listening.
  int TcpPort() const;

  // Runs one request through the router as the listeners do: status code and
  // response body. 404 with an empty body for unknown paths.
  std::pair<int, std::string> Handle(const Request& req) const;
  // The same with the content type of the answer ("" for none).
  struct Handled {
    int Status = 0;
    std::string Body;
    std::string ContentType;
  };
  Handled HandleWithType(const Request& req) const;

  struct Impl;  // defined with the listeners

 private:
  std::string tcp_addr_;
  std::string unix_addr_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::api
