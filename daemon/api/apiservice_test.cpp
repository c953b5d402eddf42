// Runs inside the sandbox: /run is private, so the service listens on the
// daemon's own socket path; TCP stays on loopback.
#include "api/apiservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "support/user_client.h"
#include "util/counters.h"

namespace qel::api {
namespace {

using qel::testing::HttpRequest;
using qel::testing::HttpResult;

using CaptureSink = qel::testing::LogCapture;

// A TCP connection to 127.0.0.1:port from the given loopback source
// address; -1 when it cannot be made.
int ConnectTcp(int port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes back until it closes (or the socket's receive
// time-out passes); closes fd.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sends bytes as they are over a fresh connection and returns everything the
// server writes back until it closes (or 10 s pass).
std::string RawExchange(const std::string& bytes, int tcp_port = 0, const char* source = nullptr) {
  int fd = -1;
  if (tcp_port == 0) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, UNIX_SOCKET_PATH);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return "<connect failed>";
    }
  } else {
    fd = ConnectTcp(tcp_port, source);
    if (fd < 0) return "<connect failed>";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    off += static_cast<size_t>(n);
  }
  return ReadAll(fd);
}

// A request sent whole over a fresh connection to the unix socket, whose
// answer is read later; -1 when it cannot be sent.
int SendUnix(const std::string& bytes, const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes sent on a unix connection that the other end has not read yet.
int Unread(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Everything the server writes back until it closes (or 30 s pass); closes fd.
std::string ReadUntilClosed(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ReadAll(fd);
}

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string BodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

nlohmann::json EchoData(const Request& req) {
  nlohmann::json q = nlohmann::json::object();
  for (auto& [k, v] : req.query) q[k] = v;
  nlohmann::json d = {{"path", req.path}, {"method", req.method}, {"query", q}, {"bodySize", req.body.size()}};
  if (req.body.size() < 1024) d["body"] = req.body;
  return d;
}

class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink_);
    svc_ = std::make_unique<ApiService>("127.0.0.1:0");
    svc_->RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
    svc_->RegisterSimpleHandler("/debuglog/off", [](const Request&) { return Reply::Ok(); });
    svc_->RegisterSimpleHandler("/bad", [](const Request&) { return Reply::Failed("bad operation"); });
    svc_->RegisterSimpleHandler("/partial", [](const Request&) {
      Reply r = Reply::Failed("half done");
      r.response.Data = nlohmann::json{{"done", 1}};
      return r;
    });
    svc_->RegisterSimpleHandler("/echo", [](const Request& req) { return Reply::Ok(EchoData(req)); });
    svc_->Start();
    ASSERT_GT(svc_->TcpPort(), 0);
  }
  void TearDown() override {
    svc_.reset();
    log::SetSink(nullptr);
  }
  std::string TcpUrl(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(svc_->TcpPort()) + target;
  }
  // The same request over both listeners; both must give the same answer.
  HttpResult Both(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpResult u = HttpRequest(method, "http://localhost" + target, body, UNIX_SOCKET_PATH);
    HttpResult t = HttpRequest(method, TcpUrl(target), body);
    EXPECT_EQ(u.error, "") << target;
    EXPECT_EQ(t.error, "") << target;
    EXPECT_EQ(u.status, t.status) << target;
    EXPECT_EQ(u.body, t.body) << target;
    return u;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<ApiService> svc_;
};

TEST_F(ApiServiceTest, SocketIsForRootOnly) {
  mode_t old = ::umask(0);
  ApiService open(":0", "/run/qel-test-umask.sock");
  open.Start();
  ::umask(old);
  struct stat st {};
  // Listening starts after the mode is set: wait for an answer, then look.
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::HttpRequest("GET", "http://localhost/none", "", "/run/qel-test-umask.sock").status == 404;
  }, std::chrono::seconds(5)));
  ASSERT_EQ(::stat("/run/qel-test-umask.sock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  open.Stop();
}

TEST_F(ApiServiceTest, EnvelopesOverUnixSocketAndTcp) {
  struct Case {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/version", 200, R"({"code":0,"data":"0.7.9"})"},
      {"/debuglog/off", 200, R"({"code":0})"},
      {"/bad", 500, R"({"code":-1,"message":"bad operation"})"},
      {"/partial", 500, R"({"code":-1,"message":"half done","data":{"done":1}})"},
      {"/version/", 404, ""},
      {"/VERSION", 404, ""},
      {"/", 404, ""},
  };
  for (auto& c : cases) {
    HttpResult r = Both("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  std::string logs = sink_->Text();
  EXPECT_NE(logs.find("api tcp service is started on: 127.0.0.1:0"), std::string::npos) << logs;
  EXPECT_NE(logs.find("api unix service is started on: /run/qel-networkd.sock"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Http API Receive request to: [GET] /version\n"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("/VERSION"), std::string::npos) << "unrouted paths are not logged";

  // Envelope answers say they are JSON; the not-found answer carries no envelope.
  std::string ok = RawExchange("GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("Content-Type: application/json\r\n"), std::string::npos) << ok;
  std::string missing = RawExchange("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(missing), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.find("application/json"), std::string::npos) << missing;
  EXPECT_EQ(BodyOf(missing), "");
}

// An answer in another format than JSON goes out as its text with its own
// content type, over both listeners; every answer, refusals included, is
// counted by the route's path (else "other") and status.
TEST_F(ApiServiceTest, PlainAnswerWithItsContentTypeAndRequestsCounted) {
  util::ResetCounters();
  svc_->RegisterSimpleHandler("/plain", [](const Request&) {
    return Reply::Plain("# TYPE x gauge\nx 1\n", "text/plain; version=0.0.4; charset=utf-8");
  });
  for (int port : {0, svc_->TcpPort()}) {
    std::string r = RawExchange("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", port);
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK") << port;
    EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("application/json"), std::string::npos) << r;
    EXPECT_EQ(BodyOf(r), "# TYPE x gauge\nx 1\n");
  }
  auto h = svc_->HandleWithType({.path = "/plain", .method = "GET"});
  EXPECT_EQ(h.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(h.Body, "# TYPE x gauge\nx 1\n");

  EXPECT_EQ(StatusLine(RawExchange("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(RawExchange("GET /version?a=%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
  std::map<std::pair<std::string, int>, uint64_t> counts;
  util::ForEachApiCount(
      [&](std::string_view path, int code, uint64_t n) { counts[{std::string(path), code}] = n; });
  std::map<std::pair<std::string, int>, uint64_t> want = {
      {{"/plain", 200}, 2}, {{"other", 404}, 1}, {{"/version", 400}, 1}};
  EXPECT_EQ(counts, want);
}

// A large answer made while it is sent: the operation's pieces are asked
// for as the client reads, not all at once (nor any more once the client
// is gone), and the text is the same over both listeners and in process.
TEST_F(ApiServiceTest, StreamedAnswerIsMadeAsTheClientReads) {
  constexpr int kPieces = 100;
  const std::string piece(64 * 1024, 'x');
  auto made = std::make_shared<std::atomic<int>>(0);
  svc_->RegisterSimpleHandler("/stream", [made, piece](const Request&) {
    Reply r = Reply::Ok();
    auto next = std::make_shared<int>(0);
    r.response.StreamedData = [made, piece, next](std::string& out) {
      out += *next == 0 ? "[\"" : "\",\"";
      out += piece;
      ++*made;
      if (++*next < kPieces) return true;
      out += "\"]";
      return false;
    };
    return r;
  });
  std::string want = R"({"code":0,"data":[")";
  for (int i = 0; i < kPieces; ++i) want += (i ? "\",\"" : "") + piece;
  want += "\"]}";

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, UNIX_SOCKET_PATH);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(StatusLine(std::string(buf, sizeof buf)), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(made->load(), kPieces / 2) << "made ahead of a client that does not read";
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(made->load(), kPieces / 2) << "nothing more for a client that is gone";

  HttpResult r = Both("GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes, want " << want.size();
  auto [status, body] = svc_->Handle({"/stream", "GET", {}, ""});
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == want) << body.size() << " bytes, want " << want.size();
}

TEST_F(ApiServiceTest, QueryMethodAndBodyReachTheOperation) {
  struct Case {
    std::string target;
    nlohmann::json query;
  } cases[] = {
      {"/echo?device=ppp1&device=ppp2", {{"device", "ppp1"}}},
      {"/echo?device", {{"device", ""}}},
      {"/echo?device=ppp0%26device%3Devil&local_ip=10.0.0.2&remote_ip=",
       {{"device", "ppp0&device=evil"}, {"local_ip", "10.0.0.2"}, {"remote_ip", ""}}},
      {"/echo?a=1+2", {{"a", "1 2"}}},
      {"/echo", nlohmann::json::object()},
  };
  for (auto& c : cases) {
    HttpResult r = Both("GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    auto data = nlohmann::json::parse(r.body)["data"];
    EXPECT_EQ(data["query"], c.query) << c.target;
    EXPECT_EQ(data["path"], "/echo");
    EXPECT_EQ(data["method"], "GET");
  }
  HttpResult post = Both("POST", "/echo", "{\"lines\":[]}");
  auto data = nlohmann::json::parse(post.body)["data"];
  EXPECT_EQ(data["method"], "POST");
  EXPECT_EQ(data["body"], "{\"lines\":[]}");

  // A body right at the limit is accepted whole.
  HttpResult big = HttpRequest("PUT", "http://localhost/echo", std::string(MAX_BODY_BYTES, 'b'), UNIX_SOCKET_PATH);
  ASSERT_EQ(big.status, 200) << big.error;
  EXPECT_EQ(nlohmann::json::parse(big.body)["data"]["bodySize"], MAX_BODY_BYTES);
}

TEST_F(ApiServiceTest, MalformedRequestsGetAnErrorAndServiceKeepsServing) {
  const std::string oversized_declared =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(MAX_BODY_BYTES + 1) +
      "\r\nConnection: close\r\n\r\n" + std::string(1000, 'x');
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string chunk(1 << 20, 'c');
  for (int i = 0; i < 5; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;  // empty: not checked
  } cases[] = {
      // The HTTP library closes a request line without any blank unanswered.
      {"request line without blanks", "GARBAGE\r\n\r\n", "", ""},
      {"request line without version", "GET /version\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"unknown protocol version", "GET /version HTTP/9.9\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"header without colon", "GET /version HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"bad query escape", "GET /echo?device=%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", R"({"code":-1,"message":"bad request: invalid URL escape \"%zz\""})"},
      {"declared body too large", oversized_declared, "HTTP/1.1 413 Content Too Large",
       R"({"code":-1,"message":"request body too large"})"},
      {"chunked body too large", chunked, "HTTP/1.1 413 Content Too Large",
       R"({"code":-1,"message":"request body too large"})"},
  };
  for (auto& c : cases) {
    std::string resp = RawExchange(c.request);
    // Older servers call 413 "Payload Too Large"; the code is what counts.
    EXPECT_EQ(StatusLine(resp).substr(0, 12), c.status_line.substr(0, 12)) << c.name << ": " << resp.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(resp), c.body) << c.name;
    }
    HttpResult after = HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH);
    EXPECT_EQ(after.status, 200) << "after " << c.name;
    EXPECT_EQ(HttpRequest("GET", TcpUrl("/version")).status, 200) << "after " << c.name;
  }
}

TEST_F(ApiServiceTest, TruncatedBodyHoldsOnlyItsOwnConnection) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, UNIX_SOCKET_PATH);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string partial = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // The rest of the body never comes; others are served meanwhile.
  EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH).status, 200);
  EXPECT_EQ(HttpRequest("GET", TcpUrl("/version")).status, 200);
  ::close(fd);  // the client gives up: nothing was handed to the operation
  EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH).status, 200);
  EXPECT_EQ(sink_->Text().find("[POST] /echo"), std::string::npos);
}

TEST_F(ApiServiceTest, HandlersRegisteredWhileServing) {
  EXPECT_EQ(HttpRequest("GET", "http://localhost/late", "", UNIX_SOCKET_PATH).status, 404);

  // Clients keep asking while routes are added under them.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto r = HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH);
        if (r.status != 200) ++failures;
      }
    });
  }
  for (int i = 0; i < 200; ++i)
    svc_->RegisterSimpleHandler("/route" + std::to_string(i), [i](const Request&) { return Reply::Ok(i); });
  svc_->RegisterSimpleHandler("/late", [](const Request&) { return Reply::Ok("here"); });
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);

  HttpResult r = Both("GET", "/late");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"data":"here"})");
  EXPECT_EQ(Both("GET", "/route123").body, R"({"code":0,"data":123})");
}

