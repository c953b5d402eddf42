#include "api/apiservice.h"

#include <gtest/gtest.h>

namespace qel::api {
namespace {

TEST(ParseRequestTarget, PathAndFirstValuePerName) {
  struct Case {
    std::string raw;
    std::string path;
    Query query;
  } cases[] = {
      {"/version", "/version", {}},
      {"/hostnet/ppp_ipup?device=ppp1&device=ppp2", "/hostnet/ppp_ipup", {{"device", "ppp1"}}},
      {"/x?device", "/x", {{"device", ""}}},
      {"/x?device=&other=1", "/x", {{"device", ""}, {"other", "1"}}},
      {"/x?device&device=ppp2", "/x", {{"device", ""}}},
      {"/x?a=1+2&b=%2F%3d&c=x=y", "/x", {{"a", "1 2"}, {"b", "/="}, {"c", "x=y"}}},
      {"/x?dev%20ice=ppp0%26device%3Devil", "/x", {{"dev ice", "ppp0&device=evil"}}},
      {"/x?&&a=1&", "/x", {{"a", "1"}}},
      {"/x?", "/x", {}},
      {"/a%2Fb+c", "/a/b+c", {}},  // '+' is a blank only in the query
      {"http://localhost/hostnet/ppp_ipdown?device=ppp3", "/hostnet/ppp_ipdown", {{"device", "ppp3"}}},
      {"http://localhost", "/", {}},
  };
  for (auto& c : cases) {
    auto got = ParseRequestTarget(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().text;
    EXPECT_EQ(got->path, c.path) << c.raw;
    EXPECT_EQ(got->query, c.query) << c.raw;
  }
}

TEST(ParseRequestTarget, RefusesBadEscapesAndSemicolons) {
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {"/x?device=%zz", "invalid URL escape \"%zz\""},
      {"/x?device=ppp1%", "invalid URL escape \"%\""},
      {"/x?%4", "invalid URL escape \"%4\""},
      {"/ver%g1sion", "invalid URL escape \"%g1\""},
      {"/x?a=1;b=2", "invalid semicolon separator in query"},
  };
  for (auto& c : cases) {
    auto got = ParseRequestTarget(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().text, c.error) << c.raw;
  }
}

TEST(SimpleResponse, CompactEnvelopeLeavesOutEmptyParts) {
  struct Case {
    SimpleResponse r;
    std::string want;
  } cases[] = {
      {{0, "", std::nullopt}, R"({"code":0})"},
      {{-1, "bad operation", std::nullopt}, R"({"code":-1,"message":"bad operation"})"},
      {{0, "", nlohmann::json("0.7.9")}, R"({"code":0,"data":"0.7.9"})"},
      {{0, "", nlohmann::json(nullptr)}, R"({"code":0,"data":null})"},
      {{3, "note", nlohmann::json{{"b", 1}, {"a", {1, 2}}}}, R"({"code":3,"message":"note","data":{"a":[1,2],"b":1}})"},
      {{-1, "bad \xff byte", std::nullopt}, "{\"code\":-1,\"message\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (auto& c : cases) EXPECT_EQ(c.r.ToJson(), c.want);
}

TEST(ApiServiceHandle, StatusEnvelopeAndExactRouting) {
  ApiService svc(":0", "/nonexistent/never-started.sock");
  svc.RegisterSimpleHandler("/version", [](const Request&) { return Reply::Ok("0.7.9"); });
  svc.RegisterSimpleHandler("/fail", [](const Request&) {
    Reply r = Reply::Failed("bad operation");
    r.response.Data = nlohmann::json{{"kept", true}};
    r.response.Message = "replaced";
    r.response.Code = 7;
    return r;
  });
  svc.RegisterSimpleHandler("/throw", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/version", 200, R"({"code":0,"data":"0.7.9"})"},
      {"/fail", 500, R"({"code":-1,"message":"bad operation","data":{"kept":true}})"},
      {"/throw", 500, R"({"code":-1,"message":"boom"})"},
      {"/version/", 404, ""},
      {"/VERSION", 404, ""},
      {"version", 404, ""},
      {"", 404, ""},
  };
  for (auto& c : cases) {
    auto [status, body] = svc.Handle(Request{c.path, "GET", {}, ""});
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace qel::api
