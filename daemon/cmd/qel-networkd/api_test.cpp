// Runs inside the sandbox: the debug-log switch saves the configuration to
// its fixed path.
#include "cmd/qel-networkd/api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "eventqueue/queue.h"
#include "support/testsupport.h"

namespace qel::cmd {
namespace {

// Same path the daemon itself uses, so the save made by the switch lands in the file that
// SavedDebug reads.
const std::string kConf = appctx::APP_CONFIG_PATH;

// Each test gets a context of its own with a started queue, so a switch really crosses from the
// test's thread to the dispatch thread, as it does in the daemon.
class DebugLogApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("QEL_IN_SANDBOX") ? std::string("1") : "", "1") << "run under lab/sandbox";
    std::filesystem::create_directories(std::filesystem::path(kConf).parent_path());
    // The file starts without enableDebugLog, and SavedDebug takes a missing key as false. A true
    // can therefore come only from a save made by the switch.
    testing::WriteFile(kConf, R"({"marvixHost":"h","marvixAuth":"Bearer t"})", 0660);
    log::SetSink(sink_);
    log::SetLevel(log::Level::Info);
    ctx_ = std::make_shared<appctx::AppContext>();
    ctx_->Config.MarvixHost = "h";
    ctx_->Config.MarvixAuth = "Bearer t";
    ctx_->Queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
    ctx_->Queue->Start();
  }
  // The queue stops before the sink goes away, so handlers log into the capture to the end. Level
  // and sink are shared by the whole process and have to be put back for the next test.
  void TearDown() override {
    ctx_->Queue->Stop();
    log::SetLevel(log::Level::Info);
    log::SetSink(nullptr);
  }
  // Calls the operation directly, without the router, and blocks until the dispatch thread has
  // answered or timeout has passed.
  api::Reply Call(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ApiDebugLog(api::Request{path, "GET", {}, ""}, ctx_, timeout);
  }
  bool SavedDebug() { return nlohmann::json::parse(testing::ReadFile(kConf)).value("enableDebugLog", false); }

  std::shared_ptr<testing::LogCapture> sink_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<appctx::AppContext> ctx_;
};

TEST_F(DebugLogApi, SwitchesLevelRecordAndFileTogether) {
  struct Step {
    std::string path;
    bool debug;
  } steps[] = {{"/debuglog/on", true}, {"/debuglog/on", true}, {"/debuglog/off", false}, {"/debuglog/off", false}};
  // Both operations appear twice in a row: repeating a switch has to succeed and keep the state,
  // not toggle it.
  for (auto& s : steps) {
    api::Reply r = Call(s.path);
    EXPECT_FALSE(r.error) << s.path << ": " << r.error->text;
    EXPECT_EQ(r.response.ToJson(), R"({"code":0})");
    EXPECT_EQ(log::GetLevel(), s.debug ? log::Level::Debug : log::Level::Info) << s.path;
    // Reading the record from this thread is in order here, because an Ok reply is given only
    // after the change has finished.
    EXPECT_EQ(ctx_->Config.EnableDebugLog, s.debug) << s.path;
    EXPECT_EQ(SavedDebug(), s.debug) << s.path;
  }
  api::Reply bad = Call("/debuglog/maybe");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->text, "bad operation");
  // The path has to be a good one: the operation name is checked before the context, so a bad name
  // would give "bad operation" instead.
  api::Reply none = ApiDebugLog(api::Request{"/debuglog/on", "GET", {}, ""}, nullptr, std::chrono::seconds(1));
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text, "can not switch debug log: the daemon is not running");
}

TEST_F(DebugLogApi, ABusyDispatchThreadIsReportedAndNothingChanges) {
  // The dispatch thread is held by a long handler.
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, release = false;
  ctx_->Queue->RunInQueue([&] {
    std::unique_lock lk(mu);
    busy = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  }, "test");
  {
    // The handler must already be running before the switch is sent. A quick event goes ahead of
    // the normal backlog and could otherwise overtake it and succeed.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return busy; }));
  }

  // After 200 ms the change is still waiting, so it is called off and the reply quotes that limit.
  api::Reply r = Call("/debuglog/on", std::chrono::milliseconds(200));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text,
            "can not switch debug log: the event queue did not take the change within 200 ms; nothing was changed");
  // Through the router that is status 500 with code -1.
  api::ApiService svc(api::TCP_LISTEN_NONE, "/run/qel-debuglog-test.sock");
  // This second request leaves another called-off change in the queue, behind the same held
  // handler.
  svc.RegisterSimpleHandler("/debuglog/on", [&](const api::Request& req) {
    return ApiDebugLog(req, ctx_, std::chrono::milliseconds(200));
  });
  auto [status, body] = svc.Handle(api::Request{"/debuglog/on", "GET", {}, ""});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, R"({"code":-1,"message":"can not switch debug log: the event queue did not take the change )"
                  R"(within 200 ms; nothing was changed"})");

  // When the dispatch thread is free again the called-off changes do not
  // happen late.
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  bool drained = testing::WaitFor([&] { return ctx_->Queue->PendingQuick() == 0 && ctx_->Queue->PendingNormal() == 0; },
                                  std::chrono::seconds(5));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(Call("/debuglog/off").response.Code == 0);  // a round trip: the queue has run everything before it
  EXPECT_EQ(log::GetLevel(), log::Level::Info);
  EXPECT_FALSE(ctx_->Config.EnableDebugLog);
  EXPECT_FALSE(SavedDebug());
}

}  // namespace
}  // namespace qel::cmd