TEST_F(ApiServiceTest, ConcurrentRequestsRunInParallel) {
  // Each request waits until all of them have arrived: this only finishes if
  // requests run side by side.
  std::atomic<int> arrived{0};
  svc_->RegisterSimpleHandler("/rendezvous", [&](const Request&) {
    ++arrived;
    for (int i = 0; i < 500 && arrived < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Reply::Ok(arrived.load() >= 4);
  });
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      bodies[i] = i % 2 ? HttpRequest("GET", TcpUrl("/rendezvous")).body
                        : HttpRequest("GET", "http://localhost/rendezvous", "", UNIX_SOCKET_PATH).body;
    });
  for (auto& t : clients) t.join();
  for (auto& b : bodies) EXPECT_EQ(b, R"({"code":0,"data":true})");
}

// The pppd hooks of many lines call at once, each on a fresh connection,
// while the handlers answer at once: every call must get its answer.
TEST_F(ApiServiceTest, BurstOfShortUnixConnectionsIsAllAnswered) {
  std::atomic<int> handled{0};
  svc_->RegisterSimpleHandler("/hook", [&](const Request&) {
    ++handled;
    return Reply::Ok();
  });
  constexpr int kClients = 24, kEach = 150;
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        HttpResult r = HttpRequest("GET", "http://localhost/hook?device=ppp1", "", UNIX_SOCKET_PATH, 5000);
        if (r.status != 200) {
          ++failed;
          std::lock_guard lk(mu);
          if (firstError.empty()) firstError = std::to_string(r.status) + " " + r.error;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0) << firstError;
  EXPECT_EQ(handled.load(), kClients * kEach);
}

