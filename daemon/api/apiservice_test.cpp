// Runs inside the sandbox: /run is private, so the service listens on the
// daemon's own socket path; TCP stays on loopback.
#include "api/apiservice.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace qel::api {
namespace {

using qel::testing::HttpRequest;
using qel::testing::HttpResult;

using CaptureSink = qel::testing::LogCapture;

// Sends bytes as they are over a fresh connection and returns everything the
// server writes back until it closes (or 10 s pass).
std::string RawExchange(const std::string& bytes, int tcp_port = 0) {
  int fd = -1;
  if (tcp_port == 0) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, UNIX_SOCKET_PATH);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "<connect failed>";
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(tcp_port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "<connect failed>";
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
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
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

}  // namespace
}  // namespace qel::api
