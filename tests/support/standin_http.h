#pragma once
// A stand-in HTTP server for tests of clients that talk to another program
// (the daemon's control socket, the platform): on a Unix socket or on an
// ephemeral port of 127.0.0.1. One connection at a time, one request per
// connection: it reads the request head and answers as told, after an
// optional delay, or holds the connection without a word. It keeps every
// request head it read.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

struct StandInAnswer {
  std::string status = "200 OK";  // after "HTTP/1.1 "
  std::string body;
  // Held back this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Keeps the connection open without answering, until the server stops.
  bool hold = false;
};

// "HTTP/1.1 <status>" with a JSON content type, the body's length and
// "Connection: close".
std::string StandInResponseText(const StandInAnswer& a);

class StandInHttpServer {
 public:
  using Handler = std::function<StandInAnswer(const std::string& head)>;
  // An empty unix_path listens on 127.0.0.1 instead.
  explicit StandInHttpServer(std::string unix_path = "", StandInAnswer answer = {});
  ~StandInHttpServer();
  StandInHttpServer(const StandInHttpServer&) = delete;
  StandInHttpServer& operator=(const StandInHttpServer&) = delete;

  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" (TCP only).
  std::string Url() const;

  // The answer to every request from now on.
  void SetAnswer(StandInAnswer answer);
  // Or an answer made per request from its head.
  void SetHandler(Handler handler);

  // Heads of the requests read so far (request line and headers, up to the
  // blank line), and their first lines.
  std::vector<std::string> Requests() const;
  std::vector<std::string> RequestLines() const;

 private:
  void Serve(std::stop_token st);

  std::string path_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::jthread thread_;
};

}  // namespace qel::testing
