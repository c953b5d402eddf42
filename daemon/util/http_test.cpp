/*
 * Exercises HttpDo over real sockets against a loopback server that can be given answers and
 * delays and that records the requests it receives. The tests look at both ends: the result or
 * exact error text on the client side, and the server's record to show what was sent, or that
 * nothing was. Cases about slow answers also measure elapsed time, to prove that the client gave
 * up by itself.
 */
#include "util/http.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"

namespace qel::util {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::LoopbackHttpServer;

TEST(HttpDo, SendsMethodHeadersAndBodyAndReturnsAnyAnswer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Ok());
  // The answers are used in order: the POST gets the 200, the GET after it the 404.
  server.Script({{.status = 200, .body = "accepted"}, {.status = 404, .body = "<html>not here</html>"}});

  HttpRequest post;
  post.Method = "POST";
  post.Url = server.BaseUrl() + "/internal/report/x?deviceUUID=m1";
  // The empty value takes HttpDo's "Name;" form, since curl would drop a bare "X-Empty:".
  post.Headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  post.Body = R"({"a":1})";
  auto r = HttpDo(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->StatusText, "200 OK");
  EXPECT_EQ(r->Body, "accepted");

  HttpRequest get;
  get.Url = server.BaseUrl() + "/";
  auto missing = HttpDo(get);
  ASSERT_TRUE(missing) << "a 404 is an answer, not a failure";
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "<html>not here</html>");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/internal/report/x");
  EXPECT_EQ(reqs[0].args.at("deviceUUID"), "m1");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer abc");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  ASSERT_TRUE(reqs[0].headers.contains("x-empty")) << "an empty value is sent, not dropped";
  EXPECT_EQ(reqs[0].headers.at("x-empty"), "");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
}

// Without a script the server's answer begins with an address, so the body shows which one the
// request used.
TEST(HttpDo, DeviceBinding) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Ok());
  HttpRequest req;
  req.Url = server.BaseUrl() + "/";
  req.Timeout = 2s;

  req.Device = "lo";
  auto viaLo = HttpDo(req);
  ASSERT_TRUE(viaLo) << viaLo.error().text;
  EXPECT_THAT(viaLo->Body, StartsWith("127.0.0.1:"));

  // The first three names pass the syntax check and fail only when curl binds. The last two are
  // refused before curl is involved: one for its ';', the other because its 23 bytes exceed the
  // limit of 15.
  struct Case {
    const char* device;
    const char* error;
  } cases[] = {
      {"qelnosuchdev0", "can not bind to device qelnosuchdev0"},
      // A device name is never taken for a local address or a host name.
      {"127.0.0.1", "can not bind to device 127.0.0.1"},
      {"localhost", "can not bind to device localhost"},
      {"eth0;reboot", "invalid device name"},
      {"a-very-long-device-name", "invalid device name"},
  };
  for (const auto& c : cases) {
    req.Device = c.device;
    auto r = HttpDo(req);
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error().text, "Get \"" + req.Url + "\": " + c.error) << c.device;
  }
  // Only the request through "lo" arrived; no failed binding fell back to an unbound connection.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpDo, Ipv6LoopbackBoundToLo) {
  LoopbackHttpServer server(/*ipv6=*/true);
  ASSERT_TRUE(server.Ok());
  HttpRequest req;
  req.Url = server.BaseUrl() + "/";
  req.Device = "lo";
  auto r = HttpDo(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(r->Body, StartsWith("[::1]:"));
}

// The server holds its answer for 10 s, the client allows 300 ms, and the 5 s bound leaves room
// for a slow machine while still ruling out a wait for the answer.
TEST(HttpDo, TimeOutEndsASlowAnswer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Ok());
  server.Script({{.status = 200, .body = "late", .delay = 10s}});
  HttpRequest req;
  req.Url = server.BaseUrl() + "/";
  req.Timeout = 300ms;
  auto begin = std::chrono::steady_clock::now();
  auto r = HttpDo(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("Timeout was reached"));
  // It gave up on its own, long before the server answered.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// Probes both sides of the limit with a 1000-byte body: a limit of 1000 accepts it whole, 999
// refuses it, and with TruncateBody 999 keeps all but the last byte.
TEST(HttpDo, BodyLimit) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Ok());
  server.SetDefault({.status = 200, .body = std::string(1000, 'x')});
  HttpRequest req;
  req.Url = server.BaseUrl() + "/";

  req.MaxBodyBytes = 1000;
  auto exact = HttpDo(req);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->Body.size(), 1000u);

  req.MaxBodyBytes = 999;
  auto over = HttpDo(req);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().text, HasSubstr("answer body larger than 999 bytes"));

  // When a prefix will do, a longer answer stands, cut at the limit, with
  // its status.
  req.TruncateBody = true;
  struct Case {
    int status;
    std::string body;
    size_t max;
    std::string want;
  };
  // Just over 8 MiB against a limit of 4096, so reading has to stop with nearly all of the body
  // still to come. The 404 shows that the status survives the cut.
  const std::string big = "203.0.113.9:1\n" + std::string(8 << 20, 'x');
  for (const Case& c : std::vector<Case>{{404, big, 4096, big.substr(0, 4096)},
                                         {200, std::string(1000, 'x'), 999, std::string(999, 'x')},
                                         {200, std::string(1000, 'x'), 1000, std::string(1000, 'x')}}) {
    server.SetDefault({.status = c.status, .body = c.body});
    req.MaxBodyBytes = c.max;
    auto cut = HttpDo(req);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->Status, c.status);
    EXPECT_EQ(cut->Body, c.want) << c.max;
  }
}

TEST(HttpDo, Cancellation) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Ok());
  server.Script({{.status = 200, .body = "late", .delay = 10s}});
  HttpRequest req;
  req.Url = server.BaseUrl() + "/";
  req.Timeout = 20s;

  std::stop_source stop;
  req.Stop = stop.get_token();
  // Waits for the request to reach the server, so the stop hits a transfer in flight and not the
  // check at the start of HttpDo. Declared after the server and the stop source, the thread is
  // joined before the objects it refers to are destroyed.
  std::jthread canceller([&] {
    server.WaitRequests(1, 5s);
    stop.request_stop();
  });
  auto begin = std::chrono::steady_clock::now();
  auto r = HttpDo(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Get \"" + req.Url + "\": canceled");
  // 8 s lies below both the server's 10 s delay and the 20 s time-out, so only the stop can
  // explain an earlier end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);

  // Already stopped: nothing is sent.
  auto again = HttpDo(req);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text, HasSubstr("canceled"));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpDo, RefusesHeaderInjectionAndOtherSchemes) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Ok());
  HttpRequest req;
  req.Url = server.BaseUrl() + "/";
  // Sent as it stands, this value would add a second header line, X-Evil, to the request.
  req.Headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto r = HttpDo(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("invalid header"));

  req.Headers.clear();
  // curl itself can read file URLs; the list of allowed protocols in HttpDo is what makes this
  // fail.
  req.Url = "file:///etc/passwd";
  EXPECT_FALSE(HttpDo(req));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace qel::util