TEST(ApiServiceStart, ReplacesStaleSocketFileAndSurvivesABadTcpAddress) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  std::filesystem::create_directories("/run");
  // A socket left by an earlier run (nobody listens on it any more).
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, UNIX_SOCKET_PATH);
    ::unlink(UNIX_SOCKET_PATH);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(UNIX_SOCKET_PATH));

  // Hold a TCP port so the service cannot get it.
  ApiService holder("127.0.0.1:0", "/run/holder.sock");
  holder.Start();
  int busy = holder.TcpPort();
  ASSERT_GT(busy, 0);

  {
    ApiService svc("127.0.0.1:" + std::to_string(busy));
    svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
    svc.Start();
    EXPECT_EQ(svc.TcpPort(), 0);
    HttpResult r = HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, R"({"code":0,"data":"0.7.9"})");
    std::string logs = sink->Text();
    EXPECT_NE(logs.find("api tcp service error: listen tcp 127.0.0.1:" + std::to_string(busy) +
                        ": bind: address already in use"),
              std::string::npos)
        << logs;

    // A regular file in the way is removed as well.
    svc.Stop();
    qel::testing::WriteFile(UNIX_SOCKET_PATH, "left over");
    svc.Start();
    EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH).status, 200);
  }

  {
    ApiService svc(":0", "/nonexistent-dir/qel.sock");
    svc.Start();
    EXPECT_GT(svc.TcpPort(), 0);  // the TCP side still works
    std::string logs = sink->Text();
    EXPECT_NE(logs.find("api unix service error: listen unix /nonexistent-dir/qel.sock: bind: "),
              std::string::npos)
        << logs;
    // ":port" listens on every address, IPv4 and IPv6 loopback alike.
    std::string port = std::to_string(svc.TcpPort());
    EXPECT_EQ(HttpRequest("GET", "http://127.0.0.1:" + port + "/x").status, 404);
    EXPECT_EQ(HttpRequest("GET", "http://[::1]:" + port + "/x").status, 404);
  }
  log::SetSink(nullptr);
}

