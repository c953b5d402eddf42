#pragma once
// A small HTTP server on the loopback address for tests of HTTP clients: it
// records every request and answers from a script (status, body, an
// optional delay), or with the caller's address by default.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace qel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::map<std::string, std::string> args;     // query arguments
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;   // caller's address
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  // Held back this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
};

class LoopbackHttpServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1, or of ::1 with ipv6.
  explicit LoopbackHttpServer(bool ipv6 = false);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool Ok() const { return daemon_ != nullptr; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" or "http://[::1]:PORT", no trailing slash.
  std::string BaseUrl() const;

  // Answers, in order, for the next requests; once the script is used up
  // every request gets the default answer: 200 with "ADDRESS:PORT\n" of the
  // caller (the way a "what is my address" service answers).
  void Script(std::vector<ScriptedAnswer> answers);
  // Answer used for every request when the script is empty (replaces the
  // caller's-address default).
  void SetDefault(ScriptedAnswer answer);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests were recorded.
  bool WaitRequests(size_t n, std::chrono::milliseconds deadline) const;

  // Records req, waits out the delay and gives the answer (called on the
  // server's threads).
  ScriptedAnswer Answer(const RecordedRequest& req);

 private:
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  bool ipv6_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<ScriptedAnswer> script_;
  std::unique_ptr<ScriptedAnswer> default_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qel::testing
