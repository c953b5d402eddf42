/*
 * Follows a dial event from its query map to the gzip-compressed POST, first through the free
 * functions and then through a reporter. The fixture supplies a loopback server, a log capture, a
 * key file and a manual clock, so the 30-second turns and the retry pauses pass when a test moves
 * the clock, not in real time. Tests of the loop call Start, queue items with Notify, advance the
 * clock and read what the server received; the others call the send functions directly, some with
 * an Http function of their own. The real sleeps of 100 ms stand where a test must show that
 * nothing more arrives.
 */
#include "report/dial_event.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/testsupport.h"
#include "util/crypto.h"

namespace qel::report {
namespace {

using eventqueue::Event;
using namespace std::chrono_literals;

// Inflates until zlib reports something other than Z_OK. A cut-off stream ends the loop with an
// error code once no progress is possible, so it fails the Z_STREAM_END check instead of hanging.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper and nothing else,
  // so a bare zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused: 10000 bytes of text arrive as 4096, 4096 and 1808.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  return out;
}

TEST(DialEventItem, JsonKeysAndOmissions) {
  struct Case {
    std::map<std::string, std::string> data;
    bool up;
    std::string json;
  };
  // "lip" and "trig_time" are written even when they are "" and 0, unlike the keys that are left
  // out. "12x" gives 0 and not 12, so a number with text behind it counts as bad.
  const std::vector<Case> cases = {
      {{{"device", "ppp1"}, {"local_ip", "10.0.0.2"}, {"remote_ip", "10.0.0.1"}, {"trig_time", "1700000000123"}},
       true,
       R"({"ifcname":"ppp1","lip":"10.0.0.2","rip":"10.0.0.1","trig_time":1700000000123})"},
      {{{"device", "ppp1"}, {"local_ip", "10.0.0.2"}, {"trig_time", "5"}}, false,
       R"({"ifcname":"ppp1","type":1,"lip":"10.0.0.2","trig_time":5})"},
      {{{"device", "ppp2"}, {"trig_time", "12x"}}, true, R"({"ifcname":"ppp2","lip":"","trig_time":0})"},
      {{}, false, R"({"ifcname":"","type":1,"lip":"","trig_time":0})"},
  };
  // Comparing the dumped text rather than parsed JSON checks the order of the keys as well.
  for (const auto& c : cases) EXPECT_EQ(MakeEventItem(c.data, c.up).ToJson().dump(), c.json);
}

TEST(DialEventItem, BatchIsGzipJson) {
  std::vector<EventItem> items = {MakeEventItem({{"device", "ppp1"}, {"trig_time", "7"}}, true)};
  const std::string text = MarshalBatch("machine-1", items);
  EXPECT_EQ(text, R"({"mid":"machine-1","items":[{"ifcname":"ppp1","lip":"","trig_time":7}]})");
  auto gz = GzipCompress(text);
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(*gz), text);
  // Bytes that are not UTF-8 do not stop a batch.
  items[0].IfcName = "ppp\xff";
  // A lone 0xff is not valid UTF-8 and by default makes the JSON library throw on dump; the three
  // bytes expected here are U+FFFD, which takes its place.
  EXPECT_THAT(MarshalBatch("m", items), ::testing::HasSubstr("ppp\xef\xbf\xbd"));
}