TEST(ApiServiceStop, StopsCleanlyWhileClientsKeepConnecting) {
  // Raw connections arrive on both listeners without pause while the service
  // is started and stopped over and over; a stop must never take the process
  // down or leave a listener behind.
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  std::filesystem::create_directories("/run");
  std::atomic<int> port{0};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      while (!done) {
        int p = port.load();
        std::string r = RawExchange("GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", i % 2 ? p : 0);
        if (r.rfind("HTTP/1.1 200", 0) == 0) ++answered;
      }
    });
  for (int round = 0; round < 300; ++round) {
    ApiService svc("127.0.0.1:0");
    svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
    svc.Start();
    EXPECT_GT(svc.TcpPort(), 0) << sink->Text();
    if (svc.TcpPort() == 0) break;
    port = svc.TcpPort();
    int before = answered;
    for (int i = 0; i < 200 && answered < before + 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    svc.Stop();
    int stale = ConnectTcp(port);
    EXPECT_EQ(stale, -1) << "round " << round;
    if (stale >= 0) ::close(stale);
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered, 300);
  log::SetSink(nullptr);
}

// --- who may ask over TCP ---

const std::string kGetVersion = "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kRefusedNobody =
    R"x({"code":-1,"message":"permission denied: over TCP the control API serves only root on this host )x"
    R"x((the client's socket belongs to uid 65534)"})x";

