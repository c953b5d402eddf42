#pragma once
// The control API: one exact-path router served over the daemon's Unix
// socket and a TCP address, answering with the {"code","message","data"}
// envelope.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/log.h"

namespace qel::api {

inline constexpr const char* UNIX_SOCKET_PATH = "/run/qel-networkd.sock";
// Request bodies above this size are refused with 413.
inline constexpr size_t MAX_BODY_BYTES = 4 * 1024 * 1024;

struct SimpleResponse {
  int Code = 0;
  std::string Message;                  // left out when empty
  std::optional<nlohmann::json> Data;   // left out when none
  // Sent as "data" instead of Data when set: an object keeps its key order.
  std::optional<nlohmann::ordered_json> OrderedData;
  // Compact JSON: {"code":0,"message":"...","data":...}
  std::string ToJson() const;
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
  // tcp_addr "host:port" (":5679" listens on every address); unix_addr is the
  // socket path.
  explicit ApiService(std::string tcp_addr, std::string unix_addr = UNIX_SOCKET_PATH);
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // Routes requests whose path is exactly path. Safe while serving.
  void RegisterSimpleHandler(const std::string& path, Handler handler);

  // Starts both listeners and returns at once; a listener that fails is
  // logged and the other one keeps working.
  void Start();
  void Stop();

  const std::string& TcpAddr() const { return tcp_addr_; }
  const std::string& UnixAddr() const { return unix_addr_; }
  // The TCP port actually bound (useful with port 0); 0 when not listening.
  int TcpPort() const;

  // Runs one request through the router as the listeners do: status code and
  // response body. 404 with an empty body for unknown paths.
  std::pair<int, std::string> Handle(const Request& req) const;

 private:
  struct Impl;
  std::string tcp_addr_;
  std::string unix_addr_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::api