// IV + AES-128-CBC of text as hexadecimal, the way logReportAuth holds it.
std::string ProtectHex(const std::string& key, const std::string& text) {
  // Exactly one AES block of 16 bytes, put in front of the ciphertext. Being fixed, it makes the
  // protected text the same on each run.
  const std::string iv = "0011223344556677";
  // Padding adds at most 16 bytes, so 32 spare bytes are more than enough. "log-token" has 9 bytes
  // and becomes one block of 16; with the IV that is 32 bytes, or 64 hexadecimal digits.
  std::string out(text.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The final block goes behind the n1 bytes already written. For "log-token" n1 is 0 and the
  // whole block comes from this call.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return util::HexEncode(iv + out);
}

// Reporters are locals of the test bodies, so their threads are joined before TearDown removes the
// log sink and before the server and the clock go.
class DialEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Ok());
    log::SetSink(logs);
    keyPath = (dir / "log-report.key").string();
    // The file ends in a newline, as an edited file would; the "good" token case shows that the
    // key is still read.
    testing::WriteFile(keyPath, util::HexEncode(key) + "\n", 0600);
    ctx->MachineId = "machine-1";
    ctx->Config.LogReportUrl = server.BaseUrl() + "/log/report";
    ctx->Config.LogReportAuth = ProtectHex(key, "log-token");
  }
  void TearDown() override { log::SetSink(nullptr); }

  std::unique_ptr<DialEventReporter> Start() {
    // Http keeps its default, so requests really travel over the loopback socket.
    auto r = std::make_unique<DialEventReporter>(DialEventOptions{.Clock = clock, .KeyPath = keyPath});
    r->Start(ctx);
    // Started once the timer sleeps on the clock.
    EXPECT_TRUE(testing::WaitFor([&] { return clock->Sleepers() >= 1; }, 5s));
    return r;
  }
  // n becomes "trig_time", by which a test recognises the item in a batch. There is no
  // "remote_ip", so "rip" is absent from the JSON.
  static Event Ev(bool up, const std::string& device, int n) {
    std::map<std::string, std::string> data = {
        {"device", device}, {"local_ip", "10.0.0.2"}, {"trig_time", std::to_string(n)}};
    return {.From = "hostnet", .To = "reporter", .Type = up ? eventqueue::EVENT_PPP_IP_UP : eventqueue::EVENT_PPP_IP_DOWN,
            .Data = data};
  }
  // An index past the requests received gives a failed check and a null value, not a read beyond
  // the vector.
  nlohmann::json Body(size_t i) {
    auto reqs = server.Requests();
    EXPECT_GT(reqs.size(), i);
    return reqs.size() > i ? nlohmann::json::parse(Gunzip(reqs[i].body)) : nlohmann::json();
  }
  // Moves the clock on once every sleeper of the reporter has begun its
  // sleep, so that no sleep starts after the move.
  void Advance(std::chrono::seconds d, int sleepers) {
    // sleepers is a minimum: 1 for the timer alone, 2 when a sender also waits between attempts. A
    // failed wait leaves only this helper, with the clock unmoved; the test body goes on.
    ASSERT_TRUE(testing::WaitFor([&] { return clock->Sleepers() >= sleepers; }, 5s)) << clock->Sleepers();
    clock->Advance(d);
  }

  testing::TempDir dir;
  const std::string key = "0123456789abcdef";
  std::string keyPath;
  testing::LoopbackHttpServer server;
  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<appctx::AppContext> ctx = std::make_shared<appctx::AppContext>();
};

// Items 0 to 50 make the first batch, because the 51st is the first to take the pending list above
// the limit of 50. Item 51 stays behind for the timer.
TEST_F(DialEventTest, FiftyOneLeaveAtOnceAndTheRestOnTheTimer) {
  auto r = Start();
  for (int i = 0; i < 52; ++i) r->Notify(Ev(i % 2 == 0, "ppp1", i));
  ASSERT_TRUE(server.WaitRequests(1, 5s));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/log/report");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "log-token");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("content-encoding"), "gzip");
  auto body = Body(0);
  EXPECT_EQ(body["mid"], "machine-1");
  ASSERT_EQ(body["items"].size(), 51u);
  // The batch keeps the order in which the items were queued.
  for (int i = 0; i < 51; ++i) EXPECT_EQ(body["items"][i]["trig_time"], i);
  EXPECT_FALSE(body["items"][0].contains("type"));
  EXPECT_EQ(body["items"][1]["type"], 1);

  // The 52nd waits for the timer, which the full batch restarted.
  Advance(29s, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Requests().size(), 1u);
  // 29 s and this one make the full 30 s since the timer was restarted.
  Advance(1s, 1);
  ASSERT_TRUE(server.WaitRequests(2, 5s));
  ASSERT_EQ(Body(1)["items"].size(), 1u);
  EXPECT_EQ(Body(1)["items"][0]["trig_time"], 51);

  // An empty turn sends nothing.
  Advance(30s, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Requests().size(), 2u);
  // The empty turn was not counted as a batch either.
  EXPECT_EQ(r->BatchesCut(), 2u);
}