// The two ends of an accepted connection.
TcpEndpoints EndpointsOf(int fd) {
  TcpEndpoints ep;
  socklen_t ll = sizeof ep.local, pl = sizeof ep.peer;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ep.local), &ll), 0);
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&ep.peer), &pl), 0);
  return ep;
}

TEST(SockDiagPeerUid, FindsTheOwnerOfARealLoopbackClient) {
  struct Case {
    const char* name;
    int family;
    const char* listen;  // address the server binds
    const char* client;  // address the client connects to
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", "::1"},
      {"IPv4 client of a dual-stack server", AF_INET6, "::", "127.0.0.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int lfd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      ::inet_pton(AF_INET, c.listen, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, c.listen, &sin6->sin6_addr);
      int zero = 0;
      ::setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      len = sizeof *sin6;
    }
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::listen(lfd, 8), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    int port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);

    // A client of this (root) process.
    {
      testing::UserClient root({.uid = 0, .host = c.client, .port = port});
      ASSERT_EQ(root.Opened(), 1);
      int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(afd, 0);
      auto owner = SockDiagPeerUid(EndpointsOf(afd));
      ASSERT_TRUE(owner) << owner.error().text;
      EXPECT_EQ(*owner, std::optional<uint32_t>(0));
      ::close(afd);
    }
    // A client of a process that switched to nobody; once it has closed its
    // end nobody owns the socket any more.
    testing::UserClient nobody({.host = c.client, .port = port});
    ASSERT_EQ(nobody.Opened(), 1);
    int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(afd, 0);
    TcpEndpoints ep = EndpointsOf(afd);
    auto owner = SockDiagPeerUid(ep);
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_EQ(*owner, std::optional<uint32_t>(testing::NOBODY_UID));
    nobody.Close();
    EXPECT_TRUE(testing::WaitFor([&] {
      auto o = SockDiagPeerUid(ep);
      return o && !*o;
    }, std::chrono::seconds(5)));
    ::close(afd);
    ::close(lfd);
  }
}

TEST_F(ApiServiceTest, TcpServesRootAndRefusesOtherLocalUsers) {
  // Root, as every request of the other tests.
  EXPECT_EQ(RawExchange(kGetVersion, svc_->TcpPort()).substr(0, 12), "HTTP/1.1 200");

  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"read", kGetVersion},
      {"write with a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"lines\":[]}"},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  for (auto& c : cases) {
    testing::UserClient nobody({.host = "127.0.0.1", .port = svc_->TcpPort(), .send = c.request, .read_answer = true});
    ASSERT_EQ(nobody.Opened(), 1) << c.name;
    std::string resp = nobody.Answer();
    EXPECT_EQ(StatusLine(resp), "HTTP/1.1 403 Forbidden") << c.name << ": " << resp;
    EXPECT_NE(resp.find("Content-Type: application/json\r\n"), std::string::npos) << resp;
    EXPECT_EQ(BodyOf(resp), kRefusedNobody) << c.name;
  }
  // The operation never ran for them.
  std::string logs = sink_->Text();
  EXPECT_EQ(logs.find("[POST] /echo"), std::string::npos) << logs;
  EXPECT_NE(logs.find("api tcp request from 127.0.0.1:"), std::string::npos) << logs;
  // The socket is root's by its mode; the same user there is not asked about.
  EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", UNIX_SOCKET_PATH).status, 200);
}

