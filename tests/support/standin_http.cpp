/*
 * Answers HTTP requests from a background thread, so that a test decides what the client under
 * test gets to see. The constructor binds and listens before it starts the thread, so a client may
 * connect as soon as it returns. The thread takes one connection at a time: it reads the request
 * head, records it, asks the handler for an answer and sends that. The handler and the recorded
 * heads are shared with the test's threads under mu_; the held connections belong to the serving
 * thread until the destructor has joined it.
 */
#include "support/standin_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace qel::testing {

std::string StandInResponseText(const StandInAnswer& a) {
  return "HTTP/1.1 " + a.status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
}

StandInHttpServer::StandInHttpServer(std::string unix_path, StandInAnswer answer) : path_(std::move(unix_path)) {
  // Set before the thread starts, so the first request already finds a handler.
  SetAnswer(std::move(answer));
  if (path_.empty()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port is still 0, so bind picks a free port, and getsockname writes the chosen one back
    // into a.
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  } else {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  if (ok_) thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

StandInHttpServer::~StandInHttpServer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (int c : held_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string StandInHttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInHttpServer::SetAnswer(StandInAnswer answer) {
  SetHandler([answer = std::move(answer)](const std::string&) { return answer; });
}

void StandInHttpServer::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::vector<std::string> StandInHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::string> StandInHttpServer::RequestLines() const {
  std::vector<std::string> out;
  for (auto& r : Requests()) out.push_back(r.substr(0, r.find("\r\n")));
  return out;
}

void StandInHttpServer::Serve(std::stop_token st) {
  using namespace std::chrono_literals;
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice a stop request while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) head.resize(end + 4);
    Handler handler;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head);
      // Copied so that the handler runs without the lock and may itself call Requests or
      // SetHandler.
      handler = handler_;
    }
    StandInAnswer a = handler ? handler(head) : StandInAnswer{};
    if (a.hold) {
      held_.push_back(c);
      continue;
    }
    // Sleeps in 10 ms steps so that a stop cuts the wait short; a delay of 25 ms takes three
    // steps, so 30 ms.
    for (auto waited = 0ms; waited < a.delay && !st.stop_requested(); waited += 10ms) std::this_thread::sleep_for(10ms);
    const std::string out = StandInResponseText(a);
    // A client that stops reading early must not end the test with SIGPIPE.
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace qel::testing