// On the manual clock the attempts fall at 30 s, 31 s and 33 s. The second case shows that a 400
// whose body refuses gzip also gets another attempt.
TEST_F(DialEventTest, RetryableFailuresAreTriedThreeTimesOneAndTwoSecondsApart) {
  struct Case {
    const char* name;
    std::vector<testing::ScriptedAnswer> script;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"500 three times: dropped", {{500, "busy"}, {500, "busy"}, {500, "busy"}}, 3},
      {"gzip refused, then taken", {{400, "gzip not supported"}, {200, ""}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that the request counts start at zero.
    testing::LoopbackHttpServer local;
    ctx->Config.LogReportUrl = local.BaseUrl() + "/log/report";
    local.Script(c.script);
    local.SetDefault({200, ""});
    auto r = Start();
    r->Notify(Ev(true, "ppp1", 1));
    // One item is far below the batch limit, so it leaves only when the timer's turn comes.
    Advance(30s, 1);
    ASSERT_TRUE(local.WaitRequests(1, 5s));
    // The timer and the sender sleep: one second to the second attempt.
    Advance(1s, 2);
    if (c.attempts >= 2) ASSERT_TRUE(local.WaitRequests(2, 5s));
    if (c.attempts == 3) {
      // Two seconds to the third: one is not enough.
      Advance(1s, 2);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(local.Requests().size(), 2u);
      Advance(1s, 2);
      ASSERT_TRUE(local.WaitRequests(3, 5s));
      EXPECT_TRUE(testing::WaitFor([&] { return logs->Has("dropped after 3 attempts"); }, 5s));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(local.Requests().size(), c.attempts);
    // Each attempt must carry the same batch; the bodies are unpacked so that the comparison is of
    // the JSON and not of the compressed bytes.
    for (const auto& req : local.Requests()) EXPECT_EQ(Gunzip(req.body), Gunzip(local.Requests()[0].body));
    EXPECT_TRUE(logs->Has("Resp: " + c.script[0].body));

    // Later batches go out as usual.
    r->Notify(Ev(false, "ppp1", 2));
    // The clock stands at most 3 s past the last turn, so another 30 s is sure to reach the next
    // one.
    Advance(30s, 1);
    ASSERT_TRUE(local.WaitRequests(c.attempts + 1, 5s));
  }
}

// With an empty URL no request can be formed, so the failure comes before Http is reached and
// another attempt would end the same way.
TEST_F(DialEventTest, FailuresThatNoRetryHelps) {
  std::vector<util::HttpRequest> sent;
  DialEventReporter r({.Http = [&](const util::HttpRequest& req) -> Result<util::HttpResponse> {
                         sent.push_back(req);
                         return Fail("Get \"x\": connection refused");
                       },
                       .Clock = clock});
  ctx->Config.LogReportUrl = "";
  std::vector<EventItem> items = {MakeEventItem({{"device", "ppp1"}}, true)};
  // No items: nothing to do.
  EXPECT_TRUE(r.doReportDialEvents({}, "t"));
  r.Start(ctx);
  auto bad = r.doReportDialEvents(items, "t");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Retryable);
  EXPECT_TRUE(logs->Has("NewRequest failed: "));
  // Nobody moves the clock here, so a retry pause would keep this call from returning. That it
  // returns shows that it gave up after the first attempt.
  r.doReportDialEventsWrap(items, "t");
  EXPECT_TRUE(sent.empty());
}

TEST_F(DialEventTest, SendFailureIsRetryable) {
  // A plain int is enough: nothing is queued, so the loop sends no batch and Http runs on the
  // test's thread alone.
  int calls = 0;
  DialEventReporter r({.Http = [&](const util::HttpRequest& req) -> Result<util::HttpResponse> {
                         ++calls;
                         EXPECT_EQ(req.Timeout, 20s);
                         return Fail("Get \"x\": connection refused");
                       },
                       .Clock = clock});
  r.Start(ctx);
  auto res = r.doReportDialEvents({MakeEventItem({{"device", "ppp1"}}, true)}, "t");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Retryable);
  EXPECT_EQ(res.error().Err.text, "Get \"x\": connection refused");
  EXPECT_TRUE(logs->Has("send failed: "));
  // doReportDialEvents makes a single send even when the failure is retryable; the repeats belong
  // to doReportDialEventsWrap.
  EXPECT_EQ(calls, 1);
}