TEST(ApiServiceTcpPeers, DualStackListenerChecksBothFamilies) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  ApiService svc(":0", "/run/qel-dual.sock");
  svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  svc.Start();
  const int port = svc.TcpPort();
  ASSERT_GT(port, 0);
  for (const char* host : {"127.0.0.1", "::1"}) {
    std::string url = std::string("http://") + (std::string(host) == "::1" ? "[::1]" : host) + ":" +
                      std::to_string(port) + "/version";
    EXPECT_EQ(HttpRequest("GET", url).status, 200) << host;
    testing::UserClient nobody({.host = host, .port = port, .send = kGetVersion, .read_answer = true});
    std::string resp = nobody.Answer();
    EXPECT_EQ(StatusLine(resp), "HTTP/1.1 403 Forbidden") << host << ": " << resp;
    EXPECT_EQ(BodyOf(resp), kRefusedNobody) << host;
  }
  svc.Stop();
  log::SetSink(nullptr);
}

TEST(ApiServiceTcpPeers, LookupSeamDecidesAndOffTurnsTcpOff) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  std::atomic<uint32_t> uid{1000};
  std::atomic<int> lookups{0};
  ApiServiceOptions opts;
  opts.PeerUid = [&](const TcpEndpoints& ep) -> Result<std::optional<uint32_t>> {
    ++lookups;
    EXPECT_TRUE(IsLoopback(ep.peer));
    return std::optional<uint32_t>(uid.load());
  };
  ApiService svc("127.0.0.1:0", "/run/qel-seam.sock", opts);
  svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  svc.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(svc.TcpPort()) + "/version";
  HttpResult refused = HttpRequest("GET", url);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("belongs to uid 1000"), std::string::npos) << refused.body;
  EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", "/run/qel-seam.sock").status, 200);
  uid = 0;
  EXPECT_EQ(HttpRequest("GET", url).status, 200);
  // One question per connection: a keep-alive connection is asked once.
  int before = lookups;
  std::string two = "GET /version HTTP/1.1\r\nHost: x\r\n\r\nGET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string resp = RawExchange(two, svc.TcpPort());
  EXPECT_EQ(std::count(resp.begin(), resp.end(), '{'), 2) << resp;
  EXPECT_EQ(lookups - before, 1);
  svc.Stop();

  ApiService off("none", "/run/qel-off.sock");
  off.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  off.Start();
  EXPECT_EQ(off.TcpPort(), 0);
  EXPECT_TRUE(sink->Has("api tcp service is off"));
  EXPECT_FALSE(sink->Has("api tcp service error"));
  EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", "/run/qel-off.sock").status, 200);
  log::SetSink(nullptr);
}

// --- bounded listeners ---

