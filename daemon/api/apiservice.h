#pragma once
// The control API: one exact-path router served over the daemon's Unix
// socket and a TCP address, answering with the {"code","message","data"}
// envelope.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/log.h"

namespace qel::api {

inline constexpr const char* UNIX_SOCKET_PATH = "/run/qel-networkd.sock";

struct SimpleResponse {
  int Code = 0;
  std::string Message;                  // left out when empty
  std::optional<nlohmann::json> Data;   // left out when none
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