TEST_F(DialEventTest, TokenFromLogReportAuth) {
  struct Case {
    const char* name;
    std::string auth;
    bool keyPresent;
    std::string token;
    std::string log;
  };
  // An empty log text means that no message is checked. In the last case the IV, both keys and the
  // text are fixed, so the outcome cannot vary; with a random IV a wrong key could now and then
  // leave padding that looks valid.
  const std::vector<Case> cases = {
      {"good", ProtectHex(key, "log-token"), true, "log-token", ""},
      {"none", "", true, "", ""},
      {"not hex", "zz-not-hex", true, "", "dial report decode token error: "},
      {"no key file", ProtectHex(key, "log-token"), false, "", "dial report decrypt token error: "},
      {"other key", ProtectHex("fedcba9876543210", "log-token"), true, "", "dial report decrypt token error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases expect the same decrypt message, so what an earlier case logged must not satisfy a
    // later one.
    logs->Take();
    ctx->Config.LogReportAuth = c.auth;
    if (!c.keyPresent) std::filesystem::remove(keyPath);
    DialEventReporter r({.Clock = clock, .KeyPath = keyPath});
    r.Start(ctx);
    EXPECT_EQ(r.Token(), c.token);
    if (!c.log.empty()) EXPECT_TRUE(logs->Has(c.log)) << logs->Text();
    // Whatever the outcome, the token in plain text must stay out of the log.
    EXPECT_FALSE(logs->Has("log-token"));
    // Puts the key file back for the cases after the one that removed it.
    testing::WriteFile(keyPath, util::HexEncode(key) + "\n", 0600);
  }
}

TEST_F(DialEventTest, RedialInfoCountsAndClears) {
  auto api = std::make_shared<api::ApiService>("none", (dir / "api.sock").string());
  // The service must be in the context before Start, which registers the path on it.
  ctx->ApiService = api;
  auto r = Start();
  r->Notify(Ev(true, "ppp1", 1));
  r->Notify(Ev(false, "ppp1", 2));
  r->Notify(Ev(true, "ppp2", 3));
  r->Notify({.Type = eventqueue::EVENT_PPP_IP_UP, .Data = std::string("ppp3")});  // not a map: ignored
  auto [status, body] = api->Handle({"/report/redialinfo", "GET", {}, ""});
  EXPECT_EQ(status, 200);
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["code"], 0);
  // Ups and downs add to the same count: one of each makes 2 for ppp1. The counts can be read
  // without waiting because Notify updates them before it returns.
  EXPECT_EQ(j["data"], nlohmann::json({{"ppp1", 2}, {"ppp2", 1}}));
  std::tie(status, body) = api->Handle({"/report/redialinfo", "GET", {}, ""});
  // With nothing counted since the last answer the data is an empty object, not null.
  EXPECT_EQ(nlohmann::json::parse(body)["data"], nlohmann::json::object());
  r->Notify(Ev(false, "ppp2", 4));
  EXPECT_EQ(r->ApiPppRedialInfo().response.Data, nlohmann::json({{"ppp2", 1}}));
}

// The hooks' query may carry any byte in a device name: the counts are
// answered (with U+FFFD in the JSON) and taken, not lost to an encoding
// failure that would fail every later request too.
TEST_F(DialEventTest, RedialInfoWithADeviceNameThatIsNotUtf8) {
  auto api = std::make_shared<api::ApiService>("none", (dir / "api.sock").string());
  ctx->ApiService = api;
  auto r = Start();
  r->Notify(Ev(true, "ppp\xff", 1));
  r->Notify(Ev(true, "ppp1", 2));
  auto [status, body] = api->Handle({"/report/redialinfo", "GET", {}, ""});
  ASSERT_EQ(status, 200) << body;
  // The replaced name and the ordinary one both keep their counts, so one odd device does not cost
  // the others theirs.
  EXPECT_EQ(nlohmann::json::parse(body)["data"], nlohmann::json({{"ppp\xef\xbf\xbd", 1}, {"ppp1", 1}}));
  std::tie(status, body) = api->Handle({"/report/redialinfo", "GET", {}, ""});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["data"], nlohmann::json::object()) << "the counts were taken";
}

// The first two items fill the channel; the third waits 50 ms for room and is dropped. The count
// still reaches 3, since a dropped item is missing from the reports but not from the redial
// counts.
TEST_F(DialEventTest, FullChannelDropsAfterABoundedWait) {
  // No loop runs: the channel of two fills up.
  DialEventReporter r({.Clock = clock, .KeyPath = keyPath, .ChannelSize = 2, .PushWait = 50ms});
  for (int i = 0; i < 3; ++i) r.Notify(Ev(true, "ppp1", i));
  EXPECT_TRUE(logs->Has("dial event channel full"));
  EXPECT_EQ(r.ApiPppRedialInfo().response.Data, nlohmann::json({{"ppp1", 3}}));
}

TEST_F(DialEventTest, EmptyTokenStillSendsTheHeader) {
  ctx->Config.LogReportAuth = "";
  DialEventReporter r({.Clock = clock, .KeyPath = keyPath});
  r.Start(ctx);
  // The send runs on this thread, so the request has arrived by the time the call returns.
  ASSERT_TRUE(r.doReportDialEvents({MakeEventItem({{"device", "ppp1"}}, true)}, r.Token()));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Checked before at(), which would throw if the header were missing.
  ASSERT_TRUE(reqs[0].headers.contains("authorization"));
  EXPECT_EQ(reqs[0].headers.at("authorization"), "");
}

}  // namespace
}  // namespace qel::report