// Opens n connections from source that send a request without its end.
std::vector<int> HalfSentRequests(int port, const char* source, int n) {
  std::vector<int> fds;
  const std::string partial = "GET /version HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = ConnectTcp(port, source);
    if (fd < 0) break;
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

bool ClosedByPeer(int fd) {
  char b;
  pollfd pf{fd, POLLIN, 0};
  return ::poll(&pf, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST(ApiServiceLimits, IdleConnectionsDoNotStopAFreshRequestNorAddThreads) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  ApiServiceOptions opts;
  opts.Limits.TcpConnections = 64;
  opts.Limits.TcpConnectionsPerAddress = 8;
  opts.Limits.LocalRefusedConnections = 8;
  opts.Limits.IdleTimeoutSeconds = 2;
  ApiService svc("127.0.0.1:0", "/run/qel-limits.sock", opts);
  svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  svc.Start();
  const int port = svc.TcpPort();
  ASSERT_GT(port, 0);
  const size_t threads = testing::ThreadCount();

  // An unprivileged user holds 300 half-sent requests from many loopback
  // addresses, past any per-address limit.
  std::vector<std::string> sources;
  for (int i = 0; i < 300; ++i) sources.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
  testing::UserClient nobody({.host = "127.0.0.1", .port = port, .sources = sources,
                              .send = "GET /version HTTP/1.1\r\nHost: x\r\n"});
  ASSERT_EQ(nobody.Opened(), 300);
  // Root holds more than its address may have.
  std::vector<int> held = HalfSentRequests(port, "127.0.0.1", 40);
  ASSERT_EQ(held.size(), 40u);

  // A fresh request from another address is served at once, over both
  // listeners.
  auto t0 = std::chrono::steady_clock::now();
  std::string fresh = RawExchange(kGetVersion, port, "127.0.5.5");
  EXPECT_EQ(StatusLine(fresh), "HTTP/1.1 200 OK") << fresh;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", "/run/qel-limits.sock").status, 200);
  // No thread per connection.
  EXPECT_LE(testing::ThreadCount(), threads + 1) << "threads before: " << threads;

  // The unprivileged user keeps no more than its small budget open, and
  // idle connections are closed after the timeout.
  EXPECT_TRUE(testing::WaitFor([&] { return nobody.ClosedByServer() >= 300 - 8; }, std::chrono::seconds(3)))
      << nobody.ClosedByServer();
  EXPECT_TRUE(testing::WaitFor([&] {
    return std::all_of(held.begin(), held.end(), ClosedByPeer) && nobody.ClosedByServer() == 300;
  }, std::chrono::seconds(8)));
  for (int fd : held) ::close(fd);
  nobody.Close();
  EXPECT_EQ(RawExchange(kGetVersion, port).substr(0, 12), "HTTP/1.1 200");
  svc.Stop();
  EXPECT_EQ(testing::ThreadCount(), threads - opts.Limits.HandlerThreads - 2 * opts.Limits.PollThreads)
      << "Stop joins every thread of the service";
  log::SetSink(nullptr);
}

TEST(ApiServiceLimits, WaitingOperationsHoldAHandlerThreadOnly) {
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);
  ApiServiceOptions opts;
  opts.Limits.HandlerThreads = 3;
  ApiService svc("127.0.0.1:0", "/run/qel-slow.sock", opts);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  svc.RegisterSimpleHandler("/slow", [&](const Request&) {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
    return Reply::Ok("done");
  });
  svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  svc.Start();
  const int port = svc.TcpPort();

  // Two operations wait (more than one polling thread's worth): the others
  // are still answered at once, over both listeners.
  std::vector<std::thread> clients;
  std::vector<HttpResult> slow(2);
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] { slow[i] = HttpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/slow"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return waiting == 2; }));
  }
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/version").status, 200);
    EXPECT_EQ(HttpRequest("GET", "http://localhost/version", "", "/run/qel-slow.sock").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }

  // Three more: one takes the last handler thread, two wait in line. Each is
  // sent whole and read by the server (nothing left unread on its
  // connection) before the stop begins.
  const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> late;
  for (int i = 0; i < 3; ++i) late.push_back(SendUnix(slowRequest, "/run/qel-slow.sock"));
  ASSERT_TRUE(std::all_of(late.begin(), late.end(), [](int fd) { return fd >= 0; }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return waiting == 3; }));
  }
  EXPECT_TRUE(testing::WaitFor([&] {
    return std::all_of(late.begin(), late.end(), [](int fd) { return Unread(fd) == 0; });
  }, std::chrono::seconds(5)));

  // Stop answers the two in line with 503 at once, while the three running
  // ones still wait; then it waits for those.
  std::vector<std::string> lateAnswers(late.size());
  std::atomic<int> lateDone{0};
  for (size_t i = 0; i < late.size(); ++i)
    clients.emplace_back([&, i] {
      lateAnswers[i] = ReadUntilClosed(late[i]);
      ++lateDone;
    });
  std::thread stopper([&] { svc.Stop(); });
  EXPECT_TRUE(testing::WaitFor([&] { return lateDone >= 2; }, std::chrono::seconds(10)));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  for (auto& t : clients) t.join();
  int done = 0, refused = 0;
  for (auto& r : slow) {
    if (r.status == 200 && r.body == R"({"code":0,"data":"done"})") ++done;
  }
  for (auto& a : lateAnswers) {
    if (a.starts_with("HTTP/1.1 200 ") && BodyOf(a) == R"({"code":0,"data":"done"})") ++done;
    if (a.starts_with("HTTP/1.1 503 ") &&
        BodyOf(a) == R"({"code":-1,"message":"the control API is stopping"})")
      ++refused;
  }
  EXPECT_EQ(done, 3);
  EXPECT_EQ(refused, 2);
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace qel::api
